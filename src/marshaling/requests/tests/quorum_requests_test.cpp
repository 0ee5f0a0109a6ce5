#include "marshaling/requests/quorum_requests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "marshaling/requests/tests/payload_view.hpp"

namespace velmora::marshaling {
namespace quorum_requests_test {

using testing::be;
using testing::Bytes;
using testing::text_bytes;
using testing::view;

TEST(QuorumRequests, ApproveTwoTokensOneApproval) {
    Bytes tokens(160, 0x11);
    Bytes approvals(289, 0x22);
    Bytes status(4, 0);
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_approve_token_request({.session_handle = 0x40000003,
                                                       .token_count = 2,
                                                       .tokens = tokens,
                                                       .approval_count = 1,
                                                       .approvals = approvals,
                                                       .status_area = status},
                                                      r)),
              0u);
    const auto v = view(r);
    EXPECT_EQ(v.input_lens(), (std::vector<std::size_t>{112, 160, 289}));
    EXPECT_EQ(v.in_total, 561);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24, 4}));
    const Bytes& rec = v.inputs[0];
    EXPECT_EQ(Bytes(rec.begin() + 8, rec.begin() + 12), (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(be(rec, 12, 4), 3u);
    EXPECT_EQ(Bytes(rec.begin() + 104, rec.begin() + 108), (Bytes{0, 2, 0, 1}));
    EXPECT_EQ(v.inputs[1], tokens);
    EXPECT_EQ(v.inputs[2], approvals);
    EXPECT_EQ(r.header.opcode, kOpApproveToken);

    r = {};
    EXPECT_EQ(
        return_code(build_approve_token_request(
            {.session_handle = 1, .token_count = 2, .approval_count = 1, .approvals = approvals, .status_area = status},
            r)),
        0x81u);
    r = {};
    EXPECT_EQ(
        return_code(build_approve_token_request(
            {.session_handle = 1, .token_count = 2, .tokens = tokens, .approval_count = 1, .status_area = status}, r)),
        0x81u);
    r = {};
    EXPECT_EQ(
        return_code(build_approve_token_request(
            {.session_handle = 1, .token_count = 2, .tokens = tokens, .approval_count = 1, .approvals = approvals}, r)),
        0x81u);
}

TEST(QuorumRequests, DeleteTokensModes) {
    Bytes tokens(160, 0);
    for (std::size_t i = 8; i < 16; ++i) tokens[i] = static_cast<std::uint8_t>(i);
    AssembledRequest r;
    r = {};
    ASSERT_EQ(
        return_code(build_delete_tokens_request({.session_handle = 1, .token_data = tokens, .delete_mode = 4}, r)), 0u);
    auto v = view(r);
    const Bytes& rec = v.inputs.at(0);
    EXPECT_EQ(Bytes(rec.begin() + 8, rec.begin() + 12), (Bytes{0, 0, 0, 4}));
    EXPECT_EQ(Bytes(rec.begin() + 16, rec.begin() + 20), (Bytes{0xA0, 0, 0, 0}));
    EXPECT_EQ(v.in_total, 184);
    EXPECT_EQ(v.inputs[1], Bytes(4, 0));
    EXPECT_EQ(v.param_e, 0u);

    // Mode 8 names the first token's handle in the fixed part.
    r = {};
    ASSERT_EQ(
        return_code(build_delete_tokens_request({.session_handle = 1, .token_data = tokens, .delete_mode = 8}, r)), 0u);
    EXPECT_EQ(view(r).param_e, 0x08090A0B0C0D0E0Full);

    r = {};
    ASSERT_EQ(return_code(build_delete_tokens_request({.session_handle = 1, .delete_mode = 0}, r)), 0u);
    EXPECT_EQ(view(r).in_total, 24);
    r = {};
    EXPECT_EQ(
        return_code(build_delete_tokens_request({.session_handle = 1, .token_data = tokens, .delete_mode = 3}, r)),
        0x81u);
    r = {};
    EXPECT_EQ(
        return_code(build_delete_tokens_request({.session_handle = 1, .token_data = tokens, .delete_mode = 16}, r)),
        0x81u);
}

TEST(QuorumRequests, GetTokenRecordAndNameLimit) {
    Bytes area(80, 0);
    const Bytes name = text_bytes(std::string(31, 'q') + '\0');
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_get_token_request({.session_handle = 7,
                                                   .service = 5,
                                                   .object_value = 0x0102030405060708ull,
                                                   .name = name,
                                                   .token_area = area,
                                                   .token_area_len = 80u,
                                                   .mode_value = 0},
                                                  r)),
              0u);
    const auto v = view(r);
    const Bytes& rec = v.inputs.at(0);
    ASSERT_EQ(rec.size(), 104u);
    EXPECT_EQ(be(rec, 26, 2), 5u);
    EXPECT_EQ(be(rec, 32, 8), 0x0102030405060708ull);
    EXPECT_EQ(Bytes(rec.begin() + 56, rec.begin() + 88), name);
    EXPECT_EQ(be(rec, 12, 4), 0u);  // the session travels in the header only
    EXPECT_EQ(v.param_e, 0x0102030405060708ull);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{16, 80}));
    EXPECT_EQ(r.header.session_handle, 7u);

    const Bytes name32 = text_bytes(std::string(32, 'q') + '\0');
    r = {};
    EXPECT_EQ(return_code(build_get_token_request({.session_handle = 7,
                                                   .service = 5,
                                                   .object_value = 0,
                                                   .name = name32,
                                                   .token_area = area,
                                                   .token_area_len = 80u,
                                                   .mode_value = 0},
                                                  r)),
              0x44400084u);
    r = {};
    EXPECT_EQ(return_code(build_get_token_request({.session_handle = 7,
                                                   .service = 5,
                                                   .object_value = 0,
                                                   .token_area = area,
                                                   .token_area_len = 80u,
                                                   .mode_value = 0},
                                                  r)),
              0x4000021Cu);
    r = {};
    EXPECT_EQ(return_code(build_get_token_request({.session_handle = 7,
                                                   .service = 5,
                                                   .object_value = 0,
                                                   .name = name,
                                                   .token_area_len = 80u,
                                                   .mode_value = 0},
                                                  r)),
              0x4000021Cu);
    r = {};
    EXPECT_EQ(
        return_code(build_get_token_request(
            {.session_handle = 7, .service = 5, .object_value = 0, .name = name, .token_area = area, .mode_value = 0},
            r)),
        0x4000021Cu);
}

TEST(QuorumRequests, TokenTimeouts) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    AssembledRequest r;
    r = {};
    ASSERT_EQ(
        return_code(build_get_token_timeout_request({.session_handle = 1, .approval_out = &a, .operation_out = &b}, r)),
        0u);
    auto v = view(r);
    EXPECT_EQ(v.inputs.at(0), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24}));
    r = {};
    EXPECT_EQ(return_code(build_get_token_timeout_request({.session_handle = 1, .operation_out = &b}, r)), 0x81u);

    r = {};
    ASSERT_EQ(
        return_code(build_set_token_timeout_request(
            {.session_handle = 1, .first_timeout = 300, .second_timeout = 0, .selection = kTimeoutSelectApproval}, r)),
        0u);
    v = view(r);
    EXPECT_EQ(be(v.inputs.at(0), 8, 4), 3u);
    EXPECT_EQ(be(v.inputs[0], 16, 4), 4u);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 300u);
    EXPECT_EQ(be(v.inputs[0], 24, 4), 0u);
    EXPECT_EQ(r.header.opcode, kOpTokenTimeout);

    r = {};
    EXPECT_EQ(return_code(build_set_token_timeout_request({.session_handle = 1,
                                                           .first_timeout = 0x80000000,
                                                           .second_timeout = 0,
                                                           .selection = kTimeoutSelectApproval},
                                                          r)),
              0x81u);
    r = {};
    EXPECT_EQ(return_code(build_set_token_timeout_request(
                  {.session_handle = 1, .first_timeout = 0x80000000, .second_timeout = 0, .selection = 0}, r)),
              0u);
    r = {};
    EXPECT_EQ(return_code(build_set_token_timeout_request({.session_handle = 1,
                                                           .first_timeout = 0,
                                                           .second_timeout = 0x80000000,
                                                           .selection = kTimeoutSelectOperation},
                                                          r)),
              0x81u);
}

TEST(QuorumRequests, MValueRecords) {
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_set_m_value_request({.session_handle = 1, .service = 5, .m_value = 3}, r)), 0u);
    EXPECT_EQ(view(r).inputs.at(0), (Bytes{0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(r.header.opcode, kOpSetMValue);
    r = {};
    ASSERT_EQ(return_code(build_get_m_value_request({.session_handle = 1, .service = 6}, r)), 0u);
    EXPECT_EQ(view(r).inputs.at(0), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}));
    EXPECT_EQ(view(r).out_lens, (std::vector<std::uint16_t>{16}));
    EXPECT_EQ(r.header.opcode, kOpGetMValue);
}

TEST(QuorumRequests, ListTokensAsksForTheBuffer) {
    std::uint32_t count = 30;
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_list_tokens_request(
                  {.session_handle = 0x22, .begin_index = 9, .buffer_size = 4000u, .count_out = &count}, r)),
              0u);
    const auto v = view(r);
    EXPECT_EQ(be(v.inputs.at(0), 12, 4), 0x22u);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 9u);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{20, 4000}));
    r = {};
    EXPECT_EQ(
        return_code(build_list_tokens_request({.session_handle = 0x22, .begin_index = 9, .count_out = &count}, r)),
        0x81u);
    r = {};
    EXPECT_EQ(
        return_code(build_list_tokens_request({.session_handle = 0x22, .begin_index = 9, .buffer_size = 4000u}, r)),
        0x81u);
}

}  // namespace quorum_requests_test
}  // namespace velmora::marshaling
