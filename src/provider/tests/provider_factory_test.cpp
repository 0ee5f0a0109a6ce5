// The factory: which type names select the cluster provider, what it logs, how a
// constructor failure is carried, and that results keep the order of the entries.

#include "provider/provider_factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "cluster/tests/pool_fixtures.hpp"
#include "provider/tests/provider_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::provider {
namespace provider_factory_test {

using test_support::IsError;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using spdlog::level::debug;
using spdlog::level::trace;

// Builds an entry with one server, whose host name is how the tests below tell one provider from
// another. The CA path need not exist: providers are built successfully from these entries.
config::VelmoraCluster typed_entry(std::string type, std::string host) {
    config::VelmoraCluster entry;
    entry.type = std::move(type);
    entry.cluster.hsm_ca_file = "/nonexistent/ca.pem";
    entry.cluster.servers.push_back({std::move(host), 1792, true});
    return entry;
}

// Quotes the name just as it was given, with no trimming or case folding, so a refused "ark1 "
// shows its trailing space inside the quotes.
std::string unknown_type_text(const std::string& name) {
    return "Unknown cluster type '" + name + "'. Supported cluster types: 'ark1, ark2x'";
}

// Matching is exact: other letter case, a space on either side, the empty string and the prefix
// "ark2" are all refused.
TEST(ClusterType, OnlyTheTwoNamesExactly) {
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {"ark1", true}, {"ark2x", true}, {"ARK1", false}, {"Ark1", false},
        {"ark1 ", false}, {" ark1", false}, {"", false}, {"ark2", false},
    };
    for (const auto& c : cases) {
        auto type = ClusterType::from_name(c.name);
        ASSERT_EQ(type.has_value(), c.accepted) << "'" << c.name << "'";
        if (type) {
            // Both accepted names share one display text, which is why the log line expected in
            // OneEntryByType says Ark1 for an "ark2x" entry too.
            EXPECT_EQ(type->display(), "Ark1");
        } else {
            EXPECT_THAT(type, IsError(ProviderFactoryErrorKind::UnknownClusterType, unknown_type_text(c.name)));
            EXPECT_FALSE(type.error().is_retryable());
        }
    }
}

// Holds one pool fixture per test, with its runtime, fake backend and captured logs. The helpers
// start the factory calls on that runtime and hand back finished results, so the test bodies stay
// synchronous.
class FactoryTest : public ::testing::Test {
protected:
    ProviderHooks hooks() const { return testing::immediate_hooks(fx_.hooks); }
    ClusterProviderResult one(config::VelmoraCluster entry) {
        return fx_.rt.run(instantiate_cluster_provider(std::move(entry), client_info_, std::nullopt, hooks()));
    }
    std::vector<ClusterProviderResult> all(std::vector<config::VelmoraCluster> entries) {
        // Returns only when the whole list is done, so a test that must act while a provider is
        // still connecting has to call this from another thread.
        return fx_.rt.run(instantiate_cluster_providers(std::move(entries), client_info_, std::nullopt, hooks()));
    }
    std::vector<std::string> factory_lines() const { return fx_.messages(kFactoryLogTarget, debug); }

    cluster::testing::PoolFixture fx_;
    core::ClientInfo client_info_ = core::build_client_info(core::ClientKind::Ksp, std::string("test-os"));
};

TEST_F(FactoryTest, OneEntryByType) {
    const struct {
        std::string type;
        bool built;
    } cases[] = {
        // Refusals first: a provider built by an earlier row may still log from its
        // connections' tasks while it winds down.
        {"ARK1", false}, {"ark1 ", false}, {"", false}, {"ark1", true}, {"ark2x", true}};
    for (const auto& c : cases) {
        // The rows share one fixture, so lines left by the previous row would break the exact
        // match on the log below.
        fx_.logs.clear();
        // The backend's count runs on across rows, so a refused row is compared with the value
        // just before its call and not with zero.
        const int before = fx_.backend->total_bring_ups();
        auto result = one(typed_entry(c.type, "hsm-a"));
        ASSERT_EQ(result.has_value(), c.built) << "'" << c.type << "'";
        if (result) {
            // The configuration keeps the type as written: an "ark2x" entry still reads "ark2x"
            // here, although its display text is Ark1.
            EXPECT_EQ((*result)->cluster_config().type, c.type);
            EXPECT_THAT(factory_lines(), ElementsAre("Instantiating cluster provider of type Ark1"));
        } else {
            EXPECT_EQ(result.error().display(), unknown_type_text(c.type));
            // Looks at the records of every target, not just the factory's, so a late line from an
            // earlier provider would fail it. This is what the order of the rows protects.
            EXPECT_TRUE(fx_.logs.records().empty()) << "'" << c.type << "': silently refused";
            EXPECT_EQ(fx_.backend->total_bring_ups(), before) << "'" << c.type << "': nothing dialled";
        }
    }
}

TEST_F(FactoryTest, EntryJsonOnlyAtTraceLevel) {
    const auto entry = typed_entry("ark2x", "hsm-a");
    const struct {
        spdlog::level::level_enum level;
        std::vector<std::string> expected;
    } cases[] = {
        {trace, {"Cluster Configuration: " + *entry.to_json()}},
        {debug, {}},
    };
    for (const auto& c : cases) {
        fx_.logs.clear();
        // The level decides whether the line is written at all. The query below asks for trace in
        // both rows, so the empty list of the debug row comes from the logger and not from the
        // query.
        spdlog::default_logger()->set_level(c.level);
        ASSERT_TRUE(one(entry));
        EXPECT_EQ(fx_.messages(kArk1LogTarget, trace), c.expected);
    }
    // The default logger is shared by the whole process, so the debug level of the last row would
    // otherwise outlive this test.
    spdlog::default_logger()->set_level(trace);
    // With a start position of 0, rfind can match only at index 0, which makes this a prefix test:
    // it returns 0 on a match and npos otherwise.
    EXPECT_EQ(entry.to_json()->rfind(R"({"type":"ark2x","cluster":{)", 0), 0U) << "type first";
}

TEST_F(FactoryTest, ConstructorFailureIsCarriedWhole) {
    auto entry = typed_entry("ark1", "hsm-a");
    entry.cluster.options = config::Options{};
    // The type name is valid, so the entry passes the name check and fails later, on this zero
    // timeout.
    entry.cluster.options->client_execution_timeout_in_seconds = 0;
    auto result = one(entry);
    ASSERT_THAT(result, IsError(ProviderFactoryErrorKind::InternalProviderError,
                                "Config key client_execution_timeout_in_seconds has invalid value 0"));
    // The cast gives null both for a missing source and for one of another type, so the check
    // below covers the two cases before the pointer is used.
    const auto* inner = dynamic_cast<const config::ConfigurationError*>(result.error().source());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->kind(), config::ConfigurationErrorKind::InvalidConfigurationValue);
}

TEST_F(FactoryTest, ResultsFollowTheEntries) {
    const struct {
        std::string name;
        std::vector<config::VelmoraCluster> entries;
        // One outcome per entry, in entry order. The row with "ark3" first also shows that a
        // refused entry does not keep the next one from being built.
        std::vector<std::string> outcomes;  // a host built, or the error text
    } cases[] = {
        {"no entries", {}, {}},
        {"an unknown type before a valid one",
         {typed_entry("ark3", "hsm-a"), typed_entry("ark1", "hsm-b")},
         {unknown_type_text("ark3"), "hsm-b"}},
        {"two valid", {typed_entry("ark1", "hsm-c"), typed_entry("ark2x", "hsm-d")}, {"hsm-c", "hsm-d"}},
    };
    for (const auto& c : cases) {
        fx_.logs.clear();
        auto results = all(c.entries);
        std::vector<std::string> outcomes;
        for (const auto& r : results) {
            outcomes.push_back(r ? (*r)->cluster_config().cluster.servers.at(0).hostname : r.error().display());
        }
        EXPECT_EQ(outcomes, c.outcomes) << c.name;
        const auto lines = factory_lines();
        // Three lines frame each call and each known type adds one: 3 for no entries, 3 + 2 - 1 =
        // 4 with one unknown type, 3 + 2 = 5 for two valid ones. Stopping on a mismatch keeps the
        // indexing below within the list.
        ASSERT_EQ(lines.size(), 3 + c.outcomes.size() - (c.name == "an unknown type before a valid one" ? 1 : 0))
            << c.name << ": one line per entry of a known type";
        EXPECT_EQ(lines.front(), fmt::format("Found {} element(s) in clusters array", c.entries.size())) << c.name;
        EXPECT_EQ(lines[1], "Instantiating cluster providers") << c.name;
        EXPECT_EQ(lines.back(), "Finished instantiating cluster providers") << c.name;
    }
}

TEST_F(FactoryTest, EntryOrderHoldsWhenTheSecondIsReadyFirst) {
    // Must come before the factory starts, or the first provider could finish before the hold
    // takes effect.
    fx_.backend->hold("hsm-slow");
    // The call cannot return while the first host is held, so it runs on its own thread and leaves
    // this one free to release the host.
    auto running = std::async(std::launch::async, [this] {
        return all({typed_entry("ark1", "hsm-slow"), typed_entry("ark1", "hsm-fast")});
    });
    // The second provider is complete while the first still waits for its HSM.
    ASSERT_TRUE(fx_.logs.wait_for(debug, "Ark1Connection finished initializing LoadBalancer"));
    // No bring-up of the held host has ended, so the line awaited above came from the second
    // provider.
    EXPECT_EQ(fx_.backend->ended("hsm-slow"), 0);
    // Has to precede get(), which would otherwise wait for a provider that cannot complete.
    fx_.backend->release("hsm-slow");
    auto results = running.get();
    ASSERT_EQ(results.size(), 2U);
    ASSERT_TRUE(results[0] && results[1]);
    // The slow provider finished last yet comes first: results follow the position of the entry,
    // not the time of completion.
    EXPECT_EQ((*results[0])->cluster_config().cluster.servers.at(0).hostname, "hsm-slow");
    EXPECT_EQ((*results[1])->cluster_config().cluster.servers.at(0).hostname, "hsm-fast");
}

}  // namespace provider_factory_test
}  // namespace velmora::provider
