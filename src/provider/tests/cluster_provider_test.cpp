// The cluster provider built from a cluster entry over bring-ups decided by host name:
// option defaults, the checks made before any HSM is contacted, the retried first pool,
// the fail-closed weak-hash default, the connection lookup and the session ids.

#include "provider/cluster_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cluster/tests/pool_fixtures.hpp"
#include "provider/tests/provider_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::provider {
namespace cluster_provider_test {

using test_support::IsError;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using cluster::ClientData;
using cluster::FeatureSet;
using cluster::testing::send_failure;
using config::Options;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::trace;
using spdlog::level::warn;

// Log target of the retry helper. Its warnings announce a coming retry and its errors tell that it
// gave up, so the tests compare the two levels separately.
constexpr std::string_view kRetryTarget = "velmora_utils::retry";

// Makes an enabled server on port 1792 for each host, which is why expected members read
// "hsm-a:1792". Without the second argument the entry has no options object at all, which is a
// different input from an object with no key set.
config::VelmoraCluster cluster_entry(const std::vector<std::string>& hosts, std::optional<Options> options = {}) {
    config::VelmoraCluster entry;
    entry.type = "ark1";
    entry.cluster.hsm_ca_file = "/nonexistent/ca.pem";  // only its path is kept
    for (const auto& h : hosts) entry.cluster.servers.push_back({h, 1792, true});
    entry.cluster.options = std::move(options);
    return entry;
}

Options with_retries(std::uint32_t n) {
    Options o;
    o.initial_connection_max_retries = n;
    return o;
}

// GoogleTest builds a new fixture for each test, but the rows of one table share fx_ with its logs
// and bring-up counts. Tables therefore clear the logs per row, and use a new host name or a local
// fixture where counts or scripted failures matter.
class ProviderTest : public ::testing::Test {
protected:
    // Returns a new set by value, so a test can replace one hook, such as init_openssl or clock,
    // without touching the others.
    ProviderHooks hooks() const { return testing::immediate_hooks(fx_.hooks); }
    // Runs the creating coroutine to its end and returns the expected as it is, so tests can look
    // at a failure. Leaving out `validate` passes an empty optional on, and leaving out `h` takes
    // the fixture's hooks.
    std::expected<std::shared_ptr<Ark1Connection>, config::ConfigurationError> create(
        config::VelmoraCluster entry, std::optional<bool> validate = {}, std::optional<ProviderHooks> h = {}) {
        return fx_.rt.run(Ark1Connection::create(std::move(entry), validate, client_info_, false, h ? *h : hooks()));
    }
    std::shared_ptr<Ark1Connection> create_ok(config::VelmoraCluster entry, std::optional<bool> validate = {}) {
        auto provider = create(std::move(entry), validate);
        // ASSERT macros need a function that returns void, so a failed setup throws instead. The
        // exception carries the error's text into the test report.
        if (!provider) throw std::runtime_error(provider.error().display());
        return *provider;
    }
    std::set<std::string> displays(const HsmConnections& list) const { return fx_.hosts_of(list); }

    cluster::testing::PoolFixture fx_;
    core::ClientInfo client_info_ = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
};

// ---------------------------------------------------------------- option flags

TEST(ClusterOptionFlags, DefaultsAndEachKey) {
    const ClusterOptionFlags defaults{};
    using Set = std::function<void(Options&)>;
    using Expect = std::function<void(ClusterOptionFlags&)>;
    // `set` changes the options and `expect` makes the matching change to a copy of the default
    // flags. The rows then compare the whole struct, so a key that also altered a second flag
    // would fail its row.
    const struct {
        std::string name;
        Set set;
        Expect expect;
    } cases[] = {
        {"every key unset", [](Options&) {}, [](ClusterOptionFlags&) {}},
        {"disable_key_availability_check", [](Options& o) { o.disable_key_availability_check = true; },
         [](ClusterOptionFlags& f) { f.disable_key_availability_check = true; }},
        {"check_key_availability_at_creation", [](Options& o) { o.check_key_availability_at_creation = true; },
         [](ClusterOptionFlags& f) { f.check_key_availability_at_creation = true; }},
        {"validate_key_at_init false", [](Options& o) { o.validate_key_at_init = false; },
         [](ClusterOptionFlags& f) { f.validate_key_at_init = false; }},
        {"validate_key_at_init true", [](Options& o) { o.validate_key_at_init = true; }, [](ClusterOptionFlags&) {}},
        {"use_static_object_handle", [](Options& o) { o.use_static_object_handle = true; },
         [](ClusterOptionFlags& f) { f.use_static_object_handle = true; }},
        {"clear_key_extraction true lifts the denial", [](Options& o) { o.clear_key_extraction = true; },
         [](ClusterOptionFlags& f) { f.clear_key_extraction_denied = false; }},
        {"clear_key_extraction false keeps it", [](Options& o) { o.clear_key_extraction = false; },
         [](ClusterOptionFlags&) {}},
        {"triple_des_key_reuse", [](Options& o) { o.triple_des_key_reuse = true; },
         [](ClusterOptionFlags& f) { f.triple_des_key_reuse = true; }},
        {"ecdh_without_kdf", [](Options& o) { o.ecdh_without_kdf = true; },
         [](ClusterOptionFlags& f) { f.ecdh_without_kdf = true; }},
        {"ecdh_digest_kdf", [](Options& o) { o.ecdh_digest_kdf = true; },
         [](ClusterOptionFlags& f) { f.ecdh_digest_kdf = true; }},
        {"certificate_storage", [](Options& o) { o.certificate_storage = true; },
         [](ClusterOptionFlags& f) { f.certificate_storage = true; }},
        {"enable_ecdsa_with_weak_hash", [](Options& o) { o.enable_ecdsa_with_weak_hash = true; },
         [](ClusterOptionFlags& f) { f.enable_ecdsa_with_weak_hash = true; }},
        {"a key read elsewhere changes nothing", [](Options& o) { o.legacy_compatibility_mode = true; },
         [](ClusterOptionFlags&) {}},
    };
    // Counts as answered but grants no feature, so the weak-hash flag stays off unless a row's
    // options turn it on.
    const ClientData none(FeatureSet{}, true);
    EXPECT_EQ(read_option_flags(std::nullopt, none), defaults) << "no options object";
    // Two flags start as true. They are checked by name because the rows below are built from the
    // defaults themselves.
    EXPECT_TRUE(defaults.validate_key_at_init);
    EXPECT_TRUE(defaults.clear_key_extraction_denied);
    for (const auto& c : cases) {
        Options options;
        c.set(options);
        ClusterOptionFlags expected = defaults;
        c.expect(expected);
        EXPECT_EQ(read_option_flags(options, none), expected) << c.name;
    }
}

// A JSON null has to become an empty optional and not false. If validate_key_at_init were read as
// false here, its flag would drop from true to false and the last comparison would fail.
TEST(ClusterOptionFlags, NullKeysReadAsUnset) {
    auto config = config::VelmoraConfig::from_json(
        R"({"clusters":[{"type":"ark1","cluster":{"hsm_ca_file":"/x","servers":[],"options":{)"
        R"("validate_key_at_init":null,"clear_key_extraction":null,"certificate_storage":null,)"
        R"("enable_ecdsa_with_weak_hash":null,"client_execution_timeout_in_seconds":null}}}]})");
    ASSERT_TRUE(config) << config.error().display();
    const auto& options = config->clusters.at(0).cluster.options;
    // The object must exist although its keys are null; otherwise the test would only repeat the
    // case without options.
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(read_option_flags(options, ClientData(FeatureSet{}, true)), ClusterOptionFlags{});
}

// A configured value decides first, in either direction. With none, the flag needs both an answer
// from an HSM and the grant in it, so the fallback set cannot turn it on.
TEST(ClusterOptionFlags, WeakHashFollowsTheAnswersAndFailsClosed) {
    const FeatureSet fallback(cluster::kDefaultAllowedFeatures.begin(), cluster::kDefaultAllowedFeatures.end());
    const struct {
        std::string name;
        std::optional<bool> configured;
        FeatureSet features;
        bool answered;
        bool expected;
    } cases[] = {
        {"granted by an answer", std::nullopt, {0, 1, 8}, true, true},
        {"not granted by the answers", std::nullopt, {0, 1}, true, false},
        {"configured false outweighs a grant", false, {8}, true, false},
        {"configured true needs no grant", true, {}, true, true},
        {"no answer: the fallback's grant does not count", std::nullopt, fallback, false, false},
        {"no answer, configured true", true, fallback, false, true},
    };
    for (const auto& c : cases) {
        Options options;
        options.enable_ecdsa_with_weak_hash = c.configured;
        const ClientData data(c.features, c.answered);
        EXPECT_EQ(read_option_flags(options, data).enable_ecdsa_with_weak_hash, c.expected) << c.name;
        // The same data without an options object, where just the answer and the grant count. The
        // row "configured true needs no grant" gives true above and false here, because its
        // feature set is empty.
        EXPECT_EQ(read_option_flags(std::nullopt, data).enable_ecdsa_with_weak_hash,
                  c.answered && c.features.contains(8))
            << c.name << ", without options";
    }
}

// 0 and anything above an hour are refused, whatever would still fit in a duration.
TEST(ClientExecutionTimeout, ZeroAndLimitsBeyondAnHourAreRefused) {
    // 3600 and 3601 are the two sides of the upper limit. 9'223'372'036 seconds is the largest
    // whole number whose nanoseconds still fit in 64 signed bits, so an overflow check alone would
    // accept it. UINT64_MAX would become -1 if converted to a signed count first, and would then
    // pass a plain upper limit.
    const struct {
        std::uint64_t seconds;
        bool accepted;
    } cases[] = {{0, false},    {1, true},           {20, true},         {3600, true},
                 {3601, false}, {9'223'372'036, false}, {INT64_MAX, false}, {UINT64_MAX, false}};
    for (const auto& c : cases) {
        auto checked = check_client_execution_timeout(c.seconds);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.seconds;
        if (!checked) {
            EXPECT_THAT(checked,
                        IsError(config::ConfigurationErrorKind::InvalidConfigurationValue,
                                fmt::format("Config key client_execution_timeout_in_seconds has invalid value {}", c.seconds)));
        }
    }
}

// Up to a hundred retries of the first connection; more would hold every other open back.
TEST(InitialConnectionMaxRetries, MoreThanAHundredAreRefused) {
    // Unlike the time limit, 0 is accepted: it means one attempt and no retry. 100 and 101 are the
    // two sides of the limit.
    const struct {
        std::uint32_t retries;
        bool accepted;
    } cases[] = {{0, true}, {5, true}, {100, true}, {101, false}, {UINT32_MAX, false}};
    for (const auto& c : cases) {
        auto checked = check_initial_connection_max_retries(c.retries);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.retries;
        if (!checked) {
            EXPECT_THAT(checked,
                        IsError(config::ConfigurationErrorKind::InvalidConfigurationValue,
                                fmt::format("Config key initial_connection_max_retries has invalid value {}", c.retries)));
        }
    }
}

// ---------------------------------------------------------------- construction

TEST_F(ProviderTest, BuiltWithDefaultsLoggingEachStep) {
    // No option is set, so the values checked below are the provider's own defaults.
    auto provider = create_ok(cluster_entry({"hsm-a", "hsm-b"}));
    EXPECT_EQ(provider->request_timeout(), 20s);
    EXPECT_EQ(provider->flags(), ClusterOptionFlags{}) << "the fake HSMs cannot answer the feature query";
    EXPECT_FALSE(provider->client_data()->answered());
    // Without an answer the client data holds the fallback features, so its size equals that of
    // the default list.
    EXPECT_EQ(provider->client_data()->read_allowed_features().size(), cluster::kDefaultAllowedFeatures.size());
    EXPECT_NE(provider->retry_strategy(), nullptr);
    // Compared with a newly built entry, which shows that the provider keeps the configuration
    // unchanged and writes no defaults into it.
    EXPECT_EQ(provider->cluster_config(), cluster_entry({"hsm-a", "hsm-b"}));
    EXPECT_EQ(provider->cluster_id(), std::nullopt);
    EXPECT_EQ(fx_.all_hosts(*provider->connection_pool()), (std::set<std::string>{"hsm-a:1792", "hsm-b:1792"}));
    EXPECT_NE(provider->load_balancer().debug().find("DefaultLoadBalancer"), std::string::npos);
    // ElementsAre wants exactly these messages in this order: the pool, then the client data, then
    // the load balancer. A new debug message on this target, or a changed order of the steps,
    // fails here.
    EXPECT_THAT(fx_.messages(kArk1ConnectionLogTarget, debug),
                ElementsAre("Ark1Connection initializing ConnectionPool...",
                            "Ark1Connection finished initializing ConnectionPool",
                            "Ark1Connection finished initializing ClientData",
                            "Ark1Connection initializing LoadBalancer...",
                            "Ark1Connection finished initializing LoadBalancer"));
    EXPECT_THAT(fx_.messages(kArk1ConnectionLogTarget, trace),
                ElementsAre("Initializing provider with cluster configuration: " +
                            *cluster_entry({"hsm-a", "hsm-b"}).to_json()));
    // No warning means the first pool came up at its first attempt.
    EXPECT_TRUE(fx_.messages(kRetryTarget, warn).empty());
}

// Checks the limit in two places, the provider and a connection taken from its pool, since a value
// that stopped at the provider would not bind the requests sent over the connection.
TEST_F(ProviderTest, TimeLimitReachesEveryMember) {
    const struct {
        std::optional<std::uint64_t> seconds;
        std::chrono::seconds expected;
    } cases[] = {{std::nullopt, 20s}, {1, 1s}, {90, 90s}};
    for (const auto& c : cases) {
        Options options;
        options.client_execution_timeout_in_seconds = c.seconds;
        auto provider = create_ok(cluster_entry({"hsm-a"}, options));
        EXPECT_EQ(provider->request_timeout(), c.expected);
        auto usable = fx_.rt.run(provider->retry_get_hsm_connection());
        // Stops the test before usable[0] is read from an empty list.
        ASSERT_EQ(usable.size(), 1U);
        EXPECT_EQ(usable[0]->request_time_limit(), c.expected);
    }
}

// Bad settings have to be found while the entry is examined, before a pool is begun. Each row
// looks at the error and at the missing pool message; the bring-up count is checked once for all
// rows at the end.
TEST_F(ProviderTest, RefusedBeforeAnyHsmIsContacted) {
    Options zero_timeout;
    zero_timeout.client_execution_timeout_in_seconds = 0;
    Options long_timeout;
    // Far above an hour, yet its nanoseconds fit in 64 signed bits, so the refusal must come from
    // the limit and not from an overflow.
    long_timeout.client_execution_timeout_in_seconds = std::uint64_t{9'223'372'036};
    auto bad_host = cluster_entry({"not a host"});
    auto missing_file = cluster_entry({"hsm-a"});
    // Both files are missing, so the row expects InvalidConfigurationPath. Its text is left out of
    // the comparison.
    missing_file.cluster.client_cert_path = "/nonexistent/client.pem";
    missing_file.cluster.client_key_path = "/nonexistent/client.key";
    const struct {
        std::string name;
        config::VelmoraCluster entry;
        config::ConfigurationErrorKind kind;
        std::string text;  // empty: not compared
    } cases[] = {
        {"a time limit of 0", cluster_entry({"hsm-a"}, zero_timeout),
         config::ConfigurationErrorKind::InvalidConfigurationValue,
         "Config key client_execution_timeout_in_seconds has invalid value 0"},
        {"a time limit of 292 years", cluster_entry({"hsm-a"}, long_timeout),
         config::ConfigurationErrorKind::InvalidConfigurationValue,
         "Config key client_execution_timeout_in_seconds has invalid value 9223372036"},
        {"retries for 680 years", cluster_entry({"hsm-a"}, with_retries(UINT32_MAX)),
         config::ConfigurationErrorKind::InvalidConfigurationValue,
         "Config key initial_connection_max_retries has invalid value 4294967295"},
        {"an invalid host name", bad_host, config::ConfigurationErrorKind::InvalidConfigurationValue, ""},
        {"an unreadable client certificate", missing_file, config::ConfigurationErrorKind::InvalidConfigurationPath, ""},
    };
    for (const auto& c : cases) {
        // Drops what the previous row logged; the emptiness check below would otherwise see it.
        fx_.logs.clear();
        auto provider = create(c.entry);
        ASSERT_THAT(provider, IsError(c.kind)) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(provider.error().display(), c.text) << c.name;
        }
        // The first debug message on this target announces the pool, so an empty list shows that
        // creation ended before that step.
        EXPECT_TRUE(fx_.messages(kArk1ConnectionLogTarget, debug).empty()) << c.name << ": no pool step";
    }
    // The fake backend counts over the whole test, so one check covers the five rows.
    EXPECT_EQ(fx_.backend->total_bring_ups(), 0);
}

TEST_F(ProviderTest, OpensslInitialisationFailureIsAnInitialisationError) {
    ProviderHooks h = hooks();
    // Only this hook is replaced, so the failure has no other cause. The bring-up count of 0 below
    // shows that OpenSSL is set up before an HSM is contacted.
    h.init_openssl = [] { return false; };
    auto provider = create(cluster_entry({"hsm-a"}), {}, h);
    ASSERT_THAT(provider, IsError(config::ConfigurationErrorKind::InitializationError));
    // Only the beginning is compared, since what follows the colon is not fixed by this test.
    EXPECT_THAT(provider.error().display(), ::testing::StartsWith("Failed to initialize OpenSSL: "));
    EXPECT_FALSE(provider.error().is_retryable());
    EXPECT_EQ(fx_.backend->total_bring_ups(), 0);
}

// ---------------------------------------------------------------- the first pool

TEST_F(ProviderTest, FirstPoolIsRetriedWhileTheFailureMayHeal) {
    const std::string down = send_failure("down").display();
    // For a row that fails, `errors` must not be empty, because its last element is compared with
    // the returned error below.
    const struct {
        std::string name;
        std::optional<std::uint32_t> retries;  // initial_connection_max_retries
        int failures;                          // of the one host, before it comes up
        bool enabled = true;
        bool built;
        int bring_ups;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
    } cases[] = {
        {"no retries: one attempt", 0, 100, true, false, 1, {},
         {"Operation initial_connection_pool failed after 0 retries with error: " + down}},
        {"default retries, never up", std::nullopt, 100, true, false, 6,
         {fmt::format("Receive error: {}. For Operation initial_connection_pool. Going to retry. Attempts 0/5", down),
          fmt::format("Receive error: {}. For Operation initial_connection_pool. Going to retry. Attempts 1/5", down),
          fmt::format("Receive error: {}. For Operation initial_connection_pool. Going to retry. Attempts 2/5", down),
          fmt::format("Receive error: {}. For Operation initial_connection_pool. Going to retry. Attempts 3/5", down),
          fmt::format("Receive error: {}. For Operation initial_connection_pool. Going to retry. Attempts 4/5", down)},
         {"Operation initial_connection_pool failed after 5 retries with error: " + down}},
        {"up at the third attempt", std::nullopt, 2, true, true, 3,
         {fmt::format("Receive error: {}. For Operation initial_connection_pool. Going to retry. Attempts 0/5", down),
          fmt::format("Receive error: {}. For Operation initial_connection_pool. Going to retry. Attempts 1/5", down)},
         {}},
        {"no enabled server is never retried", std::nullopt, 0, false, false, 0, {},
         {"Received non-retryable error: Need at least 1 HSMs, but 0 HSMs provided. For Operation "
          "initial_connection_pool. Not going to retry."}},
    };
    int case_index = 0;
    for (const auto& c : cases) {
        // Failures and bring-up counts are kept per host, so a new name for each row starts from
        // zero.
        const std::string host = fmt::format("hsm-{}", case_index++);
        fx_.logs.clear();
        if (c.failures > 0) fx_.backend->fail(host, send_failure("down"), c.failures);
        Options options;
        options.initial_connection_max_retries = c.retries;
        auto entry = cluster_entry({host}, options);
        entry.cluster.servers[0].enable = c.enabled;
        auto provider = create(entry);
        EXPECT_EQ(provider.has_value(), c.built) << c.name;
        if (!provider) {
            EXPECT_THAT(provider, IsError(config::ConfigurationErrorKind::InitializationError)) << c.name;
            // The log line must contain the returned error's text, so the caller and the log tell
            // the same cause.
            EXPECT_THAT(c.errors.back(), ::testing::HasSubstr(provider.error().display())) << c.name;
            // Just the message that starts the pool may be there; a second one would mean that
            // creation went on after the failure.
            EXPECT_EQ(fx_.messages(kArk1ConnectionLogTarget, debug).size(), 1U) << c.name << ": stopped at the pool";
        }
        EXPECT_EQ(fx_.backend->bring_ups(host), c.bring_ups) << c.name;
        EXPECT_EQ(fx_.messages(kRetryTarget, warn), c.warnings) << c.name;
        EXPECT_EQ(fx_.messages(kRetryTarget, err), c.errors) << c.name;
    }
}

// However many retries are allowed, none starts later than the deadline after the first
// attempt: the open that makes the first pool holds every other open back.
TEST_F(ProviderTest, FirstPoolRetriesEndAtTheDeadline) {
    using std::chrono::minutes;
    const std::string down = send_failure("down").display();
    // Builds the warning for retry number i. The limit in it stays 100, since the deadline ends
    // the retries without changing the configured number.
    const auto retrying = [&](int i) {
        return fmt::format("Receive error: {}. For Operation initial_connection_pool. Going to retry. Attempts {}/100",
                           down, i);
    };
    // The rows put the deadline at ten minutes, counted from the first attempt. At three minutes
    // each, attempts start at 0, 3, 6 and 9, and the clock then reads 12, so there is no fifth. At
    // five minutes they start at 0, 5 and 10, and a start at exactly 10 is still allowed. At
    // eleven minutes the first attempt already uses up the time.
    const struct {
        std::string name;
        minutes per_attempt;  // the clock moves on by this at each bring-up
        int bring_ups;
        std::vector<std::string> warnings;
    } cases[] = {
        {"three minutes an attempt: the fourth starts at nine", minutes(3), 4, {retrying(0), retrying(1), retrying(2)}},
        {"five minutes an attempt: the third starts at the deadline itself", minutes(5), 3, {retrying(0), retrying(1)}},
        {"an attempt longer than the deadline: no retry", minutes(11), 1, {}},
    };
    int case_index = 0;
    for (const auto& c : cases) {
        const std::string host = fmt::format("hsm-{}", case_index++);
        fx_.logs.clear();
        // More failures than the 101 attempts that 100 retries allow, so the host cannot come up
        // and end a row early.
        fx_.backend->fail(host, send_failure("down"), 1000);
        ProviderHooks h = hooks();
        const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        // The time is worked out from the number of bring-ups, so it moves on only when an attempt
        // is made. After two bring-ups of three minutes it reads start plus six minutes, whatever
        // the real time is.
        h.clock = [&, host, start] { return start + c.per_attempt * fx_.backend->bring_ups(host); };
        auto provider = create(cluster_entry({host}, with_retries(100)), {}, h);
        ASSERT_THAT(provider, IsError(config::ConfigurationErrorKind::InitializationError)) << c.name;
        EXPECT_EQ(fx_.backend->bring_ups(host), c.bring_ups) << c.name;
        EXPECT_EQ(fx_.messages(kRetryTarget, warn), c.warnings) << c.name;
        // The text reports the retries made, one less than the bring-ups, and not the 100 that
        // were allowed. Four bring-ups give "after 3 retries".
        EXPECT_EQ(fx_.messages(kRetryTarget, err),
                  std::vector<std::string>{fmt::format("Operation initial_connection_pool failed after {} retries with error: {}",
                                                       c.bring_ups - 1, down)})
            << c.name;
    }
}

// With validation off, hosts that are down do not make the pool fail, so creation succeeds after
// one bring-up per host and without a retry.
TEST_F(ProviderTest, WithoutValidationAPoolOfDownHsmsStillServes) {
    fx_.backend->fail("hsm-a", send_failure("down"), 100);
    fx_.backend->fail("hsm-b", send_failure("down"), 100);
    auto provider = create_ok(cluster_entry({"hsm-a", "hsm-b"}), false);
    EXPECT_EQ(fx_.backend->total_bring_ups(), 2) << "one attempt: nothing failed";
    EXPECT_FALSE(provider->client_data()->answered());
    // The fallback features contain the weak-hash grant, so the client data says yes while the
    // provider's flag below says no. The difference is intended: the flag also asks whether an HSM
    // has answered.
    EXPECT_TRUE(provider->client_data()->check_server_feature(cluster::Feature::AllowEcdsaWithWeakHash));
    EXPECT_FALSE(provider->flags().enable_ecdsa_with_weak_hash) << "fails closed";
    EXPECT_EQ(fx_.logs.count(err, "Get client data error"), 0U) << "no usable HSM was asked";
}

// ---------------------------------------------------------------- lookup

TEST_F(ProviderTest, LookupReturnsTheUsableMembersOrGivesUp) {
    // The text of the error inside the retry loop. It shows up in the log alone; the caller gets
    // HsmDisconnected with a text of its own.
    const std::string gave_up = "Connection retry attempts on HSM failed";
    std::vector<std::string> retries;
    // Seven retries are numbered from 0, so the last warning reads 6/7 and the closing error says
    // "after 7 retries".
    for (int i = 0; i < 7; ++i) {
        retries.push_back(fmt::format(
            "Receive error: {}. For Operation get_hsm_connection. Going to retry. Attempts {}/7", gave_up, i));
    }
    // One usable member is enough for the lookup to end at its first look, so the row with two of
    // three hosts up expects no retry message.
    const struct {
        std::string name;
        std::vector<std::string> down;  // hosts that never come up
        std::set<std::string> expected;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
    } cases[] = {
        {"two of three usable", {"hsm-c"}, {"hsm-a:1792", "hsm-b:1792"}, {}, {}},
        {"none usable", {"hsm-a", "hsm-b", "hsm-c"}, {}, retries,
         {"Operation get_hsm_connection failed after 7 retries with error: " + gave_up}},
    };
    for (const auto& c : cases) {
        // The same three host names come back in the second row, so hosts scripted to fail must
        // not carry over from the first.
        cluster::testing::PoolFixture local;  // fresh bring-up scripts per row
        for (const auto& h : c.down) local.backend->fail(h, send_failure("down"), 100);
        ProviderHooks h = hooks();
        // Creation must use this row's pool hooks; the ones from hooks() belong to fx_, whose
        // backend has none of the failures scripted here.
        h.pool = local.hooks;
        // Validation is off so that the provider is built even when the three hosts are down. With
        // it on, the second row would fail here and not reach the lookup.
        auto provider = local.rt.run(
            Ark1Connection::create(cluster_entry({"hsm-a", "hsm-b", "hsm-c"}), false, client_info_, false, h));
        ASSERT_TRUE(provider) << c.name << ": " << provider.error().display();
        // Clears the messages from creation, so the lists below hold those of the lookup alone.
        local.logs.clear();
        // Without waiting: the same members, or none when the lookup would have to wait and
        // look again.
        const auto now = (*provider)->connection_pool()->get_usable_connections();
        EXPECT_EQ(local.hosts_of(now), c.expected) << c.name;
        auto found = local.rt.run((*provider)->get_hsm_connection());
        if (c.expected.empty()) {
            // ASSERT and not EXPECT: the other branch reads *found, and a wrong outcome here makes
            // the rest of the row meaningless.
            ASSERT_THAT(found, IsError(GetHsmConnectionErrorKind::HsmDisconnected,
                                       "Underlying connection to HSM was lost")) << c.name;
        } else {
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(local.hosts_of(*found), c.expected) << c.name;
        }
        EXPECT_EQ(local.messages(kRetryTarget, warn), c.warnings) << c.name;
        EXPECT_EQ(local.messages(kRetryTarget, err), c.errors) << c.name;
    }
}

// With two candidates the test does not say which one is picked, just that it is one of them. A
// single candidate has to be returned, and an empty list gives a null pointer that callers must
// check for.
TEST_F(ProviderTest, LoadBalancerPicksAmongTheCandidates) {
    auto provider = create_ok(cluster_entry({"hsm-a", "hsm-b"}));
    auto usable = fx_.rt.run(provider->retry_get_hsm_connection());
    // The second row of the table reads usable[1], so the size has to be confirmed before the
    // table is built.
    ASSERT_EQ(usable.size(), 2U);
    const struct {
        std::string name;
        HsmConnections candidates;
        std::set<std::string> allowed;
    } cases[] = {
        {"both", usable, {"hsm-a:1792", "hsm-b:1792"}},
        {"one", {usable[1]}, {usable[1]->display()}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        auto chosen = provider->choose_with_load_balancer(c.candidates);
        if (c.allowed.empty()) {
            EXPECT_EQ(chosen, nullptr) << c.name;
        } else {
            // Ends the test on a null pointer, which the next line would otherwise dereference.
            ASSERT_NE(chosen, nullptr) << c.name;
            EXPECT_TRUE(c.allowed.contains(chosen->display())) << c.name;
        }
    }
}

TEST_F(ProviderTest, SessionIdsStartAtOneAndNeverRepeat) {
    auto provider = create_ok(cluster_entry({"hsm-a"}));
    EXPECT_EQ(provider->next_session_id(), 1U);
    EXPECT_EQ(provider->next_session_id(), 2U);
    // Another provider is created between two calls on the first one. It starts at 1 again, and
    // the first then goes on with 3, so neither counter moves the other. An id is therefore unique
    // within one provider but not across several.
    EXPECT_EQ(create_ok(cluster_entry({"hsm-b"}))->next_session_id(), 1U) << "a counter per provider";
    EXPECT_EQ(provider->next_session_id(), 3U);
}

}  // namespace cluster_provider_test
}  // namespace velmora::provider
