/*
 * Checks the bytes of policy and trust anchor requests and the decoding of their answers. Request
 * tests look at the input data inside the packet and at header fields, while answer tests build a
 * payload with local helpers that let the stated counts and lengths disagree with the bytes that
 * follow. Error tests cover the kind and, where several checks give the same kind, the log line
 * that tells them apart. The mapping of request and firmware errors to operation errors is tested
 * separately.
 */
#include "codec/policy_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "codec/response_checks.hpp"
#include "codec/tests/mgmt_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace policy_commands_test {

using test_support::IsError;

using namespace mgmt_testing;
using core::FirmwareErrorKind;
using core::PolicyType;

TEST(PolicyRequests, SetPolicyBytes) {
    struct Case {
        HsmPolicy policy;
        Bytes number_and_length;
        std::uint8_t value;
    };
    // The policy number is a big-endian word followed by a length of 1: 0x0201 is 513, 0x0202 is
    // 514 and 0x020A is 522. The last two numbers return in the answer tests below.
    const Case cases[] = {
        {{PolicyType::MgmtLogging, true}, {0, 0, 0x02, 0x01, 0, 0, 0, 1}, 1},
        {{PolicyType::CryptoLogging, false}, {0, 0, 0x02, 0x02, 0, 0, 0, 1}, 0},
        {{PolicyType::EnforceMtls, true}, {0, 0, 0x02, 0x0A, 0, 0, 0, 1}, 1},
    };
    for (const auto& c : cases) {
        auto r = create_set_policy_request(0x40000004, c.policy);
        ASSERT_TRUE(r);
        const Bytes data = input_data(r->payload());
        // 64 zero bytes, 4 for the number, 4 for the length and 1 for the value make 73.
        ASSERT_EQ(data.size(), 73u);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 64), Bytes(64, 0));
        EXPECT_EQ(Bytes(data.begin() + 64, data.begin() + 72), c.number_and_length);
        EXPECT_EQ(data[72], c.value);
        EXPECT_EQ(r->header().opcode, 0x71);
        // The session was given as 0x40000004, and the header carries 4, without the high bit.
        EXPECT_EQ(r->header().session_handle, 4u);
    }
    // Undefined is what the list parser returns for a number it does not know, so such an entry
    // cannot be sent back as a setting.
    auto undefined = create_set_policy_request(1, {PolicyType::Undefined, true});
    ASSERT_FALSE(undefined);
    EXPECT_EQ(undefined.error().display(), "Provided policy is not defined");
}

TEST(PolicyRequests, ListPolicyAsksFor4096) {
    auto r = create_list_policy_request(3).value();
    EXPECT_EQ(r.header().opcode, 0x72);
    // 8 bytes for the head of the answer and 4096 for its entries.
    EXPECT_EQ(r.header().out_len, 8 + 4096);
    EXPECT_TRUE(input_data(r.payload()).empty());
}

TEST(TrustAnchorRequests, SlotsAndBytes) {
    const Bytes cert(900, 0x30);
    // 0 and 3 are the nearest values on either side of the accepted slots 1 and 2.
    for (std::uint32_t slot : {0u, 3u}) {
        auto reg = create_register_trust_anchor_request(1, cert, slot, 1);
        ASSERT_FALSE(reg);
        EXPECT_THAT(reg, IsError(RegisterTrustAnchorRequestErrorKind::InvalidSlotId,
                                 "Invalid slot id: " + std::to_string(slot) + ". Minimum slot id is 1 and Maximum slot id is 2."));
        auto dereg = create_deregister_trust_anchor_request(1, slot);
        EXPECT_THAT(dereg, IsError(DeregisterTrustAnchorRequestErrorKind::InvalidSlotId));
    }
    auto reg = create_register_trust_anchor_request(1, cert, 2, 1);
    ASSERT_TRUE(reg);
    const Bytes data = input_data(reg->payload());
    // Three big-endian words come before the certificate: 8, then slot 2, then version 1. The
    // certificate follows unchanged.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 12), (Bytes{0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(data.begin() + 12, data.end()), cert);
    EXPECT_EQ(reg->header().msg_type, 0x58);
    EXPECT_TRUE(create_deregister_trust_anchor_request(1, 1));
    // The version 0 is refused by the builder below.
    auto v0 = create_register_trust_anchor_request(1, cert, 1, 0);
    EXPECT_THAT(v0, IsError(RegisterTrustAnchorRequestErrorKind::InternalError));

    EXPECT_TRUE(create_get_trust_anchor_request(1, 1));
    // Reading slot 3 is refused with the internal kind, whereas registering and deregistering
    // report InvalidSlotId.
    auto slot3 = create_get_trust_anchor_request(1, 3);
    EXPECT_THAT(slot3, IsError(codec::CreateGetTrustAnchorRequestErrorKind::InternalError));
}

TEST(TrustAnchorRequests, ErrorsReachTheOperationAsInternal) {
    // Slot 3 gives an error to map without a packet being built.
    const auto slot_error = create_register_trust_anchor_request(1, {1}, 3, 1).error();
    const auto mapped = map_register_trust_anchor_error(slot_error);
    EXPECT_THAT(mapped, IsError(codec::RegisterTrustAnchorErrorKind::Provider));
    // The mapped error keeps the original text, so the slot number remains visible to the caller.
    EXPECT_NE(mapped.display().find("Invalid slot id: 3."), std::string::npos);
    // A bad argument must not count towards the error metric, even after it has been wrapped as a
    // provider error.
    EXPECT_FALSE(mapped.should_track_error_metric());

    // A response failure that counts keeps counting once mapped.
    const core::FirmwareError processing(FirmwareErrorKind::HsmResponseProcessing);
    EXPECT_TRUE(map_list_trust_anchors_error(processing).should_track_error_metric());
    EXPECT_THAT(map_deregister_trust_anchor_error(processing),
                IsError(codec::DeregisterTrustAnchorErrorKind::Provider));
}

// The head is 8 bytes: two 16-bit fields and a zero word. The count and the entry size are taken
// as given, so a test can make them contradict the entries.
Bytes policy_answer(std::uint16_t count, std::uint16_t entry_bytes, const Bytes& entries) {
    Bytes out;
    append_be16(out, count);
    append_be16(out, entry_bytes);
    append_be32(out, 0);
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

// One entry is 9 bytes: number, a length of 1, and the value.
Bytes policy_entry(std::uint32_t number, std::uint8_t value) {
    Bytes out;
    append_be32(out, number);
    append_be32(out, 1);
    out.push_back(value);
    return out;
}

TEST(PolicyAnswers, ListPolicy) {
    // 18 is two entries of 9 bytes. Number 522 is a known policy; 600 is not, and it is kept as
    // Undefined instead of failing the whole list.
    auto two = process_list_policy_response(
        answer(0, policy_answer(2, 18, concat({policy_entry(522, 1), policy_entry(600, 0)}))));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<HsmPolicy>{{PolicyType::EnforceMtls, true}, {PolicyType::Undefined, false}}));
    auto none = process_list_policy_response(answer(0, policy_answer(0, 0, {})));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // All rows end in the same error kind, so size_log records which of them must fail at the
    // check of the stated size.
    struct Case {
        const char* what;
        Bytes payload;
        bool size_log;
    };
    // One row states 18 bytes where 9 follow, which trips the size check. The row that states 0
    // passes that check with 8 bytes present and fails later, when the 9-byte entry is read. A
    // policy value must be 0 or 1, so 2 is refused.
    const Case cases[] = {
        {"value 2", policy_answer(1, 9, policy_entry(514, 2)), false},
        {"length beyond the bytes", policy_answer(1, 18, policy_entry(514, 1)), true},
        {"entry cut short", policy_answer(1, 0, Bytes(8, 0)), false},
        {"head of 7 bytes", Bytes(7, 0), false},
    };
    for (const auto& c : cases) {
        // Created anew for each row and before the call, so a message from an earlier row cannot
        // satisfy the check.
        test_support::LogCapture logs;
        auto r = process_list_policy_response(answer(0, c.payload));
        EXPECT_THAT(r, IsError(FirmwareErrorKind::HsmResponseProcessing)) << c.what;
        EXPECT_EQ(logs.contains(spdlog::level::err, "The remaining size is too small"), c.size_log) << c.what;
    }
    EXPECT_TRUE(process_set_policy_response(answer(0, {})));
    EXPECT_THAT(process_set_policy_response(answer(178, {})), IsError(FirmwareErrorKind::Policy));
}

// The length is independent of the text, which allows an answer that promises more than it
// carries.
Bytes anchor_answer(std::uint32_t length, std::uint32_t version, const Bytes& text) {
    Bytes out;
    append_be32(out, length);
    append_be32(out, version);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

TEST(TrustAnchorAnswers, ReadSlot) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    auto found = process_get_trust_anchor_response(answer(0, anchor_answer(5, 2, hello)));
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    // The first dereference opens the expected, the second the optional inside it.
    EXPECT_EQ(**found, (TrustAnchor{"hello", 2}));

    // Status 248 means an empty slot: a success without an anchor. The neighbouring status 249,
    // tested below, is a real error.
    auto empty = process_get_trust_anchor_response(answer(248, {}));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    auto short_text = process_get_trust_anchor_response(answer(0, anchor_answer(10, 2, hello)));
    EXPECT_THAT(short_text, IsError(FirmwareErrorKind::HsmResponseProcessing));

    test_support::LogCapture logs;
    // 0xC3 starts a two-byte UTF-8 sequence, and 0x28 is no continuation byte. The stated length
    // of 2 is correct, so the text conversion is what fails.
    auto not_utf8 = process_get_trust_anchor_response(answer(0, anchor_answer(2, 1, {0xC3, 0x28})));
    ASSERT_FALSE(not_utf8);
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to convert Hsm response to utf-8 string."));

    auto other = process_get_trust_anchor_response(answer(249, {}));
    EXPECT_THAT(other, IsError(FirmwareErrorKind::Certificate));
    EXPECT_THAT(process_get_trust_anchor_response(answer(0, Bytes(7, 0))),
                IsError(FirmwareErrorKind::HsmResponseProcessing));
}

}  // namespace policy_commands_test
}  // namespace velmora::codec
