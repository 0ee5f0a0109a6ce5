// Requests of a session against two simulated HSMs through the request driver: random
// bytes, a throttled answer tried again, and a connection dropped after the HSM received
// the request, which a repeatable request survives on the other node and a request that
// may not be repeated reports. Each connection's metrics count what the driver and the
// end-to-end channel record.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/random_commands.hpp"
#include "common/config_file.hpp"
#include "provider/provider_factory.hpp"
#include "session/core/brelton_session.hpp"
#include "session/core/generate_random.hpp"
#include "session/core/request_driver.hpp"
#include "sim/client_runtime.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::integration {
namespace session_request_test {

using namespace std::chrono_literals;
using provider::Ark1Connection;
using session::GenerateRandomError;
using spdlog::level::debug;
using spdlog::level::warn;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Retries as the standard strategy allows them, without the wait.
class ImmediateRetry final : public dispatcher::RetryStrategy {
public:
    [[nodiscard]] std::string debug() const override { return "ImmediateRetry"; }
    [[nodiscard]] std::optional<std::chrono::nanoseconds> retry_wait_for_attempt(std::uint8_t attempt) const override {
        if (attempt > dispatcher::StandardRetry::kDefaultMaxRetryCount) return std::nullopt;
        return 0ns;
    }
    [[nodiscard]] std::unique_ptr<RetryStrategy> clone_box() const override {
        return std::make_unique<ImmediateRetry>();
    }
};

struct MetricCounts {
    std::size_t successes = 0;
    std::size_t errors = 0;
    bool operator==(const MetricCounts&) const = default;
};

class SessionRequestTest : public sim::testing::SimSessionSuite {
protected:
    // Two nodes, the provider built from the written configuration, one session.
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        session_->internal().retry_strategy = std::make_unique<ImmediateRetry>();
    }

    MetricCounts counts(std::size_t node) {
        auto metrics = rt_.run(members_[node]->get_connection_metrics());
        if (!metrics) return {};
        return {rt_.run((*metrics)->success_timestamps()).size(), rt_.run((*metrics)->error_timestamps()).size()};
    }
    // Makes `node` the one the load balancer avoids: a fresh error and no success.
    void make_unattractive(std::size_t node) {
        auto metrics = rt_.run(members_[node]->get_connection_metrics());
        ASSERT_TRUE(metrics.has_value());
        rt_.run((*metrics)->add_error_metric());
    }
    std::vector<std::string> session_lines(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == session::kSessionLogTarget && r.level == level) out.push_back(r.message);
        }
        return out;
    }

};

TEST_F(SessionRequestTest, RandomBytesThroughASession) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto bytes = rt_.run(session_->generate_random(32), kLongWait);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(bytes->size(), 32u);
    auto more = rt_.run(session_->generate_random(32), kLongWait);
    ASSERT_TRUE(more.has_value());
    EXPECT_NE(*bytes, *more);
}

TEST_F(SessionRequestTest, AThrottledAnswerIsTriedAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Whichever node the first request reaches answers it throttled; later requests pass.
    auto throttled = std::make_shared<std::atomic<int>>(-1);
    for (std::size_t i = 0; i < 2; ++i) {
        cluster_->hsm(i).on(sim::kMsgRandom, sim::kOpGenerateRandom,
                            [i, throttled, next = cluster_->mgmt(i).random_handler()](const sim::SimRequest& r) {
                                int none = -1;
                                if (throttled->compare_exchange_strong(none, static_cast<int>(i))) {
                                    return std::optional<sim::SimReply>(sim::SimReply::with_status(sim::kThrottledStatus));
                                }
                                return next(r);
                            });
    }
    const MetricCounts before[2] = {counts(0), counts(1)};
    auto bytes = rt_.run(session_->generate_random(32), kLongWait);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(bytes->size(), 32u);
    ASSERT_NE(throttled->load(), -1);
    const auto x = static_cast<std::size_t>(throttled->load());
    const MetricCounts after[2] = {counts(0), counts(1)};
    EXPECT_EQ(after[x].errors, before[x].errors + 1) << "the driver's timestamp for the retried attempt";
    EXPECT_EQ(after[1 - x].errors, before[1 - x].errors);
    EXPECT_EQ(after[0].successes + after[1].successes, before[0].successes + before[1].successes + 2)
        << "the channel records every answer it receives, the throttled one too";
    EXPECT_EQ(logs_.count(warn, "Throttling request on " + members_[x]->display()), 1u);
}

// The request reaches node 0, which resets the connection instead of answering and takes
// no new connection; node 1 answers normally.
TEST_F(SessionRequestTest, AConnectionDroppedAfterTheHandOver) {
    const struct {
        std::string name;
        session::RequestSafety safety;
    } cases[] = {
        {"repeatable", session::RequestSafety::Repeatable},
        {"not repeatable", session::RequestSafety::NotRepeatable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        auto hits = std::make_shared<test_support::Counter>();
        cluster_->hsm(0).on(sim::kMsgRandom, sim::kOpGenerateRandom, [hits](const sim::SimRequest&) {
            hits->add();
            sim::SimReply reply;
            reply.reset_connection = true;
            return std::optional<sim::SimReply>(reply);
        });
        auto faults = cluster_->hsm(0).faults();
        faults.reset_new_connections = true;
        cluster_->hsm(0).set_faults(faults);
        // Node 1 counts random requests only: keep-alives and cluster messages also reach it.
        auto node1_random = std::make_shared<test_support::Counter>();
        cluster_->hsm(1).on(sim::kMsgRandom, sim::kOpGenerateRandom,
                            [node1_random, next = cluster_->mgmt(1).random_handler()](const sim::SimRequest& r) {
                                node1_random->add();
                                return next(r);
                            });
        ASSERT_NO_FATAL_FAILURE(make_unattractive(1));
        logs_.clear();

        session::RequestMaker<GenerateRandomError> maker = [](std::shared_ptr<connection::HsmConnection> connection)
            -> boost::asio::awaitable<std::expected<marshaling::HsmRequest, GenerateRandomError>> {
            auto handle = co_await connection->get_session_handle();
            if (!handle) co_return std::unexpected(core::to_operation_error<GenerateRandomError>(std::move(handle.error())));
            co_return *codec::create_generate_random_request(*handle, 16);
        };
        auto answered = rt_.run(session::run_session_request<GenerateRandomError>(
                                    session_->internal(), session::AnyConnection{}, c.safety, maker),
                                kLongWait);
        EXPECT_EQ(hits->value(), 1u) << "node 0 received the request once";
        if (c.safety == session::RequestSafety::Repeatable) {
            ASSERT_TRUE(answered.has_value()) << answered.error().display();
            EXPECT_EQ(answered->connection, members_[1]);
            EXPECT_EQ(answered->response.payload.size(), 16u);
            EXPECT_THAT(session_lines(warn),
                        ::testing::Contains(::testing::StartsWith("Request failed due to connection error on " +
                                                                  members_[0]->display())));
            EXPECT_EQ(node1_random->value(), 1u);
        } else {
            ASSERT_FALSE(answered.has_value());
            EXPECT_EQ(answered.error().debug(), "Device(Disconnected)");
            EXPECT_THAT(session_lines(debug),
                        ::testing::Contains(::testing::StartsWith("Request will not be retried due to connection error: ")));
            EXPECT_TRUE(session_lines(warn).empty());
            EXPECT_EQ(node1_random->value(), 0u) << "nothing was sent again";
        }
        if (c.safety == session::RequestSafety::Repeatable) {
            // The retried attempt is booked against node 0: on its record when the driver
            // still finds it, else with the debug line; which one depends on how fast the
            // connection notices the reset.
            EXPECT_EQ(logs_.count(spdlog::level::trace, "Tracking an error metric on " + members_[0]->display()), 1u);
        }
        TearDown();
        SetUp();
    }
}

}  // namespace session_request_test
}  // namespace velmora::integration
