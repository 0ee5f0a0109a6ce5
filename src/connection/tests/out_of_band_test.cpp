/*
 * Runs process_out_of_band_messages on a local io_context and checks what it does with server
 * responses that no request is waiting for. Responses go in through an async channel; the task
 * takes them off in order and stops once the channel has no sender left. Cluster information ends
 * in the handler's apply_cluster_info, while a mitigation answer is matched through the tracker to
 * a waiter registered by key handle and node id. FakeHandler stands between the task and a shared
 * PoolState, which the tests set up beforehand and read afterwards. The remaining checks compare
 * log records written under the task's own target, where failures show up because the task carries
 * on after them.
 */
#include "connection/out_of_band.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/timeout.hpp"
#include "core/firmware_error.hpp"
#include "support/log_capture.hpp"

namespace velmora::connection {
namespace out_of_band_test {

using marshaling::HsmResponse;
using Bytes = std::vector<std::uint8_t>;
using Level = spdlog::level::level_enum;

// The pool's side, seen from the task: what reached it, and whether the pool is there.
struct PoolState {
    // When false, both handler calls answer as though the pool had been destroyed:
    // apply_cluster_info returns false and mitigation_trackers returns nullopt.
    bool alive = true;
    // Left empty unless a test assigns it. A live pool with an empty pointer here is a different
    // failure from a pool that is gone, and the task reports the two with different texts.
    std::weak_ptr<PersistentKeyMitigationTracker> tracker;
    std::vector<ClusterInfoMessage> applied;
    // Counts calls of mitigation_trackers, including those answered with nullopt, so zero proves
    // that the task never asked for the tracker.
    int upgrades = 0;
};

// The task takes ownership of its handler through a unique_ptr, so the test cannot look into the
// handler afterwards. The state is therefore held by shared_ptr, and the test keeps its own
// reference to it.
class FakeHandler final : public ClusterMessageHandler {
public:
    explicit FakeHandler(std::shared_ptr<PoolState> s) : s_(std::move(s)) {}
    [[nodiscard]] std::string debug() const override { return "ClusterMessageHandler { cluster_info_filepath: None }"; }
    boost::asio::awaitable<bool> apply_cluster_info(ClusterInfoMessage message) override {
        // The message is dropped without being recorded, so an empty applied list also covers the
        // case of a pool that refused it.
        if (!s_->alive) co_return false;
        s_->applied.push_back(std::move(message));
        co_return true;
    }
    boost::asio::awaitable<std::optional<std::weak_ptr<PersistentKeyMitigationTracker>>> mitigation_trackers()
        override {
        // Counted before the alive check so that an attempt against a dead pool is seen too.
        ++s_->upgrades;
        // The nullopt means that the pool is gone. An expired weak_ptr inside the optional means
        // that the pool is there but its tracker is not.
        if (!s_->alive) co_return std::nullopt;
        co_return s_->tracker;
    }

private:
    std::shared_ptr<PoolState> s_;
};

HsmResponse message(std::uint8_t msg_type, Bytes payload, std::uint32_t status = 0) {
    HsmResponse r;
    r.header.msg_type = msg_type;
    r.header.status = status;
    // The size has to be read before the payload is moved from below. It is narrowed to 16 bits,
    // which the payloads here fit easily: the largest has two entries, 24 + 2 * 148 = 320 bytes.
    r.header.in_len = static_cast<std::uint16_t>(payload.size());
    r.payload = std::move(payload);
    return r;
}

// Writes the low n bytes of v, lowest byte first. The caller must have sized b to at least off +
// n, and n may not exceed 8, the width of v. For example 2225 is 0x08B1, so with n = 2 the bytes
// are B1 08.
void put_le(Bytes& b, std::size_t off, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Header plus `entries` enabled 148-byte entries named hsm-<i>.
Bytes cluster_payload(std::int32_t version, std::int32_t count, std::size_t entries) {
    // The announced count and the real number of entries are separate arguments so that a test can
    // make them disagree. With one entry the payload is 24 + 148 = 172 bytes, the length the task
    // traces.
    Bytes b(kClusterInfoHeaderSize + entries * kClusterInfoEntrySize, 0);
    // The cast keeps the two's complement bits, so a version of -3 is stored as FD FF FF FF and
    // must be read back as negative by the task.
    put_le(b, 0, static_cast<std::uint32_t>(version), 4);
    put_le(b, 4, static_cast<std::uint32_t>(count), 4);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = kClusterInfoHeaderSize + i * kClusterInfoEntrySize;
        const std::string host = "hsm-" + std::to_string(i);
        // The buffer starts zeroed, so the rest of the name field after the host stays zero.
        std::copy(host.begin(), host.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        // Offsets are relative to the entry: the port takes bytes 128 and 129, low byte first, and
        // the enabled flag is byte 140.
        put_le(b, at + 128, 2225, 2);
        b[at + 140] = 1;
    }
    return b;
}

HsmResponse cluster_info(std::int32_t version, std::int32_t count = 0, std::size_t entries = 0) {
    return message(CLUSTER_INFO_MSG_TYPE, cluster_payload(version, count, entries));
}

// The key handle fills the first eight bytes and the rest stays zero. The min keeps the write
// inside the buffer if a test asks for fewer than eight bytes. The default of 24 is the accepted
// size, and the tests use 23 and 25 to miss it by one on either side.
HsmResponse mitigation_answer(std::uint64_t key_handle, std::uint32_t status = 0, std::size_t size = 24) {
    Bytes b(size, 0);
    put_le(b, 0, key_handle, std::min<std::size_t>(8, size));
    return message(PERSISTENT_KEY_MITIGATION_RESPONSE_MSG_TYPE, std::move(b), status);
}

class OutOfBandTest : public ::testing::Test {
protected:
    // Queues the messages, lets the only sender go and runs the task to its end.
    void run_task(std::vector<HsmResponse> messages, bool with_handler = true) {
        // The messages are all queued and the sender destroyed before the task starts. The task
        // must therefore drain a channel that is already closed, and it can reach its end on this
        // thread without anyone feeding it.
        auto [tx, rx] = async::make_channel<HsmResponse>();
        for (auto& m : messages) ASSERT_TRUE(tx.send(std::move(m)));
        { const auto last = std::move(tx); }
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, process_out_of_band_messages(info_, std::move(rx), handler(with_handler)),
                                          boost::asio::use_future);
        io.run();
        // The future is ready by now, so this does not wait. It rethrows whatever exception the
        // coroutine ended with, which would otherwise go unnoticed.
        done.get();
    }

    // A null handler is a valid input for the task and has its own test. Otherwise each call makes
    // a new handler over the current pool_, so pool_ must be set up before the task is spawned.
    std::unique_ptr<ClusterMessageHandler> handler(bool with_handler = true) {
        if (!with_handler) return nullptr;
        return std::make_unique<FakeHandler>(pool_);
    }

    // Whether the waiter was handed an outcome (nobody waited on it during the task).
    static bool woken(const MitigationSignal& s) { return s.delivered().has_value(); }

    // The task's own records, in order.
    [[nodiscard]] std::vector<std::pair<Level, std::string>> task_records() const {
        // Filtering by target keeps records of other components out, which is what allows a test
        // to compare the complete sequence.
        std::vector<std::pair<Level, std::string>> out;
        for (const auto& r : logs_.records()) {
            if (r.target == kOutOfBandLogTarget) out.emplace_back(r.level, r.message);
        }
        return out;
    }
    // Matches the whole message and the level, not a part of the text, so the expected strings
    // must be complete.
    [[nodiscard]] std::size_t count(Level level, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& [l, m] : task_records()) n += (l == level && m == text) ? 1 : 0;
        return n;
    }

    test_support::LogCapture logs_;
    // Tests that depend on the sender's node id replace this with a value built from five
    // arguments, the fourth being the node id.
    HsmInfo info_{"10.0.0.1", 1792};
    std::shared_ptr<PoolState> pool_ = std::make_shared<PoolState>();
    // This is the owning reference; the pool state holds a weak one. Replacing this member
    // therefore expires the tracker unless something else still owns it.
    std::shared_ptr<PersistentKeyMitigationTracker> tracker_ = std::make_shared<PersistentKeyMitigationTracker>();
};

// Sends one message of each kind, two of them failing, and compares all records, so both the order
// and the survival of the task after a failure are pinned.
TEST_F(OutOfBandTest, HandlesEveryQueuedMessageInOrderBeforeEnding) {
    info_ = HsmInfo("10.0.0.1", 1792, 1, 3, std::nullopt);
    pool_->tracker = tracker_;

    // One byte less than the 24-byte header, the longest payload that is still too short.
    Bytes short_payload(23, 0);
    // Nobody has registered a waiter in tracker_, so the answer for key 7 gets through parsing and
    // the node id and then ends in the not-found warning.
    run_task({message(CLUSTER_INFO_MSG_TYPE, short_payload), cluster_info(5, 1, 1), message(20, {}),
              mitigation_answer(7)});

    const std::vector<std::pair<Level, std::string>> expected = {
        {Level::debug, "Received out of band message"},
        {Level::trace, "hsm_response_payload:23, cluster_info_message_header len:24"},
        {Level::warn, "Actual cluster info message length 23 is less than expected length 24"},
        {Level::err, "Error encountered handling OOB message: Unable to read payload. Cluster Info payload is too small."},
        // The failure above does not stop the next message.
        {Level::debug, "Received out of band message"},
        {Level::trace, "hsm_response_payload:172, cluster_info_message_header len:24"},
        {Level::trace, "Cluster Info Payload Len 148"},
        {Level::debug, "Received cluster-info OOB message. Sending to connection pool."},
        {Level::debug, "Received out of band message"},
        {Level::warn, "UX000: Unable to interpret message type received from server: 20"},
        {Level::debug, "Received out of band message"},
        {Level::trace, "Received des3 persistent key mitigation response."},
        {Level::trace, "Received persistent key mitigation response for hsm key handle: 7"},
        {Level::trace, "Received persistent key mitigation response for hsm key handle: 7 from node id: 3"},
        {Level::warn,
         "Persistent key mitigation failed. Reason: Persistent key mitigation tracker not found for key with hsm handle "
         "7."},
        {Level::debug, "Out of band message sender is dropped"},
    };
    // Equality over the whole vector fails on an extra, missing or reordered record, not just on a
    // wrong text.
    EXPECT_EQ(task_records(), expected);

    ASSERT_EQ(pool_->applied.size(), 1U);
    EXPECT_EQ(pool_->applied[0].version, 5U);
    // The message carried one entry, yet two HSMs arrive: the sender itself is put first and the
    // listed entries follow.
    ASSERT_EQ(pool_->applied[0].hsms.size(), 2U);
    EXPECT_EQ(pool_->applied[0].hsms[0], info_);
    EXPECT_EQ(pool_->applied[0].hsms[1].debug(), R"(HSM { IP: "hsm-0", Port: 2225 })");
}

TEST_F(OutOfBandTest, ClusterInformation) {
    struct Case {
        const char* name;
        HsmResponse message;
        bool pool_alive;
        std::optional<std::size_t> applied_hsms;  // nullopt: the pool sees nothing
        std::string error;                        // empty: no error record
    };
    const std::string prefix = "Error encountered handling OOB message: Internal failure while handling out of band "
                               "message. Error: ";
    // The expected number of HSMs is the number of entries plus one for the sender, so a bare
    // header yields 1 and two entries yield 3. In the mismatch case the header announces 2 while
    // the payload has room for just one entry, and nothing is passed on.
    Case cases[] = {
        {"header only", cluster_info(5), true, 1, ""},
        {"two entries", cluster_info(6, 2, 2), true, 3, ""},
        {"negative version", cluster_info(-3), true, std::nullopt,
         prefix + "Invalid cluster version -3 found. Unable to convert to u32."},
        {"count and entries differ", cluster_info(5, 2, 1), true, std::nullopt,
         prefix + "When processing cluster info message, expected HSM count 2. found 1."},
        {"pool gone", cluster_info(5, 1, 1), false, std::nullopt, prefix + "Underlying ConnectionPool was terminated"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        // A new state per case, since applied would otherwise still hold the previous case's
        // message and the size check would count it.
        pool_ = std::make_shared<PoolState>();
        pool_->alive = c.pool_alive;
        run_task({std::move(c.message)});

        if (c.applied_hsms) {
            ASSERT_EQ(pool_->applied.size(), 1U);
            EXPECT_EQ(pool_->applied[0].hsms.size(), *c.applied_hsms);
        } else {
            EXPECT_TRUE(pool_->applied.empty());
        }
        if (c.error.empty()) {
            // An accepted message must leave no error record of whatever text, hence the walk over
            // all records instead of a count of one string.
            for (const auto& [level, text] : task_records()) EXPECT_NE(level, Level::err) << text;
        } else {
            EXPECT_EQ(count(Level::err, c.error), 1U);
        }
    }
}

TEST_F(OutOfBandTest, MitigationAnswers) {
    const std::uint32_t failing_status = 0x12;
    // The expected text is taken from the production mapping of the status, so this test does not
    // repeat the firmware wording. The assertion makes sure the status really maps to an error.
    const auto firmware = core::map_firmware_error(failing_status);
    ASSERT_FALSE(firmware);

    // The defaults describe the good situation: node 3, pool and tracker alive, and a waiter for
    // key 7 on node 3. Each case overrides just the field that makes it differ.
    struct Case {
        const char* name;
        HsmResponse answer;
        std::optional<std::uint32_t> node_id = 3;
        bool pool_alive = true;
        bool tracker_alive = true;
        std::uint32_t registered_node = 3;  // a waiter for key 7 on this node
        bool expect_woken = false;
        std::string reason;  // empty: no warning
    };
    const std::string reading = "Failed to process mitigation response. Reason: ";
    Case cases[] = {
        {.name = "success", .answer = mitigation_answer(7), .expect_woken = true, .reason = ""},
        {.name = "failure status wakes the waiter first",
         .answer = mitigation_answer(7, failing_status),
         .expect_woken = true,
         .reason = reading + "Persistent key mitigation failed. Reason: " + firmware.error().display()},
        {.name = "payload too short",
         .answer = mitigation_answer(7, 0, 23),
         .reason = reading + "Failed to process the response received."},
        {.name = "payload too long",
         .answer = mitigation_answer(7, 0, 25),
         .reason = reading + "Failed to process the response received."},
        {.name = "node id not known yet",
         .answer = mitigation_answer(7),
         .node_id = std::nullopt,
         .reason = "Node Id of the sender is not available."},
        {.name = "nobody waits for the key",
         .answer = mitigation_answer(9),
         .reason = "Persistent key mitigation tracker not found for key with hsm handle 9."},
        {.name = "nobody waits on this node",
         .answer = mitigation_answer(7),
         .registered_node = 4,
         .reason = "Persistent key mitigation tracker not found for key with hsm handle 7 on node with ID 3."},
        {.name = "pool gone",
         .answer = mitigation_answer(7),
         .pool_alive = false,
         .reason = "Failed to acquire the persistent key mitigation tracker. Reason: Underlying ConnectionPool was "
                   "terminated"},
        {.name = "tracker gone",
         .answer = mitigation_answer(7),
         .tracker_alive = false,
         .reason = "Failed to acquire the persistent key mitigation tracker. Reason: Persistent key mitigation tracker "
                   "is unavailable."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        info_ = HsmInfo("10.0.0.1", 1792, 1, c.node_id, std::nullopt);
        // A waiter that was not woken could remain registered for key 7, so each case starts with
        // an empty tracker and checks that its own insertion succeeded.
        tracker_ = std::make_shared<PersistentKeyMitigationTracker>();
        const auto waiter = std::make_shared<MitigationSignal>();
        ASSERT_TRUE(tracker_->insert_signal(7, c.registered_node, waiter).inserted);
        pool_ = std::make_shared<PoolState>();
        pool_->alive = c.pool_alive;
        // Without this assignment the weak pointer stays empty, which is how the tracker-gone case
        // is produced while the pool still answers.
        if (c.tracker_alive) pool_->tracker = tracker_;

        run_task({std::move(c.answer)});

        // Failures that come before the waiter is found leave it unwoken. An answer with a failing
        // status does wake it, because it still names the key and the node.
        EXPECT_EQ(woken(*waiter), c.expect_woken);
        if (c.expect_woken) {
            // The waiter learns the outcome itself: success, or the reason it failed.
            const auto outcome = *waiter->delivered();
            EXPECT_EQ(outcome.has_value(), c.reason.empty());
            if (!outcome) {
                // The waiter receives the bare reason, and the warning checked below is that same
                // text behind a fixed prefix.
                EXPECT_EQ(outcome.error(), c.reason);
            }
        }
        if (c.reason.empty()) {
            EXPECT_EQ(count(Level::trace, "Mitigation was successful for hsm key handle 7 on node id 3"), 1U);
            for (const auto& [level, text] : task_records()) EXPECT_NE(level, Level::warn) << text;
        } else {
            EXPECT_EQ(count(Level::warn, "Persistent key mitigation failed. Reason: " + c.reason), 1U);
        }
        // Delivery is traced for the failing status as well: it records that the waiter was
        // notified, not that the mitigation worked.
        if (c.expect_woken) {
            EXPECT_EQ(count(Level::trace,
                            "Successfully notified mitigation task that mitigation is complete for hsm key handle 7 on "
                            "node id 3."),
                      1U);
        }
        EXPECT_TRUE(pool_->applied.empty());
    }
}

TEST_F(OutOfBandTest, UnknownMessageTypesReachNobody) {
    pool_->tracker = tracker_;
    // The values are logged in decimal, so 0x56 appears as 86 and 0xFF as 255.
    for (const std::uint8_t type : {std::uint8_t{0}, std::uint8_t{20}, std::uint8_t{0x56}, std::uint8_t{0xFF}}) {
        // A std::uint8_t would be streamed as a character, so it is widened to get a readable
        // number in the trace.
        SCOPED_TRACE(static_cast<int>(type));
        logs_.clear();
        // A payload that would be valid for either known kind.
        run_task({message(type, cluster_payload(5, 0, 0))});
        EXPECT_EQ(count(Level::warn, "UX000: Unable to interpret message type received from server: " +
                                         std::to_string(type)),
                  1U);
        EXPECT_TRUE(pool_->applied.empty());
        // Together with the empty list above this shows that neither handler call was made,
        // although the pool was alive and had a tracker.
        EXPECT_EQ(pool_->upgrades, 0);
    }
}

TEST_F(OutOfBandTest, BothConnectionsFeedOneTaskThatEndsWhenBothLetGo) {
    auto [management, rx] = async::make_channel<HsmResponse>();
    // A copy of the sender feeds the same channel, and the channel counts as closed only when both
    // copies are gone.
    auto crypto = management;

    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, process_out_of_band_messages(info_, std::move(rx), handler()),
                                      boost::asio::use_future);
    ASSERT_TRUE(management.send(cluster_info(1)));
    ASSERT_TRUE(crypto.send(cluster_info(2)));
    ASSERT_TRUE(management.send(cluster_info(3)));
    { const auto gone = std::move(management); }
    // Runs what is ready and returns without blocking. The first three messages get handled, and
    // then the task waits because the second sender still exists.
    io.poll();
    // A zero wait asks whether the future is ready without blocking the test on a task that is
    // meant to be still running.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(count(Level::debug, "Out of band message sender is dropped"), 0U);

    // Sent just before the last sender goes, so this message must still be delivered before the
    // task sees the end of the channel.
    ASSERT_TRUE(crypto.send(cluster_info(4)));
    { const auto gone = std::move(crypto); }
    // If poll ran out of work it left the context stopped, and run would then return at once
    // without executing anything.
    io.restart();
    io.run();
    done.get();

    std::vector<std::uint32_t> versions;
    for (const auto& m : pool_->applied) versions.push_back(m.version);
    // One order across both senders: messages are applied as they were sent, whichever connection
    // they came through.
    EXPECT_EQ(versions, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(count(Level::debug, "Out of band message sender is dropped"), 1U);
}

TEST_F(OutOfBandTest, WithoutAHandlerThePoolCountsAsGone) {
    run_task({cluster_info(5), mitigation_answer(7)}, /*with_handler=*/false);
    // The two kinds report the same cause at different levels: cluster information as an error, a
    // mitigation answer as a warning.
    EXPECT_EQ(count(Level::err,
                    "Error encountered handling OOB message: Internal failure while handling out of band message. "
                    "Error: Underlying ConnectionPool was terminated"),
              1U);
    EXPECT_EQ(count(Level::warn,
                    "Persistent key mitigation failed. Reason: Failed to acquire the persistent key mitigation "
                    "tracker. Reason: Underlying ConnectionPool was terminated"),
              1U);
}

}  // namespace out_of_band_test
}  // namespace velmora::connection
