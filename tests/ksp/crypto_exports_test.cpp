// VelmoraKspSignHash, VelmoraKspVerifySignature and VelmoraKspDecrypt through the function
// table against two simulated HSMs. Keys are made with the provider session's key-pair
// builders and entered as finalised keys through the context, so these tests need no key
// opening. Every signature is checked with OpenSSL on the key the simulated HSM holds, every
// ciphertext is made by OpenSSL; refusals are checked to reach no HSM operation.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <spdlog/spdlog.h>

#include "common/runtime.hpp"
#include "core/attribute.hpp"
#include "ksp/ksp_context.hpp"
#include "ksp/ksp_key.hpp"
#include "ksp_fixture.hpp"
#include "openssl_signatures.hpp"
#include "platform/cng.hpp"
#include "session/binding/provider_session.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/key_pair_generation.hpp"

namespace velmora::ksp {
namespace crypto_exports_test {

using Bytes = std::vector<std::uint8_t>;
using namespace platform;  // NOLINT(google-build-using-namespace): the CNG names

// Each test gets its keys from make_key(), which generates a pair through the provider session,
// finds the same key in a simulated node as an OpenSSL key and inserts it into KspContext. The
// handle then goes through sign(), verify() or decrypt() into the function table, while OpenSSL
// does the opposite half of the work with that same key. Counts of the nodes' operations, taken
// before and after a call, show whether it reached an HSM. SetUp must open the provider first,
// because insertions and calls use its handle.
const Bytes kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP384Oid = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const Bytes kP521Oid = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using testing::openssl_verifies;
using testing::RsaSigning;
using testing::set_rsa_signing;

// Null stands for "no digest named", which the helpers take as leaving the digest unset. An
// unknown name gives null too, so a new digest in a case table needs a line here.
const EVP_MD* md_named(const char16_t* name) {
    if (name == nullptr) return nullptr;
    // Copied into a string so that == compares characters; on the bare pointers it would compare
    // addresses.
    const std::u16string n(name);
    if (n == u"SHA1") return EVP_sha1();
    if (n == u"SHA224") return EVP_sha224();
    if (n == u"SHA256") return EVP_sha256();
    if (n == u"SHA384") return EVP_sha384();
    if (n == u"SHA512") return EVP_sha512();
    return nullptr;
}

// Byte i is seed + 7i modulo 256, so pattern(3, 9) is 9, 16, 23. The data is the same in every
// run, and another seed changes every byte.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// OpenSSL's ECDSA signature as r || s of `half` bytes each.
Bytes ecdsa_raw(std::span<const std::uint8_t> der, std::size_t half) {
    // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it gets a local copy.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes out(2 * half);
    // Pads with leading zeros to exactly half bytes. An unpadded number that happens to be short
    // would shift r or s and spoil the fixed layout; for P-521 half is 66, giving 132 bytes.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, static_cast<int>(half));
    // The get0 accessors lend r and s without passing ownership, so freeing sig once, after both
    // are copied, releases everything.
    ECDSA_SIG_free(sig);
    return out;
}

// The hash goes in as a finished digest and is not hashed again. With no RSA settings the key
// signs ECDSA and the result is DER, which ecdsa_raw() must convert before the exports can take
// it.
Bytes openssl_signs(EVP_PKEY* key, std::optional<RsaSigning> rsa, std::span<const std::uint8_t> hash) {
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || (rsa && !set_rsa_signing(ctx.get(), *rsa)) ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, hash.data(), hash.size()) != 1) {
        // A fatal ASSERT cannot be used in a function that returns a value, so the failure is
        // recorded and an empty signature returned.
        ADD_FAILURE() << "OpenSSL could not sign";
        return {};
    }
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &length, hash.data(), hash.size()), 1);
    // The sizing call gives an upper bound. An ECDSA signature in DER is often shorter, and the
    // unused tail has to go.
    out.resize(length);
    return out;
}

// OpenSSL's encryption under the key: no padding, PKCS#1 v1.5, or OAEP with `md` for both
// the encoding and MGF1 and no label.
Bytes openssl_encrypts(EVP_PKEY* key, int padding, const EVP_MD* md, std::span<const std::uint8_t> message) {
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    // The padding is set before the digests because OpenSSL accepts the OAEP digest settings under
    // OAEP padding alone. A null md skips them, as the raw and PKCS#1 rows need.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        (md != nullptr &&
         (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
        ADD_FAILURE() << "OpenSSL could not encrypt";
        return {};
    }
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, message.data(), message.size()), 1);
    out.resize(length);
    return out;
}

// Wrapped: the blocking entry's future needs a value it can make empty.
boost::asio::awaitable<std::optional<std::expected<session::GeneratedKeyPair, session::KeyPairCreationError>>>
generate(session::ProviderKeyPairBuilder builder) {
    co_return co_await session::generate_key_pair(std::move(builder));
}

// Also the map key in the scheme test, where rows of one kind share a single generated key.
enum class KeyKind { P256, P384, P521, Rsa2048 };

// Three views of one key: the handle for the exports, the OpenSSL key for checking, and the
// session's pair for building further records. After a failed generation all three stay empty, so
// tests assert pkey before going on.
struct MadeKey {
    NCRYPT_KEY_HANDLE handle = 0;
    std::shared_ptr<EVP_PKEY> pkey;
    std::optional<session::GeneratedKeyPair> pair;
};

// Adds an open provider, its session and the export table to the base suite, together with
// wrappers that turn byte vectors into the exports' pointer and length arguments.
class CryptoExportsTest : public testing::KspSuite {
protected:
    void SetUp() override {
        KspSuite::SetUp();
        provider_ = open_provider();
        ASSERT_NE(provider_, 0u);
        // Looked up by the provider handle, so keys are generated in the session that belongs to
        // the provider the exports are called with.
        auto session = KspContext::instance().get_session(provider_);
        ASSERT_TRUE(session.has_value());
        session_ = *session;
        NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
        ASSERT_EQ(GetKeyStorageInterface(nullptr, &table, 0), ERROR_SUCCESS);
        // Stored after the assertion, so table_ stays null if the interface could not be obtained.
        table_ = table;
    }

    // A key pair generated through the session, entered as a finalised key.
    MadeKey make_key(KeyKind kind) {
        using T = core::AttributeTag;
        using core::Attribute;
        const bool rsa = kind == KeyKind::Rsa2048;
        auto builder = rsa ? session_->rsa_key_pair_builder(std::nullopt) : session_->ec_key_pair_builder(std::nullopt);
        auto& pub = builder.public_attributes_template();
        auto& priv = builder.private_attributes_template();
        // Validates one attribute as it is added and names the rejected one, which a failed
        // generation later on would not do.
        const auto add = [](session::ProviderAttributeTemplateBuilder& t, Attribute a) {
            const auto added = t.validate_attribute(a);
            EXPECT_TRUE(added.has_value()) << a.debug();
        };
        if (rsa) {
            add(pub, Attribute::of<T::ModulusBits>(2048));
            // The big-endian bytes 1, 0, 1 are the exponent 65537.
            add(pub, Attribute::of<T::PublicExponent>(core::BigEndianUnsignedBigInteger::from_vec({1, 0, 1})));
            // RSA keys may encrypt and decrypt as well as sign and verify, so one kind of key
            // serves both the signature and the decryption tests.
            add(pub, Attribute::of<T::Encrypt>(true));
            add(priv, Attribute::of<T::Decrypt>(true));
        } else {
            // Whatever is not P-256 or P-384 falls through to P-521. RSA does not reach this
            // branch, but a new curve would need its own arm.
            const Bytes& oid = kind == KeyKind::P256 ? kP256Oid : kind == KeyKind::P384 ? kP384Oid : kP521Oid;
            add(pub, Attribute::of<T::EcParams>(oid));
        }
        add(pub, Attribute::of<T::Verify>(true));
        add(priv, Attribute::of<T::Sign>(true));
        // The lambda moves the builder out, so it can be run just once.
        auto pair = common::block_on([&] { return generate(std::move(builder)); });
        MadeKey made;
        // Three layers can be empty: what block_on returns, the optional that generate() adds, and
        // the creation result inside it. The pair is reached with three dereferences once all have
        // been checked.
        if (!pair || !*pair || !**pair) {
            ADD_FAILURE() << "key pair generation failed";
            return made;
        }
        made.pair = std::move(***pair);
        // Tries the nodes in turn and stops at the first that has an OpenSSL key for the private
        // handle.
        for (std::size_t node = 0; node < cluster_->size() && !made.pkey; ++node) {
            made.pkey = cluster_->store(node).evp_pkey(made.pair->private_key.handle());
        }
        EXPECT_TRUE(made.pkey) << "no simulated HSM holds the new key";
        // The signature lengths are left unset, so this record does not know them;
        // knowing_lengths() makes the record that does.
        FinalizedKey key;
        key.private_key = made.pair->private_key;
        key.public_key = made.pair->public_key;
        key.key_type = rsa ? core::KeyType::Rsa : core::KeyType::Ec;
        made.handle = insert(std::move(key));
        return made;
    }

    // The key again under a record that knows its signature length, as an opened or
    // created key's does.
    NCRYPT_KEY_HANDLE knowing_lengths(const MadeKey& made, std::size_t length) {
        FinalizedKey key;
        key.private_key = made.pair->private_key;
        key.public_key = made.pair->public_key;
        // The type is read from the OpenSSL key, because MadeKey does not keep its kind. An RSA
        // signature is as long as the modulus under either padding, so both RSA lengths get the
        // same value.
        if (EVP_PKEY_is_a(made.pkey.get(), "RSA") == 1) {
            key.key_type = core::KeyType::Rsa;
            key.rsa_pkcs1_signature_length = length;
            key.rsa_pss_signature_length = length;
        } else {
            key.key_type = core::KeyType::Ec;
            key.ecdsa_signature_length = length;
        }
        return insert(std::move(key));
    }

    // Takes any record KspKey can hold, finalised or in progress. On failure it records the
    // failure and returns 0.
    NCRYPT_KEY_HANDLE insert(KspKey key) {
        auto handle = KspContext::instance().insert_key(provider_, std::move(key));
        EXPECT_TRUE(handle.has_value());
        return handle.value_or(0);
    }

    // Operations the simulated HSMs answered, probes left out.
    [[nodiscard]] std::size_t hsm_operations() const {
        std::size_t n = 0;
        for (std::size_t node = 0; node < cluster_->size(); ++node) {
            // The comparison adds 1 for an operation whose text lacks "probe" and 0 otherwise.
            // Summing over the nodes makes the count independent of which one answered.
            for (const auto& op : cluster_->asym(node).operations()) n += op.find("probe") == std::string::npos;
        }
        return n;
    }

    SECURITY_STATUS sign(NCRYPT_KEY_HANDLE key, void* padding, const Bytes& hash, Bytes* signature, DWORD* result,
                         DWORD flags) {
        // A null or empty vector turns into a null output pointer with size 0, which is the size
        // query. The casts are there because the table's functions take non-const pointers even
        // for input.
        auto* out = signature != nullptr && !signature->empty() ? signature->data() : nullptr;
        const DWORD size = signature != nullptr ? static_cast<DWORD>(signature->size()) : 0;
        return table_->SignHash(provider_, key, padding, const_cast<PBYTE>(hash.data()),
                                static_cast<DWORD>(hash.size()), out, size, result, flags);
    }
    // An empty signature goes through with length 0. That is a case for a verdict, unlike a null
    // pointer with a non-zero length.
    SECURITY_STATUS verify(NCRYPT_KEY_HANDLE key, void* padding, const Bytes& hash, const Bytes& signature,
                           DWORD flags) {
        return table_->VerifySignature(provider_, key, padding, const_cast<PBYTE>(hash.data()),
                                       static_cast<DWORD>(hash.size()), const_cast<PBYTE>(signature.data()),
                                       static_cast<DWORD>(signature.size()), flags);
    }
    SECURITY_STATUS decrypt(NCRYPT_KEY_HANDLE key, void* padding, const Bytes& input, Bytes* output, DWORD* result,
                            DWORD flags) {
        // Pass nullptr for a size query: unlike sign(), this wrapper does not turn an empty vector
        // into a null pointer.
        auto* out = output != nullptr ? output->data() : nullptr;
        const DWORD size = output != nullptr ? static_cast<DWORD>(output->size()) : 0;
        return table_->Decrypt(provider_, key, const_cast<PBYTE>(input.data()), static_cast<DWORD>(input.size()),
                               padding, out, size, result, flags);
    }

    NCRYPT_PROV_HANDLE provider_ = 0;
    std::shared_ptr<session::ProviderSession> session_;
    // Borrowed from GetKeyStorageInterface; the fixture does not free it.
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_ = nullptr;
};

// Every scheme and digest the exports accept: the size query's length, a signature OpenSSL
// verifies, the export's verdicts on it and on an altered copy, and its verdict on OpenSSL's
// own signature.
TEST_F(CryptoExportsTest, SignAndVerifyEverySchemeAgainstOpenssl) {
    // A null alg means the padding record names no digest. For PSS rows hash_length also serves as
    // the salt length.
    struct Case {
        const char* name;
        KeyKind key;
        DWORD flags;
        bool pss;
        const char16_t* alg;
        std::size_t hash_length;
        DWORD expected_length;
    };
    // RSA signatures are 2048 / 8 = 256 bytes. ECDSA ones are twice the curve's field size, so
    // P-521 gives 2 * 66 = 132 even for a 64-byte hash. The raw PKCS#1 row names no digest, which
    // is why its hash may have 36 bytes.
    const Case cases[] = {
        {"ECDSA P-256", KeyKind::P256, 0, false, nullptr, 32, 64},
        {"ECDSA P-256, flags ignored", KeyKind::P256, 0x4A, false, nullptr, 32, 64},
        {"ECDSA P-384", KeyKind::P384, 0x40, false, nullptr, 48, 96},
        {"ECDSA P-521", KeyKind::P521, 0, false, nullptr, 64, 132},
        {"PKCS#1 SHA1", KeyKind::Rsa2048, 0x2, false, u"SHA1", 20, 256},
        {"PKCS#1 SHA224", KeyKind::Rsa2048, 0x2, false, u"SHA224", 28, 256},
        {"PKCS#1 SHA256", KeyKind::Rsa2048, 0x2, false, u"SHA256", 32, 256},
        {"PKCS#1 SHA384", KeyKind::Rsa2048, 0x2, false, u"SHA384", 48, 256},
        {"PKCS#1 SHA512", KeyKind::Rsa2048, 0x2, false, u"SHA512", 64, 256},
        {"PKCS#1 raw hash", KeyKind::Rsa2048, 0x2, false, nullptr, 36, 256},
        {"PSS SHA1", KeyKind::Rsa2048, 0x8, true, u"SHA1", 20, 256},
        {"PSS SHA224", KeyKind::Rsa2048, 0x8, true, u"SHA224", 28, 256},
        {"PSS SHA256", KeyKind::Rsa2048, 0x8, true, u"SHA256", 32, 256},
        {"PSS SHA384", KeyKind::Rsa2048, 0x8, true, u"SHA384", 48, 256},
        {"PSS SHA512", KeyKind::Rsa2048, 0x8, true, u"SHA512", 64, 256},
    };
    std::map<KeyKind, MadeKey> keys;
    for (const KeyKind kind : {KeyKind::P256, KeyKind::P384, KeyKind::P521, KeyKind::Rsa2048}) {
        // Generated once per kind, ahead of the rows that share them; a failure here stops the
        // test before any row runs.
        keys[kind] = make_key(kind);
        ASSERT_TRUE(keys[kind].pkey);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MadeKey& key = keys[c.key];
        const Bytes hash = pattern(c.hash_length, static_cast<std::uint8_t>(c.hash_length));
        BCRYPT_PKCS1_PADDING_INFO pkcs1{c.alg};
        BCRYPT_PSS_PADDING_INFO pss{c.alg, static_cast<ULONG>(c.hash_length)};
        // EC rows get the PKCS#1 record too, so they also show that a non-null padding pointer
        // does no harm to an ECDSA call.
        void* padding = c.pss ? static_cast<void*>(&pss) : static_cast<void*>(&pkcs1);
        std::optional<RsaSigning> rsa;
        if (c.key == KeyKind::Rsa2048) {
            rsa = RsaSigning{c.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING, md_named(c.alg),
                             static_cast<int>(c.hash_length)};
        }

        DWORD length = 0;
        // Size query: no buffer is passed, and the length must already be exact, since the buffer
        // below has that size and no slack.
        ASSERT_EQ(sign(key.handle, padding, hash, nullptr, &length, c.flags), ERROR_SUCCESS);
        EXPECT_EQ(length, c.expected_length);

        Bytes signature(c.expected_length);
        DWORD written = 0;
        ASSERT_EQ(sign(key.handle, padding, hash, &signature, &written, c.flags), ERROR_SUCCESS);
        ASSERT_EQ(written, c.expected_length);
        // OpenSSL judges the signature before the export does. If the two exports shared one
        // mistake about the format, they could still agree with each other.
        EXPECT_TRUE(openssl_verifies(key.pkey.get(), rsa, hash, signature));

        EXPECT_EQ(verify(key.handle, padding, hash, signature, c.flags), ERROR_SUCCESS);
        Bytes altered = signature;
        // Flips one bit a third of the way in: byte 21 of 64 or byte 85 of 256. For ECDSA that
        // falls within r, and the length stays right, so the answer must be a verdict and not a
        // complaint about the argument.
        altered[altered.size() / 3] ^= 0x01;
        EXPECT_EQ(verify(key.handle, padding, hash, altered, c.flags), NTE_BAD_SIGNATURE);
        Bytes from_openssl = openssl_signs(key.pkey.get(), rsa, hash);
        // OpenSSL writes ECDSA signatures in DER while the exports use r || s. RSA signatures have
        // the same form on both sides.
        if (!rsa) from_openssl = ecdsa_raw(from_openssl, c.expected_length / 2);
        EXPECT_EQ(verify(key.handle, padding, hash, from_openssl, c.flags), ERROR_SUCCESS);
    }
}

// PSS salts from none to the largest a 2048-bit key holds with SHA-256 (256 - 32 - 2): our
// signatures and OpenSSL's verify under the salt they were made with, and not under another.
TEST_F(CryptoExportsTest, PssVerifiesEverySaltLengthItWasMadeWith) {
    const MadeKey key = make_key(KeyKind::Rsa2048);
    ASSERT_TRUE(key.pkey);
    const Bytes hash = pattern(32, 0x5A);
    // 0 and 222 are the two ends of the range; 32 is the digest's own length.
    for (const ULONG salt : {0u, 20u, 32u, 222u}) {
        SCOPED_TRACE(salt);
        BCRYPT_PSS_PADDING_INFO pss{u"SHA256", salt};
        const RsaSigning rsa{RSA_PKCS1_PSS_PADDING, EVP_sha256(), static_cast<int>(salt)};
        Bytes signature(256);
        DWORD written = 0;
        ASSERT_EQ(sign(key.handle, &pss, hash, &signature, &written, 0x8), ERROR_SUCCESS);
        EXPECT_TRUE(openssl_verifies(key.pkey.get(), rsa, hash, signature));
        EXPECT_EQ(verify(key.handle, &pss, hash, signature, 0x8), ERROR_SUCCESS);
        EXPECT_EQ(verify(key.handle, &pss, hash, openssl_signs(key.pkey.get(), rsa, hash), 0x8), ERROR_SUCCESS);

        // Picks a salt that differs from the one used: 32 for the row with 20, and 20 for the
        // rest.
        BCRYPT_PSS_PADDING_INFO other{u"SHA256", salt == 20u ? 32u : 20u};
        EXPECT_EQ(verify(key.handle, &other, hash, signature, 0x8), NTE_BAD_SIGNATURE);
        Bytes altered_hash = hash;
        // Changes the first byte from 0x5A to 0xDA. The hash keeps its 32 bytes, so it passes the
        // length check and fails as a signature.
        altered_hash[0] ^= 0x80;
        EXPECT_EQ(verify(key.handle, &pss, altered_hash, signature, 0x8), NTE_BAD_SIGNATURE);
    }
    // Signatures of the wrong length are verdicts too.
    BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
    EXPECT_EQ(verify(key.handle, &pss, hash, Bytes{}, 0x8), NTE_BAD_SIGNATURE);
    EXPECT_EQ(verify(key.handle, &pss, hash, Bytes(255, 0x11), 0x8), NTE_BAD_SIGNATURE);
}

// Raw RSA, PKCS#1 v1.5 and OAEP with every digest: OpenSSL's ciphertexts decrypt to the
// message, and the size query answers the padding's bound for the key's modulus.
TEST_F(CryptoExportsTest, DecryptOpensslCiphertextsWithEveryPadding) {
    const MadeKey key = make_key(KeyKind::Rsa2048);
    ASSERT_TRUE(key.pkey);
    struct Case {
        const char* name;
        DWORD flags;
        int padding;
        const char16_t* alg;
        DWORD bound;
    };
    // The bounds follow from the 256-byte modulus. PKCS#1 v1.5 takes 11 bytes, leaving 245. OAEP
    // takes twice the digest length plus 2, so SHA-256 leaves 256 - 64 - 2 = 190 and SHA-512
    // leaves 256 - 128 - 2 = 126.
    const Case cases[] = {
        {"no padding", 0x1, RSA_NO_PADDING, nullptr, 256},
        {"PKCS#1", 0x2, RSA_PKCS1_PADDING, nullptr, 245},
        {"OAEP SHA1", 0x4, RSA_PKCS1_OAEP_PADDING, u"SHA1", 214},
        {"OAEP SHA224", 0x4, RSA_PKCS1_OAEP_PADDING, u"SHA224", 198},
        {"OAEP SHA256", 0x4, RSA_PKCS1_OAEP_PADDING, u"SHA256", 190},
        {"OAEP SHA384", 0x4, RSA_PKCS1_OAEP_PADDING, u"SHA384", 158},
        {"OAEP SHA512", 0x4, RSA_PKCS1_OAEP_PADDING, u"SHA512", 126},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw RSA takes a whole block below the modulus.
        Bytes message = c.padding == RSA_NO_PADDING ? pattern(256, 3) : pattern(c.bound, 9);
        // A 2048-bit modulus has its top bit set, so a block that starts with zero is below it, as
        // raw RSA requires. The comparison at the end then also needs that leading zero to come
        // back.
        if (c.padding == RSA_NO_PADDING) message[0] = 0x00;
        const Bytes ciphertext = openssl_encrypts(key.pkey.get(), c.padding, md_named(c.alg), message);
        ASSERT_EQ(ciphertext.size(), 256u);
        // Passed in every row, with a null digest name for raw and PKCS#1, where the record must
        // make no difference.
        BCRYPT_OAEP_PADDING_INFO oaep{c.alg, nullptr, 0};

        DWORD length = 0;
        ASSERT_EQ(decrypt(key.handle, &oaep, ciphertext, nullptr, &length, c.flags), ERROR_SUCCESS);
        EXPECT_EQ(length, c.bound);

        // Padded messages are as long as the bound permits, so a size answer that was one byte low
        // would make the next call fail.
        Bytes plaintext(length, 0xEE);
        DWORD written = 0;
        ASSERT_EQ(decrypt(key.handle, &oaep, ciphertext, &plaintext, &written, c.flags), ERROR_SUCCESS);
        // Cut to the length reported, so a wrong written count shows up in the comparison as well.
        plaintext.resize(written);
        EXPECT_EQ(plaintext, message);
    }
}

// Buffers one byte short are refused with the length needed; signing with a key whose
// record knows its signature length (as an opened or created key's does) refuses before
// any signature is made, and an exact buffer succeeds.
TEST_F(CryptoExportsTest, ShortBuffersReportTheLengthNeeded) {
    const MadeKey ec = make_key(KeyKind::P256);
    const MadeKey rsa = make_key(KeyKind::Rsa2048);
    ASSERT_TRUE(ec.pkey && rsa.pkey);
    // Second handles to the same HSM keys, whose records differ just in knowing the signature
    // length.
    const NCRYPT_KEY_HANDLE ec_known = knowing_lengths(ec, 64);
    const NCRYPT_KEY_HANDLE rsa_known = knowing_lengths(rsa, 256);
    const Bytes hash = pattern(32, 1);

    // Taken after the keys are made, so their generation cannot disturb the comparison.
    const std::size_t before = hsm_operations();
    Bytes short_signature(63, 0xAB);
    // Starts at a value no answer here has, so reading 64 afterwards proves the refusal wrote it.
    DWORD result = 7;
    EXPECT_EQ(sign(ec_known, nullptr, hash, &short_signature, &result, 0), NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 64u);
    // The fill pattern is intact, so nothing was written to the refused buffer, not even in part.
    EXPECT_EQ(short_signature, Bytes(63, 0xAB));
    BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
    Bytes short_rsa(255);
    EXPECT_EQ(sign(rsa_known, &sha256, hash, &short_rsa, &result, 0x2), NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 256u);
    EXPECT_EQ(hsm_operations(), before) << "no signature is made for a buffer too small";
    // Nor for a size query, nor a decryption for a decrypt size query.
    BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
    BCRYPT_OAEP_PADDING_INFO oaep{u"SHA256", nullptr, 0};
    // Any 256 bytes will do, since a size query does not decrypt them.
    const Bytes block(256, 0x33);
    // These go through the records without a known length, so the answer has to be found in some
    // other way than reading the record, and still without a signature.
    EXPECT_EQ(sign(rsa.handle, &pss, hash, nullptr, &result, 0x8), ERROR_SUCCESS);
    EXPECT_EQ(sign(ec.handle, nullptr, hash, nullptr, &result, 0), ERROR_SUCCESS);
    for (const DWORD flags : {0x1u, 0x2u, 0x4u}) {
        EXPECT_EQ(decrypt(rsa.handle, &oaep, block, nullptr, &result, flags), ERROR_SUCCESS);
    }
    EXPECT_EQ(hsm_operations(), before);
    EXPECT_TRUE(
        logs_.contains("error|The provider buffer is too small. Length of buffer provided is: 63, but the "
                       "signature length is: 64"));

    Bytes exact(64);
    EXPECT_EQ(sign(ec.handle, nullptr, hash, &exact, &result, 0), ERROR_SUCCESS);
    EXPECT_EQ(result, 64u);

    // 245 bytes is the longest PKCS#1 v1.5 message for this key, 256 - 11, so a buffer of 244 is
    // exactly one short.
    const Bytes message = pattern(245, 5);
    const Bytes ciphertext = openssl_encrypts(rsa.pkey.get(), RSA_PKCS1_PADDING, nullptr, message);
    Bytes short_plain(244, 0xCD);
    result = 0;
    // PKCS#1 decryption needs no padding record. Unlike signing with a known length, nothing here
    // claims that the HSM was left out: the count is not compared.
    EXPECT_EQ(decrypt(rsa.handle, nullptr, ciphertext, &short_plain, &result, 0x2), NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 245u);
    EXPECT_EQ(short_plain, Bytes(244, 0xCD));
    Bytes exact_plain(245);
    EXPECT_EQ(decrypt(rsa.handle, nullptr, ciphertext, &exact_plain, &result, 0x2), ERROR_SUCCESS);
    EXPECT_EQ(exact_plain, message);
}

// A key record that does not know its signature length: signing asks no HSM for it (for
// RSA that would be one more probe of the key), so the signature is made and measured; one
// that does not fit is refused with its length.
TEST_F(CryptoExportsTest, WithoutAKnownLengthSigningProbesOnceAndMeasuresTheSignature) {
    const MadeKey ec = make_key(KeyKind::P256);
    const MadeKey rsa = make_key(KeyKind::Rsa2048);
    ASSERT_TRUE(ec.pkey && rsa.pkey);
    BCRYPT_PKCS1_PADDING_INFO pkcs1{u"SHA256"};
    BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
    const struct {
        const char* name;
        const MadeKey* key;
        void* padding;
        DWORD flags;
        std::size_t length;
        std::size_t probes;  // RSA: the set-up's key check; ECDSA: its one shared check
    } cases[] = {
        {"ECDSA", &ec, nullptr, 0, 64, 1},
        {"PKCS#1 v1.5", &rsa, &pkcs1, 0x2, 256, 1},
        {"PSS", &rsa, &pss, 0x8, 256, 1},
    };
    // The counterpart of hsm_operations(): it counts the operations whose text does contain
    // "probe".
    const auto probes = [this] {
        std::size_t n = 0;
        for (std::size_t node = 0; node < cluster_->size(); ++node) {
            for (const auto& op : cluster_->asym(node).operations()) n += op.find("probe") != std::string::npos;
        }
        return n;
    };
    const Bytes hash = pattern(32, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte short and then exact, for instance 63 and 64. Both sizes must cost one
        // signature, because the length is learned by measuring the result.
        for (const std::size_t size : {c.length - 1, c.length}) {
            // Both counts are taken anew for each size, so the differences below belong to a
            // single call.
            const std::size_t probes_before = probes();
            const std::size_t signatures_before = hsm_operations();
            Bytes signature(size, 0xAB);
            DWORD result = 7;
            const SECURITY_STATUS status = sign(c.key->handle, c.padding, hash, &signature, &result, c.flags);
            EXPECT_EQ(probes() - probes_before, c.probes) << size;
            EXPECT_EQ(hsm_operations() - signatures_before, 1u) << size;
            // The length is reported on refusal and on success alike.
            EXPECT_EQ(result, c.length);
            if (size < c.length) {
                EXPECT_EQ(status, NTE_BUFFER_TOO_SMALL);
                // A signature that does not fit must not be copied in part.
                EXPECT_EQ(signature, Bytes(size, 0xAB));
            } else {
                EXPECT_EQ(status, ERROR_SUCCESS);
            }
        }
    }
}

// Argument faults and wrong handles: their statuses, and nothing reaches an HSM.
TEST_F(CryptoExportsTest, RefusalsSendNothing) {
    const MadeKey ec = make_key(KeyKind::P256);
    const MadeKey rsa = make_key(KeyKind::Rsa2048);
    ASSERT_TRUE(ec.pkey && rsa.pkey);
    // A record with no private half, so signing and decrypting through it have nothing to work
    // with; private_only below is the mirror case for verifying.
    FinalizedKey public_only;
    public_only.public_key = rsa.pair->public_key;
    public_only.key_type = core::KeyType::Rsa;
    const NCRYPT_KEY_HANDLE public_only_handle = insert(std::move(public_only));
    FinalizedKey private_only;
    private_only.private_key = ec.pair->private_key;
    private_only.key_type = core::KeyType::Ec;
    const NCRYPT_KEY_HANDLE private_only_handle = insert(std::move(private_only));
    // Holds a real RSA pair but is labelled AES, so a refusal shows that the record's type
    // decides, not the key behind it.
    FinalizedKey aes;
    aes.private_key = rsa.pair->private_key;
    aes.public_key = rsa.pair->public_key;
    aes.key_type = core::KeyType::Aes;
    const NCRYPT_KEY_HANDLE aes_handle = insert(std::move(aes));
    // A default record stands for a key that has not been finalised; all three exports must answer
    // NTE_BAD_KEY_STATE for it.
    const NCRYPT_KEY_HANDLE in_progress = insert(InProgressKey{});

    const Bytes hash = pattern(32, 2);
    Bytes signature(256);
    Bytes output(256);
    DWORD result = 0;
    BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
    // Differs from a digest the exports accept in letter case alone, which must be enough to
    // refuse it.
    BCRYPT_PKCS1_PADDING_INFO lower{u"sha256"};
    BCRYPT_PSS_PADDING_INFO pss_none{nullptr, 32};
    BCRYPT_PSS_PADDING_INFO pss_sha512{u"SHA512", 64};
    BCRYPT_OAEP_PADDING_INFO oaep_md5{u"MD5", nullptr, 0};
    BCRYPT_OAEP_PADDING_INFO oaep_null{nullptr, nullptr, 0};
    std::uint8_t label[] = {1, 2, 3};
    BCRYPT_OAEP_PADDING_INFO oaep_label{u"SHA256", label, sizeof(label)};
    const Bytes ciphertext(256, 0x11);

    struct Case {
        const char* name;
        // Deferred in a function so that the call happens inside the loop, after result has been
        // reset.
        std::function<SECURITY_STATUS()> call;
        SECURITY_STATUS status;
    };
    const auto* t = table_;
    const NCRYPT_PROV_HANDLE p = provider_;
    // These two short names are raw pointers into hash and ciphertext, which must therefore
    // outlive the table.
    PBYTE h = const_cast<PBYTE>(hash.data());
    PBYTE c = const_cast<PBYTE>(ciphertext.data());
    // Several rows carry two faults at once to pin which check comes first. Signing with flag 0x4
    // and key handle 0 must answer NTE_BAD_FLAGS, while verifying with an unknown key and a null
    // hash must answer NTE_INVALID_HANDLE. The flag 0x40, accepted for ECDSA in the scheme test,
    // is refused for RSA when combined with 0x2.
    const Case cases[] = {
        {"sign: null pcbResult first",
         [&] { return t->SignHash(p, ec.handle, nullptr, nullptr, 0, nullptr, 0, nullptr, 0x1); },
         NTE_INVALID_PARAMETER},
        {"sign: null hash", [&] { return t->SignHash(p, ec.handle, nullptr, nullptr, 32, nullptr, 0, &result, 0); },
         NTE_INVALID_PARAMETER},
        {"sign: empty hash", [&] { return t->SignHash(p, ec.handle, nullptr, h, 0, nullptr, 0, &result, 0); },
         NTE_INVALID_PARAMETER},
        {"sign: unknown flag before the handles",
         [&] { return t->SignHash(p, 0, nullptr, h, 32, nullptr, 0, &result, 0x4); }, NTE_BAD_FLAGS},
        {"sign: provider handle as key", [&] { return t->SignHash(p, p, nullptr, h, 32, nullptr, 0, &result, 0); },
         NTE_INVALID_HANDLE},
        {"sign: key handle as provider",
         [&] { return t->SignHash(ec.handle, ec.handle, nullptr, h, 32, nullptr, 0, &result, 0); }, NTE_INVALID_HANDLE},
        {"sign: key in progress", [&] { return t->SignHash(p, in_progress, nullptr, h, 32, nullptr, 0, &result, 0); },
         NTE_BAD_KEY_STATE},
        {"sign: no private half",
         [&] { return t->SignHash(p, public_only_handle, &sha256, h, 32, nullptr, 0, &result, 0x2); },
         NTE_INVALID_HANDLE},
        {"sign: AES key", [&] { return t->SignHash(p, aes_handle, &sha256, h, 32, nullptr, 0, &result, 0x2); },
         NTE_INTERNAL_ERROR},
        {"sign: RSA without padding record",
         [&] { return t->SignHash(p, rsa.handle, nullptr, h, 32, nullptr, 0, &result, 0); }, NTE_INVALID_PARAMETER},
        {"sign: RSA with flags 0", [&] { return t->SignHash(p, rsa.handle, &sha256, h, 32, nullptr, 0, &result, 0); },
         NTE_BAD_FLAGS},
        {"sign: RSA PKCS#1 with silent flag",
         [&] { return t->SignHash(p, rsa.handle, &sha256, h, 32, nullptr, 0, &result, 0x42); }, NTE_BAD_FLAGS},
        {"sign: lower-case digest", [&] { return t->SignHash(p, rsa.handle, &lower, h, 32, nullptr, 0, &result, 0x2); },
         NTE_INVALID_PARAMETER},
        {"sign: PSS without digest",
         [&] { return t->SignHash(p, rsa.handle, &pss_none, h, 32, nullptr, 0, &result, 0x8); }, NTE_INVALID_PARAMETER},
        {"sign: SHA-256 hash named SHA-512",
         [&] { return t->SignHash(p, rsa.handle, &pss_sha512, h, 32, signature.data(), 256, &result, 0x8); },
         NTE_INVALID_PARAMETER},
        {"verify: unknown key before null hash",
         [&] { return t->VerifySignature(p, 0x1000000000000FFF, nullptr, nullptr, 0, nullptr, 0, 0); },
         NTE_INVALID_HANDLE},
        {"verify: null hash", [&] { return t->VerifySignature(p, ec.handle, nullptr, nullptr, 32, h, 32, 0); },
         NTE_INVALID_PARAMETER},
        {"verify: null signature with a length",
         [&] { return t->VerifySignature(p, ec.handle, nullptr, h, 32, nullptr, 64, 0); }, NTE_INVALID_PARAMETER},
        {"verify: no public half", [&] { return t->VerifySignature(p, private_only_handle, nullptr, h, 32, h, 32, 0); },
         NTE_INVALID_HANDLE},
        {"verify: unknown flag", [&] { return t->VerifySignature(p, ec.handle, nullptr, h, 32, h, 32, 0x1); },
         NTE_BAD_FLAGS},
        {"verify: key in progress", [&] { return t->VerifySignature(p, in_progress, nullptr, h, 32, h, 32, 0); },
         NTE_BAD_KEY_STATE},
        {"verify: hash shorter than its digest",
         [&] { return t->VerifySignature(p, rsa.handle, &sha256, h, 31, h, 32, 0x2); }, NTE_INVALID_PARAMETER},
        {"decrypt: null input with zero length",
         [&] { return t->Decrypt(p, rsa.handle, nullptr, 0, nullptr, nullptr, 0, &result, 0x2); },
         NTE_INVALID_PARAMETER},
        {"decrypt: empty input", [&] { return t->Decrypt(p, rsa.handle, c, 0, nullptr, nullptr, 0, &result, 0x2); },
         NTE_INVALID_PARAMETER},
        {"decrypt: bad flags before null pcbResult",
         [&] { return t->Decrypt(p, rsa.handle, c, 256, nullptr, nullptr, 0, nullptr, 0x44); }, NTE_BAD_FLAGS},
        {"decrypt: flags 0", [&] { return t->Decrypt(p, rsa.handle, c, 256, nullptr, nullptr, 0, &result, 0); },
         NTE_BAD_FLAGS},
        {"decrypt: OAEP without record",
         [&] { return t->Decrypt(p, rsa.handle, c, 256, nullptr, nullptr, 0, &result, 0x4); }, NTE_INVALID_PARAMETER},
        {"decrypt: OAEP without digest name",
         [&] { return t->Decrypt(p, rsa.handle, c, 256, &oaep_null, nullptr, 0, &result, 0x4); },
         NTE_INVALID_PARAMETER},
        {"decrypt: OAEP with MD5",
         [&] { return t->Decrypt(p, rsa.handle, c, 256, &oaep_md5, nullptr, 0, &result, 0x4); }, NTE_INVALID_PARAMETER},
        {"decrypt: OAEP label",
         [&] { return t->Decrypt(p, rsa.handle, c, 256, &oaep_label, output.data(), 256, &result, 0x4); },
         NTE_NOT_SUPPORTED},
        {"decrypt: null pcbResult",
         [&] { return t->Decrypt(p, rsa.handle, c, 256, nullptr, nullptr, 0, nullptr, 0x2); }, NTE_INVALID_PARAMETER},
        {"decrypt: EC key", [&] { return t->Decrypt(p, ec.handle, c, 256, nullptr, output.data(), 256, &result, 0x1); },
         NTE_INTERNAL_ERROR},
        {"decrypt: key in progress",
         [&] { return t->Decrypt(p, in_progress, c, 256, nullptr, output.data(), 256, &result, 0x1); },
         NTE_BAD_KEY_STATE},
        {"decrypt: unknown provider",
         [&] { return t->Decrypt(0x2000000000000FFF, rsa.handle, c, 256, nullptr, output.data(), 256, &result, 0x1); },
         NTE_INVALID_HANDLE},
        {"decrypt: no private half",
         [&] { return t->Decrypt(p, public_only_handle, c, 256, nullptr, output.data(), 256, &result, 0x1); },
         NTE_INVALID_HANDLE},
    };
    const std::size_t before = hsm_operations();
    for (const auto& k : cases) {
        // A marker value: these refusals must leave the caller's length alone, unlike a buffer
        // that is too small, where the needed length is written.
        result = 0xFEED;
        EXPECT_EQ(k.call(), k.status) << k.name;
        EXPECT_EQ(result, 0xFEEDu) << k.name << ": pcbResult written";
    }
    // One comparison after the loop covers every row.
    EXPECT_EQ(hsm_operations(), before);
    EXPECT_TRUE(logs_.contains("error|Argument expected to be non-null: pcbResult"));
    EXPECT_TRUE(logs_.contains("error|Unsupported Digest Mechanism: sha256"));
    EXPECT_TRUE(logs_.contains("error|Unsupported Digest Mechanism: None"));
    EXPECT_TRUE(logs_.contains("error|expected RSA key type, got Some(Ec)"));
    EXPECT_TRUE(logs_.contains("error|Hash length 32 does not match the digest length 64"));
    EXPECT_TRUE(logs_.contains("error|An OAEP label is not supported"));
    EXPECT_TRUE(logs_.contains("trace|Validating flags: 0x00000004"));
    // The log prints the status as a signed decimal: 0x80090027, NTE_INVALID_PARAMETER, is
    // -2146893785, and NTE_NOT_SUPPORTED in the next line is two higher.
    EXPECT_TRUE(logs_.contains("debug|VelmoraKspSignHash failed, returning -2146893785"));
    EXPECT_TRUE(logs_.contains("debug|VelmoraKspDecrypt failed, returning -2146893783"));
}

// Without the key check at set-up the operations assume a 512-byte modulus; the size
// queries still answer the key's own lengths.
class CryptoExportsUncheckedTest : public CryptoExportsTest {
protected:
    [[nodiscard]] std::string cluster_options() const override { return R"({"validate_key_at_init":false})"; }
};

// A size derived from the assumed modulus would come out as 512 here, so 256 shows that the key's
// own modulus was used.
TEST_F(CryptoExportsUncheckedTest, SizeQueriesUseTheKeysModulus) {
    const MadeKey rsa = make_key(KeyKind::Rsa2048);
    ASSERT_TRUE(rsa.pkey);
    const Bytes hash = pattern(32, 4);
    const Bytes ciphertext(256, 0x22);
    BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
    BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
    BCRYPT_OAEP_PADDING_INFO oaep{u"SHA256", nullptr, 0};
    DWORD length = 0;
    EXPECT_EQ(sign(rsa.handle, &sha256, hash, nullptr, &length, 0x2), ERROR_SUCCESS);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(sign(rsa.handle, &pss, hash, nullptr, &length, 0x8), ERROR_SUCCESS);
    EXPECT_EQ(length, 256u);
    // The same bounds as in the checked case. From a 512-byte modulus they would be 512, 501 and
    // 446.
    const std::pair<DWORD, DWORD> decrypts[] = {{0x1, 256}, {0x2, 245}, {0x4, 190}};
    for (const auto& [flags, bound] : decrypts) {
        EXPECT_EQ(decrypt(rsa.handle, &oaep, ciphertext, nullptr, &length, flags), ERROR_SUCCESS);
        EXPECT_EQ(length, bound) << flags;
    }
    // And a signature is made into a buffer of the key's length.
    Bytes signature(256);
    EXPECT_EQ(sign(rsa.handle, &sha256, hash, &signature, &length, 0x2), ERROR_SUCCESS);
    EXPECT_TRUE(openssl_verifies(rsa.pkey.get(), RsaSigning{RSA_PKCS1_PADDING, EVP_sha256(), 0}, hash, signature));
}

}  // namespace crypto_exports_test

namespace crypto_exports_test {

// Every answer the HSM gives, probes included.
std::size_t all_operations(sim::SimCluster& cluster) {
    // Tests that claim no HSM was asked at all need this count; hsm_operations() would overlook a
    // probe.
    std::size_t n = 0;
    for (std::size_t node = 0; node < cluster.size(); ++node) n += cluster.asym(node).operations().size();
    return n;
}

// A verify operation's refusal of the signature is a bad signature; its other failures are
// not. An empty signature is the operation's to judge.
TEST_F(CryptoExportsTest, VerifyVerdictsAndOperationFailures) {
    const MadeKey ec = make_key(KeyKind::P256);
    ASSERT_TRUE(ec.pkey);
    const Bytes hash = pattern(32, 6);
    // Made by OpenSSL, so the verdicts here do not depend on the signing export.
    const Bytes good = ecdsa_raw(openssl_signs(ec.pkey.get(), std::nullopt, hash), 32);
    EXPECT_EQ(verify(ec.handle, nullptr, hash, good, 0), ERROR_SUCCESS);
    EXPECT_EQ(verify(ec.handle, nullptr, hash, Bytes{}, 0), NTE_BAD_SIGNATURE);
    EXPECT_EQ(verify(ec.handle, nullptr, hash, Bytes(good.begin(), good.end() - 1), 0), NTE_BAD_SIGNATURE);

    // The firmware's "invalid input data" (172) is its verdict on a signature; "function
    // failed" (192) is not.
    const std::pair<std::uint32_t, SECURITY_STATUS> refusals[] = {{172, NTE_BAD_SIGNATURE}, {192, NTE_FAIL}};
    for (const auto& [code, status] : refusals) {
        // Set on both nodes, because the test does not control which of them answers the verify.
        for (std::size_t node = 0; node < cluster_->size(); ++node) cluster_->asym(node).refuse_ecdsa_verify(code);
        EXPECT_EQ(verify(ec.handle, nullptr, hash, good, 0), status) << code;
    }
    // Clears the forced refusal. The same signature passing again shows that the failures came
    // from the injected codes.
    for (std::size_t node = 0; node < cluster_->size(); ++node) cluster_->asym(node).refuse_ecdsa_verify(std::nullopt);
    EXPECT_EQ(verify(ec.handle, nullptr, hash, good, 0), ERROR_SUCCESS);
}

// Callers on several threads sign with one key at once: each signature is the caller's own and
// verifies with OpenSSL.
TEST_F(CryptoExportsTest, ConcurrentCallersSignWithOneKey) {
    const MadeKey ec = make_key(KeyKind::P256);
    ASSERT_TRUE(ec.pkey);
    constexpr int kThreads = 8;
    constexpr int kEach = 4;
    // The outer vectors get their full size before any thread starts, and a thread touches just
    // its own slot, so no lock is needed and nothing is reallocated under another thread.
    std::vector<std::vector<std::pair<Bytes, Bytes>>> made(kThreads);
    std::vector<std::vector<SECURITY_STATUS>> statuses(kThreads);
    {
        // A jthread joins when destroyed, so the end of this block waits for every caller before
        // the results are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while threads are running; the
            // shared vectors and the key are captured by reference.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // The seeds run from 0 to 31 without repeats, so no two calls sign the same
                    // hash and a signature handed to the wrong caller fails to verify.
                    const Bytes hash = pattern(32, static_cast<std::uint8_t>(t * kEach + i));
                    Bytes signature(64);
                    DWORD written = 0;
                    statuses[t].push_back(sign(ec.handle, nullptr, hash, &signature, &written, 0));
                    made[t].emplace_back(hash, signature);
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(statuses[t][i], ERROR_SUCCESS);
            // Checked after the joins, on the test's own thread, with the hash stored beside its
            // signature.
            EXPECT_TRUE(openssl_verifies(ec.pkey.get(), std::nullopt, made[t][i].first, made[t][i].second));
        }
    }
}

// A child forked after the provider opened holds none of the runtime's threads: its
// signature fails at once with NTE_FAIL instead of waiting for them, and the parent goes on
// signing. The child logs nothing (a parent's thread may hold a logger's lock at the fork);
// an alarm ends a child that hangs.
TEST_F(CryptoExportsTest, AForkedChildsSignatureFailsAtOnce) {
    const MadeKey ec = make_key(KeyKind::P256);
    ASSERT_TRUE(ec.pkey);
    const Bytes hash = pattern(32, 9);
    Bytes signature(64);
    DWORD written = 0;
    // Signing once before the fork proves that the key and the runtime work in the parent, so the
    // child's failure comes from the fork.
    ASSERT_EQ(sign(ec.handle, nullptr, hash, &signature, &written, 0), ERROR_SUCCESS);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit with its verdict as exit code. It must not return into
    // GoogleTest, where it would carry on with the parent's tests, or run the parent's exit
    // handlers.
    if (child == 0) {
        ::alarm(60);
        spdlog::default_logger_raw()->set_level(spdlog::level::off);
        const SECURITY_STATUS status = sign(ec.handle, nullptr, hash, &signature, &written, 0);
        ::_exit(status == platform::NTE_FAIL ? 0 : 1);
    }
    int status = 0;
    // Blocks until the child ends, which the alarm brings about after 60 seconds at the latest.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by the alarm was killed by a signal and has no exit code, so this is checked
    // before the code is read.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's SignHash did not answer NTE_FAIL";
    // A new buffer, so the check cannot pass on the signature made before the fork.
    Bytes again(64);
    ASSERT_EQ(sign(ec.handle, nullptr, hash, &again, &written, 0), ERROR_SUCCESS);
    EXPECT_TRUE(openssl_verifies(ec.pkey.get(), std::nullopt, hash, again));
}

// A length the key entry already knows answers a size query without any HSM; a ciphertext
// longer than the modulus is refused by the operation and nothing is decrypted.
TEST_F(CryptoExportsTest, KnownLengthsAndOverlongCiphertext) {
    const MadeKey rsa = make_key(KeyKind::Rsa2048);
    ASSERT_TRUE(rsa.pkey);
    FinalizedKey known;
    known.private_key = rsa.pair->private_key;
    known.public_key = rsa.pair->public_key;
    known.key_type = core::KeyType::Rsa;
    known.rsa_pkcs1_signature_length = 256;
    known.rsa_pss_signature_length = 255;  // distinct, to see which one is read
    const NCRYPT_KEY_HANDLE handle = insert(std::move(known));
    const Bytes hash = pattern(32, 8);
    BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
    BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
    // Probes are counted too, since a known length should not cost even one.
    const std::size_t before = all_operations(*cluster_);
    DWORD length = 0;
    EXPECT_EQ(sign(handle, &sha256, hash, nullptr, &length, 0x2), ERROR_SUCCESS);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(sign(handle, &pss, hash, nullptr, &length, 0x8), ERROR_SUCCESS);
    // The record's figure comes back as it stands, although a real signature of this key has 256
    // bytes.
    EXPECT_EQ(length, 255u);
    EXPECT_EQ(all_operations(*cluster_), before);

    const std::size_t operations = hsm_operations();
    // One byte more than the 256-byte modulus. The output buffer is larger than any plaintext, so
    // its size cannot be the reason for the refusal.
    const Bytes overlong(257, 0x01);
    Bytes output(512);
    DWORD result = 0;
    EXPECT_EQ(decrypt(rsa.handle, nullptr, overlong, &output, &result, 0x1), NTE_FAIL);
    EXPECT_EQ(hsm_operations(), operations);
}

}  // namespace crypto_exports_test
}  // namespace velmora::ksp
