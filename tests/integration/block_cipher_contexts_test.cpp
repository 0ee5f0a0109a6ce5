// AES-CBC, AES-ECB and Triple-DES contexts through a session against two simulated HSMs:
// the NIST SP 800-38A vectors, long streams cut across the request limit checked against
// OpenSSL, bad padding after the last request, and Triple-DES under the HSM's usage limit.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "session/lifecycle/session_keys.hpp"
#include "session/mechanisms/cipher/aes_block_ciphers.hpp"
#include "session/mechanisms/cipher/des3_block_ciphers.hpp"
#include "session/records/hsm_key.hpp"
#include "sim/object_store.hpp"
#include "sim/usage_limits.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace block_cipher_contexts_test {

using session::CipherBytes;
using test_support::IsError;
namespace level = spdlog::level;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

CipherBytes hex(std::string_view h) {
    CipherBytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}
CipherBytes filler(std::size_t n, std::uint8_t seed) {
    CipherBytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed ^ (i * 13) ^ (i >> 7));
    return b;
}

// SP 800-38A: the plaintext of F.1 and F.2, the keys and the IV.
const CipherBytes kPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
    "ad2b417be66c3710");
const CipherBytes kKey128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
const CipherBytes kKey256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const CipherBytes kIv38A = hex("000102030405060708090a0b0c0d0e0f");
const CipherBytes kDes3Key = filler(24, 0x5A);

std::optional<CipherBytes> openssl(const char* name, const CipherBytes& key, const CipherBytes& iv, const CipherBytes& in,
                                   bool encrypt, bool padding) {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                   EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!cipher || EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                     encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    CipherBytes out(in.size() + 32);
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

enum class Mech { AesCbc, AesEcb, Des3Cbc, Des3Ecb };

class BlockCipherContexts : public sim::testing::SimSessionSuite {
protected:
    void start(const std::string& options = {}, std::shared_ptr<sim::UsageLimits> limits = nullptr) {
        sim::SimCluster::Options cluster_options{
            .nodes = 2, .configure = [limits](std::size_t node, sim::SimNodeConfig& c) {
                if (node != 0 || !limits) return;
                c.sym.usage_limits = limits;
                // A re-created key starts its usage afresh.
                c.keys.on_masked_insert = [limits](std::uint64_t h) { limits->reset(h); };
            }};
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(cluster_options), sim::testing::quick_session_hooks(), options));
    }

    // A session key on node 0 holding `secret`.
    session::HsmKey secret_key(std::uint64_t handle, std::uint32_t key_type, const CipherBytes& secret,
                               sim::Attributes attributes = {}) {
        sim::SimObject object{
            .handle = handle, .object_class = sim::kClassSecretKey, .key_type = key_type, .attributes = std::move(attributes)};
        (void)cluster_->store(0).restore(std::move(object), nullptr, secret);
        auto key = *session::create_ephemeral_key(handle, members_[0], std::nullopt).ephemeral();
        rt_.run(session::track_session_key(session_->internal(), key));
        return key;
    }

    // Any context of the four mechanisms, behind one face for the tests; a decryption's
    // output, in secret memory, is copied out to compare.
    static CipherBytes plain_of(CipherBytes out) { return out; }
    static CipherBytes plain_of(const secret_alloc::SecretVec& out) {
        return CipherBytes(out.as_slice().begin(), out.as_slice().end());
    }
    struct Driven {
        std::function<std::expected<std::optional<CipherBytes>, std::string>(CipherBytes)> update;
        std::function<std::expected<CipherBytes, std::string>(CipherBytes)> final_with;
    };
    template <class Ctx>
    Driven drive(std::shared_ptr<Ctx> ctx) {
        Driven d;
        d.update = [this, ctx](CipherBytes piece) -> std::expected<std::optional<CipherBytes>, std::string> {
            auto r = rt_.run((*ctx)->update(std::move(piece)), kLongWait);
            if (!r) return std::unexpected(r.error().display());
            if (!*r) return std::optional<CipherBytes>();
            return plain_of(std::move(**r));
        };
        d.final_with = [this, ctx](CipherBytes rest) -> std::expected<CipherBytes, std::string> {
            auto r = rt_.run((*ctx)->finalize_with_data(rest), kLongWait);
            if (!r) return std::unexpected(r.error().display());
            return plain_of(std::move(*r));
        };
        return d;
    }
    static Driven failed(const std::string& why) {
        ADD_FAILURE() << "set-up failed: " << why;
        return {};
    }
    // The set-up's context behind the common face, or a failure.
    template <class Setup>
    Driven opened(Setup setup) {
        auto r = rt_.run(std::move(setup), kLongWait);
        if (!r) return failed(r.error().display());
        return drive(std::make_shared<typename decltype(r)::value_type>(std::move(*r)));
    }
    Driven open(Mech mech, const session::HsmKey& key, bool encrypt, bool padding, const CipherBytes& iv) {
        switch (mech) {
            case Mech::AesCbc: {
                session::AesCbcIv block{};
                std::copy(iv.begin(), iv.end(), block.begin());
                return encrypt ? opened(session::aes_cbc_encrypt(session_, key, block, padding))
                               : opened(session::aes_cbc_decrypt(session_, key, block, padding));
            }
            case Mech::AesEcb:
                return encrypt ? opened(session::aes_ecb_encrypt(session_, key, padding))
                               : opened(session::aes_ecb_decrypt(session_, key, padding));
            case Mech::Des3Cbc: {
                session::Des3CbcIv block{};
                std::copy(iv.begin(), iv.end(), block.begin());
                return encrypt ? opened(session::des3_cbc_encrypt(session_, key, block, padding))
                               : opened(session::des3_cbc_decrypt(session_, key, block, padding));
            }
            case Mech::Des3Ecb:
                return encrypt ? opened(session::des3_ecb_encrypt(session_, key, padding))
                               : opened(session::des3_ecb_decrypt(session_, key, padding));
        }
        return {};
    }

    // Feeds `input` in pieces of the given sizes (cycling), the rest in the final step.
    std::expected<CipherBytes, std::string> run_stream(Driven d, const CipherBytes& input,
                                                       const std::vector<std::size_t>& pieces) {
        CipherBytes out;
        std::size_t at = 0;
        for (std::size_t i = 0; at < input.size(); ++i) {
            const std::size_t n = std::min(pieces[i % pieces.size()], input.size() - at);
            if (at + n == input.size()) break;  // the last piece goes with the final step
            auto r = d.update(CipherBytes(input.begin() + static_cast<std::ptrdiff_t>(at),
                                          input.begin() + static_cast<std::ptrdiff_t>(at + n)));
            if (!r) return std::unexpected(r.error());
            if (*r) out.insert(out.end(), (*r)->begin(), (*r)->end());
            at += n;
        }
        auto last = d.final_with(CipherBytes(input.begin() + static_cast<std::ptrdiff_t>(at), input.end()));
        if (!last) return std::unexpected(last.error());
        out.insert(out.end(), last->begin(), last->end());
        return out;
    }
};

TEST_F(BlockCipherContexts, AesMatchesTheSp800_38aVectors) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key128 = secret_key(0x20201, sim::kKeyTypeAes, kKey128);
    const auto key256 = secret_key(0x20202, sim::kKeyTypeAes, kKey256);
    const struct {
        const char* name;  // the section of SP 800-38A
        Mech mech;
        const session::HsmKey* key;
        CipherBytes iv;
        CipherBytes cipher;
    } vectors[] = {
        {"F.1.1 ECB-AES128", Mech::AesEcb, &key128, {},
         hex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e"
             "8ad3f8223207104725dd4")},
        {"F.1.5 ECB-AES256", Mech::AesEcb, &key256, {},
         hex("f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f"
             "9f3ff067d8d8f9e24ecc7")},
        {"F.2.1 CBC-AES128", Mech::AesCbc, &key128, kIv38A,
         hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681"
             "fac09120eca307586e1a7")},
        {"F.2.5 CBC-AES256", Mech::AesCbc, &key256, kIv38A,
         hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39"
             "be9fcda6c19078c6a9d1b")},
    };
    for (const auto& v : vectors) {
        // Whole, block by block, and in pieces that split the blocks.
        for (const std::vector<std::size_t>& pieces : {std::vector<std::size_t>{64}, {16}, {5, 27}}) {
            SCOPED_TRACE(fmt::format("{} in pieces of {}", v.name, fmt::join(pieces, ",")));
            auto enc = run_stream(open(v.mech, *v.key, true, false, v.iv), kPlain, pieces);
            ASSERT_TRUE(enc.has_value()) << enc.error();
            EXPECT_EQ(*enc, v.cipher);
            auto dec = run_stream(open(v.mech, *v.key, false, false, v.iv), v.cipher, pieces);
            ASSERT_TRUE(dec.has_value()) << dec.error();
            EXPECT_EQ(*dec, kPlain);
        }
    }
}

// Streams longer than one request, in pieces that straddle the request limit, both ways,
// with and without padding: OpenSSL's one-shot result, and back again.
TEST_F(BlockCipherContexts, LongStreamsEqualOpenSslBothWays) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto aes = secret_key(0x20203, sim::kKeyTypeAes, kKey256);
    const auto des3 = secret_key(0x20204, sim::kKeyTypeDes3, kDes3Key);
    const CipherBytes des3_iv = filler(8, 0x77);
    const struct {
        const char* name;
        Mech mech;
        const session::HsmKey* key;
        const char* openssl_name;
        const CipherBytes* secret;
        CipherBytes iv;
        bool padding;
        std::size_t length;
    } cases[] = {
        {"AES-CBC", Mech::AesCbc, &aes, "AES-256-CBC", &kKey256, kIv38A, false, 40000},
        {"AES-CBC padded", Mech::AesCbc, &aes, "AES-256-CBC", &kKey256, kIv38A, true, 40003},
        {"AES-ECB", Mech::AesEcb, &aes, "AES-256-ECB", &kKey256, {}, false, 40000},
        {"AES-ECB padded", Mech::AesEcb, &aes, "AES-256-ECB", &kKey256, {}, true, 32576},
        {"DES3-CBC", Mech::Des3Cbc, &des3, "DES-EDE3-CBC", &kDes3Key, des3_iv, false, 40000},
        {"DES3-CBC padded", Mech::Des3Cbc, &des3, "DES-EDE3-CBC", &kDes3Key, des3_iv, true, 40005},
        {"DES3-ECB", Mech::Des3Ecb, &des3, "DES-EDE3-ECB", &kDes3Key, {}, false, 40000},
        {"DES3-ECB padded", Mech::Des3Ecb, &des3, "DES-EDE3-ECB", &kDes3Key, {}, true, 16288},
    };
    const std::vector<std::size_t> pieces{16271, 17, 16300, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CipherBytes plain = filler(c.length, 0x3C);
        const auto expected = openssl(c.openssl_name, *c.secret, c.iv, plain, true, c.padding);
        ASSERT_TRUE(expected.has_value());
        auto enc = run_stream(open(c.mech, *c.key, true, c.padding, c.iv), plain, pieces);
        ASSERT_TRUE(enc.has_value()) << enc.error();
        EXPECT_EQ(*enc, *expected);
        auto dec = run_stream(open(c.mech, *c.key, false, c.padding, c.iv), *expected, {40000});
        ASSERT_TRUE(dec.has_value()) << dec.error();
        EXPECT_EQ(*dec, plain);
    }
}

TEST_F(BlockCipherContexts, BadPaddingAfterTheLastRequestIsOneUniformError) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto aes = secret_key(0x20205, sim::kKeyTypeAes, kKey128);
    const auto des3 = secret_key(0x20206, sim::kKeyTypeDes3, kDes3Key);
    const CipherBytes des3_iv = filler(8, 0x21);
    const std::string invalid = "The input data to the cryptographic operation was invalid.";
    const struct {
        const char* name;
        Mech mech;
        const session::HsmKey* key;
        const char* openssl_name;
        const CipherBytes* secret;
        CipherBytes iv;
        std::size_t block;
    } cases[] = {
        {"AES-CBC", Mech::AesCbc, &aes, "AES-128-CBC", &kKey128, kIv38A, 16},
        {"AES-ECB", Mech::AesEcb, &aes, "AES-128-ECB", &kKey128, {}, 16},
        {"DES3-CBC", Mech::Des3Cbc, &des3, "DES-EDE3-CBC", &kDes3Key, des3_iv, 8},
        {"DES3-ECB", Mech::Des3Ecb, &des3, "DES-EDE3-ECB", &kDes3Key, {}, 8},
    };
    for (const auto& c : cases) {
        // Last bytes of the plaintext: zero, beyond the block, unequal padding bytes.
        for (const CipherBytes& tail : {CipherBytes{0x00}, CipherBytes{static_cast<std::uint8_t>(c.block + 1)},
                                        CipherBytes{0x03, 0x02, 0x03}}) {
            SCOPED_TRACE(fmt::format("{} ending in {:02x}", c.name, fmt::join(tail, "")));
            CipherBytes plain = filler(3 * c.block, 0x10);
            std::copy(tail.begin(), tail.end(), plain.end() - static_cast<std::ptrdiff_t>(tail.size()));
            const auto cipher = openssl(c.openssl_name, *c.secret, c.iv, plain, true, false);
            ASSERT_TRUE(cipher.has_value());
            auto dec = run_stream(open(c.mech, *c.key, false, true, c.iv), *cipher, {c.block});
            ASSERT_FALSE(dec.has_value());
            EXPECT_EQ(dec.error(), invalid);
        }
    }
}

// A final step whose input does not end on a block is a bad length for every mechanism
// and direction that cannot pad it, and sends nothing more.
TEST_F(BlockCipherContexts, AnUnalignedFinalIsABadLengthAndSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto aes = secret_key(0x20215, sim::kKeyTypeAes, kKey128);
    const auto des3 = secret_key(0x20216, sim::kKeyTypeDes3, kDes3Key);
    const std::string bad_length = "The input data to a cryptographic operation has a bad length.";
    const struct {
        const char* name;
        Mech mech;
        const session::HsmKey* key;
        bool encrypt;
        bool padding;
        CipherBytes iv;
        std::size_t block;
    } cases[] = {
        {"AES-CBC encryption", Mech::AesCbc, &aes, true, false, kIv38A, 16},
        {"AES-CBC decryption", Mech::AesCbc, &aes, false, false, kIv38A, 16},
        {"AES-CBC padded decryption", Mech::AesCbc, &aes, false, true, kIv38A, 16},
        {"AES-ECB encryption", Mech::AesEcb, &aes, true, false, {}, 16},
        {"AES-ECB padded decryption", Mech::AesEcb, &aes, false, true, {}, 16},
        {"DES3-CBC encryption", Mech::Des3Cbc, &des3, true, false, filler(8, 0x21), 8},
        {"DES3-CBC padded decryption", Mech::Des3Cbc, &des3, false, true, filler(8, 0x21), 8},
        {"DES3-ECB encryption", Mech::Des3Ecb, &des3, true, false, {}, 8},
        {"DES3-ECB decryption", Mech::Des3Ecb, &des3, false, false, {}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = open(c.mech, *c.key, c.encrypt, c.padding, c.iv);
        ASSERT_TRUE(d.update);
        ASSERT_TRUE(d.update(filler(2 * c.block, 0x30)).has_value());
        const std::size_t sent = cluster_->sym(0).operations().size();
        auto last = d.final_with(filler(5, 0x31));
        ASSERT_FALSE(last.has_value());
        EXPECT_EQ(last.error(), bad_length);
        EXPECT_EQ(cluster_->sym(0).operations().size(), sent);
    }
}

// With key reuse on, a key the HSM refuses for its usage is reset and the same command
// sent again; never more resets than refusals, and the stream is still right.
TEST_F(BlockCipherContexts, TripleDesUnderAUsageLimitResetsTheKeyOnlyWhenRefused) {
    auto limits = std::make_shared<sim::UsageLimits>(2);
    // The set-up's probe would count as a use too: the cluster skips it here.
    ASSERT_NO_FATAL_FAILURE(start(R"({"triple_des_key_reuse": true, "validate_key_at_init": false})", limits));
    constexpr std::uint64_t kHandle = 0x20207;
    const auto key = secret_key(kHandle, sim::kKeyTypeDes3, kDes3Key);
    const CipherBytes iv = filler(8, 0x44);
    const CipherBytes plain = filler(40000, 0x61);
    const auto expected = openssl("DES-EDE3-CBC", kDes3Key, iv, plain, true, true);
    ASSERT_TRUE(expected.has_value());
    for (int round = 0; round < 3; ++round) {
        auto enc = run_stream(open(Mech::Des3Cbc, key, true, true, iv), plain, {16272});
        ASSERT_TRUE(enc.has_value()) << enc.error();
        EXPECT_EQ(*enc, *expected);
    }
    // Nine commands against a limit of two: refused and reset in between, one reset each.
    EXPECT_GE(limits->refusals(kHandle), 3U);
    EXPECT_EQ(limits->resets(kHandle), limits->refusals(kHandle));
}

TEST_F(BlockCipherContexts, TripleDesWithoutKeyReuseIsExhaustedAtTheLimit) {
    auto limits = std::make_shared<sim::UsageLimits>(2);
    ASSERT_NO_FATAL_FAILURE(start(R"({"validate_key_at_init": false})", limits));
    constexpr std::uint64_t kHandle = 0x20208;
    const auto key = secret_key(kHandle, sim::kKeyTypeDes3, kDes3Key);
    const struct {
        const char* name;
        Mech mech;
        bool encrypt;
    } cases[] = {{"CBC encryption", Mech::Des3Cbc, true},
                 {"CBC decryption", Mech::Des3Cbc, false},
                 {"ECB encryption", Mech::Des3Ecb, true},
                 {"ECB decryption", Mech::Des3Ecb, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_stream(open(c.mech, key, c.encrypt, false, filler(8, 1)), filler(24, 2), {8});
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), "Too many operations requested for the current key.");
    }
    EXPECT_EQ(limits->resets(kHandle), 0U);
}

// Every Triple-DES command that succeeds counts for its connection, as any command does.
TEST_F(BlockCipherContexts, TripleDesSuccessesCountOnTheConnection) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"validate_key_at_init": false})"));
    const auto key = secret_key(0x2020B, sim::kKeyTypeDes3, kDes3Key);
    const auto successes = [&] {
        auto metrics = members_[0]->get_connection_metrics();
        EXPECT_TRUE(metrics.has_value());
        return metrics ? (*metrics)->success_count() : std::size_t{0};
    };
    const std::size_t before = successes();
    for (const Mech mech : {Mech::Des3Cbc, Mech::Des3Ecb}) {
        auto enc = run_stream(open(mech, key, true, true, filler(8, 3)), filler(40000, 4), {40000});
        ASSERT_TRUE(enc.has_value()) << enc.error();
    }
    EXPECT_GE(successes(), before + 6) << "three commands a stream";
}

// Through the session's operations: which set-ups ask whether the key is on enough HSMs,
// and which ask the HSM whether the key may be used that way.
TEST_F(BlockCipherContexts, SetUpsCheckTheKeyAsTheirKindAsks) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"validate_key_at_init": false})"));
    constexpr std::uint64_t kAesHandle = 0x40021;
    constexpr std::uint64_t kDes3Handle = 0x40022;
    // Persistent keys that only node 0 holds.
    (void)cluster_->store(0).restore({.handle = kAesHandle, .object_class = sim::kClassSecretKey, .key_type = sim::kKeyTypeAes},
                                     nullptr, kKey128);
    (void)cluster_->store(0).restore(
        {.handle = kDes3Handle, .object_class = sim::kClassSecretKey, .key_type = sim::kKeyTypeDes3}, nullptr, kDes3Key);
    const auto aes = rt_.run(session::create_persistent_key(kAesHandle, members_[0], std::nullopt));
    const auto des3 = rt_.run(session::create_persistent_key(kDes3Handle, members_[0], std::nullopt));
    const session::AesCbcIv iv16{};
    const session::Des3CbcIv iv8{};
    auto& s = *session_;
    const auto text = [](std::uint64_t handle) {
        return fmt::format("Key {} does not meet the availability requirements - The key must be available on at least 2 "
                           "HSMs before being used.",
                           handle);
    };
    const auto outcome = [&](auto setup) -> std::string {
        auto r = rt_.run(std::move(setup), kLongWait);
        return r ? std::string("ready") : r.error().display();
    };
    EXPECT_EQ(outcome(s.aes_cbc_encrypt(aes, iv16)), "ready");
    EXPECT_EQ(outcome(s.aes_cbc_pad_decrypt(aes, iv16)), "ready");
    EXPECT_EQ(outcome(s.aes_ecb_pad_decrypt(aes)), "ready");
    EXPECT_EQ(outcome(s.aes_ecb_encrypt(aes)), text(kAesHandle));
    EXPECT_EQ(outcome(s.aes_ecb_pad_encrypt(aes)), text(kAesHandle));
    EXPECT_EQ(outcome(s.des3_ecb_encrypt(des3)), text(kDes3Handle));
    EXPECT_EQ(outcome(s.des3_ecb_pad_decrypt(des3)), text(kDes3Handle));
    EXPECT_EQ(outcome(s.des3_cbc_pad_encrypt(des3, iv8)), text(kDes3Handle));
    EXPECT_EQ(outcome(s.des3_cbc_decrypt(des3, iv8)), text(kDes3Handle));
}

TEST_F(BlockCipherContexts, WithValidationAtInitAKeyThatMayNotEncryptIsRefusedAtSetUp) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"validate_key_at_init": true})"));
    // Encrypt attribute off, decrypt left on.
    const sim::Attributes decrypt_only = {{0x104, std::uint64_t{0}}};
    const auto aes = secret_key(0x20209, sim::kKeyTypeAes, kKey128, decrypt_only);
    const auto des3 = secret_key(0x2020A, sim::kKeyTypeDes3, kDes3Key, decrypt_only);
    auto& s = *session_;
    const auto kind = [&](auto setup) -> std::optional<session::CipherSetupErrorKind> {
        auto r = rt_.run(std::move(setup), kLongWait);
        if (r) return std::nullopt;
        return r.error().kind();
    };
    using K = session::CipherSetupErrorKind;
    EXPECT_EQ(kind(s.aes_cbc_encrypt(aes, session::AesCbcIv{})), K::KeyUsage);
    EXPECT_EQ(kind(s.aes_ecb_pad_encrypt(aes)), K::KeyUsage);
    EXPECT_EQ(kind(s.des3_cbc_encrypt(des3, session::Des3CbcIv{})), K::KeyUsage);
    EXPECT_EQ(kind(s.des3_ecb_pad_encrypt(des3)), K::KeyUsage);
    EXPECT_EQ(kind(s.aes_cbc_decrypt(aes, session::AesCbcIv{})), std::nullopt);
    EXPECT_EQ(kind(s.aes_ecb_decrypt(aes)), std::nullopt);
    EXPECT_EQ(kind(s.des3_cbc_pad_decrypt(des3, session::Des3CbcIv{})), std::nullopt);
    EXPECT_EQ(kind(s.des3_ecb_decrypt(des3)), std::nullopt);
}

}  // namespace block_cipher_contexts_test
}  // namespace velmora::integration
