// The symmetric-key commands over the wire against the simulated HSM, through the
// end-to-end session (and, for the Triple-DES key header, plain): block ciphers and
// AES-GCM against the NIST SP 800-38A and 38D vectors, HMAC against RFC 4231, CMAC
// against RFC 4493 (SP 800-38B), AES key wrap against RFC 3394 and RFC 5649, RSA and
// AES-GCM wrapping checked by decrypting with OpenSSL, and derived keys against
// OpenSSL's KBKDF and X963KDF.

#include <gtest/gtest.h>

#include <atomic>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include "codec/cipher_commands.hpp"
#include "codec/derive_commands.hpp"
#include "codec/gcm_commands.hpp"
#include "codec/key_commands.hpp"
#include "codec/mac_commands.hpp"
#include "codec/wrap_commands.hpp"
#include "integration/mgmt_wire_fixture.hpp"
#include "sim/handlers_sym.hpp"
#include "sim/object_store.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace sym_commands_test {

using test_support::IsError;

using core::Attribute;
using T = core::AttributeTag;
using FK = core::FirmwareErrorKind;

// Unwraps a result or throws with the error's text, which GoogleTest reports as a failure of the
// running test. This lets building a request, sending it and reading the answer nest in one
// expression, and a failing step cannot hand a bad value to the next.
template <class V, class E>
V ok(std::expected<V, E> r) {
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
}

// Reads two digits per byte in either case, so "2b7e" gives 2b 7e. A single digit left at the end
// is ignored, and a pair that does not begin with a number makes std::stoul throw.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}
Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }
// A decryption's answer as the provider reads it, into secret memory, and its plaintext.
marshaling::SecretHsmResponse as_secret(marshaling::HsmResponse r) { return marshaling::to_secret_response(std::move(r)); }
// Copies the plaintext out of secret memory into an ordinary vector, so that it can be compared
// with an expected value.
Bytes revealed(const secret_alloc::SecretVec& v) { return Bytes(v.as_slice().begin(), v.as_slice().end()); }
Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
// Takes the first N bytes; `b` must hold at least that many, as copy_n does not check.
template <std::size_t N>
std::array<std::uint8_t, N> arr(const Bytes& b) {
    std::array<std::uint8_t, N> a{};
    std::copy_n(b.begin(), N, a.begin());
    return a;
}

// SP 800-38A, F.1 to F.5: the AES-128 key and the four plaintext blocks.
const Bytes kAes128Key = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kPlain38A = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
    "ad2b417be66c3710");

// Keys the HSM may hand out wrapped.
const sim::Attributes kExtractable = {{0x162, std::uint64_t{1}}};

// Holds one reference to the key and drops it at the end of the scope. The store gets a reference
// of its own through private_key, so neither side depends on the other's lifetime.
struct Evp {
    EVP_PKEY* p;
    explicit Evp(EVP_PKEY* k) : p(k) {}
    ~Evp() { EVP_PKEY_free(p); }
};

// Tests put keys straight into store_, name them by handle in a request to the simulated HSM, and
// look into the same store to see what the command made. Key material can thus be checked even
// where no answer carries it.
class SymCommands : public MgmtWireTest {
protected:
    void SetUp() override {
        MgmtWireTest::SetUp();
        // The base fixture's SetUp has to run first, since the handlers are installed into the
        // simulator it provides. They work on the store that the test fills.
        sym_ = std::make_unique<sim::SymHandlers>(store_);
        sym_->install(*sim_);
    }
    void TearDown() override {
        // Runs after each test, including those that expect a refusal: the handlers must have
        // turned those requests down for their content, and not because the codec encoded them
        // badly.
        EXPECT_EQ(sym_->malformed_requests(), 0u);
        MgmtWireTest::TearDown();
    }

    // Throws when the store refuses the value, so that a test does not go on with a handle that
    // names nothing.
    std::uint64_t secret(std::uint32_t key_type, const Bytes& value, sim::Attributes attrs = {}) {
        auto h = store_.import_secret(key_type, value, std::move(attrs));
        if (!h) throw std::runtime_error("import refused");
        return *h;
    }
    std::uint64_t aes(const Bytes& value, sim::Attributes attrs = {}) {
        return secret(sim::kKeyTypeAes, value, std::move(attrs));
    }

    // The size is in bytes and has to match the material an unwrap or a derivation yields: 16 for
    // AES-128, 32 for AES-256.
    static std::vector<Attribute> aes_template(std::uint64_t size) {
        return {Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
                Attribute::of<T::KeyType>(core::KeyType::Aes), Attribute::of<T::Size>(size),
                Attribute::of<T::Token>(false), Attribute::of<T::Sensitive>(true),
                Attribute::of<T::Extractable>(true)};
    }
    static std::vector<Attribute> generic_template(std::uint64_t size) {
        return {Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
                Attribute::of<T::KeyType>(core::KeyType::GenericSecret), Attribute::of<T::Size>(size),
                Attribute::of<T::Sensitive>(true)};
    }

    // The store shares the key with the test, which keeps its own reference.
    std::uint64_t private_key(EVP_PKEY* key) {
        // The shared_ptr below frees one reference when the store lets go. Without this extra one,
        // that would release the reference the test's Evp frees later, and the key would be freed
        // twice.
        EVP_PKEY_up_ref(key);
        auto h = store_.import_key(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), sim::kClassPrivateKey, {});
        if (!h) throw std::runtime_error("import refused");
        return *h;
    }

    // Reads the stored value directly, without a command to the HSM, and throws if the handle has
    // no secret value.
    Bytes key_value(std::uint64_t handle) {
        auto v = store_.secret_bytes(handle);
        if (!v) throw std::runtime_error("no such secret");
        return *v;
    }

    // Declared before the handlers that work on it, so that it is destroyed after them.
    sim::ObjectStore store_;
    std::unique_ptr<sim::SymHandlers> sym_;
};

// ---------------------------------------------------------------- block ciphers

TEST_F(SymCommands, AesModesMatchSp80038a) {
    const auto key = aes(kAes128Key);
    const auto iv = arr<16>(hex("000102030405060708090a0b0c0d0e0f"));
    const auto counter = arr<16>(hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
    const Bytes ecb = hex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed030688"
                          "7b0c785e27e8ad3f8223207104725dd4");
    const Bytes cbc = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
                          "3ff1caa1681fac09120eca307586e1a7");
    const Bytes ctr = hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab"
                          "1e031dda2fbe03d1792170a0f3009cee");

    // Reading from the inside out: the codec builds the request, secure sends it, and the codec
    // reads the answer. Mind the arguments: the ECB encrypt builder takes the key before the
    // session, the decrypt builder the session before the key.
    EXPECT_EQ(ok(codec::process_aes_ecb_encrypt_response(secure(ok(codec::create_aes_ecb_encrypt_request(key, session_, kPlain38A))))), ecb);
    EXPECT_EQ(revealed(ok(codec::process_aes_ecb_decrypt_response(as_secret(secure(ok(codec::create_aes_ecb_decrypt_request(session_, key, ecb))))))), kPlain38A);
    // The last argument is the output size the caller expects. The plaintext is four whole blocks
    // and CBC adds no padding here, so 64 bytes go in and 64 come out.
    EXPECT_EQ(ok(codec::process_aes_cbc_encrypt_response(secure(ok(codec::create_aes_cbc_encrypt_request(key, session_, iv, kPlain38A, 64))))), cbc);
    EXPECT_EQ(revealed(ok(codec::process_aes_cbc_decrypt_response(as_secret(secure(ok(codec::create_aes_cbc_decrypt_request(key, session_, iv, cbc, 64))))))), kPlain38A);
    // The counter block ends in fe ff, so already the second block needs a carry: it uses a
    // counter ending in ff 00. A handler that raised just the last byte would go wrong from there
    // on.
    EXPECT_EQ(ok(codec::process_aes_ctr_encrypt_response(secure(ok(codec::create_aes_ctr_encrypt_request(key, session_, counter, kPlain38A))))), ctr);
    // CTR needs no whole blocks.
    const Bytes part(kPlain38A.begin(), kPlain38A.begin() + 21);
    // 21 bytes are one block and 5 bytes of the next, so the second counter value is used too, and
    // the answer must not be rounded up to a whole block.
    EXPECT_EQ(revealed(ok(codec::process_aes_ctr_decrypt_response(as_secret(secure(ok(codec::create_aes_ctr_decrypt_request(key, session_, counter, Bytes(ctr.begin(), ctr.begin() + 21)))))))), part);

    // An expected output shorter than the data leaves the HSM no room.
    auto small = codec::process_aes_cbc_encrypt_response(secure(ok(codec::create_aes_cbc_encrypt_request(key, session_, iv, kPlain38A, 32))));
    // 32 bytes were announced for 64 bytes of ciphertext. The refusal reaches the caller as a
    // firmware error of its own kind, not as a shortened result.
    EXPECT_THAT(small, IsError(FK::InvalidLength));
}

Bytes openssl_des3(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    // One block more than the data, the spare room OpenSSL's update call may ask for. The vector
    // is cut to the real length at the end.
    Bytes out(data.size() + 8);
    int len = 0;
    int fin = 0;
    // ECB has no IV, so an empty vector is passed on as null.
    EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr);
    // With padding on, OpenSSL would add a block, and 24 bytes of data would become 32. With it
    // off, the data has to be a multiple of 8 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_free(c);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

TEST_F(SymCommands, TripleDesAgreesWithOpenssl) {
    const Bytes k = hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const auto key = secret(sim::kKeyTypeDes3, k);
    // 24 characters with the trailing space, which makes three whole DES blocks; the space cannot
    // be dropped.
    const Bytes data = text("Now is the time for all ");
    // The codec takes the IV as a number whose lowest byte comes first on the wire.
    // 0x0807060504030201 is therefore the byte string 01 02 03 04 05 06 07 08 that OpenSSL gets on
    // the next line.
    const std::uint64_t iv = 0x0807060504030201ULL;
    const Bytes iv_bytes = hex("0102030405060708");
    const Bytes cbc = openssl_des3("DES-EDE3-CBC", k, iv_bytes, data, true);
    const Bytes ecb = openssl_des3("DES-EDE3-ECB", k, {}, data, true);

    // The last argument chooses where the key handle travels. With false it is not in the extended
    // header, and the request goes through the end-to-end session.
    EXPECT_EQ(ok(codec::process_des3_cbc_encrypt_response(secure(ok(codec::create_des3_cbc_encrypt_request(key, session_, iv, data, data.size(), false))))), cbc);
    EXPECT_EQ(revealed(ok(codec::process_des3_cbc_decrypt_response(as_secret(secure(ok(codec::create_des3_cbc_decrypt_request(key, session_, iv, cbc, false))))))), data);
    EXPECT_EQ(ok(codec::process_des3_ecb_encrypt_response(secure(ok(codec::create_des3_ecb_encrypt_request(key, session_, data, false))))), ecb);
    // With the key handle in the extended header, sent on the outer connection as it is.
    EXPECT_EQ(revealed(ok(codec::process_des3_ecb_decrypt_response(as_secret(plain(ok(codec::create_des3_ecb_decrypt_request(key, session_, ecb, true))))))), data);
    // The same command as the first one, now in the other header form. It must give the same
    // ciphertext, since the form changes the way to the HSM and not the cipher.
    EXPECT_EQ(ok(codec::process_des3_cbc_encrypt_response(plain(ok(codec::create_des3_cbc_encrypt_request(key, session_, iv, data, data.size(), true))))), cbc);
}

TEST_F(SymCommands, CipherProbes) {
    const auto usable = aes(kAes128Key);
    // The attribute set to 0 takes away decryption alone: below, a decrypt probe with this key is
    // refused while an encrypt probe still passes.
    const auto no_decrypt = aes(kAes128Key, {{0x105, std::uint64_t{0}}});
    const auto des3 = secret(sim::kKeyTypeDes3, hex("0123456789abcdef23456789abcdef01456789abcdef0123"));

    // The init commands carry no data. They ask whether this key can be used for the operation,
    // and success is the whole answer.
    EXPECT_TRUE(codec::process_aes_decrypt_init_response(secure(ok(codec::create_aes_decrypt_init_request(usable, session_)))));
    EXPECT_TRUE(codec::process_aes_encrypt_init_response(secure(ok(codec::create_aes_encrypt_init_request(usable, session_)))));
    EXPECT_TRUE(codec::process_des3_decrypt_init_response(secure(ok(codec::create_des3_decrypt_init_request(des3, session_, false)))));
    // For Triple-DES the flag and the channel go together: true with plain, false with secure.
    EXPECT_TRUE(codec::process_des3_encrypt_init_response(plain(ok(codec::create_des3_encrypt_init_request(des3, session_, true)))));
    EXPECT_TRUE(codec::process_des3_decrypt_init_response(plain(ok(codec::create_des3_decrypt_init_request(des3, session_, true)))));

    auto refused = codec::process_aes_decrypt_init_response(secure(ok(codec::create_aes_decrypt_init_request(no_decrypt, session_))));
    EXPECT_THAT(refused, IsError(codec::DecryptInitErrorKind::Firmware));
    // Shows that the refusal above concerned the operation and not the key as such.
    EXPECT_TRUE(codec::process_aes_encrypt_init_response(secure(ok(codec::create_aes_encrypt_init_request(no_decrypt, session_)))));
    // A Triple-DES key is no AES key.
    auto wrong_type = codec::process_aes_encrypt_init_response(secure(ok(codec::create_aes_encrypt_init_request(des3, session_))));
    EXPECT_THAT(wrong_type, IsError(codec::EncryptInitErrorKind::Firmware));
}

// ---------------------------------------------------------------- AES-GCM

TEST_F(SymCommands, AesGcmMatchesSp80038d) {
    // The published GCM test cases 2 and 4.
    const auto zero_key = aes(Bytes(16, 0));
    // The answer holds ciphertext and tag in one run, so 16 bytes of plaintext give 32 bytes of
    // data. The reader is told the tag length as well as the request builder.
    auto tc2 = ok(codec::process_aes_gcm_encrypt_response(
        secure(ok(codec::create_aes_gcm_encrypt_request(zero_key, session_, Bytes(12, 0), std::nullopt, Bytes(16, 0), 16))), 16));
    EXPECT_EQ(tc2.data, hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
    // The answer also carries the IV that was used, which here must be the one the caller chose.
    EXPECT_EQ(Bytes(tc2.iv.begin(), tc2.iv.end()), Bytes(12, 0));

    const auto key = aes(hex("feffe9928665731c6d6a8f9467308308"));
    const Bytes iv = hex("cafebabefacedbaddecaf888");
    const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes plain_text = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
        "ba637b39");
    const Bytes ct = hex(
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
        "3d58e091");
    const Bytes tag = hex("5bc94fbc3221a5db94fae95ae7121a47");
    // The plaintext is 60 bytes, not a whole number of blocks, and the additional data is 20. The
    // ciphertext keeps the 60 bytes, so the answer has 76 with the tag.
    auto tc4 = ok(codec::process_aes_gcm_encrypt_response(
        secure(ok(codec::create_aes_gcm_encrypt_request(key, session_, iv, aad, plain_text, 16))), 16));
    EXPECT_EQ(tc4.data, cat(ct, tag));
    // A shorter tag is the front part of the full one, and the ciphertext does not change: 60 + 12
    // = 72 bytes. Request and reader must be given the same length.
    auto tc4_short = ok(codec::process_aes_gcm_encrypt_response(
        secure(ok(codec::create_aes_gcm_encrypt_request(key, session_, iv, aad, plain_text, 12))), 12));
    EXPECT_EQ(tc4_short.data, cat(ct, Bytes(tag.begin(), tag.begin() + 12)));

    EXPECT_EQ(revealed(ok(codec::process_aes_gcm_decrypt_response(as_secret(secure(ok(codec::create_aes_gcm_decrypt_request(key, session_, iv, aad, ct, tag))))))),
              plain_text);
    // Decryption takes the tag separately, and its size tells how many bytes to compare.
    EXPECT_EQ(revealed(ok(codec::process_aes_gcm_decrypt_response(as_secret(secure(ok(codec::create_aes_gcm_decrypt_request(
                  key, session_, iv, aad, ct, Bytes(tag.begin(), tag.begin() + 12)))))))),
              plain_text);
    Bytes bad = tag;
    // Changes a single bit of the tag and leaves key, IV, additional data and ciphertext as they
    // were, so that the tag comparison is the one thing that can refuse it.
    bad[0] ^= 1;
    EXPECT_FALSE(codec::process_aes_gcm_decrypt_response(as_secret(secure(ok(codec::create_aes_gcm_decrypt_request(key, session_, iv, aad, ct, bad))))));
}

// ---------------------------------------------------------------- HMAC and CMAC

TEST_F(SymCommands, HmacMatchesRfc4231) {
    const auto key = secret(sim::kKeyTypeGenericSecret, Bytes(20, 0x0b));
    const Bytes data = text("Hi There");
    // One key and one message under five hash functions. The SHA-1 value is the one RFC 2202 gives
    // for this input, as RFC 4231 starts at SHA-224.
    struct Row {
        codec::HmacAlgorithm algorithm;
        Bytes mac;
    } rows[] = {
        {codec::HmacAlgorithm::Sha1, hex("b617318655057264e28bc0b6fb378c8ef146be00")},
        {codec::HmacAlgorithm::Sha224, hex("896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22")},
        {codec::HmacAlgorithm::Sha256, hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
        {codec::HmacAlgorithm::Sha384,
         hex("afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6")},
        {codec::HmacAlgorithm::Sha512,
         hex("87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb6"
             "1f1702e696c203a126854")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(codec::name_of(row.algorithm));
        EXPECT_EQ(ok(codec::process_hmac_response(secure(ok(codec::create_hmac_request(session_, key, data, row.algorithm))))),
                  row.mac);
    }
    // The second published case has a key of just 4 bytes, far below any block size, so it shows
    // that short keys are taken as they are and filled up inside HMAC.
    const auto jefe = secret(sim::kKeyTypeGenericSecret, text("Jefe"));
    EXPECT_EQ(ok(codec::process_hmac_response(secure(ok(codec::create_hmac_request(
                  session_, jefe, text("what do ya want for nothing?"), codec::HmacAlgorithm::Sha256))))),
              hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST_F(SymCommands, CmacMatchesRfc4493) {
    const auto key = aes(kAes128Key);
    // CMAC treats the last block in two ways. Lengths 16 and 64 end on a whole block and use the
    // first subkey; 0 and 40 end in a partial one, which is padded and uses the second. An empty
    // message is valid and has a MAC too.
    struct Row {
        std::size_t length;
        Bytes mac;
    } rows[] = {{0, hex("bb1d6929e95937287fa37d129b756746")},
                {16, hex("070a16b46b4d4144f79bdd9dd04a287c")},
                {40, hex("dfa66747de9ae63030ca32611497c827")},
                {64, hex("51f0bebf7e3b9d92fc49741779363cfe")}};
    EXPECT_TRUE(codec::process_cmac_sign_init_response(secure(ok(codec::create_cmac_sign_init_request(session_, key)))));
    EXPECT_TRUE(codec::process_cmac_verify_init_response(secure(ok(codec::create_cmac_verify_init_request(session_, key)))));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        // The published messages are prefixes of the same four plaintext blocks, so one constant
        // serves for the four lengths.
        const Bytes message(kPlain38A.begin(), kPlain38A.begin() + static_cast<std::ptrdiff_t>(row.length));
        EXPECT_EQ(ok(codec::process_cmac_sign_response(secure(ok(codec::create_cmac_sign_request(session_, key, message))))), row.mac);
        EXPECT_TRUE(codec::process_cmac_verify_response(secure(ok(codec::create_cmac_verify_request(session_, key, message, row.mac)))));
        // The whole MAC is compared: its right first half is refused.
        EXPECT_FALSE(codec::process_cmac_verify_response(
            secure(ok(codec::create_cmac_verify_request(session_, key, message, Bytes(row.mac.begin(), row.mac.begin() + 8))))));
        Bytes wrong = row.mac;
        // Flips a bit in the last byte, which a comparison that stopped early would miss.
        wrong[15] ^= 0x80;
        auto refused = codec::process_cmac_verify_response(secure(ok(codec::create_cmac_verify_request(session_, key, message, wrong))));
        EXPECT_THAT(refused, IsError(codec::CmacVerifyResponseErrorKind::FirmwareError));
    }
    // The same key value as before with one attribute set to 0, so the refusal of the sign probe
    // comes from the attribute.
    const auto no_sign = aes(kAes128Key, {{0x108, std::uint64_t{0}}});
    EXPECT_FALSE(codec::process_cmac_sign_init_response(secure(ok(codec::create_cmac_sign_init_request(session_, no_sign)))));
}

// ---------------------------------------------------------------- wrap and unwrap

TEST_F(SymCommands, AesKeyWrapMatchesRfc3394And5649) {
    // RFC 3394 4.1: a 128-bit key under a 128-bit KEK; 4.6: 256 under 256.
    struct Row {
        const char* name;
        Bytes kek;
        std::uint32_t key_type;
        Bytes key;
        codec::WrapMechanism mechanism;
        Bytes wrapped;
    } rows[] = {
        {"RFC 3394 4.1", hex("000102030405060708090A0B0C0D0E0F"), sim::kKeyTypeAes, hex("00112233445566778899AABBCCDDEEFF"),
         codec::WrapMechanism::AesNoPad, hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5")},
        {"RFC 3394 4.6", hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"), sim::kKeyTypeAes,
         hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F"), codec::WrapMechanism::AesNoPad,
         hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21")},
        {"RFC 5649, 20 bytes", hex("58d52473618bcb9ed5fabc031353a6bbfe7288a13ffb2a48"), sim::kKeyTypeGenericSecret,
         hex("c37b7e6492584340bed12207808941155068f738"), codec::WrapMechanism::AesZeroPad,
         hex("138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a")},
        {"RFC 5649, 7 bytes", hex("58d52473618bcb9ed5fabc031353a6bbfe7288a13ffb2a48"), sim::kKeyTypeGenericSecret,
         hex("466f7250617369"), codec::WrapMechanism::AesZeroPad, hex("afbeb0f07dfbf5419200f2ccb50bb24f")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto kek = aes(row.kek);
        // The target must be marked extractable, or the HSM would refuse to hand it out even in
        // wrapped form.
        const auto target = secret(row.key_type, row.key, kExtractable);
        const Bytes wrapped = ok(codec::process_wrap_key_response(
            secure(ok(codec::create_wrap_key_request(session_, kek, target, row.mechanism, std::nullopt, 8192, std::nullopt, false)))));
        // The wrapped form is 8 bytes longer than the key after it is filled up to a multiple of
        // 8. So 16 bytes give 24 and 32 give 40; with zero padding 20 bytes are filled to 24 and
        // give 32, and 7 are filled to 8 and give 16.
        EXPECT_EQ(wrapped, row.wrapped);

        // The template names the length of the key before padding, for example 7 for the last row,
        // and its key type must fit the row.
        auto attrs = row.key_type == sim::kKeyTypeAes ? aes_template(row.key.size()) : generic_template(row.key.size());
        // The published values were made with the default IVs of the two RFCs, and the HSM opens
        // them with this zeroed one: zeros ask for the default.
        const codec::KeyWrapIv zero_iv{};
        auto unwrap = row.mechanism == codec::WrapMechanism::AesNoPad
                          ? codec::create_aes_no_pad_unwrap_request(session_, wrapped, kek, zero_iv, attrs, {}, std::nullopt)
                          : codec::create_aes_zero_pad_unwrap_request(session_, wrapped, kek, zero_iv, attrs, {}, std::nullopt);
        const auto handle = ok(codec::process_unwrap_key_response(secure(ok(std::move(unwrap)))));
        // Closes the round trip: the material under the new handle is the key itself, with the
        // zero padding removed.
        EXPECT_EQ(key_value(handle), row.key);
    }
}

TEST_F(SymCommands, PaddedAesKeyWrapAndCbcUnwrap) {
    const Bytes kek_value = hex("000102030405060708090A0B0C0D0E0F");
    const auto kek = aes(kek_value);
    const Bytes key20 = hex("c37b7e6492584340bed12207808941155068f738");
    const auto target = secret(sim::kKeyTypeGenericSecret, key20, kExtractable);

    // PKCS#5 padding, then RFC 3394 under the caller's IV.
    const Bytes iv = hex("A6A6A6A6A6A6A6A6");
    // 20 bytes are filled to 24 with four bytes of 04, and the wrap adds 8 more, which makes the
    // 32 bytes checked below.
    const Bytes wrapped = ok(codec::process_wrap_key_response(secure(ok(codec::create_wrap_key_request(
        session_, kek, target, codec::WrapMechanism::AesPkcsPad, std::nullopt, 8192, iv, false)))));
    EXPECT_EQ(wrapped.size(), 32u);
    // The same IV has to be given again, as it is what the unwrap checks. The template asks for 20
    // bytes, so the pad must be gone before the size is compared.
    const auto h = ok(codec::process_unwrap_key_response(secure(ok(codec::create_aes_pkcs_pad_unwrap_request(
        session_, wrapped, kek, arr<8>(iv), generic_template(20), {}, std::nullopt)))));
    EXPECT_EQ(key_value(h), key20);

    // An unextractable key stays in.
    const auto locked = secret(sim::kKeyTypeGenericSecret, key20, {{0x162, std::uint64_t{0}}});
    // Same value and same wrapping key as in the successful wrap above; the target's attribute is
    // what makes the difference.
    auto refused = codec::process_wrap_key_response(secure(ok(codec::create_wrap_key_request(
        session_, kek, locked, codec::WrapMechanism::AesPkcsPad, std::nullopt, 8192, std::nullopt, false))));
    EXPECT_FALSE(refused);

    // Unwrapping data that was wrapped with another key is refused, and no key appears.
    const std::size_t before = store_.size();
    const auto other = aes(Bytes(16, 0x77));
    auto wrong = codec::process_unwrap_key_response(secure(ok(codec::create_aes_pkcs_pad_unwrap_request(
        session_, wrapped, other, arr<8>(iv), generic_template(20), {}, std::nullopt))));
    EXPECT_FALSE(wrong);
    // The one additional object is `other`, which was imported after the count was taken. The
    // refused unwrap itself added nothing.
    EXPECT_EQ(store_.size(), before + 1);

    // AES-CBC unwrap (mechanism 0x1082, no padding) of a key that OpenSSL encrypted.
    const Bytes cbc_iv = hex("000102030405060708090a0b0c0d0e0f");
    // Without padding CBC needs whole blocks, so the 20-byte key is filled up to 32 bytes with a
    // fixed value. The filler becomes part of the key and is expected back.
    Bytes key32 = key20;
    key32.resize(32, 0x5C);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // 32 bytes of data and a spare block for OpenSSL to write into; the real size is set after the
    // final call.
    Bytes sealed(48);
    int len = 0;
    int fin = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kek_value.data(), cbc_iv.data());
    // If padding stayed on, OpenSSL would append a block of it, and the size check below would
    // find 48 bytes in place of 32.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, sealed.data(), &len, key32.data(), static_cast<int>(key32.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    sealed.resize(static_cast<std::size_t>(len + fin));
    ASSERT_EQ(sealed.size(), 32u);
    // The template asks for the whole 32 bytes, as this mechanism takes the decrypted blocks as
    // the key and removes nothing.
    const auto hc = ok(codec::process_unwrap_key_response(secure(ok(codec::create_aes_cbc_unwrap_request(
        session_, sealed, kek, arr<16>(cbc_iv), generic_template(32), {})))));
    EXPECT_EQ(key_value(hc), key32);
}

// The HSM reads the whole PKCS#5 pad of an unwrapped key and the size of the key it makes:
// a pad whose bytes disagree with its last one, an empty or overlong one, is refused as a
// wrapped key that does not open, and a padded key unwrapped without padding is too long
// for an AES key. Neither leaves a key behind.
TEST_F(SymCommands, UnwrapChecksTheWholePadAndTheKeySize) {
    const Bytes kek_value = hex("000102030405060708090A0B0C0D0E0F");
    const auto kek = aes(kek_value);
    const Bytes iv = hex("A6A6A6A6A6A6A6A6");
    // RFC 3394 by OpenSSL under the default IV.
    const auto wrap = [&](const Bytes& in) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // OpenSSL wants this flag set before a wrap-mode cipher is initialised, since such ciphers
        // write more than they read. The buffer below leaves room for those 8 bytes.
        EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
        Bytes out(in.size() + 8);
        int len = 0;
        int fin = 0;
        // Checked here, unlike in the tests around it: a failed wrap would give garbage that the
        // HSM refuses too, and the refusal rows would then pass for the wrong reason.
        EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek_value.data(), iv.data()), 1);
        EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
        EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin), 1);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(static_cast<std::size_t>(len + fin));
        return out;
    };
    // No length in the template: only the unwrapped material says how long the key is.
    const std::vector<Attribute> attrs = {Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
                                          Attribute::of<T::KeyType>(core::KeyType::Aes), Attribute::of<T::Token>(false),
                                          Attribute::of<T::Extractable>(true)};
    const Bytes key32(32, 0x6B);
    // The pad is written by hand and then wrapped correctly, so the integrity check of RFC 3394
    // passes and the pad is what the HSM has to judge.
    const auto padded = [&](const Bytes& pad) { return cat(key32, pad); };
    // A right pad for 32 bytes is eight times 08. The second row has 37 key bytes and 03 02 03:
    // the last byte claims a pad of three, but the middle one disagrees. Zero is no valid count,
    // and 9 exceeds the 8-byte block. In the last row the pad counts as key material, and 40 bytes
    // are no AES key size. An empty `refusal` means that the unwrap must succeed.
    const struct {
        const char* name;
        codec::WrapMechanism mechanism;
        Bytes content;
        std::optional<FK> refusal;
        std::optional<std::uint32_t> code;  // the status an unmapped refusal carries
    } cases[] = {
        {"a full pad", codec::WrapMechanism::AesPkcsPad, padded(Bytes(8, 8)), std::nullopt, std::nullopt},
        {"a pad ending 02 03", codec::WrapMechanism::AesPkcsPad, cat(Bytes(37, 0x6B), Bytes{0x03, 0x02, 0x03}),
         FK::UnMappedErrorCode, sim::kSymStatusWrappedKeyInvalid},
        {"a pad one of whose bytes differs", codec::WrapMechanism::AesPkcsPad,
         padded(Bytes{8, 8, 8, 8, 7, 8, 8, 8}), FK::UnMappedErrorCode, sim::kSymStatusWrappedKeyInvalid},
        {"a pad of zero bytes", codec::WrapMechanism::AesPkcsPad, padded(Bytes(8, 0)), FK::UnMappedErrorCode,
         sim::kSymStatusWrappedKeyInvalid},
        {"a pad longer than a block", codec::WrapMechanism::AesPkcsPad, padded(Bytes(8, 9)), FK::UnMappedErrorCode,
         sim::kSymStatusWrappedKeyInvalid},
        {"a padded key without padding", codec::WrapMechanism::AesNoPad, padded(Bytes(8, 8)), FK::KeySize, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = store_.size();
        const Bytes wrapped = wrap(c.content);
        // Both forms get the same wrapped bytes, IV and template; the mechanism alone decides
        // whether a pad is looked for.
        auto request = c.mechanism == codec::WrapMechanism::AesPkcsPad
                           ? codec::create_aes_pkcs_pad_unwrap_request(session_, wrapped, kek, arr<8>(iv), attrs, {}, std::nullopt)
                           : codec::create_aes_no_pad_unwrap_request(session_, wrapped, kek, arr<8>(iv), attrs, {}, std::nullopt);
        const auto unwrapped = codec::process_unwrap_key_response(secure(ok(std::move(request))));
        if (!c.refusal) {
            ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().display();
            EXPECT_EQ(key_value(*unwrapped), key32);
            // A successful unwrap adds a key to the store, so this row must not reach the count
            // check at the end of the loop.
            continue;
        }
        EXPECT_THAT(unwrapped, IsError(*c.refusal));
        // EXPECT_THAT does not stop the test, so the error is read only if there is one. The row
        // for the AES key size has no code to compare.
        if (!unwrapped && c.code) {
            EXPECT_EQ(unwrapped.error().code(), *c.code);
        }
        // The check comes after the unwrap has failed and shows that no half-made key stayed in
        // the store.
        EXPECT_EQ(store_.size(), before);
    }
}

TEST_F(SymCommands, AesGcmWrapDecryptsWithOpenssl) {
    const Bytes kek_value = hex("feffe9928665731c6d6a8f9467308308");
    const auto kek = aes(kek_value);
    const Bytes key32 = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const auto target = aes(key32, kExtractable);
    const Bytes aad = text("key label");
    // The IV area is passed in as zeros, and the IV needed for opening is taken from the answer.
    // Additional data has to be repeated exactly at each unwrap.
    auto result = ok(codec::process_aes_gcm_wrap_response(
        secure(ok(codec::create_aes_gcm_wrap_request(session_, kek, target, codec::kGcmWrapCapacity, codec::GcmIvArea{}, aad))), 16));
    // 32 bytes of wrapped key and 16 of tag. The offsets used below rest on this size, so a
    // mismatch stops the test here.
    ASSERT_EQ(result.data.size(), 48u);

    // OpenSSL opens it: IV from the answer, the tag after the wrapped key.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes plain_key(32);
    int len = 0;
    int fin = 0;
    Bytes tag(result.data.begin() + 32, result.data.end());
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kek_value.data(), result.iv.data());
    // A null output makes OpenSSL take these bytes as additional data. They must go in before the
    // ciphertext.
    EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx, plain_key.data(), &len, result.data.data(), 32);
    // The expected tag has to be set before the final call, which compares it with the computed
    // one. The result 1 there is what proves that key, IV and additional data agree.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain_key.data() + len, &fin), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(plain_key, key32);

    codec::GcmIvArea iv_area{};
    // Puts the answer's IV at the front of the request's IV area; any bytes past it stay zero.
    std::copy(result.iv.begin(), result.iv.end(), iv_area.begin());
    const auto h = ok(codec::process_unwrap_key_response(secure(ok(codec::create_aes_gcm_unwrap_request(
        session_, result.data, kek, iv_area, aad, 16, aes_template(32), {}, std::nullopt)))));
    EXPECT_EQ(key_value(h), key32);
    // A 12-byte tag: the first 12 tag bytes still open it.
    Bytes short_tag(result.data.begin(), result.data.begin() + 44);
    // 44 bytes are the 32-byte key and 12 bytes of tag. The HSM finds the border from the tag
    // length passed here, so data and length have to be shortened together.
    const auto h12 = ok(codec::process_unwrap_key_response(secure(ok(codec::create_aes_gcm_unwrap_request(
        session_, short_tag, kek, iv_area, aad, 12, aes_template(32), {}, std::nullopt)))));
    EXPECT_EQ(key_value(h12), key32);
    // Key, IV and tag are right and just the additional data differs, which must be enough to
    // refuse the unwrap.
    auto other_aad = codec::process_unwrap_key_response(secure(ok(codec::create_aes_gcm_unwrap_request(
        session_, result.data, kek, iv_area, text("other"), 16, aes_template(32), {}, std::nullopt))));
    EXPECT_FALSE(other_aad);
}

TEST_F(SymCommands, RsaWrapDecryptsWithOpenssl) {
    Evp rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    // The handle of the private key is used for wrapping and unwrapping alike, so no public key
    // object is needed in the store.
    const auto priv = private_key(rsa.p);
    const Bytes key32 = hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    const auto target = aes(key32, kExtractable);

    auto openssl_decrypt = [&](const Bytes& in, bool oaep) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa.p, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        // Padding and digests can be set only after the context was initialised for decryption.
        EVP_PKEY_CTX_set_rsa_padding(ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
        if (oaep) {
            // Both digests are named because the wrap request asks for SHA-256, while OpenSSL's
            // OAEP starts out with SHA-1. If one of them differed, decryption would fail.
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
        }
        Bytes out(256);
        // Goes in as the size of the buffer, 256 bytes for a 2048-bit key, and comes back as the
        // length of the message.
        std::size_t len = out.size();
        const bool done = EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        // A failed decryption becomes an empty vector, which the comparisons and the size check
        // below do not accept.
        out.resize(done ? len : 0);
        return out;
    };

    const Bytes oaep = ok(codec::process_wrap_key_response(secure(ok(codec::create_wrap_key_request(
        session_, priv, target, codec::WrapMechanism::RsaOaep, core::DigestMechanism::DigestSha256, 8192, std::nullopt, false)))));
    EXPECT_EQ(openssl_decrypt(oaep, true), key32);
    const Bytes pkcs = ok(codec::process_wrap_key_response(secure(ok(codec::create_wrap_key_request(
        session_, priv, target, codec::WrapMechanism::RsaPkcs, std::nullopt, 8192, std::nullopt, false)))));
    EXPECT_EQ(openssl_decrypt(pkcs, false), key32);

    // RSA-AES: an OAEP-wrapped AES key, then the key under it by RFC 5649.
    const Bytes rsa_aes = ok(codec::process_wrap_key_response(secure(ok(codec::create_wrap_key_request(
        session_, priv, target, codec::WrapMechanism::RsaAes, core::DigestMechanism::DigestSha256, 8192, std::nullopt, false)))));
    // The RSA part is as long as the modulus, 2048 bits or 256 bytes, and what follows it was
    // wrapped with the key found inside.
    const Bytes temp = openssl_decrypt(Bytes(rsa_aes.begin(), rsa_aes.begin() + 256), true);
    // The temporary key must have 32 bytes, since the AES-256 cipher below reads that many from
    // it.
    ASSERT_EQ(temp.size(), 32u);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes opened(64);
    int len = 0;
    int fin = 0;
    // A null IV selects the default one of RFC 5649.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_wrap_pad(), nullptr, temp.data(), nullptr);
    // What remains is 40 bytes, the 32-byte key and 8 from the wrap, and opening them gives the 32
    // bytes compared below.
    EVP_DecryptUpdate(ctx, opened.data(), &len, rsa_aes.data() + 256, static_cast<int>(rsa_aes.size() - 256));
    EVP_DecryptFinal_ex(ctx, opened.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    opened.resize(static_cast<std::size_t>(len + fin));
    EXPECT_EQ(opened, key32);

    // And back in through the three RSA unwrap forms.
    const auto h1 = ok(codec::process_unwrap_key_response(secure(ok(codec::create_rsa_oaep_unwrap_request(
        session_, oaep, priv, core::DigestMechanism::DigestSha256, aes_template(32), {}, std::nullopt)))));
    // Each unwrap takes the bytes its own wrap produced, so the three handles name separate keys
    // with the same value.
    const auto h2 = ok(codec::process_unwrap_key_response(
        secure(ok(codec::create_rsa_pkcs_unwrap_request(session_, pkcs, priv, aes_template(32), {}, std::nullopt)))));
    const auto h3 = ok(codec::process_unwrap_key_response(secure(ok(codec::create_rsa_aes_unwrap_request(
        session_, rsa_aes, priv, core::DigestMechanism::DigestSha256, aes_template(32), {}, std::nullopt)))));
    EXPECT_EQ(key_value(h1), key32);
    EXPECT_EQ(key_value(h2), key32);
    EXPECT_EQ(key_value(h3), key32);
}

TEST_F(SymCommands, InternalWrappingKeyGoesToItsHolder) {
    const auto target = aes(Bytes(16, 3), kExtractable);
    // The handlers installed by SetUp were given no holder for the internal wrapping key, so the
    // command has to be refused.
    auto without = codec::process_wrap_key_response(secure(ok(codec::create_aes_key_wrap_request(session_, target))));
    EXPECT_FALSE(without);

    // Declared before the handlers whose callback keeps a reference to it, so it outlives them.
    // Being atomic, the count also holds if the callback runs on another thread.
    std::atomic<int> asked{0};
    sim::SymHandlersConfig config;
    config.internal_wrapping_key = [&asked](const sim::SimRequest&) {
        ++asked;
        // The answer is built by hand: 16 zero bytes, the length 8 as four bytes with the high
        // byte first, then eight bytes of 0xEE. The codec has to return those last eight bytes
        // alone.
        Bytes answer(16, 0);
        for (std::uint8_t b : {0, 0, 0, 8}) answer.push_back(b);
        for (int i = 0; i < 8; ++i) answer.push_back(0xEE);
        return std::optional(sim::SimReply::ok(answer));
    };
    sim::SymHandlers with_holder(store_, config);
    // Takes over from the handlers of SetUp on the same simulator and the same store, so the
    // target's handle stays valid and the same request now succeeds.
    with_holder.install(*sim_);
    EXPECT_EQ(ok(codec::process_wrap_key_response(secure(ok(codec::create_aes_key_wrap_request(session_, target))))),
              Bytes(8, 0xEE));
    // One request must lead to one call of the holder, with no repetition.
    EXPECT_EQ(asked.load(), 1);
}

// ---------------------------------------------------------------- derivation

Bytes openssl_kdf(const char* name, std::vector<OSSL_PARAM> params, std::size_t length) {
    // OpenSSL reads the array up to this end mark, so callers leave it out. The list is taken by
    // value to allow the addition, but its entries still point into the caller's buffers, which
    // must live through the call.
    params.push_back(OSSL_PARAM_construct_end());
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    Bytes out(length);
    const bool done = EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    // An empty result marks a failure; the callers check the size before they compare.
    if (!done) out.clear();
    return out;
}

TEST_F(SymCommands, Sp800108MatchesOpensslKbkdf) {
    // Not const, like the label and context below, because the OpenSSL parameter constructors take
    // non-const pointers.
    Bytes key_in = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto base = secret(sim::kKeyTypeGenericSecret, key_in);
    Bytes label = text("label");
    Bytes context = text("context");

    // Counter width and length field are left at the defaults of the struct. The comparison holds
    // because they give the same input as OpenSSL's defaults: a 32-bit counter, the label, a zero
    // byte, the context and a 32-bit length.
    codec::Sp800108CounterForm counter;
    counter.label = label;
    counter.context = context;
    const auto h = ok(codec::process_sp800_108_derive_response(secure(ok(codec::create_sp800_108_derive_request(
        session_, base, codec::Sp800108Prf::HmacSha256, counter, aes_template(32), {})))));
    // OpenSSL takes the label as salt and the context as info; swapping the two gives another key.
    const Bytes expected = openssl_kdf(
        "KBKDF",
        {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>("counter"), 0),
         OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>("HMAC"), 0),
         OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_in.data(), key_in.size()),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label.data(), label.size()),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, context.data(), context.size())},
        32);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(key_value(h), expected);

    // The fixed-input form with AES-CMAC as PRF: 16 bytes for an AES-128 key.
    Bytes cmac_key = kAes128Key;
    const auto cmac_base = aes(cmac_key);
    Bytes fixed = text("fixed input data");
    codec::Sp800108FixedInfoForm form;
    form.fixed_info = fixed;
    // One CMAC block is 16 bytes, so this key comes from a single round with counter 1.
    const auto hc = ok(codec::process_sp800_108_derive_response(secure(ok(codec::create_sp800_108_derive_request(
        session_, cmac_base, codec::Sp800108Prf::AesCmac, form, aes_template(16), {})))));
    // Turns off OpenSSL's own length field and separator, as the fixed input is used as it is. The
    // parameters below keep its address.
    int no = 0;
    const Bytes expected_cmac = openssl_kdf(
        "KBKDF",
        {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>("counter"), 0),
         OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>("CMAC"), 0),
         OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, const_cast<char*>("AES-128-CBC"), 0),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, cmac_key.data(), cmac_key.size()),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, fixed.data(), fixed.size()),
         OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &no),
         OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &no)},
        16);
    ASSERT_EQ(expected_cmac.size(), 16u);
    EXPECT_EQ(key_value(hc), expected_cmac);
}

// Gives the encoded public point that the derive request carries. The buffer is larger than
// needed, as an uncompressed P-256 point has 65 bytes: 04, then X and Y of 32 each. It is cut to
// the length OpenSSL reports.
Bytes public_point(EVP_PKEY* k) {
    Bytes p(200);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, p.data(), p.size(), &len);
    p.resize(len);
    return p;
}

TEST_F(SymCommands, EcdhMatchesOpensslX963Kdf) {
    Evp mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Evp peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const auto base = private_key(mine.p);
    const Bytes info = text("shared info");
    // The HSM combines its stored private key with the peer's public point and runs the result
    // through the KDF, with the shared info as additional input.
    const auto h = ok(codec::process_ecdh_derive_response(secure(ok(codec::create_ecdh_derive_request(
        session_, base, core::DigestMechanism::DigestSha256, aes_template(32), {}, public_point(peer.p), info)))));

    // The same secret seen from the peer's side.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer.p, nullptr);
    EVP_PKEY_derive_init(ctx);
    // The peer can be set only after the init call. Here the roles are reversed: the peer's
    // private key meets the public half of the key in the store, and both ways lead to the same
    // point on the curve.
    EVP_PKEY_derive_set_peer(ctx, mine.p);
    Bytes z(64);
    // Goes in as the buffer size and comes back as the length of the secret, which is the 32-byte
    // X coordinate for P-256.
    std::size_t zlen = z.size();
    EVP_PKEY_derive(ctx, z.data(), &zlen);
    EVP_PKEY_CTX_free(ctx);
    z.resize(zlen);
    Bytes info_copy = info;
    // X963KDF hashes the secret, a counter and the shared info. One SHA-256 round gives the 32
    // bytes asked for, so neither side has to cut anything.
    const Bytes expected = openssl_kdf(
        "X963KDF",
        {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z.data(), z.size()),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size())},
        32);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(key_value(h), expected);
}

}  // namespace sym_commands_test
}  // namespace velmora::integration
