// Cluster information applied to a pool over the fake backend: version handling,
// membership changes, the connects of new members, and the cluster info file.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cluster/cluster_message_handler.hpp"
#include "cluster/tests/pool_fixtures.hpp"
#include "support/umask.hpp"

namespace velmora::cluster {
namespace cluster_message_handler_test {

using namespace testing;
namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// Fields left out make an enabled HSM in zone 1 with node 1, so {"c"} is a full entry. Zone comes
// before node here: {"a-alias", true, 1, 5} is zone 1, node 5.
struct Entry {
    std::string host;
    bool enabled = true;
    std::uint32_t zone = 1;
    std::uint32_t node = 1;
};

// The receiving member's record (sharing its cells), then one record per entry.
connection::ClusterInfoMessage message(std::uint32_t version, const HsmInfo& receiver, const std::vector<Entry>& entries) {
    connection::ClusterInfoMessage m;
    m.version = version;
    // The receiver goes first, and the tests that compare the logged list or the file rely on that
    // order.
    m.hsms.push_back(receiver);
    // `HsmInfo` takes the node before the zone, the reverse of `Entry`, so the two are swapped
    // here. The port is the one in the members' display names, such as a:1792.
    for (const auto& e : entries) m.hsms.emplace_back(e.host, 1792, e.enabled ? 1 : 0, e.node, e.zone);
    return m;
}

// Kept apart from the gtest base class so that table tests can create one per case as a plain
// local object, with its own pool, counters and logs.
class HandlerFixture : public PoolFixture {
public:
    std::shared_ptr<ConnectionPool> pool_of(const std::vector<std::string>& hosts,
                                            std::optional<std::string> file = std::nullopt) {
        auto a = args(hosts);
        a.cluster_info_file = std::move(file);
        a.mitigation_trackers = trackers;
        auto pool = create(std::move(a));
        // The ASSERT macros need a function returning void, so a pool that cannot be created is
        // reported by an exception, which gtest turns into a test failure.
        if (!pool) throw std::runtime_error(pool.error().display());
        return *pool;
    }
    // The handler the pool gave a member for its out-of-band task.
    std::unique_ptr<connection::ClusterMessageHandler> handler_of(const ConnectionPool& pool, const std::string& display) {
        // Taken from the member's own setup rather than built by hand, so the tests also cover how
        // the pool wires its handlers.
        return member(pool, display)->out_of_band_setup()->make_handler();
    }
    bool apply(connection::ClusterMessageHandler& handler, connection::ClusterInfoMessage m) {
        // Blocks until the update is done, though the connects of new members go on in tasks of
        // their own. The result is false once the pool is gone; true does not mean that the
        // version was newer, since a stale message can also return it.
        return rt.run(handler.apply_cluster_info(std::move(m)));
    }
    std::vector<std::string> handler_messages(spdlog::level::level_enum level) const {
        return messages(kClusterInfoMessageLogTarget, level);
    }

    // Held here as well as passed to the pool, so a test can check that a handler gives back this
    // very object.
    std::shared_ptr<connection::PersistentKeyMitigationTracker> trackers =
        std::make_shared<connection::PersistentKeyMitigationTracker>();
};

class ClusterInfoMessages : public ::testing::Test, public HandlerFixture {};

// The membership change of a message, worked out without a pool.
TEST(MembershipPlanTest, WhoLeavesAndWhoJoins) {
    // Port, zone and node are the same for all entries, so a row differs only in its host and
    // enabled flag.
    const auto hsms = [](const std::vector<std::pair<std::string, bool>>& entries) {
        std::vector<HsmInfo> out;
        for (const auto& [host, enabled] : entries) out.emplace_back(host, 1792, enabled ? 1 : 0, 1, 1);
        return out;
    };
    const auto hosts = [](const std::vector<HsmInfo>& list) {
        std::vector<std::string> out;
        for (const auto& h : list) out.push_back(h.ip());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::string> members;
        std::vector<std::pair<std::string, bool>> message;
        // The first two lists split the message by its enabled flag, current members included. The
        // last two compare it with the pool. If the message lacks b, `to_remove` is empty yet b is
        // leaving; if it lists c both ways and c is no member, c is in `to_remove` but not
        // leaving.
        std::vector<std::string> to_add, to_remove, leaving, joining;
    };
    const std::vector<Case> cases = {
        {"every member listed", {"a", "b"}, {{"a", true}, {"b", true}}, {"a", "b"}, {}, {}, {}},
        {"new in, disabled out", {"a", "b"}, {{"a", true}, {"c", true}, {"b", false}}, {"a", "c"}, {"b"}, {"b"}, {"c"}},
        {"not listed: leaves", {"a", "b"}, {{"a", true}}, {"a"}, {}, {"b"}, {}},
        {"listed both ways: a new connection", {"a", "b"}, {{"a", true}, {"b", true}, {"b", false}}, {"a", "b"}, {"b"},
         {"b"}, {"b"}},
        {"repeated entries count once", {"a"}, {{"a", true}, {"c", true}, {"c", true}, {"c", false}}, {"a", "c"}, {"c"},
         {}, {"c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HsmInfo> members;
        // Members carry no enabled flag, node or zone here, so the plan has to match them to the
        // message without these.
        for (const auto& m : c.members) members.emplace_back(m, 1792);
        const MembershipChange change = plan_membership(members, hsms(c.message));
        // Vectors are compared, so the order of the results and the collapse of repeats are both
        // part of the contract: c enabled twice appears once.
        EXPECT_EQ(hosts(change.to_add), c.to_add);
        EXPECT_EQ(hosts(change.to_remove), c.to_remove);
        EXPECT_EQ(hosts(change.leaving), c.leaving);
        EXPECT_EQ(hosts(change.joining), c.joining);
    }
}

TEST_F(ClusterInfoMessages, MembershipFollowsTheMessage) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        // The members expected afterwards, by display name. `cleaned` counts connections that
        // left, and `added` names the hosts that get a new connection, even where the host was a
        // member before.
        std::set<std::string> members;
        int cleaned;
        std::vector<std::string> added;
    };
    const std::vector<Case> cases = {
        {"new enabled member in, disabled member out", {{"c"}, {"b", false}}, {"a:1792", "c:1792"}, 1, {"c"}},
        {"a member the message lacks goes", {{"c"}}, {"a:1792", "c:1792"}, 1, {"c"}},
        {"only the receiver listed", {}, {"a:1792"}, 1, {}},
        {"listed enabled and disabled: a new connection", {{"b"}, {"b", false}}, {"a:1792", "b:1792"}, 1, {"b"}},
        {"every member listed", {{"b"}}, {"a:1792", "b:1792"}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixture per case, because the updater's counters and the captured log add up over its
        // lifetime.
        HandlerFixture f;
        const auto pool = f.pool_of({"a", "b"});
        // Holding the old connection keeps its address in use, so a replacement for b cannot be
        // created at the same address and pass for the old one in the pointer comparisons below.
        const auto old_b = f.member(*pool, "b:1792");
        const auto handler = f.handler_of(*pool, "a:1792");

        EXPECT_TRUE(f.apply(*handler, message(4, f.member(*pool, "a:1792")->hsm_info(), c.entries)));

        EXPECT_EQ(pool->cluster_info_version(), 4u);
        EXPECT_EQ(f.all_hosts(*pool), c.members);
        // Read without waiting: the clean-up of leaving members is finished by the time the update
        // returns, unlike the connects.
        EXPECT_EQ(f.updater->cleanups.value(), static_cast<std::size_t>(c.cleaned));
        EXPECT_EQ(f.count(kClusterInfoMessageLogTarget, debug, "Cleaning up HSM connection state"),
                  static_cast<std::size_t>(c.cleaned));
        for (const auto& host : c.added) {
            const std::string hsm = R"(HSM { IP: ")" + host + R"(", Port: 1792 })";
            EXPECT_EQ(f.count(kClusterInfoMessageLogTarget, info, "Adding new connection: " + hsm + " to cluster configuration."), 1u);
            EXPECT_EQ(f.count(kClusterInfoMessageLogTarget, debug, "Spawning task to attempt connection to " + hsm), 1u);
            const auto added = f.member(*pool, host + ":1792");
            // Matters for the case that lists b as enabled and as disabled: the host stays a
            // member, but through a different connection object.
            EXPECT_NE(added, old_b);
            // Connected in its own task, with the cluster's state updater.
            f.rt.run(added->state_reached(StateKind::Ready));
        }
        // The updater is called from the connect's task, so the count is awaited first. The exact
        // comparison after it catches a surplus call.
        ASSERT_TRUE(f.updater->updates.wait_for_at_least(c.added.size()));
        EXPECT_EQ(f.updater->updates.value(), c.added.size());
        // True only for the last case, where b is a member before and after and was not added
        // anew.
        const bool b_kept = c.members.contains("b:1792") &&
                            std::find(c.added.begin(), c.added.end(), "b") == c.added.end();
        if (b_kept) {
            // The same object, so a member that stays is not reconnected.
            EXPECT_EQ(f.member(*pool, "b:1792"), old_b);
        }
    }
}

TEST_F(ClusterInfoMessages, LogsWhatItAddsAndRemoves) {
    const auto pool = pool_of({"a", "b"});
    const auto handler = handler_of(*pool, "a:1792");
    // c is listed as enabled twice and as disabled once. It must show up once in each of the two
    // lists and be connected once, while b, a member, only leaves.
    apply(*handler, message(2, member(*pool, "a:1792")->hsm_info(), {{"c"}, {"b", false}, {"c", false}, {"c"}}));
    // The whole vector is compared, so these four lines are all the handler logs at this level, in
    // this order. The receiver a counts among the HSMs to be added although it is already a
    // member.
    EXPECT_EQ(handler_messages(info),
              (std::vector<std::string>{"Current cluster version is 0; incoming cluster version is 2",
                                        R"(HSMs to be added: {HSM { IP: "a", Port: 1792 }, HSM { IP: "c", Port: 1792 }})",
                                        R"(HSMs to be removed: {HSM { IP: "b", Port: 1792 }, HSM { IP: "c", Port: 1792 }})",
                                        R"(Adding new connection: HSM { IP: "c", Port: 1792 } to cluster configuration.)"}));
    // The first debug line shows the message as it came, with the receiver in front and the
    // repeats of c still in place; they collapse only in the plan.
    EXPECT_EQ(handler_messages(debug).front(),
              R"(Incoming HSMs list: [HSM { IP: "a", Port: 1792 }, HSM { IP: "c", Port: 1792 }, )"
              R"(HSM { IP: "b", Port: 1792 }, HSM { IP: "c", Port: 1792 }, HSM { IP: "c", Port: 1792 }])");
}

TEST_F(ClusterInfoMessages, OnlyNewerVersionsApply) {
    const auto pool = pool_of({"a", "b"});
    const auto handler = handler_of(*pool, "a:1792");
    const HsmInfo a = member(*pool, "a:1792")->hsm_info();

    // The pool starts at 0: version 0 never applies.
    apply(*handler, message(0, a, {}));
    // Version 5 lists both members, so it raises the version and changes nobody.
    apply(*handler, message(5, a, {{"b"}}));
    logs.clear();
    // One equal and one older version. Each lists c and lacks b, so applying either would replace
    // b by c and show in the host set below.
    for (const std::uint32_t version : {5u, 3u}) apply(*handler, message(version, a, {{"c"}}));

    EXPECT_EQ(pool->cluster_info_version(), 5u);
    EXPECT_EQ(all_hosts(*pool), (std::set<std::string>{"a:1792", "b:1792"}));
    EXPECT_EQ(handler_messages(info),
              (std::vector<std::string>{"Current cluster version is 5; incoming cluster version is 5",
                                        "Cluster version 5 is up to date. Ignoring cluster version received: 5.",
                                        "Current cluster version is 5; incoming cluster version is 3",
                                        "Cluster version 5 is up to date. Ignoring cluster version received: 3."}));
    // The list of incoming HSMs is a debug line, so none here means that a stale message is turned
    // away before its content is looked at.
    EXPECT_TRUE(handler_messages(debug).empty());
    EXPECT_TRUE(handler_messages(warn).empty());
    EXPECT_TRUE(messages(kConnectionPoolLogTarget, info).empty());
}

TEST_F(ClusterInfoMessages, OneMessageOverSeveralMembersTakesEffectOnce) {
    const auto pool = pool_of({"a", "b", "d"});
    const auto from_a = handler_of(*pool, "a:1792");
    const auto from_b = handler_of(*pool, "b:1792");
    const HsmInfo a = member(*pool, "a:1792")->hsm_info();
    const HsmInfo b = member(*pool, "b:1792")->hsm_info();
    // An update that drops d holds the members while d's clean-up waits at a gate; both
    // deliveries of version 7 pass the first look at the version meanwhile.
    auto gate = std::make_shared<async::Notifier>();
    // The hook suspends the clean-up inside the update, which keeps that update in possession of
    // the members for as long as the test needs.
    updater->during_cleanup = [gate](HsmConnection&) -> boost::asio::awaitable<void> {
        co_await gate->notified();
    };
    // Version 6 lists a and b, so d leaves and its clean-up stops at the gate.
    auto holding = connection::testing::start(rt, from_a->apply_cluster_info(message(6, a, {{"b"}})));
    // Without this wait the version 7 messages could start first, and version 6 would then be the
    // stale one.
    ASSERT_TRUE(updater->cleanups.wait_for_at_least(1));
    // Both deliveries carry the same change, a, b and c, each with its own receiver in front.
    auto by_a = connection::testing::start(
        rt, from_a->apply_cluster_info(message(7, a, {{"b"}, {"c"}})));
    auto by_b = connection::testing::start(
        rt, from_b->apply_cluster_info(message(7, b, {{"a"}, {"c"}})));
    const std::string both_compared = "Current cluster version is 6; incoming cluster version is 7";
    // Both must have read version 6 before the gate opens; otherwise the second could be turned
    // away at the first comparison and the later one would go untested. The line also shows that
    // version 6 is recorded before its clean-up ends.
    ASSERT_TRUE(logs.wait_for(info, both_compared, 2));
    EXPECT_EQ(count(kClusterInfoMessageLogTarget, info, both_compared), 2u);
    // One notification is enough: only d waits at the gate, and version 7 drops nobody, so no
    // further clean-up gets there.
    gate->notify_one();
    EXPECT_TRUE(holding.get());
    EXPECT_TRUE(by_a.get());
    EXPECT_TRUE(by_b.get());
    // Cleared only after all three updates have finished, when none of them can still call the
    // hook.
    updater->during_cleanup = nullptr;

    EXPECT_EQ(count(kClusterInfoMessageLogTarget, info, "Adding new connection"), 1u);
    // The delivery that gets the members second compares the version again, finds 7 already
    // recorded and stops. Without that second comparison c would be connected twice.
    EXPECT_EQ(count(kClusterInfoMessageLogTarget, info, "Cluster version 7 is up to date. Ignoring cluster version received: 7."),
              1u);
    EXPECT_EQ(all_hosts(*pool), (std::set<std::string>{"a:1792", "b:1792", "c:1792"}));
}

TEST_F(ClusterInfoMessages, AnnouncedNamesThatFailTheHostNameCheckAreNotAdded) {
    const auto pool = pool_of({"a"});
    const auto handler = handler_of(*pool, "a:1792");
    // The underscore makes the first name fail the check. The valid entry after it shows that only
    // the offending entry is skipped, not the rest of the message.
    apply(*handler, message(3, member(*pool, "a:1792")->hsm_info(), {{"bad_name"}, {"c", true, 1, 30}}));
    EXPECT_EQ(handler_messages(warn),
              std::vector<std::string>{R"(Skipping HSM "bad_name" announced by the cluster: not a valid host name)"});
    rt.run(member(*pool, "c:1792")->state_reached(StateKind::Ready));
    EXPECT_EQ(all_hosts(*pool), (std::set<std::string>{"a:1792", "c:1792"}));
    // The name is refused before a connection is attempted, not after one has failed.
    EXPECT_EQ(backend->bring_ups("bad_name"), 0);
}

TEST_F(ClusterInfoMessages, AJoiningMemberThatIsANodeOfThePoolIsDroppedAfterItsConnect) {
    backend->shape("a", FakeRecordShape{.node_id = 5});
    // Two host names with the same node identifier: one HSM reachable under two names.
    backend->shape("a-alias", FakeRecordShape{.node_id = 5});
    const auto pool = pool_of({"a"});
    const auto handler = handler_of(*pool, "a:1792");
    // The message already announces node 5, yet the alias is still connected, as the bring-up
    // count below shows. The duplicate is dropped only after the connect.
    apply(*handler, message(3, member(*pool, "a:1792")->hsm_info(), {{"a-alias", true, 1, 5}}));

    // Connected with the state updater, then cleaned up with it once dropped.
    ASSERT_TRUE(updater->cleanups.wait_for_at_least(1));
    EXPECT_EQ(updater->updates.value(), 1u);
    EXPECT_EQ(backend->bring_ups("a-alias"), 1);
    EXPECT_EQ(all_hosts(*pool), std::set<std::string>{"a:1792"});
    EXPECT_EQ(count(kClusterInfoMessageLogTarget, info,
                    R"(HSM { IP: "a-alias", Port: 1792 } is node 5 already in the pool as HSM { IP: "a", Port: 1792 }; )"
                    "dropping it"),
              1u);
}

TEST_F(ClusterInfoMessages, AGonePoolDropsTheMessageSilently) {
    auto pool = pool_of({"a"});
    // Keeps the member alive past the pool, so that its record can still go into a message
    // afterwards.
    const auto a = member(*pool, "a:1792");
    const auto handler = handler_of(*pool, "a:1792");
    // While the pool lives, the handler gives out a weak reference that locks to the fixture's own
    // object.
    EXPECT_EQ(rt.run(handler->mitigation_trackers())->lock(), trackers);

    // The handler must not own the pool: if it did, the pool would survive this reset and the
    // message would be applied.
    pool.reset();
    logs.clear();
    EXPECT_FALSE(apply(*handler, message(9, a->hsm_info(), {{"c"}})));
    for (const auto& r : logs.records()) EXPECT_NE(r.target, kClusterInfoMessageLogTarget) << r.message;
    // With the pool gone there is no reference at all, rather than one that fails to lock.
    EXPECT_FALSE(rt.run(handler->mitigation_trackers()).has_value());
}

TEST_F(ClusterInfoMessages, AFailingStepDoesNotStopTheUpdate) {
    struct Case {
        const char* name;
        // Runs once the pool exists, so a and b come up normally and only the update meets the
        // failure.
        std::function<void(HandlerFixture&)> arrange;
        std::vector<std::string> warnings;
        // Zero where the updater is gone: the line is logged only when there is an updater to
        // clean up with.
        std::size_t cleanup_lines;
        StateKind c_state;
    };
    const std::vector<Case> cases = {
        {"new member cannot connect",
         [](HandlerFixture& f) { f.backend->fail("c", send_failure("down")); },
         {"CC001: Connection to HSM failed with error Failed to send request to the HSM. down"},
         1,
         StateKind::Disconnected},
        {"clean-up of a removed member fails",
         [](HandlerFixture& f) { f.updater->cleanup_error = core::InnerErrorBox(send_failure("busy")); },
         {"Hsm connection cleanup failed: Failed to send request to the HSM. busy"},
         1,
         StateKind::Ready},
        {"state updater gone", [](HandlerFixture& f) { f.updater.reset(); }, {}, 0, StateKind::Ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerFixture f;
        const auto pool = f.pool_of({"a", "b"});
        c.arrange(f);
        const auto handler = f.handler_of(*pool, "a:1792");
        // Listing only c makes b leave and c join, so this one message runs both steps that the
        // cases make fail.
        f.apply(*handler, message(3, f.member(*pool, "a:1792")->hsm_info(), {{"c"}}));

        // Membership is settled by the message alone: c stays a member even in the case where its
        // connect fails and it ends up disconnected.
        EXPECT_EQ(f.all_hosts(*pool), (std::set<std::string>{"a:1792", "c:1792"}));
        const auto new_member = f.member(*pool, "c:1792");
        // The new member's connect runs in a task of its own; its last step is logged.
        ASSERT_TRUE(f.logs.wait_until([&] {
            // All three are awaited together because the warning, the state and the end of the
            // bring-up can become visible at different moments.
            return f.handler_messages(warn) == c.warnings && new_member->state().kind() == c.c_state &&
                   f.backend->ended("c") == 1;
        }));
        EXPECT_EQ(f.handler_messages(warn), c.warnings);
        EXPECT_EQ(f.count(kClusterInfoMessageLogTarget, debug, "Cleaning up HSM connection state"), c.cleanup_lines);
    }
}

class ClusterInfoFile : public ::testing::Test, public HandlerFixture {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("velmora-cluster-info-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run that was cut short may have left under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Sorted because the order of a directory iteration is unspecified. Names starting with a dot
    // are included, so a leftover temporary file would be noticed.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

TEST_F(ClusterInfoFile, HoldsEveryListedHsmByZone) {
    // The second identifier becomes the receiver's zone: a appears under Zoneid 9 in the file,
    // though the message entries never mention a.
    backend->shape("a", FakeRecordShape{.node_id = 1, .second_id = 9});
    const std::string path = (dir_ / "cluster.json").string();
    const auto pool = pool_of({"a", "b"}, path);
    const auto handler = handler_of(*pool, "a:1792");
    // c is disabled and so does not join the pool, but the file must list it all the same. It
    // shares zone 9 with a, which puts the two in one group.
    apply(*handler, message(5, member(*pool, "a:1792")->hsm_info(), {{"b", true, 2, 2}, {"c", false, 9, 4}}));

    // Compared as exact text, so indentation, key order and the lack of a final newline count too.
    // Zone 9 stands before zone 2, so the zones are not in ascending order.
    EXPECT_EQ(read(path), R"({
  "servers": {
    "zones": [
      {
        "Zoneid": 9,
        "server_list": [
          {
            "enabled": "yes",
            "hostname": "a",
            "nodeid": 1,
            "port": 1792
          },
          {
            "enabled": "no",
            "hostname": "c",
            "nodeid": 4,
            "port": 1792
          }
        ]
      },
      {
        "Zoneid": 2,
        "server_list": [
          {
            "enabled": "yes",
            "hostname": "b",
            "nodeid": 2,
            "port": 1792
          }
        ]
      }
    ]
  },
  "version": 5
})");
    EXPECT_EQ(entries(), std::vector<std::string>{"cluster.json"});
    EXPECT_TRUE(handler_messages(warn).empty());
}

TEST_F(ClusterInfoFile, UnknownIdentifiersLeaveNoFileButTheUpdateGoesOn) {
    struct Case {
        const char* name;
        // Used in place of the member's own record. The first lacks zone and node and is reported
        // for its zone, so that is checked first; the second has zone 3 but no node.
        HsmInfo receiver;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"zone identifier unknown", HsmInfo("a", 1792), "HSM does not have zone id set yet."},
        {"node identifier unknown", HsmInfo("a", 1792, 1, std::nullopt, 3), "HSM does not have a node ID yet."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerFixture f;
        const std::string path = (dir_ / "cluster.json").string();
        const auto pool = f.pool_of({"a", "b"}, path);
        const auto handler = f.handler_of(*pool, "a:1792");
        f.apply(*handler, message(5, c.receiver, {{"c"}}));

        EXPECT_EQ(f.handler_messages(warn), std::vector<std::string>{"Failed to save cluster info to file due to " + c.reason});
        // The identifiers are looked up before anything is written, so not even an empty or
        // partial file appears.
        EXPECT_TRUE(entries().empty());
        EXPECT_EQ(f.all_hosts(*pool), (std::set<std::string>{"a:1792", "c:1792"}));
        // The version was recorded before the file: the same message does not apply again.
        f.apply(*handler, message(5, c.receiver, {{"c"}}));
        // A second warning would mean that the repeated message had been applied and the save
        // tried again.
        EXPECT_EQ(f.handler_messages(warn).size(), 1u);
    }
}

TEST_F(ClusterInfoFile, NotWrittenWithoutAPath) {
    const auto pool = pool_of({"a"});
    const auto handler = handler_of(*pool, "a:1792");
    EXPECT_EQ(handler->debug(), "ClusterMessageHandler { cluster_info_filepath: None }");
    // This record has neither zone nor node, so any attempt to build the file's content would log
    // a warning. The empty list below shows that it is not even tried.
    apply(*handler, message(5, HsmInfo("a", 1792), {}));
    EXPECT_TRUE(handler_messages(warn).empty());
    EXPECT_EQ(pool->cluster_info_version(), 5u);
}

TEST_F(ClusterInfoFile, SavingReplacesTheFileAndNeverWritesThroughALink) {
    const fs::path target = dir_ / "cluster.json";
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    struct Case {
        const char* name;
        // A function rather than ready-made files, because the directory is emptied before each
        // case.
        std::function<void()> arrange;
        fs::path path;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"new file", [] {}, target, std::nullopt},
        {"existing file", [&] { std::ofstream(target) << "old content that is longer than the new"; }, target,
         std::nullopt},
        {"link at the path",
         [&] {
             std::ofstream(elsewhere) << "keep";
             fs::create_symlink(elsewhere, target);
         },
         target, std::nullopt},
        {"missing directory", [] {}, dir_ / "missing" / "cluster.json",
         "Failed to save to " + (dir_ / "missing" / "cluster.json").string() + " due to: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.arrange();
        // The new content is shorter than the old file's, so overwriting in place without
        // truncating would leave a tail that the comparison below detects.
        const auto saved = save_cluster_info(c.path.string(), "{}");
        if (c.error) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().display(), *c.error);
            // The missing directory is not created on the way, and no temporary file is left in
            // its parent.
            EXPECT_TRUE(entries().empty());
            continue;
        }
        ASSERT_TRUE(saved) << saved.error().display();
        // The link itself is replaced by a regular file. Writing through it would have changed the
        // file it points to, which must still read "keep".
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(read(target), "{}");
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read(elsewhere), "keep");
        }
        // Nothing of the write is left beside it.
        for (const auto& name : entries()) EXPECT_TRUE(name == "cluster.json" || name == "elsewhere.txt") << name;
    }
}

// A new version keeps the mode and owner an operator gave the file; a new file, whatever
// the umask, is readable by its owner only.
TEST_F(ClusterInfoFile, SavingKeepsTheFilesModeAndOwner) {
    // With a umask of 0 the system takes no bits away, so the 0600 of a new file has to come from
    // the saving code itself.
    const test_support::UmaskScope open_umask(0);
    const fs::path target = dir_ / "cluster.json";
    // Another owner and group where the process may give them (root), else its own.
    const uid_t other_uid = ::geteuid() == 0 ? 4242 : ::geteuid();
    // Without root the ids are the process's own, so the `chown` below is still permitted, but the
    // case then no longer tells a kept owner from a default one.
    const gid_t other_gid = ::geteuid() == 0 ? 4343 : ::getegid();
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // none: no file at the path
        bool link_at_path = false;
        bool other_owner = false;
        mode_t expected;
    };
    const std::vector<Case> cases = {
        {"new file", std::nullopt, false, false, 0600},
        {"owner only", 0600, false, false, 0600},
        {"group readable", 0640, false, false, 0640},
        {"group writable", 0664, false, false, 0664},
        {"another owner", 0640, false, true, 0640},
        {"link at the path", std::nullopt, true, false, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (c.existing) {
            std::ofstream(target) << "old";
            // Set explicitly, so that the starting mode does not depend on how the stream created
            // the file.
            ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
            if (c.other_owner) {
                ASSERT_EQ(::chown(target.c_str(), other_uid, other_gid), 0);
            }
        }
        if (c.link_at_path) {
            std::ofstream(dir_ / "elsewhere.txt") << "keep";
            // The link's target has 0644 while the case expects 0600: the mode must not be copied
            // from the file behind the link.
            ASSERT_EQ(::chmod((dir_ / "elsewhere.txt").c_str(), 0644), 0);
            fs::create_symlink(dir_ / "elsewhere.txt", target);
        }
        const auto saved = save_cluster_info(target.string(), "{}");
        ASSERT_TRUE(saved) << saved.error().display();
        struct stat st {};
        // `lstat` does not follow links, so a link left at the path would fail the regular file
        // check instead of being judged by its target.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask removes the file type and keeps the permission bits along with the set-id and
        // sticky bits, so an extra one of those would fail as well. The message prints the mode in
        // octal to match the table.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
        // A replacement file would by default belong to the process, so when running as root this
        // shows that the old owner was carried over.
        EXPECT_EQ(st.st_uid, c.other_owner ? other_uid : ::geteuid());
        EXPECT_EQ(st.st_gid, c.other_owner ? other_gid : ::getegid());
        EXPECT_EQ(read(target), "{}");
    }
}

}  // namespace cluster_message_handler_test
}  // namespace velmora::cluster
