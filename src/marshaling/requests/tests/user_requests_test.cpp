#include "marshaling/requests/user_requests.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "marshaling/requests/tests/payload_view.hpp"

namespace velmora::marshaling {
namespace user_requests_test {

using testing::be;
using testing::Bytes;
using testing::text_bytes;
using testing::view;

const std::array<std::uint8_t, 512> kKeyBlock = [] {
    std::array<std::uint8_t, 512> a{};
    a.fill(0x4B);
    return a;
}();
const std::array<std::uint8_t, 256> kSignature = [] {
    std::array<std::uint8_t, 256> a{};
    a.fill(0x53);
    return a;
}();

TEST(UserRequests, CreateUserRecord) {
    const Bytes name = text_bytes("alice_01");
    const Bytes password(64, 0x70);
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_create_user_request({.session_handle = 0x80000009,
                                                     .user_type = 1,
                                                     .user_name = name,
                                                     .user_name_len = 8,
                                                     .password_block = password},
                                                    r)),
              0u);
    const auto v = view(r);
    EXPECT_EQ(v.input_lens(), (std::vector<std::size_t>{64, 64}));
    Bytes expected(64, 0);
    expected[15] = 0x09;
    expected[23] = 1;
    expected[27] = 8;
    std::copy(name.begin(), name.end(), expected.begin() + 28);
    expected[63] = 64;
    EXPECT_EQ(v.inputs[0], expected);
    EXPECT_EQ(v.inputs[1], password);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{16}));
    EXPECT_EQ(r.header.opcode, kOpCreateUser);
    EXPECT_EQ(r.header.session_handle, 9u);
}

TEST(UserRequests, CreateUserOptionalPartsSetTheirFlags) {
    const Bytes name = text_bytes("bob");
    const Bytes password(16, 1);
    const Bytes extra_block(10, 0xE1);
    const Bytes label = text_bytes("abc");
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_create_user_request({.session_handle = 1,
                                                     .user_type = 1,
                                                     .user_name = name,
                                                     .user_name_len = 3,
                                                     .password_block = password,
                                                     .key_block = kKeyBlock,
                                                     .signature_block = kSignature,
                                                     .extra = CreateUserExtra{extra_block, 7},
                                                     .name_text = NameText{label, 3}},
                                                    r)),
              0u);
    const auto v = view(r);
    EXPECT_EQ(v.input_lens(), (std::vector<std::size_t>{64, 16, 512, 256, 12, 10, 84}));
    EXPECT_EQ(be(v.inputs[0], 8, 4), 0x40000041u);
    EXPECT_EQ(v.inputs[4], (Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 22}));
    EXPECT_EQ(be(v.inputs[6], 0, 4), 3u);
    EXPECT_EQ(Bytes(v.inputs[6].begin() + 4, v.inputs[6].begin() + 8), (Bytes{'a', 'b', 'c', 0}));
}

TEST(UserRequests, RefusedNamesAndTexts) {
    const Bytes password(16, 1);
    const Bytes hyphen = text_bytes("bob-1");
    const Bytes name32 = text_bytes(std::string(32, 'a'));
    const Bytes bad_label = text_bytes("abcdefghijklmnop");  // 16 characters
    AssembledRequest r;
    struct Case {
        const char* what;
        std::uint32_t got;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"create: hyphen",
         return_code(build_create_user_request({.session_handle = 1,
                                                .user_type = 1,
                                                .user_name = hyphen,
                                                .user_name_len = 5,
                                                .password_block = password,
                                                .key_block = {},
                                                .signature_block = {},
                                                .extra = {},
                                                .name_text = {}},
                                               r)),
         0x81},
        {"create: 32 characters",
         return_code(build_create_user_request({.session_handle = 1,
                                                .user_type = 1,
                                                .user_name = name32,
                                                .user_name_len = 32,
                                                .password_block = password,
                                                .key_block = {},
                                                .signature_block = {},
                                                .extra = {},
                                                .name_text = {}},
                                               r)),
         0x4000021C},
        {"create: no password",
         return_code(build_create_user_request({.session_handle = 1,
                                                .user_type = 1,
                                                .user_name = hyphen,
                                                .user_name_len = 5,
                                                .key_block = {},
                                                .signature_block = {},
                                                .extra = {},
                                                .name_text = {}},
                                               r)),
         0x4000021C},
        {"create: long label",
         return_code(build_create_user_request({.session_handle = 1,
                                                .user_type = 1,
                                                .user_name = text_bytes("bob"),
                                                .user_name_len = 3,
                                                .password_block = password,
                                                .key_block = {},
                                                .signature_block = {},
                                                .extra = {},
                                                .name_text = NameText{bad_label, 16}},
                                               r)),
         0x4000021C},
        {"change: 32 characters",
         return_code(build_change_password_request({.session_handle = 1,
                                                    .user_type = 1,
                                                    .user_name = name32,
                                                    .user_name_len = 32,
                                                    .password_block = password,
                                                    .key_block = {},
                                                    .signature_block = {},
                                                    .name_text = {},
                                                    .flag_byte = 0},
                                                   r)),
         0x44400084},
        {"change: hyphen passes",
         return_code(build_change_password_request({.session_handle = 1,
                                                    .user_type = 1,
                                                    .user_name = hyphen,
                                                    .user_name_len = 5,
                                                    .password_block = password,
                                                    .key_block = {},
                                                    .signature_block = {},
                                                    .name_text = {},
                                                    .flag_byte = 0},
                                                   r)),
         0},
        {"change: empty password",
         return_code(build_change_password_request({.session_handle = 1,
                                                    .user_type = 1,
                                                    .user_name = hyphen,
                                                    .user_name_len = 5,
                                                    .password_block = Bytes{},
                                                    .key_block = {},
                                                    .signature_block = {},
                                                    .name_text = {},
                                                    .flag_byte = 0},
                                                   r)),
         0x4000021C},
        {"change: length mismatch",
         return_code(build_change_password_request({.session_handle = 1,
                                                    .user_type = 1,
                                                    .user_name = hyphen,
                                                    .user_name_len = 4,
                                                    .password_block = password,
                                                    .key_block = {},
                                                    .signature_block = {},
                                                    .name_text = {},
                                                    .flag_byte = 0},
                                                   r)),
         0x4000021C},
        {"register: empty data",
         return_code(build_register_m_of_n_key_request({.session_handle = 1,
                                                        .user_type = 1,
                                                        .user_name = hyphen,
                                                        .user_name_len = 5,
                                                        .data_block = Bytes{},
                                                        .key_block = kKeyBlock,
                                                        .signature_block = {}},
                                                       r)),
         0x4000021C},
        {"register: empty name",
         return_code(build_register_m_of_n_key_request({.session_handle = 1,
                                                        .user_type = 1,
                                                        .user_name = Bytes{},
                                                        .user_name_len = 0,
                                                        .data_block = password,
                                                        .key_block = kKeyBlock,
                                                        .signature_block = {}},
                                                       r)),
         0x4000021C},
        {"register: 32 characters",
         return_code(build_register_m_of_n_key_request({.session_handle = 1,
                                                        .user_type = 1,
                                                        .user_name = name32,
                                                        .user_name_len = 32,
                                                        .data_block = password,
                                                        .key_block = kKeyBlock,
                                                        .signature_block = {}},
                                                       r)),
         0x44400084},
        {"delete: 32 characters",
         return_code(build_delete_user_request(
             {.session_handle = 1, .user_type = 1, .user_name = name32, .user_name_len = 32, .name_text = {}}, r)),
         0x44400084},
        {"delete: no name",
         return_code(
             build_delete_user_request({.session_handle = 1, .user_type = 1, .user_name_len = 3, .name_text = {}}, r)),
         0x4000021C},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.code) << c.what;
}

TEST(UserRequests, ChangePasswordFlags) {
    const Bytes name = text_bytes("carol");
    const Bytes password(24, 2);
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_change_password_request({.session_handle = 1,
                                                         .user_type = 2,
                                                         .user_name = name,
                                                         .user_name_len = 5,
                                                         .password_block = password,
                                                         .key_block = kKeyBlock,
                                                         .signature_block = kSignature,
                                                         .name_text = {},
                                                         .flag_byte = 0},
                                                        r)),
              0u);
    auto v = view(r);
    EXPECT_EQ(v.input_lens(), (std::vector<std::size_t>{64, 24, 512, 256}));
    EXPECT_EQ(be(v.inputs[0], 8, 4), 0x40000000u);
    EXPECT_EQ(r.header.opcode, kOpModifyUser);

    r = {};
    ASSERT_EQ(return_code(build_change_password_request({.session_handle = 1,
                                                         .user_type = 2,
                                                         .user_name = name,
                                                         .user_name_len = 5,
                                                         .password_block = password,
                                                         .key_block = {},
                                                         .signature_block = {},
                                                         .name_text = {},
                                                         .flag_byte = 1},
                                                        r)),
              0u);
    v = view(r);
    EXPECT_EQ(v.input_lens(), (std::vector<std::size_t>{64, 24}));
    EXPECT_EQ(be(v.inputs[0], 8, 4), 0x00000020u);

    // With a key block the flag byte adds nothing.
    r = {};
    ASSERT_EQ(return_code(build_change_password_request({.session_handle = 1,
                                                         .user_type = 2,
                                                         .user_name = name,
                                                         .user_name_len = 5,
                                                         .password_block = password,
                                                         .key_block = kKeyBlock,
                                                         .signature_block = {},
                                                         .name_text = {},
                                                         .flag_byte = 1},
                                                        r)),
              0u);
    EXPECT_EQ(be(view(r).inputs[0], 8, 4), 0x40000000u);
}

TEST(UserRequests, RegisterMofNKey) {
    const Bytes name = text_bytes("dave");
    const Bytes data(200, 0xD0);
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_register_m_of_n_key_request({.session_handle = 1,
                                                             .user_type = 1,
                                                             .user_name = name,
                                                             .user_name_len = 4,
                                                             .data_block = data,
                                                             .key_block = kKeyBlock,
                                                             .signature_block = {}},
                                                            r)),
              0u);
    const auto v = view(r);
    EXPECT_EQ(v.in_total, 776);
    EXPECT_EQ(be(v.inputs[0], 8, 4), 0x10u);
    EXPECT_EQ(be(v.inputs[0], 60, 4), 200u);
    EXPECT_EQ(r.header.opcode, 9);
}

TEST(UserRequests, DeleteUserWithAndWithoutNameText) {
    const Bytes name = text_bytes("erin");
    const Bytes label = text_bytes("xyz");
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_delete_user_request({.session_handle = 1,
                                                     .user_type = 1,
                                                     .user_name = name,
                                                     .user_name_len = 4,
                                                     .name_text = NameText{label, 3}},
                                                    r)),
              0u);
    auto v = view(r);
    EXPECT_EQ(v.in_total, 148);
    EXPECT_EQ(be(v.inputs[0], 8, 4), 0x40u);
    EXPECT_EQ(be(v.inputs[0], 60, 4), 0u);
    EXPECT_EQ(Bytes(v.inputs[1].begin(), v.inputs[1].begin() + 4), (Bytes{0, 0, 0, 3}));

    r = {};
    ASSERT_EQ(return_code(build_delete_user_request(
                  {.session_handle = 1, .user_type = 1, .user_name = name, .user_name_len = 4}, r)),
              0u);
    v = view(r);
    EXPECT_EQ(v.in_total, 64);
    EXPECT_EQ(be(v.inputs[0], 8, 4), 0u);
    EXPECT_EQ(r.header.opcode, kOpDeleteUser);
}

TEST(UserRequests, ListUsersPage) {
    std::array<std::uint8_t, 8800> area{};
    AssembledRequest r;
    r = {};
    ASSERT_EQ(return_code(build_list_users_request(
                  {.session_handle = 5, .start_index = 1024, .user_area = area, .count = 200u}, r)),
              0u);
    auto v = view(r);
    Bytes expected(28, 0);
    expected[15] = 5;
    expected[22] = 0x04;  // 1024
    expected[27] = 200;
    EXPECT_EQ(v.inputs.at(0), expected);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24, 8800}));
    EXPECT_EQ(r.header.opcode, kOpListUsers);

    r = {};
    ASSERT_EQ(return_code(
                  build_list_users_request({.session_handle = 5, .start_index = 0, .user_area = {}, .count = 200u}, r)),
              0u);
    EXPECT_EQ(view(r).out_lens, (std::vector<std::uint16_t>{24}));

    r = {};
    EXPECT_EQ(return_code(build_list_users_request(
                  {.session_handle = 5, .start_index = 1025, .user_area = area, .count = 200u}, r)),
              0x4000021Cu);
    r = {};
    EXPECT_EQ(return_code(build_list_users_request(
                  {.session_handle = 5, .start_index = 0, .user_area = area, .count = 201u}, r)),
              0x4000021Cu);
    r = {};
    EXPECT_EQ(return_code(build_list_users_request({.session_handle = 5, .start_index = 0, .user_area = area}, r)),
              0x4000021Cu);
}

}  // namespace user_requests_test
}  // namespace velmora::marshaling
