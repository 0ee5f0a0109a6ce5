#pragma once
// Shared by the connection layer's tests: one coroutine run to its end, counts a test can
// wait for, a pool that sends no cluster messages, and a retry strategy given by a function.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/out_of_band.hpp"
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

}  // namespace velmora::connection::testing
