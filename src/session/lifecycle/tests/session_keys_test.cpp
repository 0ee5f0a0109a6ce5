// A session's keys by handle: tracking, the clean-up at logout and close when no HSM can
// be asked, the session list a close edits, a session released without a close, and the
// clean-up of one HSM connection. Deletions that reach an HSM run against the simulated
// cluster (integration tests).

#include "session/lifecycle/session_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/connection_login.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/lifecycle/object_deletion.hpp"
#include "session/records/hsm_key.hpp"
#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace session_keys_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using fixtures::SessionFixture;

// Lists the handles in the provider's table. Their order is the container's, so a test that
// expects two handles compares them unordered. It reads through fx.provider, so it can't be called
// once a test has released the provider.
std::vector<std::uint64_t> table_handles(SessionFixture& fx) {
    std::vector<std::uint64_t> out;
    for (const auto& [handle, tracked] : fx.provider->tracked_session_keys().keys) out.push_back(handle);
    return out;
}

// Reads the session's own record, so it also works after the provider is gone. The tracker keeps
// the order of tracking, which lets the tests compare with ElementsAre.
std::vector<std::uint64_t> tracker_handles(const BreltonSession& s) {
    std::vector<std::uint64_t> out;
    for (const auto& e : s.internal().ephemeral_key_tracker.keys) out.push_back(e.handle);
    return out;
}

// Creates a key bound to the given HSM and tracks it for the session. The caller may drop the
// returned pointer: the tracker and the table go on listing the handle, and several tests here
// rely on that.
std::shared_ptr<EphemeralHsmKey> tracked_key(SessionFixture& fx, BreltonSession& s, std::uint64_t handle,
                                             const std::string& host = "hsm-a") {
    auto key = *create_ephemeral_key(handle, fx.member(host), std::nullopt).ephemeral();
    fx.run(track_session_key(s.internal(), key));
    return key;
}

// Counts the entries whose session still lives. An expired entry that is still in the list adds 0.
std::size_t listed_sessions(SessionFixture& fx) {
    std::size_t n = 0;
    for (const auto& weak : fx.provider->session_list()->sessions) n += weak.expired() ? 0 : 1;
    return n;
}

TEST(TrackSessionKey, TheTrackerAndTheProviderTableBothRecordTheHandle) {
    SessionFixture fx({"hsm-a", "hsm-b"});
    auto s = fx.session();
    tracked_key(fx, *s, 0x20001);
    tracked_key(fx, *s, 0x20002, "hsm-b");
    auto unbound = *create_ephemeral_key(0x20003, std::weak_ptr<connection::HsmConnection>(), std::nullopt).ephemeral();
    // Without a connection there is no HSM to record for the key, so tracking must leave both the
    // tracker and the table as they were.
    unbound->hsm_connection.reset();
    fx.run(track_session_key(s->internal(), unbound));

    EXPECT_THAT(tracker_handles(*s), ElementsAre(0x20001u, 0x20002u)) << "a key bound nowhere is not tracked";
    // Index 1 is the second key tracked. Its entry names its own HSM, so one session can hold keys
    // on several HSMs.
    EXPECT_EQ(s->internal().ephemeral_key_tracker.keys[1].hsm.display(), "hsm-b:1792");
    EXPECT_THAT(table_handles(fx), UnorderedElementsAre(0x20001u, 0x20002u));
    EXPECT_EQ(fx.provider->tracked_session_keys().keys.at(0x20001)->session, s->internal().session_id);
}

TEST(DeleteSessionKeys, WithoutKeysOrWithoutTheSession) {
    const auto target = connection::kAuthenticationLogTarget;
    {
        SCOPED_TRACE("a session without keys: the TRACE line, the other sessions' keys stay");
        SessionFixture fx;
        auto s = fx.session();
        auto other = fx.session();
        // This key belongs to the other session. A clean-up that emptied the whole table, and not
        // just the entries of s, would fail on it.
        tracked_key(fx, *other, 0x20009);
        fx.run(delete_session_keys(s));
        EXPECT_THAT(fx.fx.messages(target, spdlog::level::trace),
                    ElementsAre(fmt::format("Deleting session keys for session Session id: {}", s->session_id())));
        EXPECT_THAT(table_handles(fx), ElementsAre(0x20009u));
        EXPECT_THAT(tracker_handles(*other), ElementsAre(0x20009u));
    }
    {
        SCOPED_TRACE("a session already dropped: not a line");
        SessionFixture fx;
        auto s = fx.session();
        std::weak_ptr<BreltonSession> weak = s;
        s.reset();
        // Dropping the session may write lines of its own. They are cleared here so that the check
        // sees just what the call below writes.
        fx.fx.logs.clear();
        fx.run(delete_session_keys(weak));
        // The fixture's connections may trace their keep-alive meanwhile.
        std::vector<std::string> lines;
        for (const auto& r : fx.fx.logs.records()) {
            if (!r.target.starts_with("velmora_provider_common::")) lines.push_back(r.message);
        }
        EXPECT_THAT(lines, IsEmpty());
    }
}

TEST(DeleteSessionKeys, WithTheProviderGoneEveryKeyIsTriedAndOneWarningWritten) {
    SessionFixture fx;
    auto s = fx.session();
    auto first = tracked_key(fx, *s, 0x20001);
    auto second = tracked_key(fx, *s, 0x20002);
    std::weak_ptr<provider::Ark1Connection> gone = fx.provider;
    fx.provider.reset();
    // The session s is still alive at this point, so the check also proves that a session doesn't
    // keep its provider alive. Without that, the deletions below would not meet a lost provider.
    ASSERT_TRUE(gone.expired());

    fx.run(delete_session_keys(s));
    const auto target = connection::kAuthenticationLogTarget;
    const std::string device_lost = "Communication with the device was lost during the execution of the function.";
    // The reason of a failed deletion is written once per key, two keys giving two lines, while
    // the lost provider is reported once for the whole clean-up.
    EXPECT_THAT(fx.fx.messages(target, spdlog::level::info),
                ElementsAre("Could not clean up ephemeral key from HSM. Reason: " + device_lost,
                            "Could not clean up ephemeral key from HSM. Reason: " + device_lost));
    EXPECT_THAT(fx.fx.messages(target, spdlog::level::warn),
                ElementsAre("Could not clean up ephemeral key from HSM. Reason: Underlying connection to provider was lost"));
    EXPECT_EQ(fx.fx.messages(kDeleteObjectLogTarget, spdlog::level::err).size(), 2u) << "each deletion was tried";
    // The tracker is emptied even though both deletions failed, so a later clean-up finds nothing
    // to try again.
    EXPECT_THAT(tracker_handles(*s), IsEmpty());
}

TEST(CloseSession, TheListTheSecondCloseAndAProviderAlreadyGone) {
    {
        SCOPED_TRACE("a session without keys leaves the list; a second close changes nothing");
        SessionFixture fx;
        auto s = fx.session();
        auto other = fx.session();
        ASSERT_EQ(listed_sessions(fx), 2u);
        // Round 0 takes the list from two sessions to one. Round 1 closes the same session again
        // and must succeed with the list still at one.
        for (int round = 0; round < 2; ++round) {
            auto closed = fx.run(close_session(*s));
            ASSERT_TRUE(closed.has_value()) << closed.error().display();
            // The test still holds s, so its weak pointer has not expired. A count of 1 therefore
            // means that close_session took the entry out, not that the entry merely lapsed.
            EXPECT_EQ(listed_sessions(fx), 1u);
            EXPECT_EQ(fx.provider->session_list()->sessions.front().lock().get(), other.get());
        }
        // Both rounds write the line, so the second close is not cut short before it.
        EXPECT_THAT(fx.fx.messages(kSessionDestructionLogTarget, spdlog::level::debug),
                    ElementsAre(fmt::format("Closing session {}", s->session_id()),
                                fmt::format("Closing session {}", s->session_id())));
        EXPECT_TRUE(fx.fx.messages(kDeleteObjectLogTarget, spdlog::level::trace).empty()) << "no HSM request";
    }
    {
        SCOPED_TRACE("the provider released before the call: Device(Disconnected), nothing deleted");
        SessionFixture fx;
        auto s = fx.session();
        tracked_key(fx, *s, 0x20001);
        fx.provider.reset();
        auto closed = fx.run(close_session(*s));
        ASSERT_FALSE(closed.has_value());
        EXPECT_EQ(closed.error().debug(), "Device(Disconnected)");
        // The close fails before it touches the keys. This differs from delete_session_keys, which
        // empties the tracker when the provider is gone.
        EXPECT_THAT(tracker_handles(*s), ElementsAre(0x20001u)) << "the keys stay with the session";
        EXPECT_TRUE(fx.fx.messages(kDeleteObjectLogTarget, spdlog::level::err).empty());
    }
}

TEST(ReleasedSession, ItsHandlesLeaveTheTableAtOnce) {
    SessionFixture fx;
    auto s = fx.session();
    auto other = fx.session();
    tracked_key(fx, *s, 0x20001);
    tracked_key(fx, *s, 0x20002);
    tracked_key(fx, *other, 0x20003);
    // Nothing is run on the fixture between this release and the checks, so the handles must have
    // left the table by the time reset returns.
    s.reset();
    EXPECT_THAT(table_handles(fx), ElementsAre(0x20003u));
    EXPECT_TRUE(fx.fx.messages(kDeleteObjectLogTarget, spdlog::level::trace).empty()) << "no HSM is asked";
}

TEST(SessionCleanup, DetachesTheSessionKeysOfTheCleanedConnection) {
    SessionFixture fx({"hsm-a", "hsm-b"});
    auto s = fx.session();
    const auto a = fx.member("hsm-a");
    const auto b = fx.member("hsm-b");
    auto on_a = tracked_key(fx, *s, 0x20001, "hsm-a");
    auto on_b = tracked_key(fx, *s, 0x20002, "hsm-b");
    // Only the test's pointer to this key is dropped. The clean-up has to find the tracker entry
    // all the same, without help from a caller that still holds the key.
    auto released = tracked_key(fx, *s, 0x20004, "hsm-a");
    released.reset();
    fx.run(s->cleanup_ephemeral_keys_for_connection(*a));
    // The key object outlives the clean-up and now answers with a null connection, so a holder of
    // the key can tell that it is no longer bound.
    EXPECT_EQ(fx.run(on_a->connection()), nullptr) << "detached";
    EXPECT_EQ(fx.run(on_b->connection()), b) << "another HSM's key stays";
    EXPECT_THAT(tracker_handles(*s), ElementsAre(0x20002u)) << "the cleaned HSM's keys, released ones too, are gone";
    EXPECT_THAT(table_handles(fx), ElementsAre(0x20002u));
}

}  // namespace session_keys_test
}  // namespace velmora::session
