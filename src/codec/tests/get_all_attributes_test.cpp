/*
 * Tests how a key's attributes are requested and how the HSM's binary answer becomes typed
 * attributes. The exchange has two steps: one opcode asks for the size of the values, the other
 * fetches them, and the opcode of the answer decides which variant the parser returns. Small
 * helpers assemble answers byte by byte, so the tests can state records rather than offsets. The
 * outcome depends on the damage: broken framing or invalid key data fails the whole answer,
 * whereas records that merely cannot be converted are left out and may be counted in
 * not_converted.
 */
#include "codec/get_all_attributes.hpp"

#include <gtest/gtest.h>

#include <string>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "marshaling/requests/tests/payload_view.hpp"
#include "support/error_matchers.hpp"

namespace velmora::codec {
namespace get_all_attributes_test {

using test_support::IsError;

using core::Attribute;
using FK = core::FirmwareErrorKind;
using T = core::AttributeTag;
using B = std::vector<std::uint8_t>;
using marshaling::testing::view_payload;

constexpr std::uint32_t kResultSize = 183;

B str(const std::string& s) { return B(s.begin(), s.end()); }
B u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// One binary record: type, length field, value bytes (the length field is what the HSM
// wrote; fixed-size kinds do not use it).
B rec(std::uint32_t type, const B& value, std::optional<std::uint32_t> length = std::nullopt) {
    return cat({u32(type), u32(length.value_or(static_cast<std::uint32_t>(value.size()))), value});
}
// Entries inside a nested template hold their value as decimal text, such as "31\n" for key type
// 31, whereas top-level records hold raw bytes.
B text_entry(std::uint32_t type, const std::string& v) { return cat({u32(type), u32(static_cast<std::uint32_t>(v.size())), str(v)}); }

// Records start at offset 32, after 16 bytes of header, 8 more bytes, the record count and a last
// word. `code` fills the first word of the payload and is separate from header.status, which the
// tests set on their own.
marshaling::HsmResponse values_answer(const std::vector<B>& records, std::uint32_t code = 0, std::uint16_t opcode = 0x22) {
    B p = cat({u32(code), u32(0), u32(0), u32(0), B(8, 0), u32(static_cast<std::uint32_t>(records.size())), u32(0)});
    for (const auto& r : records) p.insert(p.end(), r.begin(), r.end());
    marshaling::HsmResponse resp;
    resp.header.opcode = opcode;
    resp.payload = std::move(p);
    return resp;
}

// ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty result
// returned; reading *r without a value would be undefined.
AllAttributes values_of(const std::vector<B>& records) {
    auto r = process_get_all_attributes_response(values_answer(records));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    if (!r) return {};
    return std::get<AllAttributes>(*r);
}

// Braces fix the evaluation order from left to right, so the tag is read before the attribute is
// moved from.
AllAttributesEntry e(Attribute a) { return {a.tag(), std::move(a)}; }

// The uncompressed form takes 65 bytes: a leading 0x04 and two 32-byte coordinates. The generator
// belongs to the group, so it must be copied out before EC_GROUP_free.
B p256_generator() {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    B raw(65);
    EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, raw.data(), raw.size(), nullptr);
    EC_GROUP_free(g);
    return raw;
}
const B kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

TEST(GetAllAttributesRequest, SizeQueryAndValues) {
    auto size = create_get_all_attributes_request(5, 0x42, false, 0);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->header().opcode, 0x21);
    EXPECT_EQ(view_payload(B(size->payload().begin(), size->payload().end())).out_lens,
              (std::vector<std::uint16_t>{20}));
    auto values = create_get_all_attributes_request(5, 0x42, true, 100);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->header().opcode, 0x22);
    // 100 bytes of values need 132 in all, since 32 precede the records: 20 go to the first buffer
    // and 12 + 100 to the second.
    EXPECT_EQ(view_payload(B(values->payload().begin(), values->payload().end())).out_lens,
              (std::vector<std::uint16_t>{20, 112}));
}

TEST(GetAllAttributesResponse, ShapesAndStatuses) {
    marshaling::HsmResponse size;
    // Status 183 is no failure for a size query: the size is still read from the word after the 16
    // header bytes, here 0x1000 or 4096.
    size.header.status = kResultSize;
    size.header.opcode = 0x21;
    size.payload = cat({u32(kResultSize), u32(0), u32(0), u32(0), u32(0x1000)});
    EXPECT_EQ(std::get<std::uint32_t>(*process_get_all_attributes_response(size)), 4096u);

    auto wrong_opcode = values_answer({});
    wrong_opcode.header.opcode = 0x13;
    EXPECT_THAT(process_get_all_attributes_response(wrong_opcode), IsError(FK::HsmResponseProcessing));
    // A failing status does not change the outcome, because the opcode is checked first.
    wrong_opcode.header.status = 0x30000080;
    EXPECT_THAT(process_get_all_attributes_response(wrong_opcode), IsError(FK::HsmResponseProcessing));

    EXPECT_EQ(values_of({}), AllAttributes{});
    EXPECT_THAT(process_get_all_attributes_response(values_answer({}, 153)), IsError(FK::TooManyRecords));
    auto failed = values_answer({});
    failed.header.status = 0x30000080;
    EXPECT_THAT(process_get_all_attributes_response(failed), IsError(FK::FunctionFailed));
    // A record cut short fails the whole answer.
    auto cut = values_answer({rec(0x003, str("label"))});
    cut.payload.pop_back();
    EXPECT_THAT(process_get_all_attributes_response(cut), IsError(FK::HsmResponseProcessing));
}

TEST(GetAllAttributesResponse, Records) {
    // Values are normalised on the way: the label and the id lose their trailing zero bytes, while
    // the exponent 00 01 00 01 loses only its leading zero and becomes 1, 0, 1. Nine records give
    // eight entries, in the order of the answer.
    const auto all = values_of({
        rec(0x001, {1}, 4),  // a one-byte kind consumes one byte, whatever its length field says
        rec(0x109, {0xFF}),
        rec(0x000, {1}),
        rec(0x180, B(10, 7)),
        rec(0x003, {0x41, 0x42, 0, 0}),
        rec(0x102, {9, 0}),
        rec(0x161, u32(32)),
        rec(0x122, {0, 1, 0, 1}),
        rec(0xF000000D, {2}),
    });
    const std::vector<AllAttributesEntry> expected = {
        e(Attribute::of<T::Token>(true)),
        e(Attribute::of<T::SignRecover>(false)),
        {T::ObjectClass, std::nullopt},  // class 1: Unknown, logged
        e(Attribute::of<T::Label>("AB")),
        e(Attribute::of<T::Id>(B{9})),
        e(Attribute::of<T::Size>(32)),
        e(Attribute::of<T::PublicExponent>(core::BigEndianUnsignedBigInteger::from_vec({1, 0, 1}))),
        e(Attribute::of<T::ManageKeyQuorumValue>(2)),
    };
    EXPECT_EQ(all.attributes, expected);
    EXPECT_EQ(all.not_converted, 1u);  // the EcParams record

    // Flags are not all equally strict: 0xFF was read as false for SignRecover above, but 2 for
    // Token fails the answer.
    auto bad_flag = process_get_all_attributes_response(values_answer({rec(0x001, {2})}));
    EXPECT_THAT(bad_flag, IsError(FK::HsmResponseProcessing));
}

TEST(GetAllAttributesResponse, NestedTemplates) {
    const B nested = cat({u32(0), u32(2), u32(0), text_entry(0x001, "1\n"), text_entry(0x100, "31\n")});
    const auto with_template = values_of({rec(0x40000211, nested)});
    ASSERT_EQ(with_template.attributes.size(), 1u);
    EXPECT_EQ(*with_template.attributes[0].value,
              Attribute::of<T::WrapTemplate>({Attribute::of<T::Token>(true), Attribute::of<T::KeyType>(core::KeyType::Aes)}));

    // An entry of a type answers do not carry drops the whole template (counted).
    const B unknown = cat({u32(0), u32(1), u32(0), text_entry(0x181, "x")});
    const auto dropped = values_of({rec(0x40000212, unknown)});
    EXPECT_TRUE(dropped.attributes.empty());
    EXPECT_EQ(dropped.not_converted, 1u);

    // A value that does not decode drops only its entry.
    const B bad_value = cat({u32(0), u32(2), u32(0), text_entry(0x001, "7"), text_entry(0x002, "1")});
    EXPECT_EQ(*values_of({rec(0x40000212, bad_value)}).attributes[0].value,
              Attribute::of<T::UnwrapTemplate>({Attribute::of<T::Private>(true)}));
}

// The key type decides what records 0x120 and 0x121 mean: modulus and bit length for RSA, point
// and curve for EC, while for ML-DSA 0x121 holds the parameter set. Completion therefore has to
// wait for later records, as the row with the point ahead of the curve shows, and it appends its
// entries in a fixed order.
TEST(GetAllAttributesResponse, KeyCompletion) {
    const B point = p256_generator();
    // 0x41 is 65, the length of the point. The DER form and the raw point both begin with 0x04, so
    // the first byte alone cannot tell them apart.
    const B der_point = cat({{0x04, 0x41}, point});
    struct Row {
        const char* name;
        std::vector<B> records;
        std::vector<AllAttributesEntry> tail;  // what completion appends after the KeyType entry
        std::uint32_t not_converted;
    };
    const auto ec = rec(0x100, {3});
    // An EC point without its curve vanishes uncounted, whereas the two records that mean nothing
    // for an AES key are counted.
    const std::vector<Row> rows = {
        {"EC curve from ModulusBits", {ec, rec(0x121, u32(415))}, {e(Attribute::of<T::EcParams>(kP256Oid))}, 0},
        {"EC point already DER", {ec, rec(0x121, u32(415)), rec(0x120, der_point)},
         {e(Attribute::of<T::EcParams>(kP256Oid)), e(Attribute::of<T::EcPoint>(der_point))}, 0},
        {"raw EC point gets DER-encoded", {ec, rec(0x120, point), rec(0x121, u32(415))},
         {e(Attribute::of<T::EcParams>(kP256Oid)), e(Attribute::of<T::EcPoint>(der_point))}, 0},
        {"EC without ModulusBits drops the point", {ec, rec(0x120, point)}, {}, 0},
        {"RSA modulus and bits",
         {rec(0x100, {0}), rec(0x121, u32(2048)), rec(0x120, {0, 0xC1, 0x01})},
         {e(Attribute::of<T::Modulus>(core::BigEndianUnsignedBigInteger::from_vec({0xC1, 0x01}))),
          e(Attribute::of<T::ModulusBits>(2048))},
         0},
        {"ML-DSA parameter set", {rec(0x100, {49}), rec(0x121, u32(5))},
         {e(Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa87))}, 0},
        {"AES key with modulus records", {rec(0x100, {31}), rec(0x120, {1}), rec(0x121, u32(1))}, {}, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto all = values_of(r.records);
        // Each row puts the key type first, so its entry is skipped; the size check keeps begin()
        // + 1 within the vector.
        ASSERT_GE(all.attributes.size(), 1u);
        EXPECT_EQ(std::vector<AllAttributesEntry>(all.attributes.begin() + 1, all.attributes.end()), r.tail);
        EXPECT_EQ(all.not_converted, r.not_converted);
    }
    // An unknown curve number, an unknown parameter set and a malformed point fail the answer
    // instead of being dropped.
    for (const auto& bad : {std::vector<B>{ec, rec(0x121, u32(999))}, std::vector<B>{rec(0x100, {49}), rec(0x121, u32(4))},
                            std::vector<B>{ec, rec(0x121, u32(415)), rec(0x120, {0x02, 1, 2})}}) {
        EXPECT_THAT(process_get_all_attributes_response(values_answer(bad)), IsError(FK::HsmResponseProcessing));
    }
}

}  // namespace get_all_attributes_test
}  // namespace velmora::codec
