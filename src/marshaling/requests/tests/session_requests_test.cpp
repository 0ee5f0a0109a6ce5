#include "marshaling/requests/session_requests.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "marshaling/requests/tests/payload_view.hpp"

namespace velmora::marshaling {
namespace session_requests_test {

using testing::be;
using testing::Bytes;
using testing::text_bytes;
using testing::view;

const Bytes kAlice = text_bytes("alice");
const std::array<std::uint8_t, 256> kExtra = [] {
    std::array<std::uint8_t, 256> a{};
    a.fill(0xEE);
    return a;
}();

struct LoginCase {
    const char* name;
    std::uint32_t user_type;
    std::size_t password_len;
    bool with_extra;
    std::vector<std::size_t> input_lens;
    std::uint32_t flags;
    std::uint32_t sent_type;
};

class LoginLayout : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginLayout, InputsFlagsAndType) {
    const auto& c = GetParam();
    const Bytes password(c.password_len, 0x5A);
    std::optional<std::span<const std::uint8_t, 256>> extra;
    if (c.with_extra) extra.emplace(kExtra);
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_login_request({.session_handle = 0x40000007,
                                               .user_type = c.user_type,
                                               .user_name = kAlice,
                                               .user_name_len = 5,
                                               .password_block = password,
                                               .extra_block = extra,
                                               .tail_byte = 0},
                                              r)),
              0u);
    const auto v = view(r);
    EXPECT_EQ(v.input_lens(), c.input_lens);
    const Bytes& rec = v.inputs[0];
    EXPECT_EQ(be(rec, 8, 4), c.flags);
    EXPECT_EQ(be(rec, 12, 4), 7u);  // masked session
    EXPECT_EQ(be(rec, 20, 4), c.sent_type);
    EXPECT_EQ(be(rec, 24, 4), 5u);
    EXPECT_EQ(Bytes(rec.begin() + 28, rec.begin() + 33), kAlice);
    EXPECT_EQ(rec[33], 0);
    EXPECT_EQ(be(rec, 60, 4), c.password_len);
    EXPECT_EQ(v.in_total, 549);
    EXPECT_EQ(v.param_a, 549);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{16}));
    EXPECT_EQ(v.timeout, 120u);
    EXPECT_EQ(r.header.opcode, kOpLogin);
    EXPECT_EQ(r.header.msg_type, 0x56);
    EXPECT_EQ(r.header.e2e_msg, 0);  // not an end-to-end packet
    EXPECT_EQ(r.payload.size(), login_request_payload_size(c.password_len, c.with_extra));
    // The padding is zero, the last input is the single byte.
    for (std::uint8_t b : v.inputs[v.inputs.size() - 2]) ASSERT_EQ(b, 0);
    EXPECT_EQ(v.inputs.back(), Bytes{0});
}

INSTANTIATE_TEST_SUITE_P(
    Login, LoginLayout,
    ::testing::Values(LoginCase{"plain", 1, 48, false, {64, 48, 436, 1}, 0x10000010, 1},
                      LoginCase{"extra_block", 2, 48, true, {64, 48, 256, 180, 1}, 0x50000010, 2},
                      LoginCase{"two_factor_sent_as_crypto_user", 4, 48, false, {64, 48, 436, 1}, 0x50000010, 1},
                      LoginCase{"empty_password", 1, 0, false, {64, 484, 1}, 0x10000010, 1},
                      LoginCase{"empty_password_extra", 1, 0, true, {64, 256, 228, 1}, 0x50000010, 1},
                      LoginCase{"full_area", 1, 484, false, {64, 484, 0, 1}, 0x10000010, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginRequest, RefusedArguments) {
    const Bytes password(32, 1);
    const std::string name31(31, 'a');
    const std::string name32(32, 'a');
    AssembledRequest r;
    r = {};
    EXPECT_EQ(return_code(build_login_request({.session_handle = 1,
                                               .user_type = 1,
                                               .user_name = text_bytes(name31),
                                               .user_name_len = 31,
                                               .password_block = password,
                                               .tail_byte = 0},
                                              r)),
              0u);

    struct Case {
        const char* what;
        std::optional<std::span<const std::uint8_t>> name;
        std::uint32_t name_len;
        std::optional<std::span<const std::uint8_t>> password;
        std::optional<std::uint16_t> limit;
        std::uint32_t code;
    };
    const Bytes n32 = text_bytes(name32);
    const Bytes too_long(485, 1);
    const Case cases[] = {
        {"name of 32 bytes", n32, 32, password, std::nullopt, 0x44400084},
        {"name length mismatch", kAlice, 4, password, std::nullopt, 0x4000021C},
        {"no name", std::nullopt, 5, password, std::nullopt, 0x4000021C},
        {"no password", kAlice, 5, std::nullopt, std::nullopt, 0x4000021C},
        {"limit above 128", kAlice, 5, password, std::uint16_t{129}, 0x4000021C},
        {"password beyond the area", kAlice, 5, too_long, std::nullopt, 0x4000021C},
    };
    for (const auto& c : cases) {
        AssembledRequest out;
        r = {};
        EXPECT_EQ(return_code(build_login_request({.session_handle = 1,
                                                   .user_type = 1,
                                                   .user_name = c.name,
                                                   .user_name_len = c.name_len,
                                                   .password_block = c.password,
                                                   .tail_byte = 0,
                                                   .limit = c.limit},
                                                  out)),
                  c.code)
            << c.what;
        EXPECT_TRUE(out.payload.empty()) << c.what;
    }
    r = {};
    EXPECT_EQ(return_code(build_login_request({.session_handle = 1,
                                               .user_type = 1,
                                               .user_name = kAlice,
                                               .user_name_len = 5,
                                               .password_block = password,
                                               .tail_byte = 0,
                                               .limit = std::uint16_t{128}},
                                              r)),
              0u);
}

TEST(SessionRequests, LogoutMasksTheSessionInRecordAndHeader) {
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_logout_request({.session_handle = 0xC0000123}, r)), 0u);
    const auto v = view(r);
    ASSERT_EQ(v.inputs.size(), 1u);
    Bytes expected(20, 0);
    expected[14] = 0x01;
    expected[15] = 0x23;
    EXPECT_EQ(v.inputs[0], expected);
    EXPECT_EQ(r.header.session_handle, 0x123u);
    EXPECT_EQ(r.header.opcode, kOpLogout);
    EXPECT_EQ(r.payload.size(), 72u);
}

TEST(SessionRequests, AuthorizeSessionRecord) {
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_authorize_session_request({.session_handle = 0x10, .authorization = 0xAABBCCDD}, r)),
              0u);
    const auto v = view(r);
    const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(v.inputs.at(0), expected);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{16}));
    EXPECT_EQ(r.header.opcode, kOpAuthorizeSession);
}

TEST(SessionRequests, AppInitializeForPartitionOne) {
    AssembledRequest r;
    r = {};
    ASSERT_EQ(
        return_code(build_app_initialize_request(
            {.first_value = 0, .second_value = 0xFFFFFFFF, .third_value = 0, .partition_name = "PARTITION_1"}, r)),
        0u);
    const auto v = view(r);
    Bytes expected(32, 0);
    const Bytes name = text_bytes("PARTITION_1");
    std::copy(name.begin(), name.end(), expected.begin() + 16);
    EXPECT_EQ(v.inputs.at(0), expected);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{20}));
    EXPECT_EQ(r.header.session_handle, 0u);
    EXPECT_EQ(r.header.opcode, kOpAppInitialize);

    // A name longer than the field keeps 15 characters and its NUL.
    r = {};
    ASSERT_EQ(
        return_code(build_app_initialize_request(
            {.first_value = 0, .second_value = 0, .third_value = 0, .partition_name = "ABCDEFGHIJKLMNOPQRST"}, r)),
        0u);
    const auto cut = view(r).inputs.at(0);
    EXPECT_EQ(Bytes(cut.begin() + 16, cut.end()), text_bytes(std::string("ABCDEFGHIJKLMNO") + '\0'));

    r = {};
    EXPECT_EQ(return_code(build_app_initialize_request(
                  {.first_value = 4, .second_value = 0, .third_value = 0, .partition_name = "PARTITION_1"}, r)),
              0x40000235u);
    r = {};
    EXPECT_EQ(return_code(build_app_initialize_request(
                  {.first_value = 0, .second_value = 0, .third_value = 2, .partition_name = "PARTITION_1"}, r)),
              0x4000021Cu);
    r = {};
    EXPECT_EQ(return_code(build_app_initialize_request({.first_value = 0, .second_value = 0, .third_value = 0}, r)),
              0x4000021Cu);
}

TEST(SessionRequests, PartitionInfoNameLengths) {
    const Bytes name15 = text_bytes("ABCDEFGHIJKLMNO");
    const Bytes name16 = text_bytes("ABCDEFGHIJKLMNOP");
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_get_partition_info_request(
                  {.session_handle = 0x41, .partition_name = name15, .name_len = 15}, r)),
              0u);
    const auto v = view(r);
    ASSERT_EQ(v.inputs.at(0).size(), 36u);
    EXPECT_EQ(be(v.inputs[0], 12, 4), 0x41u);
    EXPECT_EQ(Bytes(v.inputs[0].begin() + 20, v.inputs[0].begin() + 35), name15);
    EXPECT_EQ(v.inputs[0][35], 0);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{264}));

    r = {};
    EXPECT_EQ(return_code(
                  build_get_partition_info_request({.session_handle = 1, .partition_name = name16, .name_len = 16}, r)),
              0x4000021Cu);
    r = {};
    EXPECT_EQ(return_code(
                  build_get_partition_info_request({.session_handle = 1, .partition_name = name15, .name_len = 0}, r)),
              0x4000021Cu);
    r = {};
    EXPECT_EQ(return_code(build_get_partition_info_request({.session_handle = 1, .name_len = 5}, r)), 0x4000021Cu);
}

TEST(SessionRequests, HsmInfoHasOnlyTheOutput) {
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_get_hsm_info_request(
                  {.session_handle = 3, .request_parameter = 1, .cls = 0, .opcode = 0x94}, r)),
              0u);
    EXPECT_EQ(r.payload.size(), 46u);
    const auto v = view(r);
    EXPECT_TRUE(v.inputs.empty());
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{748}));
    EXPECT_EQ(v.param_a, 1);
    EXPECT_EQ(v.in_total, 0);
    EXPECT_EQ(v.param_b, 748);
    EXPECT_EQ(v.out_total, 748);
    EXPECT_EQ(r.header.opcode, 0x94);
    EXPECT_EQ(r.header.out_len, 748);
}

}  // namespace session_requests_test
}  // namespace velmora::marshaling
