// ECDH through a session on two simulated HSMs: the point multiplication equals OpenSSL's
// product of the same point and scalar (x is EVP_PKEY_derive's shared secret); keys
// derived with the HSM's X9.63 KDF equal OpenSSL's X963KDF, and keys derived on the host
// equal OpenSSL's shared secret, hashed or not, cut to their size, on both nodes. Gates,
// the Derive attribute and refused inputs stop everything before any ECDH command.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>

#include "ecdsa_keys.hpp"
#include "session/mechanisms/wrap_derive/ecdh_derive.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/key_builders.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace ecdh_derive_test {

using core::Attribute;
using core::DigestMechanism;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;
using encoding::CurveId;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// The simulated key store takes attributes as pairs of number and integer, so Derive is given here
// by its number instead of through the typed Attribute used for the derived keys.
constexpr std::uint32_t kAttrDerive = 0x10C;
// Session options that open the raw-x and digest paths. The gate tests start without them, or with
// them but a shorter feature list, to see each path refused.
constexpr const char* kBothOptions = R"({"ecdh_without_kdf": true, "ecdh_digest_kdf": true})";
// Each simulated node reports these as its allowed features. The options alone do not open the
// digest and X9.63 paths: OptionsWithoutFeatures keeps the options, cuts this list to its first
// entry, and both are refused.
const std::vector<std::string> kEcdhFeatures = {"MtlsConfiguration", "CertificateOperations", "EcdsaVerify", "EcdhWithKdf",
                                                "EcdhWithDigestKdf"};

using PkeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using GroupOwner = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
using PointOwner = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using BnOwner = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Copies the secret into an ordinary vector so that it can be compared with OpenSSL's bytes and
// printed when a check fails.
Bytes ecdh_octets(const secret_alloc::SecretVec& v) { return Bytes(v.as_slice().begin(), v.as_slice().end()); }

// Makes a fresh random key pair on each call, so no expected value in these tests can be a
// constant; each is recomputed with OpenSSL from the keys of that run.
PkeyOwner ecdh_peer_key(int nid) {
    return PkeyOwner(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(nid)), EVP_PKEY_free);
}

// Asks twice: the call with a null buffer only reports the length, the second one fills the
// vector. The result is the uncompressed SEC1 form, one tag byte 0x04 followed by x and y at full
// field width, which is 65 bytes on P-256 and 133 on P-521. Callers rely on that layout when they
// index into it.
Bytes ecdh_public_octets(EVP_PKEY* key) {
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length), 1);
    out.resize(length);
    return out;
}

// The same point in another SEC1 form.
Bytes ecdh_reencoded(int nid, const Bytes& uncompressed, point_conversion_form_t form) {
    GroupOwner group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    PointOwner point(EC_POINT_new(group.get()), EC_POINT_free);
    EXPECT_EQ(EC_POINT_oct2point(group.get(), point.get(), uncompressed.data(), uncompressed.size(), nullptr), 1);
    // With a null buffer point2oct returns the size the form needs, and that sizes the vector. On
    // P-521 the compressed form takes 67 bytes: one tag byte holding the parity of y, then the 66
    // bytes of x.
    Bytes out(EC_POINT_point2oct(group.get(), point.get(), form, nullptr, 0, nullptr));
    EXPECT_EQ(EC_POINT_point2oct(group.get(), point.get(), form, out.data(), out.size(), nullptr), out.size());
    return out;
}

// Wraps the point as a DER OCTET STRING. A length below 128 is a single byte, a longer one needs
// 0x81 in front: 67 bytes of compressed P-521 begin 04 43, 133 bytes of the uncompressed point
// begin 04 81 85. Contents must not exceed 255 bytes, because the length is written as one byte.
Bytes ecdh_der_octet_string(const Bytes& contents) {
    Bytes out{0x04};
    if (contents.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(contents.size()));
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// OpenSSL's ECDH from the peer's side: the shared secret is x of k_peer * Q_base.
Bytes openssl_ecdh(EVP_PKEY* peer, EVP_PKEY* base) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(peer, nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    // The order matters: the context must be initialised before it takes the peer, and the length
    // query needs both keys. A failure at any step is reported here and returns an empty vector,
    // so the caller's comparison fails too instead of the test crashing.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), base) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
        ADD_FAILURE() << "OpenSSL could not derive";
        return {};
    }
    // The secret comes back at the full width of the field, leading zeros included, for example 66
    // bytes on P-521. Comparing against it therefore also checks the padding of the value from the
    // session.
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &length), 1);
    out.resize(length);
    return out;
}

// The product point's y, from the same multiplication done with OpenSSL's EC arithmetic.
Bytes openssl_product_y(int nid, EVP_PKEY* peer, EVP_PKEY* base, std::size_t length) {
    GroupOwner group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    PointOwner q(EC_POINT_new(group.get()), EC_POINT_free);
    PointOwner r(EC_POINT_new(group.get()), EC_POINT_free);
    const Bytes base_point = ecdh_public_octets(base);
    // Must start as null: EVP_PKEY_get_bn_param then allocates the number itself and this function
    // owns it.
    BIGNUM* k = nullptr;
    BnOwner x(BN_new(), BN_free);
    BnOwner y(BN_new(), BN_free);
    Bytes out(length);
    // The chain stops at the first failure, so no step reads a point or scalar that was never set.
    // The final BN_bn2binpad pads y with zeros on the left up to the given length, so a y with a
    // leading zero byte still compares equal at full width.
    const bool ok = EC_POINT_oct2point(group.get(), q.get(), base_point.data(), base_point.size(), nullptr) == 1 &&
                    EVP_PKEY_get_bn_param(peer, OSSL_PKEY_PARAM_PRIV_KEY, &k) == 1 &&
                    EC_POINT_mul(group.get(), r.get(), nullptr, q.get(), k, nullptr) == 1 &&
                    EC_POINT_get_affine_coordinates(group.get(), r.get(), x.get(), y.get(), nullptr) == 1 &&
                    BN_bn2binpad(y.get(), out.data(), static_cast<int>(length)) == static_cast<int>(length);
    // Wipes the scalar as well as freeing it, and accepts null when the chain stopped before the
    // scalar was read.
    BN_clear_free(k);
    EXPECT_TRUE(ok);
    return out;
}

// Gives the name OpenSSL looks the digest up by. With no default branch, compilers that warn about
// incomplete switches can point out an enumerator added later.
const char* ecdh_digest_name(DigestMechanism d) {
    switch (d) {
        case DigestMechanism::DigestSha1: return "SHA1";
        case DigestMechanism::DigestSha224: return "SHA224";
        case DigestMechanism::DigestSha256: return "SHA256";
        case DigestMechanism::DigestSha384: return "SHA384";
        case DigestMechanism::DigestSha512: return "SHA512";
    }
    return "";
}

// OpenSSL 3.0's ANSI X9.63 KDF.
Bytes openssl_x963kdf(DigestMechanism digest, const Bytes& z, const Bytes& info, std::size_t length) {
    // The context keeps its own reference to the algorithm, so both are freed at the end. Both
    // free functions accept null, which covers a failed fetch without an extra branch.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The parameters only point at the caller's bytes, so z and info must stay alive until the
    // derivation has run. The const casts satisfy OpenSSL's signature; the derivation only reads
    // them. A size of 0 for the digest name makes OpenSSL measure the string.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(ecdh_digest_name(digest)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(z.data()), z.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    // The size of this vector is the length asked of the KDF, which appends hash blocks until it
    // is filled: 100 bytes with SHA-512 are one block of 64 and 36 bytes of a second.
    Bytes out(length);
    const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    EXPECT_TRUE(ok);
    return out;
}

// Turns an error into a short text such as Session/SessionReadOnly, the outer kind and then the
// nested one, or a single word such as KeyCreation. The listed types are the nested errors to look
// into. Derivation can also fail on the key's attributes, so this overload lists one type more
// than the one for the point multiplication.
std::string ecdh_shape(const session::EcdhKeyDerivationError& e) {
    return test_support::error_shape<core::AttributeTemplateError, core::ProviderError, core::KeyUsageError,
                                     core::DeviceError, core::SessionError>(e);
}
std::string ecdh_shape(const session::EcdhDeriveError& e) {
    return test_support::error_shape<core::ProviderError, core::KeyUsageError, core::DeviceError, core::SessionError>(e);
}

// Fixture for the two-node tests. Call start first, then base_key, then derive; base_pkey gives
// OpenSSL's view of the base key made last, from which a test computes what it expects.
class EcdhDeriveTest : public sim::testing::SimSessionSuite {
protected:
    // The feature list is captured by value because the cluster calls the configure function for
    // each node and the parameter ends with this function. A fatal failure in here only leaves
    // this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void start(const std::string& options = kBothOptions, std::vector<std::string> features = kEcdhFeatures) {
        sim::SimCluster::Options o{.nodes = 2, .configure = [features](std::size_t, sim::SimNodeConfig& c) {
                                       c.mgmt.allowed_features = features;
                                   }};
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(o), sim::testing::quick_session_hooks(), options));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // An EC private key on both nodes, with Derive as given.
    session::HsmKey base_key(int nid, bool derive = true) {
        const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, nid, {}, {{kAttrDerive, std::uint64_t{derive ? 1u : 0u}}});
        // Overwritten by each call, so base_pkey refers to the latest base key only. A test with
        // several base keys must compute its expected value before making the next one.
        base_handle_ = pair.private_handle;
        return ecdsa_keys::persistent_key(*cluster_, pair.private_handle);
    }
    // Node 0 is enough, since the same pair was placed on both nodes under one handle.
    std::shared_ptr<EVP_PKEY> base_pkey() const { return cluster_->store(0).evp_pkey(base_handle_); }

    // Runs one derivation to its end and hands back the result unjudged, so that success and
    // refusal tests can share it. Without a session in the last argument it uses the fixture's
    // own.
    std::expected<session::HsmKey, session::EcdhKeyDerivationError> derive(
        const session::HsmKey& base, session::EcdhDeriveParams params, core::KeyType type, std::optional<std::uint64_t> size,
        const std::shared_ptr<session::BreltonSession>& on = nullptr) {
        const auto& s = on ? on : session_;
        // The key type picks the builder, and any type other than AES and Triple-DES ends up with
        // the generic secret one.
        auto b = type == core::KeyType::Aes    ? s->derive_aes_key_builder()
                 : type == core::KeyType::Des3 ? s->derive_des3_key_builder()
                                               : s->derive_generic_secret_key_builder();
        EXPECT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<T::Token>(true)).has_value());
        // Size is left out when the caller gives none. Triple-DES needs none, as its keys always
        // have 24 bytes, while AES without it must be refused as an incomplete template.
        if (size) {
            EXPECT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<T::Size>(*size)).has_value());
        }
        return rt_.run(session::ecdh_derive_key(std::move(b), base, std::move(params)), kLongWait);
    }
    // The derived key's value, which both nodes must hold alike.
    Bytes value_on_both(const session::HsmKey& key) {
        const auto first = cluster_->store(0).secret_bytes(key.handle());
        EXPECT_TRUE(first.has_value());
        EXPECT_EQ(cluster_->store(1).secret_bytes(key.handle()), first);
        return first.value_or(Bytes{});
    }
    // Counts everything stored on both nodes, base keys included, so tests compare the count
    // before and after a call rather than with a fixed number.
    std::size_t objects() const { return cluster_->store(0).size() + cluster_->store(1).size(); }
    // Adds up two kinds of command by their names in the nodes' logs: the multiplication behind
    // the host-side derivations and the derivation done inside the HSM. The count runs from the
    // start of the test, not from the last call, and expects a cluster of two nodes.
    std::size_t ecdh_commands() const {
        std::size_t n = 0;
        for (std::size_t node = 0; node < 2; ++node) {
            for (const auto& op : cluster_->asym(node).operations()) n += op == "ec point multiplication";
            for (const auto& op : cluster_->sym(node).operations()) n += op == "derive key";
        }
        return n;
    }

    std::uint64_t base_handle_ = 0;
};

TEST_F(EcdhDeriveTest, PointMultiplicationEqualsOpensslOnEveryCurve) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The length is the width of one coordinate, the field's bits rounded up to whole bytes: 521
    // bits need 66 bytes. Only y needs it, since OpenSSL reports the size of x itself.
    const struct {
        int nid;
        std::size_t length;
    } curves[] = {{NID_X9_62_prime192v1, 24}, {NID_secp224r1, 28}, {NID_X9_62_prime256v1, 32},
                  {NID_secp256k1, 32},       {NID_secp384r1, 48}, {NID_secp521r1, 66}};
    for (const auto& c : curves) {
        SCOPED_TRACE(OBJ_nid2sn(c.nid));
        const auto base = base_key(c.nid);
        auto peer = ecdh_peer_key(c.nid);
        auto product = rt_.run(session_->ec_point_multiplication(base, ecdh_public_octets(peer.get())), kLongWait);
        ASSERT_TRUE(product.has_value()) << product.error().display();
        // The two coordinates are checked by separate routes through OpenSSL: x by its ECDH, y by
        // plain point arithmetic.
        EXPECT_EQ(ecdh_octets(product->x), openssl_ecdh(peer.get(), base_pkey().get()));
        EXPECT_EQ(ecdh_octets(product->y), openssl_product_y(c.nid, peer.get(), base_pkey().get(), c.length));
    }
}

TEST_F(EcdhDeriveTest, EveryPeerPointFormGivesTheSameProduct) {
    ASSERT_NO_FATAL_FAILURE(start());
    // P-521 suits this test twice over. Its 66-byte coordinates have only one significant bit in
    // the first byte, as 521 is 65 times 8 plus 1, so about every second key has the leading zero
    // wanted below. Its points also reach both DER length forms, 67 bytes compressed and 133
    // uncompressed.
    const int nid = NID_secp521r1;
    const auto base = base_key(nid);
    // A peer whose x starts with a zero byte, so that its coordinate form is shorter.
    auto peer = ecdh_peer_key(nid);
    // Byte 0 is the form tag, so byte 1 is the first byte of x. About two tries are enough on this
    // curve; the bound only keeps the loop finite, and the assertion after it stops the test if no
    // such key turned up.
    for (int tries = 0; tries < 4096 && ecdh_public_octets(peer.get())[1] != 0; ++tries) peer = ecdh_peer_key(nid);
    const Bytes uncompressed = ecdh_public_octets(peer.get());
    ASSERT_EQ(uncompressed[1], 0);
    const Bytes compressed = ecdh_reencoded(nid, uncompressed, POINT_CONVERSION_COMPRESSED);
    const std::size_t l = 66;
    // Cuts x out of bytes 1 to 66, then drops its leading zeros, leaving 65 bytes or fewer. The
    // remaining bytes, 67 to 132, are y, which keeps its full width.
    Bytes short_x(uncompressed.begin() + 1, uncompressed.begin() + 1 + static_cast<std::ptrdiff_t>(l));
    short_x.erase(short_x.begin(), std::find_if(short_x.begin(), short_x.end(), [](std::uint8_t b) { return b != 0; }));
    const Bytes y(uncompressed.begin() + 1 + static_cast<std::ptrdiff_t>(l), uncompressed.end());
    // Computed once from the original key. Each form below must lead to this same secret, so a
    // form read as another point shows up as a mismatch.
    const Bytes expected = openssl_ecdh(peer.get(), base_pkey().get());
    // The plain uncompressed point and a DER OCTET STRING both begin with 0x04, so the first byte
    // cannot tell them apart. Here the plain point goes on with 00, the first byte of x, and its
    // DER wrapping with 81 85.
    const struct {
        const char* name;
        session::PeerPoint point;
    } forms[] = {
        {"uncompressed", uncompressed},
        {"compressed", compressed},
        {"uncompressed in DER", ecdh_der_octet_string(uncompressed)},
        {"compressed in DER", ecdh_der_octet_string(compressed)},
        {"x without its leading zero, and y", encoding::EcCoordinates{short_x, y}},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        auto product = rt_.run(session_->ec_point_multiplication(base, f.point), kLongWait);
        ASSERT_TRUE(product.has_value()) << product.error().display();
        EXPECT_EQ(ecdh_octets(product->x), expected);
        // The X9.63 derivation reads each form as the same point too.
        session::EcdhDeriveParams params{.peer_point = f.point, .shared_data = std::nullopt,
                                         .kdf = session::X963Kdf{DigestMechanism::DigestSha256}};
        auto key = derive(base, std::move(params), core::KeyType::Aes, 32);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        EXPECT_EQ(value_on_both(*key), openssl_x963kdf(DigestMechanism::DigestSha256, expected, {}, 32));
    }
}

TEST_F(EcdhDeriveTest, X963KdfKeysEqualOpensslOnBothNodes) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes info = {'v', 'e', 'l', 'm', 'o', 'r', 'a', ' ', 'i', 'n', 'f', 'o'};
    // The lengths fall on both sides of the digest size. SHA-1 gives 20 bytes and is cut to 16,
    // SHA-224 gives 28 and needs a second block for 32, SHA-256 needs 32 plus 16 for 48. The
    // Triple-DES case passes no size and must still yield 24 bytes.
    const struct {
        int nid;
        DigestMechanism digest;
        std::optional<Bytes> shared;
        core::KeyType type;
        std::optional<std::uint64_t> size;
        std::size_t length;
    } cases[] = {
        {NID_X9_62_prime256v1, DigestMechanism::DigestSha1, std::nullopt, core::KeyType::Aes, 16, 16},
        {NID_X9_62_prime256v1, DigestMechanism::DigestSha224, info, core::KeyType::Aes, 32, 32},
        {NID_secp384r1, DigestMechanism::DigestSha256, Bytes{}, core::KeyType::GenericSecret, 48, 48},
        {NID_secp384r1, DigestMechanism::DigestSha384, info, core::KeyType::Aes, 24, 24},
        {NID_secp521r1, DigestMechanism::DigestSha512, info, core::KeyType::GenericSecret, 100, 100},
        {NID_secp224r1, DigestMechanism::DigestSha256, info, core::KeyType::Des3, std::nullopt, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(OBJ_nid2sn(c.nid)) + " " + ecdh_digest_name(c.digest));
        const auto base = base_key(c.nid);
        auto peer = ecdh_peer_key(c.nid);
        session::EcdhDeriveParams params{.peer_point = ecdh_public_octets(peer.get()), .shared_data = c.shared,
                                         .kdf = session::X963Kdf{c.digest}};
        auto key = derive(base, std::move(params), c.type, c.size);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        const Bytes z = openssl_ecdh(peer.get(), base_pkey().get());
        // Absent shared data and an empty vector both become empty info here, so the first and
        // third cases demand that the session treats the two alike.
        EXPECT_EQ(value_on_both(*key), openssl_x963kdf(c.digest, z, c.shared.value_or(Bytes{}), c.length));
    }
}

TEST_F(EcdhDeriveTest, HostKdfKeysEqualOpensslOnBothNodes) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Sixteen bytes, enough to lengthen the 32-byte x of P-256 to 48, so that a 40-byte key can
    // reach into them.
    const Bytes extra = {0xA5, 0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    const auto digest_of = [](DigestMechanism d, const Bytes& data) { return ecdsa_keys::digest_of(d, data); };
    const auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Needs n to be no larger than the vector; the cases below keep to that.
    const auto first = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
    // Without a KDF the key is the start of x followed by the shared data: 40 bytes from P-256 are
    // all 32 of x and the first 8 of the extra bytes, while a 32-byte key ends before them. With a
    // digest, x and the shared data are hashed together and the hash is cut: SHA-1 gives 20 bytes,
    // of which AES takes 16.
    const struct {
        const char* name;
        int nid;
        session::EcdhKdf kdf;
        std::optional<Bytes> shared;
        core::KeyType type;
        std::optional<std::uint64_t> size;
        // The expected value from the shared secret z.
        std::function<Bytes(const Bytes&)> expected;
    } cases[] = {
        {"raw x cut to 16", NID_X9_62_prime256v1, session::NoKdf{}, std::nullopt, core::KeyType::Aes, 16,
         [&](const Bytes& z) { return first(z, 16); }},
        {"Triple-DES takes 24", NID_secp384r1, session::NoKdf{}, std::nullopt, core::KeyType::Des3, std::nullopt,
         [&](const Bytes& z) { return first(z, 24); }},
        {"shared data after x shows past x", NID_X9_62_prime256v1, session::NoKdf{}, extra, core::KeyType::GenericSecret, 40,
         [&](const Bytes& z) { return first(cat(z, extra), 40); }},
        {"shared data beyond the size changes nothing", NID_X9_62_prime256v1, session::NoKdf{}, extra, core::KeyType::Aes, 32,
         [&](const Bytes& z) { return z; }},
        {"SHA-256 of x", NID_X9_62_prime256v1, session::DigestKdf{DigestMechanism::DigestSha256}, std::nullopt,
         core::KeyType::Aes, 32, [&](const Bytes& z) { return digest_of(DigestMechanism::DigestSha256, z); }},
        {"SHA-1 of x and shared data, 16 bytes", NID_secp521r1, session::DigestKdf{DigestMechanism::DigestSha1}, extra,
         core::KeyType::Aes, 16, [&](const Bytes& z) { return first(digest_of(DigestMechanism::DigestSha1, cat(z, extra)), 16); }},
        {"SHA-512 of x, 64 bytes", NID_secp224r1, session::DigestKdf{DigestMechanism::DigestSha512}, std::nullopt,
         core::KeyType::GenericSecret, 64, [&](const Bytes& z) { return digest_of(DigestMechanism::DigestSha512, z); }},
        {"SHA-384 of x for Triple-DES", NID_secp384r1, session::DigestKdf{DigestMechanism::DigestSha384}, std::nullopt,
         core::KeyType::Des3, std::nullopt, [&](const Bytes& z) { return first(digest_of(DigestMechanism::DigestSha384, z), 24); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto base = base_key(c.nid);
        auto peer = ecdh_peer_key(c.nid);
        session::EcdhDeriveParams params{.peer_point = ecdh_public_octets(peer.get()), .shared_data = c.shared, .kdf = c.kdf};
        auto key = derive(base, std::move(params), c.type, c.size);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        EXPECT_EQ(value_on_both(*key), c.expected(openssl_ecdh(peer.get(), base_pkey().get())));
    }
    // The count covers both nodes, so eight cases must leave exactly 8. The product is not
    // computed once per node, although both nodes end up holding the key.
    EXPECT_EQ(ecdh_commands(), std::size(cases)) << "one point multiplication per derivation";
}

TEST_F(EcdhDeriveTest, DerivedKeyBuildersFollowTheTableAndHoldTheSessionWeakly) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(session_->derive_aes_key_builder().attribute_template_builder.operation_mode, core::OperationMode::DeriveAesKey);
    EXPECT_EQ(session_->derive_generic_secret_key_builder().attribute_template_builder.operation_mode,
              core::OperationMode::DeriveGenericSecretKey);
    EXPECT_EQ(session_->derive_des3_key_builder().attribute_template_builder.operation_mode,
              core::OperationMode::DeriveDes3Key);

    const auto base = base_key(NID_X9_62_prime256v1);
    auto peer = ecdh_peer_key(NID_X9_62_prime256v1);
    // A second session beside the fixture's, which stays open and logged in; the refusal below can
    // thus only come from the session behind this builder.
    auto other = rt_.run(session::create_session(provider_, true));
    auto b = other->derive_aes_key_builder();
    // The builder has to be made before this. Dropping the pointer ends the session, because the
    // builder's weak reference does not keep it alive, and the derivation then finds no session to
    // run on.
    other.reset();
    session::EcdhDeriveParams params{.peer_point = ecdh_public_octets(peer.get()), .shared_data = std::nullopt,
                                     .kdf = session::X963Kdf{DigestMechanism::DigestSha256}};
    auto key = rt_.run(session::ecdh_derive_key(std::move(b), base, std::move(params)), kLongWait);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(ecdh_shape(key.error()), "Session/SessionHandleInvalid");
    EXPECT_EQ(ecdh_commands(), 0u);
}

// A key the HSM derived that cannot reach a second HSM is deleted again, and the
// derivation reports why.
TEST_F(EcdhDeriveTest, ADerivedKeyLeftOnOneHsmIsDeletedAgain) {
    // Cannot use start, which always builds two nodes. With these options a base key known to a
    // single node still gets as far as the ECDH command, and the failure comes only when the new
    // key is found on too few nodes.
    ASSERT_NO_FATAL_FAILURE(start_session(
        sim::SimCluster::Options{.nodes = 1, .configure = [](std::size_t, sim::SimNodeConfig& c) {
                                     c.mgmt.allowed_features = kEcdhFeatures;
                                 }},
        sim::testing::quick_session_hooks(),
        R"({"ecdh_without_kdf": true, "ecdh_digest_kdf": true, "disable_key_availability_check": true,
            "check_key_availability_at_creation": true})"));
    log_in(codec::UserType::QX_CRYPTO_USER);
    auto pair = cluster_->store(0).generate_ec_pair(NID_X9_62_prime256v1, {}, {{kAttrDerive, std::uint64_t{1}}});
    ASSERT_TRUE(pair.has_value());
    // Built by hand because the base_key helper places its pair on two nodes. The record names
    // node 0 as the only one holding the key.
    auto record = std::make_shared<session::PersistentHsmKey>();
    record->hsm_handle = session::handle_to_bytes(pair->private_handle);
    record->available_nodes.insert(cluster_->node_id(0));
    const session::HsmKey base(record);
    auto peer = ecdh_peer_key(NID_X9_62_prime256v1);
    // Covers both ways a key comes into being: derived inside the HSM with X9.63, and computed on
    // the host from the raw product and then imported. The clean-up must work for each.
    for (const session::EcdhKdf kdf : {session::EcdhKdf{session::X963Kdf{DigestMechanism::DigestSha256}},
                                       session::EcdhKdf{session::NoKdf{}}}) {
        SCOPED_TRACE(kdf.index());
        // The base pair is already counted, so an equal count afterwards means the derived key is
        // gone and the base key was left alone.
        const std::size_t before = cluster_->store(0).size();
        session::EcdhDeriveParams params{.peer_point = ecdh_public_octets(peer.get()), .shared_data = std::nullopt, .kdf = kdf};
        auto key = derive(base, std::move(params), core::KeyType::Aes, 16);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(ecdh_shape(key.error()), "KeyCreation") << key.error().display();
        EXPECT_EQ(cluster_->store(0).size(), before);
    }
    // The keys were made before they were removed: one derivation, one multiplication.
    const auto sym = cluster_->sym(0).operations();
    const auto asym = cluster_->asym(0).operations();
    // One entry in each log, from one pass of the loop each; a repeated attempt after the failed
    // check would raise the count.
    EXPECT_EQ(std::count(sym.begin(), sym.end(), "derive key"), 1);
    EXPECT_EQ(std::count(asym.begin(), asym.end(), "ec point multiplication"), 1);
}

// Every refusal here comes before any ECDH command, and leaves no object behind.
TEST_F(EcdhDeriveTest, RefusalsSendNoEcdhCommandAndCreateNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Three base keys are made in a row, so base_pkey would now refer to the last one. This test
    // only looks at refusals and does not use it.
    const auto base = base_key(NID_X9_62_prime256v1);
    const auto no_derive = base_key(NID_X9_62_prime256v1, false);
    const auto small = base_key(NID_secp224r1);
    auto peer = ecdh_peer_key(NID_X9_62_prime256v1);
    auto peer224 = ecdh_peer_key(NID_secp224r1);
    const Bytes good = ecdh_public_octets(peer.get());
    Bytes off_curve = good;
    // Changes the lowest bit of y. Only two values of y fit a given x, so the point is in practice
    // off the curve while its tag and length stay valid, and only a check of the curve equation
    // can catch it.
    off_curve.back() ^= 0x01;
    // The pair is given Derive, so its refusal is due to the key type and not to a missing
    // attribute.
    auto ed = cluster_->store(0).generate_ec_pair(NID_ED25519, {}, {{kAttrDerive, std::uint64_t{1}}});
    ASSERT_TRUE(ed.has_value());
    // The copy on node 1 must get the same handle as on node 0, because the key record names the
    // object on both nodes by a single handle.
    ASSERT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(ed->private_handle),
                                         cluster_->store(0).evp_pkey(ed->private_handle), {}),
              ed->private_handle);
    const auto ed_key = ecdsa_keys::persistent_key(*cluster_, ed->private_handle);
    auto read_only = rt_.run(session::create_session(provider_, false));

    const session::EcdhKdf x963 = session::X963Kdf{DigestMechanism::DigestSha256};
    const session::EcdhKdf host = session::DigestKdf{DigestMechanism::DigestSha256};
    // Most rows differ from a valid request in one respect, so the expected error can be tied to
    // it. The X9.63 and host paths appear separately for the same defect because they send
    // different commands and must each refuse beforehand.
    const struct {
        const char* name;
        const session::HsmKey* base;
        Bytes peer;
        session::EcdhKdf kdf;
        std::optional<std::uint64_t> size;
        bool read_only;
        std::string expected;
    } cases[] = {
        {"X9.63 from a key without Derive", &no_derive, good, x963, 32, false, "KeyUsage/KeyFunctionNotPermitted"},
        {"digest KDF from a key without Derive", &no_derive, good, host, 32, false, "KeyUsage/KeyFunctionNotPermitted"},
        {"raw x from a key without Derive", &no_derive, good, session::NoKdf{}, 32, false, "KeyUsage/KeyFunctionNotPermitted"},
        {"Ed25519 base key", &ed_key, good, x963, 32, false, "KeyUsage/KeyTypeInconsistent"},
        {"Ed25519 base key, raw x", &ed_key, good, session::NoKdf{}, 32, false, "KeyUsage/KeyTypeInconsistent"},
        {"read-only session", &base, good, x963, 32, true, "Session/SessionReadOnly"},
        {"X9.63 peer point off the curve", &base, off_curve, x963, 32, false, "EcPointDerDecoding"},
        {"host peer point off the curve", &base, off_curve, host, 32, false, "EcPointDerDecoding"},
        {"X9.63 peer point of another curve", &base, ecdh_public_octets(peer224.get()), x963, 32, false, "EcPointDerDecoding"},
        {"no Size", &base, good, x963, std::nullopt, false, "Attribute/IncompleteTemplate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = objects();
        session::EcdhDeriveParams params{.peer_point = c.peer, .shared_data = std::nullopt, .kdf = c.kdf};
        // A null session makes derive fall back to the fixture's, which may write; only the
        // read-only row brings its own.
        auto key = derive(*c.base, std::move(params), core::KeyType::Aes, c.size, c.read_only ? read_only : nullptr);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(ecdh_shape(key.error()), c.expected) << key.error().display();
        EXPECT_EQ(objects(), before);
        // The count is never reset, so these cases must stay ahead of the short secrets below,
        // which do send a multiplication.
        EXPECT_EQ(ecdh_commands(), 0u);
    }

    // The point multiplication's own refusals.
    auto refused = rt_.run(session_->ec_point_multiplication(no_derive, good), kLongWait);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(ecdh_shape(refused.error()), "KeyUsage/KeyFunctionNotPermitted");
    refused = rt_.run(session_->ec_point_multiplication(base, off_curve), kLongWait);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(ecdh_shape(refused.error()), "EcPointDerDecoding");
    // Called directly, the multiplication reports an Ed25519 key as an internal provider error,
    // whereas a derivation from the same key reports an inconsistent key type.
    refused = rt_.run(session_->ec_point_multiplication(ed_key, good), kLongWait);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(ecdh_shape(refused.error()), "Provider/InternalError");
    EXPECT_EQ(ecdh_commands(), 0u);

    // A secret shorter than the key: the multiplication ran, nothing was imported.
    const struct {
        const char* name;
        const session::HsmKey* base;
        const Bytes peer;
        session::EcdhKdf kdf;
    } short_secrets[] = {
        {"28 bytes of x for 32", &small, ecdh_public_octets(peer224.get()), session::NoKdf{}},
        {"20 bytes of SHA-1 for 32", &base, good, session::DigestKdf{DigestMechanism::DigestSha1}},
    };
    for (const auto& c : short_secrets) {
        SCOPED_TRACE(c.name);
        const std::size_t before = objects();
        // Must exist before the derivation to catch its message, and is made anew for each case so
        // that the first case's message cannot satisfy the second.
        test_support::LogCapture logs;
        session::EcdhDeriveParams params{.peer_point = c.peer, .shared_data = std::nullopt, .kdf = c.kdf};
        auto key = derive(*c.base, std::move(params), core::KeyType::Aes, 32);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(ecdh_shape(key.error()), "Attribute/InvalidAttributeValue");
        EXPECT_TRUE(logs.contains(spdlog::level::err, "The key data is not large enough to create a key of size 32"));
        EXPECT_EQ(objects(), before);
    }
}

// The three gates, each refused with its own text after the curve read and before any
// ECDH command; nothing else is sent for the derivation.
class EcdhGateTest : public EcdhDeriveTest {
protected:
    // Tries an otherwise valid derivation, with Derive set and a good peer point, so that only a
    // gate can stop it. Joins the error's shape and its message into one text, so a single
    // comparison checks both; an unexpected success returns ok and fails that comparison visibly.
    std::string refused(session::EcdhKdf kdf) {
        const auto base = base_key(NID_X9_62_prime256v1);
        auto peer = ecdh_peer_key(NID_X9_62_prime256v1);
        session::EcdhDeriveParams params{.peer_point = ecdh_public_octets(peer.get()), .shared_data = std::nullopt, .kdf = kdf};
        auto key = derive(base, std::move(params), core::KeyType::Aes, 16);
        EXPECT_FALSE(key.has_value());
        return key ? std::string("ok") : ecdh_shape(key.error()) + ": " + key.error().display();
    }
    const std::string not_implemented_ = "Provider/OperationNotImplemented: The following operation is not implemented: ";
    const std::string no_raw_ = "ecdh_without_derivation option not configured, check Velmora client configuration.";
};

TEST_F(EcdhGateTest, NoOptionsNoFeatures) {
    ASSERT_NO_FATAL_FAILURE(start("", {"MtlsConfiguration"}));
    EXPECT_EQ(refused(session::NoKdf{}), not_implemented_ + no_raw_);
    EXPECT_EQ(refused(session::DigestKdf{DigestMechanism::DigestSha256}), not_implemented_ + "ecdh_digest_kdf.");
    EXPECT_EQ(refused(session::X963Kdf{DigestMechanism::DigestSha256}), not_implemented_ + "ECDH with KDF not available.");
    const auto base = base_key(NID_X9_62_prime256v1);
    auto peer = ecdh_peer_key(NID_X9_62_prime256v1);
    // The direct multiplication stands behind the same gate as the derivation without a KDF and
    // must give the same message.
    auto product = rt_.run(session_->ec_point_multiplication(base, ecdh_public_octets(peer.get())), kLongWait);
    ASSERT_FALSE(product.has_value());
    // Compares the message alone, without the shape that refused puts in front, so the shared
    // prefix constant does not fit here.
    EXPECT_EQ(product.error().display(), "The following operation is not implemented: " + no_raw_);
    EXPECT_EQ(ecdh_commands(), 0u);
}

TEST_F(EcdhGateTest, OptionsWithoutFeatures) {
    // The options are on but the nodes allow neither ECDH feature. The digest path is refused with
    // the same text as when its option is missing too, so the message does not tell which of the
    // two was absent. The raw path is not tried here.
    ASSERT_NO_FATAL_FAILURE(start(kBothOptions, {"MtlsConfiguration"}));
    EXPECT_EQ(refused(session::DigestKdf{DigestMechanism::DigestSha256}), not_implemented_ + "ecdh_digest_kdf.");
    EXPECT_EQ(refused(session::X963Kdf{DigestMechanism::DigestSha256}), not_implemented_ + "ECDH with KDF not available.");
    EXPECT_EQ(ecdh_commands(), 0u);
}

}  // namespace ecdh_derive_test
}  // namespace velmora::integration
