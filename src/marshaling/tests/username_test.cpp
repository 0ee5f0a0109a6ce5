/*
 * Checks the 32-byte name field and the records built on it. new_fixed_username makes a field from
 * text and read_fixed_username takes one from a byte cursor. Both end in the same form, up to 31
 * name bytes followed by zeros, so at least one NUL always marks the end. credential_record places
 * such a field between a role byte and a 256-byte password, and the remaining tests cover padding
 * sizes and the character rule.
 */
#include "marshaling/username.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_matchers.hpp"

namespace velmora::marshaling {
namespace username_test {

using test_support::IsError;

using B = std::vector<std::uint8_t>;
using K = MarshalingErrorKind;

TEST(Username, FixedNameIsLowerCaseAndZeroFilled) {
    auto u = new_fixed_username("Key_User7");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->length(), 9u);
    // The name is lowered before it is stored, so "Key_User7" and "key_user7" give the same field.
    B expected = {'k', 'e', 'y', '_', 'u', 's', 'e', 'r', '7'};
    expected.resize(32, 0);
    EXPECT_EQ(B(u->field().begin(), u->field().end()), expected);
    EXPECT_EQ(username_to_vec(*u), (B{'k', 'e', 'y', '_', 'u', 's', 'e', 'r', '7'}));
}

TEST(Username, LengthAndNulRefusals) {
    // 31 is the longest name, which leaves the last byte of the field for a NUL. The empty name is
    // accepted here, though check_username_chars refuses it.
    EXPECT_TRUE(new_fixed_username(std::string(31, 'a')).has_value());
    EXPECT_TRUE(new_fixed_username("").has_value());
    auto too_long = new_fixed_username(std::string(32, 'a'));
    ASSERT_THAT(too_long, IsError(K::InvalidUsernameLength,
                                  "Invalid username length: 32. Maximum allowed length is: 31."));
    // An inner NUL would cut the name short when read back, "ab\0c" returning as "ab", so it is
    // refused. The explicit length keeps the NUL in the string.
    auto nul = new_fixed_username(std::string("ab\0c", 4));
    ASSERT_THAT(nul, IsError(K::NullInUsername));
}

TEST(Username, ReadFixedUsername) {
    B bop = {'b', 'o', 'p', 0};
    // Bytes after the first NUL are ignored on reading and come back as zeros, so leftover 0xFF
    // filler does not survive into the field.
    bop.resize(32, 0xFF);
    utils::ByteCursor c(bop);
    auto u = read_fixed_username(c);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(username_to_vec(*u), (B{'b', 'o', 'p'}));
    B expected = {'b', 'o', 'p'};
    expected.resize(32, 0);
    EXPECT_EQ(B(u->field().begin(), u->field().end()), expected);
    EXPECT_EQ(c.remaining(), 0u);

    B empty(32, 0);
    utils::ByteCursor ce(empty);
    EXPECT_EQ(read_fixed_username(ce)->length(), 0u);

    // Without a NUL the name would be 32 bytes long, one too many. The length error is wrapped
    // inside a conversion error, hence the check of inner() before it is followed.
    B full(32, 'x');
    utils::ByteCursor cf(full);
    auto f = read_fixed_username(cf);
    ASSERT_THAT(f, IsError(utils::ConversionError::Kind::UnexpectedValue));
    ASSERT_NE(f.error().inner(), nullptr);
    EXPECT_EQ((*f.error().inner())->debug(), "InvalidUsernameLength(32, 31)");

    B short_buf(31, 0);
    utils::ByteCursor cs(short_buf);
    auto s = read_fixed_username(cs);
    ASSERT_THAT(s, IsError(utils::ConversionError::Kind::UndersizedSlice));
    // A failed read still uses up the cursor, so the caller cannot retry from the same position.
    EXPECT_EQ(cs.remaining(), 0u);

    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a valid second byte.
    B bad_utf8 = {0xC3, 0x28, 0};
    bad_utf8.resize(32, 0);
    utils::ByteCursor cu(bad_utf8);
    EXPECT_THAT(read_fixed_username(cu).error(), IsError(utils::ConversionError::Kind::InvalidUTF8));
}

TEST(Username, CredentialRecord) {
    B password(256);
    // Running values 0 to 255 make a shifted or shortened password show up in the comparison.
    for (std::size_t i = 0; i < password.size(); ++i) password[i] = static_cast<std::uint8_t>(i);
    auto rec = credential_record(core::UserRole(core::UserRoleKind::Admin), "CO",
                                 secret_alloc::SecretVec::copy_of(password));
    ASSERT_TRUE(rec.has_value());
    // 1 role byte + 32 name bytes + 256 password bytes = 289, so the password starts at 33.
    ASSERT_EQ(rec->size(), 289u);
    const auto r = rec->as_slice();
    EXPECT_EQ(r[0], 2);  // Admin
    EXPECT_EQ(r[1], 'c');
    EXPECT_EQ(r[2], 'o');
    EXPECT_TRUE(std::all_of(r.begin() + 3, r.begin() + 33, [](auto b) { return b == 0; }));
    EXPECT_EQ(B(r.begin() + 33, r.end()), password);

    const std::vector<std::pair<core::UserRole, std::uint8_t>> roles = {
        {core::UserRoleKind::CryptoUser, 1}, {core::UserRoleKind::Admin, 2}, {core::UserRoleKind::UnactivatedAdmin, 6}};
    for (const auto& [role, type] : roles) EXPECT_EQ(hsm_user_type(role).value(), type);
    // Internal roles have no type number, so the conversion reports an error instead of picking a
    // default.
    auto internal = hsm_user_type(core::UserRole::internal("svc"));
    ASSERT_FALSE(internal.has_value());
    EXPECT_EQ(internal.error().display(),
              "Invalid user role: Cannot convert role Internal(svc) to Hsm-specific user role");

    // The password must fill its 256 bytes exactly. One of 255 is refused, not padded, and the
    // error gives the actual length first.
    auto short_pw = credential_record(core::UserRoleKind::CryptoUser, "cu", secret_alloc::SecretVec::copy_of(B(255, 1)));
    ASSERT_THAT(short_pw, IsError(K::InvalidPasswordLength));
    EXPECT_EQ(short_pw.error().first(), 255u);
    EXPECT_EQ(short_pw.error().second(), 256u);
}

TEST(Username, LoginPaddingNeverUnderflows) {
    struct Row {
        std::size_t len;
        bool block;
        std::optional<std::size_t> padding;
    };
    // Padding fills up to 484 bytes, or 228 with the flag set: 484 - 1 = 483 and 228 - 0 = 228.
    // One byte over the limit must be an error, since the unsigned subtraction would otherwise
    // wrap to a huge size.
    const std::vector<Row> rows = {
        {1, false, 483}, {484, false, 0}, {485, false, std::nullopt},
        {228, true, 0},  {229, true, std::nullopt}, {0, true, 228},
    };
    for (const auto& r : rows) {
        auto p = login_padding_length(r.len, r.block);
        ASSERT_EQ(p.has_value(), r.padding.has_value()) << r.len;
        if (r.padding) EXPECT_EQ(*p, *r.padding);
        else EXPECT_EQ(p.error(), 0x4000021Cu);
    }
}

TEST(Username, CharacterCheck) {
    EXPECT_TRUE(check_username_chars("crypto_user1"));
    EXPECT_FALSE(check_username_chars("crypto-user"));
    EXPECT_FALSE(check_username_chars(""));
    // A trailing newline gets its own case because some regex dialects let "$" match just before
    // it.
    EXPECT_FALSE(check_username_chars("user\n"));
    // A mismatch returns the caller's own message, while a pattern that does not compile comes
    // back as an error starting with "UX000: " and not as an exception.
    EXPECT_EQ(check_with_pattern("^a$", "b", "nope").error(), "nope");
    auto bad = check_with_pattern("(", "x", "nope");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("UX000: "));
}

}  // namespace username_test
}  // namespace velmora::marshaling
