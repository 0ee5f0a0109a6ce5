/*
 * Builds request descriptors, has assemble_request turn them into a payload and a 56-byte header,
 * and compares the result byte by byte with hand-written layouts. The later tests pass the same
 * logout descriptor through invoke_request_builder and invoke_secret_request_builder, which take a
 * callable that fills an AssembledRequest and turn its return code into a request or a typed
 * error. Most sizes follow from one sum: 40 fixed bytes, 6 bytes per input or output descriptor,
 * then the input data. Lengths sit at the edges of 16 bits because the header stores the payload
 * length in a 16-bit field.
 */
#include "marshaling/request_descriptor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "marshaling/request_builder.hpp"
#include "support/error_matchers.hpp"

namespace velmora::marshaling {
namespace request_descriptor_test {

using test_support::IsError;

using B = std::vector<std::uint8_t>;

// The logout command as its builder describes it: session 5, one 20-byte input with
// the session at bytes 12-15, one 16-byte output.
RequestDescriptor logout_descriptor(const B& block) {
    RequestDescriptor d;
    // These totals only fill payload bytes 8-11. The header's output length comes from the slots
    // themselves: OutputTotalAbove16Bits never sets out_total and still expects its two outputs to
    // be summed.
    d.opcode = 14;
    d.cls = kClassManagement;
    d.param_a = 20;
    d.param_b = 16;
    d.in_total = 20;
    d.out_total = 16;
    d.timeout = kTimeoutManagement;
    d.session = 5;
    d.add_input(block);
    d.add_output(16);
    return d;
}

// The session is big-endian inside the command's own data, so 5 is the last of bytes 12-15. The
// header holds the same session little-endian, with 5 in the first byte, so the two must not be
// built by one helper.
const B kLogoutBlock = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x05, 0, 0, 0, 0};

TEST(Assembler, LogoutPayloadAndHeaderBytes) {
    AssembledRequest r;
    ASSERT_EQ(assemble_request(logout_descriptor(kLogoutBlock), 0, 0, r), rc::kSuccess);
    // 40 fixed bytes, two 6-byte descriptors and 20 bytes of input make 72. An output adds a
    // descriptor but no data, since its 16 bytes only announce room for the reply. Multi-byte
    // fields are little-endian, while the input block is copied as it stands.
    const B expected_payload = {
        0x00, 0x01, 0x01, 0x00,                          // variant, in_count, out_count, flag
        0x14, 0x00, 0x10, 0x00,                          // param_a 20, param_b 16
        0x14, 0x00, 0x10, 0x00,                          // in_total 20, out_total 16
        0x00, 0x00, 0x00, 0x00,                          // class 0, reserved
        0x00, 0x00, 0x00, 0x00,                          // param_c
        0x78, 0x00, 0x00, 0x00,                          // timeout 120
        0, 0, 0, 0, 0, 0, 0, 0,                          // param_d
        0, 0, 0, 0, 0, 0, 0, 0,                          // param_e
        0x00, 0x00, 0x00, 0x00, 0x14, 0x00,              // input descriptor
        0x01, 0x00, 0x00, 0x00, 0x10, 0x00,              // output descriptor
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x05, 0, 0, 0, 0,  // input data
    };
    EXPECT_EQ(r.payload, expected_payload);
    EXPECT_EQ(r.payload_size, 72u);

    // in_len is the whole payload, 72 or 0x48, and not the 20 bytes of input. The message type
    // 0x56 lands at offset 0x30.
    const B expected_header = {
        0, 0, 0, 0,  0, 0, 0, 0,                          // status, req_id
        0x05, 0, 0, 0,  0, 0, 0, 0,                       // session 5, app_sess_handle
        0x48, 0x00, 0x10, 0x00, 0x0E, 0x00, 0x00, 0x00,   // in_len 72, out_len 16, opcode 14, weights
        0, 0, 0, 0, 0, 0, 0, 0,                           // aux_arg
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,   // inconnid unassigned
        0, 0, 0, 0, 0, 0, 0, 0,                           // op_ctx
        0x56, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // msg_type, operation .. out_len_hi
    };
    const auto hb = r.header.to_bytes();
    EXPECT_EQ(B(hb.begin(), hb.end()), expected_header);
}

TEST(Assembler, EmptyDescriptorIsBareFixedPart) {
    AssembledRequest r;
    ASSERT_EQ(assemble_request(RequestDescriptor{}, 0, 0, r), rc::kSuccess);
    // With no slots, the fixed part alone remains, and a default descriptor leaves its 40 bytes
    // zero.
    EXPECT_EQ(r.payload, B(40, 0));
    EXPECT_EQ(r.header.in_len, 40);
    EXPECT_EQ(r.header.out_len, 0);
    EXPECT_EQ(r.header.msg_type, 0x56);
}

TEST(Assembler, InputWordZeroesTheTail) {
    // The second argument of add_input is the word, here 48 of 64 bytes. All 64 bytes are still
    // sent, but those from 48 on go out as zero. The 0xAB filler makes a tail byte copied by
    // mistake visible.
    B input(64, 0xAB);
    RequestDescriptor d;
    d.add_input(input, 48);
    AssembledRequest r;
    ASSERT_EQ(assemble_request(d, 0, 0, r), rc::kSuccess);
    // descriptor: direction 0, reserved, word 48, length 64
    EXPECT_EQ(B(r.payload.begin() + 40, r.payload.begin() + 46), (B{0x00, 0x00, 0x30, 0x00, 0x40, 0x00}));
    B expected_data(48, 0xAB);
    expected_data.resize(64, 0x00);
    EXPECT_EQ(B(r.payload.begin() + 46, r.payload.end()), expected_data);
}

TEST(Assembler, EmptySlotContributesDescriptorOnly) {
    RequestDescriptor d;
    // An empty input still takes a slot, so the size is 40 + 6 = 46 with no data behind the
    // descriptor.
    d.add_input({});
    AssembledRequest r;
    ASSERT_EQ(assemble_request(d, 0, 0, r), rc::kSuccess);
    EXPECT_EQ(r.payload.size(), 46u);
}

TEST(Assembler, OutputTotalAbove16Bits) {
    RequestDescriptor d;
    // 40000 + 30000 = 70000, which is 0x11170. The low half 0x1170 (4464) goes to out_len at
    // offset 0x12 and the high half 1 to out_len_hi at 0x36, the last two header bytes. Outputs
    // may pass 16 bits in this way, whereas a payload of that size is refused.
    d.add_output(40000);
    d.add_output(30000);
    AssembledRequest r;
    ASSERT_EQ(assemble_request(d, 0, 0, r), rc::kSuccess);
    EXPECT_EQ(r.header.out_len, 4464);
    EXPECT_EQ(r.header.out_len_hi, 1);
    const auto hb = r.header.to_bytes();
    EXPECT_EQ(B(hb.begin() + 0x12, hb.begin() + 0x14), (B{0x70, 0x11}));
    EXPECT_EQ(B(hb.begin() + 0x36, hb.end()), (B{0x01, 0x00}));
}

TEST(Assembler, ClassSelectsMessageType) {
    // Each row pairs a class with its message type. Classes 4 and 1 share 0x57, so the type does
    // not identify the class. The class itself still travels in payload bytes 12-13, low byte
    // first: 0xA001 becomes 0x01, 0xA0.
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> rows = {
        {0x0000, 0x56}, {0x0002, 0x59}, {0x0009, 0x58}, {0x000B, 0x73}, {0x000F, 0x71},
        {0xA001, 0x72}, {0x1011, 0x74}, {0x0004, 0x57}, {0x0001, 0x57},
    };
    for (auto [cls, type] : rows) {
        RequestDescriptor d;
        d.cls = cls;
        AssembledRequest r;
        ASSERT_EQ(assemble_request(d, 0, 0, r), rc::kSuccess);
        EXPECT_EQ(r.header.msg_type, type) << cls;
        EXPECT_EQ(r.payload[12], static_cast<std::uint8_t>(cls));
        EXPECT_EQ(r.payload[13], static_cast<std::uint8_t>(cls >> 8));
    }
}

TEST(Assembler, ModeAndRequestTypeGoToHeader) {
    AssembledRequest r;
    ASSERT_EQ(assemble_request(RequestDescriptor{}, 1, 1, r), rc::kSuccess);
    const auto hb = r.header.to_bytes();
    // Both values sit in single bytes just behind the message type at 0x30, and neither goes into
    // the payload.
    EXPECT_EQ(hb[0x31], 1);
    EXPECT_EQ(hb[0x33], 1);
}

TEST(Assembler, Refusals) {
    B small(4, 1);
    struct Row {
        const char* name;
        std::function<void(RequestDescriptor&)> setup;
        std::uint8_t mode;
        ReturnCode code;
    };
    // One slot costs 46 bytes before its data, so this buffer brings the payload to exactly 65536,
    // one more than in_len can hold. It is static so that the captureless lambda below can name
    // it.
    static B big(65536 - 46, 0);
    const std::vector<Row> rows = {
        {"mode 2", [](auto&) {}, 2, rc::kInvalidMode},
        {"no buffer but a length", [](auto& d) { d.in_count = 1; d.in_lens[0] = 3; }, 0, rc::kInvalidMessage},
        {"length beyond the buffer", [&](auto& d) { d.add_input(small); d.in_lens[0] = 5; }, 0, rc::kInvalidMessage},
        {"payload of 65536", [](auto& d) { d.add_input(big); }, 0, rc::kInvalidMessage},
        {"33 inputs", [](auto& d) { d.in_count = 33; }, 0, rc::kInvalidMessage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RequestDescriptor d;
        row.setup(d);
        AssembledRequest r;
        EXPECT_EQ(assemble_request(d, row.mode, 0, r), row.code);
        // A refused request must leave no partly written payload behind.
        EXPECT_TRUE(r.payload.empty());
    }
    RequestDescriptor fits;
    // The counterpart of the 65536 row: one byte less gives 65535, the largest payload that is
    // accepted.
    B max(65535 - 46, 0);
    fits.add_input(max);
    AssembledRequest r;
    EXPECT_EQ(assemble_request(fits, 0, 0, r), rc::kSuccess);
    EXPECT_EQ(r.header.in_len, 65535);
}

TEST(Assembler, SizeQueryAndCallerBlock) {
    // With caller_payload set, the assembler writes into the caller's block instead of its own
    // vector, and payload_size says how much room there is. The 0xEE filler shows whether a
    // refused call touched the block.
    B block(72, 0xEE);
    AssembledRequest q;
    q.caller_payload = block;
    // Too small on purpose: the call fails but replaces 10 with the 72 bytes needed. That makes a
    // first call with a short size usable as a size query.
    q.payload_size = 10;
    EXPECT_EQ(assemble_request(logout_descriptor(kLogoutBlock), 0, 0, q), rc::kInvalidMessage);
    EXPECT_EQ(q.payload_size, 72u);
    EXPECT_EQ(block, B(72, 0xEE));

    // This call relies on payload_size having been raised to 72 by the refused one, so the two
    // calls cannot change places.
    ASSERT_EQ(assemble_request(logout_descriptor(kLogoutBlock), 0, 0, q), rc::kSuccess);
    EXPECT_TRUE(q.payload.empty());
    EXPECT_EQ(block[1], 0x01);
    // Input data starts at 40 + 12 = 52 and the session's last byte is at 15 within it, hence 67,
    // or 71 - 4.
    EXPECT_EQ(block[71 - 4], 0x05);
}

// ---- The wrapper around a builder call ----

BuildResult build_logout(AssembledRequest& a) {
    return build_result(assemble_request(logout_descriptor(kLogoutBlock), 0, 0, a));
}

TEST(RequestBuilder, ReturnCodesMapToWrapperErrors) {
    using K = MarshalingErrorKind;
    // The first two codes have error kinds of their own. The third stands for the codes that have
    // none: it ends in FfiUnhandledRc, which keeps the number so that it can still be reported,
    // 0x4000021C printing as 1073742364.
    const std::vector<std::pair<ReturnCode, K>> rows = {
        {0x4000004A, K::CApiMallocFailed},
        {0x4000004B, K::CApiInvalidParameters},
        {0x4000021C, K::FfiUnhandledRc},
    };
    for (auto [code, kind] : rows) {
        auto r = invoke_request_builder([code](AssembledRequest&) { return build_result(code); });
        ASSERT_THAT(r, IsError(kind));
    }
    auto unhandled = invoke_request_builder([](AssembledRequest&) { return build_result(0x4000021C); });
    EXPECT_EQ(unhandled.error().debug(), "FfiUnhandledRc(1073742364)");
    EXPECT_EQ(unhandled.error().code(), 0x4000021Cu);
    EXPECT_FALSE(unhandled.error().should_track_error_metric());
    auto oom = invoke_request_builder([](AssembledRequest&) { return build_result(0x4000004A); });
    EXPECT_TRUE(oom.error().should_track_error_metric());
    EXPECT_TRUE(oom.error().is_retryable());
}

TEST(RequestBuilder, InLenMustMatchPayload) {
    auto r = invoke_request_builder([](AssembledRequest& a) -> BuildResult {
        // 65546 - 65536 = 10, so the lengths agree once the payload size is cut to 16 bits. The
        // request is refused only if the comparison uses the full size.
        a.header.in_len = 10;
        a.payload.assign(65546, 0);
        a.payload_size = 65546;
        return {};
    });
    ASSERT_THAT(r, IsError(MarshalingErrorKind::InvalidRequestFormat));

    // A builder that reports success without writing anything gives a valid request with an empty
    // payload, not a format error.
    auto empty = invoke_request_builder([](AssembledRequest&) { return build_result(0); });
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->payload().empty());
}

TEST(RequestBuilder, SuccessCarriesTheAssembledRequest) {
    auto r = invoke_request_builder(build_logout);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->extended_header().empty());
    EXPECT_EQ(r->header().in_len, r->payload().size());
    EXPECT_EQ(r->payload().size(), 72u);
    EXPECT_EQ(r->header().opcode, 14);
    EXPECT_TRUE(verify_request(*r).has_value());
}

TEST(RequestBuilder, SecretFormAssemblesInPlaceOrRefuses) {
    // The caller names the size up front, and it must be exact: 72 matches what the builder
    // assembles, while 80 below is refused, not padded or shortened.
    auto ok = invoke_secret_request_builder(72, build_logout);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->payload().size(), 72u);
    EXPECT_EQ(ok->payload()[71 - 4], 0x05);
    EXPECT_EQ(ok->header().in_len, 72);

    auto wrong = invoke_secret_request_builder(80, build_logout);
    ASSERT_THAT(wrong, IsError(MarshalingErrorKind::CApiInvalidParameters));
}

// Without a size, the secret form learns it from the builder and then answers exactly as
// the plain wrapper does: the same bytes, or the same error.
TEST(RequestBuilder, SizedSecretFormMatchesThePlainWrapper) {
    // 65536 bytes of input exceed the 16-bit payload limit before any descriptor is counted. Both
    // buffers are static so that the captureless lambdas in the rows can use them.
    static const B big(0x10000, 1);
    static const B second(300, 0x77);
    struct Row {
        const char* name;
        std::function<BuildResult(AssembledRequest&)> call;
    };
    const Row rows[] = {
        {"assembled", build_logout},
        {"two inputs",
         [](AssembledRequest& a) {
             auto d = logout_descriptor(kLogoutBlock);
             // Only the first 10 of these 300 bytes keep their value, and the payload grows by 6 +
             // 300 to 378 bytes. The zeroed tail has to match in both forms as well.
             d.add_input(second, 10);
             return build_result(assemble_request(d, 1, 3, a));
         }},
        // The builder's own refusal carries the code the assembler answers a size query with.
        {"refused before assembling", [](AssembledRequest&) { return build_result(0x4000004B); }},
        {"refused with another code", [](AssembledRequest&) { return build_result(0x4000021C); }},
        {"too large to assemble",
         [](AssembledRequest& a) { return build_result(assemble_request(logout_descriptor(big), 0, 0, a)); }},
        {"invalid mode",
         [](AssembledRequest& a) { return build_result(assemble_request(logout_descriptor(kLogoutBlock), 2, 0, a)); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto plain = invoke_request_builder(r.call);
        // The callable must give the same answer each time it runs, because this form needs the
        // size from the builder before it can assemble the request. The rows therefore hold no
        // state.
        auto secret = invoke_secret_request_builder(r.call);
        ASSERT_EQ(secret.has_value(), plain.has_value());
        if (plain) {
            EXPECT_EQ(secret->header(), plain->header());
            EXPECT_EQ(B(secret->payload().begin(), secret->payload().end()),
                      B(plain->payload().begin(), plain->payload().end()));
            EXPECT_TRUE(secret->extended_header().empty());
        } else {
            // Comparing the debug text covers both the error kind and any code it carries.
            EXPECT_EQ(secret.error().debug(), plain.error().debug());
        }
    }
}

}  // namespace request_descriptor_test
}  // namespace velmora::marshaling
