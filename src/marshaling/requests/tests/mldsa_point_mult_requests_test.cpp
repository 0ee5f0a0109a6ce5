// Byte tables of the ML-DSA and EC point multiplication request builders.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "marshaling/requests/ec_point_mult_requests.hpp"
#include "marshaling/requests/mldsa_requests.hpp"
#include "marshaling/requests/tests/asym_request_view.hpp"

namespace velmora::marshaling {
namespace mldsa_point_mult_requests_test {

using namespace testing;
using asym::ByteView;
using asym::OptOutput;

constexpr std::uint64_t kKey = 0x0000'0000'0002'0001;

// The 96-byte parameter block with the given little-endian words.
Bytes mldsa_block(std::uint32_t code, std::uint32_t data_len, std::uint32_t third, std::uint32_t fourth,
                  std::uint32_t hash, std::uint8_t mode) {
    Bytes b(96, 0);
    auto put = [&b](std::size_t off, std::uint64_t v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0x28, kKey, 8);
    put(0x30, code, 4);
    put(0x34, data_len, 4);
    put(0x38, third, 4);
    put(0x3C, fourth, 4);
    put(0x40, hash, 4);
    b[0x44] = mode;
    return b;
}

TEST(MldsaRequests, ByteTable) {
    static const Bytes data100 = counting(100, 1);
    static const Bytes mu64 = counting(64, 2);
    static const Bytes one_zero(1, 0);
    static const Bytes context5 = counting(5, 0xE0);
    static const Bytes sig2420 = counting(2420, 3);
    static Bytes sig_area(2420);

    struct Row {
        std::string name;
        std::function<BuildResult(AssembledRequest&)> build;
        Expected expected;
    };
    const std::vector<Row> rows = {
        {"sign, pure, session kept whole",
         [&](AssembledRequest& r) {
             MldsaSignArgs rec;
             rec.key_handle = kKey;
             rec.session_handle = 0xC000'0005;
             rec.data = ByteView(data100);
             rec.data_length = 100;
             rec.signature = OptOutput(sig_area);
             rec.signature_capacity = 2420;
             return mldsa_sign_request(rec, r);
         },
         {.opcode = 3, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 196, .param_b = 2468,
          .in_total = 196, .out_total = 2468, .in_lens = {96, 100}, .in_words = {0, 0}, .out_lens = {48, 2420},
          .out_words = {0, 0}, .input_bytes = {{0, mldsa_block(1, 100, 0, 0, 0, 0)}, {1, data100}},
          .session = 0xC000'0005, .param_e = kKey}},
        {"sign probe: one zero byte, no signature area",
         [&](AssembledRequest& r) {
             MldsaSignArgs rec;
             rec.key_handle = kKey;
             rec.data = ByteView(one_zero);
             rec.data_length = 1;
             return mldsa_sign_request(rec, r);
         },
         {.opcode = 3, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 97, .param_b = 48,
          .in_total = 97, .out_total = 48, .in_lens = {96, 1}, .out_lens = {48}, .param_e = kKey}},
        {"sign, variant 2, external mu",
         [&](AssembledRequest& r) {
             MldsaSignArgs rec;
             rec.key_handle = kKey;
             rec.variant = kMldsaVariant2;
             rec.data = ByteView(mu64);
             rec.data_length = 64;
             rec.prehash_mode = kMldsaExternalMu;
             return mldsa_sign_request(rec, r);
         },
         {.opcode = 3, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 160, .param_b = 48,
          .in_total = 160, .out_total = 48, .in_lens = {96, 64}, .out_lens = {48},
          .input_bytes = {{0, mldsa_block(3, 64, 0, 0, 0, 3)}}, .param_e = kKey}},
        {"sign with a context and a custom pre-hash",
         [&](AssembledRequest& r) {
             MldsaSignArgs rec;
             rec.key_handle = kKey;
             rec.data = ByteView(mu64);
             rec.data_length = 64;
             rec.context = ByteView(context5);
             rec.context_length = 5;
             rec.hash_type = 5;
             rec.prehash_mode = kMldsaCustomPrehash;
             return mldsa_sign_request(rec, r);
         },
         {.opcode = 3, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 165, .param_b = 48,
          .in_total = 165, .out_total = 48, .in_lens = {96, 5, 64}, .out_lens = {48},
          .input_bytes = {{0, mldsa_block(1, 64, 5, 0, 5, 1)}, {1, context5}}, .param_e = kKey}},
        {"verify, variant 2 with the extra flag: code 4",
         [&](AssembledRequest& r) {
             MldsaVerifyArgs rec;
             rec.key_handle = kKey;
             rec.variant = kMldsaVariant2;
             rec.session_handle = 9;
             rec.data = ByteView(data100);
             rec.data_length = 100;
             rec.signature = ByteView(sig2420);
             rec.signature_length = 2420;
             rec.extra_flag = 1;
             return mldsa_verify_request(rec, r);
         },
         {.opcode = 4, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 2616, .param_b = 0,
          .in_total = 2616, .out_total = 0, .in_lens = {96, 2420, 100}, .out_lens = {},
          .input_bytes = {{0, mldsa_block(4, 100, 2420, 0, 0, 0)}, {1, sig2420}, {2, data100}}, .session = 9,
          .param_e = kKey}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssembledRequest r;
        ASSERT_EQ(return_code(row.build(r)), rc::kSuccess);
        expect_request(r, row.expected);
    }
}

TEST(MldsaRequests, PrehashRulesAndRefusals) {
    static const Bytes d63(63, 1);
    static const Bytes d64(64, 1);
    static const Bytes ctx(4, 1);
    static const Bytes sig(2420, 1);
    const struct {
        std::string name;
        std::uint32_t variant;
        std::uint8_t mode;
        std::uint32_t hash;
        const Bytes* data;
        const Bytes* context;
        ReturnCode sign;
    } cases[] = {
        {"external mu with 63 bytes", kMldsaVariant1, kMldsaExternalMu, 0, &d63, nullptr, 0x4000021C},
        {"external mu with 64 bytes", kMldsaVariant1, kMldsaExternalMu, 0, &d64, nullptr, 0},
        {"custom pre-hash SHA-512 with 64 bytes", kMldsaVariant1, kMldsaCustomPrehash, 5, &d64, nullptr, 0},
        {"custom pre-hash type 7", kMldsaVariant1, kMldsaCustomPrehash, 7, &d64, nullptr, 0x4000021C},
        {"custom pre-hash SHA-384 with 64 bytes", kMldsaVariant1, kMldsaCustomPrehash, 4, &d64, nullptr, 0x4000021C},
        {"pure with a hash type", kMldsaVariant1, kMldsaPure, 3, &d64, nullptr, 0x4000021C},
        {"internal with a context", kMldsaVariant1, kMldsaInternal, 0, &d64, &ctx, 0x4000021C},
        {"mode 4", kMldsaVariant1, 4, 0, &d64, nullptr, 0x4000021C},
        {"variant character 3", 0x33, kMldsaPure, 0, &d64, nullptr, 0x4000021C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MldsaSignArgs s;
        s.variant = c.variant;
        s.prehash_mode = c.mode;
        s.hash_type = c.hash;
        s.data = ByteView(*c.data);
        s.data_length = static_cast<std::uint32_t>(c.data->size());
        if (c.context) {
            s.context = ByteView(*c.context);
            s.context_length = static_cast<std::uint32_t>(c.context->size());
        }
        AssembledRequest r;
        EXPECT_EQ(return_code(mldsa_sign_request(s, r)), c.sign);
        // Verify applies the same rules.
        MldsaVerifyArgs v;
        v.variant = s.variant;
        v.prehash_mode = s.prehash_mode;
        v.hash_type = s.hash_type;
        v.data = s.data;
        v.data_length = s.data_length;
        v.context = s.context;
        v.context_length = s.context_length;
        v.signature = ByteView(sig);
        v.signature_length = 2420;
        AssembledRequest rv;
        EXPECT_EQ(return_code(mldsa_verify_request(v, rv)), c.sign);
    }

    AssembledRequest r;
    MldsaSignArgs empty;
    empty.data = ByteView(d64);
    EXPECT_EQ(return_code(mldsa_sign_request(empty, r)), 0x4000021Cu) << "a data length of 0";
    MldsaVerifyArgs no_sig;
    no_sig.data = ByteView(d64);
    no_sig.data_length = 64;
    EXPECT_EQ(return_code(mldsa_verify_request(no_sig, r)), 0x4000021Cu);
    EXPECT_TRUE(r.payload.empty());
}

TEST(EcPointMultRequest, ByteTable) {
    static const Bytes x66 = counting(66, 0x01);
    static const Bytes y66 = counting(66, 0x51);
    static const Bytes a66 = counting(66, 0xA1);
    static Bytes recv(72);
    const OptOutput out(recv);
    const Bytes key_be = be_bytes(kKey, 8);

    const struct {
        std::string name;
        std::uint32_t curve;
        bool second;
        Expected expected;
    } rows[] = {
        {"P-256 (type 2)", 2, true,
         {.opcode = 0x201E, .param_a = 2, .param_b = 0, .in_total = 104, .out_total = 64, .in_lens = {32, 32, 8, 32},
          .in_words = {32, 32, 8, 32}, .out_lens = {32, 32}, .out_words = {32, 32},
          .input_bytes = {{0, Bytes(x66.begin(), x66.begin() + 32)}, {1, Bytes(y66.begin(), y66.begin() + 32)},
                          {2, key_be}, {3, Bytes(a66.begin(), a66.begin() + 32)}},
          .session = 3, .param_e = kKey}},
        {"x-only type 130: Y slot 01 then zeros", 130, false,
         {.opcode = 0x241E, .param_a = 0x42, .param_b = 0, .in_total = 104, .out_total = 64,
          .in_lens = {32, 32, 8, 32}, .in_words = {32, 1, 8, 32}, .out_lens = {32},
          .input_bytes = {{1, padded(Bytes{1}, 32)}}, .session = 3, .param_e = kKey}},
        {"P-521 (type 4): 72-byte slots, words 66", 4, true,
         {.opcode = 0x201E, .param_a = 4, .param_b = 0, .in_total = 224, .out_total = 144,
          .in_lens = {72, 72, 8, 72}, .in_words = {66, 66, 8, 66}, .out_lens = {72, 72}, .out_words = {66, 66},
          .input_bytes = {{0, padded(x66, 72)}, {3, padded(a66, 72)}}, .session = 3, .param_e = kKey}},
        {"secp256k1 (type 34)", 34, true,
         {.opcode = 0x201E, .param_a = 2, .param_b = 0x4000, .in_total = 104, .out_total = 64,
          .in_lens = {32, 32, 8, 32}, .out_lens = {32, 32}, .session = 3, .param_e = kKey}},
        {"type 258", 258, true,
         {.opcode = 0x281E, .param_a = 2, .param_b = 0, .in_total = 104, .out_total = 64, .in_lens = {32, 32, 8, 32},
          .out_lens = {32, 32}, .session = 3, .param_e = kKey}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssembledRequest r;
        ASSERT_EQ(return_code(ec_point_mult_request({.session_handle = 3, .curve_type = row.curve, .value_a = ByteView(a66),
                                         .key_handle = kKey, .x = ByteView(x66),
                                         .y = row.second ? asym::OptBytes(ByteView(y66)) : std::nullopt,
                                         .first_receive = out, .second_receive = row.second ? out : std::nullopt}, r)),
                  rc::kSuccess);
        expect_request(r, row.expected);
    }
}

TEST(EcPointMultRequest, Refusals) {
    static const Bytes p(66, 1);
    static const Bytes short31(31, 1);
    static Bytes recv(72);
    const OptOutput out(recv);
    const struct {
        std::string name;
        std::uint32_t call_mode;
        std::uint32_t curve;
        asym::OptBytes a;
        asym::OptBytes x;
        asym::OptBytes y;
        OptOutput second;
    } cases[] = {
        {"call mode 1", 1, 2, ByteView(p), ByteView(p), ByteView(p), out},
        {"unknown curve 6", 0, 6, ByteView(p), ByteView(p), ByteView(p), out},
        {"curve 0xFFFFFFFF", 0, 0xFFFFFFFF, ByteView(p), ByteView(p), ByteView(p), out},
        {"no A", 0, 2, std::nullopt, ByteView(p), ByteView(p), out},
        {"X shorter than a coordinate", 0, 2, ByteView(p), ByteView(short31), ByteView(p), out},
        {"no Y on a two-coordinate curve", 0, 2, ByteView(p), ByteView(p), std::nullopt, out},
        {"no second receive area on a two-coordinate curve", 0, 2, ByteView(p), ByteView(p), ByteView(p),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssembledRequest r;
        EXPECT_EQ(return_code(ec_point_mult_request({.session_handle = 1, .call_mode = c.call_mode, .curve_type = c.curve,
                                         .value_a = c.a, .key_handle = kKey, .x = c.x, .y = c.y, .first_receive = out,
                                         .second_receive = c.second}, r)),
                  0x40000206u);
        EXPECT_TRUE(r.payload.empty());
    }
}

}  // namespace mldsa_point_mult_requests_test
}  // namespace velmora::marshaling
