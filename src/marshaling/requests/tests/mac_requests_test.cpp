// The low-level SHA contexts give the initial hash values to compare against.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "marshaling/requests/mac_requests.hpp"
#include "marshaling/requests/tests/buffer_words.hpp"

namespace velmora::marshaling {
namespace mac_requests_test {

using testing::be;
using testing::buffer_words;
using testing::Bytes;
using testing::repeat;
using testing::view;
using Lens = std::vector<std::size_t>;
using Words = std::vector<std::uint16_t>;

constexpr std::uint32_t kSession = 9;
constexpr std::uint64_t kKey = 0x1122334455667788ULL;

TEST(MacRequest, ComputeLayouts) {
    const Bytes data(100, 0x61);
    Bytes out(64);
    const auto o = std::optional<std::span<std::uint8_t>>(out);
    struct Row {
        const char* name;
        std::uint32_t hash_type;
        Lens inputs;
        std::uint16_t out_len;
    } rows[] = {
        {"HMAC-SHA-256: key and data", 3, {8, 100}, 32},
        {"HMAC-SHA-1", 2, {8, 100}, 20},
        {"HMAC-SHA-384: initial state first", 4, {64, 8, 100}, 48},
        {"HMAC-SHA-512", 5, {64, 8, 100}, 64},
        {"HMAC-SHA-224", 6, {32, 8, 100}, 28},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssembledRequest r;
        ASSERT_EQ(return_code(hmac_request({.session_handle = kSession, .hash_type = row.hash_type, .key_handle = kKey,
                                .data_length = 100, .data = std::span<const std::uint8_t>(data), .output = o}, r)),
                  0u);
        EXPECT_EQ(r.header.opcode, 0x0607);
        EXPECT_EQ(r.header.msg_type, 0x57);
        const auto v = view(r);
        EXPECT_EQ(v.param_a, 8);
        EXPECT_EQ(v.param_b, row.hash_type);
        EXPECT_EQ(v.timeout, 10u);
        EXPECT_EQ(v.param_e, kKey);
        EXPECT_EQ(v.input_lens(), row.inputs);
        EXPECT_EQ(be(v.inputs[v.inputs.size() - 2], 0, 8), kKey);
        EXPECT_EQ(v.inputs.back(), data);
        std::size_t total = 0;
        for (auto n : row.inputs) total += n;
        EXPECT_EQ(v.in_total, total);
        EXPECT_EQ(v.out_lens, (Words{row.out_len}));
        EXPECT_EQ(buffer_words(r).out, (Words{24}));
        EXPECT_EQ(v.out_total, row.out_len);
    }
}

TEST(MacRequest, InitialStatesAreTheFipsValues) {
    SHA512_CTX c512;
    SHA384_Init(&c512);
    Bytes sha384;
    for (auto w : c512.h)
        for (int b = 7; b >= 0; --b) sha384.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    SHA512_Init(&c512);
    Bytes sha512;
    for (auto w : c512.h)
        for (int b = 7; b >= 0; --b) sha512.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    SHA256_CTX c256;
    SHA224_Init(&c256);
    Bytes sha224;
    for (auto w : c256.h)
        for (int b = 3; b >= 0; --b) sha224.push_back(static_cast<std::uint8_t>(w >> (8 * b)));

    auto bytes = [](std::uint32_t t) {
        const auto s = hmac_initial_state(t);
        return Bytes(s.begin(), s.end());
    };
    EXPECT_EQ(bytes(4), sha384);
    EXPECT_EQ(bytes(5), sha512);
    EXPECT_EQ(bytes(6), sha224);
    EXPECT_TRUE(bytes(3).empty());
}

TEST(MacRequest, CmacSignAndProbe) {
    const Bytes data(16001, 0x42);
    Bytes out(16);
    AssembledRequest probe;
    ASSERT_EQ(return_code(cmac_request({.session_handle = kSession, .selector = 1, .hash_type = 7, .key_handle = kKey}, probe)), 0u);
    EXPECT_EQ(view(probe).param_a, 10);
    EXPECT_EQ(view(probe).param_b, 7);
    EXPECT_EQ(view(probe).input_lens(), (Lens{8}));
    EXPECT_TRUE(view(probe).out_lens.empty());

    AssembledRequest sign;
    ASSERT_EQ(return_code(cmac_request({.session_handle = kSession, .selector = 1, .hash_type = 3, .key_handle = kKey,
                            .data_length = 16000, .data = std::span<const std::uint8_t>(data).first(16000),
                            .output = std::span<std::uint8_t>(out)}, sign)),
              0u);
    EXPECT_EQ(view(sign).param_a, 8);
    EXPECT_EQ(view(sign).param_b, 7);  // selector 1 forces the CMAC type
    EXPECT_EQ(view(sign).out_lens, (Words{16}));
    AssembledRequest too_long;
    EXPECT_EQ(return_code(cmac_request({.session_handle = kSession, .selector = 1, .hash_type = 7, .key_handle = kKey,
                            .data_length = 16001, .data = std::span<const std::uint8_t>(data),
                            .output = std::span<std::uint8_t>(out)}, too_long)),
              0x4000020Fu);
}

TEST(MacRequest, VerifyLayouts) {
    const Bytes data(50, 0x33);
    const Bytes mac = repeat(12, 0xEE);
    AssembledRequest probe;
    ASSERT_EQ(return_code(mac_verify_request({.session_handle = kSession, .selector = 1, .hash_type = 7, .key_handle = kKey,
                                  .mac_length = 16}, probe)), 0u);
    auto v = view(probe);
    EXPECT_EQ(v.param_a, 11);
    EXPECT_EQ(v.param_b, 7);
    EXPECT_EQ(v.input_lens(), (Lens{8, 16, 8}));
    EXPECT_EQ(be(v.inputs[0], 0, 8), 16u);
    EXPECT_EQ(v.inputs[1], Bytes(16, 0));
    EXPECT_EQ(v.in_total, 32);
    EXPECT_TRUE(v.out_lens.empty());

    AssembledRequest cmac;
    ASSERT_EQ(return_code(mac_verify_request({.session_handle = kSession, .selector = 1, .hash_type = 7, .key_handle = kKey,
                                  .data_length = 50, .data = std::span<const std::uint8_t>(data), .mac_length = 12,
                                  .mac = std::span<const std::uint8_t>(mac)}, cmac)),
              0u);
    v = view(cmac);
    EXPECT_EQ(v.param_a, 9);
    Bytes slot = mac;
    slot.resize(16, 0);
    EXPECT_EQ(v.inputs[1], slot);
    EXPECT_EQ(v.inputs.back(), data);
    EXPECT_EQ(v.in_total, 82);

    AssembledRequest hmac;
    ASSERT_EQ(return_code(mac_verify_request({.session_handle = kSession, .hash_type = 5, .key_handle = kKey, .data_length = 50,
                                  .data = std::span<const std::uint8_t>(data), .mac_length = 12,
                                  .mac = std::span<const std::uint8_t>(mac)}, hmac)),
              0u);
    v = view(hmac);
    EXPECT_EQ(v.input_lens(), (Lens{64, 64, 8, 50}));  // slot, initial state, key, data
    EXPECT_EQ(v.in_total, 186);
}

TEST(MacRequest, RefusedArguments) {
    const Bytes data(16300, 1);
    const Bytes mac20 = repeat(20, 1);
    Bytes out(64);
    AssembledRequest r;
    struct Row {
        const char* name;
        std::function<BuildResult()> build;
        ReturnCode code;
    } rows[] = {
        {"HMAC of hash type 1", [&] { return hmac_request({.session_handle = kSession, .hash_type = 1,
                                                           .key_handle = kKey, .data_length = 10,
                                                           .data = std::span<const std::uint8_t>(data)}, r); }, 0x40000206},
        {"HMAC of a type without MAC length", [&] { return hmac_request({.session_handle = kSession, .hash_type = 12,
                                                                         .key_handle = kKey, .data_length = 10,
                                                                         .data = std::span<const std::uint8_t>(data)},
                                                                        r); }, 0x40000206},
        {"selector 2", [&] { return cmac_request({.session_handle = kSession, .selector = 2, .hash_type = 7,
                                                  .key_handle = kKey, .data_length = 10,
                                                  .data = std::span<const std::uint8_t>(data)}, r); }, 0x40000206},
        {"length without data", [&] { return hmac_request({.session_handle = kSession, .hash_type = 3,
                                                           .key_handle = kKey, .data_length = 10,
                                                           .output = std::span<std::uint8_t>(out)}, r); }, 0x40000206},
        {"call mode 1 without companion", [&] { return hmac_request({.session_handle = kSession, .call_mode = 1,
                                                                     .hash_type = 3, .key_handle = kKey,
                                                                     .data_length = 10,
                                                                     .data = std::span<const std::uint8_t>(data)}, r); }, 0x40000206},
        {"CMAC of 20 bytes", [&] { return mac_verify_request({.session_handle = kSession, .selector = 1,
                                                              .hash_type = 7, .key_handle = kKey, .data_length = 10,
                                                              .data = std::span<const std::uint8_t>(data),
                                                              .mac_length = 20,
                                                              .mac = std::span<const std::uint8_t>(mac20)}, r); }, 0x40000206},
        {"verify data without MAC", [&] { return mac_verify_request({.session_handle = kSession, .selector = 1,
                                                                     .hash_type = 7, .key_handle = kKey,
                                                                     .data_length = 10,
                                                                     .data = std::span<const std::uint8_t>(data)}, r); }, 0x40000206},
        {"CMAC verify over 16000 bytes", [&] { return mac_verify_request({.session_handle = kSession, .selector = 1,
                                                                          .hash_type = 7, .key_handle = kKey,
                                                                          .data_length = 16001,
                                                                          .data = std::span<const std::uint8_t>(data),
                                                                          .mac_length = 4,
                                                                          .mac = std::span<const std::uint8_t>(mac20)},
                                                                         r); }, 0x4000020F},
        {"HMAC-SHA-512 verify over 16224 with state", [&] { return mac_verify_request({.session_handle = kSession,
                                                                                       .hash_type = 5,
                                                                                       .key_handle = kKey,
                                                                                       .data_length = 16161,
                                                                                       .data = std::span<const std::uint8_t>(data),
                                                                                       .mac_length = 4,
                                                                                       .mac = std::span<const std::uint8_t>(mac20)},
                                                                                      r); }, 0x4000020F},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(return_code(row.build()), row.code);
    }
    AssembledRequest at_limit;
    EXPECT_EQ(return_code(mac_verify_request({.session_handle = kSession, .hash_type = 5, .key_handle = kKey,
                                  .data_length = 16160, .data = std::span<const std::uint8_t>(data), .mac_length = 4,
                                  .mac = std::span<const std::uint8_t>(mac20)}, at_limit)),
              0u);
}

}  // namespace mac_requests_test
}  // namespace velmora::marshaling
