// The probe itself: a plain copy of a secret given back to the heap is seen, a wiped one is not.
#include "secret_probe/freed_block_probe.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace probe_controls_test {
namespace probe = velmora::test::probe;

// Each case arms the probe with these 24 bytes, runs one short way of freeing memory that held
// them, and compares the hits with an exact count. Rows that wipe or pause must give zero and the
// others one, so a missed copy and a false hit both fail. The array itself has static storage and
// is never a freed heap block.
constexpr std::array<std::uint8_t, 24> kSecret = {0x5e, 0xc7, 0x01, 0x9a, 0x33, 0x42, 0xde, 0xad,
                                                  0xbe, 0xef, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                                                  0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8};

struct Control {
    const char* name;
    std::function<void()> leave;
    std::size_t seen;
};

TEST(FreedBlockProbe, SeesAPlainCopyAndNotAWipedOne) {
    const std::vector<Control> controls = {
        {"vector freed as it is", [] { std::vector<std::uint8_t> v(kSecret.begin(), kSecret.end()); }, 1},
        {"vector wiped before it is freed",
         [] {
             std::vector<std::uint8_t> v(kSecret.begin(), kSecret.end());
             OPENSSL_cleanse(v.data(), v.size());
         },
         0},
        {"string inside a larger block",
         [] {
             // The secret fills bytes 40 to 63 of the 100, so the probe must find it away from the
             // block's start. The replacement is as long as what it replaces, so the buffer is not
             // reallocated.
             auto s = std::make_unique<std::string>(100, 'x');
             s->replace(40, kSecret.size(), reinterpret_cast<const char*>(kSecret.data()), kSecret.size());
         },
         1},
        {"OpenSSL block freed with OPENSSL_free",
         [] {
             void* p = OPENSSL_malloc(kSecret.size());
             std::memcpy(p, kSecret.data(), kSecret.size());
             OPENSSL_free(p);
         },
         1},
        {"OpenSSL block freed with OPENSSL_clear_free",
         [] {
             void* p = OPENSSL_malloc(kSecret.size());
             std::memcpy(p, kSecret.data(), kSecret.size());
             OPENSSL_clear_free(p, kSecret.size());
         },
         0},
        {"OpenSSL block moved by a realloc",
         [] {
             void* p = OPENSSL_malloc(kSecret.size());
             std::memcpy(p, kSecret.data(), kSecret.size());
             p = OPENSSL_realloc(p, 4096);
             // The move has already released the old block with the secret in it; wiping the new
             // one leaves that as the single hit.
             OPENSSL_cleanse(p, 4096);
             OPENSSL_free(p);
         },
         1},
        {"copy made while paused",
         [] {
             // Declared before the vector, so destroyed after it: the vector's block is freed
             // while still paused.
             const probe::Pause pause;
             std::vector<std::uint8_t> v(kSecret.begin(), kSecret.end());
         },
         0},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        probe::arm({kSecret});
        c.leave();
        const std::size_t seen = probe::hits();
        probe::disarm();
        EXPECT_EQ(seen, c.seen) << probe::hit_stacks();
    }
}

TEST(FreedBlockProbe, SeesANumberInOpenSslsLimbOrder) {
    const std::vector<std::pair<const char*, std::function<void(BIGNUM*)>>> frees = {
        {"BN_free", [](BIGNUM* n) { BN_free(n); }},
        {"BN_clear_free", [](BIGNUM* n) { BN_clear_free(n); }},
    };
    for (std::size_t i = 0; i < frees.size(); ++i) {
        SCOPED_TRACE(frees[i].first);
        // The leading byte is not zero, so the number keeps all 24 bytes, three 64-bit limbs. On a
        // little-endian machine they lie in memory as e8 d7 c6 and so on up to 5e, the reverse of
        // kSecret.
        probe::arm_number(kSecret);
        BIGNUM* n = BN_bin2bn(kSecret.data(), static_cast<int>(kSecret.size()), nullptr);
        ASSERT_NE(n, nullptr);
        frees[i].second(n);
        const std::size_t seen = probe::hits();
        probe::disarm();
        // Index 0 is BN_free, which leaves the limbs as they are; BN_clear_free wipes them first.
        EXPECT_EQ(seen, i == 0 ? 1U : 0U);
    }
}

}  // namespace probe_controls_test
