// The curve an EC key's EcParams answer names, and the digest strength rule, without an HSM.

#include "session/mechanisms/sign/ec/ecdsa_checks.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/attribute.hpp"
#include "encoding/ec_curve.hpp"
#include "session/keys/key_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace ecdsa_checks_test {

using test_support::IsError;

using core::Attribute;
using core::AttributeTag;
using encoding::CurveId;
using test_support::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// Copies the encoded identifier into a vector of its own, the form in which the attribute holds
// its value.
Bytes oid_of(CurveId curve) {
    const auto der = encoding::curve_oid_der(curve);
    return Bytes(der.begin(), der.end());
}

// Wraps the bytes as a successful EcParams entry, as if the HSM had answered with them; the
// failing entry is built separately in the test that needs it.
GetAttributeResult ec_params(Bytes value) { return attribute_value(Attribute::of<AttributeTag::EcParams>(std::move(value))); }

// Folds success and failure into one string, so a table row can state either. For errors both
// texts are joined, which pins the debug form and the display form at once.
std::string outcome(const CurveLookup& lookup) {
    if (lookup) return std::string(name_of(*lookup));
    return lookup.error().debug() + " / " + lookup.error().display();
}

// With two entries, P-256 and then P-521, the result must be P-521, so the earlier entry has no
// say. An empty answer, a different attribute and an unknown identifier each give their own error.
TEST(EcdsaCurveLookup, TheLastEntryOfTheAnswerNamesTheCurve) {
    // The refused bytes are printed in decimal, in the order they were received, and the same
    // sentence appears inside the debug text as well as in the display text.
    const std::string unsupported_text =
        "Unsupported EC Params, Ec parameter attribute conversion to NID failed., [6, 8, 42]";
    struct Case {
        std::string name;
        std::vector<GetAttributeResult> results;
        std::string outcome;  // the curve's name, or "<debug> / <display>"
        std::string trace;    // the TRACE line, empty: none
    };
    const Case cases[] = {
        {"P-384", {ec_params(oid_of(CurveId::Secp384r1))}, "Secp384r1", "CurveId of the EC key is Secp384r1"},
        {"P-256", {ec_params(oid_of(CurveId::Prime256v1))}, "Prime256v1", "CurveId of the EC key is Prime256v1"},
        {"P-521 after an earlier entry",
         {ec_params(oid_of(CurveId::Prime256v1)), ec_params(oid_of(CurveId::Secp521r1))},
         "Secp521r1",
         "CurveId of the EC key is Secp521r1"},
        {"Ed25519", {ec_params(oid_of(CurveId::Ed25519))}, "Ed25519", "CurveId of the EC key is Ed25519"},
        {"no entry", {}, "NoAttributeFound(EcParams) / Unable to get attribute EcParams from HSM", ""},
        {"another attribute",
         {attribute_value(Attribute::of<AttributeTag::Label>(std::string("k")))},
         "GetWrongAttribute(Label) / Expected to get attribute ModulusBits, but got Label",
         ""},
        {"an unknown object identifier",
         {ec_params({6, 8, 42})},
         "UnsupportedEcParams(\"" + unsupported_text + "\") / " + unsupported_text,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        EXPECT_EQ(outcome(curve_from_attribute_results(c.results)), c.outcome);
        // Checked in both directions: a lookup that succeeds must log the curve, and one that
        // fails must not log any such line.
        EXPECT_EQ(logs.contains(spdlog::level::trace, "CurveId of the EC key"), !c.trace.empty());
        if (!c.trace.empty()) {
            EXPECT_TRUE(logs.contains("trace|" + c.trace));
        }
    }
}

// An entry that carries an access failure is not treated as a missing one. It gets the
// GetAttribute kind, and the reason given by the attribute's own error is kept at the end of the
// message.
TEST(EcdsaCurveLookup, AnUnreadableEntryKeepsItsText) {
    const auto failure = attribute_failure(
        AttributeTag::EcParams, session::AttributeAccessError(session::AttributeAccessErrorKind::AttributeSensitive));
    // The braces copy the entry into the list, so failure still holds its error when the expected
    // text is built from it below.
    const auto lookup = curve_from_attribute_results({failure});
    EXPECT_THAT(lookup, IsError(encoding::EcParamsAttributeErrorKind::GetAttribute,
                                "Failed to get attribute from HSM. Reason: " + failure.result.error().error.display()));
}

TEST(EcdsaCurveLookup, ExplicitCurveParametersAreUnsupported) {
    // A SEQUENCE of explicit parameters instead of a named curve's identifier.
    const Bytes explicit_params = {0x30, 0x03, 0x02, 0x01, 0x01};
    // With no curve identified, the raw bytes serve the error message, where 0x30 appears as 48.
    const auto lookup = curve_id_from_ec_curve(std::nullopt, explicit_params);
    ASSERT_FALSE(lookup.has_value());
    EXPECT_EQ(lookup.error().display(),
              "Unsupported EC Params, Ec parameter attribute conversion to NID failed., [48, 3, 2, 1, 1]");
    // Once a curve has been identified it is returned as it is, even with the very bytes that were
    // refused above.
    EXPECT_EQ(curve_id_from_ec_curve(CurveId::Secp256k1, explicit_params), CurveId::Secp256k1);
}

// A digest counts for half its bits, rounded down, and must reach the key's strength; being equal
// is enough. Thus 256 bits give 128, which suits a 256-bit key, while 511 bits give 255 and miss
// the 256 that a 512-bit key needs. Key strength moves in steps instead of halves: a 528-bit key
// needs 256, not 264, and a 192-bit key still accepts the 80 of a 160-bit digest, where 224 bits
// already ask for 112. A 159-bit key accepts even a digest of 0 bits.
TEST(EcdsaDigestStrength, TheDigestMustMatchTheKey) {
    struct Case {
        std::uint16_t digest_bits;
        std::uint16_t key_bits;
        std::string error_line;  // empty: accepted
    };
    const Case cases[] = {
        {160, 256, "error|Digest security strength (80) is weaker than the key security strength (128)."},
        {256, 256, ""},
        {512, 528, ""},
        {384, 528, "error|Digest security strength (192) is weaker than the key security strength (256)."},
        {0, 159, ""},
        {160, 160, ""},
        {511, 512, "error|Digest security strength (255) is weaker than the key security strength (256)."},
        {160, 192, ""},
        {160, 224, "error|Digest security strength (80) is weaker than the key security strength (112)."},
        {224, 224, ""},
        {256, 384, "error|Digest security strength (128) is weaker than the key security strength (192)."},
        {384, 384, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.digest_bits) + "/" + std::to_string(c.key_bits));
        LogCapture logs;
        const auto checked = check_digest_strength(c.digest_bits, c.key_bits);
        // An accepted pair must stay silent. A refused one must give MechanismInvalid and exactly
        // one error line, whose two strengths show the numbers that were compared.
        if (c.error_line.empty()) {
            EXPECT_TRUE(checked.has_value());
            EXPECT_TRUE(logs.lines().empty());
        } else {
            EXPECT_THAT(checked, IsError(core::MechanismErrorKind::MechanismInvalid));
            EXPECT_EQ(logs.lines(), std::vector<std::string>{c.error_line});
        }
    }
}

}  // namespace ecdsa_checks_test
}  // namespace velmora::session
