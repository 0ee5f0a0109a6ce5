/*
 * Checks the validator for attribute templates and the small table and range checks that go with
 * it. Templates are built as bytes from entry, cat and nested, then given to validate_template
 * with a mode, which answers with an entry count or a return code. The mode matters because the
 * same template can pass in one and fail in another: per the row names, 0x40 is search, 0x04
 * generate and 0x02 import. Attribute values are mostly decimal text, whose parsing has a test of
 * its own.
 */
#include "marshaling/template_validation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "marshaling/request_checks.hpp"

namespace velmora::marshaling {
namespace template_validation_test {

using B = std::vector<std::uint8_t>;

// One template entry: big-endian type, big-endian length, value bytes.
B entry(std::uint32_t type, const std::string& value) {
    // Eight header bytes precede the value, high byte first. entry(0x000, "3\n") gives a type of
    // four zero bytes, the length 0, 0, 0, 2, then '3' and the newline, 10 bytes in all.
    B out = {static_cast<std::uint8_t>(type >> 24), static_cast<std::uint8_t>(type >> 16),
             static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(value.size() >> 24), static_cast<std::uint8_t>(value.size() >> 16),
             static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A nested template value: 12-byte prefix with the count second, then the entries.
std::string nested(std::uint32_t count, const B& entries) {
    std::string s(12, '\0');
    // Byte 7 is the low byte of the second big-endian word, so only counts below 256 can be
    // written here. The count is independent of the entries, which lets a row claim more entries
    // than it supplies.
    s[7] = static_cast<char>(count);
    s.append(entries.begin(), entries.end());
    return s;
}

// A set count means the template must pass with that many entries. Otherwise it must be refused,
// and only then is `code` looked at.
struct Row {
    const char* name;
    B tmpl;
    std::uint8_t mode;
    std::optional<std::uint32_t> count;  // nullopt: refused with `code`
    ReturnCode code = 0;
};

TEST(TemplateValidation, Rules) {
    const auto priv = entry(0x000, "3\n");
    const auto pub = entry(0x000, "2\n");
    const auto secret = entry(0x000, "4\n");
    // The count covers top-level entries only: a secret class plus an empty wrap template gives 2,
    // and so does one whose unwrap template holds two entries of its own. Repeated untracked
    // attributes each count, giving 3 for a class and two 0x300 entries. Refusals use two codes,
    // 0x81 and 0x4000021C, and which one applies depends on the rule: a second class gives 0x81, a
    // second 0x80000002 gives 0x4000021C. A new row needs the exact code.
    const std::vector<Row> rows = {
        {"private key, sensitive 0", cat({priv, entry(0x103, "0\n")}), 0x04, std::nullopt, 0x4000021C},
        {"private key, sensitive 1", cat({priv, entry(0x103, "1\n")}), 0x04, 2},
        {"public key, extractable 0", cat({pub, entry(0x162, "0\n")}), 0x02, std::nullopt, 0x4000021C},
        {"private key, extractable 2", cat({priv, entry(0x162, "2\n")}), 0x02, std::nullopt, 0x4000021C},
        {"class twice", cat({priv, priv}), 0x04, std::nullopt, 0x81},
        {"0x80000002 twice", cat({priv, entry(0x80000002, "a"), entry(0x80000002, "b")}), 0x04, std::nullopt,
         0x4000021C},
        {"m_value: and 0xF000000D", cat({priv, entry(0x80000000, "m_value:xxxx"), entry(0xF000000D, "1")}), 0x40,
         std::nullopt, 0x81},
        {"users: and m_value: are different kinds",
         cat({entry(0x80000000, "users:\0\0"), entry(0x80000000, "m_value:1234")}), 0x40, 2},
        {"untracked attribute repeats", cat({priv, entry(0x300, "x"), entry(0x300, "y")}), 0x04, 3},
        {"unwrap template: key type 31 with class 3",
         cat({secret, entry(0x40000212, nested(2, cat({entry(0x100, "31\n"), entry(0x000, "3\n")})))}), 0x04,
         std::nullopt, 0x81},
        {"unwrap template: class 4, value length 32",
         cat({secret, entry(0x40000212, nested(2, cat({entry(0x000, "4\n"), entry(0x161, "32\n")})))}), 0x04, 2},
        {"unwrap template: value length 0",
         cat({secret, entry(0x40000212, nested(2, cat({entry(0x000, "4\n"), entry(0x161, "0\n")})))}), 0x04,
         std::nullopt, 0x81},
        {"unwrap template: value length 801",
         cat({secret, entry(0x40000212, nested(2, cat({entry(0x000, "4\n"), entry(0x161, "801\n")})))}), 0x04,
         std::nullopt, 0x81},
        {"wrap template: never extractable",
         cat({secret, entry(0x40000211, nested(1, entry(0x164, "1\n")))}), 0x04, std::nullopt, 0x81},
        {"wrap template: empty", cat({secret, entry(0x40000211, nested(0, {}))}), 0x04, 2},
        {"wrap 0 with a wrap template", cat({secret, entry(0x106, "0\n"), entry(0x40000211, nested(0, {}))}), 0x04,
         std::nullopt, 0x4000021C},
        {"search mode without class", cat({entry(0x003, "label"), entry(0x001, "1\n")}), 0x40, 2},
        {"no class outside search", entry(0x003, "label"), 0x04, std::nullopt, 0x4000021C},
        {"empty template, search", B{}, 0x40, 0},
        {"empty template, generate", B{}, 0x04, std::nullopt, 0x4000021C},
        {"class 5", entry(0x000, "5\n"), 0x04, std::nullopt, 0x4000021C},
        {"RSA public exponent 0", cat({pub, entry(0x122, "0\n")}), 0x02, std::nullopt, 0x4000021C},
        {"EC public exponent 0", cat({pub, entry(0x100, "3\n"), entry(0x122, "0\n")}), 0x02, 3},
        {"private attribute 0", cat({secret, entry(0x002, "0\n")}), 0x04, std::nullopt, 0x4000021C},
        {"local 0 when generating", cat({secret, entry(0x163, "0\n")}), 0x04, std::nullopt, 0x4000021C},
        {"local 0 when importing", cat({secret, entry(0x163, "0\n")}), 0x02, 2},
        {"value ending in NUL", cat({entry(0x000, std::string("3\0", 2)), entry(0x103, "1")}), 0x04, 2},
        {"truncated entry", B{0, 0, 0, 0, 0, 0, 0, 9, '3'}, 0x40, std::nullopt, 0x4000021C},
        {"nested count beyond its value", cat({secret, entry(0x40000211, nested(3, entry(0x000, "4\n")))}), 0x04,
         std::nullopt, 0x81},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = validate_template(r.tmpl, r.mode);
        // This has to stop the test on a mismatch, since the lines below read the value or the
        // error according to r.count. It ends the whole test, so later rows do not run.
        ASSERT_EQ(got.has_value(), r.count.has_value()) << (got ? 0u : got.error());
        if (r.count) {
            EXPECT_EQ(*got, *r.count);
        } else {
            EXPECT_EQ(got.error(), r.code);
        }
    }
}

TEST(TemplateValidation, DecimalText) {
    // A newline or NUL ends the number and what follows a NUL is ignored, so "12\0x" is 12, while
    // letters straight after the digits are refused. At least one digit is required. A number too
    // large is not an error but becomes 2147483647, the largest signed 32-bit value. The explicit
    // length 4 keeps the NUL inside the string.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rows = {
        {"12\n", 12}, {"12", 12}, {std::string("12\0x", 4), 12}, {"12ab", std::nullopt},
        {"", std::nullopt}, {"\n", std::nullopt}, {"-1", std::nullopt}, {"99999999999", 2147483647},
    };
    for (const auto& [text, want] : rows) {
        auto got = parse_decimal_text(B(text.begin(), text.end()));
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) EXPECT_EQ(*got, *want);
        else EXPECT_EQ(got.error(), 0x44400084u);
    }
}

TEST(RequestChecks, Tables) {
    // Types without a digest size answer 0 instead of failing, so a caller has to treat 0 as "no
    // size" and not as a length.
    EXPECT_EQ(hash_type_digest_size(6), 0u);
    EXPECT_EQ(hash_type_digest_size(9), 32u);
    EXPECT_EQ(hash_type_digest_size(12), 0u);
    EXPECT_FALSE(digest_length_is_valid(24));
    EXPECT_TRUE(digest_length_is_valid(0));
    // Zero means the length fits. The key length is judged together with the first argument: 1184
    // passes with 3, while 800 gives 129, the same value as 0x81, with 3 and with 2.
    EXPECT_EQ(mlkem_public_key_length_check(3, 1184), 0u);
    EXPECT_EQ(mlkem_public_key_length_check(3, 800), 129u);
    EXPECT_EQ(mlkem_public_key_length_check(2, 800), 129u);
    EXPECT_TRUE(is_key_class(0xFFFFFFFF));
    EXPECT_FALSE(is_key_class(5));
    EXPECT_FALSE(is_key_class(1));
    EXPECT_FALSE(is_not_low_type(6));
    EXPECT_TRUE(is_not_low_type(0));
    EXPECT_TRUE(is_supported_key_type(49));
    EXPECT_FALSE(is_supported_key_type(2));
    // Both arguments must match: changing either the 23 or the last digit of the code turns the
    // answer to false.
    EXPECT_TRUE(is_incomplete_key_creation(23, 0x30000081));
    EXPECT_FALSE(is_incomplete_key_creation(23, 0x30000080));
    EXPECT_FALSE(is_incomplete_key_creation(14, 0x30000081));
    // Masking works in place and clears the top two bits: 0xC0000001 becomes 1, while 0x3FFFFFFF,
    // which has only the low 30 bits set, stays as it is.
    std::vector<std::uint32_t> handles = {0xC0000001, 0x3FFFFFFF};
    mask_handles(handles);
    EXPECT_EQ(handles, (std::vector<std::uint32_t>{1, 0x3FFFFFFF}));
}

TEST(RequestChecks, KeyHashArgument) {
    auto arg = [](std::uint8_t kind, std::uint8_t hash, std::uint16_t len) {
        // Bytes not set here stay zero. The length is little-endian at bytes 8-9, so 1100 (0x044C)
        // is stored as 0x4C, 0x04.
        std::array<std::uint8_t, 16> a{};
        a[0] = kind;
        a[1] = hash;
        a[8] = static_cast<std::uint8_t>(len);
        a[9] = static_cast<std::uint8_t>(len >> 8);
        return a;
    };
    // The longest accepted length depends on the hash: 1100 for hash 9 and 2047 for hash 8. Kind 1
    // is refused with hash 8 even at length 10, and kind 0 passes at 2048 because its length is
    // not judged.
    EXPECT_FALSE(key_hash_argument_is_valid(arg(2, 9, 1101)));
    EXPECT_TRUE(key_hash_argument_is_valid(arg(2, 9, 1100)));
    EXPECT_TRUE(key_hash_argument_is_valid(arg(2, 8, 2047)));
    EXPECT_FALSE(key_hash_argument_is_valid(arg(2, 8, 2048)));
    EXPECT_FALSE(key_hash_argument_is_valid(arg(1, 8, 10)));
    EXPECT_TRUE(key_hash_argument_is_valid(arg(0, 0, 2048)));  // no argument
}

TEST(RequestChecks, HandlesCutTo27BitsAreRefusedWhenTheyWouldChange) {
    // 0x07FFFFFF is 2^27 - 1, the largest handle that fits. The check must see the full 64-bit
    // value: 0x100000005 cut to 27 or even 32 bits would be 5, and the record would name a
    // different object.
    EXPECT_EQ(handle_for_27_bit_record(0x07FFFFFF).value(), 0x07FFFFFFu);
    EXPECT_EQ(handle_for_27_bit_record(0x08000000).error(), 0x4000021Cu);
    EXPECT_EQ(handle_for_27_bit_record(0x100000005ULL).error(), 0x4000021Cu);
}

}  // namespace template_validation_test
}  // namespace velmora::marshaling
