/*
 * Exercises the end-to-end command path in both directions on bytes assembled by hand. Going out,
 * an assembled body becomes packet data plus the fragment lengths of its answer, and a sealed
 * record is then framed with those lengths. Coming back, a response is turned into a record and
 * its sequence number, and the opened inner answer fills in status, length and data. The tests
 * don't chain these stages: each starts from its own input, and the records are filler bytes, so
 * nothing is encrypted here. Forms that copy, take over or keep the payload secret are held to the
 * same results.
 */
#include "codec/e2e_commands.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace velmora::codec {
namespace e2e_commands_test {

using marshaling::MessageHeader;
using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// An assembled command body: fixed part (40 bytes, host order), one input and one
// output descriptor, then `input`. T = input size, O = out_total.
Bytes body(const Bytes& input, std::uint16_t out_total) {
    // Fields not set below stay zero, which is why params b and d are zero in the expected packet.
    Bytes b(40, 0);
    b[1] = 1;  // inputs
    b[2] = 1;  // outputs
    // The body is little-endian and the packet big-endian, so 11 22 here must come out as 22 11 at
    // offset 0x2A.
    b[4] = 0x11;  // param a = 0x2211
    b[5] = 0x22;
    // Low byte first: an input of 20 bytes gives 14 00 and one of 16296 gives A8 3F. Two bytes
    // hold the size, so an input must stay below 65536 bytes.
    b[8] = static_cast<std::uint8_t>(input.size());
    b[9] = static_cast<std::uint8_t>(input.size() >> 8);
    b[10] = static_cast<std::uint8_t>(out_total);
    b[11] = static_cast<std::uint8_t>(out_total >> 8);
    // Six bytes per descriptor, with 0 or 1 in front for input or output and the size in the last
    // two. The input therefore starts at offset 40 + 12 = 52, and a body is 52 + T bytes long.
    const Bytes descriptors{0, 0, 0, 0, static_cast<std::uint8_t>(input.size()), static_cast<std::uint8_t>(input.size() >> 8),
                            1, 0, 0, 0, static_cast<std::uint8_t>(out_total), static_cast<std::uint8_t>(out_total >> 8)};
    return concat({b, descriptors, input});
}

HsmRequest request_with(Bytes payload, std::optional<std::uint16_t> in_len = std::nullopt, Bytes ext = {}) {
    MessageHeader h{};
    h.session_handle = 0x01020304;
    h.opcode = 0x00C3;
    h.msg_type = 0x56;
    // Without an explicit in_len the header agrees with the payload and the extended header
    // together. Passing one lets a test make them disagree. The sizes have to be read before the
    // next line moves both vectors away.
    h.in_len = in_len ? *in_len : static_cast<std::uint16_t>(payload.size() + ext.size());
    return HsmRequest(h, std::move(ext), std::move(payload));
}

// ---- Laying out a command ----

TEST(PrepareE2eRequest, PacketDataAndOuterHeader) {
    // Twenty bytes, which the packet shows as 0x0014 both in the fragment length at 0x16 and in T
    // at 0x2E.
    const Bytes input{0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes ext(20, 0x77);
    auto prepared = prepare_e2e_request(request_with(body(input, 10), std::nullopt, ext));
    ASSERT_TRUE(prepared) << prepared.error().display();

    // Spelled out by hand rather than built by the codec, so a shifted field or a swapped byte
    // order shows up as a difference. The header adds up to 0x38 = 56 bytes and the input follows
    // directly.
    const Bytes expected_packet = concat({
        filled(16, 0),
        {0xFF, 0xFF, 0xFF, 0xFF},  // 0x10 marker
        {0x00, 0x00},              // 0x14 first fragment
        {0x00, 0x14},              // 0x16 data bytes here: 20
        {0, 0, 0, 0, 0, 0, 0, 0},  // status, reserved, flags
        {0x01, 0x02, 0x03, 0x04},  // 0x20 session handle, big-endian
        {0x00, 0x00},              // 0x24 class
        {0x00, 0x0A},              // 0x26 O
        {0x00, 0xC3},              // 0x28 opcode
        {0x22, 0x11},              // 0x2A param a
        {0x00, 0x00},              // 0x2C param b
        {0x00, 0x14},              // 0x2E T
        filled(8, 0),              // 0x30 param d
        input,
    });
    EXPECT_EQ(Bytes(prepared->request.payload().begin(), prepared->request.payload().end()), expected_packet);
    // These lengths describe the expected answer, not the request: a 56-byte inner header plus O =
    // 10 gives 66, and the second is zero because one fragment is enough.
    EXPECT_EQ(prepared->lengths, (FragmentLengths{66, 0}));
    const auto& h = prepared->request.header();
    EXPECT_EQ(h.req_type, 1);  // every end-to-end command carries request type 1
    // in_len is computed anew. The body was 72 bytes and the packet data is 56 + 20 = 76, so the
    // old value of 92 would be 4 too small.
    EXPECT_EQ(h.in_len, 20 + 76);
    EXPECT_EQ(h.opcode, 0x00C3);
    EXPECT_EQ(Bytes(prepared->request.extended_header().begin(), prepared->request.extended_header().end()), ext);
}

TEST(PrepareE2eRequest, Refusals) {
    struct Case {
        const char* name;
        HsmRequest request;
        std::string debug;
        const char* log;  // ERROR fragment, or nullptr for none
    };
    // Each row breaks one thing. The size rows sit one byte past the largest accepted value,
    // 16296, once for the input and once for the expected answer, and both end in the same return
    // code. That code has an error kind of its own, whereas the code for the 12-byte body is
    // passed through as UnexpectedCApiFailed with its number.
    const std::vector<Case> cases{
        {"payload beyond in_len", request_with(Bytes(100, 1), 99), "InconsistentRequest",
         "Payload length 100 is larger than the input length in header 99."},
        {"empty payload", request_with({}, 0), "NoPayload", nullptr},
        {"input beyond two fragments", request_with(body(Bytes(16297, 1), 0)), "RequestMaxLengthExceeded",
         "prepare_packet_data failed to format HSM request, rc: 1073742103."},
        {"expected answer too large", request_with(body(Bytes(4, 1), 16297)), "RequestMaxLengthExceeded",
         "prepare_packet_data failed to format HSM request, rc: 1073742103."},
        {"body shorter than its fixed part", request_with(Bytes(12, 1)), "UnexpectedCApiFailed(1073741899)",
         "prepare_packet_data failed to format HSM request, rc: 1073741899."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        auto r = prepare_e2e_request(c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug(), c.debug);
        if (c.log) {
            EXPECT_TRUE(logs.contains(spdlog::level::err, c.log));
        } else {
            EXPECT_FALSE(logs.contains(spdlog::level::err, ""));
        }
    }
}

// The request's own payload taken over gives what the copying form gives, refusals
// included; a payload with room for the packet data holds it in its own buffer.
TEST(PrepareE2eRequest, OwnedFormGivesWhatTheCopyGives) {
    const Bytes input{0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char* name;
        // A factory rather than a stored request, because the owned form consumes its argument. It
        // also rebuilds the spare capacity for every call, which a copied vector need not keep.
        std::function<HsmRequest()> make;
        // Whether the packet data is expected at the address of the request's own payload. It
        // isn't looked at for refused requests.
        bool in_place;
    };
    const std::vector<Case> cases{
        {"no room, extended header",
         [&] {
             Bytes b = body(input, 10);
             // Appending in concat can leave spare capacity: 40 bytes may grow to 80, which would
             // already hold the 76 bytes of packet data. Without this the case could turn into an
             // in-place one.
             b.shrink_to_fit();
             return request_with(std::move(b), std::nullopt, Bytes(20, 0x77));
         },
         false},
        {"room for the packet data",
         [&] {
             Bytes b = body(input, 10);
             // The packet header is 56 bytes where the body has 52 in front of its input, so the
             // packet data needs exactly 4 bytes more than the body. The moves that follow carry
             // the buffer and its capacity into the request.
             b.reserve(b.size() + 4);
             return request_with(std::move(b));
         },
         true},
        {"two fragments", [] { return request_with(body(Bytes(16296, 0x5A), 16296)); }, false},
        {"payload beyond in_len", [] { return request_with(Bytes(100, 1), 99); }, false},
        {"empty payload", [] { return request_with({}, 0); }, false},
        {"body shorter than its fixed part", [] { return request_with(Bytes(12, 1)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copied = prepare_e2e_request(c.make());
        HsmRequest request = c.make();
        // Taken before the move and later compared as an address, not read through.
        const std::uint8_t* before = request.payload().data();
        const auto owned = prepare_owned_e2e_request(std::move(request));
        // Stops the test when the two forms disagree, since the lines below call error() or
        // dereference according to the copied form alone.
        ASSERT_EQ(owned.has_value(), copied.has_value());
        if (!copied) {
            EXPECT_EQ(owned.error().debug(), copied.error().debug());
            continue;
        }
        EXPECT_EQ(owned->request, copied->request);
        EXPECT_EQ(owned->lengths, copied->lengths);
        EXPECT_EQ(owned->request.payload().data() == before, c.in_place);
    }
}

// With 16296 bytes the packet data needs a second fragment header of 32 bytes: 56 + 8872 + 32 +
// 7424 = 16384, which is the most plaintext a TLS record may carry.
TEST(PrepareE2eRequest, LargestInputFillsOneRecordAndSecretFormMatches) {
    const Bytes input(16296, 0x5A);
    auto plain = prepare_e2e_request(request_with(body(input, 16296)));
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->request.payload().size(), 16384U);
    // The answer is split the same way: 56 + 8872 = 8928 and 32 + 7424 = 7456.
    EXPECT_EQ(plain->lengths, (FragmentLengths{8928, 7456}));

    const auto b = body(input, 16296);
    // The header comes from request_with on the same body, so opcode, session and in_len match the
    // plain request and a difference can only come from how the payload is handled.
    marshaling::SecretHsmRequest secret(request_with(b).header(), {}, secret_alloc::SecretVec::copy_of(b));
    auto s = prepare_e2e_request_secret(secret);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(Bytes(s->request.payload().begin(), s->request.payload().end()),
              Bytes(plain->request.payload().begin(), plain->request.payload().end()));
    EXPECT_EQ(s->request.header(), plain->request.header());
    EXPECT_EQ(s->lengths, plain->lengths);
}

// ---- Framing a sealed record ----

TEST(E2ePacketHeader, SequenceBigEndianLengthsLittleEndian) {
    // The fields are sequence, fragment length, rlength and frag1_len. The sequence is the
    // exception in byte order: 1 ends its eight bytes, while 0x1234 goes out as 34 12. The whole
    // header is 8 + 8 + 4 + 4 + 4 = 28 bytes.
    const E2ePacketHeader h{1, 0x1234, 100 + 0 + 24, 0};
    const Bytes expected = concat({{0, 0, 0, 0, 0, 0, 0, 1}, filled(8, 0), {0x34, 0x12, 0, 0}, {0x7C, 0, 0, 0}, {0, 0, 0, 0}});
    const auto got = h.to_bytes();
    EXPECT_EQ(Bytes(got.begin(), got.end()), expected);
}

TEST(CreateE2ePacket, FramesTheRecordOrRefusesIt) {
    const Bytes ext(20, 0x33);
    HsmRequest formatted = request_with(Bytes(76, 0xEE), std::nullopt, ext);
    // request_with leaves this at zero. It is set here to imitate a command that
    // prepare_e2e_request has already laid out, so that the check below can show framing keeps it.
    formatted.header_mut().req_type = 1;
    const Bytes ciphertext(32, 0xC1);
    // A TLS record: type 0x17 for application data, version 03 03, then the big-endian length
    // 0x0020 = 32.
    const Bytes record = concat({{0x17, 0x03, 0x03, 0x00, 0x20}, ciphertext});

    // The record must arrive with kE2eRecordRoom bytes of free space in front of it. They are
    // filled with 0x5A so that leftovers would be visible in the framed payload. The record's
    // 5-byte header is dropped and its length moves into the packet header.
    auto framed = create_e2e_packet(formatted, {100, 0}, concat({filled(kE2eRecordRoom, 0x5A), record}), 1);
    ASSERT_TRUE(framed);
    const Bytes expected_payload = concat({
        {0, 0, 0, 0, 0, 0, 0, 1},  // sequence, big-endian
        filled(8, 0),
        {0x20, 0, 0, 0},  // fragment length 32, little-endian
        {0x7C, 0, 0, 0},  // rlength 100 + 0 + 24, little-endian
        {0, 0, 0, 0},     // frag1_len
        ciphertext,
    });
    EXPECT_EQ(Bytes(framed->payload().begin(), framed->payload().end()), expected_payload);
    EXPECT_EQ(framed->header().e2e_msg, 2);   // a packet that carries a record
    EXPECT_EQ(framed->header().req_type, 1);  // kept from the laid-out command
    // The 28-byte packet header and 32 bytes of ciphertext make 60, and the extended header adds
    // 20. The 96 of the laid-out command is replaced.
    EXPECT_EQ(framed->header().in_len, 60 + 20);
    EXPECT_EQ(framed->header().session_handle, 0x01020304U);
    EXPECT_EQ(Bytes(framed->extended_header().begin(), framed->extended_header().end()), ext);

    struct Case {
        Bytes record;
        std::string debug;
    };
    // In order: a record shorter than its 5-byte header, a type other than 0x17 with an otherwise
    // correct record, a declared length of zero, and 16 declared bytes of which 15 are present.
    const std::vector<Case> refusals{
        {{0x17, 0x03, 0x03, 0x00}, "EncryptedPacketLengthTooSmall(4, 5)"},
        {concat({{0x16, 0x03, 0x03, 0x00, 0x20}, ciphertext}), "InvalidTlsRecordType(22)"},
        {{0x17, 0x03, 0x03, 0x00, 0x00}, "TlsRecordLengthIsZero"},
        {concat({{0x17, 0x03, 0x03, 0x00, 0x10}, filled(15, 1)}), "InvalidTlsRecordLength(16, 15)"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.debug);
        auto r = create_e2e_packet(formatted, {100, 0}, concat({filled(kE2eRecordRoom, 0x5A), c.record}), 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug(), c.debug);
        EXPECT_EQ(r.error().display(), c.debug);  // no text of its own
    }
    // Not even the room in front of a record.
    auto r = create_e2e_packet(formatted, {100, 0}, filled(kE2eRecordRoom - 1, 0x5A), 1);
    // One byte less than the room leaves no record at all. The length is reported as 0, so taking
    // the room off the size must not wrap around.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "EncryptedPacketLengthTooSmall(0, 5)");
}

// ---- Answers ----

HsmResponse answer(Bytes payload, std::uint32_t status = 0, std::uint8_t e2e_msg = 2) {
    // The default status and e2e_msg pass the checks of extract_e2e_record, so a row names just
    // the value it wants to break.
    HsmResponse r;
    r.header.status = status;
    r.header.e2e_msg = e2e_msg;
    r.header.msg_type = 0x57;
    r.payload = std::move(payload);
    return r;
}

TEST(ExtractE2eRecord, RebuildsTheRecordOrRefuses) {
    struct Case {
        const char* name;
        HsmResponse response;
        std::optional<std::uint64_t> sequence;  // nothing: refused
        Bytes record_or_empty;
        std::string error_debug;
        const char* log;
    };
    // The payload is a fragment followed by an 8-byte big-endian sequence number. AB CD and 0x2A
    // give sequence 42 and a 7-byte record whose header declares 2. The row with status 5 has a
    // payload of 3 bytes, which would be too short, so the status has to be looked at before the
    // length. The last row leaves 65544 - 8 = 65536 bytes, one more than a 16-bit record length
    // can express.
    const std::vector<Case> cases{
        {"fragment then number", answer({0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0x2A}), 42,
         {0x17, 0x03, 0x03, 0x00, 0x02, 0xAB, 0xCD}, "", nullptr},
        {"number only", answer({1, 2, 3, 4, 5, 6, 7, 8}), 0x0102030405060708ULL, {0x17, 0x03, 0x03, 0x00, 0x00}, "",
         nullptr},
        // The fragment moves behind the header over its own first bytes.
        {"fragment longer than the header", answer({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 0, 0, 0, 0, 0, 1, 0}), 256,
         {0x17, 0x03, 0x03, 0x00, 0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "", nullptr},
        {"error status wins", answer({1, 2, 3}, 5), std::nullopt, {}, "ErrorResponseCode(5)", nullptr},
        {"not an e2e answer", answer(Bytes(20, 0), 0, 0), std::nullopt, {}, "InvalidResponseBuffer",
         "Received a non-e2e encrypted message. e2e_msg: 0"},
        {"shorter than the number", answer(Bytes(7, 0)), std::nullopt, {}, "InvalidResponseBuffer",
         "Payload is too small for e2e response. Payload length: 7, Minimum length expected: 8"},
        {"fragment of 65536", answer(Bytes(65544, 0)), std::nullopt, {}, "InvalidResponseSize(65536)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        // Extraction rewrites the payload in place. Working on a copy keeps the row's response as
        // the reference for the check that a refusal changes nothing.
        HsmResponse r = c.response;
        auto seq = extract_e2e_record(r);
        if (c.sequence) {
            ASSERT_TRUE(seq) << seq.error().display();
            EXPECT_EQ(*seq, *c.sequence);
            EXPECT_EQ(r.payload, c.record_or_empty);
        } else {
            ASSERT_FALSE(seq);
            EXPECT_EQ(seq.error().debug(), c.error_debug);
            EXPECT_EQ(r, c.response);  // untouched
            if (c.log) {
                EXPECT_TRUE(logs.contains(spdlog::level::err, c.log));
            }
        }
    }
}

// Inner answer: 56-byte header (data length at 0x16, status at 0x18, big-endian), data.
Bytes inner_answer(std::uint16_t declared, std::uint32_t status, const Bytes& data) {
    // The declared length is independent of the data, so a row can claim more or less than it
    // carries.
    Bytes h(56, 0);
    h[0x16] = static_cast<std::uint8_t>(declared >> 8);
    h[0x17] = static_cast<std::uint8_t>(declared);
    h[0x18] = static_cast<std::uint8_t>(status >> 24);
    h[0x19] = static_cast<std::uint8_t>(status >> 16);
    h[0x1A] = static_cast<std::uint8_t>(status >> 8);
    h[0x1B] = static_cast<std::uint8_t>(status);
    return concat({h, data});
}

// `n` data bytes (i % 251 + 1).
Bytes counting(std::size_t n) {
    Bytes b(n);
    // Values run from 1 to 251 and are never zero, so a zeroed gap shows. The period of 251 also
    // doesn't line up with the header or fragment sizes, so shifted data shows as well.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251 + 1);
    return b;
}

// n must not exceed the size of b. The longest call asks for 8903 of 8904 bytes.
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

struct ProcessCase {
    const char* name;
    Bytes packet_data;
    // When false, the status and data of the row are not read, and the answer must be refused as
    // InvalidResponseBuffer.
    bool ok;
    std::uint32_t status;
    Bytes data;
};

std::vector<ProcessCase> process_cases() {
    // Packet data of 8928 to 8960 bytes: the declared length counts up to 8928; from
    // 8929 to 8959 the whole first fragment is the data; 8960 holds a second header.
    const Bytes data = counting(8960 - 56);
    Bytes two = inner_answer(8872, 0, data);
    // Offset 8928 is where the second fragment's header starts, and its length sits at 0x16 as in
    // the first. Those bytes come from the counting pattern, so without these two writes the
    // header would declare 0x6E6F bytes.
    two[8928 + 0x16] = 0;
    two[8928 + 0x17] = 0;
    // A second fragment with data of its own, which joins the whole first one.
    Bytes joined = two;
    // Declares three bytes, and the next line appends exactly three.
    joined[8928 + 0x17] = 3;
    joined.insert(joined.end(), {0xA1, 0xA2, 0xA3});
    return {
        {"header only", inner_answer(0, 0x81, {}), true, 0x81, {}},
        {"four data bytes", inner_answer(4, 0, {9, 8, 7, 6}), true, 0, {9, 8, 7, 6}},
        {"shorter than its header", Bytes(55, 0), false, 0, {}},
        // Success and result-size answers keep the data they hold whatever they declare;
        // another status declaring more than the whole answer is refused.
        {"success declares more than it holds", inner_answer(100, 0, {1, 2, 3, 4}), true, 0, {1, 2, 3, 4}},
        {"result-size declares more than it holds", inner_answer(100, 183, {1, 2, 3, 4}), true, 183, {1, 2, 3, 4}},
        {"error declares more than the whole answer", inner_answer(100, 0x81, {1, 2, 3, 4}), false, 0, {}},
        {"8928 bytes", inner_answer(100, 0, head(data, 8928 - 56)), true, 0, head(data, 100)},
        {"8929 bytes", inner_answer(100, 0, head(data, 8929 - 56)), true, 0, head(data, 8872)},
        {"8940 bytes", inner_answer(100, 0, head(data, 8940 - 56)), true, 0, head(data, 8872)},
        {"8959 bytes", inner_answer(100, 0, head(data, 8959 - 56)), true, 0, head(data, 8872)},
        {"8960 bytes, empty second fragment", two, true, 0, head(data, 8872)},
        {"second fragment of three bytes", joined, true, 0, concat({head(data, 8872), {0xA1, 0xA2, 0xA3}})},
        {"second fragment declares more than it holds", [&] {
             Bytes over = joined;
             // Declares four bytes where three follow. The data must end with what is there.
             over[8928 + 0x17] = 4;
             return over;
         }(), true, 0, concat({head(data, 8872), {0xA1, 0xA2, 0xA3}})},
        {"result-size, second fragment declares more than it holds", [&] {
             Bytes over = joined;
             over[8928 + 0x17] = 4;
             // Low byte of the status in the first header. The upper three are already zero, so
             // the status reads 183.
             over[0x1B] = 183;
             return over;
         }(), true, 183, concat({head(data, 8872), {0xA1, 0xA2, 0xA3}})},
    };
}

TEST(ProcessE2eResponse, FillsStatusLengthAndDataInBothForms) {
    for (const auto& c : process_cases()) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        // A one-byte payload serves as a marker: success must replace it, and a refusal must leave
        // it as it is.
        HsmResponse plain = answer({0x17});
        // A stale length that success has to overwrite.
        plain.header.out_len = 999;
        auto r = process_e2e_response(plain, c.packet_data);
        marshaling::SecretHsmResponse secret{plain.header, secret_alloc::SecretVec::copy_of(plain.payload)};
        auto s = process_e2e_response_secret(secret, c.packet_data);
        ASSERT_EQ(r.has_value(), c.ok);
        ASSERT_EQ(s.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(plain.header.status, c.status);
            // out_len reports the bytes kept, not the bytes declared: an answer that declares 100
            // and holds 4 gives 4.
            EXPECT_EQ(plain.header.out_len, c.data.size());
            EXPECT_EQ(plain.payload, c.data);
            EXPECT_EQ(secret.header, plain.header);
            EXPECT_EQ(Bytes(secret.payload.as_slice().begin(), secret.payload.as_slice().end()), c.data);
        } else {
            EXPECT_EQ(r.error().debug(), "InvalidResponseBuffer");
            EXPECT_EQ(plain.payload, Bytes{0x17});
            // The capture was opened before both calls, so it holds the records of the plain and
            // the secret form together.
            const auto records = logs.records();
            ASSERT_EQ(records.size(), 2U);  // once per form
            for (const auto& rec : records) {
                EXPECT_EQ(rec.level, spdlog::level::err);
                EXPECT_EQ(rec.message, "quenfd_api failed to size the response. Error: 1.");
                EXPECT_EQ(rec.target, kE2eCommandsLogTarget);
            }
        }
    }
}

// The extraction cases compare debug forms, so the readable texts are pinned here. Sizes and codes
// appear in decimal.
TEST(E2eResponseError, Texts) {
    EXPECT_EQ(E2eResponseError::invalid_response_size(65536).display(),
              "Invalid response size received from HSM. Response size: 65536");
    EXPECT_EQ(E2eResponseError::invalid_response_buffer().display(), "Invalid response buffer received from HSM.");
    EXPECT_EQ(E2eResponseError::error_response_code(5).display(),
              "Received error response code from Server. Response Code: 5");
}

}  // namespace e2e_commands_test
}  // namespace velmora::codec
