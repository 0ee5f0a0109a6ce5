// Private keys imported through a session into a simulated HSM: an RSA key with its CRT
// components, an RSA key of modulus and private exponent only, an EC P-256 key and an
// Ed25519 key, as a seed and as PKCS#8. None of their private numbers may be left in a
// freed block, over the import and the client's teardown.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cluster/state_updater.hpp"
#include "secret_probe/session_probe_fixture.hpp"
#include "session/mechanisms/wrap_derive/key_import.hpp"
#include "session/records/key_builders.hpp"

namespace key_import_probe_test {
namespace probe = velmora::test::probe;
namespace core = velmora::core;
namespace session = velmora::session;
using Bytes = std::vector<std::uint8_t>;
using T = core::AttributeTag;
using core::Attribute;
using core::OperationMode;
using PkeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The bit count is passed as std::size_t because EVP_PKEY_Q_keygen reads it from variable
// arguments, where a plain int would not be converted.
PkeyOwner keygen(const char* type) {
    if (std::string_view(type) == "RSA") return {EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}), EVP_PKEY_free};
    if (std::string_view(type) == "EC") return {EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free};
    return {EVP_PKEY_Q_keygen(nullptr, nullptr, type), EVP_PKEY_free};
}

// OpenSSL allocates the number because `bn` starts as null, so it is cleared and freed here. The
// result has no leading zeros and can be shorter than the key's nominal width.
Bytes bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

// Meant for the two public RSA numbers: any tag other than Modulus produces a PublicExponent.
Attribute number(T tag, const Bytes& bytes) {
    const core::BigEndianUnsignedBigInteger n(bytes);
    return tag == T::Modulus ? Attribute::of<T::Modulus>(n) : Attribute::of<T::PublicExponent>(n);
}

// The tag is a template argument of Attribute::of, so a tag known at run time has to be matched
// case by case. Tags not listed become a Value, which the EC and Ed25519 imports rely on.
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

// What one import hands over, and the private numbers it must not leave behind.
struct Import {
    OperationMode mode;
    std::vector<Attribute> attributes;
    std::vector<Bytes> numbers;  // big-endian; seen in either byte order
    std::vector<Bytes> bytes;    // seen as they are
};

Import rsa_import(bool crt) {
    const PkeyOwner key = keygen("RSA");
    const Bytes d = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D);
    Import out{OperationMode::ImportRsaPrivateKey,
               {number(T::Modulus, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N)),
                number(T::PublicExponent, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E)), secret(T::PrivateExponent, d)},
               {d},
               {}};
    // Adds the components to the template and the first prime to the watched numbers. The private
    // exponent and that prime, each in two byte orders, make up the four needles copies_left arms.
    if (crt) {
        const Bytes p = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
        out.attributes.push_back(secret(T::Prime1, p));
        out.attributes.push_back(secret(T::Prime2, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2)));
        out.attributes.push_back(secret(T::Exponent1, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1)));
        out.attributes.push_back(secret(T::Exponent2, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2)));
        out.attributes.push_back(secret(T::Coefficient, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)));
        out.numbers.push_back(p);
    }
    return out;
}

Import ec_import() {
    const PkeyOwner key = keygen("EC");
    Bytes d = bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    // Restores the fixed width of 32 bytes that bn_param may have shortened. A 31-byte scalar
    // gains one zero in front, and the needle, which skips the first byte, is then exactly those
    // 31 bytes.
    d.insert(d.begin(), 32 - d.size(), 0);
    const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    return {OperationMode::ImportEcPrivateKey,
            {Attribute::of<T::EcParams>(p256), secret(T::Value, d), Attribute::of<T::Sign>(true)},
            {Bytes(d.begin() + 1, d.end())},  // the leading byte may be zero
            {}};
}

Import ed25519_import(bool as_pkcs8) {
    const PkeyOwner key = keygen("ED25519");
    Bytes seed(32);
    std::size_t len = seed.size();
    EXPECT_EQ(EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &len), 1);
    Bytes value = seed;
    // The template then carries the encoded key, but the needle remains the raw 32-byte seed. The
    // encoding contains the seed, so copies of either are seen.
    if (as_pkcs8) {
        unsigned char* der = nullptr;
        // Allocates the buffer itself, as `der` is null. A negative result on failure is taken as
        // length zero, which leaves `value` empty.
        const int n = i2d_PrivateKey(key.get(), &der);
        value.assign(der, der + std::max(n, 0));
        OPENSSL_clear_free(der, static_cast<std::size_t>(std::max(n, 0)));
    }
    const Bytes params = {0x06, 0x03, 0x2B, 0x65, 0x70};
    return {OperationMode::ImportEcPrivateKey,
            {Attribute::of<T::EcParams>(params), secret(T::Value, value), Attribute::of<T::Sign>(true)},
            {},
            {seed}};
}

class KeyImportProbe : public probe::SessionProbeSuite {
protected:
    void SetUp() override {
        SessionProbeSuite::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_node(std::vector<std::string>{"Ed25519"}));
    }
    void log_in() {
        velmora::cluster::LoginRecord record;
        record.credentials.user_type = velmora::codec::UserType::QX_CRYPTO_USER;
        rt_->run(provider_->state_updater()->set_login(std::move(record)));
    }
    // Arms the import's numbers, imports, tears the client down: the copies left behind.
    std::size_t copies_left(Import import) {
        // Numbers take two slots, one for each byte order, and plain byte strings take one. The
        // total must stay within kMaxNeedles; the largest import here uses four.
        std::array<Bytes, probe::kMaxNeedles> needles;
        std::size_t count = 0;
        for (const auto& n : import.numbers) {
            needles[count++] = n;
            needles[count++] = Bytes(n.rbegin(), n.rend());
        }
        for (const auto& b : import.bytes) needles[count++] = b;
        // Indexes past the end repeat the last needle, because arm below is given a fixed list of
        // four. An Ed25519 import has one needle and arms it four times, which does not inflate
        // the count, as a block is counted once. At least one needle is required, or count - 1
        // would wrap around.
        const auto needle = [&](std::size_t i) { return std::span<const std::uint8_t>(needles[std::min(i, count - 1)]); };
        probe::arm({needle(0), needle(1), needle(2), needle(3)});
        // The ASSERT macros return from the enclosing function and so need one that returns void.
        // A failure in here ends just the lambda, and the teardown and disarm below still run.
        [&] {
            ASSERT_NO_FATAL_FAILURE(bring_up());
            log_in();
            auto builder = session::new_attribute_template_builder(session_, import.mode, std::nullopt);
            import.attributes.push_back(Attribute::of<T::Token>(true));
            for (auto& a : import.attributes) {
                ASSERT_TRUE(builder.attribute_template_builder.validate_attribute(std::move(a)).has_value());
            }
            // The template is moved in, so the import owns the secret attributes from here on. The
            // error text is evaluated only if the expectation fails.
            const auto key = rt_->run(session::import_key(std::move(builder)), velmora::sim::testing::kSessionLongWait);
            EXPECT_TRUE(key.has_value()) << key.error().display();
        }();
        // Done before the count is read, so that whatever the client held until its end is freed
        // while the probe is armed.
        tear_down_client();
        const std::size_t seen = probe::hits();
        // The control: each private value as the import hands it over, left behind.
        for (const auto& n : import.numbers) EXPECT_TRUE(probe::seen_when_left_behind(n)) << "control: a number";
        for (const auto& b : import.bytes) EXPECT_TRUE(probe::seen_when_left_behind(b)) << "control: the key bytes";
        // `import` and `needles` still hold the private values and are destroyed after this point,
        // so their own frees are not counted as copies left by the client.
        probe::disarm();
        return seen;
    }
};

TEST_F(KeyImportProbe, PrivateKeysLeaveNoCopy) {
    // Holds functions and not finished imports, so that each key is generated inside the loop,
    // under the pause.
    const std::vector<std::pair<const char*, std::function<Import()>>> cases = {
        {"RSA with its CRT components", [] { return rsa_import(true); }},
        {"RSA of modulus and private exponent", [] { return rsa_import(false); }},
        {"EC P-256", ec_import},
        {"Ed25519 seed", [] { return ed25519_import(false); }},
        {"Ed25519 PKCS#8", [] { return ed25519_import(true); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        Import import;
        {
            // Key generation frees buffers that held the private numbers. The pause has them
            // wiped, so stale bytes cannot reappear in a block that the import is later given and
            // frees unwritten.
            const probe::Pause pause;
            import = make();
        }
        const std::size_t seen = copies_left(std::move(import));
        // The probe is already disarmed here, but the stacks of the last arming are still kept for
        // the message.
        EXPECT_EQ(seen, 0u) << probe::hit_stacks();
    }
}

}  // namespace key_import_probe_test
