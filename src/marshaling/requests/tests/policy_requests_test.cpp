#include "marshaling/requests/policy_requests.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "marshaling/requests/tests/payload_view.hpp"
#include "marshaling/requests/tombstone_random_requests.hpp"

namespace velmora::marshaling {
namespace policy_requests_test {

using testing::be;
using testing::Bytes;
using testing::view;

TEST(PolicyRequests, ListPolicy) {
    Bytes area(500, 0);
    ListPolicyArgs rec{0x40000011, 512, 500, std::span<std::uint8_t>(area)};
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_list_policy_request(rec, r)), 0u);
    auto v = view(r);
    EXPECT_TRUE(v.inputs.empty());
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{8, 500}));
    EXPECT_EQ(v.param_b, 508);
    EXPECT_EQ(v.out_total, 508);
    EXPECT_EQ(v.param_a, 0);
    EXPECT_EQ(r.header.msg_type, 0x56);
    EXPECT_EQ(r.header.opcode, kOpListPolicy);
    EXPECT_EQ(r.header.session_handle, 0x11u);

    rec.area.reset();
    r = {};
    ASSERT_EQ(return_code(build_list_policy_request(rec, r)), 0u);
    EXPECT_EQ(view(r).out_lens, (std::vector<std::uint16_t>{8}));
    // A missing record cannot be passed at all.
    static_assert(!std::is_invocable_v<decltype(build_list_policy_request), std::nullptr_t, AssembledRequest&>);
}

TEST(PolicyRequests, SetPolicy) {
    const Bytes data(40, 0x01);
    SetPolicyArgs rec{2, PolicyBlock{514, data}};
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_set_policy_request(rec, r)), 0u);
    const auto v = view(r);
    EXPECT_EQ(v.in_total, 112);
    EXPECT_EQ(v.param_a, 0);
    EXPECT_EQ(v.param_b, 0);
    EXPECT_TRUE(v.out_lens.empty());
    Bytes head(72, 0);
    head[66] = 0x02;
    head[67] = 0x02;
    head[71] = 40;
    EXPECT_EQ(v.inputs.at(0), head);
    EXPECT_EQ(v.inputs.at(1), data);
    EXPECT_EQ(r.header.opcode, kOpSetPolicy);

    SetPolicyArgs no_block{2, std::nullopt};
    r = {};
    EXPECT_EQ(return_code(build_set_policy_request(no_block, r)), 0x4000021Cu);
    static_assert(!std::is_invocable_v<decltype(build_set_policy_request), std::nullptr_t, AssembledRequest&>);
}

TEST(TrustAnchorRequests, GetClientAuthAnchor) {
    Bytes area(8000, 0);
    std::uint32_t slot_out = 0;
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_get_trust_anchor_request({.session_handle = 4,
                                                          .anchor_type = 128,
                                                          .certificate_area = area,
                                                          .area_len = 8000u,
                                                          .slot = 1,
                                                          .slot_out = &slot_out,
                                                          .flags = 0},
                                                         r)),
              0u);
    const auto v = view(r);
    EXPECT_EQ(v.inputs.size(), 2u);
    EXPECT_EQ(v.inputs[0], (Bytes{0, 0, 0, 8}));
    EXPECT_EQ(v.inputs[1], (Bytes{0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{4, 4, 6980}));
    EXPECT_EQ(v.cls, 9);
    EXPECT_EQ(v.param_b, 128);
    EXPECT_EQ(r.header.msg_type, 0x58);
    EXPECT_EQ(r.header.opcode, kOpGetTrustAnchor);

    // Another type: no input, no slot, and only one small output.
    r = {};
    ASSERT_EQ(
        return_code(build_get_trust_anchor_request(
            {.session_handle = 4, .anchor_type = 2, .certificate_area = area, .area_len = 100u, .slot = 0, .flags = 2},
            r)),
        0u);
    EXPECT_TRUE(view(r).inputs.empty());
    EXPECT_EQ(view(r).out_lens, (std::vector<std::uint16_t>{4, 100}));
    EXPECT_EQ(view(r).param_a, 2);
}

TEST(TrustAnchorRequests, RefusedGetArguments) {
    Bytes area(100, 0);
    std::uint32_t slot_out = 0;
    AssembledRequest r;
    struct Case {
        const char* what;
        std::uint32_t got;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"type 128 slot 0",
         return_code(build_get_trust_anchor_request({.session_handle = 1,
                                                     .anchor_type = 128,
                                                     .certificate_area = area,
                                                     .area_len = 100u,
                                                     .slot = 0,
                                                     .slot_out = &slot_out,
                                                     .flags = 0},
                                                    r)),
         0x81},
        {"type 128 slot 3",
         return_code(build_get_trust_anchor_request({.session_handle = 1,
                                                     .anchor_type = 128,
                                                     .certificate_area = area,
                                                     .area_len = 100u,
                                                     .slot = 3,
                                                     .slot_out = &slot_out,
                                                     .flags = 0},
                                                    r)),
         0x81},
        {"type 128 no slot place",
         return_code(build_get_trust_anchor_request({.session_handle = 1,
                                                     .anchor_type = 128,
                                                     .certificate_area = area,
                                                     .area_len = 100u,
                                                     .slot = 1,
                                                     .flags = 0},
                                                    r)),
         0x81},
        {"type 128 flag 2",
         return_code(build_get_trust_anchor_request({.session_handle = 1,
                                                     .anchor_type = 128,
                                                     .certificate_area = area,
                                                     .area_len = 100u,
                                                     .slot = 1,
                                                     .slot_out = &slot_out,
                                                     .flags = 2},
                                                    r)),
         0x81},
        {"type 3",
         return_code(build_get_trust_anchor_request(
             {.session_handle = 1, .anchor_type = 3, .certificate_area = area, .area_len = 100u, .slot = 0, .flags = 0},
             r)),
         0x81},
        {"type 4 flag 2",
         return_code(build_get_trust_anchor_request(
             {.session_handle = 1, .anchor_type = 4, .certificate_area = area, .area_len = 100u, .slot = 0, .flags = 2},
             r)),
         0x81},
        {"type 2 slot place",
         return_code(build_get_trust_anchor_request({.session_handle = 1,
                                                     .anchor_type = 2,
                                                     .certificate_area = area,
                                                     .area_len = 100u,
                                                     .slot = 0,
                                                     .slot_out = &slot_out,
                                                     .flags = 0},
                                                    r)),
         0x81},
        {"no area",
         return_code(build_get_trust_anchor_request(
             {.session_handle = 1, .anchor_type = 128, .area_len = 100u, .slot = 1, .slot_out = &slot_out, .flags = 0},
             r)),
         0x40000206},
        {"no length",
         return_code(build_get_trust_anchor_request({.session_handle = 1,
                                                     .anchor_type = 128,
                                                     .certificate_area = area,
                                                     .slot = 1,
                                                     .slot_out = &slot_out,
                                                     .flags = 0},
                                                    r)),
         0x40000206},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.code) << c.what;
}

TEST(TrustAnchorRequests, DeleteAnchor) {
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_delete_trust_anchor_request({.session_handle = 1, .anchor_type = 128, .slot = 2}, r)),
              0u);
    const auto v = view(r);
    EXPECT_EQ(v.in_total, 12);
    EXPECT_EQ(v.inputs.at(1), (Bytes{0, 0, 0, 2, 0, 0, 0, 0}));
    EXPECT_TRUE(v.out_lens.empty());
    EXPECT_EQ(v.param_b, 128);
    EXPECT_EQ(r.header.opcode, kOpDeleteTrustAnchor);
    r = {};
    EXPECT_EQ(return_code(build_delete_trust_anchor_request({.session_handle = 1, .anchor_type = 128, .slot = 3}, r)),
              0x81u);
    r = {};
    EXPECT_EQ(return_code(build_delete_trust_anchor_request({.session_handle = 1, .anchor_type = 128, .slot = 0}, r)),
              0x81u);
    r = {};
    EXPECT_EQ(return_code(build_delete_trust_anchor_request({.session_handle = 1, .anchor_type = 64, .slot = 1}, r)),
              0x81u);
}

TEST(TrustAnchorRequests, StoreAnchor) {
    const Bytes cert(900, 0x30);
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_store_trust_anchor_request(
                  {.session_handle = 1, .anchor_type = 128, .certificate = cert, .slot = 2, .version = 1}, r)),
              0u);
    auto v = view(r);
    EXPECT_EQ(v.inputs.at(0), (Bytes{0, 0, 0, 8}));
    EXPECT_EQ(v.inputs.at(1), (Bytes{0, 0, 0, 2, 0, 0, 0, 1}));
    EXPECT_EQ(v.inputs.at(2), cert);
    EXPECT_EQ(v.in_total, 912);
    EXPECT_EQ(v.param_b, 128);
    EXPECT_TRUE(v.out_lens.empty());
    EXPECT_EQ(r.header.msg_type, 0x58);
    EXPECT_EQ(r.header.req_type, 0);

    r = {};
    ASSERT_EQ(return_code(build_store_trust_anchor_request(
                  {.session_handle = 1, .anchor_type = 64, .certificate = cert, .slot = 0, .version = 0}, r)),
              0u);
    EXPECT_EQ(view(r).input_lens(), (std::vector<std::size_t>{900}));

    r = {};
    EXPECT_EQ(return_code(build_store_trust_anchor_request(
                  {.session_handle = 1, .anchor_type = 128, .certificate = cert, .slot = 2, .version = 0}, r)),
              0x81u);
    r = {};
    EXPECT_EQ(return_code(build_store_trust_anchor_request(
                  {.session_handle = 1, .anchor_type = 128, .certificate = cert, .slot = 3, .version = 1}, r)),
              0x81u);
    r = {};
    EXPECT_EQ(return_code(build_store_trust_anchor_request(
                  {.session_handle = 1, .anchor_type = 16, .certificate = cert, .slot = 0, .version = 0}, r)),
              0x81u);
    r = {};
    EXPECT_EQ(return_code(build_store_trust_anchor_request(
                  {.session_handle = 1, .anchor_type = 64, .certificate = cert, .slot = 1, .version = 0}, r)),
              0x81u);
}

TEST(ObjectRequests, TombstoneRecord) {
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_tombstone_object_request({.session_handle = 0x40000005, .key_handle = 0x03456789}, r)),
              0u);
    const auto v = view(r);
    Bytes expected(32, 0);
    expected[15] = 5;
    expected[28] = 0x03;
    expected[29] = 0x45;
    expected[30] = 0x67;
    expected[31] = 0x89;
    EXPECT_EQ(v.inputs.at(0), expected);
    EXPECT_EQ(v.param_a, 32);
    EXPECT_EQ(v.param_b, 16);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{16}));
    EXPECT_EQ(r.header.req_type, 1);
    EXPECT_EQ(r.header.opcode, kOpTombstoneObject);
    EXPECT_EQ(r.payload.size(), 84u);

    // A handle beyond 27 bits would be cut to another object's handle: refused.
    r = {};
    EXPECT_EQ(
        return_code(build_tombstone_object_request({.session_handle = 5, .key_handle = 0x0000000123456789ull}, r)),
        0x4000021Cu);
}

TEST(ObjectRequests, GenerateRandom) {
    Bytes out(32, 0);
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_generate_random_request({.session_handle = 1, .output = out, .length = 32}, r)), 0u);
    const auto v = view(r);
    EXPECT_TRUE(v.inputs.empty());
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{32}));
    EXPECT_EQ(v.param_b, 32);
    EXPECT_EQ(v.out_total, 32);
    EXPECT_EQ(v.in_total, 0);
    EXPECT_EQ(r.header.msg_type, 0x59);
    EXPECT_EQ(r.header.opcode, kOpGenerateRandom);
}

}  // namespace policy_requests_test
}  // namespace velmora::marshaling
