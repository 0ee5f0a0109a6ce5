// Repairing a key an HSM refuses for its usage: a session key is re-created on its HSM
// once for every caller asking meanwhile, a persistent key is repaired by the HSM on a
// command whose answer one waiting task per key and node receives. The HSM side is faked.

#include "session/core/key_mitigation.hpp"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/notifier.hpp"
#include "connection/mitigation_tracker.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace key_mitigation_test {

using fixtures::SessionFixture;
namespace level = spdlog::level;

// Appears in the log texts in decimal, as 131077.
constexpr std::uint64_t kSessionKey = 0x20005;
constexpr std::uint64_t kPersistentKey = 5;

// The HSM's side of a repair: counts, and fails or holds back as told.
struct FakeHsm {
    int extracts = 0;
    int inserts = 0;
    // Noted before the outcome is decided, so a dispatch that fails is listed as well.
    std::vector<std::string> dispatched_to;
    bool fail_extract = false;
    bool fail_insert = false;
    bool fail_dispatch = false;
    async::Notifier* extract_gate = nullptr;  // the extract waits for it when set
    async::Notifier extract_reached;

    // The three callbacks keep a pointer to this object, so it must outlive each run that uses
    // them. They read the flags and the gate when called, which lets a test change them after io()
    // was built.
    MitigationIo io(std::chrono::steady_clock::duration wait = test_support::kSafetyLimit) {
        MitigationIo out;
        out.extract = [this](connection::HsmConnection&, std::uint64_t, std::uint32_t)
            -> boost::asio::awaitable<std::expected<marshaling::Bytes, connection::MaskedObjectError>> {
            // Counted before the gate, so a test can see that the extract was reached while it is
            // still held back.
            ++extracts;
            extract_reached.notify_one();
            if (extract_gate != nullptr) co_await extract_gate->notified();
            if (fail_extract) co_return std::unexpected(connection::MaskedObjectError(connection::MaskedObjectErrorKind::InvalidLength));
            co_return marshaling::Bytes{1, 2, 3};
        };
        out.insert = [this](connection::HsmConnection&, std::uint64_t, std::span<const std::uint8_t>, std::uint32_t)
            -> boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> {
            ++inserts;
            // The count above rises on a failure too, so inserts means attempts.
            if (fail_insert) co_return std::unexpected(core::InnerErrorBox(core::DeviceError(core::DeviceErrorKind::Disconnected)));
            co_return std::expected<void, core::InnerErrorBox>{};
        };
        out.dispatch = [this](connection::HsmConnection& c, marshaling::HsmRequest)
            -> boost::asio::awaitable<std::expected<void, core::HsmConnectionError>> {
            dispatched_to.push_back(c.display());
            if (fail_dispatch) co_return std::unexpected(core::HsmConnectionError(core::HsmConnectionErrorKind::Disconnected));
            co_return std::expected<void, core::HsmConnectionError>{};
        };
        out.persistent_wait = wait;
        return out;
    }
};

// Enters the key in the provider's table, where a repair looks up the tracker that serialises work
// on it. A key not entered there is refused before the HSM is asked.
void track(SessionFixture& fx, std::uint64_t handle) {
    fx.provider->tracked_session_keys().keys[handle] =
        std::make_shared<provider::TrackedSessionKey>(provider::TrackedSessionKey{core::ProviderSessionId{}});
}

// Runs one operation to its end on the calling thread. The restart is needed because a context
// that ran out of work stays stopped and would return from run() at once. As run() returns only
// when no work is left, waiting tasks started by the operation have ended too.
template <class T>
T run_here(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

// Success becomes the empty string, so one comparison checks the outcome and prints the error when
// it fails.
std::string text_of(const std::expected<void, core::InnerErrorBox>& r) { return r ? "" : r.error()->display(); }

// ---------------------------------------------------------------- session keys

class EphemeralMitigation : public ::testing::Test {
protected:
    EphemeralMitigation() {
        track(fx_, kSessionKey);
        session_ = fx_.session();
        member_ = fx_.member("hsm-a");
        key_ = create_ephemeral_key(kSessionKey, member_, std::nullopt);
    }
    // Nothing runs until the returned operation is spawned, so the tests keep io alive until the
    // run is over.
    boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> mitigate(const MitigationIo& io) {
        return mitigate_key(session_->internal(), key_, member_, io);
    }

    // The log reference and the values set in the constructor come from this fixture, so it has to
    // stay first.
    SessionFixture fx_;
    // The pool fixture captures every record of the test.
    test_support::LogCapture& logs_ = fx_.fx.logs;
    std::shared_ptr<BreltonSession> session_;
    std::shared_ptr<connection::HsmConnection> member_;
    // A placeholder without an HSM behind it; the constructor replaces it with the tracked key.
    HsmKey key_ = create_ephemeral_key(0x20001, std::weak_ptr<connection::HsmConnection>(), std::nullopt);
};

TEST_F(EphemeralMitigation, ConcurrentCallersShareOneRunAndTheNextCallRunsAnew) {
    FakeHsm hsm;
    async::Notifier gate;
    hsm.extract_gate = &gate;
    const auto io = hsm.io();
    boost::asio::io_context ctx;

    auto first = boost::asio::co_spawn(ctx, mitigate(io), boost::asio::use_future);
    // poll() runs what is ready and does not block, so it returns with the first run parked at the
    // gate.
    ctx.poll();
    ASSERT_EQ(hsm.extracts, 1) << "the first caller's run reached the HSM";
    // The second caller asks while the run holds the tracker: it waits, then joins the run.
    auto second = boost::asio::co_spawn(ctx, mitigate(io), boost::asio::use_future);
    ctx.restart();
    ctx.poll();
    // Opens the gate for one extract only. If the second caller started a run of its own, the
    // extract count below would become 2.
    gate.notify_one();
    ctx.restart();
    ctx.run();
    EXPECT_EQ(text_of(first.get()), "");
    EXPECT_EQ(text_of(second.get()), "");
    EXPECT_EQ(hsm.extracts, 1);
    EXPECT_EQ(hsm.inserts, 1);
    // Both callers log their request but only one run is started, which shows that the second
    // caller joined it.
    EXPECT_EQ(logs_.count(level::trace, "Requested mitigation for key with hsm_handle: 131077"), 2U);
    EXPECT_EQ(logs_.count(level::trace, "Initiating mitigation for key with handle: 131077 on HSM: hsm-a:1792"), 1U);

    // The finished run was cleared: the next call re-creates the key again.
    hsm.extract_gate = nullptr;
    EXPECT_EQ(text_of(run_here(ctx, mitigate(io))), "");
    EXPECT_EQ(hsm.extracts, 2);
    EXPECT_EQ(hsm.inserts, 2);
    EXPECT_EQ(logs_.count(level::trace, "Masked object not available, extracting masked object."), 2U);
}

// A failed extract stops the run before the insert, so that row expects 0 inserts and the other
// expects 1. In both rows the failure must be forgotten once it has been reported.
TEST_F(EphemeralMitigation, AFailedRunReachesTheCallerAndIsNotReplayed) {
    const struct {
        const char* name;
        bool fail_extract;
        bool fail_insert;
        std::string reason;
        int inserts;
    } cases[] = {
        {"extract fails", true, false, "Extract masked object failed. Reason: ", 0},
        {"insert fails", false, true,
         "Insert masked object failed. Reason: " + core::DeviceError(core::DeviceErrorKind::Disconnected).display(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture serves both rows, so the records of the first would spoil the counts of the
        // second.
        logs_.clear();
        FakeHsm hsm;
        hsm.fail_extract = c.fail_extract;
        hsm.fail_insert = c.fail_insert;
        boost::asio::io_context ctx;
        const std::string failed = text_of(run_here(ctx, mitigate(hsm.io())));
        // rfind from position 0 tests for a prefix, as the cause's text follows the expected
        // words.
        EXPECT_EQ(failed.rfind(c.reason, 0), 0U) << failed;
        EXPECT_EQ(hsm.inserts, c.inserts);
        EXPECT_EQ(logs_.count(level::warn, "Mitigation failed. Reason: " + failed), 1U);

        // The next call runs again instead of replaying the failure.
        hsm.fail_extract = hsm.fail_insert = false;
        EXPECT_EQ(text_of(run_here(ctx, mitigate(hsm.io()))), "");
        // The second call extracts again even where only the insert had failed, so the earlier
        // masked object is not reused.
        EXPECT_EQ(hsm.extracts, 2);
        EXPECT_EQ(hsm.inserts, c.inserts + 1);
    }
}

// A request on the key holds its tracker's lock for reading, and the repair may not touch the key
// while such a hold exists. The test takes the hold itself to play the request.
TEST_F(EphemeralMitigation, ARequestInFlightFinishesBeforeTheExtract) {
    FakeHsm hsm;
    const auto io = hsm.io();
    auto tracker = fx_.provider->tracked_session_keys().keys.at(kSessionKey)->tracker;
    auto in_flight = tracker->lock.try_read();
    ASSERT_TRUE(in_flight.has_value());
    boost::asio::io_context ctx;
    auto done = boost::asio::co_spawn(ctx, mitigate(io), boost::asio::use_future);
    ctx.poll();
    // The repair has run as far as it can and is waiting for the lock, with nothing asked of the
    // HSM.
    EXPECT_EQ(hsm.extracts, 0);
    // Gives the hold back, which lets the waiting repair go on in the next run.
    in_flight.reset();
    ctx.restart();
    ctx.run();
    EXPECT_EQ(text_of(done.get()), "");
    EXPECT_EQ(hsm.extracts, 1);
}

TEST_F(EphemeralMitigation, NoTrackerOrNoProviderReachesNoHsm) {
    // Its provider pointer is empty from the start, as for a session that outlived its provider.
    const BreltonSessionInternal orphan(std::weak_ptr<provider::Ark1Connection>(), core::ProviderSessionId{}, nullptr);
    // This handle, 131081 in decimal, was never passed to track(), so it looks like a key already
    // removed from the table.
    const auto untracked = create_ephemeral_key(0x20009, member_, std::nullopt);
    const struct {
        const char* name;
        const BreltonSessionInternal* session;
        HsmKey key;
        std::string text;  // prefix
    } cases[] = {
        {"key removed from the table", &session_->internal(), untracked,
         "Operation tracker is unavailable. Reason: Key with hsm-handle 131081 is not available on any HSMs."},
        {"provider gone", &orphan, key_, "Unable to get underlying provider connection: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHsm hsm;
        const std::string text = text_of(fx_.run(mitigate_key(*c.session, c.key, member_, hsm.io())));
        EXPECT_EQ(text.rfind(c.text, 0), 0U) << text;
        EXPECT_EQ(hsm.extracts, 0);
    }
}

// ---------------------------------------------------------------- persistent keys

class PersistentMitigation : public ::testing::Test {
protected:
    // The key is on nodes 1 and 2 only; node 3, which is hsm-c, exists in the pool but does not
    // hold it.
    PersistentMitigation() {
        session_ = fx_.session();
        auto k = std::make_shared<PersistentHsmKey>();
        k->hsm_handle = handle_to_bytes(kPersistentKey);
        k->available_nodes.insert(1);
        k->available_nodes.insert(2);
        key_ = HsmKey(k);
    }
    // Gives its result once the repair is under way. The HSM's answer goes to a separate waiting
    // task, so the outcome of the repair shows in the log and not in this result.
    boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> start(const std::string& host,
                                                                           const MitigationIo& io) {
        return mitigate_key(session_->internal(), key_, fx_.member(host), io);
    }
    // Gives null both when the key has no node map and when the node has no repair waiting, so a
    // test may only deliver to a node it has just started.
    std::shared_ptr<connection::MitigationSignal> waiting(std::uint32_t node) {
        const auto nodes = fx_.provider->mitigation_trackers()->find(kPersistentKey);
        return nodes ? nodes->find(node) : nullptr;
    }
    // Zero means either no node map for the key or an empty one; the map may stay after its last
    // entry is gone.
    std::size_t waiting_nodes() {
        const auto nodes = fx_.provider->mitigation_trackers()->find(kPersistentKey);
        return nodes ? nodes->size() : 0;
    }

    // Hosts and node ids pair up by position: hsm-a is 1, hsm-b is 2 and hsm-c is 3.
    SessionFixture fx_{{"hsm-a", "hsm-b", "hsm-c"}, {}, {1, 2, 3}};
    // The pool fixture captures every record of the test.
    test_support::LogCapture& logs_ = fx_.fx.logs;
    std::shared_ptr<BreltonSession> session_;
    HsmKey key_ = create_ephemeral_key(0x20001, std::weak_ptr<connection::HsmConnection>(), std::nullopt);
};

TEST_F(PersistentMitigation, OneCommandPerKeyAndNodeUntilTheAnswer) {
    FakeHsm hsm;
    const auto io = hsm.io();
    boost::asio::io_context ctx;
    // Two starts on one node and one on another, before any task ran.
    auto starts = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        out.push_back(text_of(co_await start("hsm-a", io)));
        // Finds the registration of the first start and succeeds without sending a second command.
        out.push_back(text_of(co_await start("hsm-a", io)));
        out.push_back(text_of(co_await start("hsm-b", io)));
        co_return out;
    };
    auto started = boost::asio::co_spawn(ctx, starts(), boost::asio::use_future);
    // Enough for all three starts to finish and for both commands to go out. The waits are still
    // open, because no answer has been delivered.
    ctx.poll();
    EXPECT_EQ(started.get(), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(hsm.dispatched_to, (std::vector<std::string>{"hsm-a:1792", "hsm-b:1792"}));
    EXPECT_EQ(waiting_nodes(), 2U);
    // Three starts but two registrations: one for each node, not one for each caller.
    EXPECT_EQ(logs_.count(level::trace, "Inserting a new mitigation notifier for key with hsm handle: 5"), 2U);

    // The answers end both waits and drop both registrations; the key's node map stays.
    waiting(1)->deliver({});
    // The error text handed over here is what the waiting task writes after "Reason:" in its
    // warning.
    waiting(2)->deliver(std::unexpected("Failed to process mitigation response. Reason: boom"));
    ctx.restart();
    ctx.run();
    EXPECT_EQ(logs_.count(level::trace, "Persistent key mitigation with hsm handle 5 completed successfully."), 1U);
    EXPECT_EQ(logs_.count(level::warn, "Persistent key mitigation with hsm handle 5 failed. Reason: Failed to process "
                                       "mitigation response. Reason: boom"),
              1U);
    // The text stops before the node id, so one count covers both nodes.
    EXPECT_EQ(logs_.count(level::trace, "Successfully removed persistent key mitigation tracker (hsm handle: 5) for node id: "), 2U);
    EXPECT_EQ(waiting_nodes(), 0U);
    EXPECT_NE(fx_.provider->mitigation_trackers()->find(kPersistentKey), nullptr);
}

// The signal has to remember an answer that arrives before anyone waits for it. If it were lost,
// the wait would run to its limit and the success line below would be missing.
TEST_F(PersistentMitigation, AnAnswerBeforeTheWaitEndsItAtOnce) {
    FakeHsm hsm;
    const auto io = hsm.io();
    boost::asio::io_context ctx;
    auto start_and_answer = [&]() -> boost::asio::awaitable<std::string> {
        auto r = co_await start("hsm-a", io);
        // The tasks were only queued: the answer comes first.
        waiting(1)->deliver({});
        co_return text_of(r);
    };
    EXPECT_EQ(run_here(ctx, start_and_answer()), "");
    EXPECT_EQ(logs_.count(level::trace, "Persistent key mitigation with hsm handle 5 completed successfully."), 1U);
    EXPECT_EQ(waiting_nodes(), 0U);
}

TEST_F(PersistentMitigation, ACommandThatCannotBeSentEndsTheWaitAtOnce) {
    FakeHsm hsm;
    hsm.fail_dispatch = true;
    boost::asio::io_context ctx;
    // The start still succeeds, because the command is sent by a task that runs after it has
    // returned.
    EXPECT_EQ(text_of(run_here(ctx, start("hsm-a", hsm.io()))), "");
    // The connection error is expected inside a mitigation error of kind Internal that names the
    // key, the same text in both log lines.
    const std::string reason =
        session::PersistentKeyMitigationError::about_key(session::PersistentKeyMitigationErrorKind::Internal,
                                                          core::HsmConnectionError(core::HsmConnectionErrorKind::Disconnected), 5)
            .display();
    EXPECT_EQ(logs_.count(level::debug, "Persistent key mitigation initiation (key handle in hsm: 5) failed on hsm: "
                                        "hsm-a:1792. Reason: " + reason),
              1U);
    // The failed send is passed to the waiting task as its answer, which ends the wait with a
    // warning.
    EXPECT_EQ(logs_.count(level::warn, "Persistent key mitigation with hsm handle 5 failed. Reason: " + reason), 1U);
    // Shows that the wait was ended by that error and did not run into its time limit.
    EXPECT_EQ(logs_.count(level::debug, "timed out"), 0U);
    EXPECT_EQ(waiting_nodes(), 0U);
}

TEST_F(PersistentMitigation, WithoutAnAnswerTheWaitTimesOutAndTheNextStartSendsAgain) {
    FakeHsm hsm;
    // A short wait stands in for the real one; io.run() ends when the waiting task does.
    const auto io = hsm.io(std::chrono::milliseconds(1));
    boost::asio::io_context ctx;
    // A timeout is only logged; the caller had its success before the wait ended.
    EXPECT_EQ(text_of(run_here(ctx, start("hsm-a", io))), "");
    EXPECT_EQ(logs_.count(level::debug, "Persistent key mitigation with hsm handle 5 timed out."), 1U);
    EXPECT_EQ(waiting_nodes(), 0U);
    EXPECT_EQ(text_of(run_here(ctx, start("hsm-a", io))), "");
    // The timeout dropped the registration, so the second start sent a new command. A registration
    // left behind would have kept the count at 1.
    EXPECT_EQ(hsm.dispatched_to.size(), 2U);
}

// Both refusals come back to the caller directly, unlike failures after the start, which are only
// logged.
TEST_F(PersistentMitigation, RefusedStartsSendNothing) {
    const BreltonSessionInternal orphan(std::weak_ptr<provider::Ark1Connection>(), core::ProviderSessionId{}, nullptr);
    const struct {
        const char* name;
        const BreltonSessionInternal* session;
        std::string host;
        std::string text;  // prefix
    } cases[] = {
        {"node does not hold the key", &session_->internal(), "hsm-c",
         "Node ID 3 of hsm connection not found in persistent key's list."},
        {"provider gone", &orphan, "hsm-a", "Persistent key (hsm_handle: 5) mitigation failed. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHsm hsm;
        boost::asio::io_context ctx;
        const std::string text =
            text_of(run_here(ctx, mitigate_key(*c.session, key_, fx_.member(c.host), hsm.io())));
        EXPECT_EQ(text.rfind(c.text, 0), 0U) << text;
        EXPECT_TRUE(hsm.dispatched_to.empty());
        // A refused start must leave no registration, or later starts for that node would wait on
        // a command that was never sent.
        EXPECT_EQ(waiting_nodes(), 0U);
    }
}

}  // namespace key_mitigation_test
}  // namespace velmora::session
