#pragma once
// Shared by the connection layer's tests: one coroutine run to its end, counts a test can
// wait for, a pool that sends no cluster messages, and a retry strategy given by a function.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "connection/out_of_band.hpp"
#include "connection/request_loop.hpp"
#include "dispatcher/standard_retry.hpp"
#include "support/wait.hpp"

namespace velmora::connection::testing {

using namespace std::chrono_literals;

// Runs one coroutine to its end on a private single-threaded io_context.
using test_support::run_sync;

// A count of events a test waits on: add() from any thread.
using test_support::Counter;

class NoClusterMessages final : public ClusterMessageHandler {
public:
    std::string debug() const override { return "ClusterMessageHandler { cluster_info_filepath: None }"; }
    boost::asio::awaitable<bool> apply_cluster_info(ClusterInfoMessage) override { co_return true; }
    boost::asio::awaitable<std::optional<std::weak_ptr<PersistentKeyMitigationTracker>>> mitigation_trackers()
        override {
        co_return std::nullopt;
    }
};

class NoClusterSetup final : public OutOfBandSetup {
public:
    std::unique_ptr<ClusterMessageHandler> make_handler() const override { return std::make_unique<NoClusterMessages>(); }
};

// The wait before each retry attempt is whatever `wait` says.
class ScriptedRetry final : public dispatcher::RetryStrategy {
public:
    explicit ScriptedRetry(std::function<std::optional<std::chrono::nanoseconds>(std::uint8_t)> wait)
        : wait_(std::move(wait)) {}
    std::string debug() const override { return "ScriptedRetry"; }
    std::optional<std::chrono::nanoseconds> retry_wait_for_attempt(std::uint8_t attempt) const override {
        return wait_(attempt);
    }
    std::unique_ptr<dispatcher::RetryStrategy> clone_box() const override { return std::make_unique<ScriptedRetry>(*this); }

private:
    std::function<std::optional<std::chrono::nanoseconds>(std::uint8_t)> wait_;
};

// One given connection's throttled sends over scripted ones: `io`'s end-to-end send (its
// answer plain or in secret memory) answers in place of the HSM, `io`'s sleep waits.
template <class Response>
boost::asio::awaitable<std::expected<Response, core::HsmConnectionError>> send_scripted(
    HsmConnection& connection, const dispatcher::RetryStrategy* strategy, const DriverIo& io) {
    constexpr bool kSecret = std::is_same_v<Response, marshaling::SecretHsmResponse>;
    const RequestSteps steps{.make = [](void*, HsmConnection&, AttemptRequest& out) { out.emplace<marshaling::HsmRequest>(); },
                             .route = {CommandChannel::Cryptographic, kSecret ? Secrecy::Answer : Secrecy::None}};
    auto outcome = co_await run_request_loop<Response>(given_connection_machine(false, steps.route, io),
                                                       {.given = &connection}, strategy, steps, io);
    if (auto* answered = std::get_if<AnsweredBy<Response>>(&outcome)) co_return std::move(answered->response);
    co_return std::unexpected(std::get<core::HsmConnectionError>(std::move(outcome)));
}

}  // namespace velmora::connection::testing
