/*
 * Builds object requests and feeds hand-made answers to the matching parsers, then compares
 * opcodes, buffer lengths, payload bytes, decoded values and error kinds. Small byte helpers
 * assemble payloads field by field, most of them big-endian. Failure can be signalled at two
 * levels: the status of the response itself and a code in the first word of its payload, so
 * several tests vary one while the other stays 0. The larger tests run rows of a local table, and
 * size limits are probed one byte or one unit past the edge.
 */
#include "codec/object_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "marshaling/requests/tests/payload_view.hpp"
#include "support/error_matchers.hpp"

namespace velmora::codec {
namespace object_commands_test {

using test_support::IsError;

using core::Attribute;
using FK = core::FirmwareErrorKind;
using T = core::AttributeTag;
using B = std::vector<std::uint8_t>;
using marshaling::testing::be;
using marshaling::testing::view_payload;

// Found as the outer status or as the code inside the payload, this value does not fail the find
// parsers: the handles are still read as a full answer.
constexpr std::uint32_t kResultSize = 183;
constexpr std::uint32_t kTooManyRecords = 153;

// Puts the high byte first, so u32(0x0102) gives {0, 0, 1, 2}.
B u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
// The high word goes first, which keeps all eight bytes in big-endian order: u64(0x11) is seven
// zero bytes and then 0x11.
B u64(std::uint64_t v) {
    B out = u32(static_cast<std::uint32_t>(v >> 32));
    const B lo = u32(static_cast<std::uint32_t>(v));
    out.insert(out.end(), lo.begin(), lo.end());
    return out;
}
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Sixteen bytes: the inner code at offset 0, two zero words, and the size word at offset 12.
// Parsers that need more than this head are tested with payloads cut just below their own minimum.
B response_header(std::uint32_t code, std::uint32_t buffer_size = 0) { return cat({u32(code), u32(0), u32(0), u32(buffer_size)}); }
// Sets the outer status, which is separate from the code that response_header writes into the
// payload. A test of the inner code must therefore leave this one at 0.
marshaling::HsmResponse answer(std::uint32_t status, B payload) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.payload = std::move(payload);
    return r;
}
B payload_of(const marshaling::RequestPacket& r) { return B(r.payload().begin(), r.payload().end()); }

// A find-objects answer: response header, count, 4 bytes, then `handles`.
B find_answer(std::uint32_t code, std::uint32_t found, const std::vector<std::uint64_t>& handles, std::size_t cut = 0) {
    // The fixed part is 16 + 4 + 4 = 24 bytes, which is why a payload of 23 bytes is the largest
    // that cannot hold it. The count is given by the caller and need not match the number of
    // handles.
    B out = cat({response_header(code), u32(found), u32(0)});
    for (auto h : handles) {
        const B b = u64(h);
        out.insert(out.end(), b.begin(), b.end());
    }
    // Drops bytes from the tail while the count stays as it was, so the payload claims more than
    // it holds. The cut must not exceed the built size, because the unsigned subtraction would
    // wrap to a huge length.
    out.resize(out.size() - cut);
    return out;
}

TEST(FindObjectsResponse, Answers) {
    // A row expects either handles or an error. The error field is read when handles is nullopt,
    // and its default covers the malformed payloads, so rows name a kind just where a status or
    // code is being mapped.
    struct Row {
        const char* name;
        std::uint32_t status;
        B payload;
        std::uint64_t max;
        std::optional<std::vector<std::uint64_t>> handles;  // nullopt: fails with `error`
        FK error = FK::HsmResponseProcessing;
    };
    // 1100 handles take 8800 bytes, the size of the second output buffer checked in the request
    // test below.
    std::vector<std::uint64_t> many(1100, 7);
    // The short row has 24 + 3 * 8 - 1 = 47 bytes, so the third handle is incomplete and the whole
    // answer fails instead of giving two handles. The row with 5000 found expects the 1100 handles
    // that were asked for: a larger count is limited by the maximum, not treated as malformed.
    const std::vector<Row> rows = {
        {"result size status reads as a full answer", kResultSize, find_answer(0, 3, {1, 2, 3}), 1100,
         std::vector<std::uint64_t>{1, 2, 3}},
        {"one byte short", 0, find_answer(0, 3, {1, 2, 3}, 1), 1100, std::nullopt},
        {"more found than asked for", 0, find_answer(0, 5000, many), 1100, many},
        {"23 bytes", 0, B(23, 0), 1100, std::nullopt},
        {"failing status", 0x30000080, find_answer(0, 0, {}), 1100, std::nullopt, FK::FunctionFailed},
        // The record's own response code is mapped too: a failure is never an empty success.
        {"failing inner code", 0, find_answer(kTooManyRecords, 0, {}), 1100, std::nullopt, FK::TooManyRecords},
        {"inner result size is a full answer", 0, find_answer(kResultSize, 1, {9}), 1100, std::vector<std::uint64_t>{9}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto h = process_find_objects_response(answer(r.status, r.payload), r.max);
        if (r.handles) {
            // A failed assertion leaves the test function and skips the remaining rows. It has to
            // come before the dereference below, which needs a value.
            ASSERT_TRUE(h.has_value()) << h.error().display();
            EXPECT_EQ(*h, *r.handles);
        } else {
            EXPECT_THAT(h, IsError(r.error));
        }
    }
}

// Covers how the arguments land in the packet and which error each kind of bad input gives.
TEST(FindObjectsRequest, TemplateAndMaximum) {
    auto req = create_find_objects_request(5, 3, {Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey)}, {},
                                           std::nullopt);
    ASSERT_TRUE(req.has_value()) << req.error().display();
    EXPECT_EQ(req->header().opcode, 0xCD);
    const auto v = view_payload(payload_of(*req));
    // The second argument of the builder travels in the first four bytes of the first input
    // buffer.
    EXPECT_EQ(be(v.inputs[0], 0, 4), 3u);
    // One attribute becomes twelve bytes, three big-endian words, in an input buffer of its own.
    EXPECT_EQ(v.inputs[1], cat({u32(0), u32(2), u32(32)}));
    // 24 bytes hold the fixed part of the answer. With no maximum given, the handle buffer is 8800
    // bytes, room for 1100 handles of eight bytes.
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24, 8800}));

    // 2^32 is the first value that does not fit in 32 bits. It must be refused, since cutting it
    // down would turn it into a maximum of 0.
    auto too_many = create_find_objects_request(5, 0, {}, {}, std::uint64_t{1} << 32);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().display(), "UX000: Failed to convert 4294967296 to u32");

    // The explicit length 2 keeps the NUL inside the string; building it from the literal alone
    // would stop at "a" and the label would no longer hold the byte under test.
    auto bad = create_find_objects_request(5, 0, {Attribute::of<T::Label>(std::string("a\0", 2))}, {}, std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad, IsError(codec::CreateFindObjectsRequestErrorKind::InvalidAttribute,
                             "Invalid attribute for Ark1. Attribute: Label, Error: UX000: Failed to create Attribute request."));
    // An attribute that fails inside a nested template gets a different kind from one in the main
    // template, so a caller can tell which of the two was wrong.
    SubTemplateMap nested;
    nested[SubTemplateKind::UnwrapTemplate] = {Attribute::of<T::Issuer>({})};
    auto bad_nested = create_find_objects_request(5, 0, {}, nested, std::nullopt);
    EXPECT_THAT(bad_nested, IsError(codec::CreateFindObjectsRequestErrorKind::InvalidSubTemplate));
}

TEST(FindAllKeys, RequestAndAnswers) {
    auto req = create_find_all_keys_request(5, 980);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->header().opcode, 0xCE);
    // 8820 is 980 entries of 9 bytes, the same size as the entry block built below.
    EXPECT_EQ(view_payload(payload_of(*req)).out_lens, (std::vector<std::uint16_t>{24, 8820}));
    // The refusal comes from the layer below, and its return code is shown in hexadecimal within
    // the text.
    auto too_far = create_find_all_keys_request(5, 102400);
    ASSERT_FALSE(too_far.has_value());
    EXPECT_EQ(too_far.error().display(), "Unhandled return code received from ark1_api. Code: 4000021C.");

    // 980 entries of handle and flag byte; zero handles are skipped.
    B entries(980 * 9, 0);
    const B h1 = u64(0x11);
    const B h2 = u64(0x22);
    std::copy(h1.begin(), h1.end(), entries.begin());
    // The second handle sits at entry 500, byte 4500, with zero entries on both sides. A parser
    // that stopped at the first zero handle would miss it.
    std::copy(h2.begin(), h2.end(), entries.begin() + 9 * 500);
    // 16 + 4 + 4 + 8820 gives the 8844 bytes asserted next.
    const B full = cat({response_header(0), u32(2), u32(0), entries});
    ASSERT_EQ(full.size(), 8844u);
    struct Row {
        const char* name;
        std::uint32_t status;
        B payload;
        std::optional<std::vector<std::uint64_t>> handles;
        FK error = FK::HsmResponseProcessing;
    };
    // The entry block has a fixed size, so 8843 bytes fail even though the missing byte belongs to
    // an unused entry. A body of zero handles is a valid empty list when the code is 0, while the
    // same body with a failing code must give the error.
    const std::vector<Row> rows = {
        {"two keys", 0, full, std::vector<std::uint64_t>{0x11, 0x22}},
        {"result size status", kResultSize, full, std::vector<std::uint64_t>{0x11, 0x22}},
        {"all zero handles", 0, cat({response_header(0), u32(0), u32(0), B(8820, 0)}), std::vector<std::uint64_t>{}},
        {"one byte short", 0, B(full.begin(), full.end() - 1), std::nullopt},
        {"23 bytes", 0, B(23, 0), std::nullopt},
        {"failing inner code", 0, cat({response_header(kTooManyRecords), u32(0), u32(0), B(8820, 0)}), std::nullopt,
         FK::TooManyRecords},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto h = process_find_all_keys_response(answer(r.status, r.payload));
        if (r.handles) {
            ASSERT_TRUE(h.has_value()) << h.error().display();
            EXPECT_EQ(*h, *r.handles);
        } else {
            EXPECT_THAT(h, IsError(r.error));
        }
    }
}

// A key-information payload: header, entry count, users byte, entries, owner, shared users, info byte.
B key_info(std::uint8_t entry_count, std::uint8_t users_byte) {
    // Offsets: entry count at 16, users byte at 17, two zero bytes, eight entries from 20, owner
    // at 52, seven shared users from 54, info byte at 68. With the three trailing bytes the
    // payload is 72 bytes long.
    B p = response_header(0);
    p.push_back(entry_count);
    p.push_back(users_byte);
    p.insert(p.end(), {0, 0});
    // All eight slots are filled whatever entry_count says, so the length of the decoded list
    // shows that the parser applied the count.
    for (std::uint32_t i = 1; i <= 8; ++i) {
        const B e = u32(i);
        p.insert(p.end(), e.begin(), e.end());
    }
    p.insert(p.end(), {0, 9});  // owner 9
    // Users are 11 to 17, distinct from the owner 9 and from the entry values 1 to 8, so a read at
    // a wrong offset shows up in the comparison.
    for (std::uint16_t i = 1; i <= 7; ++i) p.insert(p.end(), {0, static_cast<std::uint8_t>(10 + i)});
    p.push_back(0x5A);
    p.insert(p.end(), {0xEE, 0xEE, 0xEE});  // ignored
    return p;
}

TEST(KeyInfo, Record) {
    // The users byte 0x31 is read as two halves: the high nibble 3 gives two shared users, and the
    // low nibble 1 is returned as info_nibble.
    auto info = process_get_key_info_response(answer(0, key_info(2, 0x31)));
    ASSERT_TRUE(info.has_value()) << info.error().display();
    EXPECT_EQ(info->entries, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(info->shared_users, (std::vector<std::uint16_t>{11, 12}));
    EXPECT_EQ(info->owner, 9);
    EXPECT_EQ(info->info_nibble, 1);
    EXPECT_EQ(info->info_byte, 0x5A);
    // A count of 12 exceeds the eight slots and is limited to 8 rather than read into the owner
    // and user fields.
    EXPECT_EQ(process_get_key_info_response(answer(0, key_info(12, 0x11)))->entries.size(), 8u);
    // The byte 0x0F has a high nibble of 0 and is refused as a malformed answer.
    EXPECT_THAT(process_get_key_info_response(answer(0, key_info(1, 0x0F))), IsError(FK::HsmResponseProcessing));
    B short_payload = key_info(1, 0x11);
    // 68 bytes end just before the info byte, so every earlier field is present and the record is
    // still refused.
    short_payload.resize(68);
    EXPECT_THAT(process_get_key_info_response(answer(0, short_payload)), IsError(FK::HsmResponseProcessing));
}

TEST(ShareKey, Requests) {
    // An empty user list is an error for unsharing too, not a request that applies to everybody.
    auto none = create_share_key_request(5, 1, {}, true);
    EXPECT_THAT(none, IsError(ShareKeyRequestErrorKind::InvalidUserCount));
    // 256 is one more than an 8-bit count can hold.
    auto many = create_share_key_request(5, 1, std::vector<std::uint16_t>(256, 1), false);
    EXPECT_EQ(many.error().display(), "UX000: Failed to convert 256 to u8");
    // Nine users pass the 8-bit conversion and are then refused further down, hence the internal
    // error kind.
    auto nine = create_share_key_request(5, 1, std::vector<std::uint16_t>(9, 1), false);
    ASSERT_THAT(nine, IsError(ShareKeyRequestErrorKind::InternalError));
    // 1073742364 is 0x4000021C, the code that the find-all-keys error prints in hexadecimal; here
    // it is printed in decimal. The start of the text is left unchecked.
    EXPECT_TRUE(nine.error().display().ends_with("Unahndled response code received from ark1_api. Response code: "
                                                 "1073742364"))
        << nine.error().display();

    for (bool unshare : {false, true}) {
        auto req = create_share_key_request(5, 1, {3, 5}, unshare);
        ASSERT_TRUE(req.has_value());
        const auto v = view_payload(payload_of(*req));
        // The argument says unshare while the word on the wire says share, so the value is
        // inverted: false sends 1 and true sends 0.
        EXPECT_EQ(be(v.inputs[0], 16, 4), unshare ? 0u : 1u);
        // After the text come 0, 0 and 2, then each user id in two bytes with the high byte first.
        EXPECT_EQ(v.inputs[1], cat({B{'u', 's', 'e', 'r', 's', ':', 0, 0, 2}, B{0, 3, 0, 5}}));
    }
}

TEST(ExportPublicKey, Answers) {
    auto req = create_export_public_key_request(0x42, 5);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(view_payload(payload_of(*req)).out_lens, (std::vector<std::uint16_t>{16, 2593}));

    // The key has 66 bytes while the answer reports 65, so the result must follow the reported
    // size and leave out the last byte.
    const B key(66, 0xAB);
    // The opposite case: 65 bytes reported and 64 present is an error, not a shortened key.
    auto short_key = process_export_public_key_response(answer(0, cat({response_header(0, 65), B(64, 1)})));
    ASSERT_FALSE(short_key.has_value());
    EXPECT_EQ(short_key.error().display(),
              "IE000: HSM reported the response was 65 bytes, but the response was only 64 bytes long.");
    auto ok = process_export_public_key_response(answer(0, cat({response_header(0, 65), key})));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, B(65, 0xAB));
    EXPECT_EQ(process_export_public_key_response(answer(0, B(15, 0))).error().display(),
              "IE000: Expected at least 16 bytes, but only received 15.");
    // The outer status is 0 here, so the failure can come just from the code in the payload.
    EXPECT_THAT(process_export_public_key_response(answer(0, response_header(0x30000080))),
                IsError(codec::ExportPublicKeyResponseErrorKind::Firmware));
}

TEST(SingleKeyHash, Answers) {
    auto req = create_get_single_key_hash_request(5, 0x42);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(view_payload(payload_of(*req)).out_lens, (std::vector<std::uint16_t>{16, 32}));
    EXPECT_THAT(create_get_single_key_hash_request(0, 1),
                IsError(codec::CreateGetSingleKeyHashRequestErrorKind::FfiUnhandledRc));

    // The hash needs all 32 bytes after the header; 31 are refused.
    EXPECT_THAT(process_get_single_key_hash_response(answer(0, cat({response_header(0), B(31, 1)}))),
                IsError(FK::HsmResponseProcessing));
    auto hash = process_get_single_key_hash_response(answer(0, cat({response_header(0), B(32, 7)})));
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(hash->front(), 7);
}

TEST(MaskedObjects, InsertAndExtract) {
    // The same handle and object are accepted with the flag true and refused with it false, as the
    // next builder call shows.
    auto user = create_insert_masked_object_request(5, 0x19000, B(24, 1), true);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->header().opcode, 0x82);
    EXPECT_EQ(be(view_payload(payload_of(*user)).inputs[0], 16, 4), 1u);
    auto object = create_insert_masked_object_request(5, 0x19000, B(24, 1), false);
    EXPECT_THAT(object, IsError(InsertMaskedObjectRequestErrorKind::FfiUnhandledRc));
    auto basic = create_insert_masked_object_basic_request(5, 0x100, B(24, 1));
    ASSERT_TRUE(basic.has_value());
    EXPECT_EQ(basic->header().opcode, 0xF1);
    // The basic form has its own opcode and leaves at 0 the word that the call above sets to 1.
    EXPECT_EQ(be(view_payload(payload_of(*basic)).inputs[0], 16, 4), 0u);

    auto extract = create_extract_masked_object_request(5, 0x100, false);
    ASSERT_TRUE(extract.has_value());
    EXPECT_EQ(extract->header().opcode, 0xF0);
    // The flag changes the opcode: 0x81 when true, 0xF0 when false.
    EXPECT_EQ(create_extract_masked_object_request(5, 0x100, true)->header().opcode, 0x81);

    using K = ExtractMaskedObjectErrorKind;
    // The fixed part is the 16-byte header and a 4-byte object length, so 19 bytes are one too
    // few.
    EXPECT_THAT(process_extract_masked_object_response(answer(0, B(19, 0))), IsError(K::InvalidObjectLen));
    auto failed = process_extract_masked_object_response(answer(0, cat({response_header(7), u32(0)})));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(),
              "HSM returned error. Error: General HSM Error: ExtractMaskedObject Failed. Response Code: 7");
    // A length of 0 with code 0 is a success that holds an empty object.
    EXPECT_EQ(*process_extract_masked_object_response(answer(0, cat({response_header(0), u32(0)}))), B{});
    // The stated length decides: three of the four bytes are returned. With two bytes present, the
    // check after this one expects an error.
    EXPECT_EQ(*process_extract_masked_object_response(answer(0, cat({response_header(0), u32(3), B{1, 2, 3, 4}}))),
              (B{1, 2, 3}));
    EXPECT_THAT(process_extract_masked_object_response(answer(0, cat({response_header(0), u32(3), B{1, 2}}))),
                IsError(K::InvalidObjectLen));
    // The payload is empty as well, so getting FirmwareError and not InvalidObjectLen shows that
    // the status is examined before the size.
    EXPECT_THAT(process_extract_masked_object_response(answer(0x30000080, {})), IsError(K::FirmwareError));
}

TEST(DeleteAndTombstone, Requests) {
    auto del = create_delete_object_request(5, 0x1234);
    ASSERT_TRUE(del.has_value());
    EXPECT_EQ(del->header().opcode, 0x11);
    EXPECT_EQ(del->header().req_type, 1);
    // A handle that would be cut to another object's is refused by the builder.
    auto wide = create_delete_object_request(5, 0xABCDEF01);
    EXPECT_THAT(wide, IsError(codec::CreateDeleteObjectRequestErrorKind::FfiUnhandledRc));
    auto tomb = create_tombstone_object_request(5, 0x1234);
    ASSERT_TRUE(tomb.has_value());
    EXPECT_EQ(tomb->header().opcode, 0x2D);
    // Status 0 is enough for a delete; the payload may be empty, without even a response header.
    EXPECT_TRUE(process_delete_object_response(answer(0, {})).has_value());
    EXPECT_THAT(process_tombstone_object_response(answer(0x30000080, {})), IsError(FK::FunctionFailed));
}

TEST(PersistentKeyMitigation, RequestAndAnswer) {
    const auto req = create_persistent_key_mitigation_request(0x0102030405060708ULL);
    // This command is little-endian, unlike the others here: the value goes out with its low byte
    // first, followed by 16 zero bytes.
    EXPECT_EQ(payload_of(req), cat({{8, 7, 6, 5, 4, 3, 2, 1}, B(16, 0)}));
    const auto header = req.header().to_bytes();
    // The same eight bytes are also carried in the packet header, at offsets 0x18 to 0x1F.
    EXPECT_EQ(B(header.begin() + 0x18, header.begin() + 0x20), (B{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(req.header().in_len, 24);
    EXPECT_EQ(req.header().msg_type, 20);
    EXPECT_EQ(req.header().opcode, 0);
    EXPECT_EQ(req.header().session_handle, 0u);
    EXPECT_EQ(req.header().inconnid, 0u);

    // The answer has the layout of the request, so the request payload can serve as an answer and
    // must give back the value.
    EXPECT_EQ(*process_persistent_key_mitigation_response(payload_of(req)), 0x0102030405060708ULL);
    // The size must be exactly 24 bytes; one less and one more are both refused.
    for (std::size_t n : {23u, 25u}) {
        auto r = process_persistent_key_mitigation_response(B(n, 0));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "Failed to process the response received.");
    }
}

}  // namespace object_commands_test
}  // namespace velmora::codec
