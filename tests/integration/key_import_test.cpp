// Keys made by OpenSSL imported through a session on two simulated HSMs: RSA private keys
// with and without their CRT components, RSA and EC public keys, EC and Ed25519 private
// keys and AES keys, each then used (or read back) and checked by OpenSSL; and the
// templates refused before anything reaches an HSM.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "codec/ecdsa_commands.hpp"
#include "codec/eddsa_commands.hpp"
#include "session/mechanisms/cipher/aes_block_ciphers.hpp"
#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"
#include "session/mechanisms/sign/ec/eddsa.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/wrap_derive/key_import.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/key_builders.hpp"
#include "session/records/key_operation_errors.hpp"
#include "sim/handler_wire.hpp"
#include "sim/handlers_refusals.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace key_import_test {

using boost::asio::awaitable;
using core::Attribute;
using core::OperationMode;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;
using PkeyOwner = std::shared_ptr<EVP_PKEY>;

// The wait handed to each rt_.run in these tests, whether it drives an import or an operation with
// the imported key.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
const Bytes kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kEd25519Params = {0x06, 0x03, 0x2B, 0x65, 0x70};

// Turns an error into short text such as "Attribute/IncompleteTemplate", which the refusal tests
// compare whole. The template arguments name the error classes error_shape is given to work with.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::AttributeTemplateError, core::ProviderError, core::SessionError,
                                     core::DeviceError, core::AuthenticationError>(e);
}

// Takes over the reference the OpenSSL generators return; the last copy of the pointer frees it. A
// null key gets through unharmed, since EVP_PKEY_free ignores null.
PkeyOwner own_key(EVP_PKEY* key) { return PkeyOwner(key, EVP_PKEY_free); }

// Returns the number as big-endian bytes without leading zeros, so a value whose top byte happens
// to be zero comes out shorter than its nominal size. Callers that need a fixed width must pad it
// themselves, as ec_scalar does.
Bytes bn_param(EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which this function then owns and must
    // free.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    // The same helper reads private exponents and primes, so the number is wiped as it is freed.
    BN_clear_free(bn);
    return out;
}

Bytes octet_param(EVP_PKEY* key, const char* name) {
    std::size_t len = 0;
    // With a null buffer the call only reports the length; the second call then fills a buffer of
    // exactly that size.
    EVP_PKEY_get_octet_string_param(key, name, nullptr, 0, &len);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, name, out.data(), out.size(), &len), 1) << name;
    return out;
}

// Encodes the public half of a key as DER SubjectPublicKeyInfo. Tests compare these bytes with
// what a node's store yields, which works for private and public keys alike.
Bytes spki_of(EVP_PKEY* key) {
    const int len = i2d_PUBKEY(key, nullptr);
    // A failed length call returns a negative number; clamping it to 0 keeps the cast from turning
    // it into an enormous size.
    Bytes out(static_cast<std::size_t>(std::max(len, 0)));
    // i2d_PUBKEY moves the pointer it is given past the bytes written, so it gets a separate
    // pointer and the vector's own stays untouched.
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

// Attribute::of takes the tag as a template argument, so a tag known only at run time has to be
// mapped by a switch. Whatever is not Modulus becomes PublicExponent, hence callers may pass only
// these two.
Attribute big(T tag, const Bytes& bytes) {
    const core::BigEndianUnsignedBigInteger n(bytes);
    switch (tag) {
        case T::Modulus: return Attribute::of<T::Modulus>(n);
        default: return Attribute::of<T::PublicExponent>(n);
    }
}

// Does for secret values what big does for public numbers. A tag without a case of its own ends up
// as Value, the attribute that carries EC scalars, Ed25519 seeds and symmetric keys, so a further
// secret tag needs its own case here.
Attribute secret(T tag, const Bytes& bytes) {
    const core::SecretBytes s(bytes);
    switch (tag) {
        case T::PrivateExponent: return Attribute::of<T::PrivateExponent>(s);
        case T::Prime1: return Attribute::of<T::Prime1>(s);
        case T::Prime2: return Attribute::of<T::Prime2>(s);
        case T::Exponent1: return Attribute::of<T::Exponent1>(s);
        case T::Exponent2: return Attribute::of<T::Exponent2>(s);
        case T::Coefficient: return Attribute::of<T::Coefficient>(s);
        default: return Attribute::of<T::Value>(s);
    }
}

// The attributes of an RSA private key; `crt`: with its five CRT components.
std::vector<Attribute> rsa_private_attributes(EVP_PKEY* key, bool crt) {
    // The order is relied on: RefusedBeforeAnyKeyExists replaces entries by position, with the
    // private exponent at index 2 and, when CRT components are present, the first prime at index
    // 3. New attributes belong at the end.
    std::vector<Attribute> out = {big(T::Modulus, bn_param(key, OSSL_PKEY_PARAM_RSA_N)),
                                  big(T::PublicExponent, bn_param(key, OSSL_PKEY_PARAM_RSA_E)),
                                  secret(T::PrivateExponent, bn_param(key, OSSL_PKEY_PARAM_RSA_D))};
    if (crt) {
        out.push_back(secret(T::Prime1, bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1)));
        out.push_back(secret(T::Prime2, bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2)));
        out.push_back(secret(T::Exponent1, bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)));
        out.push_back(secret(T::Exponent2, bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)));
        out.push_back(secret(T::Coefficient, bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)));
    }
    return out;
}

// d of a P-256 key, 32 bytes.
Bytes ec_scalar(EVP_PKEY* key) {
    Bytes d = bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
    // bn_param drops leading zeros, so they are put back in front to reach the fixed width. A
    // 31-byte d gets one zero byte; a 32-byte d gets none.
    d.insert(d.begin(), 32 - d.size(), 0);
    return d;
}

// Wraps content in a DER OCTET STRING with a single length byte, which is valid up to 127 bytes.
// The points passed here fit: a 33-byte compressed point starts 04 21, and a 65-byte uncompressed
// one starts 04 41, followed by the point's own 04.
Bytes der_octet_string(const Bytes& content) {
    Bytes out = {0x04, static_cast<std::uint8_t>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Needed for the ECDSA path, where the session signs a digest made beforehand. The verifying side,
// openssl_verifies, is given the message and hashes it itself.
Bytes sha256(const Bytes& message) {
    Bytes out(32);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    return out;
}

// Checks a signature over SHA-256 of the message with OpenSSL's defaults for the key type: PKCS#1
// v1.5 padding for RSA, a DER-encoded signature for EC. Only a return of 1 counts as success, so
// both a mismatch (0) and an error (negative) give false.
bool openssl_verifies(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Bytes openssl_rsa_sign(EVP_PKEY* key, const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
    // Without an output buffer this call only reports the largest size the signature may have; the
    // call below signs and sets the real length, to which the buffer is then cut.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()), 1);
    out.resize(len);
    return out;
}

// Signs through the session's streaming interface and returns nullopt if setup, the stream or the
// signing itself fails. The arguments are taken by value so that they live in the coroutine's
// frame across each suspension.
awaitable<std::optional<Bytes>> rsa_sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Bytes message) {
    auto streams = co_await s->rsa_pkcs_sign(std::move(key), session::DigestKind::DigestSha256, std::nullopt);
    if (!streams) co_return std::nullopt;
    EXPECT_TRUE(streams->data_sender.send(std::move(message)).has_value());
    { auto ended = std::move(streams->data_sender); }
    // The block above moved the sender into a local that was destroyed at once, which ends the
    // data stream. That has to happen before waiting here, because the signature covers the whole
    // message and is due only once no more data can come.
    auto result = co_await streams->result_receiver.recv();
    if (!result || !*result) co_return std::nullopt;
    co_return std::move(**result);
}

// Returns text instead of a bool so that a test can tell an operation that broke down ("setup
// failed", "failed") from one that ran and gave a verdict ("verdict 0").
awaitable<std::string> rsa_verify(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Bytes message,
                                  Bytes signature) {
    auto streams = co_await s->rsa_pkcs_verify(std::move(key), session::DigestKind::DigestSha256);
    if (!streams) co_return "setup failed";
    using session::VerifyMessage;
    // The signature and the message share one stream, told apart by their kind; the signature goes
    // first, then the data, then the end of the stream.
    EXPECT_TRUE(streams->data_sender.send(VerifyMessage{VerifyMessage::Kind::Signature, std::move(signature)}).has_value());
    EXPECT_TRUE(streams->data_sender.send(VerifyMessage{VerifyMessage::Kind::Data, std::move(message)}).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    // Two layers can fail: the channel may close without a result, or the result may itself be an
    // error. Both are reported as "failed".
    if (!result || !*result) co_return "failed";
    co_return "verdict " + std::to_string(**result);
}

// Signs a digest that is already computed and converts the resulting signature to DER, the form
// OpenSSL verifies for EC keys. A failed conversion gives nullopt, just like a failed signing.
awaitable<std::optional<Bytes>> ecdsa_sign_der(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Bytes digest) {
    auto streams = co_await session::ecdsa_sign_with_no_digest(s, key, std::nullopt, session::session_quorum_steps(s));
    if (!streams) co_return std::nullopt;
    EXPECT_TRUE(streams->data_sender.send(std::move(digest)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result || !*result) co_return std::nullopt;
    auto der = codec::ecdsa_signature_into_der(std::move(**result));
    if (!der) co_return std::nullopt;
    co_return std::move(*der);
}

// Ed25519 takes no digest: OpenSSL verifies over the whole message.
bool openssl_verifies_pure(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Gives the reference ciphertext that the session's output is compared with. The key must be 32
// bytes and the plaintext a multiple of 16, since no padding is added.
Bytes openssl_aes_256_cbc(const Bytes& key, const session::AesCbcIv& iv, const Bytes& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(plain.size());
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()), 1);
    // With padding left on, OpenSSL would add a whole block to aligned input, making 80 bytes out
    // of 64 and overrunning a buffer sized to the plaintext.
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    int tail = 0;
    // The final step writes behind what the update produced. For aligned input without padding it
    // adds nothing, so n + tail equals the plaintext length.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// Sends the message itself, not a digest, because pure Ed25519 signs the message directly. The
// result is converted to the raw signature form that openssl_verifies_pure takes.
awaitable<std::optional<Bytes>> ed25519_sign_pure(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, Bytes message) {
    auto streams = co_await s->sign_pure(std::move(key), std::nullopt);
    if (!streams) co_return std::nullopt;
    EXPECT_TRUE(streams->data_sender.send(std::move(message)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result || !*result) co_return std::nullopt;
    co_return codec::eddsa_signature_into_raw(std::move(**result));
}

// The first blocks as an update, the rest with the final step, so the chaining crosses requests.
awaitable<std::optional<Bytes>> aes_cbc_encrypt_all(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                                                    session::AesCbcIv iv, Bytes plain, std::size_t first) {
    auto ctx = co_await session::aes_cbc_encrypt(s, std::move(key), iv, false);
    if (!ctx) co_return std::nullopt;
    Bytes out;
    // `first` must not exceed the length of the plaintext. Callers pass whole blocks: 32 of 64
    // bytes, or 16 of 48.
    Bytes head(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(first));
    auto part = co_await (*ctx)->update(std::move(head));
    if (!part) co_return std::nullopt;
    // An update may succeed without handing out any bytes, so the inner optional is tested
    // separately from the error above.
    if (*part) out.insert(out.end(), (*part)->begin(), (*part)->end());
    // The span points into `plain`, which the coroutine holds by value, so it stays valid while
    // the final step is awaited.
    const std::span<const std::uint8_t> rest(plain.data() + first, plain.size() - first);
    auto last = co_await (*ctx)->finalize_with_data(rest);
    if (!last) co_return std::nullopt;
    out.insert(out.end(), last->begin(), last->end());
    co_return out;
}

// Fixture for a two-node cluster with a logged-in crypto user. Each test calls start itself,
// before anything else, because the allowed features differ between tests and are set as the nodes
// are configured. After that, import creates keys, while objects and errors_charged give totals
// over the cluster for comparing before and after.
class KeyImportTest : public sim::testing::SimSessionSuite {
protected:
    // `features`: the allowed features both nodes report (none: their defaults).
    void start(std::optional<std::vector<std::string>> features = std::nullopt) {
        // The callback keeps its own copy of the features, so it does not depend on this
        // function's argument still being there when a node is configured.
        sim::SimCluster::Options options{.nodes = 2, .configure = [features](std::size_t, sim::SimNodeConfig& c) {
                                             if (features) c.mgmt.allowed_features = *features;
                                         }};
        // A fatal failure inside a helper only leaves that helper. This macro stops start before
        // the login, and tests wrap start in the same macro so that they do not go on without a
        // session.
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // A persistent import of `attributes` under `mode`; a refused attribute fails the test.
    std::expected<session::HsmKey, session::KeyCreationError> import(
        OperationMode mode, std::vector<Attribute> attributes,
        std::optional<std::vector<std::string>> share_users = std::nullopt) {
        // Builds the template for the mode, validates the attributes one by one, then runs the
        // import. A refusal that a test expects must come from import_key, since one raised during
        // validation is recorded as a test failure.
        auto b = session::new_attribute_template_builder(session_, mode, std::move(share_users));
        attributes.push_back(Attribute::of<T::Token>(true));
        for (auto& a : attributes) {
            // The name is copied out first because the attribute is moved into the validation,
            // while the failure message is put together afterwards.
            const std::string name(core::name_of(a.tag()));
            EXPECT_TRUE(b.attribute_template_builder.validate_attribute(std::move(a)).has_value()) << name;
        }
        return rt_.run(session::import_key(std::move(b)), kLongWait);
    }
    // Counts over both stores, so an unchanged total around a refused import shows that it left no
    // key behind on either node.
    std::size_t objects() const { return cluster_->store(0).size() + cluster_->store(1).size(); }
    // Error timestamps on both nodes' connections.
    std::size_t errors_charged() {
        // Sums over the members because a test does not choose which node serves an import. Empty
        // members and members without metrics add nothing.
        std::size_t n = 0;
        for (const auto& member : members_) {
            if (!member) continue;
            auto metrics = member->get_connection_metrics();
            if (metrics) n += (*metrics)->error_timestamps().size();
        }
        return n;
    }
};

// Checks imported private keys from two sides: the public key each node derives must equal the
// original's, and a signature made through the session must verify with the original key in
// OpenSSL. The same RSA key is imported twice, with and without CRT components, so only the
// template differs.
TEST_F(KeyImportTest, PrivateKeysSignAndOpenSslVerifies) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes message = {'i', 'm', 'p', 'o', 'r', 't', 'e', 'd'};
    const auto rsa = own_key(EVP_RSA_gen(2048));
    const auto ec = own_key(EVP_EC_gen("P-256"));
    for (const bool crt : {true, false}) {
        SCOPED_TRACE(crt ? "RSA with CRT components" : "RSA without CRT components");
        auto attributes = rsa_private_attributes(rsa.get(), crt);
        attributes.push_back(Attribute::of<T::Sign>(true));
        auto key = import(OperationMode::ImportRsaPrivateKey, std::move(attributes));
        ASSERT_TRUE(key.has_value()) << key.error().display();
        // One handle has to name the same key on both nodes, so each store is read separately
        // instead of trusting whichever node happens to sign.
        for (std::size_t node = 0; node < 2; ++node) {
            EXPECT_EQ(sim::public_key_der(cluster_->store(node).evp_pkey(key->handle()).get()), spki_of(rsa.get()))
                << "node " << node;
        }
        const auto signature = rt_.run(rsa_sign(session_, *key, message), kLongWait);
        ASSERT_TRUE(signature.has_value());
        EXPECT_TRUE(openssl_verifies(rsa.get(), message, *signature));
    }
    {
        SCOPED_TRACE("EC P-256");
        auto key = import(OperationMode::ImportEcPrivateKey,
                          {Attribute::of<T::EcParams>(kP256Params), secret(T::Value, ec_scalar(ec.get())),
                           Attribute::of<T::Sign>(true)});
        ASSERT_TRUE(key.has_value()) << key.error().display();
        // The session receives the SHA-256 digest, whereas openssl_verifies below starts from the
        // message; they agree only if both hash the same bytes.
        const auto der = rt_.run(ecdsa_sign_der(session_, *key, sha256(message)), kLongWait);
        ASSERT_TRUE(der.has_value());
        EXPECT_TRUE(openssl_verifies(ec.get(), message, *der));
    }
}

// Reads the private seed and the AES value back from each node's store and compares them byte for
// byte. Here Ed25519ph is the only feature allowed, and it must be enough for an Ed25519 import;
// under the default features the same kind of import is refused, as RefusedBeforeAnyKeyExists
// shows.
TEST_F(KeyImportTest, Ed25519AndAesKeysReachBothNodesIntact) {
    ASSERT_NO_FATAL_FAILURE(start(std::vector<std::string>{"Ed25519ph"}));
    const auto ed = own_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Bytes seed = octet_param(ed.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    Bytes aes(32);
    ASSERT_EQ(RAND_bytes(aes.data(), static_cast<int>(aes.size())), 1);

    auto ed_key = import(OperationMode::ImportEcPrivateKey,
                         {Attribute::of<T::EcParams>(kEd25519Params), secret(T::Value, seed), Attribute::of<T::Sign>(true)});
    ASSERT_TRUE(ed_key.has_value()) << ed_key.error().display();
    auto aes_key = import(OperationMode::ImportAesKey, {secret(T::Value, aes), Attribute::of<T::Encrypt>(true)});
    ASSERT_TRUE(aes_key.has_value()) << aes_key.error().display();
    for (std::size_t node = 0; node < 2; ++node) {
        SCOPED_TRACE("node " + std::to_string(node));
        const auto held = cluster_->store(node).evp_pkey(ed_key->handle());
        // Stops here if the node has no such key, since the next line reads a parameter from it.
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(octet_param(held.get(), OSSL_PKEY_PARAM_PRIV_KEY), seed);
        EXPECT_EQ(cluster_->store(node).secret_bytes(aes_key->handle()), aes);
    }
}

// Uses the imported keys through the session and holds the results against OpenSSL working with
// the originals. Ed25519 signatures are checked by verification, AES-CBC by equal ciphertext,
// which is possible because key, IV and plaintext fix the output completely.
TEST_F(KeyImportTest, ImportedEd25519AndAesKeysSignAndEncryptAsOpenSslDoes) {
    ASSERT_NO_FATAL_FAILURE(start(std::vector<std::string>{"Ed25519"}));
    const auto ed = own_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    Bytes aes(32);
    ASSERT_EQ(RAND_bytes(aes.data(), static_cast<int>(aes.size())), 1);
    session::AesCbcIv iv{};
    ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(iv.size())), 1);
    const Bytes message = {'p', 'u', 'r', 'e', ' ', 'e', 'd', '2', '5', '5', '1', '9'};
    Bytes plain(64);
    ASSERT_EQ(RAND_bytes(plain.data(), static_cast<int>(plain.size())), 1);

    auto ed_key = import(OperationMode::ImportEcPrivateKey,
                         {Attribute::of<T::EcParams>(kEd25519Params),
                          secret(T::Value, octet_param(ed.get(), OSSL_PKEY_PARAM_PRIV_KEY)), Attribute::of<T::Sign>(true)});
    ASSERT_TRUE(ed_key.has_value()) << ed_key.error().display();
    const auto signature = rt_.run(ed25519_sign_pure(session_, *ed_key, message), kLongWait);
    ASSERT_TRUE(signature.has_value());
    ASSERT_EQ(signature->size(), 64u);
    EXPECT_TRUE(openssl_verifies_pure(ed.get(), message, *signature));
    Bytes other = message;
    // Flips the lowest bit of the last character, turning '9' into '8'. The signature must then
    // fail, which shows that the successful check above really depends on the message.
    other.back() ^= 0x01;
    EXPECT_FALSE(openssl_verifies_pure(ed.get(), other, *signature));

    auto aes_key = import(OperationMode::ImportAesKey, {secret(T::Value, aes), Attribute::of<T::Encrypt>(true)});
    ASSERT_TRUE(aes_key.has_value()) << aes_key.error().display();
    // 64 bytes split at 32 make two blocks in the update and two in the final step. The third
    // block comes out right only if the chaining value is carried from one request to the next.
    const auto cipher = rt_.run(aes_cbc_encrypt_all(session_, *aes_key, iv, plain, 32), kLongWait);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(*cipher, openssl_aes_256_cbc(aes, iv, plain));
}

// Secret and private key material reaches the HSM encrypted only: the import command (the
// unwrap command on the internal wrapping key) of every encrypted import carries none of
// it, and the imported key still works as the original does.
TEST_F(KeyImportTest, EncryptedImportsCarryNoKeyMaterialInClear) {
    ASSERT_NO_FATAL_FAILURE(start(std::vector<std::string>{"Ed25519"}));
    // Both the lookup of the existing handler and its replacement use this opcode, so only this
    // command is recorded.
    constexpr std::uint16_t kUnwrapOpcode = 0xE2;
    // Shared with the nodes' handlers, which outlive this body.
    struct Seen {
        std::mutex mutex;
        std::vector<Bytes> commands;
    };
    const auto seen = std::make_shared<Seen>();
    for (std::size_t node = 0; node < cluster_->size(); ++node) {
        // The present handler is fetched before it is replaced, and the recording one forwards to
        // it. The nodes therefore still carry out the import, and the finished key can be tried
        // afterwards.
        auto original = cluster_->hsm(node).handler(sim::handler_wire::kMsgLibrary, kUnwrapOpcode);
        ASSERT_TRUE(original);
        cluster_->hsm(node).on(sim::handler_wire::kMsgLibrary, kUnwrapOpcode, [original, seen](const sim::SimRequest& r) {
            {
                // Handlers may run while the test body is active, so the list is shared under a
                // mutex. The inner block gives the lock back before the real handler starts.
                std::lock_guard lock(seen->mutex);
                seen->commands.push_back(r.body);
            }
            return original(r);
        });
    }
    const auto rsa = own_key(EVP_RSA_gen(2048));
    const auto ec = own_key(EVP_EC_gen("P-256"));
    const auto ed = own_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const auto random = [](std::size_t n) {
        Bytes b(n);
        EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
        return b;
    };
    const Bytes ec_d = ec_scalar(ec.get());
    const Bytes ed_seed = octet_param(ed.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    const Bytes aes = random(32);
    const Bytes des3 = random(24);
    const Bytes generic = random(20);
    const Bytes message = {'n', 'o', ' ', 'c', 'l', 'e', 'a', 'r', ' ', 'k', 'e', 'y'};
    session::AesCbcIv iv{};
    ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(iv.size())), 1);
    const Bytes plain = random(48);
    // Lists the RSA values that must not show up in the command: d, and with CRT the five
    // components as well. Modulus and public exponent are left out because they are public.
    const auto rsa_parts = [&](bool crt) {
        std::vector<Bytes> parts = {bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_D)};
        if (crt) {
            for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                     OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
                parts.push_back(bn_param(rsa.get(), name));
        }
        return parts;
    };
    const auto with_sign = [](std::vector<Attribute> a) {
        a.push_back(Attribute::of<T::Sign>(true));
        return a;
    };
    const auto signs_with_rsa = [&](const session::HsmKey& key) {
        const auto signature = rt_.run(rsa_sign(session_, key, message), kLongWait);
        return signature && openssl_verifies(rsa.get(), message, *signature);
    };
    // Builds a check that reads the key's bytes back from both stores, used for the Triple-DES and
    // generic secret cases in place of a cryptographic operation. The value is captured by copy,
    // so the returned function does not refer to this lambda's parameter.
    const auto held_on_both = [&](const Bytes& value) {
        return [&, value](const session::HsmKey& key) {
            return cluster_->store(0).secret_bytes(key.handle()) == value &&
                   cluster_->store(1).secret_bytes(key.handle()) == value;
        };
    };
    // Each case pairs a template with the byte strings that must be absent from the command and a
    // check that the imported key is still the right one. A new key type needs all three: without
    // the last, a command carrying garbage would pass the search.
    const struct {
        const char* name;
        OperationMode mode;
        std::vector<Attribute> attributes;
        std::vector<Bytes> material;
        std::function<bool(const session::HsmKey&)> works;
    } cases[] = {
        {"RSA with CRT components", OperationMode::ImportRsaPrivateKey, with_sign(rsa_private_attributes(rsa.get(), true)),
         rsa_parts(true), signs_with_rsa},
        {"RSA without CRT components", OperationMode::ImportRsaPrivateKey, with_sign(rsa_private_attributes(rsa.get(), false)),
         rsa_parts(false), signs_with_rsa},
        {"EC P-256", OperationMode::ImportEcPrivateKey,
         with_sign({Attribute::of<T::EcParams>(kP256Params), secret(T::Value, ec_d)}), {ec_d},
         [&](const session::HsmKey& key) {
             const auto der = rt_.run(ecdsa_sign_der(session_, key, sha256(message)), kLongWait);
             return der && openssl_verifies(ec.get(), message, *der);
         }},
        {"Ed25519", OperationMode::ImportEcPrivateKey,
         with_sign({Attribute::of<T::EcParams>(kEd25519Params), secret(T::Value, ed_seed)}), {ed_seed},
         [&](const session::HsmKey& key) {
             const auto signature = rt_.run(ed25519_sign_pure(session_, key, message), kLongWait);
             return signature && openssl_verifies_pure(ed.get(), message, *signature);
         }},
        {"AES", OperationMode::ImportAesKey, {secret(T::Value, aes), Attribute::of<T::Encrypt>(true)}, {aes},
         [&](const session::HsmKey& key) {
             const auto cipher = rt_.run(aes_cbc_encrypt_all(session_, key, iv, plain, 16), kLongWait);
             return cipher && *cipher == openssl_aes_256_cbc(aes, iv, plain);
         }},
        {"Triple-DES", OperationMode::ImportTripleDesKey, {secret(T::Value, des3), Attribute::of<T::Encrypt>(true)}, {des3},
         held_on_both(des3)},
        {"generic secret", OperationMode::ImportGenericSecretKey, with_sign({secret(T::Value, generic)}), {generic},
         held_on_both(generic)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(seen->mutex);
            // Emptied before each case so that the count and the search below concern this import
            // alone.
            seen->commands.clear();
        }
        // The lock must not be held here: the recording handler takes the same mutex during the
        // import and would wait for it.
        auto key = import(c.mode, c.attributes);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        {
            std::lock_guard lock(seen->mutex);
            // The list is shared by both nodes, so this is the total for the cluster: one unwrap
            // command per import, whichever node got it. It also makes front() below valid.
            ASSERT_EQ(seen->commands.size(), 1u) << "one import command";
            for (const Bytes& secret_part : c.material) {
                // Searching for an empty pattern yields an empty range, exactly like finding
                // nothing, so empty material would pass the next check without testing anything.
                ASSERT_FALSE(secret_part.empty());
                EXPECT_TRUE(std::ranges::search(seen->commands.front(), secret_part).empty())
                    << "key material of " << secret_part.size() << " bytes in clear in the import command";
            }
        }
        EXPECT_TRUE(c.works(*key));
    }
}

// Covers the opposite direction for RSA, with OpenSSL signing and the session verifying, and then
// every accepted encoding of an EC or Ed25519 public point listed below. Whatever form goes in,
// the stored key must encode to the same SubjectPublicKeyInfo.
TEST_F(KeyImportTest, PublicKeysInEveryPointForm) {
    ASSERT_NO_FATAL_FAILURE(start(std::vector<std::string>{"Ed25519"}));
    const auto rsa = own_key(EVP_RSA_gen(2048));
    const auto ec = own_key(EVP_EC_gen("P-256"));
    const auto ed = own_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Bytes message = {'p', 'u', 'b'};

    auto rsa_key = import(OperationMode::ImportRsaPublicKey,
                          {big(T::Modulus, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N)),
                           big(T::PublicExponent, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E)), Attribute::of<T::Verify>(true)});
    ASSERT_TRUE(rsa_key.has_value()) << rsa_key.error().display();
    EXPECT_EQ(sim::public_key_der(cluster_->store(0).evp_pkey(rsa_key->handle()).get()), spki_of(rsa.get()));
    const Bytes signature = openssl_rsa_sign(rsa.get(), message);
    // Verdict 0 is a signature that verifies.
    EXPECT_EQ(rt_.run(rsa_verify(session_, *rsa_key, message, signature), kLongWait), "verdict 0");
    Bytes altered = signature;
    altered[10] ^= 0x01;
    // Any outcome other than verdict 0 will do, be it another verdict or a failed operation.
    EXPECT_NE(rt_.run(rsa_verify(session_, *rsa_key, message, altered), kLongWait), "verdict 0");

    // The uncompressed point and the expected encoding are read before the conversion format is
    // switched below, because the switch changes how this same key object encodes its point from
    // then on.
    const Bytes uncompressed = octet_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY);
    const Bytes ec_spki = spki_of(ec.get());
    EXPECT_EQ(EVP_PKEY_set_utf8_string_param(ec.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"), 1);
    const Bytes compressed = octet_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY);
    // One prefix byte and 32 bytes of x. This confirms that the format switch took effect, so the
    // compressed cases do not quietly repeat the uncompressed ones.
    ASSERT_EQ(compressed.size(), 33u);
    const Bytes ed_raw = octet_param(ed.get(), OSSL_PKEY_PARAM_PUB_KEY);
    // The four P-256 rows expect identical bytes, so a compressed point has to be expanded to its
    // full form somewhere on the way to the stored key. Ed25519 is accepted both as the bare point
    // and as a complete SubjectPublicKeyInfo.
    const struct {
        const char* name;
        Bytes params;
        Bytes point;
        Bytes expected;
    } points[] = {
        {"P-256 uncompressed", kP256Params, uncompressed, ec_spki},
        {"P-256 compressed", kP256Params, compressed, ec_spki},
        {"P-256 compressed in DER", kP256Params, der_octet_string(compressed), ec_spki},
        {"P-256 uncompressed in DER", kP256Params, der_octet_string(uncompressed), ec_spki},
        {"Ed25519 raw", kEd25519Params, ed_raw, spki_of(ed.get())},
        {"Ed25519 SubjectPublicKeyInfo", kEd25519Params, spki_of(ed.get()), spki_of(ed.get())},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        auto key = import(OperationMode::ImportEcPublicKey,
                          {Attribute::of<T::EcParams>(p.params), Attribute::of<T::EcPoint>(p.point), Attribute::of<T::Verify>(true)});
        ASSERT_TRUE(key.has_value()) << key.error().display();
        for (std::size_t node = 0; node < 2; ++node) {
            EXPECT_EQ(sim::public_key_der(cluster_->store(node).evp_pkey(key->handle()).get()), p.expected)
                << "node " << node;
        }
    }
}

// Each case has one thing wrong and must give its exact error shape while the object count stays
// as it was. The cluster runs with default features, which the Ed25519 case depends on.
TEST_F(KeyImportTest, RefusedBeforeAnyKeyExists) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto rsa = own_key(EVP_RSA_gen(2048));
    const auto other = own_key(EVP_RSA_gen(2048));
    const auto ec = own_key(EVP_EC_gen("P-256"));
    const auto ed = own_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));

    // Another key's prime in place of this key's own.
    auto mixed_crt = rsa_private_attributes(rsa.get(), true);
    // Index 3 is the first prime in the order rsa_private_attributes uses. Each value is plausible
    // by itself and only the combination is inconsistent, hence the expected
    // InvalidAttributeValueSet and not InvalidAttributeValue.
    mixed_crt[3] = secret(T::Prime1, bn_param(other.get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
    // Another key's private exponent for this modulus.
    auto mixed_d = rsa_private_attributes(rsa.get(), false);
    // Index 2 is the private exponent. Without CRT components the mismatch has to show from the
    // modulus and the two exponents alone.
    mixed_d[2] = secret(T::PrivateExponent, bn_param(other.get(), OSSL_PKEY_PARAM_RSA_D));
    // CRT components are accepted all together or not at all: PrivateKeysSignAndOpenSslVerifies
    // imports both variants, while a single prime makes the template incomplete.
    auto partial_crt = rsa_private_attributes(rsa.get(), false);
    partial_crt.push_back(secret(T::Prime1, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1)));
    // A point whose y is off by one is no point of the curve.
    Bytes off_curve = octet_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY);
    off_curve.back() ^= 0x01;
    const Bytes ed_seed = octet_param(ed.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    // 16 bytes is a proper AES key length, which leaves the share users as the reason for that
    // case's refusal.
    const Bytes aes(16, 0x5A);

    const struct {
        const char* name;
        OperationMode mode;
        std::vector<Attribute> attributes;
        std::optional<std::vector<std::string>> share_users;
        std::string expected;
    } cases[] = {
        {"CRT components of two keys", OperationMode::ImportRsaPrivateKey, mixed_crt, std::nullopt,
         "Attribute/InvalidAttributeValueSet"},
        {"private exponent of another key", OperationMode::ImportRsaPrivateKey, mixed_d, std::nullopt,
         "Attribute/InvalidAttributeValueSet"},
        {"one CRT component only", OperationMode::ImportRsaPrivateKey, partial_crt, std::nullopt,
         "Attribute/IncompleteTemplate"},
        {"EC point off the curve", OperationMode::ImportEcPublicKey,
         {Attribute::of<T::EcParams>(kP256Params), Attribute::of<T::EcPoint>(off_curve)}, std::nullopt,
         "Attribute/InvalidAttributeValue"},
        {"Ed25519 key without the feature", OperationMode::ImportEcPrivateKey,
         {Attribute::of<T::EcParams>(kEd25519Params), secret(T::Value, ed_seed)}, std::nullopt,
         "Provider/OperationNotImplemented"},
        {"share users", OperationMode::ImportAesKey, {secret(T::Value, aes)}, std::vector<std::string>{"alice"},
         "Provider/OperationNotImplemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so the comparison covers just this import.
        const std::size_t before = objects();
        auto key = import(c.mode, c.attributes, c.share_users);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(shape_of(key.error()), c.expected) << key.error().display();
        EXPECT_EQ(objects(), before);
    }
}

// An import the HSM refuses is charged to the connection that refused it when the refusal
// says something about that HSM, and only then.
TEST_F(KeyImportTest, ARefusedImportIsChargedToItsConnectionWhenItCounts) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr std::uint16_t kImportPublicKeyOpcode = 0x0F;
    const auto ec = own_key(EVP_EC_gen("P-256"));
    const Bytes point = octet_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY);
    // `charged` is the expected rise of the error count over both connections: 1 for the device
    // failure, 0 for the missing login, which describes the session's state and not a faulty HSM.
    const struct {
        const char* name;
        std::uint32_t status;
        std::string expected;
        std::size_t charged;
    } cases[] = {
        {"device failure", 152, "Device/DeviceError", 1},
        {"user not logged in", 160, "Authentication/UserNotLoggedIn", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal is set on both nodes because the test does not control which of them gets
        // the import. Each is set to fire once.
        for (std::size_t node = 0; node < cluster_->size(); ++node) {
            cluster_->refusals(node).refuse(sim::CommandRefusals::Refusal{
                .msg_type = sim::handler_wire::kMsgLibrary, .opcode = kImportPublicKeyOpcode, .status = c.status, .times = 1});
        }
        // Error timestamps from an earlier case remain counted, so only the difference is
        // compared. If the first case leaves 1, the second starts from 1 and must still be at 1 to
        // give 0.
        const std::size_t before = errors_charged();
        auto key = import(OperationMode::ImportEcPublicKey,
                          {Attribute::of<T::EcParams>(kP256Params), Attribute::of<T::EcPoint>(point)});
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(shape_of(key.error()), c.expected) << key.error().display();
        // With both nodes set to refuse, a rise of exactly 1 also shows that the failure was
        // charged to a single connection and not to both.
        EXPECT_EQ(errors_charged() - before, c.charged);
        // A node that was not asked still holds its unused refusal, which would otherwise meet the
        // next case with the wrong status.
        for (std::size_t node = 0; node < cluster_->size(); ++node) cluster_->refusals(node).clear();
    }
}

// Ed25519 is allowed here so that the length is what gets refused; without the feature, the
// private key cases would end in Provider/OperationNotImplemented instead.
TEST_F(KeyImportTest, MalformedEd25519KeysAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start(std::vector<std::string>{"Ed25519"}));
    const auto ed = own_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Bytes seed = octet_param(ed.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    const Bytes raw = octet_param(ed.get(), OSSL_PKEY_PARAM_PUB_KEY);
    // The lengths sit one byte either side of the 32 an Ed25519 key has. The 33-byte value is the
    // true seed plus a zero byte, so cutting it down to size would yield a working key; it must be
    // refused instead.
    const struct {
        const char* name;
        OperationMode mode;
        Attribute material;
    } cases[] = {
        {"private value of 31 bytes", OperationMode::ImportEcPrivateKey, secret(T::Value, Bytes(seed.begin(), seed.end() - 1))},
        {"private value of 33 bytes", OperationMode::ImportEcPrivateKey, secret(T::Value, [&] {
             Bytes b = seed;
             b.push_back(0);
             return b;
         }())},
        {"public key of 31 bytes", OperationMode::ImportEcPublicKey, Attribute::of<T::EcPoint>(Bytes(raw.begin(), raw.end() - 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = objects();
        auto key = import(c.mode, {Attribute::of<T::EcParams>(kEd25519Params), c.material});
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(shape_of(key.error()), "Attribute/InvalidAttributeValue") << key.error().display();
        // As well as the error itself, the unchanged total shows that neither node was left with a
        // key made from the malformed value.
        EXPECT_EQ(objects(), before);
    }
}

}  // namespace key_import_test
}  // namespace velmora::integration
