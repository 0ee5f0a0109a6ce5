/*
 * Pins the wrap mechanism table and the rule that settles the IV from it. The first test walks the
 * rows and compares them with fixed values and with the codec's own names and numbers. The second
 * passes a caller's optional IV and a row to validate_wrap_iv: with none given the row's default
 * is sent, and a given one must be on the row's accepted list or the wrap is refused with
 * InvalidIV.
 */
#include <gtest/gtest.h>

#include "session/mechanisms/wrap_derive/wrap_mechanisms.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace wrap_mechanisms_test {

using test_support::IsError;

using codec::WrapMechanism;

// The table joins the builder's index, the error's type and the HSM's code: every index
// has its own row, in order, and the three numberings agree with the codec's.
TEST(WrapMechanismTable, EveryIndexMapsToItsTypeCodeAndIvs) {
    const struct {
        WrapMechanism index;
        core::UnwrapMechanism type;
        std::uint32_t code;
        std::optional<WrapIv> default_iv;
        // How many IVs a caller may give. Zero does not mean that none is sent: AesZeroPad accepts
        // none but has a default.
        std::size_t accepted;
    } expected[] = {
        {WrapMechanism::AesZeroPad, core::UnwrapMechanism::AesZeroPad, 0x1091, kZeroWrapIv, 0},
        {WrapMechanism::AesPkcsPad, core::UnwrapMechanism::AesPkcsPad, 0x1092, kKeyWrapDefaultIv, 1},
        {WrapMechanism::AesNoPad, core::UnwrapMechanism::AesNoPad, 0x1090, kKeyWrapDefaultIv, 1},
        {WrapMechanism::RsaAes, core::UnwrapMechanism::RsaAes, 0x1054, std::nullopt, 0},
        {WrapMechanism::RsaOaep, core::UnwrapMechanism::RsaOaep, 0x0009, std::nullopt, 0},
        {WrapMechanism::RsaPkcs, core::UnwrapMechanism::RsaPkcs, 0x0001, std::nullopt, 0},
    };
    // Fatal if the sizes differ, so a row added to the table has to be added here too.
    ASSERT_EQ(wrap_mechanism_rows().size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(std::string(codec::name_of(e.index)));
        const WrapMechanismRow& row = wrap_mechanism_row(e.index);
        EXPECT_EQ(row.index, e.index);
        EXPECT_EQ(row.type, e.type);
        EXPECT_EQ(core::name_of(row.type), codec::name_of(e.index));
        EXPECT_EQ(row.hsm_code, e.code);
        // The literal code above and the codec's number are checked separately, so changing both
        // sides together still fails.
        EXPECT_EQ(row.hsm_code, codec::wrap_mechanism_number(e.index));
        EXPECT_EQ(row.default_iv, e.default_iv);
        EXPECT_EQ(row.accepted_ivs.size(), e.accepted);
        // Runs only for AesPkcsPad and AesNoPad, whose single accepted IV is also their default.
        for (const auto& iv : row.accepted_ivs) EXPECT_EQ(iv, kKeyWrapDefaultIv);
    }
}

// For AesNoPad, eight 0xA6 bytes pass and eight zero bytes do not. Sixteen 0xA6 bytes fail for
// AesPkcsPad, so the length counts as well as the content.
TEST(ValidateWrapIv, DefaultWithoutOneAcceptedGivenOthersRefused) {
    using Bytes = std::vector<std::uint8_t>;
    const struct {
        WrapMechanism mechanism;
        // An empty vector is a given IV, not a missing one: it is refused, whereas nullopt selects
        // the default.
        std::optional<Bytes> given;
        std::optional<WrapIv> sent;  // nothing: refused
    } cases[] = {
        {WrapMechanism::AesZeroPad, std::nullopt, kZeroWrapIv},
        {WrapMechanism::AesZeroPad, Bytes(8, 0), std::nullopt},
        {WrapMechanism::AesNoPad, std::nullopt, kKeyWrapDefaultIv},
        {WrapMechanism::AesNoPad, Bytes(8, 0xA6), kKeyWrapDefaultIv},
        {WrapMechanism::AesNoPad, Bytes(8, 0), std::nullopt},
        {WrapMechanism::AesPkcsPad, Bytes(16, 0xA6), std::nullopt},
        {WrapMechanism::AesPkcsPad, Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto settled = validate_wrap_iv(c.given, wrap_mechanism_row(c.mechanism));
        EXPECT_EQ(settled.has_value(), c.sent.has_value()) << codec::name_of(c.mechanism);
        // Both are tested before either is read, so a mismatch already reported above does not
        // dereference an empty value.
        if (settled && c.sent) {
            EXPECT_EQ(*settled, *c.sent);
        }
        if (!settled) {
            EXPECT_THAT(settled, IsError(session::WrapKeyErrorKind::InvalidIV));
        }
    }
}

}  // namespace wrap_mechanisms_test
}  // namespace velmora::session
