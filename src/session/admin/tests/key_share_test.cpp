// Sharing on one connection without an HSM: what each HSM return code of the share answer
// becomes, and which listed user types fit a required one.

#include "session/admin/admin_errors.hpp"
#include "session/admin/key_share.hpp"

#include <gtest/gtest.h>

namespace velmora::session {
namespace key_share_test {

// The error's kind, and the kind of the building block it carries, if any.
std::string shape(const session::KeyShareError& e) {
    // Joins the error's name with that of its payload by a slash, so a DeviceError payload named
    // Throttled gives "Device/Throttled". payload_as is null for a payload of another type, so the
    // ifs that don't match add nothing and an error without a building block keeps its bare name.
    std::string out(e.name());
    if (const auto* p = e.payload_as<core::ProviderError>()) out += "/" + std::string(p->name());
    if (const auto* d = e.payload_as<core::DeviceError>()) out += "/" + std::string(d->name());
    if (const auto* k = e.payload_as<core::KeyUsageError>()) out += "/" + std::string(k->name());
    if (const auto* a = e.payload_as<core::AuthenticationError>()) out += "/" + std::string(a->name());
    return out;
}

TEST(KeyShareTest, FirmwareAnswers) {
    // Different codes may end in one shape, as 208 and 168 both do with KeyNotFound, so the table
    // fixes the outcome for each code, not a one-to-one mapping.
    const struct {
        std::uint32_t code;
        std::string shape;
        std::string text;  // empty: not compared
    } cases[] = {
        {192, "KeySharedWithMaxUsers", "Key shared with the maximum number of Crypto Users"},
        {193, "Provider/FunctionFailed", ""},
        {152, "Device/DeviceError", ""},
        {160, "Authentication/UserNotLoggedIn", ""},
        {198, "KeyUsage/InadequateKeyPermissions", ""},
        {208, "KeyUsage/KeyNotFound", ""},
        {168, "KeyUsage/KeyNotFound", ""},
        {129, "InvalidInput", "Invalid Input provided for the operation"},
        {172, "Provider/InternalError", ""},
        {187, "Device/Throttled", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto firmware = core::map_firmware_error(c.code);
        // Each listed code must map to an error before its error value is read; ASSERT leaves the
        // whole test at the first code that does not, and the trace names it.
        ASSERT_FALSE(firmware.has_value());
        const auto error = key_share_error_from_firmware_error(firmware.error());
        EXPECT_EQ(shape(error), c.shape);
        if (!c.text.empty()) {
            EXPECT_EQ(error.display(), c.text);
        }
    }
}

TEST(KeyShareTest, ConnectionLookupFailures) {
    using K = provider::GetHsmConnectionErrorKind;
    // Both disconnected kinds fold into one Device error, while NoMatchingHsmFound becomes an
    // internal provider error whose display text must equal the lookup's.
    const struct {
        K kind;
        std::string shape;
    } cases[] = {
        {K::ProviderDisconnected, "Device/Disconnected"},
        {K::HsmDisconnected, "Device/Disconnected"},
        {K::NoMatchingHsmFound, "Provider/InternalError"},
    };
    for (const auto& c : cases) {
        const provider::GetHsmConnectionError lookup(c.kind);
        const auto converted = key_share_error_from_connection_lookup(lookup);
        EXPECT_EQ(shape(converted), c.shape) << lookup.display();
        if (c.kind == K::NoMatchingHsmFound) {
            EXPECT_EQ(converted.display(), lookup.display()) << "the lookup's own text";
        }
    }
}

TEST(KeyShareTest, ListedTypesThatFitTheRequiredOne) {
    using codec::UserType;
    // The fit is more than equality of numbers: an officer fits both 2 and 3, a PCO fits 2 but not
    // 6, and a QX_2FA_CRYPTO_USER fits 4 but not 1. A change to the matching rule has to keep the
    // refusals as well as the matches.
    const struct {
        UserType listed;
        std::uint32_t required;
        bool fits;
    } cases[] = {
        {UserType::QX_CRYPTO_USER, 1, true},          {UserType::QX_CRYPTO_OFFICER, 2, true},
        {UserType::QX_CRYPTO_PCO, 2, true},           {UserType::QX_CRYPTO_OFFICER, 3, true},
        {UserType::QX_CRYPTO_USER, 2, false},         {UserType::QX_CRYPTO_OFFICER, 1, false},
        {UserType::QX_2FA_CRYPTO_USER, 1, false},     {UserType::QX_2FA_CRYPTO_USER, 4, true},
        {UserType::QX_CRYPTO_PRE_OFFICER, 2, false},  {UserType::QX_CRYPTO_PCO, 6, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(share_user_type_fits(c.listed, c.required), c.fits)
            << static_cast<int>(c.listed) << " for " << c.required;
    }
    EXPECT_EQ(share_word(ShareOperation::Share), "share");
    EXPECT_EQ(share_word(ShareOperation::Unshare), "unshare");
}

}  // namespace key_share_test
}  // namespace velmora::session
