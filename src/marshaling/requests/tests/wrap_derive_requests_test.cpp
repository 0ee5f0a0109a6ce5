#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "marshaling/requests/derive_requests.hpp"
#include "marshaling/requests/wrap_requests.hpp"
#include "marshaling/requests/tests/buffer_words.hpp"

namespace velmora::marshaling {
namespace wrap_derive_requests_test {

using testing::be;
using testing::Bytes;
using testing::repeat;
using testing::text_bytes;
using testing::view;
using Lens = std::vector<std::size_t>;
using Words = std::vector<std::uint16_t>;

constexpr std::uint32_t kSession = 0x40000005;

Bytes entry(std::uint32_t type, const Bytes& value) {
    Bytes out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(type >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value.size() >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A secret-key template of five entries, 60 bytes: class, key type, token, sensitive, label.
// `token_value` lets a row choose the form of a number value.
Bytes secret_key_template(const Bytes& token_value = text_bytes("1\n")) {
    Bytes label = text_bytes("k");
    label.resize(11 - (token_value.size() - 2), 'x');
    return cat({entry(0x000, text_bytes("4\n")), entry(0x100, text_bytes("31\n")), entry(0x001, token_value),
                entry(0x103, text_bytes("1\n")), entry(0x003, label)});
}

// ---------------------------------------------------------------- wrap

TEST(WrapKeyRequest, Layouts) {
    Bytes out(8192);
    const std::uint32_t capacity = 8192;
    const Bytes iv_a6 = repeat(8, 0xA6);
    struct Row {
        const char* name;
        std::optional<Bytes> iv;
        std::uint32_t mechanism;
        std::uint32_t hash;
        Lens inputs;
        Bytes iv_sent;
        std::uint32_t flags;
        std::uint32_t mechanism_sent;
    } rows[] = {
        {"private key export", iv_a6, 0x1092, 0xFFFFFFFF, {40, 8}, iv_a6, 0xFF, 0x1092},
        {"RSA OAEP with SHA-256: no IV", std::nullopt, 9, 3, {40}, {}, 0x03, 9},
        {"RSA-AES: a given IV does not travel", repeat(8, 1), 0x1054, 4, {40}, {}, 0x04, 0x1054},
        {"RSA PKCS#1 is sent as 9", std::nullopt, 1, 2, {40}, {}, 0x2002, 9},
        {"zero padding without IV: eight zero bytes", std::nullopt, 0x1091, 0xFFFFFFFF, {40, 8}, Bytes(8, 0), 0xFF,
         0x1091},
        {"0x136 without IV: four zero bytes", std::nullopt, 0x136, 0xFFFFFFFF, {40, 4}, Bytes(4, 0), 0xFF, 0x136},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssembledRequest r;
        std::optional<std::span<const std::uint8_t>> iv;
        if (row.iv) iv = *row.iv;
        ASSERT_EQ(return_code(build_wrap_key_request({.session_handle = kSession, .wrapping_key = 4, .key_to_wrap = 0x2A,
                                          .iv = iv, .mechanism = row.mechanism, .hash_number = row.hash,
                                          .output = std::span<std::uint8_t>(out), .output_capacity = capacity,
                                          .prefix_byte = 1}, r)),
                  0u);
        EXPECT_EQ(r.header.opcode, 0xE1);
        EXPECT_EQ(r.header.msg_type, 0x56);
        const auto v = view(r);
        EXPECT_EQ(v.timeout, 120u);
        EXPECT_EQ(v.param_e, 0x2Au);
        EXPECT_EQ(v.input_lens(), row.inputs);
        EXPECT_EQ(v.in_total, v.param_a);
        EXPECT_EQ(v.out_lens, (Words{20, 8192}));
        EXPECT_EQ(v.out_total, 8212);
        EXPECT_EQ(v.param_b, 8212);
        const Bytes& rec = v.inputs[0];
        EXPECT_EQ(be(rec, 0, 12), 0u);
        EXPECT_EQ(be(rec, 12, 4), 5u);
        EXPECT_EQ(be(rec, 16, 4), row.flags);
        EXPECT_EQ(be(rec, 20, 4), row.mechanism_sent);
        EXPECT_EQ(be(rec, 24, 8), 4u);
        EXPECT_EQ(be(rec, 32, 8), 0x2Au);
        if (v.inputs.size() > 1) {
            EXPECT_EQ(v.inputs[1], row.iv_sent);
        }
    }
}

TEST(WrapKeyRequest, Refusals) {
    Bytes out(16);
    const std::uint32_t capacity = 16;
    Bytes nonzero(8, 0);
    nonzero[7] = 1;
    AssembledRequest r;
    auto wrap = [&](std::optional<std::span<const std::uint8_t>> iv, std::uint32_t mech,
                    std::optional<std::uint32_t> cap, std::uint8_t prefix) {
        return build_wrap_key_request({.session_handle = kSession, .wrapping_key = 4, .key_to_wrap = 5, .iv = iv,
                                       .mechanism = mech, .hash_number = 0xFFFFFFFF,
                                       .output = std::span<std::uint8_t>(out), .output_capacity = cap,
                                       .prefix_byte = prefix}, r);
    };
    EXPECT_EQ(return_code(wrap(nonzero, 0x1091, capacity, 1)), 0x4000021Cu);
    EXPECT_EQ(return_code(wrap(std::nullopt, 0x1082, capacity, 1)), 0x4000021Cu);
    EXPECT_EQ(return_code(wrap(std::nullopt, 0x1093, capacity, 1)), 0x4000021Cu);
    EXPECT_EQ(return_code(wrap(std::nullopt, 0x1092, std::nullopt, 1)), 0x4000021Cu);
    EXPECT_EQ(return_code(wrap(std::nullopt, 0x1092, capacity, 0)), 0x4000008Cu);
    EXPECT_EQ(return_code(wrap(Bytes(4, 0), 0x1092, capacity, 1)), 0x4000004Bu);
    AssembledRequest fresh;
    EXPECT_EQ(return_code(build_wrap_key_request({.session_handle = kSession, .wrapping_key = 4, .key_to_wrap = 5,
                                      .iv = Bytes(16, 0), .mechanism = 0x1082, .hash_number = 0xFFFFFFFF,
                                      .output_capacity = capacity, .prefix_byte = 1}, fresh)),
              0u);
}

TEST(AesGcmWrapRequest, Layout) {
    const Bytes iv(16, 0);
    const Bytes aad = repeat(20, 0xAD);
    Bytes tag(16, 0);
    Bytes out(48);
    const std::uint32_t capacity = 48;
    WrapMechanismParams p;
    p.aad = aad;
    p.aad_len = 20;
    p.iv = iv;
    p.tag = tag;
    p.iv_len = 16;
    p.tag_len = 16;
    AssembledRequest r;
    ASSERT_EQ(return_code(build_aes_gcm_wrap_request({.session_handle = kSession, .prefix_byte = 1, .mechanism = 0x1087,
                                          .wrapping_key = 7, .key_to_wrap = 8, .output = std::span<std::uint8_t>(out),
                                          .output_capacity = capacity, .params = &p}, r)),
              0u);
    const auto v = view(r);
    EXPECT_EQ(r.header.opcode, 0xE1);
    EXPECT_EQ(v.input_lens(), (Lens{40, 16, 20}));
    EXPECT_EQ(v.in_total, 76);
    EXPECT_EQ(v.out_lens, (Words{20, 16, 16, 48}));
    EXPECT_EQ(v.out_total, 100);
    EXPECT_EQ(be(v.inputs[0], 16, 4), 0u);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x1087u);
    EXPECT_EQ(v.inputs[2], aad);
    EXPECT_EQ(v.param_e, 8u);

    WrapMechanismParams bad = p;
    bad.reserved_a_len = 4;  // a length without an address
    EXPECT_EQ(return_code(build_aes_gcm_wrap_request({.session_handle = kSession, .prefix_byte = 1, .mechanism = 0x1087,
                                          .wrapping_key = 7, .key_to_wrap = 8, .output_capacity = capacity,
                                          .params = &bad}, r)), 0x4000021Cu);
    WrapMechanismParams no_iv = p;
    no_iv.iv.reset();
    EXPECT_EQ(return_code(build_aes_gcm_wrap_request({.session_handle = kSession, .prefix_byte = 1, .mechanism = 0x1087,
                                          .wrapping_key = 7, .key_to_wrap = 8, .output_capacity = capacity,
                                          .params = &no_iv}, r)),
              0x4000021Cu);
    EXPECT_EQ(return_code(build_aes_gcm_wrap_request({.session_handle = kSession, .prefix_byte = 1, .mechanism = 0x1087,
                                          .wrapping_key = 7, .key_to_wrap = 8, .output_capacity = capacity}, r)),
              0x4000021Cu);
}

// ---------------------------------------------------------------- unwrap

TEST(UnwrapKeyRequest, Layout) {
    const Bytes tmpl = secret_key_template();
    ASSERT_EQ(tmpl.size(), 60u);
    const Bytes wrapped = repeat(40, 0x77);
    const Bytes iv = repeat(8, 0xA6);
    std::uint64_t handle = 99;
    AssembledRequest r;
    ASSERT_EQ(return_code(build_unwrap_key_request({.session_handle = kSession,
                                        .wrapped_key = std::span<const std::uint8_t>(wrapped), .unwrapping_key = 0x33,
                                        .extra = iv, .mechanism = 0x1092, .flag_byte = 0xFF, .tmpl = tmpl,
                                        .new_handle = &handle}, r)),
              0u);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(r.header.opcode, 0xE2);
    const auto v = view(r);
    EXPECT_EQ(v.input_lens(), (Lens{40, 4, 40, 12, 60, 8}));
    EXPECT_EQ(v.in_total, 164);
    EXPECT_EQ(v.param_a, 164);
    EXPECT_EQ(v.out_lens, (Words{24}));
    EXPECT_EQ(v.inputs[3], (Bytes{0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0x48}));
    EXPECT_EQ(be(v.inputs[0], 16, 4), 0x4FFu);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x1092u);
    EXPECT_EQ(be(v.inputs[0], 24, 8), 0x33u);
    EXPECT_EQ(be(v.inputs[1], 0, 4), 40u);
    EXPECT_EQ(v.inputs[5], iv);
    EXPECT_EQ(v.param_e, 0x33u);
}

TEST(UnwrapKeyRequest, MechanismsIvsAndLengths) {
    const Bytes tmpl = secret_key_template();
    std::uint64_t handle = 0;
    Bytes nonzero(8, 0);
    nonzero[0] = 1;
    struct Row {
        const char* name;
        std::uint32_t mechanism;
        Bytes iv;
        std::size_t wrapped;
        ReturnCode code;
        std::uint32_t flags;
        std::uint32_t mechanism_sent;
    } rows[] = {
        {"RSA PKCS#1: sent as 9 with 0x2000", 1, {}, 256, 0, 0x2403, 9},
        {"zero padding with a zero IV", 0x1091, Bytes(8, 0), 40, 0, 0x403, 0x1091},
        {"zero padding with a non-zero IV", 0x1091, nonzero, 40, 0x4000021C, 0, 0},
        {"unknown mechanism", 0x1093, {}, 40, 0x4000021C, 0, 0},
        {"8192 bytes", 0x1092, {}, 8192, 0, 0x403, 0x1092},
        {"8193 bytes", 0x1092, {}, 8193, 0x4000021C, 0, 0},
        {"0 bytes", 0x1092, {}, 0, 0x4000021C, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes wrapped(row.wrapped, 0x12);
        AssembledRequest r;
        ASSERT_EQ(return_code(build_unwrap_key_request({.session_handle = kSession,
                                            .wrapped_key = std::span<const std::uint8_t>(wrapped),
                                            .unwrapping_key = 0x33, .extra = row.iv, .mechanism = row.mechanism,
                                            .flag_byte = 3, .tmpl = tmpl, .new_handle = &handle}, r)),
                  row.code);
        if (row.code != 0) continue;
        EXPECT_EQ(be(view(r).inputs[0], 16, 4), row.flags);
        EXPECT_EQ(be(view(r).inputs[0], 20, 4), row.mechanism_sent);
    }
}

// Number values travel as decimal text and a line feed; readers also take a digit
// followed by a zero byte, or the bare digit.
TEST(UnwrapKeyRequest, TemplateNumberForms) {
    const Bytes wrapped = repeat(40, 0x77);
    std::uint64_t handle = 0;
    for (const Bytes& token : {text_bytes("1\n"), Bytes{'1', 0}, text_bytes("1")}) {
        SCOPED_TRACE(token.size());
        const Bytes tmpl = secret_key_template(token);
        AssembledRequest r;
        ASSERT_EQ(return_code(build_unwrap_key_request({.session_handle = kSession,
                                            .wrapped_key = std::span<const std::uint8_t>(wrapped),
                                            .unwrapping_key = 1, .mechanism = 0x1092, .flag_byte = 0xFF, .tmpl = tmpl,
                                            .new_handle = &handle}, r)),
                  0u);
        EXPECT_EQ(be(view(r).inputs[3], 4, 4), 5u);
    }
    AssembledRequest r;
    const Bytes no_class = cat({entry(0x100, text_bytes("31\n"))});
    EXPECT_EQ(return_code(build_unwrap_key_request({.session_handle = kSession,
                                        .wrapped_key = std::span<const std::uint8_t>(wrapped), .unwrapping_key = 1,
                                        .mechanism = 0x1092, .flag_byte = 0xFF, .tmpl = no_class,
                                        .new_handle = &handle}, r)),
              0x4000021Cu);
    EXPECT_EQ(return_code(build_unwrap_key_request({.session_handle = kSession, .unwrapping_key = 1, .mechanism = 0x1092,
                                        .flag_byte = 0xFF, .tmpl = secret_key_template(), .new_handle = &handle}, r)),
              0x4000021Cu);
}

TEST(AesGcmUnwrapRequest, Layout) {
    const Bytes ct = repeat(48, 0xC1);
    const Bytes tag = repeat(16, 0x7A);
    const Bytes iv = repeat(16, 0x11);
    const Bytes tmpl(30, 0x01);
    WrapMechanismParams p;
    p.iv = iv;
    p.iv_len = 16;
    p.tag = tag;
    p.tag_len = 16;
    std::uint64_t handle = 5;
    AssembledRequest r;
    ASSERT_EQ(return_code(build_aes_gcm_unwrap_request({.session_handle = kSession, .mode_value = 1, .mechanism = 0x1087,
                                            .wrapped_key = std::span<const std::uint8_t>(ct), .tmpl = tmpl,
                                            .attribute_count = 3, .unwrapping_key = 0x44, .new_handle = &handle,
                                            .params = &p}, r)),
              0u);
    EXPECT_EQ(handle, 0u);
    const auto v = view(r);
    EXPECT_EQ(r.header.opcode, 0xE2);
    EXPECT_EQ(v.input_lens(), (Lens{40, 4, 48, 1, 16, 12, 30, 16, 0}));
    EXPECT_EQ(v.in_total, 167);
    EXPECT_EQ(v.out_lens, (Words{24}));
    EXPECT_EQ(v.param_e, 0x44u);
    EXPECT_EQ(be(v.inputs[0], 0, 4), 0u);
    EXPECT_EQ(be(v.inputs[0], 8, 4), 0u);
    EXPECT_EQ(be(v.inputs[0], 16, 4), 0x400u);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x1087u);
    EXPECT_EQ(v.inputs[3], Bytes{16});
    EXPECT_EQ(v.inputs[4], tag);
    EXPECT_EQ(v.inputs[5], (Bytes{0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 42}));

    p.tag_len = 12;
    AssembledRequest shorter;
    ASSERT_EQ(return_code(build_aes_gcm_unwrap_request({.session_handle = kSession, .mode_value = 1, .mechanism = 0x1087,
                                            .wrapped_key = std::span<const std::uint8_t>(ct), .tmpl = tmpl,
                                            .attribute_count = 3, .unwrapping_key = 0x44, .new_handle = &handle,
                                            .second_output = 64, .params = &p}, shorter)),
              0u);
    EXPECT_EQ(view(shorter).inputs[4], Bytes(tag.begin(), tag.begin() + 12));
    EXPECT_EQ(view(shorter).out_lens, (Words{24, 64}));
    EXPECT_EQ(be(view(shorter).inputs[0], 0, 4), 1u);

    const Bytes big(8193, 0);
    EXPECT_EQ(return_code(build_aes_gcm_unwrap_request({.session_handle = kSession, .mode_value = 1, .mechanism = 0x1087,
                                            .wrapped_key = std::span<const std::uint8_t>(big), .tmpl = tmpl,
                                            .attribute_count = 3, .unwrapping_key = 0x44, .new_handle = &handle,
                                            .params = &p}, r)),
              0x4000021Cu);
    EXPECT_EQ(return_code(build_aes_gcm_unwrap_request({.session_handle = kSession, .mode_value = 1, .mechanism = 0x1087,
                                            .wrapped_key = std::span<const std::uint8_t>(ct), .tmpl = tmpl,
                                            .attribute_count = 3, .unwrapping_key = 0x44, .params = &p}, r)),
              0x4000021Cu);
}

// ---------------------------------------------------------------- derive

DeriveKeyRecord sp800_record() {
    DeriveKeyRecord rec;
    rec.session_handle = kSession;
    rec.base_key = 0x77;
    rec.counter_width = 32;
    rec.dkm_width = 32;
    rec.kdf_variant = 1;
    rec.mechanism = 0x251;
    return rec;
}

TEST(DeriveKeyRequest, CounterFormLayout) {
    const Bytes label = text_bytes("label");
    const Bytes context = text_bytes("context");
    const Bytes tmpl(40, 0x0F);
    auto rec = sp800_record();
    rec.label = label;
    rec.context = context;
    AssembledRequest r;
    ASSERT_EQ(return_code(build_derive_key_request({.record = &rec, .tmpl = std::span<const std::uint8_t>(tmpl),
                                        .attribute_count = 4}, r)), 0u);
    EXPECT_EQ(r.header.opcode, 0x45);
    EXPECT_EQ(r.header.msg_type, 0x56);
    const auto v = view(r);
    EXPECT_EQ(v.input_lens(), (Lens{40, 60, 12, 40}));
    EXPECT_EQ(v.in_total, 152);
    EXPECT_EQ(v.param_a, 152);
    EXPECT_EQ(v.out_lens, (Words{24}));
    EXPECT_EQ(v.param_e, 0x77u);
    const Bytes header{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20,
                       0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
    EXPECT_EQ(Bytes(v.inputs[1].begin(), v.inputs[1].begin() + 32), header);
    EXPECT_EQ(Bytes(v.inputs[1].begin() + 32, v.inputs[1].end()),
              cat({entry(1, label), entry(2, context)}));
    EXPECT_EQ(be(v.inputs[0], 12, 4), 5u);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x251u);
    EXPECT_EQ(be(v.inputs[0], 24, 8), 0x77u);
    EXPECT_EQ(be(v.inputs[0], 32, 4), 0x3Cu);
    EXPECT_EQ(v.inputs[2], (Bytes{0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 52}));
}

TEST(DeriveKeyRequest, FixedInputAndEcdhBlocks) {
    const Bytes tmpl(10, 0x0F);
    const Bytes fixed = repeat(20, 0xF1);
    DeriveKeyRecord fixed_rec = sp800_record();
    fixed_rec.dkm_width = 0;
    fixed_rec.kdf_variant = 0;
    fixed_rec.fixed_input = fixed;
    AssembledRequest r;
    ASSERT_EQ(return_code(build_derive_key_request({.record = &fixed_rec, .tmpl = std::span<const std::uint8_t>(tmpl),
                                        .attribute_count = 1}, r)), 0u);
    auto block = view(r).inputs[1];
    ASSERT_EQ(block.size(), 72u);
    EXPECT_EQ(Bytes(block.begin() + 32, block.begin() + 44), (Bytes{0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(block.begin() + 44, block.end()), entry(3, fixed));

    const Bytes point = repeat(65, 0x04);
    DeriveKeyRecord ecdh;
    ecdh.session_handle = kSession;
    ecdh.base_key = 3;
    ecdh.mechanism = 0xE0000006;
    ecdh.public_data = point;
    AssembledRequest er;
    ASSERT_EQ(return_code(build_derive_key_request({.record = &ecdh, .tmpl = std::span<const std::uint8_t>(tmpl),
                                        .attribute_count = 1}, er)), 0u);
    block = view(er).inputs[1];
    ASSERT_EQ(block.size(), 105u);
    EXPECT_EQ(Bytes(block.begin() + 32, block.end()), entry(5, point));
    EXPECT_EQ(be(view(er).inputs[0], 20, 4), 0xE0000006u);
}

TEST(DeriveKeyRequest, Refusals) {
    const Bytes tmpl(10, 0x0F);
    const Bytes label8000(8000, 1), context200(200, 2), fixed(20, 3);
    struct Row {
        const char* name;
        std::function<void(DeriveKeyRecord&)> change;
        ReturnCode code;
    } rows[] = {
        {"fixed input with a label", [&](DeriveKeyRecord& x) { x.dkm_width = 0; x.fixed_input = fixed; x.label = label8000; }, 0x4000021C},
        {"fixed input with a DKM width", [&](DeriveKeyRecord& x) { x.fixed_input = fixed; }, 0x4000021C},
        {"counter width 64", [&](DeriveKeyRecord& x) { x.counter_width = 64; }, 0x40000206},
        {"AES-CMAC with label and context over 8192", [&](DeriveKeyRecord& x) { x.mechanism = 0x90000000; x.label = label8000; x.context = context200; }, 0x4000021C},
        {"AES-CMAC with label and context at 8192", [&](DeriveKeyRecord& x) { x.mechanism = 0x90000000; x.label = label8000; x.context = std::span<const std::uint8_t>(context200).first(192); }, 0},
        {"HMAC with label and context of 8200", [&](DeriveKeyRecord& x) { x.label = label8000; x.context = context200; }, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto rec = sp800_record();
        row.change(rec);
        AssembledRequest r;
        EXPECT_EQ(return_code(build_derive_key_request({.record = &rec, .tmpl = std::span<const std::uint8_t>(tmpl),
                                            .attribute_count = 1}, r)), row.code);
    }
    auto rec = sp800_record();
    AssembledRequest r;
    EXPECT_EQ(return_code(build_derive_key_request({.record = &rec, .attribute_count = 1}, r)), 0x4000021Cu);
    EXPECT_EQ(return_code(build_derive_key_request({.tmpl = std::span<const std::uint8_t>(tmpl), .attribute_count = 1}, r)), 0x4000021Cu);
}

TEST(DeriveKeyRequest, SizeLimitOfBlockAndTemplate) {
    // 96 + template + (8 + label) must not exceed 8856.
    const Bytes tmpl(56, 0);
    auto rec = sp800_record();
    AssembledRequest r;
    const Bytes fits(8856 - 96 - 56 - 8, 1);
    rec.label = fits;
    EXPECT_EQ(return_code(build_derive_key_request({.record = &rec, .tmpl = std::span<const std::uint8_t>(tmpl),
                                        .attribute_count = 1}, r)), 0u);
    const Bytes over(fits.size() + 1, 1);
    rec.label = over;
    AssembledRequest r2;
    EXPECT_EQ(return_code(build_derive_key_request({.record = &rec, .tmpl = std::span<const std::uint8_t>(tmpl),
                                        .attribute_count = 1}, r2)), 0x4000021Cu);
}

TEST(DeriveKeyRequest, TokenObjectMark) {
    EXPECT_FALSE(template_marks_token_object(entry(1, text_bytes("0"))));
    EXPECT_TRUE(template_marks_token_object(entry(1, text_bytes("1"))));
    EXPECT_TRUE(template_marks_token_object(cat({entry(0x100, text_bytes("31\n")), entry(1, text_bytes("1\n"))})));
    EXPECT_TRUE(template_marks_token_object(entry(0x100, text_bytes("31\n"))));
    EXPECT_TRUE(template_marks_token_object({}));
}

}  // namespace wrap_derive_requests_test
}  // namespace velmora::marshaling
