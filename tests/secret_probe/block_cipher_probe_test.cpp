// AES-CBC, AES-ECB and Triple-DES decryptions through a session against two simulated HSMs:
// the plaintext comes back without a copy left in a freed block, from the HSM's answer to the
// caller's output.
#include "secret_probe/freed_block_probe.hpp"
#include "secret_probe/paused_sim.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "integration/sim_session_fixture.hpp"
#include "session/lifecycle/session_keys.hpp"
#include "session/mechanisms/cipher/aes_block_ciphers.hpp"
#include "session/mechanisms/cipher/des3_block_ciphers.hpp"
#include "sim/object_store.hpp"

namespace velmora::integration {
namespace block_cipher_probe_test {

namespace probe = test::probe;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Three blocks of text no other bytes of the run hold.
constexpr std::array<std::uint8_t, 48> kPlain = {
    0x9d, 0x41, 0xe2, 0x07, 0xc3, 0x5a, 0x18, 0xf6, 0x2b, 0x8e, 0x74, 0xd1, 0x36, 0xa9, 0x5f, 0x02,
    0xe8, 0x13, 0x7c, 0xb4, 0x61, 0xdf, 0x0a, 0x95, 0x4e, 0xc2, 0x37, 0x88, 0xfb, 0x26, 0x59, 0xa0,
    0x1d, 0x6b, 0xf4, 0x83, 0x3e, 0xc7, 0x90, 0x05, 0xba, 0x52, 0xe1, 0x2c, 0x77, 0x9f, 0x48, 0xd3};
const Bytes kAesKey(16, 0x2b);
// The bytes follow 0x5a ^ (i * 13), cut to eight bits: i = 0 gives 0x5a, i = 8 gives 0x32 and i =
// 16 gives 0x8a. The three 8-byte parts therefore differ, and Triple-DES runs with three distinct
// keys.
const Bytes kDes3Key = [] {
    Bytes key(24);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5a ^ (i * 13));
    return key;
}();
const std::array<std::uint8_t, 16> kIv16 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Encrypts kPlain with OpenSSL alone, so the ciphertext the session has to decrypt does not come
// from the code under test. An empty `iv` is passed on as null, which is what the ECB cases use. A
// failed fetch, init, update or final step comes back as nullopt.
std::optional<Bytes> encrypted(const char* name, const Bytes& key, std::span<const std::uint8_t> iv, bool padding) {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                   EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!cipher || EVP_EncryptInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data()) != 1) {
        return std::nullopt;
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // Leaves room beyond the text for the padding block. The 48 bytes stay 48 without padding, as
    // they are a multiple of both block sizes; with padding they become 64 under AES and 56 under
    // Triple-DES. The resize below cuts the buffer to what was written.
    Bytes out(kPlain.size() + 32);
    int n = 0;
    int tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, kPlain.data(), static_cast<int>(kPlain.size())) != 1) return std::nullopt;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// An output of either form, as bytes to compare.
std::span<const std::uint8_t> bytes_of(const Bytes& out) { return out; }
std::span<const std::uint8_t> bytes_of(const secret_alloc::SecretVec& out) { return out.as_slice(); }

enum class Mech { AesCbc, AesEcb, Des3Cbc, Des3Ecb };

class BlockCipherProbe : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        // A failed start leaves SetUp here, before the cluster pointer is dereferenced below.
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}, sim::testing::quick_session_hooks(),
                                              R"({"validate_key_at_init": false})"));
        probe::pause_simulated_hsms(*cluster_);
    }

    // A session key on node 0 holding `secret`.
    session::HsmKey secret_key(std::uint64_t handle, std::uint32_t key_type, const Bytes& secret) {
        // The object in the node's store and the session's key are tied together only by `handle`,
        // so both must be given the same one, and each key of a test needs its own.
        sim::SimObject object{.handle = handle, .object_class = sim::kClassSecretKey, .key_type = key_type};
        (void)cluster_->store(0).restore(std::move(object), nullptr, secret);
        auto key = *session::create_ephemeral_key(handle, members_[0], std::nullopt).ephemeral();
        rt_.run(session::track_session_key(session_->internal(), key));
        return key;
    }

    // The copies of the plaintext freed while the context decrypts `cipher` in one update
    // and a final step, and the caller drops what it was handed; `outcome` tells how it went.
    template <class Context>
    std::size_t copies_while_decrypting(Context context, const Bytes& cipher, std::string& outcome, std::string& stacks) {
        const std::span<const std::uint8_t> plain(kPlain);
        // Each 16-byte block is a needle of its own, so a freed buffer that held just one block of
        // the text is counted too. The whole 48 bytes as a single needle would miss it.
        probe::arm({plain.subspan(0, 16), plain.subspan(16, 16), plain.subspan(32, 16)});
        {
            // Everything but the last 16 bytes goes through update and the rest through the final
            // step: 48 + 16 for padded AES, 40 + 16 for padded Triple-DES, 32 + 16 without
            // padding. The ciphertext must hold at least 16 bytes.
            auto first = rt_.run(context->update(Bytes(cipher.begin(), cipher.end() - 16)), kLongWait);
            auto last = rt_.run(context->finalize_with_data(std::span(cipher).last(16)), kLongWait);
            // Declared after `first` and `last`, so it ends before they are destroyed. What this
            // check allocates for itself is wiped and not counted, while the outputs handed to the
            // caller are freed with counting on again.
            const probe::Pause pause;
            if (!first || !last) {
                outcome = !first ? first.error().display() : last.error().display();
            } else {
                Bytes got;
                // The update may succeed and still carry no output, so its inner value is tested
                // before it is read; the final step's output is used directly.
                if (*first) got.assign(bytes_of(**first).begin(), bytes_of(**first).end());
                got.insert(got.end(), bytes_of(*last).begin(), bytes_of(*last).end());
                outcome = std::ranges::equal(got, kPlain) ? "the plaintext" : "another output";
                OPENSSL_cleanse(got.data(), got.size());
            }
        }
        // Dropped before the count is read, so that buffers the context still owns are given back
        // while the probe is armed.
        context.reset();
        const std::size_t seen = probe::hits();
        stacks = probe::hit_stacks();
        // The controls show that a zero count means no copies rather than a blind probe. They have
        // to run before disarm, which erases the needles, and they do not alter the count already
        // taken.
        EXPECT_TRUE(probe::seen_when_left_behind(plain)) << "control: the plaintext, left behind";
        EXPECT_TRUE(probe::seen_when_left_behind(plain.subspan(32, 16))) << "control: its last block, left behind";
        probe::disarm();
        return seen;
    }
};

TEST_F(BlockCipherProbe, ADecryptionLeavesNoCopyOfItsPlaintext) {
    const auto aes = secret_key(0x20301, sim::kKeyTypeAes, kAesKey);
    const auto des3 = secret_key(0x20302, sim::kKeyTypeDes3, kDes3Key);
    const std::span<const std::uint8_t> iv16(kIv16);
    // DES works on 8-byte blocks, so its CBC mode takes an IV of 8 bytes, here the first half of
    // the AES one.
    const std::span<const std::uint8_t> iv8 = iv16.first(8);
    const struct {
        const char* name;
        Mech mech;
        const char* openssl_name;
        bool padding;
    } cases[] = {
        {"AES-CBC", Mech::AesCbc, "AES-128-CBC", false},
        {"AES-CBC padded", Mech::AesCbc, "AES-128-CBC", true},
        {"AES-ECB padded", Mech::AesEcb, "AES-128-ECB", true},
        {"DES3-CBC", Mech::Des3Cbc, "DES-EDE3-CBC", false},
        {"DES3-ECB padded", Mech::Des3Ecb, "DES-EDE3-ECB", true},
    };
    // Each case arms the probe anew, so its count starts from zero and a leak in one case is not
    // charged to the next. The ciphertext and the context are made before that arming.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string outcome;
        std::string stacks;
        std::size_t seen = 0;
        switch (c.mech) {
            case Mech::AesCbc: {
                const auto cipher = encrypted(c.openssl_name, kAesKey, iv16, c.padding);
                ASSERT_TRUE(cipher.has_value());
                auto context = rt_.run(session::aes_cbc_decrypt(session_, aes, kIv16, c.padding), kLongWait);
                ASSERT_TRUE(context.has_value()) << context.error().display();
                seen = copies_while_decrypting(std::move(*context), *cipher, outcome, stacks);
                break;
            }
            case Mech::AesEcb: {
                const auto cipher = encrypted(c.openssl_name, kAesKey, {}, c.padding);
                ASSERT_TRUE(cipher.has_value());
                auto context = rt_.run(session::aes_ecb_decrypt(session_, aes, c.padding), kLongWait);
                ASSERT_TRUE(context.has_value()) << context.error().display();
                seen = copies_while_decrypting(std::move(*context), *cipher, outcome, stacks);
                break;
            }
            case Mech::Des3Cbc: {
                const auto cipher = encrypted(c.openssl_name, kDes3Key, iv8, c.padding);
                ASSERT_TRUE(cipher.has_value());
                // The session call takes its own IV type, so the 8 bytes are copied into it;
                // OpenSSL was given the same bytes above.
                session::Des3CbcIv iv{};
                std::copy(iv8.begin(), iv8.end(), iv.begin());
                auto context = rt_.run(session::des3_cbc_decrypt(session_, des3, iv, c.padding), kLongWait);
                ASSERT_TRUE(context.has_value()) << context.error().display();
                seen = copies_while_decrypting(std::move(*context), *cipher, outcome, stacks);
                break;
            }
            case Mech::Des3Ecb: {
                const auto cipher = encrypted(c.openssl_name, kDes3Key, {}, c.padding);
                ASSERT_TRUE(cipher.has_value());
                auto context = rt_.run(session::des3_ecb_decrypt(session_, des3, c.padding), kLongWait);
                ASSERT_TRUE(context.has_value()) << context.error().display();
                seen = copies_while_decrypting(std::move(*context), *cipher, outcome, stacks);
                break;
            }
        }
        // Checked along with the count, since a decryption that failed early would leave no copies
        // either. On failure `outcome` holds the error's text, which then shows in the mismatch.
        EXPECT_EQ(outcome, "the plaintext");
        EXPECT_EQ(seen, 0U) << stacks;
    }
}

}  // namespace block_cipher_probe_test
}  // namespace velmora::integration
