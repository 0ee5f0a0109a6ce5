#include "marshaling/e2e_packing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "marshaling/packet.hpp"
#include "marshaling/request_descriptor.hpp"

namespace velmora::marshaling {
namespace e2e_packing_test {

using B = std::vector<std::uint8_t>;

// A library-built payload with one input of `in_len` bytes (value i % 251 + 1) and one
// output of `out_len` bytes.
B payload_of(std::size_t in_len, std::uint16_t out_len, std::uint8_t flag = 0) {
    static B input;
    input.resize(in_len);
    for (std::size_t i = 0; i < in_len; ++i) input[i] = static_cast<std::uint8_t>(i % 251 + 1);
    RequestDescriptor d;
    d.opcode = 0x21C;
    d.cls = kClassCrypto;
    d.param_a = 0x0102;
    d.param_b = 0x0304;
    d.in_total = static_cast<std::uint16_t>(in_len);
    d.out_total = out_len;
    d.param_d = 0x1122334455667788;
    d.flag = flag;
    d.add_input(input);
    d.add_output(out_len);
    AssembledRequest r;
    EXPECT_EQ(assemble_request(d, 0, 0, r), rc::kSuccess);
    return r.payload;
}

TEST(InnerPacking, SingleFragmentHeaderBytes) {
    MessageHeader h;
    h.opcode = 0x21C;
    auto p = prepare_packet_data(payload_of(20, 8, 1), h, 0x1A);
    ASSERT_TRUE(p.has_value());
    const B expected_header = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // reserved
        0xFF, 0xFF, 0xFF, 0xFF,                          // marker
        0x00, 0x00, 0x00, 0x14,                          // fragment 0, data length 20
        0x00, 0x00, 0x00, 0x00,                          // status
        0x00, 0x00, 0x00, 0x02,                          // flags: fixed-part flag set
        0x00, 0x00, 0x00, 0x1A,                          // session value
        0x00, 0x04, 0x00, 0x08,                          // class 4, out_total 8
        0x02, 0x1C, 0x01, 0x02,                          // opcode, param_a
        0x03, 0x04, 0x00, 0x14,                          // param_b, in_total 20
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // param_d
    };
    ASSERT_EQ(p->packet.size(), 76u);
    EXPECT_EQ(B(p->packet.begin(), p->packet.begin() + 56), expected_header);
    EXPECT_EQ(p->packet[56], 1);
    EXPECT_EQ(p->packet[75], 20);
    EXPECT_EQ(p->frag0_len, 64u);
    EXPECT_EQ(p->frag1_len, 0u);
    // Every end-to-end command carries req_type 1 in its outer header (byte 0x33).
    EXPECT_EQ(h.to_bytes()[0x33], 0x01);
}

struct SplitRow {
    std::size_t in_total;
    std::uint16_t out_total;
    std::optional<std::size_t> total;  // nullopt: refused with 0x40000117
    std::size_t second_data = 0;
    std::uint32_t frag0 = 0, frag1 = 0;
};

TEST(InnerPacking, FragmentBoundaries) {
    const std::vector<SplitRow> rows = {
        {20, 16, 76, 0, 72, 0},
        {8872, 16, 8928, 0, 72, 0},
        {8873, 16, 8961, 1, 72, 0},
        {9000, 16, 9088, 128, 72, 0},
        {16296, 16, 16384, 7424, 72, 0},
        {16297, 16, std::nullopt},
        {20, 8872, 76, 0, 8928, 0},
        {20, 8873, 76, 0, 8928, 33},
        {20, 16296, 76, 0, 8928, 7456},
        {20, 16297, std::nullopt},
        {20, 17000, std::nullopt},
        {20, 20000, std::nullopt},  // refused, not clamped
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.in_total << "/" << r.out_total);
        MessageHeader h;
        auto p = prepare_packet_data(payload_of(r.in_total, r.out_total), h, 1);
        if (!r.total) {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error(), 0x40000117u);
            continue;
        }
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->packet.size(), *r.total);
        EXPECT_EQ(p->frag0_len, r.frag0);
        EXPECT_EQ(p->frag1_len, r.frag1);
        if (r.second_data == 0) continue;
        const auto* second = p->packet.data() + 8928;
        // The second header repeats bytes 0x00-0x1F except fragment number and length.
        EXPECT_TRUE(std::equal(second, second + 0x14, p->packet.begin()));
        EXPECT_EQ(second[0x14], 0x01);
        EXPECT_EQ(second[0x15], 0x00);
        EXPECT_EQ(second[0x16], static_cast<std::uint8_t>(r.second_data >> 8));
        EXPECT_EQ(second[0x17], static_cast<std::uint8_t>(r.second_data));
        EXPECT_TRUE(std::equal(second + 0x18, second + 0x20, p->packet.begin() + 0x18));
        // Input data continues across the split: byte 8872 of the input is (8872 % 251) + 1.
        EXPECT_EQ(p->packet[8927], static_cast<std::uint8_t>(8871 % 251 + 1));
        EXPECT_EQ(second[32], static_cast<std::uint8_t>(8872 % 251 + 1));
    }
}

// The same payload with `extra` more (empty) outputs, so more descriptors.
B payload_shaped(std::size_t in_len, std::uint16_t out_len, std::size_t extra) {
    RequestDescriptor d;
    B input(in_len);
    for (std::size_t i = 0; i < in_len; ++i) input[i] = static_cast<std::uint8_t>(i % 251 + 1);
    d.opcode = 0x21C;
    d.cls = kClassCrypto;
    d.in_total = static_cast<std::uint16_t>(in_len);
    d.out_total = out_len;
    d.add_input(input);
    d.add_output(out_len);
    for (std::size_t i = 0; i < extra; ++i) d.add_output(0);
    AssembledRequest r;
    EXPECT_EQ(assemble_request(d, 0, 0, r), rc::kSuccess);
    return r.payload;
}

// A request's own buffer takes the inner command when it fits, whichever way the data
// moves in it; else the command is copied and the request keeps its payload. Either way
// the command, its lengths and the header are the copying form's.
TEST(InnerPacking, InPlaceGivesWhatTheCopyGives) {
    struct Case {
        const char* name;
        B payload;
        std::size_t room;  // capacity behind the payload
        bool in_place;
    };
    B truncated = payload_shaped(20, 8, 3);
    truncated.pop_back();
    const std::vector<Case> cases{
        {"descriptors past the inner header", payload_shaped(20, 8, 3), 0, true},
        {"no input", payload_shaped(0, 8, 3), 0, true},
        {"descriptors short of the inner header, no room", payload_shaped(20, 8, 0), 0, false},
        {"descriptors short of the inner header, room", payload_shaped(20, 8, 0), 4, true},
        {"two fragments", payload_shaped(9000, 16, 3), 200, false},
        {"answer too large", payload_shaped(20, 16297, 3), 0, false},
        {"shorter than its description", truncated, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageHeader copied_header;
        copied_header.opcode = 0x21C;
        MessageHeader placed_header = copied_header;
        const auto copied = prepare_packet_data(c.payload, copied_header, 0x1A);
        B payload;
        payload.reserve(c.payload.size() + c.room);
        payload.assign(c.payload.begin(), c.payload.end());
        HsmRequest request(MessageHeader{}, {}, std::move(payload));
        const std::uint8_t* before = request.payload().data();
        const auto placed = prepare_packet_data_in_place(std::move(request), placed_header, 0x1A);
        ASSERT_EQ(placed.has_value(), copied.has_value());
        EXPECT_EQ(placed_header, copied_header);
        if (!copied) {
            EXPECT_EQ(placed.error(), copied.error());
            EXPECT_EQ(B(request.payload().begin(), request.payload().end()), c.payload);
            continue;
        }
        EXPECT_EQ(placed->packet, copied->packet);
        EXPECT_EQ(placed->frag0_len, copied->frag0_len);
        EXPECT_EQ(placed->frag1_len, copied->frag1_len);
        EXPECT_EQ(placed->packet.data() == before, c.in_place);
        // Taken over, or kept for the request to wipe.
        EXPECT_EQ(request.payload().empty(), c.in_place);
    }
}

TEST(InnerPacking, RefusesPayloadShorterThanItsDescription) {
    MessageHeader h;
    B p = payload_of(20, 8);
    p.resize(p.size() - 1);
    EXPECT_EQ(prepare_packet_data(p, h, 1).error(), rc::kInvalidMessage);
    EXPECT_EQ(prepare_packet_data(B(39, 0), h, 1).error(), rc::kInvalidMessage);
}

// An inner response: status, data length at 0x16 and `data` bytes (i % 251 + 1) from 0x38.
B inner_response(std::uint32_t status, std::uint16_t declared, std::size_t data) {
    B r(56 + data, 0);
    for (std::size_t i = 0; i < data; ++i) r[56 + i] = static_cast<std::uint8_t>(i % 251 + 1);
    r[0x16] = static_cast<std::uint8_t>(declared >> 8);
    r[0x17] = static_cast<std::uint8_t>(declared);
    r[0x18] = static_cast<std::uint8_t>(status >> 24);
    r[0x1B] = static_cast<std::uint8_t>(status);
    return r;
}

struct ResponseRow {
    const char* name;
    B response;
    std::optional<std::size_t> size;  // nullopt: refused with 1
};

// A declared length beyond the answer refuses it only for a status other than success and
// result-size (183, whose answers name the length they need); otherwise the data is what
// the answer holds, each fragment cut to its bytes.
TEST(InnerResponse, DeclaredLengthBeyondTheAnswer) {
    B two = inner_response(0, 8872, 8872 + 32 + 10);
    two[8928 + 0x16] = 0x00;
    two[8928 + 0x17] = 10;
    B two_short = two;
    two_short[8928 + 0x17] = 11;
    B two_short_error = two_short;
    two_short_error[0x1B] = 0x81;
    B two_error_over = two;
    two_error_over[0x1B] = 0x81;
    two_error_over[0x16] = 0x4E;  // 20000, past the whole answer
    two_error_over[0x17] = 0x20;
    // 8960 bytes: a full first fragment and a second header declaring no data.
    B two_empty = inner_response(0, 8872, 8872 + 32);
    two_empty[8928 + 0x16] = 0;
    two_empty[8928 + 0x17] = 0;
    const std::vector<ResponseRow> rows = {
        {"fits", inner_response(0, 4, 4), 4},
        {"success declares more than received", inner_response(0, 100, 4), 4},
        {"result-size status declares more than received", inner_response(183, 100, 4), 4},
        {"result-size status declares more than the whole answer", inner_response(183, 0xFFFF, 4), 4},
        {"error status declares more than the whole answer", inner_response(0x81, 100, 4), std::nullopt},
        {"error status declares the whole answer", inner_response(0x81, 60, 4), 4},
        {"error status declares past its data, within the answer", inner_response(0x81, 30, 4), 4},
        {"error status, no data", inner_response(0x81, 0, 0), 0},
        {"under 56 bytes", B(55, 0), std::nullopt},
        {"result-size status under 56 bytes", [] {
             B r(55, 0);
             r[0x1B] = 183;
             return r;
         }(), std::nullopt},
        {"two fragments", two, 8882},
        {"second fragment short", two_short, 8882},
        {"second fragment short, error status", two_short_error, 8882},
        {"two fragments, error status declaring past the answer", two_error_over, std::nullopt},
        // Around the second fragment's header: up to 8928 bytes the declared length
        // counts; from 8929 to 8959 the whole first fragment is the data.
        {"8928 bytes", inner_response(0, 100, 8928 - 56), 100},
        {"8929 bytes", inner_response(0, 100, 8929 - 56), 8872},
        {"8940 bytes", inner_response(0, 100, 8940 - 56), 8872},
        {"8940 bytes, full fragment declared", inner_response(0, 8872, 8940 - 56), 8872},
        {"8940 bytes, error status", inner_response(0x81, 0, 8940 - 56), 8872},
        {"8940 bytes, more than a fragment declared", inner_response(0, 8873, 8940 - 56), 8872},
        {"8959 bytes", inner_response(0, 100, 8959 - 56), 8872},
        {"8960 bytes", two_empty, 8872},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = e2e_response_size(r.response);
        ASSERT_EQ(got.has_value(), r.size.has_value());
        if (r.size) {
            EXPECT_EQ(got->size, *r.size);
            // The copy takes the first fragment's data from 0x38, the rest from 8960.
            const std::size_t first = std::min(*r.size, std::size_t{8872});
            B expected(r.response.begin() + 56, r.response.begin() + 56 + static_cast<std::ptrdiff_t>(first));
            if (*r.size > first)
                expected.insert(expected.end(), r.response.begin() + 8960,
                                r.response.begin() + 8960 + static_cast<std::ptrdiff_t>(*r.size - first));
            B out(*r.size, 0);
            ASSERT_TRUE(process_e2e_response_data(r.response, out));
            EXPECT_EQ(out, expected);
        } else {
            EXPECT_EQ(got.error(), 1u);
        }
    }
    EXPECT_EQ(e2e_response_size(inner_response(0x81, 0, 0))->status, 0x81u);
}

TEST(InnerResponse, CopyJoinsFragmentsIntoExactBuffer) {
    B two = inner_response(0, 8872, 8872 + 32 + 3);
    two[8928 + 0x16] = 0;
    two[8928 + 0x17] = 3;
    two[56] = 0x01;
    two[8927] = 0x02;
    two[8960] = 0x03;
    two[8962] = 0x04;
    B out(8875, 0);
    auto got = process_e2e_response_data(two, out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[8871], 0x02);
    EXPECT_EQ(out[8872], 0x03);
    EXPECT_EQ(out[8874], 0x04);

    B wrong(8874, 0);
    EXPECT_EQ(process_e2e_response_data(two, wrong).error(), 1u);
}

}  // namespace e2e_packing_test
}  // namespace velmora::marshaling
