#pragma once
// A session's request: the connection's request loop (connection/request_loop.hpp) with a
// connection chosen anew for every attempt, retried while the retry decision and the
// session's strategy allow, with an error timestamp on the connection of every attempt it
// retries; a request that may not be repeated is never sent twice once it may have reached
// an HSM, unless that HSM answered that it lacks the request's key: then it goes on to
// another holder of the key.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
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
using connection::driver_io_with_time_limit;
using connection::DriverIo;
using connection::HeldDriverIo;
using connection::RequestSafety;
using connection::Secrecy;
using connection::SendOutcome;
using connection::SendRoute;
using connection::SecretSendOutcome;
using Answered = AnsweredBy<marshaling::HsmResponse>;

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

// Makes the request for the connection an attempt goes to.
template <class Op>
using RequestMaker = std::function<std::expected<marshaling::HsmRequest, Op>(connection::HsmConnection&)>;
template <class Op>
using ChoiceErrorInto = std::function<Op(GetHsmConnectionError)>;

// The standard conversion of a connection error the driver gives up on; a member of a
// class template, so an operation error without that conversion never instantiates it.
template <class Op>
struct StandardConnectionErrorInto {
    Op operator()(core::HsmConnectionError error) const { return core::to_operation_error<Op>(std::move(error)); }
};

// The answer with the connection that gave it, or the operation's error: a failed choice
// through `on_choice_error` (empty: the standard conversion without a line), a failed maker
// unchanged, a connection error through `on_connection_error`. With `Response`
// SecretHsmResponse every attempt goes by io.send_secret and its answer never leaves secret
// memory.
template <class Op, class ConnectionErrorInto = StandardConnectionErrorInto<Op>,
          class Response = marshaling::HsmResponse>
[[nodiscard]] boost::asio::awaitable<std::expected<AnsweredBy<Response>, Op>> run_session_request(
    const BreltonSessionInternal& session, RequestTarget target, RequestSafety safety, RequestMaker<Op> maker,
    ChoiceErrorInto<Op> on_choice_error = {}, const DriverIo& io = default_driver_io(),
    ConnectionErrorInto on_connection_error = {}) {
    struct Maker {
        RequestMaker<Op>* make;
        std::optional<Op> failure;
    } made{&maker, std::nullopt};
    const connection::RequestSteps steps{
        .caller = &made,
        .make = [](void* m, connection::HsmConnection& c, connection::AttemptRequest& out) {
            auto& self = *static_cast<Maker*>(m);
            auto request = (*self.make)(c);
            if (!request) {
                self.failure.emplace(std::move(request.error()));
            } else {
                out.template emplace<marshaling::HsmRequest>(std::move(*request));
            }
        },
        .route = {.secrecy = std::is_same_v<Response, marshaling::SecretHsmResponse> ? Secrecy::Answer : Secrecy::None}};
    driver_detail::SessionChoice choice(session, target);
    auto outcome = co_await choice.run<Response>(safety, steps, io);
    if (auto* answered = std::get_if<AnsweredBy<Response>>(&outcome)) co_return std::move(*answered);
    if (std::holds_alternative<connection::ChoiceFailed>(outcome)) {
        if (!on_choice_error) co_return std::unexpected(get_hsm_connection_error_into_op_error<Op>(*choice.failure, false));
        co_return std::unexpected(on_choice_error(std::move(*choice.failure)));
    }
    if (std::holds_alternative<connection::MakeFailed>(outcome)) co_return std::unexpected(std::move(*made.failure));
    co_return std::unexpected(on_connection_error(std::get<core::HsmConnectionError>(std::move(outcome))));
}

}  // namespace velmora::session
