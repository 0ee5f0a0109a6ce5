// The allowed features of a cluster: the merge of the HSMs' answers with its fallbacks,
// and the query on one connection against the simulated HSM (answered, unknown to the
// HSM, refused, unreachable), plus a collection over a live and a lost connection.

#include "cluster/client_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/tests/login_loopback_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::cluster {
namespace client_data_test {

using test_support::IsError;

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using connection::login_testing::LoginLoopbackTest;
using spdlog::level::err;
using spdlog::level::info;

using Ids = std::vector<std::uint8_t>;

// The name in `c` is what a failure line later quotes as the connection, so the tables use
// distinct ones such as a:1 and b:2.
ClientDataOutcome answered(std::string c, Ids ids) { return {std::move(c), std::move(ids)}; }
// `std::unexpected` selects the failure side of the outcome. `ClientDataFailure` holds either a
// device or a provider error, so the tables can pass both kinds here.
ClientDataOutcome failed(std::string c, ClientDataFailure f) { return {std::move(c), std::unexpected(std::move(f))}; }
core::DeviceError lost() { return core::DeviceError(core::DeviceErrorKind::Disconnected); }

// Copied into an `Ids` so that the defaults can stand in the same table column as hand-written
// lists.
const Ids kDefault(kDefaultAllowedFeatures.begin(), kDefaultAllowedFeatures.end());

TEST(AllowedFeatures, MergeOfTheAnswers) {
    // The expected line is built from the error's own display text, so this test pins the prefix
    // and the connection name but not the wording of the device error.
    const std::string lost_text = lost().display();
    const struct {
        std::string name;
        std::vector<ClientDataOutcome> outcomes;
        Ids expected;
        std::vector<std::string> errors;  // "Get client data error" lines, in order
    } cases[] = {
        {"union of the answers", {answered("a:1", {0, 1}), answered("b:2", {1, 8})}, {0, 1, 8}, {}},
        {"repeats collapse, Unknown is kept", {answered("a:1", {5, 5, 12})}, {5, 12}, {}},
        {"an answer outweighs a failure, which is not logged",
         {answered("a:1", {3, 6, 9}), failed("b:2", lost())},
         {3, 6, 9},
         {}},
        {"an empty answer is still an answer", {answered("a:1", {}), failed("b:2", lost())}, {}, {}},
        {"every HSM failed: the defaults, one line each",
         {failed("a:1", lost()), failed("b:2", core::ProviderError(core::ProviderErrorKind::FunctionFailed))},
         kDefault,
         {"Get client data error from connection a:1: " + lost_text,
          "Get client data error from connection b:2: The requested function could not be performed."}},
        {"no usable HSM: the defaults, silently", {}, kDefault, {}},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the lines of an earlier case out of the comparison
        // below.
        test_support::LogCapture logs;
        const FeatureSet set = merge_allowed_features(c.outcomes);
        // The order within the set does not matter, but the number of elements does: {5, 5, 12}
        // has to come out as exactly two, 5 and 12.
        EXPECT_THAT(set, UnorderedElementsAreArray(c.expected)) << c.name;
        std::vector<std::string> errors;
        for (const auto& r : logs.records()) {
            if (r.level == err) errors.push_back(r.message);
            // Checked for records of any level, while only the error lines are collected for the
            // comparison.
            EXPECT_EQ(r.target, kClientDataLogTarget);
        }
        // Comparing whole vectors pins order and count: two failures give the line for a:1 before
        // that for b:2, and a failure beside an answer must give no line at all.
        EXPECT_EQ(errors, c.errors) << c.name;
    }
}

TEST(AllowedFeatures, DefaultsLeaveOutMaskedUserInsertionAndUnknown) {
    // Merging no outcomes yields the defaults. The merge result does not tell whether an HSM
    // answered, so the flag is passed separately and comes back from `answered()`.
    const ClientData data(merge_allowed_features({}), false);
    EXPECT_FALSE(data.answered());
    EXPECT_TRUE(data.check_server_feature(Feature::AllowEcdsaWithWeakHash));
    EXPECT_TRUE(data.check_server_feature(Feature::CryptoAuditLoggingConfiguration));
    EXPECT_FALSE(data.check_server_feature(Feature::InsertMaskedUserObject));
    EXPECT_FALSE(data.check_server_feature(Feature::Unknown));
    EXPECT_EQ(data.read_allowed_features().size(), 11U);
}

class ClientDataLoopbackTest : public LoginLoopbackTest {};

TEST_F(ClientDataLoopbackTest, OneHsmsAnswer) {
    const struct {
        std::string name;
        std::vector<std::string> names;
        // Status 0 delivers the named features. Status 7 means the HSM does not know the query and
        // gives 3, 6, 9 whatever names were set. The third value ends in a provider error.
        std::uint32_t status;
        std::optional<Ids> expected;  // nothing: a failed function
    } cases[] = {
        {"the features named, in order", {"Ed25519", "NotYetKnown", "Ed25519", "MtlsConfiguration"}, 0,
         Ids{5, 12, 5, 0}},
        {"an HSM without the query", {"Ed25519"}, 7, Ids{3, 6, 9}},
        {"an HSM refusing the query", {"Ed25519"}, 0x30000080, std::nullopt},
    };
    // One connection serves all the cases, so the query answered with status 7 must leave it
    // usable for the next one.
    auto connection = connected();
    for (const auto& c : cases) {
        mgmt_->answer_client_data(c.names, c.status);
        auto result = rt_.run(get_client_data(connection));
        if (c.expected) {
            ASSERT_TRUE(result) << c.name << ": " << display(result.error());
            // At this stage order and repeats survive: Ed25519, an unknown name, Ed25519,
            // MtlsConfiguration gives 5, 12, 5, 0. Repeats collapse only in the later merge into a
            // set.
            EXPECT_EQ(*result, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(std::holds_alternative<core::ProviderError>(result.error())) << c.name;
        }
    }
    // Three cases, three requests: neither status 7 nor the refusal makes the query run a second
    // time.
    EXPECT_EQ(mgmt_->client_data_requests(), std::size(cases));
    EXPECT_TRUE(mgmt_->client_data_requests_were_plain()) << "the query bypasses the end-to-end channel";
}

// Features answered under another request's id are not this HSM's answer to the query.
TEST_F(ClientDataLoopbackTest, AnAnswerToAnotherRequestFails) {
    auto connection = connected();
    mgmt_->answer_client_data({"Ed25519"}, 0);
    mgmt_->answer_extension_with_request_id("someone-else");
    // Drops the lines logged while connecting, so the count below covers the query alone.
    logs_.clear();
    auto result = rt_.run(get_client_data(connection));
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<core::ProviderError>(result.error()));
    // The text stops at the opening bracket because the test does not know the id the request was
    // sent with.
    EXPECT_EQ(logs_.count(err, "Response request id <someone-else> does not match the request id <"), 1U);
    // Back to answering under the request's own id. The same connection then delivers 5, so a
    // mismatched answer fails that one query and does not spoil the connection.
    mgmt_->answer_extension_with_request_id(std::nullopt);
    auto answered = rt_.run(get_client_data(connection));
    ASSERT_TRUE(answered) << display(answered.error());
    EXPECT_EQ(*answered, Ids{5});
}

TEST_F(ClientDataLoopbackTest, ALostConnectionIsADeviceFailure) {
    auto never_connected = unconnected();
    logs_.clear();
    auto result = rt_.run(get_client_data(never_connected));
    ASSERT_FALSE(result);
    // The pointer refers into `result`, so it is valid only while `result` lives. It is null if
    // the failure is of the other kind, hence the assertion before it is dereferenced.
    const auto* device = std::get_if<core::DeviceError>(&result.error());
    ASSERT_NE(device, nullptr);
    EXPECT_THAT(*device, IsError(core::DeviceErrorKind::Disconnected));
    EXPECT_EQ(logs_.count(err, "Failed to retrieve client data due to connection error on " + never_connected->display()),
              1U);
    // The failure arises before anything is sent: the simulated HSM has seen no query.
    EXPECT_EQ(mgmt_->client_data_requests(), 0U);
}

TEST_F(ClientDataLoopbackTest, CollectionOverALiveAndALostHsm) {
    // The feature named here must not show up in the result, because status 7 replaces the names
    // with the fixed set 3, 6, 9.
    mgmt_->answer_client_data({"AllowEcdsaWithWeakHash"}, 7);  // the HSM does not know the query
    auto live = connected();
    auto lost_connection = unconnected();
    logs_.clear();
    auto data = rt_.run(collect_allowed_features({live, lost_connection}));
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->answered()) << "one HSM answered, if only with status 7";
    // Only the live HSM contributes. The defaults are not mixed in, which is why the weak hash
    // feature, present in the defaults, is absent below.
    EXPECT_THAT(data->read_allowed_features(), UnorderedElementsAreArray(Ids{3, 6, 9}));
    EXPECT_TRUE(data->check_server_feature(Feature::InsertMaskedUserObject));
    EXPECT_FALSE(data->check_server_feature(Feature::AllowEcdsaWithWeakHash));
    // The query on the lost connection logs its own error, whatever the other HSM answers. The
    // merge's line, counted next, is held back because there was an answer.
    EXPECT_EQ(logs_.count(err, "Failed to retrieve client data due to connection error on " + lost_connection->display()),
              1U);
    EXPECT_EQ(logs_.count(err, "Get client data error from connection"), 0U);
    EXPECT_EQ(logs_.count(info, "Received allowed features: {"), 1U);
}

TEST_F(ClientDataLoopbackTest, CollectionWithoutAnAnswerFallsBackUnanswered) {
    auto lost_connection = unconnected();
    const struct {
        std::string name;
        std::vector<std::shared_ptr<connection::HsmConnection>> usable;
        // Counts the merge's lines, one for each failed HSM. With no HSM to ask there is no
        // failure to report, so the fallback is silent.
        std::size_t error_lines;
    } cases[] = {
        {"no usable HSM", {}, 0},
        {"every HSM failed", {lost_connection}, 1},
    };
    for (const auto& c : cases) {
        logs_.clear();
        auto data = rt_.run(collect_allowed_features(c.usable));
        ASSERT_NE(data, nullptr) << c.name;
        // The features are the same defaults in both cases; this flag is what tells a fallback
        // from an HSM that really answered with them.
        EXPECT_FALSE(data->answered()) << c.name;
        EXPECT_THAT(data->read_allowed_features(), UnorderedElementsAreArray(kDefault)) << c.name;
        EXPECT_EQ(logs_.count(err, "Get client data error from connection"), c.error_lines) << c.name;
    }
}

}  // namespace client_data_test
}  // namespace velmora::cluster
