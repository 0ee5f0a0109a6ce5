// An HsmConnection against the simulated HSM over loopback: connect, keep-alive,
// throttled sends and reconnection on the real network path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/random_commands.hpp"
#include "codec/setup_commands.hpp"
#include "connection/keep_alive_request.hpp"
#include "connection/reconnect.hpp"
#include "connection/tests/lifecycle_fakes.hpp"
#include "connection/tests/loopback_fixture.hpp"
#include "connection/request_loop.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection {
namespace lifecycle_loopback_test {

using namespace testing;
using core::HsmConnectionErrorKind;
using test_support::IsError;
using marshaling::Bytes;

class LifecycleLoopbackTest : public LoopbackHsmTest {
public:
    void SetUp() override {
        start_simulator("lifecycle", sim::MgmtConfig{});
        sim_->on(0x57, 0x21C, [](const sim::SimRequest& r) {
            return std::optional(sim::SimReply::ok(Bytes(r.payload().begin(), r.payload().end())));
        });
    }

    // A Ready connection; keep-alives every `period` (the first one at once).
    std::shared_ptr<HsmConnection> connected(bool single, std::chrono::nanoseconds period = std::chrono::minutes(10)) {
        auto c = unconnected(single, period);
        const std::size_t processed = logs_.count(spdlog::level::trace, "Keep-alive processed for");
        auto result = rt_.run(connect_hsm_connection(c, updater_));
        if (!result) ADD_FAILURE() << result.error().display();
        // The worker's first attempt, started at once, is over: only one keep-alive may
        // be in flight on a connection.
        if (!logs_.wait_for(spdlog::level::trace, "Keep-alive processed for", processed + 1)) ADD_FAILURE() << "no keep-alive";
        return c;
    }
    std::shared_ptr<const ConnectedHsm> record(const std::shared_ptr<HsmConnection>& c) {
        return c->get_server_connection().value();
    }
    marshaling::HsmRequest partition_request(std::uint32_t handle) {
        const Bytes details = mgmt_->server_details();
        return codec::create_get_partition_info_request(handle, std::span(details).first(16)).value();
    }
    std::size_t keep_alives_received() const {
        std::size_t n = 0;
        for (const auto& h : sim_->received_headers()) n += h.msg_type == kKeepAliveMsgType ? 1 : 0;
        return n;
    }
    // Everything but keep-alives, from one snapshot of the headers.
    std::size_t other_requests_received() const {
        std::size_t n = 0;
        for (const auto& h : sim_->received_headers()) n += h.msg_type != kKeepAliveMsgType ? 1 : 0;
        return n;
    }
    // The little-endian u32 of the server information at `offset`.
    std::uint32_t details_u32(std::size_t offset) const {
        const Bytes d = mgmt_->server_details();
        return std::uint32_t{d[offset]} | (std::uint32_t{d[offset + 1]} << 8) | (std::uint32_t{d[offset + 2]} << 16) |
               (std::uint32_t{d[offset + 3]} << 24);
    }
    std::size_t errors_recorded(const ConnectedHsm& c) { return c.metrics()->error_timestamps().size(); }
    // Requests a dispatcher has registered and handed to its writer.
    static constexpr std::string_view kRequestWaiting = "Waiting for response for request with id";
    std::size_t requests_waiting() const { return logs_.count(spdlog::level::trace, kRequestWaiting); }

    std::shared_ptr<FakeStateUpdater> updater_ = std::make_shared<FakeStateUpdater>();
};

TEST_F(LifecycleLoopbackTest, ConnectsToReadyAndCarriesRequests) {
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "single" : "separate");
        // The state updater can already send in Connected, as the login does.
        std::optional<SendResult> sent_during_update;
        updater_->during_update = [&](HsmConnection& c) -> boost::asio::awaitable<void> {
            sent_during_update = co_await send_with_throttling_retry(c, partition_request(kManagementHandle));
        };
        auto connection = connected(single, 50ms);
        updater_->during_update = nullptr;
        ASSERT_TRUE(sent_during_update.has_value());
        ASSERT_TRUE(*sent_during_update) << sent_during_update->error().display();

        EXPECT_EQ(connection->state().kind(), StateKind::Ready);
        EXPECT_TRUE(connection->is_healthy());
        // Keep-alive lines name the HSM by its address text alone.
        EXPECT_TRUE(logs_.contains(spdlog::level::trace, "Keep-alive processed for " + connection->hsm_info().ip()));
        EXPECT_FALSE(logs_.contains(spdlog::level::trace, "Keep-alive processed for HSM {"));
        EXPECT_EQ(connection->read_node_id(), details_u32(16));
        EXPECT_EQ(connection->hsm_info().second_id().read(), details_u32(20));
        const std::uint32_t crypto = single ? kManagementHandle : kCryptoHandle;
        EXPECT_EQ(connection->get_session_handle().value(), crypto);
        EXPECT_EQ(connection->get_management_session_handle().value(), kManagementHandle);
        // Keep-alives on every server connection, again and again.
        ASSERT_TRUE(sim_->wait_until([&] { return keep_alives_received() >= (single ? 3U : 6U); }));

        auto random =
            rt_.run(send_crypto_with_throttling_retry(*connection, codec::create_generate_random_request(crypto, 16).value()));
        ASSERT_TRUE(random) << random.error().display();
        EXPECT_EQ(codec::process_generate_random_response(std::move(*random), 16).value().size(), 16U);
        EXPECT_TRUE(rt_.run(send_request(*connection, codec::create_generate_random_request(crypto, 8).value())));

        // A request built for the other session never leaves.
        const std::size_t received = other_requests_received();
        auto mismatch = rt_.run(send_crypto_with_throttling_retry(*connection, partition_request(kManagementHandle)));
        if (single) {
            EXPECT_TRUE(mismatch);
        } else {
            EXPECT_THAT(mismatch, IsError(HsmConnectionErrorKind::E2eSessionHandleMismatch));
            EXPECT_EQ(other_requests_received(), received) << "only keep-alives went out meanwhile";
        }
        SetUp();  // a fresh simulator for the next row
    }
}

// The HSM runs each connection's commands in that connection's own session: a command
// naming the other connection's session is refused as an invalid session.
TEST_F(LifecycleLoopbackTest, TheHsmRefusesACommandNamingTheOtherConnectionsSession) {
    auto connection = connected(false);
    const auto connected_record = record(connection);
    const struct {
        const char* name;
        bool on_cryptographic;
        std::uint32_t handle;
        std::uint32_t status;
    } cases[] = {
        {"cryptographic connection, its own session", true, kCryptoHandle, 0},
        {"cryptographic connection, the management session", true, kManagementHandle, 139},
        {"management connection, its own session", false, kManagementHandle, 0},
        {"management connection, the cryptographic session", false, kCryptoHandle, 139},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& set = connected_record->connections();
        const HsmServerConnection& carrier = c.on_cryptographic ? set.cryptographic() : set.management();
        auto answer = rt_.run(send_on_server_connection(carrier, *connected_record->metrics(), std::chrono::seconds(20),
                                                        codec::create_generate_random_request(c.handle, 16).value()));
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->header.status, c.status);
    }
}

TEST_F(LifecycleLoopbackTest, KeepAliveProbeNeedsTheRightAnswerOnEveryConnection) {
    struct Case {
        const char* name;
        bool single;
        int wrong_on;  // 0: none, 1: management, 2: cryptographic connection
    };
    const Case cases[] = {{"both answer", false, 0},
                          {"management answers another type", false, 1},
                          {"cryptographic answers another type", false, 2},
                          {"single answers another type", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto connection = connected(c.single);
        auto rec = record(connection);
        std::uint64_t wrong = 0;
        if (c.wrong_on != 0) {
            const auto calls = mgmt_->setup_calls();
            const auto step = c.wrong_on == 1 ? sim::SetupStep::ServerVersion : sim::SetupStep::CryptoServerInfo;
            for (const auto& call : calls) {
                if (call.step == step) wrong = call.connection;
            }
        }
        sim_->on(kKeepAliveMsgType, 0, [wrong](const sim::SimRequest& r) {
            auto reply = sim::SimReply::ok();
            if (r.connection == wrong) reply.msg_type = 5;
            return std::optional(reply);
        });
        const std::size_t errors = errors_recorded(*rec);

        auto attempt = rt_.run(send_keep_alive(rec));
        if (c.wrong_on == 0) {
            EXPECT_TRUE(attempt);
        } else {
            ASSERT_FALSE(attempt);
            EXPECT_EQ(attempt.error().display(), "message type 5");
            EXPECT_EQ(attempt.error().connection_error(), nullptr);
        }
        if (c.single) {
            EXPECT_EQ(errors_recorded(*rec), errors + 1);
        }
        if (c.wrong_on == 0) {
            EXPECT_EQ(errors_recorded(*rec), errors);
        }
    }
}

TEST_F(LifecycleLoopbackTest, UnansweredKeepAliveTimesOutWithoutMetric) {
    auto connection = connected(true);
    auto rec = record(connection);
    sim::Faults silent;
    silent.silent_types = {kKeepAliveMsgType};
    sim_->set_faults(silent);
    const std::size_t errors = errors_recorded(*rec);

    auto attempt = rt_.run(send_keep_alive(rec, 200ms));
    ASSERT_FALSE(attempt);
    ASSERT_NE(attempt.error().connection_error(), nullptr);
    EXPECT_THAT(*attempt.error().connection_error(), IsError(HsmConnectionErrorKind::Timeout));
    EXPECT_EQ(errors_recorded(*rec), errors);
}

TEST_F(LifecycleLoopbackTest, ClearingFailsTheWaitingRequestsOfBothConnections) {
    auto connection = connected(false);
    auto rec = record(connection);
    sim::Faults silent;
    silent.silent = true;
    sim_->set_faults(silent);
    const std::size_t waiting = requests_waiting();
    auto management = start(rt_, send_with_throttling_retry(*connection, partition_request(kManagementHandle)));
    auto crypto = start(rt_, send_request(*connection, codec::create_generate_random_request(kCryptoHandle, 8).value()));
    ASSERT_TRUE(logs_.wait_for(spdlog::level::trace, kRequestWaiting, waiting + 2));

    keep_alive_clear_pending(*rec);
    for (auto* pending : {&management, &crypto}) {
        // Failed by the clearing (a request at its time limit fails as a time-out).
        EXPECT_THAT(test_support::wait_get(*pending), IsError(HsmConnectionErrorKind::Disconnected));
    }
    EXPECT_EQ(rec->metrics()->pending_request_count().load(), 0U);
}

TEST_F(LifecycleLoopbackTest, ThrottledAnswerIsSentAgain) {
    sim::HsmSimulator* hsm = sim_.get();
    pool_->retry_strategy = std::make_shared<const ScriptedRetry>([hsm](std::uint8_t) {
        hsm->set_faults({});  // the HSM has room again by the next attempt
        return std::optional<std::chrono::nanoseconds>(5ms);
    });
    auto connection = connected(false);
    sim::Faults throttled;
    throttled.throttle_status = sim::kThrottledStatus;
    sim_->set_faults(throttled);
    const std::size_t partitions = mgmt_->setup_calls().size();
    logs_.clear();

    auto answer = rt_.run(send_with_throttling_retry(*connection, partition_request(kManagementHandle)));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE(codec::process_get_partition_info_response(std::move(*answer)));
    EXPECT_EQ(mgmt_->setup_calls().size(), partitions + 1) << "the throttled attempt never reached the handler";
    const auto lines = messages_at(logs_, spdlog::level::warn);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with(fmt::format("HL001: Throttling request and waiting 5ms for retry #1 on 127.0.0.1:{}.",
                                                 sim_->port())))
        << lines[0];
}

// The record a request took keeps its connections: an answer that arrives after a
// clean-up is still the call's result.
TEST_F(LifecycleLoopbackTest, AnswerInFlightSurvivesACleanUp) {
    pool_->retry_strategy = std::make_shared<const dispatcher::StandardRetry>(std::chrono::seconds(20), 2);
    auto connection = connected(false);
    sim::Faults slow;
    slow.delay = 300ms;
    sim_->set_faults(slow);
    const std::size_t waiting = requests_waiting();
    auto pending = start(rt_, send_with_throttling_retry(*connection, partition_request(kManagementHandle)));
    ASSERT_TRUE(logs_.wait_for(spdlog::level::trace, kRequestWaiting, waiting + 1));

    rt_.run(cleanup_hsm_connection_state(*connection, updater_));
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_TRUE(codec::process_get_partition_info_response(std::move(*answer)));
    EXPECT_EQ(connection->state().kind(), StateKind::Disconnected);
}

TEST_F(LifecycleLoopbackTest, ReconnectsAfterTheHsmDropsItsConnections) {
    auto connection = connected(false);
    auto first = record(connection);
    const std::uint32_t old_handle = first->session_handle();
    const std::size_t accepted = sim_->connections_accepted();

    sim_->reset_all_connections();
    rt_.run(notifier_->notified());  // a dispatcher found its socket gone
    ASSERT_FALSE(connection->is_healthy());
    first.reset();

    rt_.run(reconnect_task(connection, updater_));
    EXPECT_EQ(connection->state().kind(), StateKind::Ready);
    EXPECT_TRUE(connection->is_healthy());
    EXPECT_EQ(sim_->connections_accepted(), accepted + 2);
    EXPECT_EQ(updater_->cleanups.value(), 1u);
    // New sessions: a request built for the old one is refused, one built anew goes.
    const std::uint32_t handle = connection->get_session_handle().value();
    EXPECT_NE(handle, old_handle);
    auto stale = rt_.run(send_request(*connection, codec::create_generate_random_request(old_handle, 8).value()));
    EXPECT_THAT(stale, IsError(HsmConnectionErrorKind::E2eSessionHandleMismatch));
    auto random = rt_.run(send_request(*connection, codec::create_generate_random_request(handle, 8).value()));
    EXPECT_TRUE(random) << random.error().display();
}

TEST_F(LifecycleLoopbackTest, PlainSendBypassesTheEndToEndChannel) {
    auto connection = connected(false);
    auto rec = record(connection);
    const auto successes = rec->metrics()->success_timestamps().size();
    marshaling::MessageHeader header{};
    header.msg_type = 0x57;
    header.opcode = 0x21C;
    auto request = marshaling::new_hsm_request(header, {}, Bytes{1, 2, 3}).value();

    auto answer = rt_.run(send_without_e2e(*connection, std::move(request)));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(rec->metrics()->success_timestamps().size(), successes) << "no metric";
}

}  // namespace lifecycle_loopback_test
}  // namespace velmora::connection
