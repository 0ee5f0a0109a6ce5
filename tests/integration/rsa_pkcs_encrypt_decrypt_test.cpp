// RSA PKCS#1 v1.5 encryption and decryption through the session on two simulated HSMs, for
// 2048-, 3072- and 4096-bit keys: what OpenSSL encrypts with the key's public half decrypts
// through the session, and what the session encrypts OpenSSL decrypts. Messages too long,
// keys without the usage and ciphertexts that do not decrypt are refused as they must be.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/operation_error_blocks.hpp"
#include "ecdsa_keys.hpp"
#include "rsa_cipher_stream_driver.hpp"
#include "rsa_keys.hpp"
#include "session/mechanisms/cipher/rsa_pkcs_cipher_streams.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace rsa_pkcs_encrypt_decrypt_test {

using boost::asio::awaitable;
using ecdsa_keys::Bytes;
using ecdsa_keys::split;
using rsa_cipher_stream_driver::drive;
using rsa_cipher_stream_driver::Outcome;
using rsa_cipher_stream_driver::shape_of;
using rsa_keys::openssl_pkcs1;
using rsa_keys::Pkcs1Op;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Set to 0 in a key's attributes, these two take away its right to encrypt or decrypt;
// AKeyWithoutTheUsageIsRefused relies on them.
constexpr std::uint32_t kAttrEncrypt = 0x104;
constexpr std::uint32_t kAttrDecrypt = 0x105;
constexpr std::array<unsigned, 3> kSizes{2048, 3072, 4096};

// Repeatable bytes that wrap modulo 256: index 29 gives 0xFB and index 30 gives 0x02. The step is
// odd, so the pattern repeats only after 256 bytes.
Bytes message_of(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0x30 + i * 7);
    return out;
}

// Through the session's interface.
awaitable<Outcome> decrypt(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, std::vector<Bytes> pieces) {
    // Set-up is awaited first and its result handed on unchecked, so a key refused at this point
    // shows up in the outcome's `setup` and not as a failed test.
    auto streams = co_await s->decrypt(std::move(key));
    co_return co_await drive(std::move(streams), std::move(pieces));
}
// The mirror of decrypt(): parameters are held by value in the coroutine frame, so the caller's
// copies need not outlive the wait.
awaitable<Outcome> encrypt(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, std::vector<Bytes> pieces) {
    auto streams = co_await s->encrypt(std::move(key));
    co_return co_await drive(std::move(streams), std::move(pieces));
}

// The answers of a run without errors: one "ok" for each piece and "ok:out" for the end, which
// brings the output. oks(3) gives "ok", "ok", "ok", "ok:out".
std::vector<std::string> oks(std::size_t pieces) {
    std::vector<std::string> out(pieces, "ok");
    out.push_back("ok:out");
    return out;
}

// The cluster is started by each test and not by SetUp, since some need other options and one
// needs two clusters in turn.
class RsaPkcsEncryptDecryptTest : public sim::testing::SimSessionSuite {
protected:
    // `options`: the cluster's options. A cluster already running is stopped first.
    void start(const std::string& options = {}) {
        // Looking the keys up before anything is started makes a missing key fail at once, and
        // lets pair() use them without a null check.
        for (const unsigned bits : kSizes) ASSERT_NE(rsa_keys::rsa_key(bits), nullptr);
        // Users are released before what they use, ending with the cluster. On the first start of
        // a test there is nothing to release.
        session_.reset();
        members_ = {};
        provider_.reset();
        cluster_.reset();
        ASSERT_NO_FATAL_FAILURE(
            start_session(sim::SimCluster::Options{.nodes = 2}, sim::testing::quick_session_hooks(), options));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // The program's key of `bits` as a token pair on both nodes.
    sim::KeyPairHandles pair(unsigned bits, sim::Attributes pub = {}, sim::Attributes priv = {}) {
        // `pub` and `priv` are extra attributes for each half, such as a usage set to 0; left
        // empty, they override nothing.
        return rsa_keys::rsa_pair_on_both(*cluster_, rsa_keys::rsa_key(bits), std::move(pub), std::move(priv));
    }
    session::HsmKey key(std::uint64_t handle) { return ecdsa_keys::persistent_key(*cluster_, handle); }
    // The public half as the HSM's store holds it.
    std::shared_ptr<EVP_PKEY> public_of(const sim::KeyPairHandles& p) { return cluster_->store(0).evp_pkey(p.public_handle); }
    // The simulated HSM gives its private key out through the store, which is what lets OpenSSL
    // check the session's ciphertexts.
    std::shared_ptr<EVP_PKEY> private_of(const sim::KeyPairHandles& p) { return cluster_->store(0).evp_pkey(p.private_handle); }

    // Adds up the operations with exactly this name on nodes 0 and 1, so the result does not
    // depend on which node served a request.
    std::size_t count_ops(const std::string& op) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->asym(i).operations()) n += o == op ? 1 : 0;
        }
        return n;
    }
    // Takes the handle of the private half; run_encrypt takes the public one.
    Outcome run_decrypt(std::uint64_t handle, std::vector<Bytes> pieces) {
        return rt_.run(decrypt(session_, key(handle), std::move(pieces)), kLongWait);
    }
    Outcome run_encrypt(std::uint64_t handle, std::vector<Bytes> pieces) {
        return rt_.run(encrypt(session_, key(handle), std::move(pieces)), kLongWait);
    }
};

TEST_F(RsaPkcsEncryptDecryptTest, EverySizeRoundTripsWithOpenSsl) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const unsigned bits : kSizes) {
        const std::size_t modulus = bits / 8;
        const auto p = pair(bits);
        // PKCS#1 v1.5 padding takes at least 11 bytes: two leading bytes, eight or more of filler
        // and a zero separator. The longest messages are thus 245, 373 and 501 bytes.
        for (const std::size_t length : {std::size_t{1}, std::size_t{100}, modulus - 11}) {
            // Three pieces show that the streams join the data before the HSM sees it.
            for (const std::size_t pieces : {std::size_t{1}, std::size_t{3}}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(length) + " bytes in " +
                             std::to_string(pieces) + " piece(s)");
                const auto message = message_of(length);

                // The filler is random, so the ciphertext differs from run to run and only its
                // decryption can be compared.
                const auto by_openssl = openssl_pkcs1(public_of(p).get(), Pkcs1Op::Encrypt, message);
                ASSERT_TRUE(by_openssl.has_value());
                const auto decrypted = run_decrypt(p.private_handle, split(*by_openssl, pieces));
                EXPECT_EQ(decrypted.setup, "ok");
                // The expected list counts on split returning exactly `pieces` entries, even for
                // the one-byte message cut in three.
                EXPECT_EQ(decrypted.answers, oks(pieces));
                EXPECT_EQ(decrypted.output, message);

                const auto encrypted = run_encrypt(p.public_handle, split(message, pieces));
                EXPECT_EQ(encrypted.setup, "ok");
                EXPECT_EQ(encrypted.answers, oks(pieces));
                ASSERT_TRUE(encrypted.output.has_value());
                // Whatever the message length, the ciphertext fills the modulus: 256, 384 or 512
                // bytes.
                EXPECT_EQ(encrypted.output->size(), modulus);
                EXPECT_EQ(openssl_pkcs1(private_of(p).get(), Pkcs1Op::Decrypt, *encrypted.output), message);
            }
        }
    }
}

// Without the key check at set-up the modulus is unknown: 512 bytes are the ceiling, and
// the HSM's answers are taken as they come.
TEST_F(RsaPkcsEncryptDecryptTest, WithoutTheKeyCheckAtSetUp) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"validate_key_at_init": false})"));
    const auto p = pair(2048);
    // 200 bytes stay below both the 512-byte ceiling and the 245 that the HSM can take with this
    // key, so neither refuses.
    const auto message = message_of(200);
    const auto by_openssl = openssl_pkcs1(public_of(p).get(), Pkcs1Op::Encrypt, message);
    ASSERT_TRUE(by_openssl.has_value());
    EXPECT_EQ(run_decrypt(p.private_handle, {*by_openssl}).output, message);
    const auto encrypted = run_encrypt(p.public_handle, {message});
    ASSERT_TRUE(encrypted.output.has_value());
    EXPECT_EQ(openssl_pkcs1(private_of(p).get(), Pkcs1Op::Decrypt, *encrypted.output), message);
    // A probe on either node would mean that set-up had checked the key after all.
    EXPECT_EQ(count_ops("rsa pkcs probe"), 0U);
}

TEST_F(RsaPkcsEncryptDecryptTest, MessagesTooLongAreRefusedBeforeAnyRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const unsigned bits : kSizes) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const std::size_t modulus = bits / 8;
        const auto p = pair(bits);
        // Neither piece is too long alone; their sum is one over the limit. For 2048 bits, 236 +
        // 10 = 246 against 245, so the running total is what gets checked: the first piece is
        // accepted and the second refused.
        const auto encrypted = run_encrypt(p.public_handle, {message_of(modulus - 20), message_of(10)});
        EXPECT_EQ(encrypted.answers, (std::vector<std::string>{"ok", "Data/DataLenRange"}));
        // For ciphertexts the limit is the modulus itself, with nothing taken off for padding.
        const auto decrypted = run_decrypt(p.private_handle, {message_of(modulus + 1)});
        EXPECT_EQ(decrypted.answers, std::vector<std::string>{"Data/DataLenRange"});
    }
    // The counts cover all three sizes, as the cluster is the same throughout the loop.
    EXPECT_EQ(count_ops("rsa pkcs encrypt"), 0U);
    EXPECT_EQ(count_ops("rsa pkcs decrypt"), 0U);
    // Both lines belong to the 2048-bit key: 256 - 11 = 245 for encryption and 256 for decryption.
    EXPECT_GE(logs_.count(spdlog::level::err, "Data length 246 for encrypt operation is larger than expected 245"), 1U);
    EXPECT_GE(logs_.count(spdlog::level::err, "Data length 257 for decrypt operation is larger than expected 256"), 1U);
}

// With the key check at set-up the HSM refuses the key there; without it, at the request.
TEST_F(RsaPkcsEncryptDecryptTest, AKeyWithoutTheUsageIsRefused) {
    for (const bool at_init : {true, false}) {
        SCOPED_TRACE(at_init ? "checked at set-up" : "not checked at set-up");
        // The second round replaces the first round's cluster, so the pair must be made again and
        // the operation counts begin anew.
        ASSERT_NO_FATAL_FAILURE(start(at_init ? std::string() : R"({"validate_key_at_init": false})"));
        // The public half loses encryption and the private half decryption, so both directions are
        // covered by one pair.
        const auto p = pair(2048, {{kAttrEncrypt, std::uint64_t{0}}}, {{kAttrDecrypt, std::uint64_t{0}}});
        // OpenSSL does not look at the HSM's attributes and still encrypts. The ciphertext is
        // therefore valid, and only the missing usage can cause the refusal.
        const auto ciphertext = openssl_pkcs1(public_of(p).get(), Pkcs1Op::Encrypt, message_of(16));
        ASSERT_TRUE(ciphertext.has_value());
        const auto decrypted = run_decrypt(p.private_handle, {*ciphertext});
        const auto encrypted = run_encrypt(p.public_handle, {message_of(16)});
        // The same error moves with the check: into `setup` when it runs there, otherwise after
        // the "ok" for the piece, once the end of the data triggers the request.
        if (at_init) {
            EXPECT_EQ(decrypted.setup, "KeyUsage/KeyFunctionNotPermitted");
            EXPECT_EQ(encrypted.setup, "KeyUsage/KeyFunctionNotPermitted");
        } else {
            EXPECT_EQ(decrypted.answers, (std::vector<std::string>{"ok", "KeyUsage/KeyFunctionNotPermitted"}));
            EXPECT_EQ(encrypted.answers, (std::vector<std::string>{"ok", "KeyUsage/KeyFunctionNotPermitted"}));
        }
        // This holds in the second round too: a request refused for its usage is not recorded as
        // an operation.
        EXPECT_EQ(count_ops("rsa pkcs encrypt") + count_ops("rsa pkcs decrypt"), 0U);
    }
}

// Whatever is wrong with a ciphertext, the answer and its log line are the same.
TEST_F(RsaPkcsEncryptDecryptTest, ACorruptedCiphertextGivesTheUniformError) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto p = pair(2048);
    // Kept intact, as the cases work on copies and the last check decrypts it again.
    auto good = openssl_pkcs1(public_of(p).get(), Pkcs1Op::Encrypt, message_of(32));
    ASSERT_TRUE(good.has_value());
    // None of the cases exceeds 256 bytes, so the session's length check lets them all through to
    // the HSM. The number one stays one under any RSA exponent and so cannot carry the padding;
    // 256 bytes of 0xFF are larger than a 2048-bit modulus; the short one is 255 bytes.
    const struct {
        const char* what;
        Bytes ciphertext;
    } cases[] = {
        {"last byte flipped", [&] { auto c = *good; c.back() ^= 0x01; return c; }()},
        {"first byte flipped", [&] { auto c = *good; c.front() ^= 0x80; return c; }()},
        {"the number one", [] { Bytes c(256, 0); c.back() = 1; return c; }()},
        {"above the modulus", Bytes(256, 0xFF)},
        {"one byte short", Bytes(good->begin(), good->end() - 1)},
    };
    // The expected line is built from the error's own text, so it holds no detail of what was
    // wrong with the ciphertext.
    const std::string uniform_line = "Rsa pkcs decrypt operation received firmware error: " +
                                     core::DataError(core::DataErrorKind::DataInvalid).display();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A flipped byte could, very rarely, still carry valid padding: OpenSSL says.
        if (openssl_pkcs1(private_of(p).get(), Pkcs1Op::Decrypt, c.ciphertext)) continue;
        // Earlier cases log the same line, so only the difference tells what this one added:
        // exactly one.
        const auto before = logs_.count(spdlog::level::err, uniform_line);
        const auto decrypted = run_decrypt(p.private_handle, {c.ciphertext});
        // The piece is accepted as it arrives; the error comes with the end of the data.
        EXPECT_EQ(decrypted.answers, (std::vector<std::string>{"ok", "Data/DataInvalid"}));
        EXPECT_EQ(logs_.count(spdlog::level::err, uniform_line), before + 1);
    }
    EXPECT_EQ(run_decrypt(p.private_handle, {*good}).output, message_of(32)) << "the key still decrypts";
}

}  // namespace rsa_pkcs_encrypt_decrypt_test
}  // namespace velmora::integration
