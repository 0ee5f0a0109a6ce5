// The cluster-wide view of policies and trust anchors made from the HSMs' answers, and
// the slot a new trust anchor goes to.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/admin/mtls_trust_anchors.hpp"
#include "session/admin/policy_operations.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace policy_anchor_merge_test {

using test_support::IsError;

using core::PolicyType;
using Lists = std::vector<std::vector<HsmPolicy>>;

constexpr HsmPolicy kMtlsOn{PolicyType::EnforceMtls, true};
constexpr HsmPolicy kMtlsOff{PolicyType::EnforceMtls, false};
constexpr HsmPolicy kCryptoOn{PolicyType::CryptoLogging, true};
constexpr HsmPolicy kOther{PolicyType::Undefined, true};

TEST(PolicyMerge, ValueAndCoverageOverHsms) {
    // Coverage counts HSMs, not entries: a policy present on none is NoCoverage, on some is
    // PartiallyCoverage, and on all gives a value if they agree.
    struct Case {
        const char* what;
        Lists lists;
        std::optional<std::optional<bool>> value;  // none: a coverage error
        PolicyCoverageErrorKind error = PolicyCoverageErrorKind::NoCoverage;
    };
    // The value column has three states: std::optional<bool>(true) expects that value,
    // std::optional<bool>() expects success with no agreed value, and std::nullopt expects a
    // coverage error. Swapping the last two would change which branch below checks the case.
    const Case cases[] = {
        {"three agree", {{kMtlsOn}, {kCryptoOn, kMtlsOn}, {kMtlsOn}}, std::optional<bool>(true)},
        {"true false true", {{kMtlsOn}, {kMtlsOff}, {kMtlsOn}}, std::optional<bool>()},
        {"one HSM lists it twice", {{kMtlsOff, kMtlsOff}, {kMtlsOff}}, std::optional<bool>(false)},
        {"twice on one HSM differing", {{kMtlsOff, kMtlsOn}, {kMtlsOff}}, std::optional<bool>()},
        // Counting entries would see two for two HSMs; one HSM lacks the policy.
        {"twice on one HSM, none on the other", {{kMtlsOn, kMtlsOn}, {kCryptoOn}}, std::nullopt,
         PolicyCoverageErrorKind::PartiallyCoverage},
        {"one of two", {{kMtlsOn}, {}}, std::nullopt, PolicyCoverageErrorKind::PartiallyCoverage},
        {"undefined numbers never match", {{kOther}, {kOther}}, std::nullopt, PolicyCoverageErrorKind::NoCoverage},
        {"no HSM", {}, std::nullopt, PolicyCoverageErrorKind::NoCoverage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto merged = merge_policy_lists(PolicyType::EnforceMtls, c.lists);
        // The outer optional picks the branch; comparing *merged with *c.value then compares two
        // optionals, so an empty one matches only an empty one.
        if (c.value) {
            ASSERT_TRUE(merged.has_value()) << merged.error().display();
            EXPECT_EQ(*merged, *c.value);
        } else {
            EXPECT_THAT(merged, IsError(c.error));
        }
    }
}

TEST(TrustAnchorMerge, PerSlotAgreementAndCoverage) {
    using Entries = std::vector<std::vector<TrustAnchorPerConnection>>;
    // lists holds one inner list per HSM with entries in the order text, slot, version, whereas
    // expected has text, version, slot, flag. In the second case {"A", 1, 3} is slot 1 at version
    // 3 and comes out as {"A", 3, 1, true}. The flag is true when the HSMs do not all hold the
    // same entry.
    struct Case {
        const char* what;
        Entries lists;
        std::vector<MtlsTrustAnchor> expected;
    };
    // Text and version are dropped separately: differing texts keep an agreed version and
    // differing versions keep an agreed text. Once dropped, a text does not return, even if a
    // third HSM repeats the first one's.
    const Case cases[] = {
        {"same text and version on both", {{{"A", 1, 1}}, {{"A", 1, 1}}}, {{"A", 1, 1, false}}},
        {"one of two holds it", {{{"A", 1, 3}}, {}}, {{"A", 3, 1, true}}},
        {"texts differ", {{{"A", 1, 1}}, {{"B", 1, 1}}}, {{std::nullopt, 1, 1, true}}},
        {"same length, other bytes", {{{"AB", 1, 1}}, {{"AC", 1, 1}}}, {{std::nullopt, 1, 1, true}}},
        {"versions differ", {{{"A", 2, 1}}, {{"A", 2, 2}}}, {{"A", std::nullopt, 2, true}}},
        {"text lost stays lost", {{{"A", 1, 1}}, {{"B", 1, 1}}, {{"A", 1, 1}}}, {{std::nullopt, 1, 1, true}}},
        {"two slots", {{{"A", 1, 1}, {"B", 2, 1}}, {{"A", 1, 1}, {"B", 2, 1}}}, {{"A", 1, 1, false}, {"B", 1, 2, false}}},
        {"nothing installed", {{}, {}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(merge_trust_anchor_lists(c.lists), c.expected);
    }
}

TEST(TrustAnchorSlot, PartlyInstalledCopyOrLowestFreeSlot) {
    using Kind = codec::RegisterTrustAnchorErrorKind;
    struct Case {
        const char* what;
        std::vector<MtlsTrustAnchor> listed;
        std::optional<std::uint32_t> slot;
        Kind error = Kind::MaximumCertificateRegistered;
    };
    // Two slots exist here, 1 and 2, and the certificate sought is "A". A partly installed copy is
    // sent to the slot it already has, while a full copy is a duplicate. A slot with an empty text
    // is still taken, which is why the last case finds no room.
    const Case cases[] = {
        {"both free", {}, 1},
        {"slot 1 taken", {{"B", 1, 1, false}}, 2},
        {"slot 2 taken", {{"B", 1, 2, false}}, 1},
        {"fully installed copy", {{"A", 1, 2, false}}, std::nullopt, Kind::DuplicateCertificate},
        {"partly installed copy", {{"B", 1, 1, false}, {"A", 1, 2, true}}, 2},
        {"both taken", {{"B", 1, 1, false}, {"C", 1, 2, true}}, std::nullopt},
        {"disagreeing slot never matches", {{std::nullopt, 1, 1, true}, {"C", 1, 2, false}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chosen = choose_trust_anchor_slot(c.listed, "A");
        if (c.slot) {
            ASSERT_TRUE(chosen.has_value()) << chosen.error().display();
            EXPECT_EQ(*chosen, *c.slot);
        } else {
            EXPECT_THAT(chosen, IsError(c.error));
        }
    }
}

}  // namespace policy_anchor_merge_test
}  // namespace velmora::session
