// The keep-alive worker against the simulated HSM.

#include <future>
#include <mutex>
#include <vector>

#include "dispatcher/keep_alive.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/loopback/transport_fixture.hpp"

namespace velmora::integration {
namespace keep_alive_test {

using namespace test_support;  // the loopback fixture and what it names

using dispatcher::KeepAliveSettings;
using spdlog::level::err;
using spdlog::level::warn;

// The keep-alive of one socket, as the HSM connection provides it.
class SocketKeepAlive final : public dispatcher::KeepAliveTarget {
public:
    SocketKeepAlive(Dispatcher& d, std::chrono::nanoseconds limit, std::shared_ptr<Counter> released)
        : d_(d), limit_(limit), released_(std::move(released)) {}
    ~SocketKeepAlive() override { released_->add(); }
    std::string keep_alive_name() const override { return "127.0.0.1"; }
    boost::asio::awaitable<std::expected<void, std::string>> keep_alive() override {
        ++attempts;
        auto r = co_await d_.send_dispatched_request(make_request(sim::kKeepAliveMsgType, 0), limit_);
        if (!r) co_return std::unexpected(r.error().display());
        co_return std::expected<void, std::string>{};
    }
    void clear_pending() override {
        d_.close_all_active_requests(dispatcher::DispatcherInternalError::disconnected("All pending messages cleared"));
    }

    std::atomic<int> attempts{0};

private:
    Dispatcher& d_;
    std::chrono::nanoseconds limit_;
    std::shared_ptr<Counter> released_;  // noted when the last holder lets go
};

// Answers the attempts from a script, then succeeds.
class ScriptedKeepAlive final : public dispatcher::KeepAliveTarget {
public:
    explicit ScriptedKeepAlive(std::vector<bool> outcomes) : outcomes_(std::move(outcomes)) {}
    Counter attempts;
    std::string keep_alive_name() const override { return "127.0.0.1"; }
    boost::asio::awaitable<std::expected<void, std::string>> keep_alive() override {
        bool ok = true;
        {
            std::lock_guard lock(mutex_);
            if (started_ < outcomes_.size()) ok = outcomes_[started_];
            ++started_;
        }
        attempts.add();
        if (!ok) co_return std::unexpected(std::string("scripted failure"));
        co_return std::expected<void, std::string>{};
    }
    void clear_pending() override {}

private:
    const std::vector<bool> outcomes_;
    std::mutex mutex_;
    std::size_t started_ = 0;
};

class KeepAliveTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        // Keep-alives are answered as before, and counted as they arrive.
        sim_->on(sim::kKeepAliveMsgType, 0, [seen = keep_alives_](const sim::SimRequest&) {
            seen->add();
            return std::optional(sim::SimReply::ok());
        });
    }
    void start(std::chrono::nanoseconds period, std::chrono::nanoseconds limit) {
        target_ = std::make_shared<SocketKeepAlive>(connect(), limit, target_released_);
        socket_target_made_ = true;
        start_worker(period, target_);
    }
    void start_worker(std::chrono::nanoseconds period, std::shared_ptr<dispatcher::KeepAliveTarget> target) {
        KeepAliveSettings settings;
        settings.period = period;
        worker_ = async::spawn(rt_.executor(),
                               dispatcher::keep_alive_worker(settings, std::move(target), health_, notifier_));
    }
    void TearDown() override {
        worker_ = {};
        target_.reset();
        scripted_.reset();
        // Attempts still running hold the target and call into the dispatcher: fail them,
        // and drop the dispatcher only once they are over.
        if (dispatcher_) {
            dispatcher_->close_all_active_requests(dispatcher::DispatcherInternalError::disconnected("Test over"));
        }
        if (socket_target_made_) {
            EXPECT_TRUE(target_released_->wait_for_at_least(1));
        }
        TransportTest::TearDown();
    }

    std::shared_ptr<Counter> keep_alives_ = std::make_shared<Counter>();  // received by the HSM
    std::shared_ptr<Counter> target_released_ = std::make_shared<Counter>();
    std::shared_ptr<SocketKeepAlive> target_;
    bool socket_target_made_ = false;
    std::shared_ptr<ScriptedKeepAlive> scripted_;
    std::shared_ptr<std::atomic<bool>> health_ = std::make_shared<std::atomic<bool>>(true);
    async::TaskHandle worker_;
};

TEST_F(KeepAliveTest, SilentHsmIsDeclaredDeadAfterThreeFailures) {
    test_support::LogCapture logs;
    const std::string failed = "Keep-alive failed for 127.0.0.1. Internal Error: ";
    sim::Faults f;
    f.silent = true;
    sim_->set_faults(f);
    const auto start_time = std::chrono::steady_clock::now();
    start(100ms, 60ms);
    // A request of a caller, pending while the HSM is silent.
    auto pending = std::async(std::launch::async, [&] { return send(make_request(kEchoType, kEchoOpcode), 10s); });

    // Giving up raises the notifier once the health flag is cleared.
    ASSERT_TRUE(raises_.wait_for_at_least(1));
    const auto declared = std::chrono::steady_clock::now() - start_time;
    EXPECT_FALSE(health_->load());
    EXPECT_GE(declared, 280ms) << "three failures need three attempts";
    EXPECT_EQ(logs.count(warn, "CC000: Maximum keep-alive attempts have been reached for 127.0.0.1. Stopping keep-alive task."),
              1u);
    EXPECT_EQ(raises_.value(), 1u);
    auto r = pending.get();
    EXPECT_THAT(r, IsError(dispatcher::DispatcherError::Kind::Disconnected,
                           "Server is disconnected. Error: Tls disconnected. Reason: All pending messages cleared"));

    // The tick that read the third failure still started its attempt; nothing after it.
    EXPECT_EQ(rt_.run(worker_.join()), async::TaskExit::Completed);
    ASSERT_TRUE(logs.wait_for(err, failed, 4)) << logs.count(err, failed);
    EXPECT_EQ(logs.count(err, failed), 4u);
    EXPECT_EQ(target_->attempts.load(), 4);
    EXPECT_GE(logs.count(err, failed + "Timeout trying to handle the request."), 3u);
}

// A node still working on one command (a large key's generation) answers a keep-alive on
// the same connection meanwhile, as an HSM does: a slow command is no dead connection.
TEST_F(KeepAliveTest, AKeepAliveIsAnsweredWhileACommandIsWorkedOn) {
    std::promise<void> entered;
    std::promise<void> release;
    sim_->on(kEchoType, kEchoOpcode, [&entered, finished = release.get_future().share()](const sim::SimRequest&) {
        entered.set_value();
        finished.wait();
        return std::optional(sim::SimReply::ok());
    });
    connect();
    auto command = std::async(std::launch::async, [&] { return send(make_request(kEchoType, kEchoOpcode), 60s); });
    entered.get_future().wait();
    const auto keep_alive = send(make_request(sim::kKeepAliveMsgType, 0), 60s);
    release.set_value();
    EXPECT_TRUE(keep_alive.has_value()) << keep_alive.error().display();
    EXPECT_TRUE(command.get().has_value());
    EXPECT_EQ(keep_alives_->value(), 1u);
}

TEST_F(KeepAliveTest, StalledRuntimeIsNotAFailure) {
    test_support::LogCapture logs;
    start(40ms, 2s);
    ASSERT_TRUE(keep_alives_->wait_for_at_least(3));
    const std::size_t before = keep_alives_->value();
    rt_.stall_all_workers(400ms);  // ten periods without the runtime
    // Probing goes on once the runtime is back; how missed ticks are skipped is the
    // keep-alive machine's own test.
    ASSERT_TRUE(keep_alives_->wait_for_at_least(before + 2));

    EXPECT_TRUE(health_->load());
    EXPECT_EQ(raises_.value(), 0u);
    EXPECT_FALSE(logs.contains(err, "Keep-alive failed"));
    EXPECT_FALSE(logs.contains(err, "Failed to send request. Message type: 3")) << "attempts overlapped";
}

// Scripted outcomes: two failures, a success, two failures, a success. Without the reset
// the worker would find three failures at the tick after the fourth attempt ended and
// give up after its fifth; how each outcome counts is the keep-alive machine's own test.
TEST_F(KeepAliveTest, OneSuccessResetsTheCount) {
    scripted_ = std::make_shared<ScriptedKeepAlive>(std::vector<bool>{false, false, true, false, false, true});
    start_worker(1ms, scripted_);
    ASSERT_TRUE(scripted_->attempts.wait_for_at_least(7)) << "gave up: " << !health_->load();
    EXPECT_TRUE(health_->load());
    EXPECT_EQ(raises_.value(), 0u);
}

TEST_F(KeepAliveTest, DroppedConnectionEndsTheWorkerQuietly) {
    test_support::LogCapture logs;
    start(40ms, 1s);
    ASSERT_TRUE(keep_alives_->wait_for_at_least(1));
    target_.reset();
    // The worker ends by itself at its next tick.
    EXPECT_EQ(rt_.run(worker_.join()), async::TaskExit::Completed);
    EXPECT_FALSE(health_->load());
    EXPECT_TRUE(logs.contains(err, "Failed to send keep-alive as sender is dropped for 127.0.0.1."));
    EXPECT_EQ(raises_.value(), 0u);
}

}  // namespace keep_alive_test
}  // namespace velmora::integration
