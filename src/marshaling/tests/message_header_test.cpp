#include "marshaling/message_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::marshaling {
namespace message_header_test {

using B = std::vector<std::uint8_t>;

// Each row sets one field and states the wire bytes it must occupy.
struct FieldRow {
    const char* name;
    std::function<void(MessageHeader&)> set;
    std::size_t offset;
    B bytes;
};

TEST(MessageHeader, FieldsLandAtTheirLittleEndianOffsets) {
    const std::vector<FieldRow> rows = {
        {"status", [](auto& h) { h.status = 0x30000081; }, 0x00, {0x81, 0x00, 0x00, 0x30}},
        {"req_id", [](auto& h) { h.req_id = 0x01020304; }, 0x04, {0x04, 0x03, 0x02, 0x01}},
        {"session_handle", [](auto& h) { h.session_handle = 0x3FFFFFFF; }, 0x08, {0xFF, 0xFF, 0xFF, 0x3F}},
        {"app_sess_handle", [](auto& h) { h.app_sess_handle = 7; }, 0x0C, {0x07, 0x00, 0x00, 0x00}},
        {"in_len", [](auto& h) { h.in_len = 72; }, 0x10, {0x48, 0x00}},
        {"out_len", [](auto& h) { h.out_len = 4464; }, 0x12, {0x70, 0x11}},
        {"opcode", [](auto& h) { h.opcode = 0x21C; }, 0x14, {0x1C, 0x02}},
        {"weights", [](auto& h) { h.weights = 0xC9C9; }, 0x16, {0xC9, 0xC9}},
        {"aux_arg", [](auto& h) { h.aux_arg = 0x1122334455667788; }, 0x18,
         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"inconnid", [](auto& h) { h.inconnid = kUnassignedInconnid; }, 0x20,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"op_ctx", [](auto& h) { h.op_ctx = 0x0102; }, 0x28, {0x02, 0x01, 0, 0, 0, 0, 0, 0}},
        {"msg_type", [](auto& h) { h.msg_type = 0x56; }, 0x30, {0x56}},
        {"operation", [](auto& h) { h.operation = 1; }, 0x31, {0x01}},
        {"hdr_flags", [](auto& h) { h.hdr_flags = 3; }, 0x32, {0x03}},
        {"req_type", [](auto& h) { h.req_type = 1; }, 0x33, {0x01}},
        // e2e_msg: 2 on packets carrying an end-to-end record, 1 on the end-to-end
        // initialisation request and both handshake steps.
        {"e2e_msg record", [](auto& h) { h.e2e_msg = kE2eMsgRecord; }, 0x34, {0x02}},
        {"e2e_msg handshake", [](auto& h) { h.e2e_msg = kE2eMsgHandshake; }, 0x34, {0x01}},
        {"srv_flag", [](auto& h) { h.srv_flag = 0x10; }, 0x35, {0x10}},
        {"out_len_hi", [](auto& h) { h.out_len_hi = 1; }, 0x36, {0x01, 0x00}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MessageHeader h;
        row.set(h);
        const auto bytes = h.to_bytes();
        B expected(kHeaderSize, 0);
        std::copy(row.bytes.begin(), row.bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(row.offset));
        EXPECT_EQ(B(bytes.begin(), bytes.end()), expected);
        EXPECT_EQ(MessageHeader::from_bytes(bytes), h);
    }
}

TEST(MessageHeader, HeaderFromBytesChecksLengthAndIgnoresTrailingBytes) {
    B short_buf(55, 0);
    auto bad = header_from_bytes(short_buf);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Invalid response size: 55. Minimum expected: 56.");

    B buf(100, 0xEE);
    std::fill(buf.begin(), buf.begin() + 56, 0);
    buf[0x10] = 0x34;
    buf[0x11] = 0x12;
    auto h = header_from_bytes(buf);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->in_len, 0x1234);
    EXPECT_EQ(h->status, 0u);

    // Any start address works: parsing never views memory in place.
    B odd(57, 0);
    odd[1 + 0x14] = 0x0E;
    auto h2 = header_from_bytes(std::span<const std::uint8_t>(odd).subspan(1));
    ASSERT_TRUE(h2.has_value());
    EXPECT_EQ(h2->opcode, 14);
}

// The reader takes in_len alone before the packet is complete; the whole header is read
// later. Every other byte is 0xEE, so a read of any other field shows.
struct InLenRow {
    const char* name;
    std::size_t size;
    std::size_t start;  // first byte of the header within the buffer
    std::optional<std::uint16_t> in_len;
};

TEST(MessageHeader, InLenFromBytesAgreesWithTheWholeHeader) {
    const std::vector<InLenRow> rows = {
        {"empty", 0, 0, std::nullopt},
        {"one byte short", 55, 0, std::nullopt},
        {"exact header", 56, 0, 0x1234},
        {"header and payload", 300, 0, 0x1234},
        {"odd start", 57, 1, 0x1234},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        B buf(row.start + row.size, 0xEE);
        if (row.size >= kHeaderSize) {
            buf[row.start + 0x10] = 0x34;
            buf[row.start + 0x11] = 0x12;
        }
        const auto bytes = std::span<const std::uint8_t>(buf).subspan(row.start);
        const auto got = in_len_from_bytes(bytes);
        const auto whole = header_from_bytes(bytes);
        ASSERT_EQ(got.has_value(), row.in_len.has_value());
        ASSERT_EQ(whole.has_value(), row.in_len.has_value());
        if (row.in_len) {
            EXPECT_EQ(*got, *row.in_len);
            EXPECT_EQ(whole->in_len, *row.in_len);
            EXPECT_EQ(whole->out_len, 0xEEEE);
        } else {
            EXPECT_EQ(got.error(), whole.error());
            EXPECT_EQ(got.error(), "Invalid response size: " + std::to_string(row.size) + ". Minimum expected: 56.");
        }
    }
}

struct WeightRow {
    std::uint16_t word;
    std::uint8_t byte36;
    std::optional<int> mgmt, symm, asymm;
};

TEST(MessageHeader, DecodeWeights) {
    const std::vector<WeightRow> rows = {
        {0x0000, 0x00, {}, {}, {}},
        {0xC9C9, 0x00, 100, 100, {}},
        {0x00CB, 0x00, {}, {}, {}},    // valid flag, value 101: absent
        {0x0000, 0x02, {}, {}, {}},    // value 1 without the flag
        {0x0051, 0x51, 40, {}, 40},    // 0x51 = 40 << 1 | 1
        {0x0100, 0x01, {}, 0, 0},      // flag set, value 0
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.word);
        MessageHeader h;
        h.weights = r.word;
        h.out_len_hi = r.byte36;
        const auto w = decode_weights(h);
        auto as_int = [](const std::optional<BoundedWeight>& b) {
            return b ? std::optional<int>(b->value()) : std::nullopt;
        };
        EXPECT_EQ(as_int(w.mgmt_weight), r.mgmt);
        EXPECT_EQ(as_int(w.symm_weight), r.symm);
        EXPECT_EQ(as_int(w.asymm_weight), r.asymm);
    }
}

TEST(MessageHeader, TextForms) {
    MessageHeader fresh;
    fresh.inconnid = kUnassignedInconnid;
    fresh.session_handle = 5;
    fresh.in_len = 52;
    fresh.out_len = 8;
    fresh.opcode = 0x21C;
    fresh.msg_type = 87;
    EXPECT_EQ(to_debug_string(fresh),
              "brel_msg_fixed { req_id: 0, inconnid: 18446744073709551615, session_handle: \"0x5\", in_len: 52, "
              "out_len: 8, operation: 0, opcode: \"0x21c\", msg_type: 87, weights: AvailableWeight { mgmt_weight: "
              "None, symm_weight: None, asymm_weight: None }, status: \"HSM Return: SUCCESS\", e2e_msg: 0, "
              "srv_flag: 0, app_sess_handle: 0, op_ctx: 0, req_type: 0 }");
    fresh.session_handle = 26;
    fresh.status = 187;  // a text ending in a line feed stays on one line
    const auto text = to_debug_string(fresh);
    EXPECT_NE(text.find("session_handle: \"0x1a\""), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);

    MessageHeader h;
    h.weights = 0x0051;
    h.out_len_hi = 0xC9;
    EXPECT_EQ(to_debug_string(decode_weights(h)),
              "AvailableWeight { mgmt_weight: Some(BoundedWeight(40)), symm_weight: None, asymm_weight: "
              "Some(BoundedWeight(100)) }");
}

}  // namespace message_header_test
}  // namespace velmora::marshaling
