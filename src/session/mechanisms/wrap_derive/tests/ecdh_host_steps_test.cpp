// The host's steps around an ECDH point multiplication: the answer's field lengths, the
// peer point in each of its forms, and the cut of a secret to a template's key size.

#include "session/mechanisms/wrap_derive/ecdh_derive.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace ecdh_host_steps_test {

using encoding::CurveId;
using secret_alloc::SecretVec;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;

// Copies a secret's octets into a plain vector, which gtest can compare and print with EXPECT_EQ.
Bytes host_octets(const SecretVec& v) { return Bytes(v.as_slice().begin(), v.as_slice().end()); }

// Builds n octets that count up from first, wrapping past 255 through the cast. Neighbouring
// octets differ, so a cut taken from the wrong end or shifted by one changes the comparison, which
// a constant fill would hide.
SecretVec host_counting(std::size_t n, std::uint8_t first) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return SecretVec::from_vec(std::move(out));
}

TEST(EcdhHostSteps, FieldLengthsOfEveryCurve) {
    // The length is that of one half of the device's answer, not of the coordinate. The two differ
    // for P-521, where a coordinate needs 66 octets but the half holds 72, and for P-224, with 28
    // against 32.
    const std::pair<CurveId, std::size_t> rows[] = {
        {CurveId::Prime192v1, 24}, {CurveId::Prime256v1, 32}, {CurveId::Secp256k1, 32}, {CurveId::Secp224r1, 32},
        {CurveId::Secp384r1, 48},  {CurveId::Secp521r1, 72},  {CurveId::Ed25519, 32},
    };
    for (const auto& [curve, field] : rows) EXPECT_EQ(ec_point_field_length(curve), field) << encoding::name_of(curve);
}

TEST(EcdhHostSteps, AnswerHalvesAreCutToTheCoordinate) {
    // The outcome column has two uses: a decimal coordinate length when the halves pass, or the
    // logged line when they are refused. The halves must arrive at exactly the padded field
    // length, so 66 octets for P-521 are refused although a coordinate is 66 octets long.
    const struct {
        const char* name;
        CurveId curve;
        std::size_t half;
        std::string outcome;  // the coordinate length, or the error line
    } rows[] = {
        {"P-521, padded halves", CurveId::Secp521r1, 72, "66"},
        {"P-521, unpadded halves", CurveId::Secp521r1, 66, "Expected the resulting coordinates to be of length 72, found: (66, 66)."},
        {"P-224, padded halves", CurveId::Secp224r1, 32, "28"},
        {"P-256", CurveId::Prime256v1, 32, "32"},
        {"P-256, long halves", CurveId::Prime256v1, 40, "Expected the resulting coordinates to be of length 32, found: (40, 40)."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::LogCapture log;
        // The halves start at 1 and at 0x80, so swapping x and y would show in the octets.
        auto product = check_point_multiplication_result(host_counting(row.half, 1), host_counting(row.half, 0x80), row.curve);
        if (!product) {
            // The returned error doesn't tell which length was wrong. The expected and found
            // lengths appear only in the error-level log line, so that is checked as well.
            EXPECT_EQ(product.error().debug(), "Provider(FunctionFailed)");
            EXPECT_TRUE(log.contains(spdlog::level::err, row.outcome));
            continue;
        }
        EXPECT_EQ(std::to_string(product->x.size()), row.outcome);
        // The expected octets restart at the same first value, which pins down that the leading
        // part is kept. For P-521 the half runs from 1 to 72 and x must be 1 to 66, so the six
        // trailing octets are the ones dropped.
        const auto expected_x = host_counting(product->x.size(), 1);
        const auto expected_y = host_counting(product->y.size(), 0x80);
        EXPECT_EQ(host_octets(product->x), host_octets(expected_x));
        EXPECT_EQ(host_octets(product->y), host_octets(expected_y));
    }
    // Halves of different lengths never pass.
    EXPECT_FALSE(check_point_multiplication_result(host_counting(32, 0), host_counting(31, 0), CurveId::Prime256v1));
}

TEST(EcdhHostSteps, PeerPointFormsDecodeToTheSameOctets) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1"),
                                                             EVP_PKEY_free);
    ASSERT_NE(peer, nullptr);
    // An uncompressed P-384 point is one lead octet and two 48-octet coordinates: 1 + 48 + 48 =
    // 97.
    Bytes uncompressed(97);
    std::size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, uncompressed.data(), uncompressed.size(),
                                              &length),
              1);
    ASSERT_EQ(length, 97u);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_secp384r1), EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
    // The point is read back through the low-level EC calls because they can write the same point
    // again in compressed form.
    ASSERT_EQ(EC_POINT_oct2point(group.get(), point.get(), uncompressed.data(), uncompressed.size(), nullptr), 1);
    // The compressed form keeps the lead octet and x only: 1 + 48 = 49.
    Bytes compressed(49);
    ASSERT_EQ(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, compressed.data(), compressed.size(),
                                 nullptr),
              49u);
    // Wraps the point in a DER OCTET STRING. The single length octet works because 97 is below
    // 128. A raw uncompressed point also begins with 0x04, so the first octet alone can't tell the
    // wrapped form from the bare one.
    Bytes der = {0x04, 97};
    der.insert(der.end(), uncompressed.begin(), uncompressed.end());
    Bytes der_compressed = {0x04, 49};
    der_compressed.insert(der_compressed.end(), compressed.begin(), compressed.end());
    // Skips the lead octet: x is octets 1 to 48 and y is octets 49 to 96.
    const Bytes x(uncompressed.begin() + 1, uncompressed.begin() + 49);
    const Bytes y(uncompressed.begin() + 49, uncompressed.end());
    // Each form has to come out as the same 97 uncompressed octets, so a compressed point needs
    // its y recovered and a coordinate pair needs the lead octet put in front.
    const PeerPoint forms[] = {uncompressed, compressed, der, der_compressed, encoding::EcCoordinates{x, y}};
    for (const auto& form : forms) {
        auto octets = decode_peer_point(CurveId::Secp384r1, form);
        ASSERT_TRUE(octets.has_value()) << octets.error().get().display();
        EXPECT_EQ(*octets, uncompressed);
    }
    Bytes off_curve = uncompressed;
    // For a given x only y and its negative lie on the curve, so changing the last bit of y moves
    // the point off it while the length and lead octet stay valid.
    off_curve.back() ^= 1;
    // The refusals fail at different stages: off the curve, empty, the right length with a lead
    // octet of zero, and a coordinate pair with x standing in for y.
    const PeerPoint refused[] = {off_curve, Bytes{}, Bytes(97, 0), encoding::EcCoordinates{x, x}};
    for (const auto& form : refused) EXPECT_FALSE(decode_peer_point(CurveId::Secp384r1, form).has_value());
    // The right point on the wrong curve is no point of it.
    EXPECT_FALSE(decode_peer_point(CurveId::Prime256v1, uncompressed).has_value());
}

TEST(EcdhHostSteps, SecretsAreCutToTheTemplateKeySize) {
    using KeyType = core::KeyType;
    const auto type = [](KeyType k) { return core::Attribute::of<T::KeyType>(k); };
    const auto size = [](std::uint64_t n) { return core::Attribute::of<T::Size>(n); };
    // Size counts octets, and a secret is only ever shortened to it. Triple-DES has the fixed
    // length 24 whatever Size says, so 48 octets with Size 16 become 24, and 20 octets are refused
    // even without a Size.
    const struct {
        const char* name;
        std::size_t secret;
        std::vector<core::Attribute> tmpl;
        std::string outcome;  // the cut length, or the error and its line
    } rows[] = {
        {"AES 16 of 32", 32, {type(KeyType::Aes), size(16)}, "16"},
        {"exactly the size", 28, {type(KeyType::GenericSecret), size(28)}, "28"},
        {"Triple-DES ignores Size", 48, {type(KeyType::Des3), size(16)}, "24"},
        {"Triple-DES without Size", 32, {type(KeyType::Des3)}, "24"},
        {"28 for 32", 28, {type(KeyType::Aes), size(32)},
         "InvalidAttributeValue(Size): The key data is not large enough to create a key of size 32"},
        {"20 for Triple-DES", 20, {type(KeyType::Des3)},
         "InvalidAttributeValue(Size): The key data is not large enough to create a key of size 24"},
        {"no key type", 32, {size(16)}, "IncompleteTemplate: Key type attribute not found during key derivation."},
        {"no size", 32, {type(KeyType::Aes)}, "IncompleteTemplate: Size attribute not found during key derivation."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::LogCapture log;
        auto secret = host_counting(row.secret, 7);
        // The cut works on the secret in place, so the result only tells success from failure and
        // the new length is read from the secret itself.
        auto cut = truncate_to_template_key_size(secret, row.tmpl);
        if (cut) {
            EXPECT_EQ(std::to_string(secret.size()), row.outcome);
            // Counting again from 7 shows that the leading octets survive and the tail is dropped.
            const auto expected = host_counting(secret.size(), 7);
            EXPECT_EQ(host_octets(secret), host_octets(expected));
            continue;
        }
        // Takes the last logged message, or an empty string if nothing was logged, so that a
        // silent failure shows up as a mismatch instead of reading from an empty list.
        const std::string line = log.records().empty() ? "" : log.records().back().message;
        EXPECT_EQ(cut.error().debug() + ": " + line, row.outcome);
        // A refused cut leaves the secret at its full length.
        EXPECT_EQ(secret.size(), row.secret);
    }
}

}  // namespace ecdh_host_steps_test
}  // namespace velmora::session
