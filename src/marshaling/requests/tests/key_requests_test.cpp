#include <gtest/gtest.h>

#include <string>

#include "marshaling/request_builder.hpp"
#include "marshaling/requests/key_generation_requests.hpp"
#include "marshaling/requests/key_import_requests.hpp"
#include "marshaling/requests/tests/payload_view.hpp"

namespace velmora::marshaling {
namespace key_requests_test {

using testing::be;
using testing::Bytes;
using testing::le;
using testing::text_bytes;
using testing::view;

Bytes entry(std::uint32_t type, const Bytes& value) {
    Bytes out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(type >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value.size() >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// A template of `n` entries: class, key type, then EcPoint records (never checked, and
// free to repeat) of which the last pads the template to `size` bytes (0: no padding).
Bytes key_template(std::uint32_t cls, std::uint32_t key_type, std::size_t n, std::size_t size = 0) {
    Bytes t = entry(0x000, text_bytes(std::to_string(cls) + "\n"));
    const Bytes kt = entry(0x100, text_bytes(std::to_string(key_type) + "\n"));
    t.insert(t.end(), kt.begin(), kt.end());
    for (std::size_t i = 2; i < n; ++i) {
        const std::size_t value_len = (size != 0 && i + 1 == n) ? size - t.size() - 8 : 0;
        const Bytes e = entry(0x181, Bytes(value_len, 'x'));
        t.insert(t.end(), e.begin(), e.end());
    }
    if (size != 0) {
        EXPECT_EQ(t.size(), size);
    }
    return t;
}

TEST(GenerateKeyPairRequest, ByKindLayout) {
    const Bytes pub = key_template(2, 3, 5, 100);
    const Bytes priv = key_template(3, 3, 7, 150);
    AssembledRequest out;
    ASSERT_EQ(
        return_code(build_generate_key_pair_by_kind_request(
            {.session_handle = 0x40000006, .key_kind = 3, .public_template = pub, .private_template = priv}, out)),
        0u);
    const auto v = view(out);
    EXPECT_EQ(out.header.opcode, 0x19);
    EXPECT_EQ(v.timeout, 1080u);
    ASSERT_EQ(v.input_lens(), (std::vector<std::size_t>{28, 12, 100, 12, 150}));
    const Bytes& rec = v.inputs[0];
    EXPECT_EQ(be(rec, 0, 4), 0u);
    EXPECT_EQ(be(rec, 12, 4), 6u);
    EXPECT_EQ(be(rec, 16, 4), 0x400u);
    EXPECT_EQ(be(rec, 20, 4), 0x1040u);
    EXPECT_EQ(be(rec, 24, 4), 0u);
    EXPECT_EQ(v.inputs[1], (Bytes{0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0x70}));
    EXPECT_EQ(v.inputs[3], (Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0xA2}));
    EXPECT_EQ(v.in_total, 302);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{984}));
    EXPECT_EQ(v.flag, 0);

    AssembledRequest with_a;
    ASSERT_EQ(return_code(build_generate_key_pair_by_kind_request({.session_handle = 6,
                                                                   .key_kind = 0,
                                                                   .public_template = pub,
                                                                   .private_template = priv,
                                                                   .extra_output = ExtraOutput{40}},
                                                                  with_a)),
              0u);
    EXPECT_EQ(be(view(with_a).inputs[0], 0, 4), 1u);
    EXPECT_EQ(be(view(with_a).inputs[0], 20, 4), 0x0Au);
    EXPECT_EQ(view(with_a).out_lens, (std::vector<std::uint16_t>{984, 40}));
}

TEST(GenerateKeyPairRequest, FromTemplateMechanisms) {
    struct Row {
        std::uint32_t key_type;
        std::uint32_t mechanism;
    } rows[] = {{0, 0x0A}, {1, 0x10}, {3, 0x1040}, {48, 0x1060}, {49, 0x1061}, {50, 0x1062}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key_type);
        AssembledRequest out;
        ASSERT_EQ(return_code(
                      build_generate_key_pair_from_template_request({.session_handle = 6,
                                                                     .public_template = key_template(2, r.key_type, 2),
                                                                     .private_template = key_template(3, r.key_type, 2),
                                                                     .with_extra_area = true},
                                                                    out)),
                  0u);
        EXPECT_EQ(be(view(out).inputs[0], 20, 4), r.mechanism);
        EXPECT_EQ(view(out).out_lens, (std::vector<std::uint16_t>{984, 952}));
        EXPECT_EQ(view(out).flag, 1);
    }
}

TEST(GenerateKeyPairRequest, Refusals) {
    const Bytes pub = key_template(2, 3, 2);
    const Bytes priv = key_template(3, 3, 2);
    const Bytes no_class = entry(0x100, text_bytes("3\n"));
    // A class entry whose length runs past the end is never read.
    Bytes runaway = entry(0x003, text_bytes("ab"));
    runaway[7] = 200;
    AssembledRequest out;
    EXPECT_EQ(return_code(build_generate_key_pair_by_kind_request(
                  {.session_handle = 6, .key_kind = 2, .public_template = pub, .private_template = priv}, out)),
              rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_generate_key_pair_by_kind_request(
                  {.session_handle = 6, .key_kind = 3, .public_template = pub, .private_template = Bytes{}}, out)),
              rc::kInvalidArguments);
    EXPECT_EQ(
        return_code(build_generate_key_pair_from_template_request(
            {.session_handle = 6, .public_template = priv, .private_template = priv, .with_extra_area = false}, out)),
        rc::kInvalidArguments);
    EXPECT_EQ(
        return_code(build_generate_key_pair_from_template_request(
            {.session_handle = 6, .public_template = pub, .private_template = pub, .with_extra_area = false}, out)),
        rc::kInvalidArguments);
    EXPECT_EQ(
        return_code(build_generate_key_pair_from_template_request(
            {.session_handle = 6, .public_template = no_class, .private_template = priv, .with_extra_area = false},
            out)),
        rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_generate_key_pair_from_template_request(
                  {.session_handle = 6, .public_template = runaway, .private_template = priv, .with_extra_area = false},
                  out)),
              rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_generate_key_pair_from_template_request({.session_handle = 6,
                                                                         .public_template = key_template(2, 31, 2),
                                                                         .private_template = priv,
                                                                         .with_extra_area = false},
                                                                        out)),
              rc::kInvalidArguments);
}

TEST(GenerateSymmetricKeyRequest, Layout) {
    struct Row {
        std::uint32_t key_type;
        std::uint32_t mechanism;
    } rows[] = {{31, 0x1080}, {21, 0x131}, {16, 0x350}, {18, 0x110}, {19, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key_type);
        const Bytes t = key_template(4, r.key_type, 4, 60);
        AssembledRequest out;
        ASSERT_EQ(return_code(build_generate_symmetric_key_request(
                      {.session_handle = 6, .key_type = r.key_type, .key_template = t}, out)),
                  0u);
        const auto v = view(out);
        EXPECT_EQ(out.header.opcode, 0x17);
        EXPECT_EQ(v.timeout, 120u);
        ASSERT_EQ(v.input_lens(), (std::vector<std::size_t>{24, 12, 60}));
        EXPECT_EQ(be(v.inputs[0], 16, 4), 0x400u);
        EXPECT_EQ(be(v.inputs[0], 20, 4), r.mechanism);
        EXPECT_EQ(v.in_total, 96);
        EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24}));
    }
    AssembledRequest out;
    EXPECT_EQ(return_code(build_generate_symmetric_key_request(
                  {.session_handle = 6, .key_type = 31, .key_template = Bytes{}}, out)),
              rc::kInvalidArguments);
}

TEST(ImportPublicKeyRequest, Layout) {
    const Bytes t = key_template(2, 3, 4, 50);
    const Bytes key(65, 0x04);
    AssembledRequest out;
    ASSERT_EQ(
        return_code(build_import_public_key_request({.session_handle = 6, .key_data = key, .key_template = t}, out)),
        0u);
    const auto v = view(out);
    EXPECT_EQ(out.header.opcode, 0x0F);
    ASSERT_EQ(v.input_lens(), (std::vector<std::size_t>{20, 12, 50, 4, 65}));
    EXPECT_EQ(v.in_total, 151);
    EXPECT_EQ(v.inputs[1], (Bytes{0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x3E}));
    EXPECT_EQ(be(v.inputs[0], 16, 4), 0x400u);
    EXPECT_EQ(v.inputs[3], (Bytes{0, 0, 0, 65}));
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24}));
    EXPECT_EQ(return_code(build_import_public_key_request(
                  {.session_handle = 6, .key_data = key, .key_template = Bytes{}}, out)),
              rc::kInvalidArguments);
}

TEST(AesKeyWrapRequest, LayoutAndRefusals) {
    const Bytes data(40, 0x11);
    AssembledRequest out;
    ASSERT_EQ(return_code(build_aes_key_wrap_request({.session_handle = 6,
                                                      .wrapping_key = 4,
                                                      .data = data,
                                                      .iv = kDefaultKeyWrapIv,
                                                      .output_length = 40,
                                                      .direction = 0,
                                                      .mechanism = 0x1092},
                                                     out)),
              0u);
    const auto v = view(out);
    EXPECT_EQ(out.header.opcode, 0xE3);
    const Bytes& rec = v.inputs[0];
    EXPECT_EQ(Bytes(rec.begin() + 8, rec.begin() + 12), (Bytes{0, 0, 0x10, 0x92}));
    EXPECT_EQ(be(rec, 24, 8), 4u);
    EXPECT_EQ(be(rec, 32, 4), 0u);
    EXPECT_EQ(Bytes(rec.begin() + 36, rec.begin() + 40), (Bytes{0, 0, 0, 0x28}));
    EXPECT_EQ(Bytes(rec.begin() + 40, rec.end()), Bytes(8, 0xA6));
    EXPECT_EQ(v.in_total, 88);
    EXPECT_EQ(v.param_e, 4u);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{16, 40}));
    EXPECT_EQ(out.payload.size(), aes_key_wrap_payload_size(40));

    const Bytes odd(41, 1);
    const Bytes big(8193, 1);
    auto wrap = [](std::optional<std::span<const std::uint8_t>> d, std::uint64_t iv, std::uint8_t direction,
                   std::uint32_t mechanism) {
        AssembledRequest r;
        return return_code(build_aes_key_wrap_request({.session_handle = 6,
                                                       .wrapping_key = 4,
                                                       .data = d,
                                                       .iv = iv,
                                                       .output_length = 64,
                                                       .direction = direction,
                                                       .mechanism = mechanism},
                                                      r));
    };
    EXPECT_EQ(wrap(odd, 0, 0, 0x1092), rc::kInvalidArguments);
    EXPECT_EQ(wrap(odd, 0, 1, 0x1092), 0u);
    EXPECT_EQ(wrap(std::nullopt, 0, 1, 0x1092), rc::kInvalidArguments);
    EXPECT_EQ(wrap(big, 0, 1, 0x1092), rc::kInvalidArguments);
    EXPECT_EQ(wrap(data, 0, 2, 0x1092), rc::kInvalidArguments);
    EXPECT_EQ(wrap(data, 1, 1, 0x1091), rc::kInvalidArguments);
    EXPECT_EQ(wrap(data, 0, 1, 0x1091), 0u);
}

TEST(AesKeyWrapRequest, SecretFormIsAssembledInSecretMemory) {
    const Bytes data(24, 0x22);
    const auto secret_wrap = [&](std::size_t expected_size) {
        return invoke_secret_request_builder(expected_size, [&](AssembledRequest& r) {
            return build_secret_wrap_request({.session_handle = 6, .data = data, .output_length = 32}, r);
        });
    };
    EXPECT_EQ(aes_key_wrap_payload_size(data.size()), data.size() + 112);
    auto req = secret_wrap(data.size() + 112);
    ASSERT_TRUE(req.has_value()) << req.error().display();
    const Bytes payload(req->payload().begin(), req->payload().end());
    const auto v = testing::view_payload(payload);
    EXPECT_EQ(v.inputs[1], data);
    EXPECT_EQ(be(v.inputs[0], 32, 4), 1u);
    EXPECT_EQ(req->header().in_len, data.size() + 112);

    auto wrong = secret_wrap(data.size() + 100);
    ASSERT_FALSE(wrong.has_value());
}

TEST(MaskedObjectRequests, InsertLayoutAndRefusals) {
    AssembledRequest out;
    ASSERT_EQ(return_code(build_insert_masked_object_request({.session_handle = 6,
                                                              .opcode = kOpInsertMaskedObject,
                                                              .object_id = 0x1234,
                                                              .masked_data = Bytes(24, 1),
                                                              .user_flag = 0},
                                                             out)),
              0u);
    auto v = view(out);
    EXPECT_EQ(out.header.opcode, 0xF1);
    ASSERT_EQ(v.input_lens(), (std::vector<std::size_t>{32, 4, 24}));
    EXPECT_EQ(be(v.inputs[0], 24, 8), 0x1234u);
    EXPECT_EQ(v.inputs[1], (Bytes{0, 0, 0, 24}));
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24}));

    struct Row {
        const char* name;
        std::uint16_t opcode;
        std::uint64_t id;
        std::size_t len;
        std::uint32_t user_flag;
        ReturnCode code;
    } rows[] = {
        {"32 bytes is not 8 plus 16n", kOpInsertMaskedObject, 0, 32, 0, rc::kInvalidArguments},
        {"empty blob", kOpInsertMaskedObject, 0, 0, 0, rc::kInvalidArguments},
        {"8200 bytes", kOpInsertMaskedObject, 0, 8200, 0, rc::kInputTooLong},
        {"object id 0x19000", kOpInsertMaskedObject, 0x19000, 24, 0, rc::kInvalidArguments},
        {"user id 0x19000 with flag", kOpInsertMaskedUser, 0x19000, 24, 1, 0},
        {"user id 0x19000 without flag", kOpInsertMaskedUser, 0x19000, 24, 0, rc::kInvalidArguments},
        {"largest blob below the total limit", kOpInsertMaskedObject, 0, 8152, 0, 0},
        {"blob whose total exceeds 8192", kOpInsertMaskedObject, 0, 8168, 0, rc::kInputTooLong},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        AssembledRequest o;
        EXPECT_EQ(return_code(build_insert_masked_object_request({.session_handle = 6,
                                                                  .opcode = r.opcode,
                                                                  .object_id = r.id,
                                                                  .masked_data = Bytes(r.len, 1),
                                                                  .user_flag = r.user_flag},
                                                                 o)),
                  r.code);
    }
}

TEST(MaskedObjectRequests, ExtractLayout) {
    AssembledRequest out;
    ASSERT_EQ(
        return_code(build_extract_masked_object_request(
            {.session_handle = 6, .opcode = kOpExtractMaskedObject, .object_id = 0x77, .flag_byte = 1, .selector = 1},
            out)),
        0u);
    auto v = view(out);
    EXPECT_EQ(out.header.opcode, 0xF0);
    const Bytes& rec = v.inputs[0];
    ASSERT_EQ(rec.size(), 40u);
    EXPECT_EQ(le(rec, 16, 4), 1u);
    EXPECT_EQ(le(rec, 20, 4), 0u);
    EXPECT_EQ(be(rec, 24, 8), 0x77u);
    EXPECT_EQ(v.param_e, 0x77u);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{20, 8172}));

    AssembledRequest user;
    ASSERT_EQ(return_code(build_extract_masked_object_request({.session_handle = 6,
                                                               .opcode = kOpExtractMaskedUser,
                                                               .object_id = 0x77,
                                                               .flag_byte = 0,
                                                               .output_length = 100,
                                                               .selector = 2},
                                                              user)),
              0u);
    EXPECT_EQ(le(view(user).inputs[0], 20, 4), 1u);
    EXPECT_EQ(view(user).out_lens, (std::vector<std::uint16_t>{20, 100}));
}

TEST(ImportEncryptedKeyRequest, UnwrapLayout) {
    const Bytes t = entry(0x000, text_bytes("4\n"));
    const Bytes wrapped(40, 0x5A);
    const Bytes iv(8, 0xA6);
    AssembledRequest out;
    ASSERT_EQ(return_code(build_import_encrypted_key_request({.session_handle = 6,
                                                              .mode_value = 2,
                                                              .wrapped_key = wrapped,
                                                              .iv = iv,
                                                              .mechanism = 0x1092,
                                                              .key_template = t,
                                                              .unwrapping_key = 4},
                                                             out)),
              0u);
    const auto v = view(out);
    EXPECT_EQ(out.header.opcode, 0xE2);
    ASSERT_EQ(v.input_lens(), (std::vector<std::size_t>{40, 4, 40, 12, t.size(), 8}));
    const Bytes& rec = v.inputs[0];
    EXPECT_EQ(be(rec, 8, 4), 1u);  // mode value 2 shifted right
    EXPECT_EQ(be(rec, 16, 4), 0x4FFu);
    EXPECT_EQ(be(rec, 20, 4), 0x1092u);
    EXPECT_EQ(be(rec, 24, 8), 4u);
    EXPECT_EQ(v.inputs[1], (Bytes{0, 0, 0, 40}));
    EXPECT_EQ(v.inputs[3], (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 22}));
    EXPECT_EQ(v.inputs[5], iv);
    EXPECT_EQ(v.param_e, 4u);
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24}));
}

TEST(UnwrapKeyCore, MechanismRules) {
    const Bytes t = entry(0x000, text_bytes("4\n"));
    UnwrapCoreArgs a;
    a.session_handle = 6;
    const Bytes wrapped(16, 1);
    a.mechanism = 1;
    a.wrapped_key = wrapped;
    a.tmpl = t;
    a.attribute_count = 1;
    auto core = [&a] {
        AssembledRequest r;
        const ReturnCode code = return_code(unwrap_key_core(a, r));
        return std::pair{code, r};
    };
    auto [code, out] = core();
    ASSERT_EQ(code, 0u);
    const auto v = view(out);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 9u);
    EXPECT_EQ(be(v.inputs[0], 16, 4), 0x2400u);

    const Bytes zero_iv(8, 0);
    const Bytes iv = {0, 0, 0, 0, 0, 0, 0, 1};
    a.mechanism = 0x1091;
    a.extra = zero_iv;
    EXPECT_EQ(core().first, 0u);
    a.extra = iv;
    EXPECT_EQ(core().first, rc::kInvalidArguments);
    a.extra = {};
    const Bytes big(8193, 1);
    a.wrapped_key = big;
    EXPECT_EQ(core().first, rc::kInvalidArguments);
    a.wrapped_key = {};
    EXPECT_EQ(core().first, rc::kInvalidArguments);
    // An IV shorter than the mechanism reads is refused rather than read past its end.
    AssembledRequest r;
    EXPECT_EQ(return_code(build_import_encrypted_key_request({.session_handle = 6,
                                                              .mode_value = 0,
                                                              .wrapped_key = Bytes(16, 1),
                                                              .iv = Bytes(4, 0xA6),
                                                              .mechanism = 0x1092,
                                                              .key_template = t,
                                                              .unwrapping_key = 4},
                                                             r)),
              rc::kInvalidArguments);
}

}  // namespace key_requests_test
}  // namespace velmora::marshaling
