/*
 * Checks quorum token requests and answers at byte level: decoding of single tokens, argument
 * limits of the builders, and the rules for partly successful answers. Token records made by one
 * helper are reused as single answers, as list entries and as the source of truncated data.
 * Answers carry an outer status, an opcode and an inner code, and the tests set them against each
 * other to fix which one decides the result.
 */
#include "codec/quorum_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "codec/tests/mgmt_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace quorum_commands_test {

using test_support::IsError;

using namespace mgmt_testing;
using core::FirmwareErrorKind;

// Builds 80 bytes: ids and node in the first 8, the handle at 8, sixteen token bytes at 16, the
// name in a 32-byte field at 32, the approval limit at 64 and the operation limit at 72.
Bytes token_record(std::uint16_t id, std::uint16_t service, std::uint64_t approval, std::uint64_t operation,
                   std::string_view name = "officer") {
    Bytes out;
    append_be16(out, id);
    append_be16(out, service);
    append_be32(out, 0x01020304);
    append_be64(out, 0x1122334455667788ull);
    for (std::uint8_t i = 0; i < 16; ++i) out.push_back(i);
    append_text(out, name, 32);
    append_be64(out, approval);
    append_be64(out, operation);
    return out;
}

// The parser reads from a cursor, which lets the list parser continue after a token; this wrapper
// starts a new one at byte 0.
std::expected<QuorumToken, utils::ConversionError> parse(const Bytes& bytes) {
    utils::ByteCursor cursor(bytes);
    return parse_quorum_token(cursor);
}

TEST(QuorumToken, Decoding) {
    struct Case {
        const char* what;
        Bytes record;
        std::optional<std::uint64_t> timeout;
        const char* error;
    };
    // One timeout is decoded from two fields: whichever is non-zero is used, two zeros give 0, and
    // two non-zero values are an error because neither could be preferred. Service 12 is accepted
    // and 13 refused. The short record has 79 bytes, one below the full size.
    const Case cases[] = {
        {"approval limit", token_record(1, 5, 300, 0), 300, nullptr},
        {"operation limit", token_record(1, 5, 0, 60), 60, nullptr},
        {"no limit", token_record(1, 12, 0, 0), 0, nullptr},
        {"both limits", token_record(1, 5, 300, 60), std::nullopt,
         "Found an unexpected value when converting types: Both approval and operation timeouts are non-zero"},
        {"service 13", token_record(1, 13, 0, 0), std::nullopt, "Invalid numerical value of 13 for enum Service"},
        {"short", Bytes(79, 0), std::nullopt, "Slice too short for given variable length type"},
    };
    for (const auto& c : cases) {
        auto t = parse(c.record);
        // A row with an error text ends here, since there is no token to look at.
        if (c.error) {
            ASSERT_FALSE(t) << c.what;
            EXPECT_EQ(t.error().display(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(t) << c.what;
        EXPECT_EQ(t->timeout.count(), *c.timeout) << c.what;
    }
    // The id has two different bytes, so swapping them would be noticed.
    const auto t = parse(token_record(0x0A0B, 5, 300, 0)).value();
    EXPECT_EQ(t.token_id, 0x0A0B);
    EXPECT_EQ(t.service, core::QuorumService::SERVICE_USE_KEY);
    EXPECT_EQ(t.node_id, 0x01020304u);
    EXPECT_EQ(t.handle, 0x1122334455667788ull);
    EXPECT_EQ(t.token_bytes[15], 15);
    // The name comes back as seven characters, without the rest of its 32-byte field.
    EXPECT_EQ(std::string(t.username.bytes().begin(), t.username.bytes().end()), "officer");
}

TEST(QuorumRequests, ApproveChecks) {
    const Bytes three(3 * kApprovalRecordSize);
    struct Case {
        const char* what;
        std::size_t token_bytes;
        std::size_t approvals;
        std::optional<ApproveTokenRequestErrorKind> kind;
    };
    // Tokens are counted in units of 80 bytes: 160 is two, 81 is no whole number, and 5242880 / 80
    // is 65536, one more than a 16-bit count can hold. Approvals have the same upper limit, and
    // neither list may be empty.
    const Case cases[] = {
        {"two tokens", 160, 3, std::nullopt},
        {"81 bytes", 81, 3, ApproveTokenRequestErrorKind::BadTokenDataSize},
        {"no tokens", 0, 3, ApproveTokenRequestErrorKind::BadTokenDataSize},
        {"65536 tokens", 5242880, 3, ApproveTokenRequestErrorKind::BadTokenDataSize},
        {"no approvals", 160, 0, ApproveTokenRequestErrorKind::NoApprovals},
        {"65536 approvals", 160, 65536, ApproveTokenRequestErrorKind::TooManyApprovals},
        // 65535 tokens pass the size check; the packet is then too large to assemble.
        {"65535 tokens", 5242800, 3, ApproveTokenRequestErrorKind::InternalError},
    };
    for (const auto& c : cases) {
        const Bytes tokens(c.token_bytes, 0x11);
        const Bytes approvals(c.approvals * kApprovalRecordSize);
        auto r = create_approve_token_request(1, tokens, approvals);
        if (!c.kind) {
            ASSERT_TRUE(r) << c.what;
            const Bytes data = input_data(r->payload());
            // The counts are 16-bit fields at offsets 104 and 106, near the end of a 112-byte
            // head. The two tokens and then three approvals of 289 bytes make up the rest of the
            // size.
            EXPECT_EQ(be_at(data, 104, 2), 2u);
            EXPECT_EQ(be_at(data, 106, 2), 3u);
            EXPECT_EQ(data.size(), 112u + 160 + 3 * 289);
            continue;
        }
        EXPECT_THAT(r, IsError(*c.kind)) << c.what;
    }
    auto e = create_approve_token_request(1, Bytes(81, 0), three);
    EXPECT_EQ(e.error().display(), "Approval data size invalid: 81 bytes. Expected a multiple of 80 bytes up to a max of 65535 tokens");
}

TEST(QuorumRequests, TimeoutsAndDelete) {
    struct Case {
        std::uint64_t seconds;
        std::optional<SetTokenTimeoutRequestErrorKind> kind;
    };
    // The accepted range is 1 to 2147483647, which is 2^31 - 1. Both ends and the values just
    // outside them are tried, and each side has its own error kind.
    const Case cases[] = {{0, SetTokenTimeoutRequestErrorKind::InvalidTimeout},
                          {1, std::nullopt},
                          {2147483647, std::nullopt},
                          {2147483648, SetTokenTimeoutRequestErrorKind::TimeoutTooLarge}};
    for (const auto& c : cases) {
        auto r = create_set_token_timeout_request(1, c.seconds, true);
        EXPECT_EQ(r.has_value(), !c.kind) << c.seconds;
        if (c.kind) {
            EXPECT_THAT(r, IsError(*c.kind)) << c.seconds;
        }
    }
    EXPECT_EQ(create_set_token_timeout_request(1, 0, true).error().display(),
              "Provided token timeout of 0 seconds is invalid. Minimum timeout is 1 second.");
    // With the flag false the 90 seconds go to offset 24, and the word at offset 20 stays 0.
    auto op = create_set_token_timeout_request(1, 90, false).value();
    const Bytes d = input_data(op.payload());
    EXPECT_EQ(be_at(d, 16, 4), 8u);
    EXPECT_EQ(be_at(d, 20, 4), 0u);
    EXPECT_EQ(be_at(d, 24, 4), 90u);

    // Modes 0, 1 and 2 send the flag words 4, 2 and 0.
    const std::pair<DeleteTokensMode, std::uint32_t> modes[] = {{0, 4}, {1, 2}, {2, 0}};
    for (auto [mode, word] : modes) {
        auto r = create_delete_tokens_request(1, mode, Bytes(160, 0));
        ASSERT_TRUE(r);
        EXPECT_EQ(be_at(input_data(r->payload()), 8, 4), word);
    }
    // No token data and an empty buffer are both accepted, in contrast to approval, where zero
    // tokens are an error.
    EXPECT_TRUE(create_delete_tokens_request(1, 0, std::nullopt));
    EXPECT_TRUE(create_delete_tokens_request(1, 0, Bytes{}));
    // 100 bytes would be one token and a quarter.
    auto bad = create_delete_tokens_request(1, 0, Bytes(100, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Token size invalid: 100 bytes. Expected a multiple of 80 bytes");
}

TEST(QuorumRequests, OtherRequests) {
    auto get = create_get_token_request(1, 5, marshaling::new_fixed_username("officer").value(), 0xABCD).value();
    const Bytes g = input_data(get.payload());
    EXPECT_EQ(be_at(g, 26, 2), 5u);
    EXPECT_EQ(be_at(g, 32, 8), 0xABCDu);
    EXPECT_EQ(std::string(g.begin() + 56, g.begin() + 63), "officer");
    // 96 is a 16-byte response header and one 80-byte token.
    EXPECT_EQ(get.header().out_len, 96);

    auto list = create_list_tokens_request(1, 7).value();
    // 20 is the response header and the 4-byte entry count that precede the list.
    EXPECT_EQ(list.header().out_len, 20 + 10200);
    EXPECT_EQ(be_at(input_data(list.payload()), 20, 4), 7u);

    auto set_m = create_set_m_value_request(1, 5, 3).value();
    // The arguments change places on the wire: 3, given last, fills the first word, and 5 fills
    // the last one.
    EXPECT_EQ(input_data(set_m.payload()), (Bytes{0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_TRUE(create_get_m_value_request(1, 5));
    EXPECT_TRUE(create_get_token_timeout_request(1));
}

TEST(QuorumAnswers, GetToken) {
    const Bytes token = token_record(1, 5, 0, 0);
    auto ok = process_get_token_response(marshaling::to_secret_response(answer(0, concat({response_header(0), token}))));
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes(ok->as_slice().begin(), ok->as_slice().end()), token);
    // The body must be exactly 96 bytes. The log reports the size without the header, so 95 and 97
    // appear as 79 and 81.
    for (std::size_t size : {95u, 97u}) {
        test_support::LogCapture logs;
        Bytes body = concat({response_header(0), token});
        // Cuts the body to 95 bytes or pads it with a zero byte to 97.
        body.resize(size);
        auto r = process_get_token_response(marshaling::to_secret_response(answer(0, body)));
        EXPECT_THAT(r, IsError(FirmwareErrorKind::HsmResponseProcessing));
        const std::string found = "expected: 80, found " + std::to_string(size - 16);
        EXPECT_EQ(logs.count(spdlog::level::err, found), 1u) << size;
    }
}

TEST(QuorumAnswers, Approve) {
    // The header is followed by the required count 2, the accepted count 1 and one result code per
    // approval, 0 and 213, for 32 bytes in all.
    Bytes body = response_header(0);
    append_be32(body, 2);
    append_be32(body, 1);
    append_be32(body, 0);
    append_be32(body, 213);
    // Status 213 does not fail the call as a whole. The caller still gets the counts, and the
    // refusal shows up in the result of the second approval.
    auto r = process_approve_token_response(answer(213, body, 0xDB), 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->required_approvals, 2u);
    EXPECT_EQ(r->accepted_approvals, 1u);
    ASSERT_EQ(r->approval_results.size(), 2u);
    EXPECT_TRUE(r->approval_results[0]);
    EXPECT_THAT(r->approval_results[1], IsError(FirmwareErrorKind::QuorumFailed));

    struct Case {
        const char* what;
        marshaling::HsmResponse response;
        std::size_t sent;
        FirmwareErrorKind kind;
    };
    // Three approvals sent need three codes, and the body holds two. The fixed part is 24 bytes,
    // so 23 fail even with nothing sent. The opcode must be 0xDB. The last two rows show that a
    // failing status and a failing inner code each give their own kind.
    const Case cases[] = {
        {"missing code", answer(0, body, 0xDB), 3, FirmwareErrorKind::HsmResponseProcessing},
        {"23 bytes", answer(0, Bytes(body.begin(), body.begin() + 23), 0xDB), 0, FirmwareErrorKind::HsmResponseProcessing},
        {"wrong opcode", answer(0, body, 0xDA), 2, FirmwareErrorKind::HsmResponseProcessing},
        {"failed status", answer(139, {}, 0xDB), 2, FirmwareErrorKind::InvalidSession},
        {"inner code", answer(0, concat({response_header(153), Bytes(16, 0)}), 0xDB), 2, FirmwareErrorKind::TooManyRecords},
    };
    for (const auto& c : cases) {
        auto e = process_approve_token_response(c.response, c.sent);
        EXPECT_THAT(e, IsError(c.kind)) << c.what;
    }
}

// A list entry is a token, two 16-bit numbers and 32 bytes per approver. The first number is the
// approver count and must match the names, since it tells where the next entry starts. With two
// approvers an entry takes 80 + 4 + 64 = 148 bytes.
Bytes listed(std::uint16_t id, std::initializer_list<std::string_view> approvers) {
    Bytes out = token_record(id, 3, 0, 120);
    append_be16(out, static_cast<std::uint16_t>(approvers.size()));
    append_be16(out, 9);
    for (auto a : approvers) append_text(out, a, 32);
    return out;
}

// The count is stated separately from the entries, so it can promise more than the answer holds.
Bytes tokens_answer(std::uint32_t code, std::uint32_t count, const Bytes& entries) {
    Bytes out = response_header(code);
    append_be32(out, count);
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

TEST(QuorumAnswers, ListTokens) {
    const Bytes first = listed(1, {"alice", "bob"});
    const Bytes second = listed(2, {"carol"});
    auto all = process_list_tokens_response(answer(0, tokens_answer(0, 2, concat({first, second})), 0xDC));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].approvers.size(), 2u);
    EXPECT_EQ((*all)[0].second_count, 9);
    EXPECT_EQ((*all)[1].token.token_id, 2);
    EXPECT_EQ((*all)[1].token.timeout.count(), 120u);

    // The first entry is whole, but the second stops after 50 of its 116 bytes, inside the token.
    const Bytes truncated = concat({first, Bytes(second.begin(), second.begin() + 50)});
    // With status 0 the answer claims to be complete, so the cut entry makes the whole list fail.
    auto whole = process_list_tokens_response(answer(0, tokens_answer(0, 2, truncated), 0xDC));
    EXPECT_THAT(whole, IsError(FirmwareErrorKind::HsmResponseProcessing));

    // The answer did not fit: the entries that arrived whole are kept.
    auto partial = process_list_tokens_response(answer(183, tokens_answer(183, 2, truncated), 0xDC));
    ASSERT_TRUE(partial);
    // The count still says 2; the incomplete entry is dropped without an error.
    ASSERT_EQ(partial->size(), 1u);
    EXPECT_EQ((*partial)[0].token.token_id, 1);
    // ... but only when the inner code agrees.
    auto inner_ok = process_list_tokens_response(answer(183, tokens_answer(0, 2, truncated), 0xDC));
    // Status 183 with an inner code of 0 is reported as an error, although the bytes are the same
    // as in the accepted case.
    EXPECT_THAT(inner_ok, IsError(FirmwareErrorKind::InvalidLength));
    auto inner_other = process_list_tokens_response(answer(183, tokens_answer(153, 2, truncated), 0xDC));
    // A different failing inner code takes precedence over the outer 183.
    EXPECT_THAT(inner_other, IsError(FirmwareErrorKind::TooManyRecords));

    auto empty = process_list_tokens_response(answer(0, tokens_answer(0, 0, {}), 0xDC));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The body is a valid empty list, so the opcode of another command is the sole reason for the
    // refusal.
    auto opcode = process_list_tokens_response(answer(0, tokens_answer(0, 0, {}), 0xDB));
    EXPECT_THAT(opcode, IsError(FirmwareErrorKind::HsmResponseProcessing));
}

TEST(QuorumAnswers, ValuesAndTimeouts) {
    // The value is read from the last word of the response header, so the answer needs no further
    // bytes.
    auto m = process_get_m_value_response(answer(0, response_header(0, 2)));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, 2);
    // 256 no longer fits in one byte; it is refused rather than cut to 0.
    auto too_big = process_get_m_value_response(answer(0, response_header(0, 256)));
    EXPECT_THAT(too_big, IsError(FirmwareErrorKind::HsmResponseProcessing));

    Bytes t = response_header(0);
    append_be32(t, 300);
    append_be32(t, 60);
    auto timeouts = process_get_token_timeout_response(answer(0, t));
    ASSERT_TRUE(timeouts);
    EXPECT_EQ(*timeouts, (TokenTimeouts{300, 60}));
    // Leaves 23 of the 24 bytes, so the second timeout is incomplete.
    t.pop_back();
    EXPECT_THAT(process_get_token_timeout_response(answer(0, t)), IsError(FirmwareErrorKind::HsmResponseProcessing));

    EXPECT_TRUE(process_set_m_value_response(answer(0, response_header(0))));
    EXPECT_TRUE(process_set_token_timeout_response(answer(0, response_header(0))));
    EXPECT_TRUE(process_delete_tokens_response(answer(0, response_header(0))));
    // The outer status is 0, which shows that the code inside the payload is checked for deletes
    // as well.
    EXPECT_THAT(process_delete_tokens_response(answer(0, response_header(209))),
                IsError(FirmwareErrorKind::InvalidQuorumMValue));
}

}  // namespace quorum_commands_test
}  // namespace velmora::codec
