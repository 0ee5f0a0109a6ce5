#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "marshaling/requests/cipher_requests.hpp"
#include "marshaling/requests/gcm_requests.hpp"
#include "marshaling/requests/tests/buffer_words.hpp"

namespace velmora::marshaling {
namespace cipher_requests_test {

using testing::be;
using testing::buffer_words;
using testing::Bytes;
using testing::repeat;
using testing::view;
using Lens = std::vector<std::size_t>;
using Words = std::vector<std::uint16_t>;

constexpr std::uint32_t kSession = 0xC0000007;  // top bits are masked away
constexpr std::uint64_t kKey = 0x0102030405060708ULL;

Bytes counting(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{1});
    return b;
}

void expect_crypto_header(const AssembledRequest& r, std::uint16_t opcode) {
    EXPECT_EQ(r.header.opcode, opcode);
    EXPECT_EQ(r.header.msg_type, 0x57);
    EXPECT_EQ(r.header.session_handle, 7u);
    EXPECT_EQ(r.header.in_len, r.payload.size());
    const auto v = view(r);
    EXPECT_EQ(v.cls, 4);
    EXPECT_EQ(v.timeout, 10u);
    EXPECT_EQ(v.param_e, kKey);
}

// ---------------------------------------------------------------- AES-GCM

struct GcmFixture {
    Bytes iv = counting(12);
    Bytes aad;
    Bytes data;
    Bytes ct_buf = Bytes(200);
    Bytes tag_buf = Bytes(16);
    std::uint16_t out_len = 0;

    GcmInput input() const {
        GcmInput in;
        in.iv = iv;
        in.key_handle = kKey;
        in.aad_length = static_cast<std::uint16_t>(aad.size());
        if (!aad.empty()) in.aad = aad;
        in.data_length = static_cast<std::uint16_t>(data.size());
        in.data = data;
        return in;
    }
    BuildResult encrypt(AssembledRequest& r) {
        return build_aes_gcm_encrypt_request({.session_handle = kSession, .in = input(),
                                              .ciphertext_buffer = std::span<std::uint8_t>(ct_buf),
                                              .output_length = out_len,
                                              .tag_buffer = std::span<std::uint8_t>(tag_buf)}, r);
    }
    BuildResult decrypt(const Bytes& tag, AssembledRequest& r) {
        return build_aes_gcm_decrypt_request({.session_handle = kSession, .in = input(),
                                              .tag_length = static_cast<std::uint16_t>(tag.size()),
                                              .tag = std::span<const std::uint8_t>(tag),
                                              .plaintext_buffer = std::span<std::uint8_t>(ct_buf),
                                              .output_length = out_len}, r);
    }
};

TEST(AesGcmRequest, EncryptLayout) {
    GcmFixture f;
    f.aad = counting(13);
    f.data = counting(100);
    f.out_len = 100;
    AssembledRequest r;
    ASSERT_EQ(return_code(f.encrypt(r)), 0u);
    expect_crypto_header(r, 0x080E);
    const auto v = view(r);
    EXPECT_EQ(v.input_lens(), (Lens{8, 16, 8, 16, 100}));
    EXPECT_EQ(v.inputs[0], (Bytes{0x00, 0x0D, 0, 0, 0, 0, 0, 0}));
    Bytes iv_block = f.iv;
    iv_block.resize(16, 0);
    EXPECT_EQ(v.inputs[1], iv_block);
    EXPECT_EQ(be(v.inputs[2], 0, 8), kKey);
    Bytes aad_block = f.aad;
    aad_block.resize(16, 0);
    EXPECT_EQ(v.inputs[3], aad_block);
    EXPECT_EQ(v.inputs[4], f.data);
    EXPECT_EQ(buffer_words(r).in, (Words{8, 16, 8, 13, 100}));
    EXPECT_EQ(v.in_total, 148);
    EXPECT_EQ(v.out_lens, (Words{2, 16, 100, 16}));
    EXPECT_EQ(buffer_words(r).out, (Words{2, 16, 100, 16}));
    EXPECT_EQ(v.out_total, 134);
    EXPECT_EQ(r.header.out_len, 134);
    EXPECT_EQ(v.param_a, 100);
    EXPECT_EQ(v.param_b, 0x0021);
}

TEST(AesGcmRequest, EncryptOutputShapes) {
    struct Row {
        const char* name;
        std::size_t data;
        std::uint16_t out_len;
        Words outs;
        std::uint16_t param_b;
        std::uint16_t out_total;
    } rows[] = {
        {"empty data: no data input, no ciphertext output", 0, 0, {2, 16, 16}, 0x8021, 34},
        {"shorter expected output", 100, 40, {2, 16, 40, 16}, 0x0021, 74},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GcmFixture f;
        f.data = counting(row.data);
        f.out_len = row.out_len;
        AssembledRequest r;
        ASSERT_EQ(return_code(f.encrypt(r)), 0u);
        const auto v = view(r);
        EXPECT_EQ(v.out_lens, row.outs);
        EXPECT_EQ(v.param_b, row.param_b);
        EXPECT_EQ(v.out_total, row.out_total);
        EXPECT_EQ(v.inputs.size(), row.data == 0 ? 3u : 4u);
    }
}

TEST(AesGcmRequest, DecryptLayoutByTagLength) {
    struct Row {
        std::size_t tag;
        std::uint16_t param_b;
    } rows[] = {{16, 0x38}, {12, 0x30}, {8, 0x28}, {4, 0x20}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tag);
        GcmFixture f;
        f.data = counting(64);
        f.out_len = 64;
        const Bytes tag = repeat(row.tag, 0xAB);
        AssembledRequest r;
        ASSERT_EQ(return_code(f.decrypt(tag, r)), 0u);
        expect_crypto_header(r, 0x090E);
        const auto v = view(r);
        EXPECT_EQ(v.input_lens(), (Lens{8, 16, 8, 64, row.tag}));
        EXPECT_EQ(v.inputs.back(), tag);
        EXPECT_EQ(v.in_total, 96 + row.tag);
        EXPECT_EQ(v.param_a, 64);
        EXPECT_EQ(v.param_b, row.param_b);
        EXPECT_EQ(v.out_lens, (Words{64}));
    }
}

TEST(AesGcmRequest, RefusedArguments) {
    GcmFixture f;
    f.data = counting(32);
    AssembledRequest r;
    struct Row {
        const char* name;
        std::function<BuildResult()> build;
        ReturnCode code;
    } rows[] = {
        {"decrypt tag of 10 bytes", [&] { return f.decrypt(repeat(10, 1), r); }, 0x4000021C},
        {"decrypt tag of 0 bytes", [&] { return f.decrypt({}, r); }, 0x4000021C},
        // 20 / 4 - 1 would spill into the flag bits of the command.
        {"decrypt tag of 20 bytes", [&] { return f.decrypt(repeat(20, 1), r); }, 0x4000021C},
        {"encrypt without IV",
         [&] {
             auto in = f.input();
             in.iv.reset();
             return build_aes_gcm_encrypt_request({.session_handle = kSession, .in = in, .output_length = f.out_len,
                                                   .tag_buffer = std::span<std::uint8_t>(f.tag_buf)}, r);
         },
         0x40000206},
        {"encrypt without tag buffer",
         [&] {
             return build_aes_gcm_encrypt_request({.session_handle = kSession, .in = f.input(),
                                                   .output_length = f.out_len}, r);
         },
         0x40000206},
        {"encrypt without output length",
         [&] {
             return build_aes_gcm_encrypt_request({.session_handle = kSession, .in = f.input(),
                                                   .tag_buffer = std::span<std::uint8_t>(f.tag_buf)}, r);
         },
         0x40000206},
        {"call mode 1 without companion",
         [&] {
             return build_aes_gcm_encrypt_request({.session_handle = kSession, .call_mode = 1, .in = f.input(),
                                                   .output_length = f.out_len,
                                                   .tag_buffer = std::span<std::uint8_t>(f.tag_buf)}, r);
         },
         0x40000206},
        {"IV length 13", [&] {
             return aes_gcm_encrypt_core({.session_handle = kSession, .in = f.input(), .output_length = f.out_len,
                                          .tag_buffer = std::span<std::uint8_t>(f.tag_buf)}, 13, false, r);
         },
         0x40000206},
        {"IV shorter than its length",
         [&] {
             auto in = f.input();
             in.iv = std::span<const std::uint8_t>(f.iv).first(8);
             return build_aes_gcm_encrypt_request({.session_handle = kSession, .in = in, .output_length = f.out_len,
                                                   .tag_buffer = std::span<std::uint8_t>(f.tag_buf)}, r);
         },
         0x4000004B},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(return_code(row.build()), row.code);
    }
}

TEST(AesGcmRequest, DataLimit) {
    GcmFixture f;
    f.data = Bytes(32753, 0x11);
    f.out_len = 32753;
    AssembledRequest r;
    EXPECT_EQ(return_code(f.encrypt(r)), 0x40000188u);
    EXPECT_EQ(return_code(f.decrypt(repeat(16, 1), r)), 0x40000188u);
    f.data.resize(32752);
    EXPECT_EQ(return_code(f.decrypt(repeat(16, 1), r)), 0u);
}

TEST(AesGcmRequest, SixteenByteIvCore) {
    GcmFixture f;
    f.iv = counting(16);
    f.data = counting(16);
    f.out_len = 16;
    AssembledRequest enc;
    ASSERT_EQ(return_code(aes_gcm_encrypt_core({.session_handle = kSession, .in = f.input(),
                                    .ciphertext_buffer = std::span<std::uint8_t>(f.ct_buf),
                                    .output_length = f.out_len, .tag_buffer = std::span<std::uint8_t>(f.tag_buf)},
                                   16, true, enc)),
              0u);
    EXPECT_EQ(view(enc).inputs[1], f.iv);
    EXPECT_EQ(view(enc).param_a, 0x8010);
    EXPECT_EQ(view(enc).param_b, 0x4021);
    AssembledRequest dec;
    const Bytes tag = repeat(16, 2);
    ASSERT_EQ(return_code(aes_gcm_decrypt_core({.session_handle = kSession, .in = f.input(), .tag_length = 16,
                                    .tag = std::span<const std::uint8_t>(tag), .output_length = f.out_len}, 16, dec)),
              0u);
    EXPECT_EQ(view(dec).param_b, (0x800 | 4 | 3) << 3);
    EXPECT_TRUE(view(dec).out_lens.empty());
}

// ---------------------------------------------------------------- block ciphers

struct CipherCall {
    const char* name;
    std::function<BuildResult(CipherData, AssembledRequest&)> build;
};

std::vector<CipherCall> every_builder(Bytes& out, std::uint32_t& out_len, const Bytes& iv) {
    const auto o = std::optional<std::span<std::uint8_t>>(out);
    const auto i = std::optional<std::span<const std::uint8_t>>(iv);
    return {
        {"aes cbc encrypt", [=, &out_len](CipherData d, AssembledRequest& r) { return build_aes_cbc_encrypt_request({.session_handle = kSession,
                                                                                                                     .data = d,
                                                                                                                     .output = o,
                                                                                                                     .output_length = out_len,
                                                                                                                     .iv = i,
                                                                                                                     .key_handle = kKey},
                                                                                                                    r); }},
        {"aes cbc decrypt", [=, &out_len](CipherData d, AssembledRequest& r) { return build_aes_cbc_decrypt_request({.session_handle = kSession,
                                                                                                                     .data = d,
                                                                                                                     .output = o,
                                                                                                                     .output_length = out_len,
                                                                                                                     .iv = i,
                                                                                                                     .key_handle = kKey},
                                                                                                                    r); }},
        {"aes ecb encrypt", [=](CipherData d, AssembledRequest& r) { return build_aes_ecb_encrypt_request({.session_handle = kSession,
                                                                                                           .data = d,
                                                                                                           .output = o,
                                                                                                           .key_handle = kKey},
                                                                                                          r); }},
        {"aes ecb decrypt", [=](CipherData d, AssembledRequest& r) { return build_aes_ecb_decrypt_request({.session_handle = kSession,
                                                                                                           .data = d,
                                                                                                           .output = o,
                                                                                                           .key_handle = kKey},
                                                                                                          r); }},
        {"aes ctr encrypt", [=](CipherData d, AssembledRequest& r) { return build_aes_ctr_encrypt_request({.session_handle = kSession,
                                                                                                           .data = d,
                                                                                                           .output = o,
                                                                                                           .counter_block = i,
                                                                                                           .key_handle = kKey},
                                                                                                          r); }},
        {"aes ctr decrypt", [=](CipherData d, AssembledRequest& r) { return build_aes_ctr_decrypt_request({.session_handle = kSession,
                                                                                                           .data = d,
                                                                                                           .output = o,
                                                                                                           .counter_block = i,
                                                                                                           .key_handle = kKey},
                                                                                                          r); }},
        {"des3 cbc encrypt", [=, &out_len](CipherData d, AssembledRequest& r) { return build_des3_cbc_encrypt_request({.session_handle = kSession,
                                                                                                                       .data = d,
                                                                                                                       .output = o,
                                                                                                                       .output_length = out_len,
                                                                                                                       .iv = i,
                                                                                                                       .key_handle = kKey},
                                                                                                                      r); }},
        {"des3 cbc decrypt", [=, &out_len](CipherData d, AssembledRequest& r) { return build_des3_cbc_decrypt_request({.session_handle = kSession,
                                                                                                                       .data = d,
                                                                                                                       .output = o,
                                                                                                                       .output_length = out_len,
                                                                                                                       .iv = i,
                                                                                                                       .key_handle = kKey},
                                                                                                                      r); }},
        {"des3 ecb encrypt", [=](CipherData d, AssembledRequest& r) { return build_des3_ecb_encrypt_request({.session_handle = kSession,
                                                                                                             .data = d,
                                                                                                             .output = o,
                                                                                                             .key_handle = kKey},
                                                                                                            r); }},
        {"des3 ecb decrypt", [=](CipherData d, AssembledRequest& r) { return build_des3_ecb_decrypt_request({.session_handle = kSession,
                                                                                                             .data = d,
                                                                                                             .output = o,
                                                                                                             .key_handle = kKey},
                                                                                                            r); }},
    };
}

TEST(BlockCipherRequest, Layouts) {
    const Bytes iv = counting(16);
    Bytes out(256);
    std::uint32_t out_len = 64;
    const auto o = std::optional<std::span<std::uint8_t>>(out);
    const auto i = std::optional<std::span<const std::uint8_t>>(iv);
    struct Row {
        const char* name;
        std::function<BuildResult(AssembledRequest&)> build;
        std::uint16_t opcode;
        std::uint16_t param_a;
        Lens inputs;
        Words outs;
        Words out_words;
    };
    const Bytes d48 = counting(48), d32 = counting(32), d16 = counting(16), d100 = counting(100), d8(8, 0);
    const Row rows[] = {
        {"aes cbc encrypt 48 bytes, 64 expected",
         [&](AssembledRequest& r) { return build_aes_cbc_encrypt_request({.session_handle = kSession,
                                                                          .data = {48, d48}, .output = o,
                                                                          .output_length = out_len, .iv = i,
                                                                          .key_handle = kKey}, r); },
         0x060E, 0, {16, 8, 48}, {64}, {64}},
        {"aes ecb decrypt 32 bytes",
         [&](AssembledRequest& r) { return build_aes_ecb_decrypt_request({.session_handle = kSession,
                                                                          .data = {32, d32}, .output = o,
                                                                          .key_handle = kKey}, r); },
         0x070E, 16, {8, 32}, {32}, {32}},
        {"des3 ecb encrypt 16 bytes",
         [&](AssembledRequest& r) { return build_des3_ecb_encrypt_request({.session_handle = kSession,
                                                                           .data = {16, d16}, .output = o,
                                                                           .key_handle = kKey}, r); },
         0x040E, 16, {8, 16}, {23}, {16}},
        {"des3 ecb encrypt without output",
         [&](AssembledRequest& r) { return build_des3_ecb_encrypt_request({.session_handle = kSession,
                                                                           .data = {16, d16}, .key_handle = kKey}, r); },
         0x040E, 16, {8, 16}, {}, {}},
        {"aes ctr decrypt 100 bytes",
         [&](AssembledRequest& r) { return build_aes_ctr_decrypt_request({.session_handle = kSession,
                                                                          .data = {100, d100}, .output = o,
                                                                          .counter_block = i, .key_handle = kKey}, r); },
         0x0118, 100, {16, 8, 100}, {100}, {100}},
        {"aes ctr encrypt 100 bytes",
         [&](AssembledRequest& r) { return build_aes_ctr_encrypt_request({.session_handle = kSession,
                                                                          .data = {100, d100}, .output = o,
                                                                          .counter_block = i, .key_handle = kKey}, r); },
         0x0018, 100, {16, 8, 100}, {100}, {100}},
        {"triple-des key check: zero IV and data, no output",
         [&](AssembledRequest& r) {
             std::uint32_t zero = 0;
             return build_des3_cbc_decrypt_request({.session_handle = kSession, .data = {8, d8},
                                                    .output_length = zero, .iv = Bytes(8, 0), .key_handle = kKey}, r);
         },
         0x050E, 0, {8, 8, 8}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssembledRequest r;
        ASSERT_EQ(return_code(row.build(r)), 0u);
        expect_crypto_header(r, row.opcode);
        const auto v = view(r);
        EXPECT_EQ(v.param_a, row.param_a);
        EXPECT_EQ(v.param_b, 0);
        EXPECT_EQ(v.input_lens(), row.inputs);
        EXPECT_EQ(v.in_total, std::accumulate(row.inputs.begin(), row.inputs.end(), std::size_t{0}));
        EXPECT_EQ(be(v.inputs[v.inputs.size() - 2], 0, 8), kKey);
        EXPECT_EQ(v.out_lens, row.outs);
        EXPECT_EQ(buffer_words(r).out, row.out_words);
        EXPECT_EQ(v.out_total, std::accumulate(row.outs.begin(), row.outs.end(), 0));
    }
}

TEST(BlockCipherRequest, LengthLimitsForEveryBuilder) {
    const Bytes iv = counting(16);
    Bytes out(32768);
    std::uint32_t out_len = 32752;
    const Bytes data(32768, 0x5A);
    for (const auto& call : every_builder(out, out_len, iv)) {
        SCOPED_TRACE(call.name);
        AssembledRequest ok;
        EXPECT_EQ(return_code(call.build({32752, data}, ok)), 0u);
        AssembledRequest too_long;
        EXPECT_EQ(return_code(call.build({32768, data}, too_long)), 0x40000188u);
    }
}

TEST(BlockCipherRequest, RefusedArguments) {
    const Bytes iv = counting(16);
    const Bytes data = counting(64);
    Bytes out(64);
    std::uint32_t out_len = 64;
    const auto o = std::optional<std::span<std::uint8_t>>(out);
    AssembledRequest r;
    struct Row {
        const char* name;
        std::function<BuildResult()> build;
        ReturnCode code;
    } rows[] = {
        {"aes cbc decrypt of 17 bytes", [&] { return build_aes_cbc_decrypt_request({.session_handle = kSession,
                                                                                    .data = {17, data}, .output = o,
                                                                                    .output_length = out_len,
                                                                                    .iv = iv, .key_handle = kKey}, r); }, 0x40000180},
        {"aes cbc decrypt of 32753 bytes: block check first", [&] { return build_aes_cbc_decrypt_request({.session_handle = kSession,
                                                                                                          .data = {32753, data},
                                                                                                          .output = o,
                                                                                                          .output_length = out_len,
                                                                                                          .iv = iv,
                                                                                                          .key_handle = kKey},
                                                                                                         r); }, 0x40000180},
        {"aes cbc encrypt without output length", [&] { return build_aes_cbc_encrypt_request({.session_handle = kSession,
                                                                                              .data = {16, data},
                                                                                              .output = o, .iv = iv,
                                                                                              .key_handle = kKey}, r); }, 0x40000206},
        {"aes cbc encrypt without IV", [&] { return build_aes_cbc_encrypt_request({.session_handle = kSession,
                                                                                   .data = {16, data}, .output = o,
                                                                                   .output_length = out_len,
                                                                                   .key_handle = kKey}, r); }, 0x4000004B},
        {"aes cbc encrypt with a short IV", [&] { return build_aes_cbc_encrypt_request({.session_handle = kSession,
                                                                                        .data = {16, data},
                                                                                        .output = o,
                                                                                        .output_length = out_len,
                                                                                        .iv = Bytes(15, 0),
                                                                                        .key_handle = kKey}, r); }, 0x4000004B},
        {"aes ecb without data", [&] { return build_aes_ecb_encrypt_request({.session_handle = kSession,
                                                                             .data = {16, std::nullopt}, .output = o,
                                                                             .key_handle = kKey}, r); }, 0x40000206},
        {"aes ecb without output", [&] { return build_aes_ecb_encrypt_request({.session_handle = kSession,
                                                                               .data = {16, data}, .key_handle = kKey},
                                                                              r); }, 0x40000206},
        {"aes ctr without counter block", [&] { return build_aes_ctr_encrypt_request({.session_handle = kSession,
                                                                                      .data = {16, data}, .output = o,
                                                                                      .key_handle = kKey}, r); }, 0x40000206},
        {"aes ctr without data", [&] { return build_aes_ctr_encrypt_request({.session_handle = kSession,
                                                                             .data = {0, std::nullopt}, .output = o,
                                                                             .counter_block = iv, .key_handle = kKey},
                                                                            r); }, 0x40000206},
        {"des3 ecb missing data of non-zero length", [&] { return build_des3_ecb_encrypt_request({.session_handle = kSession,
                                                                                                  .data = {16, std::nullopt},
                                                                                                  .output = o,
                                                                                                  .key_handle = kKey},
                                                                                                 r); }, 0x4000004B},
        {"des3 cbc call mode 1 without companion", [&] { return build_des3_cbc_encrypt_request({.session_handle = kSession,
                                                                                                .call_mode = 1,
                                                                                                .data = {16, data},
                                                                                                .output = o,
                                                                                                .output_length = out_len,
                                                                                                .iv = iv,
                                                                                                .key_handle = kKey}, r); }, 0x40000206},
        {"generic core with mode 1", [&] { return aes_encrypt_core({.session_handle = kSession, .data = {16, data},
                                                                    .output = o, .cipher_mode = 1, .iv = iv,
                                                                    .key_handle = kKey}, r); }, 0x40000206},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(return_code(row.build()), row.code);
    }
}

TEST(BlockCipherRequest, GenericCbcMode) {
    const Bytes iv = counting(16);
    const Bytes data = counting(20);
    Bytes out(32);
    AssembledRequest aes;
    ASSERT_EQ(return_code(aes_encrypt_core({.session_handle = kSession, .data = {20, data},
                                .output = std::span<std::uint8_t>(out), .iv = iv, .key_handle = kKey}, aes)), 0u);
    EXPECT_EQ(view(aes).input_lens(), (Lens{16, 8, 20}));
    EXPECT_EQ(view(aes).param_a, 0);
    EXPECT_EQ(view(aes).out_lens, (Words{32}));
    EXPECT_EQ(buffer_words(aes).out, (Words{20}));
    AssembledRequest des;
    ASSERT_EQ(return_code(des3_decrypt_core({.session_handle = kSession, .data = {16, data},
                                 .output = std::span<std::uint8_t>(out), .iv = iv, .key_handle = kKey}, des)), 0u);
    EXPECT_EQ(view(des).input_lens(), (Lens{8, 8, 16}));
    EXPECT_EQ(view(des).inputs[0], Bytes(iv.begin(), iv.begin() + 8));
}

}  // namespace cipher_requests_test
}  // namespace velmora::marshaling
