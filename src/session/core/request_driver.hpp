#pragma once
// A session's request: the connection's request loop (connection/request_loop.hpp) with a
// connection chosen anew for every attempt, retried while the retry decision and the
// session's strategy allow, with an error timestamp on the connection of every attempt it
// retries; a request that may not be repeated is never sent twice once it may have reached
// an HSM, unless that HSM answered that it lacks the request's key: then it goes on to
// another holder of the key.

#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "connection/request_loop.hpp"
#include "core/device_errors.hpp"
#include "session/core/connection_choice.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

struct AnyConnection {};
struct OneKey {
    HsmKey key;
    // The tie-break shuffle the first attempt's choice may take (draw_choice_for_key).
    std::optional<cluster::DrawnShuffle> drawn{};
};
struct TwoKeys {
    HsmKey first;
    HsmKey second;
};
using RequestTarget = std::variant<AnyConnection, OneKey, TwoKeys>;

using connection::AnsweredBy;
using connection::CommandChannel;
using connection::default_driver_io;
using connection::DriverIo;
using connection::RequestSafety;
using connection::Secrecy;
using connection::SendOutcome;
using connection::SendRoute;
using connection::SecretSendOutcome;

// A persistent key's record of its holders, as the attempt machine asks for it.
class PersistentKeyHolders final : public connection::KeyHolders {
public:
    explicit PersistentKeyHolders(PersistentHsmKey* key) noexcept : key_(key) {}
    // Null without a key: the request then loses no node.
    [[nodiscard]] connection::KeyHolders* held() noexcept { return key_ == nullptr ? nullptr : this; }
    [[nodiscard]] bool drop(std::uint32_t node) override { return key_->available_nodes.erase(node); }
    [[nodiscard]] std::uint64_t key_handle() const override { return key_->handle(); }

private:
    PersistentHsmKey* key_;
};

namespace driver_detail {

// The session's side of the loop: a connection for the target anew for every attempt, the
// failure of the choice, and the holders of a one-key request's persistent key, which lose
// a node that lacks it.
class SessionChoice final : public connection::ConnectionChooser {
public:
    SessionChoice(const BreltonSessionInternal& session, const RequestTarget& target) noexcept
        : session_(session), target_(target), holders_(lacking_key(target)) {}

    boost::asio::awaitable<ConnectionRef> choose(bool first) override {
        std::expected<ConnectionRef, GetHsmConnectionError> choice;
        if (const auto* one = std::get_if<OneKey>(&target_)) {
            // Only the first attempt's choice may take the shuffle drawn ahead for it.
            choice = co_await choose_connection_for_key(session_, one->key, first && one->drawn ? &*one->drawn : nullptr);
        } else if (const auto* two = std::get_if<TwoKeys>(&target_)) {
            choice = co_await choose_connection(session_, two->first, two->second);
        } else {
            choice = co_await get_available_hsm_connections(session_);
        }
        if (choice) co_return std::move(*choice);
        failure.emplace(std::move(choice.error()));
        co_return nullptr;
    }

    template <class Response>
    boost::asio::awaitable<connection::LoopOutcome<Response>> run(RequestSafety safety,
                                                                  const connection::RequestSteps& steps,
                                                                  const DriverIo& io) {
        auto machine = connection::AttemptMachine::for_session(safety, holders_.held(), steps.prepare != nullptr,
                                                               kSessionLogTarget);
        return connection::run_request_loop<Response>(std::move(machine), {.chooser = this},
                                                      session_.retry_strategy.get(), steps, io);
    }

    std::optional<GetHsmConnectionError> failure;

private:
    static PersistentHsmKey* lacking_key(const RequestTarget& target) {
        const auto* one = std::get_if<OneKey>(&target);
        const auto* persistent = one == nullptr ? nullptr : one->key.persistent();
        return persistent == nullptr ? nullptr : persistent->get();
    }

    const BreltonSessionInternal& session_;
    const RequestTarget& target_;
    PersistentKeyHolders holders_;
};

}  // namespace driver_detail

}  // namespace velmora::session
