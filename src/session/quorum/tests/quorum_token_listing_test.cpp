// Merging the HSMs' quorum token listings into the cluster's tokens: what counts as one
// token, and when the HSMs are found to agree or differ.

#include "session/quorum/quorum_token_listing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::session {
namespace quorum_token_listing_test {

using Listing = std::vector<codec::ListedToken>;

// Builds one listed token as an HSM would report it. The cast accepts numbers outside the five
// services, which the last test relies on for service 9, and value() throws if a name does not fit
// the fixed format. The value argument lands in second_count, which the merge reports as
// token_value.
codec::ListedToken token(std::uint32_t service, std::uint32_t node, std::uint64_t timeout,
                         std::vector<std::string> names = {}, std::uint16_t value = 0, std::uint64_t handle = 0,
                         std::string user = "alice") {
    codec::ListedToken t;
    t.token.service = static_cast<core::QuorumService>(service);
    t.token.node_id = node;
    t.token.handle = handle;
    t.token.username = marshaling::new_fixed_username(user).value();
    t.token.timeout = codec::Seconds(timeout);
    for (const auto& n : names) t.approvers.push_back(marshaling::new_fixed_username(n).value());
    t.second_count = value;
    return t;
}

// Each row is one user's service 3 token as seen by two or three HSMs. Timeouts 300, 120 and 600
// merge to the smallest, 120, but a zero beside a non-zero counts as a difference in either order.
// Names are compared as sets, so {a, b} and {b, a, a} agree on 2.
TEST(QuorumTokenListing, ManagementTokensAgreeOrDiffer) {
    const struct {
        const char* what;
        std::vector<Listing> listings;
        // In these columns std::nullopt means the HSMs differ, whereas 0 is a value they agree on.
        ClusterValue<std::uint64_t> names;
        ClusterValue<std::uint64_t> timeout;
        ClusterValue<std::uint16_t> value;
        // True when some HSM's listing lacks the token, as with the empty third listing.
        bool partial;
    } cases[] = {
        {"listed by all three", {{token(3, 1, 300)}, {token(3, 2, 120)}, {token(3, 3, 600)}}, 0, 120, 0, false},
        {"listed by two of three", {{token(3, 1, 60)}, {token(3, 2, 60)}, {}}, 0, 60, 0, true},
        {"zero everywhere", {{token(3, 1, 0)}, {token(3, 2, 0)}}, 0, 0, 0, false},
        {"zero, then not", {{token(3, 1, 0)}, {token(3, 2, 60)}}, 0, std::nullopt, 0, false},
        {"not, then zero", {{token(3, 1, 60)}, {token(3, 2, 0)}}, 0, std::nullopt, 0, false},
        {"names in another order", {{token(3, 1, 0, {"a", "b"})}, {token(3, 2, 0, {"b", "a", "a"})}}, 2, 0, 0, false},
        {"an extra name", {{token(3, 1, 0, {"a"})}, {token(3, 2, 0, {"a", "b"})}}, std::nullopt, 0, 0, false},
        {"values differ", {{token(3, 1, 0, {}, 1)}, {token(3, 2, 0, {}, 2)}}, 0, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto merged = merge_token_listings(c.listings);
        // The listings carry different node ids and still give one token, so the node is not part
        // of a token's identity.
        ASSERT_EQ(merged.size(), 1u);
        const auto& t = merged[0];
        EXPECT_EQ(t.service, (std::variant<QuorumService, std::string>(QuorumService::UserManagement)));
        EXPECT_EQ(t.user_name, "alice");
        ASSERT_TRUE(t.name_count && t.timeout_seconds && t.token_value) << "present for a management service";
        EXPECT_EQ(*t.name_count, c.names);
        EXPECT_EQ(*t.timeout_seconds, c.timeout);
        EXPECT_EQ(*t.token_value, c.value);
        EXPECT_EQ(t.partial, c.partial);
        // Handle and count belong to key tokens and must stay unset here, not zero.
        EXPECT_FALSE(t.key_handle.has_value());
        EXPECT_FALSE(t.token_count.has_value());
    }
}

// For key tokens the merged count is the lowest count among the nodes that list the token, and the
// fields of management tokens stay unset.
TEST(QuorumTokenListing, KeyTokensCountPerNode) {
    // Twice on node 1, once on node 2: 1; twice on each: 2. Other handles are other tokens.
    const std::vector<Listing> uneven = {{token(5, 1, 0, {}, 0, 9), token(5, 1, 0, {}, 0, 9)}, {token(5, 2, 0, {}, 0, 9)}};
    auto merged = merge_token_listings(uneven);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].key_handle, 9u);
    EXPECT_EQ(merged[0].token_count, 1u);
    EXPECT_FALSE(merged[0].partial.has_value());
    EXPECT_FALSE(merged[0].name_count.has_value());

    const std::vector<Listing> even = {{token(6, 1, 0, {}, 0, 9), token(6, 1, 0, {}, 0, 9)},
                                       {token(6, 2, 0, {}, 0, 9), token(6, 2, 0, {}, 0, 9), token(6, 2, 0, {}, 0, 10)}};
    merged = merge_token_listings(even);
    ASSERT_EQ(merged.size(), 2u);
    // Handle 10 is listed once, by node 2 alone, and still counts 1: a node without the token does
    // not pull the count to 0.
    for (const auto& t : merged) EXPECT_EQ(t.token_count, t.key_handle == 9u ? 2u : 1u);

    // Other users and other services stay apart; a service outside the five keeps its name.
    const std::vector<Listing> mixed = {{token(3, 1, 0), token(3, 1, 0, {}, 0, 0, "bob"), token(9, 1, 0)}};
    // The three tokens are alice's and bob's for service 3 and alice's for service 9.
    merged = merge_token_listings(mixed);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(std::count_if(merged.begin(), merged.end(),
                            [](const auto& t) { return t.service == std::variant<QuorumService, std::string>("SM_MGMT"); }),
              1);
    EXPECT_TRUE(merge_token_listings(std::vector<Listing>{}).empty());
}

}  // namespace quorum_token_listing_test
}  // namespace velmora::session
