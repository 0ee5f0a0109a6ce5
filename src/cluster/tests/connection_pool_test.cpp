// Pool creation over the fake backend: the minimum of one connected member, the
// discovery of members the configuration lacks, the lookups and the pool's release.

#include <gtest/gtest.h>

#include "cluster/tests/pool_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::cluster {
namespace connection_pool_test {

using test_support::IsError;

using namespace testing;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Builds connection pools over a scripted backend and checks who becomes a member, who is usable
// and what is logged. A test first scripts the fixture (hosts that fail, node ids that bring-ups
// report, the list the cluster answers with), then creates the pool, because creation is when
// connecting and discovery happen. The results are read back through the host lookups, the
// captured log records and the backend's counters. Tables of cases need clean state for each row:
// the creation suite swaps in a new backend and clears the logs, while the discovery suite builds
// a whole new fixture.
class PoolCreation : public ::testing::Test, public PoolFixture {};

TEST_F(PoolCreation, EmptyServerListFailsBeforeAnything) {
    const auto pool = create(args({}));
    // The count is taken from the configured list, 0 against a required 1, so the error kind
    // differs from the one a failed connection gives.
    ASSERT_THAT(pool, IsError(ConnectionPoolErrorKind::NotEnoughHsm, "Need at least 1 HSMs, but 0 HSMs provided"));
    EXPECT_FALSE(pool.error().is_retryable());
    // No log record and no bring-up shows that the list is checked before the pool does any work.
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(backend->total_bring_ups(), 0);
}

// Runs three servers with none, two or all of them failing. One connected member is enough, and
// with none the outcome depends on the validation setting.
TEST_F(PoolCreation, NeedsOneConnectedMemberUnlessTheCheckIsOff) {
    struct Case {
        const char* name;
        std::vector<std::string> failing;  // of a, b, c
        // Left unset it behaves like true: the two rows where nothing connects fail alike with
        // nullopt and with true, and false alone lets the pool through with no usable member.
        std::optional<bool> validate;
        bool created;
        // Compared only when a pool was created, so the 0 in the failing rows is not checked
        // there.
        std::size_t usable;
    };
    const std::vector<Case> cases = {
        {"all connect", {}, std::nullopt, true, 3},
        {"one of three connects", {"a", "b"}, std::nullopt, true, 1},
        {"none connects", {"a", "b", "c"}, std::nullopt, false, 0},
        {"none connects, check on", {"a", "b", "c"}, true, false, 0},
        {"none connects, check off", {"a", "b", "c"}, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        backend = std::make_shared<HostBackend>();
        // The hooks hold their own pointer to the backend. Without this assignment the pool would
        // go on using the previous row's backend, and the failures and holds set below would not
        // reach it.
        hooks.backend = backend;
        for (const auto& host : c.failing) backend->fail(host, send_failure(host + " is down"));
        // The first server ends last: the error returned is still the first server's.
        backend->hold("a");
        auto a = args({"a", "b", "c"});
        a.validate_cluster_connection_at_init = c.validate;
        {
            // Creation has to run alongside the test here, since it cannot finish while "a" is
            // held. Calling get() before the release would wait forever.
            auto creating = connection::testing::start(rt, ConnectionPool::create(std::move(a), hooks));
            ASSERT_TRUE(backend->ended_any.wait_for_at_least(2));
            // Two connects have ended and both belong to "b" and "c", so "a" is certain to be the
            // last one to end after its release.
            ASSERT_EQ(backend->ended("b") + backend->ended("c"), 2);
            backend->release("a");
            const auto pool = creating.get();
            ASSERT_EQ(pool.has_value(), c.created);
            if (pool) {
                // Servers that failed to connect remain members. With "a" and "b" down, the pool
                // still lists three hosts while one is usable.
                EXPECT_EQ(all_hosts(**pool), (std::set<std::string>{"a:1792", "b:1792", "c:1792"}));
                EXPECT_EQ(usable_hosts(**pool).size(), c.usable);
            } else {
                EXPECT_EQ(pool.error().display(), ConnectionPoolError(pool_internal(send_failure("a is down"))).display());
                // A connection that failed to send may well succeed the next time.
                EXPECT_TRUE(pool.error().is_retryable());
                // The summary must be the last error line, after those of the single connections.
                EXPECT_EQ(messages(kConnectionPoolLogTarget, err).back(),
                          "Not enough HSMs are created successfully. Required 1, created 0.");
            }
        }
        // The total over all hosts, together with exactly one line for each failing host below,
        // rules out both repeated lines and lines about hosts that connected. It holds with the
        // check off too: the failures are logged even though the pool is created.
        EXPECT_EQ(count(kConnectionPoolLogTarget, err, "Failed to connect to HSM"), c.failing.size());
        for (const auto& host : c.failing) {
            EXPECT_EQ(count(kConnectionPoolLogTarget, err,
                            "Failed to connect to HSM " + host + ":1792 with error: Failed to send request to the HSM. " +
                                host + " is down"),
                      1u);
        }
        // The first connects run without the cluster's state updater.
        EXPECT_EQ(updater->updates.value(), 0u);
    }
}

// The retry flag follows the cause: an implementation error is final, whereas the send failure in
// the test above may be retried. The single server failing is what makes creation return the
// error.
TEST_F(PoolCreation, AFailureThatCannotClearIsNotRetryable) {
    backend->fail("a", core::HsmConnectionError::with_text(core::HsmConnectionErrorKind::ImplementationError, "x"));
    const auto pool = create(args({"a"}));
    ASSERT_THAT(pool, IsError(ConnectionPoolErrorKind::Internal));
    EXPECT_FALSE(pool.error().is_retryable());
}

TEST_F(PoolCreation, OneMemberPerHostAndPort) {
    auto a = args({});
    // Replaces the server list outright because args() puts its hosts on port 1792, and this test
    // needs two ports on one host.
    a.servers = {HsmInfo("a", 2223), HsmInfo("a", 2223), HsmInfo("a", 2224)};
    const auto pool = create(std::move(a));
    ASSERT_TRUE(pool);
    EXPECT_EQ(all_hosts(**pool), (std::set<std::string>{"a:2223", "a:2224"}));
    // Bring-ups are counted by host, so this is one for port 2223 and one for 2224. A third would
    // mean that the repeated entry had been connected as well.
    EXPECT_EQ(backend->bring_ups("a"), 2);
    EXPECT_EQ(messages(kConnectionPoolLogTarget, info),
              (std::vector<std::string>{R"(Adding HSM connection to connection pool: HSM { IP: "a", Port: 2223 })",
                                        R"(HSM Connection already in pool HSM { IP: "a", Port: 2223 })",
                                        R"(Adding HSM connection to connection pool: HSM { IP: "a", Port: 2224 })"}));
    // The opening line shows the list as configured, repeated entry included, so it is written
    // before duplicates are dropped.
    EXPECT_EQ(messages(kConnectionPoolLogTarget, debug).front(),
              R"(Initializing ConnectionPool with HSMs: [HSM { IP: "a", Port: 2223 }, HSM { IP: "a", Port: 2223 }, )"
              R"(HSM { IP: "a", Port: 2224 }])");
}

// Puts one member in each state: "a" is healthy, "b" never connected, and "c" connected but then
// lost its dispatchers.
TEST_F(PoolCreation, LookupsSeparateUsableMembersFromAll) {
    backend->fail("b", send_failure("down"));
    const auto pool = create_ok({"a", "b", "c"});
    const auto c = member(*pool, "c:1792");
    // Done after creation, which shows that usability is judged at the time of the lookup and not
    // remembered from the first connect.
    backend->fail_dispatchers_of(*c->get_server_connection().value());
    EXPECT_EQ(usable_hosts(*pool), std::set<std::string>{"a:1792"});
    EXPECT_EQ(all_hosts(*pool), (std::set<std::string>{"a:1792", "b:1792", "c:1792"}));
}

TEST_F(PoolCreation, ReleasingThePoolReleasesItsMembersAndStopsTheMonitor) {
    const auto sleeps = std::make_shared<ManualSleeps>();
    // The monitor's pauses now end when the test ticks, so its rounds can be counted without real
    // waiting.
    hooks.monitor.sleep = sleeps->sleeper();
    // Held by the monitor's copy of its settings alone once the pool is made: it goes
    // with the monitor.
    const auto monitor_ended = std::make_shared<Counter>();
    // The deleter runs when the last owner lets go of the token, which turns the destruction of
    // the monitor's settings into an event the test can wait for.
    auto monitor_alive = std::shared_ptr<int>(new int(0), [monitor_ended](int* token) {
        delete token;
        monitor_ended->add();
    });
    // The token is moved into the callback so that no copy stays behind in the test. Copies of the
    // callback share it.
    hooks.monitor.reconnect = [log = monitor_reconnects, token = std::move(monitor_alive)](
                                  std::shared_ptr<HsmConnection>, connection::StateUpdaterRef) {
        log->add();
        return no_reconnect();
    };
    auto pool = create_ok({"a"});
    // The fixture's hooks still hold a copy of the callback, and so of the token. Unless it is
    // cleared here, the token would outlive the monitor and the wait below would fail.
    hooks.monitor.reconnect = nullptr;
    // A weak pointer, because a shared one would itself keep the member alive after the pool is
    // gone.
    const std::weak_ptr<HsmConnection> a = member(*pool, "a:1792");
    // The monitor asks for its first sleep after a full round, so exactly one reconnect has been
    // recorded by now, and one tick leads to the second.
    ASSERT_TRUE(sleeps->asked_at_least(1));
    EXPECT_EQ(monitor_reconnects->count(), 1);
    sleeps->tick();
    ASSERT_TRUE(monitor_reconnects->reached(2));  // the monitor runs

    pool.reset();
    ASSERT_TRUE(monitor_ended->wait_for_at_least(1));  // the monitor ended with the pool
    // Checked after the monitor has ended, since a round in progress is handed a shared pointer to
    // the member and could still be holding it.
    EXPECT_TRUE(a.expired());
}

TEST_F(PoolCreation, MembersDialThroughTheConfiguredTranslation) {
    using config::ProxyType;
    using config::TranslatedAddress;
    // The entry for "b" names no host, so a translation through it changes the port to 9001 and
    // leaves the host as "b".
    const std::map<std::string, TranslatedAddress> map = {{"a", TranslatedAddress{"proxy.example", 9000}},
                                                          {"b", TranslatedAddress{std::nullopt, 9001}}};
    struct Case {
        const char* name;
        ProxyType mode;
        std::string host;
        // An empty value means that the translation yields no address at all, as in strict mode
        // for a host missing from the map.
        std::optional<std::string> dialled_host;
        std::optional<std::uint16_t> dialled_port;
    };
    const std::vector<Case> cases = {
        {"passthrough keeps the address", ProxyType::Passthrough, "a", "a", 1792},
        {"mapped host and port", ProxyType::Strict, "a", "proxy.example", 9000},
        {"mapped port only", ProxyType::Loose, "b", "b", 9001},
        {"loose without an entry", ProxyType::Loose, "c", "c", 1792},
        {"strict without an entry", ProxyType::Strict, "c", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = args({c.host});
        a.address_translation = config::AddressTranslator(map, c.mode);
        // With the check off, creation does not depend on the member connecting, so the row
        // without a translated address can be examined too.
        a.validate_cluster_connection_at_init = false;
        const auto pool = create(std::move(a));
        ASSERT_TRUE(pool);
        // Members are found under the configured address, not the dialled one: "a:1792" is the key
        // even where the connection goes to proxy.example on port 9000.
        const auto& dial = member(**pool, c.host + ":1792")->network_settings();
        // A translation function that is not set counts as leaving the value unchanged.
        EXPECT_EQ(dial.host ? dial.host(c.host) : std::optional(c.host), c.dialled_host);
        EXPECT_EQ(dial.port ? dial.port(c.host, 1792) : std::optional<std::uint16_t>(1792), c.dialled_port);
    }
}

// The tests of this suite script the list of members that the cluster announces.
class PoolDiscovery : public ::testing::Test, public PoolFixture {};

TEST_F(PoolDiscovery, AddsAndConnectsMembersTheConfigurationLacks) {
    // The fields are host name, zone id and node id, so "c" is node 30 in zone 3.
    discovered = {{"a", 1, 10}, {"b", 2, 20}, {"c", 3, 30}};
    backend->fail("c", send_failure("down"));
    const auto pool = create_ok({"a"});

    EXPECT_EQ(asked_members(), std::vector<std::string>{"a"});
    EXPECT_EQ(messages(kConnectionPoolLogTarget, warn),
              std::vector<std::string>{
                  R"(Configuration file is missing 2 HSM IP address(es): ["b", "c"]. Including all cluster HSMs )"
                  "improves application resilience during initialization and failover. Update your configuration "
                  "file to include all available HSMs."});
    // The announced list goes through the same duplicate check as the configured one. "a" is
    // configured once, so this line stems from its announcement.
    EXPECT_EQ(count(kConnectionPoolLogTarget, info, R"(HSM Connection already in pool HSM { IP: "a", Port: 1792 })"), 1u);
    // Every member listens on the port of the one that answered.
    EXPECT_EQ(all_hosts(*pool), (std::set<std::string>{"a:1792", "b:1792", "c:1792"}));
    EXPECT_EQ(usable_hosts(*pool), (std::set<std::string>{"a:1792", "b:1792"}));
    // A discovered member that did not connect still carries the cluster's identifiers.
    const auto c = member(*pool, "c:1792");
    EXPECT_EQ(c->hsm_info().node_id().read(), 30u);
    EXPECT_EQ(c->hsm_info().second_id().read(), 3u);
    // The failure of a discovered member is logged and does not fail the creation.
    EXPECT_EQ(count(kConnectionPoolLogTarget, err, "Failed to connect to HSM c:1792"), 1u);
}

// Discovery can add members but is not a condition for creation. Configured members stay when the
// question fails and also when the answer does not list them.
TEST_F(PoolDiscovery, CreationGoesOnWithTheConfiguredMembers) {
    const std::string missing_tail =
        ". Including all cluster HSMs improves application resilience during initialization and failover. Update "
        "your configuration file to include all available HSMs.";
    struct Case {
        const char* name;
        std::vector<std::string> configured;
        std::vector<std::string> failing;
        // Must be false in the row without a usable member, as creation would otherwise fail
        // before its point is reached: the answer naming "b" is never asked for, and the pool
        // keeps "a" alone.
        std::optional<bool> validate;
        std::vector<codec::NodeInfo> answer;
        std::optional<core::InnerErrorBox> error;
        // Which members were asked; nullopt: any one.
        std::optional<std::vector<std::string>> asked;
        std::vector<std::string> warnings;
        std::set<std::string> members;
    };
    const std::vector<Case> cases = {
        {"discovery fails",
         {"a"},
         {},
         std::nullopt,
         {},
         core::InnerErrorBox(send_failure("no answer")),
         std::vector<std::string>{"a"},
         {"Failed to discover other hsms in cluster. Error: Failed to send request to the HSM. no answer"},
         {"a:1792"}},
        {"only configured members listed",
         {"a", "b"},
         {},
         std::nullopt,
         {{"b", 1, 1}, {"a", 1, 2}},
         {},
         std::nullopt,
         {},
         {"a:1792", "b:1792"}},
        {"a usable member is asked", {"a", "b"}, {"a"}, std::nullopt, {}, {}, std::vector<std::string>{"b"}, {},
         {"a:1792", "b:1792"}},
        {"no usable member, no question", {"a"}, {"a"}, false, {{"b", 1, 1}}, {}, std::vector<std::string>{}, {},
         {"a:1792"}},
        {"a name where the configuration has an address",
         {"10.0.0.1"},
         {},
         std::nullopt,
         {{"hsm-a.example", 1, 1}},
         {},
         std::vector<std::string>{"10.0.0.1"},
         {R"(Configuration file is missing 1 HSM IP address(es): ["hsm-a.example"])" + missing_tail},
         {"10.0.0.1:1792", "hsm-a.example:1792"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate fixture for each row keeps the questions asked and the warnings of earlier
        // rows out of the comparisons below.
        PoolFixture f;
        f.discovered = c.answer;
        f.discovery_error = c.error;
        for (const auto& host : c.failing) f.backend->fail(host, send_failure("down"));
        auto a = f.args(c.configured);
        a.validate_cluster_connection_at_init = c.validate;
        const auto pool = f.create(std::move(a));
        ASSERT_TRUE(pool);
        if (c.asked) {
            EXPECT_EQ(f.asked_members(), *c.asked);
        } else {
            // With two usable members either may be picked, but the question goes to just one of
            // them.
            EXPECT_EQ(f.asked_members().size(), 1u);
        }
        EXPECT_EQ(f.messages(kConnectionPoolLogTarget, warn), c.warnings);
        EXPECT_EQ(f.all_hosts(**pool), c.members);
    }
}

// Covers three filters on the names: invalid ones are skipped, names differing in case are one
// host, and two names reporting the same node id are one member. The warning about missing hosts
// is settled by name, so it counts what the first two filters leave (five announced, three
// invalid, two missing) but still includes a name that is later dropped for its node id.
TEST_F(PoolDiscovery, AnnouncedNamesAreCheckedAndOneHsmIsOneMember) {
    const std::string missing_tail =
        ". Including all cluster HSMs improves application resilience during initialization and failover. Update "
        "your configuration file to include all available HSMs.";
    struct Case {
        const char* name;
        std::vector<std::string> configured;
        std::vector<codec::NodeInfo> answer;            // hostname, zone id, node id
        // A host absent from this map keeps the backend's default shape.
        std::map<std::string, std::uint32_t> node_ids;  // what bring-ups report
        std::vector<std::string> failing;
        // Where two members share a node, the earlier one stays: "hsm-b" is configured ahead of
        // "hsm-a" and wins, so the order is that of the configuration and not of the alphabet.
        std::set<std::string> members;
        std::vector<std::string> warnings;
        std::vector<std::string> dropped;  // INFO lines of members dropped as duplicates
    };
    const std::vector<Case> cases = {
        {"invalid announced names are skipped",
         {"a"},
         {{"bad_name", 1, 2}, {"b", 1, 3}, {"-x.example", 1, 4}, {"[fe80::1]", 1, 5}, {"fe80::1", 1, 6}},
         {},
         {},
         {"a:1792", "b:1792", "fe80::1:1792"},
         {R"(Skipping HSM "bad_name" announced by the cluster: not a valid host name)",
          R"(Skipping HSM "-x.example" announced by the cluster: not a valid host name)",
          R"(Skipping HSM "[fe80::1]" announced by the cluster: not a valid host name)",
          R"(Configuration file is missing 2 HSM IP address(es): ["b", "fe80::1"])" + missing_tail},
         {}},
        {"a name announced in another case is the configured member",
         {"LOCALHOST"},
         {{"localhost", 1, 1}},
         {},
         {},
         {"LOCALHOST:1792"},
         {},
         {}},
        {"an address configured, a name announced for the same node",
         {"127.0.0.1"},
         {{"localhost", 1, 5}},
         {{"127.0.0.1", 5}, {"localhost", 5}},
         {},
         {"127.0.0.1:1792"},
         {R"(Configuration file is missing 1 HSM IP address(es): ["localhost"])" + missing_tail},
         {R"(HSM { IP: "localhost", Port: 1792 } is node 5 already in the pool as HSM { IP: "127.0.0.1", Port: 1792 }; )"
          "dropping it"}},
        {"an announced duplicate that did not connect keeps the node id it was announced with",
         {"a"},
         {{"a-alias", 1, 5}},
         {{"a", 5}},
         {"a-alias"},
         {"a:1792"},
         {R"(Configuration file is missing 1 HSM IP address(es): ["a-alias"])" + missing_tail},
         {R"(HSM { IP: "a-alias", Port: 1792 } is node 5 already in the pool as HSM { IP: "a", Port: 1792 }; )"
          "dropping it"}},
        {"two configured names of one node: the first configured stays",
         {"hsm-b", "hsm-a"},
         {},
         {{"hsm-a", 7}, {"hsm-b", 7}},
         {},
         {"hsm-b:1792"},
         {},
         {R"(HSM { IP: "hsm-a", Port: 1792 } is node 7 already in the pool as HSM { IP: "hsm-b", Port: 1792 }; )"
          "dropping it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolFixture f;
        f.discovered = c.answer;
        // Set before creation, because the pool learns the node ids from the bring-ups.
        for (const auto& [host, id] : c.node_ids) f.backend->shape(host, FakeRecordShape{.node_id = id});
        for (const auto& host : c.failing) f.backend->fail(host, send_failure("down"));
        const auto pool = f.create(f.args(c.configured));
        ASSERT_TRUE(pool);
        // Host and port are joined by a plain colon, so the IPv6 host "fe80::1" reads
        // "fe80::1:1792" here.
        EXPECT_EQ(f.all_hosts(**pool), c.members);
        EXPECT_EQ(f.messages(kConnectionPoolLogTarget, warn), c.warnings);
        std::vector<std::string> dropped;
        for (const auto& line : f.messages(kConnectionPoolLogTarget, info)) {
            // The info level also carries the lines about added members, so the drops are picked
            // out by their ending.
            if (line.ends_with("dropping it")) dropped.push_back(line);
        }
        EXPECT_EQ(dropped, c.dropped);
        // Only the members left are connected.
        EXPECT_EQ(f.usable_hosts(**pool).size(), c.members.size());
    }
}

}  // namespace connection_pool_test
}  // namespace velmora::cluster
