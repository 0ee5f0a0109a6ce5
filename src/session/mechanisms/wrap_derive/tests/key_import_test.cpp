// The import mode of a template and the key data each mode takes from it, against the
// forms OpenSSL gives the same keys; refusals happen before anything is sent.

#include "session/mechanisms/wrap_derive/key_import.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "session/records/key_operation_errors.hpp"
#include "support/error_shape.hpp"

namespace velmora::session {
namespace key_import_test {

using core::Attribute;
using core::OperationMode;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;
using Pkey = std::shared_ptr<EVP_PKEY>;

const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kEd25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};
// Serves as an EcParams value that both the public and the private import refuse with
// InvalidAttributeValue.
const Bytes kBrainpoolP256r1 = {0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07};

// Takes ownership of the key. A null from a failed OpenSSL call is accepted, because EVP_PKEY_free
// ignores null, so callers that can get one check the result.
Pkey import_test_key(EVP_PKEY* key) { return Pkey(key, EVP_PKEY_free); }

// One RSA key for the whole file: generation is the slow part.
EVP_PKEY* import_test_rsa() {
    // The key lives until the process ends and is lent to the tests. Wrapping it with
    // import_test_key would free it while later tests still use it.
    static EVP_PKEY* const key = EVP_RSA_gen(2048);
    return key;
}

// Returns the number in big-endian form at its minimal length. Leading zero octets are lost, so
// callers that need a fixed width have to pad the result.
Bytes import_test_bn(EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which this function then owns and
    // frees below.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

Bytes import_test_octets(EVP_PKEY* key, const char* name) {
    std::size_t len = 0;
    // The first call passes no buffer and only learns the length; the second fills a buffer of
    // that size.
    EVP_PKEY_get_octet_string_param(key, name, nullptr, 0, &len);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, name, out.data(), out.size(), &len), 1) << name;
    return out;
}

Bytes import_test_spki(EVP_PKEY* key) {
    Bytes out(static_cast<std::size_t>(i2d_PUBKEY(key, nullptr)));
    // i2d_PUBKEY moves the pointer it is given past the written data, so it gets a separate copy.
    // The earlier call with null only returned the size.
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

// Parses the DER back into a key, giving null if it can't be read. Callers can then compare keys
// instead of encodings, which may differ for the same key.
Pkey import_test_read_pkcs8(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    return import_test_key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

Bytes bytes_of(const secret_alloc::SecretVec& v) { return Bytes(v.as_slice().begin(), v.as_slice().end()); }

ImportAttributeStore store_of(std::vector<Attribute> attributes) {
    ImportAttributeStore store;
    for (auto& a : attributes) {
        // The tag is read before the attribute is moved from. If a tag occurs twice, the later
        // attribute replaces the earlier one.
        const auto tag = a.tag();
        store.insert_or_assign(tag, std::move(a));
    }
    return store;
}

Attribute modulus(const Bytes& b) { return Attribute::of<T::Modulus>(core::BigEndianUnsignedBigInteger(b)); }
Attribute public_exponent(const Bytes& b) { return Attribute::of<T::PublicExponent>(core::BigEndianUnsignedBigInteger(b)); }
// The private exponent and Value are held as SecretBytes, while the modulus and public exponent
// above are plain big-endian integers.
Attribute private_exponent(const Bytes& b) { return Attribute::of<T::PrivateExponent>(core::SecretBytes(b)); }
Attribute value(const Bytes& b) { return Attribute::of<T::Value>(core::SecretBytes(b)); }

// Lists only the template and provider groups, the ones the refusals in these tests fall into.
std::string import_shape(const session::KeyCreationError& e) {
    return test_support::error_shape<core::AttributeTemplateError, core::ProviderError>(e);
}

TEST(KeyImportMode, FromTheOperationModeAndTheRsaComponents) {
    using M = OperationMode;
    // The mode check looks at which attributes are present, so a single octet is enough for each
    // component.
    const Bytes one = {1};
    const std::vector<Attribute> base = {modulus(one), public_exponent(one), private_exponent(one)};
    std::vector<Attribute> full = base;
    // The tag varies at run time here, so make is used rather than of, which needs the tag as a
    // template argument. Its result has to be dereferenced.
    for (const auto tag : {T::Prime1, T::Prime2, T::Exponent1, T::Exponent2, T::Coefficient}) {
        full.push_back(*Attribute::make(tag, core::SecretBytes(one)));
    }
    // One CRT component without the other four fits neither RSA form. It is refused as incomplete
    // instead of being treated as a key without CRT values.
    std::vector<Attribute> one_crt = base;
    one_crt.push_back(Attribute::of<T::Prime1>(core::SecretBytes(one)));
    // Only the RSA private mode depends on the attributes: all five CRT components give
    // RsaPrivateCrt and none gives RsaPrivate. The other import modes follow from the operation
    // alone, even with an empty store, and modes that don't import are a FunctionFailed.
    const struct {
        M mode;
        std::vector<Attribute> attributes;
        std::string expected;
    } cases[] = {
        {M::ImportAesKey, {}, "Symmetric"},
        {M::ImportGenericSecretKey, {}, "Symmetric"},
        {M::ImportTripleDesKey, {}, "Symmetric"},
        {M::ImportEcPrivateKey, {}, "EcPrivate"},
        {M::ImportEcPublicKey, {}, "EcPublic"},
        {M::ImportRsaPublicKey, {}, "RsaPublic"},
        {M::ImportRsaPrivateKey, full, "RsaPrivateCrt"},
        {M::ImportRsaPrivateKey, base, "RsaPrivate"},
        {M::ImportRsaPrivateKey, one_crt, "KeyCreation:Attribute/IncompleteTemplate"},
        {M::ImportRsaPrivateKey, {}, "KeyCreation:Attribute/IncompleteTemplate"},
        {M::GenerateAesKey, {}, "KeyCreation:Provider/FunctionFailed"},
        {M::UnwrapAesKey, {}, "KeyCreation:Provider/FunctionFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(core::name_of(c.mode)));
        const auto mode = check_import_operation_mode(c.mode, store_of(c.attributes));
        // The prefix keeps a refusal from being mistaken for the name of a mode.
        EXPECT_EQ(mode ? std::string(name_of(*mode)) : "KeyCreation:" + import_shape(mode.error()), c.expected);
    }
    // Among the modes that have a format, the RSA key without CRT values is the only one that
    // differs from 0.
    EXPECT_EQ(import_key_format(ImportKeyMode::RsaPrivate), 2u);
    for (const auto m : {ImportKeyMode::RsaPrivateCrt, ImportKeyMode::Symmetric, ImportKeyMode::EcPrivate}) {
        EXPECT_EQ(import_key_format(m), 0u) << name_of(m);
    }
    // Public keys have no format at all, which is not the same as format 0, so callers must test
    // for a value before reading it.
    EXPECT_FALSE(import_key_format(ImportKeyMode::RsaPublic).has_value());
    EXPECT_FALSE(import_key_format(ImportKeyMode::EcPublic).has_value());
}

TEST(KeyImportData, RsaKeysInTheirThreeForms) {
    EVP_PKEY* rsa = import_test_rsa();
    const Bytes n = import_test_bn(rsa, OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = import_test_bn(rsa, OSSL_PKEY_PARAM_RSA_E);
    const Bytes d = import_test_bn(rsa, OSSL_PKEY_PARAM_RSA_D);

    auto public_store = store_of({modulus(n), public_exponent(e)});
    auto public_data = extract_key_data(ImportKeyMode::RsaPublic, public_store);
    ASSERT_TRUE(public_data.has_value());
    // The key data of a public RSA key is the modulus alone; the public exponent is not part of
    // it.
    EXPECT_EQ(bytes_of(*public_data), n);

    // Without CRT components: n, then d padded to n's length; ModulusBits follows n.
    auto bare = store_of({modulus(n), public_exponent(e), private_exponent(d), Attribute::of<T::ModulusBits>(1024)});
    auto bare_data = extract_key_data(ImportKeyMode::RsaPrivate, bare);
    ASSERT_TRUE(bare_data.has_value()) << bare_data.error().display();
    Bytes expected = n;
    // The resize adds the zeros that go in front of d. With a 256-octet n and a d of 255 octets,
    // it grows to 512 - 255 = 257, which is n and one zero, and appending d then makes 512.
    expected.resize(2 * n.size() - d.size(), 0);
    expected.insert(expected.end(), d.begin(), d.end());
    EXPECT_EQ(bytes_of(*bare_data), expected);
    // The store began with a ModulusBits of 1024. Extraction writes the real value back into it,
    // which is why the store is passed as a mutable object.
    EXPECT_EQ(bare.at(T::ModulusBits), Attribute::of<T::ModulusBits>(2048));

    auto crt = store_of({modulus(n), public_exponent(e), private_exponent(d)});
    // Pairs each CRT attribute with the OpenSSL parameter that holds the same number, adding the
    // five components to n, e and d.
    for (const auto& [tag, name] : {std::pair{T::Prime1, OSSL_PKEY_PARAM_RSA_FACTOR1}, std::pair{T::Prime2, OSSL_PKEY_PARAM_RSA_FACTOR2},
                                    std::pair{T::Exponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                    std::pair{T::Exponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                    std::pair{T::Coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}}) {
        crt.insert_or_assign(tag, *Attribute::make(tag, core::SecretBytes(import_test_bn(rsa, name))));
    }
    auto crt_data = extract_key_data(ImportKeyMode::RsaPrivateCrt, crt);
    ASSERT_TRUE(crt_data.has_value()) << crt_data.error().display();
    // With the CRT values the key data is a complete private key encoding, so it is checked by
    // parsing it and comparing the key with the original.
    const Pkey back = import_test_read_pkcs8(crt_data->as_slice());
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), rsa), 1);
}

// ModulusBits of a key without CRT values is the modulus's own bit count, not eight per byte.
TEST(KeyImportData, RsaPrivateKeyAnnouncesTheModulusBitCount) {
    // A modulus of 2047 bits still fills 256 octets with its top bit clear, so counting eight bits
    // per octet would announce 2048.
    const Pkey odd = import_test_key(EVP_RSA_gen(2047));
    ASSERT_TRUE(odd);
    Bytes padded = import_test_bn(import_test_rsa(), OSSL_PKEY_PARAM_RSA_N);
    // A leading zero makes the modulus 257 octets long without changing its value. Counting octets
    // would give 2056 bits instead of 2048.
    padded.insert(padded.begin(), 0x00);
    const struct {
        const char* name;
        EVP_PKEY* key;
        std::optional<Bytes> n;  // none: the key's own modulus
        std::uint32_t bits;
    } cases[] = {
        {"2048 bits", import_test_rsa(), std::nullopt, 2048},
        {"2047 bits in 256 bytes", odd.get(), std::nullopt, 2047},
        {"2048 bits after a zero byte", import_test_rsa(), padded, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes n = c.n ? *c.n : import_test_bn(c.key, OSSL_PKEY_PARAM_RSA_N);
        auto store = store_of({modulus(n), public_exponent(import_test_bn(c.key, OSSL_PKEY_PARAM_RSA_E)),
                               private_exponent(import_test_bn(c.key, OSSL_PKEY_PARAM_RSA_D))});
        auto data = extract_key_data(ImportKeyMode::RsaPrivate, store);
        ASSERT_TRUE(data.has_value()) << data.error().display();
        EXPECT_EQ(store.at(T::ModulusBits), Attribute::of<T::ModulusBits>(c.bits));
    }
}

TEST(KeyImportData, RsaPrivateExponentLongerThanTheModulus) {
    EVP_PKEY* rsa = import_test_rsa();
    const Bytes n = import_test_bn(rsa, OSSL_PKEY_PARAM_RSA_N);
    // One octet longer than the modulus. Zeros can only lengthen d to n's length, so there is no
    // valid layout for this exponent.
    Bytes long_d(n.size() + 1, 0x11);
    auto store = store_of({modulus(n), public_exponent({1, 0, 1}), private_exponent(long_d)});
    auto data = extract_key_data(ImportKeyMode::RsaPrivate, store);
    ASSERT_FALSE(data.has_value());
    // Each value is well formed alone and only the two lengths disagree, so the error names the
    // set and not a single attribute.
    EXPECT_EQ(import_shape(data.error()), "Attribute/InvalidAttributeValueSet");
    // Written before the length check, and kept.
    EXPECT_EQ(store.at(T::ModulusBits), Attribute::of<T::ModulusBits>(2048));
}

TEST(KeyImportData, EcPointsInEveryForm) {
    const Pkey ec = import_test_key(EVP_EC_gen("P-256"));
    const Bytes uncompressed = import_test_octets(ec.get(), OSSL_PKEY_PARAM_PUB_KEY);
    // Changes only how this key object exports its public point, so the uncompressed form has to
    // be read before this line.
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(ec.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"), 1);
    const Bytes compressed = import_test_octets(ec.get(), OSSL_PKEY_PARAM_PUB_KEY);
    // Builds a DER OCTET STRING with a one-octet length, which holds for lengths below 128; the
    // P-256 points here have 33 and 65 octets.
    const auto der = [](const Bytes& b) {
        Bytes out = {0x04, static_cast<std::uint8_t>(b.size())};
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    const Pkey ed = import_test_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Bytes ed_raw = import_test_octets(ed.get(), OSSL_PKEY_PARAM_PUB_KEY);
    Bytes off_curve = uncompressed;
    off_curve.back() ^= 0x01;
    Bytes off_compressed = compressed;
    // A lead octet of 5 marks neither a compressed point (2 or 3) nor an uncompressed one (4), and
    // the length is left as it was.
    off_compressed[0] = 0x05;
    // Accepted P-256 points all come out uncompressed and without the DER wrapper. Ed25519 points
    // come out as the raw 32 octets, whether given raw or inside a SubjectPublicKeyInfo. The data
    // column is compared only when the point is accepted.
    const struct {
        const char* name;
        Bytes params;
        Bytes point;
        std::string expected;  // "ok" or the error's shape
        Bytes data;
    } cases[] = {
        {"compressed", kP256, compressed, "ok", uncompressed},
        {"compressed in DER", kP256, der(compressed), "ok", uncompressed},
        {"uncompressed", kP256, uncompressed, "ok", uncompressed},
        {"uncompressed in DER", kP256, der(uncompressed), "ok", uncompressed},
        {"off the curve", kP256, off_curve, "Attribute/InvalidAttributeValue", {}},
        {"neither form", kP256, off_compressed, "Attribute/InvalidAttributeValue", {}},
        {"unsupported curve", kBrainpoolP256r1, uncompressed, "Attribute/InvalidAttributeValue", {}},
        {"Ed25519 raw", kEd25519, ed_raw, "ok", ed_raw},
        {"Ed25519 SubjectPublicKeyInfo", kEd25519, import_test_spki(ed.get()), "ok", ed_raw},
        {"Ed25519 of 31 bytes", kEd25519, Bytes(ed_raw.begin(), ed_raw.end() - 1), "Attribute/InvalidAttributeValue", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = store_of({Attribute::of<T::EcParams>(c.params), Attribute::of<T::EcPoint>(c.point)});
        auto data = extract_key_data(ImportKeyMode::EcPublic, store);
        EXPECT_EQ(data ? "ok" : import_shape(data.error()), c.expected);
        if (data) {
            EXPECT_EQ(bytes_of(*data), c.data);
        }
    }
    // Without EcParams the curve is unknown, so even a valid point is an incomplete template
    // rather than an invalid value.
    auto no_params = store_of({Attribute::of<T::EcPoint>(uncompressed)});
    auto missing = extract_key_data(ImportKeyMode::EcPublic, no_params);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(import_shape(missing.error()), "Attribute/IncompleteTemplate");
}

TEST(KeyImportData, EcAndEd25519PrivateKeysAsPkcs8) {
    const Pkey ec = import_test_key(EVP_EC_gen("P-256"));
    Bytes d = import_test_bn(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    // import_test_bn drops leading zeros, so they are put back to make the scalar 32 octets. A
    // 31-octet result gets one zero in front; otherwise the input length would vary from one
    // generated key to the next.
    d.insert(d.begin(), 32 - d.size(), 0);
    const Pkey ed = import_test_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Bytes seed = import_test_octets(ed.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    Bytes ed_pkcs8(static_cast<std::size_t>(i2d_PrivateKey(ed.get(), nullptr)));
    {
        unsigned char* p = ed_pkcs8.data();
        // The pointer p is advanced past the encoding, while ed_pkcs8 keeps the start of the
        // buffer.
        i2d_PrivateKey(ed.get(), &p);
    }
    // An Ed25519 Value may be the bare 32-octet seed or a whole PKCS#8 structure, and both must
    // lead to the same key. A P-256 scalar of zero has the right length but is no valid private
    // key. The key pointers are borrowed from ec and ed, which outlive the table.
    const struct {
        const char* name;
        Bytes params;
        Bytes value;
        EVP_PKEY* expected;  // null: refused
    } cases[] = {
        {"P-256 scalar", kP256, d, ec.get()},
        {"Ed25519 seed", kEd25519, seed, ed.get()},
        {"Ed25519 PKCS#8", kEd25519, ed_pkcs8, ed.get()},
        {"Ed25519 of 31 bytes", kEd25519, Bytes(seed.begin(), seed.end() - 1), nullptr},
        {"P-256 scalar of zero", kP256, Bytes(32, 0), nullptr},
        {"unsupported curve", kBrainpoolP256r1, d, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = store_of({Attribute::of<T::EcParams>(c.params), value(c.value)});
        auto data = extract_key_data(ImportKeyMode::EcPrivate, store);
        if (c.expected == nullptr) {
            ASSERT_FALSE(data.has_value());
            EXPECT_EQ(import_shape(data.error()), "Attribute/InvalidAttributeValue");
            continue;
        }
        ASSERT_TRUE(data.has_value()) << data.error().display();
        // Both curves yield a complete private key encoding, so one parser and one key comparison
        // cover all the accepted rows.
        const Pkey back = import_test_read_pkcs8(data->as_slice());
        ASSERT_TRUE(back);
        EXPECT_EQ(EVP_PKEY_eq(back.get(), c.expected), 1);
    }
}

TEST(KeyImportData, MissingMaterial) {
    // Each row leaves out one attribute that its mode needs. An absent attribute is reported as
    // IncompleteTemplate, in contrast to the InvalidAttributeValue given for one that is present
    // but malformed.
    const struct {
        const char* name;
        ImportKeyMode mode;
        std::vector<Attribute> attributes;
    } cases[] = {
        {"symmetric without Value", ImportKeyMode::Symmetric, {}},
        {"RSA public without Modulus", ImportKeyMode::RsaPublic, {public_exponent({3})}},
        {"EC private without Value", ImportKeyMode::EcPrivate, {Attribute::of<T::EcParams>(kP256)}},
        {"EC public without EcPoint", ImportKeyMode::EcPublic, {Attribute::of<T::EcParams>(kP256)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = store_of(c.attributes);
        auto data = extract_key_data(c.mode, store);
        ASSERT_FALSE(data.has_value());
        EXPECT_EQ(import_shape(data.error()), "Attribute/IncompleteTemplate");
    }
    // Twenty octets is no AES key length, yet the value passes through unchanged: in symmetric
    // mode this step copies Value and doesn't judge its size.
    auto aes = store_of({value(Bytes(20, 0x42))});
    auto data = extract_key_data(ImportKeyMode::Symmetric, aes);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(bytes_of(*data), Bytes(20, 0x42));
}

}  // namespace key_import_test
}  // namespace velmora::session
