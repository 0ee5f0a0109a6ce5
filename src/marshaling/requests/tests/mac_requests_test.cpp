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
        ASSERT_EQ(hmac_request(kSession, 0, row.hash_type, kKey, 100, std::span<const std::uint8_t>(data), o, nullptr, r),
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
    ASSERT_EQ(cmac_request(kSession, 0, 1, 7, kKey, 0, std::nullopt, std::nullopt, nullptr, probe), 0u);
    EXPECT_EQ(view(probe).param_a, 10);
    EXPECT_EQ(view(probe).param_b, 7);
    EXPECT_EQ(view(probe).input_lens(), (Lens{8}));
    EXPECT_TRUE(view(probe).out_lens.empty());

    AssembledRequest sign;
    ASSERT_EQ(cmac_request(kSession, 0, 1, 3, kKey, 16000, std::span<const std::uint8_t>(data).first(16000),
                           std::span<std::uint8_t>(out), nullptr, sign),
              0u);
    EXPECT_EQ(view(sign).param_a, 8);
    EXPECT_EQ(view(sign).param_b, 7);  // selector 1 forces the CMAC type
    EXPECT_EQ(view(sign).out_lens, (Words{16}));
    AssembledRequest too_long;
    EXPECT_EQ(cmac_request(kSession, 0, 1, 7, kKey, 16001, std::span<const std::uint8_t>(data),
                           std::span<std::uint8_t>(out), nullptr, too_long),
              0x4000020Fu);
}

TEST(MacRequest, VerifyLayouts) {
    const Bytes data(50, 0x33);
    const Bytes mac = repeat(12, 0xEE);
    AssembledRequest probe;
    ASSERT_EQ(mac_verify_request(kSession, 0, 1, 7, kKey, 0, std::nullopt, 16, std::nullopt, nullptr, probe), 0u);
    auto v = view(probe);
    EXPECT_EQ(v.param_a, 11);
    EXPECT_EQ(v.param_b, 7);
    EXPECT_EQ(v.input_lens(), (Lens{8, 16, 8}));
    EXPECT_EQ(be(v.inputs[0], 0, 8), 16u);
    EXPECT_EQ(v.inputs[1], Bytes(16, 0));
    EXPECT_EQ(v.in_total, 32);
    EXPECT_TRUE(v.out_lens.empty());

    AssembledRequest cmac;
    ASSERT_EQ(mac_verify_request(kSession, 0, 1, 7, kKey, 50, std::span<const std::uint8_t>(data), 12,
                                 std::span<const std::uint8_t>(mac), nullptr, cmac),
              0u);
    v = view(cmac);
    EXPECT_EQ(v.param_a, 9);
    Bytes slot = mac;
    slot.resize(16, 0);
    EXPECT_EQ(v.inputs[1], slot);
    EXPECT_EQ(v.inputs.back(), data);
    EXPECT_EQ(v.in_total, 82);

    AssembledRequest hmac;
    ASSERT_EQ(mac_verify_request(kSession, 0, 0, 5, kKey, 50, std::span<const std::uint8_t>(data), 12,
                                 std::span<const std::uint8_t>(mac), nullptr, hmac),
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
        std::function<ReturnCode()> build;
        ReturnCode code;
    } rows[] = {
        {"HMAC of hash type 1", [&] { return hmac_request(kSession, 0, 1, kKey, 10, std::span<const std::uint8_t>(data), std::nullopt, nullptr, r); }, 0x40000206},
        {"HMAC of a type without MAC length", [&] { return hmac_request(kSession, 0, 12, kKey, 10, std::span<const std::uint8_t>(data), std::nullopt, nullptr, r); }, 0x40000206},
        {"selector 2", [&] { return cmac_request(kSession, 0, 2, 7, kKey, 10, std::span<const std::uint8_t>(data), std::nullopt, nullptr, r); }, 0x40000206},
        {"length without data", [&] { return hmac_request(kSession, 0, 3, kKey, 10, std::nullopt, std::span<std::uint8_t>(out), nullptr, r); }, 0x40000206},
        {"call mode 1 without companion", [&] { return hmac_request(kSession, 1, 3, kKey, 10, std::span<const std::uint8_t>(data), std::nullopt, nullptr, r); }, 0x40000206},
        {"CMAC of 20 bytes", [&] { return mac_verify_request(kSession, 0, 1, 7, kKey, 10, std::span<const std::uint8_t>(data), 20, std::span<const std::uint8_t>(mac20), nullptr, r); }, 0x40000206},
        {"verify data without MAC", [&] { return mac_verify_request(kSession, 0, 1, 7, kKey, 10, std::span<const std::uint8_t>(data), 0, std::nullopt, nullptr, r); }, 0x40000206},
        {"CMAC verify over 16000 bytes", [&] { return mac_verify_request(kSession, 0, 1, 7, kKey, 16001, std::span<const std::uint8_t>(data), 4, std::span<const std::uint8_t>(mac20), nullptr, r); }, 0x4000020F},
        {"HMAC-SHA-512 verify over 16224 with state", [&] { return mac_verify_request(kSession, 0, 0, 5, kKey, 16161, std::span<const std::uint8_t>(data), 4, std::span<const std::uint8_t>(mac20), nullptr, r); }, 0x4000020F},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.build(), row.code);
    }
    AssembledRequest at_limit;
    EXPECT_EQ(mac_verify_request(kSession, 0, 0, 5, kKey, 16160, std::span<const std::uint8_t>(data), 4,
                                 std::span<const std::uint8_t>(mac20), nullptr, at_limit),
              0u);
}

}  // namespace mac_requests_test
}  // namespace velmora::marshaling
