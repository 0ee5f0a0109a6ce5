// Byte tables of the RSA request builders.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "marshaling/requests/rsa_requests.hpp"
#include "marshaling/requests/tests/asym_request_view.hpp"

namespace velmora::marshaling {
namespace rsa_requests_test {

using namespace testing;
using asym::ByteView;
using asym::OptOutput;

constexpr std::uint32_t kSession = 0x4000'0123;
constexpr std::uint32_t kMasked = 0x0000'0123;
constexpr std::uint64_t kKey = 0x0000'0000'0001'0203;
const Bytes kKeyBe = be_bytes(kKey, 8);

struct Row {
    std::string name;
    std::function<BuildResult(AssembledRequest&)> build;
    Expected expected;
};

TEST(RsaRequests, ByteTable) {
    static Bytes out(512);
    static const Bytes sig256 = counting(256, 3);
    static const Bytes sig128 = counting(128, 5);
    static const Bytes ct200 = counting(200, 7);
    static const Bytes info51 = counting(51, 9);
    static const Bytes digest64 = counting(64, 0x20);
    static const Bytes digest32 = counting(32, 0x60);
    static const Bytes plain20 = counting(20, 0x70);
    static Bytes selector_area = be_bytes(0x1122334455667788, 8);
    const OptOutput o(out);

    const std::vector<Row> rows = {
        {"PKCS#1 verify of a 256-byte signature",
         [&](AssembledRequest& r) {
             return rsa_pkcs_verify_request({.session_handle = kSession, .key_handle = kKey, .signature_length = 256,
                                             .signature = ByteView(sig256), .output = o, .length_cell = 256}, r);
         },
         {.opcode = 0x102, .param_a = 256, .param_b = 0, .flag = 1, .in_total = 264, .out_total = 258,
          .in_lens = {8, 256}, .in_words = {8, 256}, .out_lens = {2, 256}, .out_words = {2, 256},
          .input_bytes = {{0, kKeyBe}, {1, sig256}}, .session = kMasked, .param_e = kKey}},
        {"PKCS#1 verify of a 128-byte signature uses the short opcode",
         [&](AssembledRequest& r) {
             return rsa_pkcs_verify_request({.session_handle = kSession, .key_handle = kKey, .signature_length = 128,
                                             .signature = ByteView(sig128), .output = o, .length_cell = 128}, r);
         },
         {.opcode = 0x104, .param_a = 128, .flag = 1, .in_total = 136, .out_total = 130, .in_lens = {8, 128},
          .out_lens = {2, 128}, .session = kMasked, .param_e = kKey}},
        {"PKCS#1 decrypt of 200 bytes",
         [&](AssembledRequest& r) {
             return rsa_pkcs_decrypt_request({.session_handle = kSession, .key_handle = kKey, .block_mode = 1,
                                              .ciphertext_length = 200, .ciphertext = ByteView(ct200), .output = o,
                                              .length_cell = 200}, r);
         },
         {.opcode = 0x202, .param_a = 200, .param_b = 1, .flag = 1, .in_total = 208, .out_total = 202,
          .in_lens = {8, 200}, .out_lens = {2, 200}, .input_bytes = {{1, ct200}}, .session = kMasked,
          .param_e = kKey}},
        {"PKCS#1 sign of a DigestInfo",
         [&](AssembledRequest& r) {
             return rsa_pkcs_sign_request({.session_handle = kSession, .key_handle = kKey, .data_length = 51,
                                           .data = ByteView(info51), .output = o, .length_cell = 256}, r);
         },
         {.opcode = 0x402, .param_a = 0, .param_b = 0, .flag = 1, .in_total = 59, .out_total = 258,
          .in_lens = {8, 51}, .in_words = {8, 51}, .out_lens = {2, 256}, .input_bytes = {{0, kKeyBe}, {1, info51}},
          .session = kMasked, .param_e = kKey}},
        {"PKCS#1 sign probe: empty data slot, length output only",
         [&](AssembledRequest& r) {
             return rsa_pkcs_sign_request({.session_handle = kSession, .key_handle = kKey, .length_cell = 0}, r);
         },
         {.opcode = 0x402, .flag = 1, .in_total = 8, .out_total = 2, .in_lens = {8, 0}, .out_lens = {2},
          .session = kMasked, .param_e = kKey}},
        {"PKCS#1 encrypt: block mode 1",
         [&](AssembledRequest& r) {
             return rsa_pkcs_encrypt_request({.session_handle = kSession, .key_handle = kKey, .block_mode = 1,
                                              .data_length = 20, .data = ByteView(plain20), .output = o,
                                              .length_cell = 256}, r);
         },
         {.opcode = 0x302, .param_b = 1, .flag = 1, .in_total = 28, .out_total = 258, .in_lens = {8, 20},
          .out_lens = {2, 256}, .session = kMasked, .param_e = kKey}},
        {"OAEP encrypt with SHA-256",
         [&](AssembledRequest& r) {
             return rsa_oaep_encrypt_request({.session_handle = kSession, .key_handle = kKey, .padding = 2,
                                              .hash_type = 3, .plaintext_length = 20, .plaintext = ByteView(plain20),
                                              .output = o, .length_cell = 256}, r);
         },
         {.opcode = 0x004, .param_a = 0, .param_b = 0x800E, .flag = 1, .in_total = 28, .out_total = 258,
          .in_lens = {8, 20}, .out_lens = {2, 256}, .input_bytes = {{1, plain20}}, .session = kMasked,
          .param_e = kKey}},
        {"OAEP encrypt with the opcode flag",
         [&](AssembledRequest& r) {
             return rsa_oaep_encrypt_request({.session_handle = kSession, .key_handle = kKey, .padding = 2,
                                              .hash_type = 3, .opcode_flag = true, .plaintext_length = 20,
                                              .plaintext = ByteView(plain20), .output = o, .length_cell = 256}, r);
         },
         {.opcode = 0x804, .param_b = 0x800E, .flag = 1, .in_total = 28, .out_total = 258, .in_lens = {8, 20},
          .out_lens = {2, 256}, .session = kMasked, .param_e = kKey}},
        // OAEP decryption travels with operation word 4, not 0x804.
        {"OAEP decrypt with SHA-256",
         [&](AssembledRequest& r) {
             return rsa_oaep_decrypt_request({.session_handle = kSession, .key_handle = kKey, .padding = 2,
                                              .hash_type = 3, .ciphertext_length = 256,
                                              .ciphertext = ByteView(sig256), .output = o, .length_cell = 256}, r);
         },
         {.opcode = 0x004, .param_a = 256, .param_b = 0x000E, .flag = 1, .in_total = 264, .out_total = 258,
          .in_lens = {8, 256}, .out_lens = {2, 256}, .input_bytes = {{1, sig256}}, .session = kMasked,
          .param_e = kKey}},
        {"PSS sign with SHA-512 and salt 32",
         [&](AssembledRequest& r) {
             return rsa_pss_sign_request({.session_handle = kSession, .key_handle = kKey, .padding = 3,
                                          .hash_type = 5, .opcode_flag = true, .digest_length = 64,
                                          .digest = ByteView(digest64), .salt_flag = true, .salt_length = 32,
                                          .output = o, .length_cell = 256}, r);
         },
         {.opcode = 0x804, .param_a = 0x8000, .param_b = 0x8017, .flag = 1, .in_total = 80, .out_total = 258,
          .in_lens = {8, 8, 64}, .in_words = {8, 8, 64}, .out_lens = {2, 256},
          .input_bytes = {{0, be_bytes(32, 8)}, {1, kKeyBe}, {2, digest64}}, .session = kMasked, .param_e = kKey}},
        {"PSS verify with SHA-256: the builder's own 512-byte answer area",
         [&](AssembledRequest& r) {
             return rsa_pss_verify_request({.session_handle = kSession, .key_handle = kKey, .padding = 3,
                                            .hash_type = 3, .digest_length = 32, .digest = ByteView(digest32),
                                            .salt_flag = true, .salt_length = 32, .signature = ByteView(sig256),
                                            .signature_length = 256}, r);
         },
         {.opcode = 0x004, .param_a = 0x8100, .param_b = 0x000F, .flag = 1, .in_total = 8 + 8 + 256 + 32,
          .out_total = 514, .in_lens = {8, 8, 256, 32}, .out_lens = {2, 512}, .out_words = {2, 512},
          .input_bytes = {{0, be_bytes(32, 8)}, {1, kKeyBe}, {2, sig256}, {3, digest32}}, .session = kMasked,
          .param_e = kKey}},
        {"raw private operation",
         [&](AssembledRequest& r) {
             return rsa_raw_request({.session_handle = kSession, .key_handle = kKey, .private_operation = true,
                                     .data_length = 256, .data = ByteView(sig256), .output_length = 256, .output = o},
                                    r);
         },
         {.opcode = 0x804, .param_a = 256, .flag = 0, .in_total = 264, .out_total = 256, .in_lens = {8, 256},
          .in_words = {8, 256}, .out_lens = {256}, .out_words = {256}, .input_bytes = {{1, sig256}},
          .session = kMasked, .param_e = kKey}},
        {"raw public operation",
         [&](AssembledRequest& r) {
             return rsa_raw_request({.session_handle = kSession, .key_handle = kKey, .data_length = 128,
                                     .data = ByteView(sig128), .output_length = 128, .output = o}, r);
         },
         {.opcode = 0x004, .param_a = 128, .in_total = 136, .out_total = 128, .in_lens = {8, 128},
          .out_lens = {128}, .session = kMasked, .param_e = kKey}},
        {"PKCS#1 decrypt with class selector 1: class 7, no outputs",
         [&](AssembledRequest& r) {
             return rsa_pkcs_decrypt_request({.session_handle = kSession, .key_handle = kKey, .block_mode = 1,
                                              .ciphertext_length = 200, .ciphertext = ByteView(ct200),
                                              .output = OptOutput(selector_area), .class_selector = 1,
                                              .length_cell = 300}, r);
         },
         {.opcode = 0x202, .cls = 7, .param_a = 200, .param_b = 1, .flag = 1, .in_total = 208, .out_total = 300,
          .in_lens = {8, 200}, .out_lens = {}, .session = kMasked, .param_e = kKey}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssembledRequest r;
        ASSERT_EQ(return_code(row.build(r)), rc::kSuccess);
        expect_request(r, row.expected);
    }

    AssembledRequest r;
    ASSERT_EQ(return_code(rsa_pkcs_decrypt_request({.session_handle = kSession, .key_handle = kKey, .block_mode = 1,
                                        .ciphertext_length = 200, .ciphertext = ByteView(ct200),
                                        .output = OptOutput(selector_area), .class_selector = 1, .length_cell = 300},
                                       r)),
              rc::kSuccess);
    EXPECT_EQ(view_request(r).param_d, 0x8877665544332211u) << "param_d is the output area's first 8 bytes";
}

TEST(RsaRequests, Refusals) {
    static const Bytes b16(16, 1);
    static const Bytes b513(513, 1);
    static const Bytes b256(256, 1);
    static const Bytes d48(48, 1);
    static const Bytes d32(32, 1);
    const struct {
        std::string name;
        std::function<BuildResult(AssembledRequest&)> build;
        ReturnCode code;
    } cases[] = {
        {"verify of 16 bytes",
         [&](AssembledRequest& r) {
             return rsa_pkcs_verify_request({.session_handle = 1, .key_handle = kKey, .signature_length = 16,
                                             .signature = ByteView(b16), .length_cell = 0}, r);
         },
         0x40000180},
        {"verify of 513 bytes",
         [&](AssembledRequest& r) {
             return rsa_pkcs_verify_request({.session_handle = 1, .key_handle = kKey, .signature_length = 513,
                                             .signature = ByteView(b513), .length_cell = 0}, r);
         },
         0x40000180},
        {"block mode 2 is checked before the length cell",
         [&](AssembledRequest& r) {
             return rsa_pkcs_decrypt_request({.session_handle = 1, .key_handle = kKey, .block_mode = 2,
                                              .ciphertext_length = 256, .ciphertext = ByteView(b256)}, r);
         },
         0x40000185},
        {"no length cell",
         [&](AssembledRequest& r) {
             return rsa_pkcs_verify_request({.session_handle = 1, .key_handle = kKey, .signature_length = 256,
                                             .signature = ByteView(b256)}, r);
         },
         0x40000206},
        {"class selector 2",
         [&](AssembledRequest& r) {
             return rsa_pkcs_verify_request({.session_handle = 1, .key_handle = kKey, .signature_length = 256,
                                             .signature = ByteView(b256), .class_selector = 2, .length_cell = 0}, r);
         },
         0x40000206},
        {"decrypt without ciphertext",
         [&](AssembledRequest& r) {
             return rsa_pkcs_decrypt_request({.session_handle = 1, .key_handle = kKey, .block_mode = 1,
                                              .ciphertext_length = 256, .length_cell = 0}, r);
         },
         0x40000206},
        {"sign in call mode 1 without companion",
         [&](AssembledRequest& r) {
             return rsa_pkcs_sign_request({.session_handle = 1, .call_mode = 1, .key_handle = kKey, .data_length = 32,
                                           .data = ByteView(d32), .length_cell = 0}, r);
         },
         0x40000206},
        {"OAEP with the PSS padding",
         [&](AssembledRequest& r) {
             return rsa_oaep_encrypt_request({.session_handle = 1, .key_handle = kKey, .padding = 3, .hash_type = 3,
                                              .plaintext_length = 32, .plaintext = ByteView(d32), .length_cell = 0}, r);
         },
         0x40000206},
        {"OAEP decrypt with a hash type of no known digest",
         [&](AssembledRequest& r) {
             return rsa_oaep_decrypt_request({.session_handle = 1, .key_handle = kKey, .padding = 2,
                                              .ciphertext_length = 256, .ciphertext = ByteView(b256),
                                              .length_cell = 0}, r);
         },
         0x40000206},
        {"PSS sign: SHA-512 with a 48-byte digest",
         [&](AssembledRequest& r) {
             return rsa_pss_sign_request({.session_handle = 1, .key_handle = kKey, .padding = 3, .hash_type = 5,
                                          .opcode_flag = true, .digest_length = 48, .digest = ByteView(d48),
                                          .salt_flag = true, .salt_length = 32, .length_cell = 0}, r);
         },
         0x40000206},
        {"PSS sign with the OAEP padding",
         [&](AssembledRequest& r) {
             return rsa_pss_sign_request({.session_handle = 1, .key_handle = kKey, .padding = 2, .hash_type = 4,
                                          .opcode_flag = true, .digest_length = 48, .digest = ByteView(d48),
                                          .salt_flag = true, .salt_length = 32, .length_cell = 0}, r);
         },
         0x40000206},
        {"PSS verify refuses call mode 1 even with a companion",
         [&](AssembledRequest& r) {
             return rsa_pss_verify_request({.session_handle = 1, .call_mode = 1, .key_handle = kKey, .padding = 3,
                                            .hash_type = 3, .digest_length = 32, .digest = ByteView(d32),
                                            .salt_flag = true, .salt_length = 32, .signature = ByteView(b256),
                                            .signature_length = 256}, r);
         },
         0x40000206},
        {"PSS verify without signature",
         [&](AssembledRequest& r) {
             return rsa_pss_verify_request({.session_handle = 1, .key_handle = kKey, .padding = 3, .hash_type = 3,
                                            .digest_length = 32, .digest = ByteView(d32), .salt_flag = true,
                                            .salt_length = 32}, r);
         },
         0x40000206},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssembledRequest r;
        EXPECT_EQ(return_code(c.build(r)), c.code);
        EXPECT_TRUE(r.payload.empty());
    }
}

}  // namespace rsa_requests_test
}  // namespace velmora::marshaling
