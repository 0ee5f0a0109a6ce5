#include "marshaling/requests/object_requests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "marshaling/requests/tests/payload_view.hpp"

namespace velmora::marshaling {
namespace object_requests_test {

using testing::be;
using testing::Bytes;
using testing::le;
using testing::text_bytes;
using testing::view;

// One object command as the builder lays it out.
struct Layout {
    const char* name;
    std::function<ReturnCode(AssembledRequest&)> build;
    std::uint16_t opcode;
    std::uint8_t req_type;
    std::size_t record_size;
    std::uint32_t access_field;   // record bytes 16-19
    std::uint64_t handle_at_24;   // record bytes 24-31
    std::uint64_t param_e;        // fixed part, little-endian
    std::vector<std::uint16_t> outs;
};

TEST(ObjectCommandRequests, RecordsAndOutputs) {
    const std::uint32_t len8 = 8;
    const std::uint32_t len100 = 100;
    const std::uint64_t big = 0x0000000100000002ULL;
    const std::uint64_t wide = 0xABCDEF01ULL;
    const std::vector<Layout> rows = {
        {"get attribute with value area",
         [&](AssembledRequest& r) {
             return return_code(build_get_attribute_request({.session_handle = 0x40000005,
                                                             .handle = big,
                                                             .attribute_type = 0x100,
                                                             .flag = 0,
                                                             .with_value_area = true,
                                                             .value_length = len8,
                                                             .mode = 0},
                                                            r));
         }, 0x13, 0, 40, 0x400, big, big, {20, 8}},
        {"get attribute size only",
         [&](AssembledRequest& r) {
             return return_code(build_get_attribute_request({.session_handle = 5,
                                                             .handle = big,
                                                             .attribute_type = 0x100,
                                                             .flag = 0,
                                                             .with_value_area = false,
                                                             .value_length = len8,
                                                             .mode = 0},
                                                            r));
         }, 0x14, 0, 40, 0x400, big, big, {20}},
        {"get all attributes flag 1 mode 1",
         [&](AssembledRequest& r) {
             return return_code(build_get_all_attributes_request({.session_handle = 5,
                                                                  .handle = big,
                                                                  .flag = 1,
                                                                  .with_output_area = true,
                                                                  .output_length = len100,
                                                                  .mode = 1},
                                                                 r));
         }, 0x22, 0, 32, 0x9400, big, big, {20, 100}},
        {"get all attributes size query",
         [&](AssembledRequest& r) {
             return return_code(build_get_all_attributes_request({.session_handle = 5,
                                                                  .handle = big,
                                                                  .flag = 0,
                                                                  .with_output_area = false,
                                                                  .output_length = len100,
                                                                  .mode = 0},
                                                                 r));
         }, 0x21, 0, 32, 0x400, big, big, {20}},
        {"delete object keeps bits 0-26",
         [&](AssembledRequest& r) {
             return return_code(build_delete_object_request({.session_handle = 5, .handle = 0x03CDEF01}, r));
         }, 0x11, 1, 32, 0, 0x03CDEF01, 0x03CDEF01, {16}},
        {"key information",
         [&](AssembledRequest& r) {
             return return_code(build_get_key_info_request({.session_handle = 5, .handle = 0x1234, .field_b = 2}, r));
         }, 0x10, 1, 32, 0, 0x1234, 0x1234, {72}},
        {"export public key",
         [&](AssembledRequest& r) {
             return return_code(build_export_public_key_request(
                 {.session_handle = 5, .handle = wide, .with_key_area = true, .key_length = len100}, r));
         }, 0x1F, 0, 32, 0, wide, wide, {16, 101}},
        {"single key hash SHA-256",
         [&](AssembledRequest& r) {
             return return_code(build_get_single_key_hash_request(
                 {.session_handle = 5, .handle = wide, .hash_kind = 3, .with_digest_area = true}, r));
         }, 0x34, 0, 40, 0, wide, wide, {16, 32}},
        {"single key hash of an unknown kind",
         [&](AssembledRequest& r) {
             return return_code(build_get_single_key_hash_request(
                 {.session_handle = 5, .handle = wide, .hash_kind = 12, .with_digest_area = true}, r));
         }, 0x34, 0, 40, 0, wide, wide, {16, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssembledRequest out;
        ASSERT_EQ(row.build(out), 0u);
        const auto v = view(out);
        EXPECT_EQ(out.header.opcode, row.opcode);
        EXPECT_EQ(out.header.req_type, row.req_type);
        EXPECT_EQ(out.header.msg_type, 0x56);
        ASSERT_GE(v.inputs.size(), 1u);
        const Bytes& rec = v.inputs[0];
        ASSERT_EQ(rec.size(), row.record_size);
        EXPECT_EQ(be(rec, 12, 4), 5u);
        EXPECT_EQ(be(rec, 16, 4), row.access_field);
        EXPECT_EQ(be(rec, 24, 8), row.handle_at_24);
        EXPECT_EQ(v.param_e, row.param_e);
        EXPECT_EQ(v.out_lens, row.outs);
        EXPECT_EQ(v.timeout, 120u);
    }
}

TEST(ObjectCommandRequests, AttributeTypeAndHashKindInTheLongRecord) {
    const std::uint32_t len = 11;
    AssembledRequest out;
    ASSERT_EQ(return_code(build_get_attribute_request({.session_handle = 5,
                                                       .handle = 2,
                                                       .attribute_type = 0x100,
                                                       .flag = 0,
                                                       .with_value_area = true,
                                                       .value_length = len,
                                                       .mode = 0},
                                                      out)),
              0u);
    const Bytes attr_rec = view(out).inputs[0];
    EXPECT_EQ(Bytes(attr_rec.begin() + 32, attr_rec.end()), (Bytes{0, 0, 1, 0, 0, 0, 0, 0}));
    AssembledRequest hash;
    ASSERT_EQ(return_code(build_get_single_key_hash_request(
                  {.session_handle = 5, .handle = 2, .hash_kind = 3, .with_digest_area = true}, hash)),
              0u);
    const Bytes hash_rec = view(hash).inputs[0];
    EXPECT_EQ(Bytes(hash_rec.begin() + 32, hash_rec.end()), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SetAttributeRequest, HeadValueAndLimit) {
    const Bytes value = {0x31, 0x00};
    AssembledRequest out;
    ASSERT_EQ(return_code(build_set_attribute_request(
                  {.session_handle = 5, .handle = 9, .attribute_type = 0x001, .value = value}, out)),
              0u);
    auto v = view(out);
    EXPECT_EQ(out.header.opcode, 0x15);
    ASSERT_EQ(v.input_lens(), (std::vector<std::size_t>{32, 8, 2}));
    EXPECT_EQ(v.inputs[1], (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
    EXPECT_EQ(v.inputs[2], value);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{16}));

    AssembledRequest empty;
    ASSERT_EQ(return_code(build_set_attribute_request(
                  {.session_handle = 5, .handle = 9, .attribute_type = 0x001, .value = Bytes{}}, empty)),
              0u);
    EXPECT_EQ(view(empty).input_lens(), (std::vector<std::size_t>{32, 8}));
    EXPECT_EQ(view(empty).in_total, 40);

    AssembledRequest full;
    EXPECT_EQ(return_code(build_set_attribute_request(
                  {.session_handle = 5, .handle = 9, .attribute_type = 0x11, .value = Bytes(8192 - 40, 1)}, full)),
              0u);
    EXPECT_EQ(return_code(build_set_attribute_request(
                  {.session_handle = 5, .handle = 9, .attribute_type = 0x11, .value = Bytes(8192 - 39, 1)}, full)),
              rc::kInputTooLong);
}

TEST(ShareKeyRequest, ShareList) {
    const std::array<std::uint16_t, 2> users = {3, 7};
    AssembledRequest out;
    ASSERT_EQ(
        return_code(build_share_key_request({.session_handle = 5, .handle = 0x10, .share = 1, .user_ids = users}, out)),
        0u);
    auto v = view(out);
    EXPECT_EQ(out.header.opcode, 0x12);
    EXPECT_EQ(out.header.req_type, 1);
    EXPECT_EQ(be(v.inputs[0], 16, 4), 1u);
    Bytes list = text_bytes("users:");
    list.insert(list.end(), {0, 0, 2, 0, 3, 0, 7});
    EXPECT_EQ(v.inputs[1], list);
    ASSERT_EQ(list.size(), 13u);

    std::array<std::uint32_t, 1> sessions = {0xC0000011};
    UserName name{};
    name[0] = 'b';
    const std::array<UserName, 1> names = {name};
    AssembledRequest unshare;
    ASSERT_EQ(
        return_code(build_share_key_request(
            {.session_handle = 5, .handle = 0x10, .share = 0, .sessions = sessions, .user_names = names}, unshare)),
        0u);
    v = view(unshare);
    EXPECT_EQ(be(v.inputs[0], 16, 4), 0u);
    Bytes expected = text_bytes("sessns:");
    expected.insert(expected.end(), {0, 1, 0, 0, 0, 0x11});
    for (const char c : std::string("userns:")) expected.push_back(static_cast<std::uint8_t>(c));
    expected.insert(expected.end(), {0, 1});
    expected.insert(expected.end(), name.begin(), name.end());
    EXPECT_EQ(v.inputs[1], expected);
    EXPECT_EQ(sessions[0], 0x11u) << "session handles are masked in the caller's list";
}

TEST(ShareKeyRequest, RefusedArguments) {
    const std::array<std::uint16_t, 9> nine{};
    const std::array<std::uint16_t, 1> one = {1};
    std::array<std::uint32_t, 9> nine_sessions{};
    const std::array<UserName, 1> names{};
    AssembledRequest out;
    EXPECT_EQ(
        return_code(build_share_key_request({.session_handle = 5, .handle = 1, .share = 1, .user_ids = nine}, out)),
        rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_share_key_request(
                  {.session_handle = 5, .handle = 1, .share = 1, .sessions = nine_sessions}, out)),
              rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_share_key_request({.session_handle = 5, .handle = 1, .share = 1}, out)),
              rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_share_key_request(
                  {.session_handle = 5, .handle = 1, .share = 1, .user_ids = one, .user_names = names}, out)),
              rc::kInvalidArguments);
}

TEST(ObjectCommandRequests, RefusedArguments) {
    const std::uint32_t len = 8;
    AssembledRequest out;
    EXPECT_EQ(
        return_code(build_get_attribute_request(
            {.session_handle = 5, .handle = 1, .attribute_type = 0, .flag = 0, .with_value_area = true, .mode = 0},
            out)),
        rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_get_attribute_request({.session_handle = 5,
                                                       .handle = 1,
                                                       .attribute_type = 0,
                                                       .flag = 0,
                                                       .with_value_area = true,
                                                       .value_length = len,
                                                       .mode = 2},
                                                      out)),
              rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_get_all_attributes_request(
                  {.session_handle = 5, .handle = 1, .flag = 0, .with_output_area = false, .mode = 0}, out)),
              rc::kInvalidArguments);
    EXPECT_EQ(
        return_code(build_export_public_key_request({.session_handle = 5, .handle = 1, .with_key_area = true}, out)),
        rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_get_single_key_hash_request(
                  {.session_handle = 0xC0000000, .handle = 1, .hash_kind = 3, .with_digest_area = true}, out)),
              kNoSession);
    EXPECT_EQ(return_code(build_get_single_key_hash_request(
                  {.session_handle = 5, .handle = 1, .hash_kind = 3, .with_digest_area = false}, out)),
              rc::kInvalidArguments);
}

TEST(ObjectCommandRequests, HandlesBeyond27BitsAreNotCut) {
    // Cutting 0xABCDEF01 to its low 27 bits would name object 0x03CDEF01.
    AssembledRequest out;
    const std::array<std::uint16_t, 1> one = {1};
    EXPECT_EQ(return_code(build_delete_object_request({.session_handle = 5, .handle = 0xABCDEF01}, out)),
              rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_get_key_info_request({.session_handle = 5, .handle = 0xABCDEF01, .field_b = 2}, out)),
              rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_share_key_request(
                  {.session_handle = 5, .handle = 0xABCDEF01, .share = 1, .user_ids = one}, out)),
              rc::kInvalidArguments);
}

}  // namespace object_requests_test
}  // namespace velmora::marshaling
