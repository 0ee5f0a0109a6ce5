#include "marshaling/packet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "marshaling/secret_packet.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::marshaling {
namespace packet_test {

using test_support::IsError;

using B = std::vector<std::uint8_t>;
using K = MarshalingErrorKind;

struct LengthRow {
    std::size_t ext;
    std::size_t payload;
    std::optional<std::uint16_t> in_len;  // nullopt: refused
};

TEST(Packet, NewRequestKeepsInLenWithin16Bits) {
    const std::vector<LengthRow> rows = {
        {0, 0, 0},
        {0, 65535, 65535},
        {0, 65536, std::nullopt},
        {20, 65515, 65535},
        {20, 65516, std::nullopt},
        {8, 65527, 65535},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.ext << "+" << r.payload);
        MessageHeader h;
        h.in_len = 7;
        auto req = new_hsm_request(h, B(r.ext, 1), B(r.payload, 2));
        if (r.in_len) {
            ASSERT_TRUE(req.has_value());
            EXPECT_EQ(req->header().in_len, *r.in_len);
        } else {
            ASSERT_FALSE(req.has_value());
            const std::size_t total = r.ext + r.payload;
            EXPECT_THAT(req.error(), IsError(K::Internal,
                                             fmt::format("Failed to convert the total payload length {} to u16.", total)));
            EXPECT_EQ(req.error().debug(), fmt::format("Internal(PayloadLengthConversion({}))", total));
            ASSERT_NE(req.error().source(), nullptr);
        }
    }
}

TEST(Packet, FailedUpdateLeavesHeaderAndVerifyRefusesMismatch) {
    HsmRequest small(MessageHeader{}, {}, B(4, 0));
    ASSERT_TRUE(small.update_in_len().has_value());
    EXPECT_EQ(small.header().in_len, 4);
    EXPECT_TRUE(verify_request(small).has_value());

    // The same header over a payload that no longer fits.
    HsmRequest req(small.header(), {}, B(65536, 0));
    auto up = req.update_in_len();
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().debug(), "PayloadLengthConversion(65536)");
    EXPECT_EQ(req.header().in_len, 4);
    auto v = verify_request(req);
    ASSERT_THAT(v, IsError(K::InvalidRequestPayloadLen, "Failed to convert the total payload length 65536 to u16."));

    MessageHeader h;
    h.in_len = 10;
    HsmRequest mismatch(h, B(2, 0), B(10, 0));
    auto m = verify_request(mismatch);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().display(), "The input length in header 10 doesn't match the expected payload length 12..");
    EXPECT_EQ(mismatch.compute_in_len().value(), 12);
}

TEST(Packet, SessionHandleAccessTouchesOnlyItsField) {
    MessageHeader h;
    h.in_len = 3;
    h.opcode = 0x21C;
    HsmRequest req(h, {}, B(3, 0));
    RequestPacket& p = req;
    p.set_session_handle(0x1A);
    EXPECT_EQ(p.session_handle(), 0x1Au);
    MessageHeader expected = h;
    expected.session_handle = 0x1A;
    EXPECT_EQ(p.header(), expected);
}

TEST(Packet, ExtendedHeaderLayoutAndReplacement) {
    HsmRequest req = new_hsm_request(MessageHeader{}, {}, B{0xAA, 0xBB, 0xCC, 0xDD}).value();
    ASSERT_TRUE(attach_extended_header(req, 0x0102030405060708ULL).has_value());
    const B expected_ext = {0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(B(req.extended_header().begin(), req.extended_header().end()), expected_ext);
    EXPECT_EQ(req.header().in_len, 24);
    EXPECT_EQ(req.header().srv_flag, 0x10);
    ASSERT_TRUE(attach_extended_header(req, 9).has_value());
    EXPECT_EQ(req.header().in_len, 24);
    EXPECT_EQ(req.extended_header()[12], 9);
}

TEST(Packet, CreatePacketIsHeaderExtensionPayload) {
    MessageHeader h;
    h.opcode = 14;
    h.inconnid = 5;
    HsmRequest req = new_hsm_request(h, B{0xE1, 0xE2}, B{0x41, 0x42, 0x43}).value();
    const B packet = create_packet(std::move(req));
    B expected(56, 0);
    expected[0x10] = 5;     // in_len
    expected[0x14] = 14;    // opcode
    expected[0x20] = 5;     // inconnid
    expected.insert(expected.end(), {0xE1, 0xE2, 0x41, 0x42, 0x43});
    EXPECT_EQ(packet, expected);
}

// A payload whose buffer has room behind it for both headers becomes the packet itself;
// without the room it is copied. Either way the bytes are the copying form's.
TEST(Packet, PacketTakesThePayloadsBufferWhenItHasRoom) {
    struct Case {
        const char* name;
        B ext;
        std::size_t room;
        bool in_place;
    };
    const std::vector<Case> cases{
        {"no room", {0xE1, 0xE2}, 0, false},
        {"room for the header alone", {0xE1, 0xE2}, 57, false},
        {"room for both headers", {0xE1, 0xE2}, 58, true},
        {"room, no extended header", {}, 56, true},
        {"room to spare", {0xE1, 0xE2}, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageHeader h;
        h.opcode = 14;
        h.inconnid = 5;
        B payload;
        payload.reserve(3 + c.room);
        payload.assign({0x41, 0x42, 0x43});
        HsmRequest req = new_hsm_request(h, c.ext, std::move(payload)).value();
        const HsmRequest copy = req;
        const B expected = create_packet(static_cast<const RequestPacket&>(copy));
        const std::uint8_t* before = req.payload().data();
        const B packet = create_packet(std::move(req));
        EXPECT_EQ(packet, expected);
        EXPECT_EQ(packet.data() == before, c.in_place);
        // The request keeps a payload only when it was copied (and wipes it itself).
        EXPECT_EQ(req.payload().empty(), c.in_place);
    }
}

// A reader that looked at the level once passes it on: the trace lines of a received
// packet follow that answer, and the forms without it look for themselves.
TEST(Packet, ReceivedPacketTraceLinesFollowTheLevelGiven) {
    MessageHeader h;
    h.in_len = 2;
    B packet(kHeaderSize, 0);
    h.write_to(std::span<std::uint8_t, kHeaderSize>(packet.data(), kHeaderSize));
    packet.insert(packet.end(), {7, 8});
    struct Row {
        const char* name;
        std::function<bool()> read;  // true when the read succeeded
        std::size_t trace_lines;
    };
    const std::vector<Row> rows = {
        {"length, level given as on", [&] { return payload_length_from_header(packet, true).has_value(); }, 2},
        {"length, level given as off", [&] { return payload_length_from_header(packet, false).has_value(); }, 0},
        {"length, level looked at", [&] { return payload_length_from_header(packet).has_value(); }, 2},
        {"response, level given as on", [&] { return process_response(packet, true).has_value(); }, 3},
        {"response, level given as off", [&] { return process_response(packet, false).has_value(); }, 0},
        {"response, level looked at", [&] { return process_response(packet).has_value(); }, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test_support::LogCapture logs;  // writes every level
        EXPECT_TRUE(r.read());
        std::size_t traces = 0;
        for (const auto& record : logs.records()) traces += record.level == spdlog::level::trace ? 1 : 0;
        EXPECT_EQ(traces, r.trace_lines);
    }
}

struct ResponseRow {
    const char* name;
    std::uint16_t in_len;
    std::uint16_t out_len;
    std::size_t payload;
    bool ok;
};

TEST(Packet, ProcessResponseAcceptsInLenOrOutLen) {
    const std::vector<ResponseRow> rows = {
        {"empty", 0, 0, 0, true},
        {"in_len 8 without payload", 8, 0, 0, false},
        {"8 stray bytes", 0, 0, 8, false},
        {"out_len matches", 0, 8, 8, true},
        {"in_len matches", 8, 3, 8, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        B packet(56 + r.payload, 0x33);
        std::fill(packet.begin(), packet.begin() + 56, 0);
        packet[0x10] = static_cast<std::uint8_t>(r.in_len);
        packet[0x12] = static_cast<std::uint8_t>(r.out_len);
        auto resp = process_response(packet);
        ASSERT_EQ(resp.has_value(), r.ok);
        if (r.ok) {
            EXPECT_EQ(resp->payload, B(r.payload, 0x33));
            EXPECT_EQ(resp->header.in_len, r.in_len);
        } else {
            EXPECT_THAT(resp.error(), IsError(K::SliceToStructFailed));
        }
    }
    EXPECT_THAT(process_response(B(40, 0)).error(), IsError(K::SliceToStructFailed));
}

TEST(Packet, PayloadLengthFromHeader) {
    B bytes(56, 0);
    bytes[0x10] = 0x10;
    bytes[0x11] = 0x27;
    EXPECT_EQ(payload_length_from_header(bytes).value(), 10000);
    auto bad = payload_length_from_header(B(40, 0));
    ASSERT_THAT(bad, IsError(K::SliceToStructFailed));
}

struct InnerRow {
    B payload;
    std::optional<B> result;
    std::uint64_t actual = 0, expected = 0;
};

TEST(Packet, TakeInnerPayload) {
    const std::vector<InnerRow> rows = {
        {{0x00, 0x03, 0x41, 0x42, 0x43, 0x44}, B{0x41, 0x42, 0x43}},
        {{0x00, 0x05, 0x41, 0x42}, std::nullopt, 2, 5},
        {{0x00}, std::nullopt, 1, 2},
        {{0x00, 0x00}, B{}},
    };
    for (const auto& r : rows) {
        auto got = take_inner_payload(r.payload);
        ASSERT_EQ(got.has_value(), r.result.has_value());
        if (r.result) {
            EXPECT_EQ(*got, *r.result);
        } else {
            EXPECT_THAT(got.error(), IsError(K::PayloadLengthInvalid));
            EXPECT_EQ(got.error().first(), r.actual);
            EXPECT_EQ(got.error().second(), r.expected);
        }
    }
    EXPECT_EQ(take_inner_payload(B{0x00, 0x05, 0x41, 0x42}).error().display(),
              "Payload length 2 is smaller than expected 5.");
    EXPECT_EQ(inner_payload_length(B{0x01, 0x02}).value(), 0x0102);
}

TEST(Packet, SecretRequestAndResponse) {
    MessageHeader h;
    auto req = new_secret_hsm_request(h, {}, secret_alloc::SecretVec::copy_of(B{1, 2, 3}));
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->header().in_len, 3);
    EXPECT_TRUE(verify_request(*req).has_value());
    const B packet = create_packet(*req);
    EXPECT_EQ(B(packet.begin() + 56, packet.end()), (B{1, 2, 3}));

    auto big = new_secret_hsm_request(h, B(1, 0), secret_alloc::SecretVec::copy_of(B(65535, 0)));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().debug(), "Internal(PayloadLengthConversion(65536))");

    auto resp = to_secret_response(HsmResponse{h, B{9, 8}});
    EXPECT_EQ(B(resp.payload.as_slice().begin(), resp.payload.as_slice().end()), (B{9, 8}));
}

}  // namespace packet_test
}  // namespace velmora::marshaling
