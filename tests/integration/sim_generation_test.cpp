// Key generation on the simulated HSM over the wire: session objects when the template
// leaves Token unset (opt-in), Ed25519 and P-384 pairs checked with OpenSSL, ML-DSA-44
// pairs around the known-answer key, and the count of generation requests.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "codec/attribute_commands.hpp"
#include "codec/key_commands.hpp"
#include "codec/object_commands.hpp"
#include "integration/mgmt_wire_fixture.hpp"
#include "sim/handlers_keys.hpp"
#include "sim/object_store.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace sim_generation_test {

using test_support::IsError;

using core::Attribute;
using FK = core::FirmwareErrorKind;
using T = core::AttributeTag;

const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
// The P-384 and Ed25519 values serve twice: they go into the key template, and the EcParams kept
// by the store must equal them byte for byte.
const Bytes kEd25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};

// Unwraps a step that has to succeed. An error becomes an exception carrying its text, which
// googletest reports as a failure of the running test; where a refusal is expected, tests look at
// the std::expected itself.
template <class V, class E>
V ok(std::expected<V, E> r) {
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
}

// Takes the content out of a DER octet string with a one-byte length: 34 bytes starting 04 20 give
// the 32 bytes after them. Anything else gives an empty result, which the caller's size check
// catches; a value that holds no bytes makes std::get throw.
Bytes octet_string_content(const sim::AttrValue& v) {
    const auto& der = std::get<Bytes>(v);
    if (der.size() < 2 || der[0] != 0x04 || der[1] != der.size() - 2) return {};
    return Bytes(der.begin() + 2, der.end());
}

class SimGeneration : public MgmtWireTest {
protected:
    // A fresh store behind new key handlers (earlier ones stay alive for their handlers).
    sim::ObjectStore& use_keys(sim::KeyHandlersConfig config) {
        // The objects are held by pointer, so growing the vector does not move them, and
        // references to an earlier store or its handlers stay valid for the rest of the test.
        stores_.push_back(std::make_unique<sim::ObjectStore>());
        keys_.push_back(std::make_unique<sim::KeyHandlers>(*stores_.back(), std::move(config)));
        keys_.back()->install(*sim_);
        return *stores_.back();
    }
    // Refers to the handlers made last, so use_keys must have been called first; on an empty
    // vector back() is undefined.
    sim::KeyHandlers& keys() { return *keys_.back(); }

    std::expected<codec::KeyPairHandles, core::FirmwareError> pair(core::KeyType type, std::vector<Attribute> pub,
                                                                    std::vector<Attribute> priv) {
        // The templates are taken by value and completed here with class and key type, so a test
        // passes just the attributes it is about.
        pub.push_back(Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey));
        pub.push_back(Attribute::of<T::KeyType>(type));
        priv.push_back(Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey));
        priv.push_back(Attribute::of<T::KeyType>(type));
        auto req = ok(codec::create_generate_key_pair_request(session_, type, pub, {}, priv, {}, std::nullopt));
        // A refusal by the HSM is returned for the caller to judge, whereas a request that cannot
        // even be built has already thrown in ok().
        return codec::process_generate_key_pair_response(secure(req));
    }
    // Makes a 16-byte AES key and throws if it is refused, so it suits only templates that must be
    // accepted. The test of a refused size builds its own request for that reason.
    std::uint64_t aes(std::vector<Attribute> attrs) {
        attrs.push_back(Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey));
        attrs.push_back(Attribute::of<T::KeyType>(core::KeyType::Aes));
        attrs.push_back(Attribute::of<T::Size>(16));
        auto req = ok(codec::create_generate_symmetric_key_request(session_, attrs, {}, std::nullopt));
        return ok(codec::process_generate_symmetric_key_response(secure(req)));
    }

    std::vector<std::unique_ptr<sim::ObjectStore>> stores_;
    // Declared after the stores, so the handlers are destroyed before the stores they were built
    // on.
    std::vector<std::unique_ptr<sim::KeyHandlers>> keys_;
};

// A session object is marked by one bit in its handle. Clearing that bit gives the number the
// object has once it is persistent.
bool is_session(std::uint64_t handle) { return (handle & sim::kSessionObjectBit) != 0; }

sim::KeyHandlersConfig session_objects(bool on) {
    sim::KeyHandlersConfig c;
    c.session_objects = on;
    return c;
}

TEST_F(SimGeneration, SessionBitFollowsTokenWhenSessionObjectsAreOn) {
    struct Row {
        const char* name;
        bool session_objects;
        std::optional<bool> public_token, private_token;
        bool public_session, private_session;
    };
    // An absent Token and a Token of false are separate rows because they travel differently, yet
    // both must give a session object. The two halves of a pair are decided separately, as the
    // fourth row shows.
    const Row rows[] = {
        {"off: every handle persistent", false, std::nullopt, std::nullopt, false, false},
        {"on: no Token", true, std::nullopt, std::nullopt, true, true},
        {"on: Token false", true, false, false, true, true},
        {"on: private Token true", true, std::nullopt, true, true, false},
        {"on: both Token true", true, true, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new store and new handlers, so neither objects nor the setting carry
        // over from the row before.
        auto& store = use_keys(session_objects(row.session_objects));
        std::vector<Attribute> pub = {Attribute::of<T::EcParams>(kP256)};
        std::vector<Attribute> priv;
        // An empty optional leaves the attribute out of the template altogether instead of sending
        // false.
        if (row.public_token) pub.push_back(Attribute::of<T::Token>(*row.public_token));
        if (row.private_token) priv.push_back(Attribute::of<T::Token>(*row.private_token));
        const auto handles = ok(pair(core::KeyType::Ec, pub, priv));
        EXPECT_EQ(is_session(handles.public_key), row.public_session);
        EXPECT_EQ(is_session(handles.private_key), row.private_session);
        ASSERT_TRUE(store.object(handles.public_key).has_value());
        // The private half names its partner by the full handle, session bit included, even when
        // only the public half is a session object.
        EXPECT_EQ(store.object(handles.private_key)->pair_handle, handles.public_key);

        // The secret key reuses the private half's Token setting, so the row's `private_session`
        // is the expected result for it too.
        const auto secret = aes(row.private_token ? std::vector{Attribute::of<T::Token>(*row.private_token)}
                                                  : std::vector<Attribute>{});
        EXPECT_EQ(is_session(secret), row.private_session);
        EXPECT_EQ(store.secret_bytes(secret)->size(), 16u);
    }
}

TEST_F(SimGeneration, SessionObjectBecomesTokenObjectUnderItsPersistentHandle) {
    auto& store = use_keys(session_objects(true));
    const auto secret = aes({});
    ASSERT_TRUE(is_session(secret));
    // Setting Token to true moves the object: a handle made of the session bit plus n stops
    // working, and the same secret is then found under n.
    ASSERT_TRUE(codec::process_set_attribute_response(
        secure(ok(codec::create_set_attribute_request(session_, secret, Attribute::of<T::Token>(true))))));
    EXPECT_FALSE(store.object(secret).has_value());
    EXPECT_TRUE(store.secret_bytes(secret & ~sim::kSessionObjectBit).has_value());
    // The next object does not take the freed number.
    EXPECT_NE(aes({}) & ~sim::kSessionObjectBit, secret & ~sim::kSessionObjectBit);
}

TEST_F(SimGeneration, Ed25519PairSignsAndItsPointVerifies) {
    auto& store = use_keys({});
    const auto handles = ok(pair(core::KeyType::Ec, {Attribute::of<T::EcParams>(kEd25519)}, {}));
    const auto pub = *store.object(handles.public_key);
    EXPECT_EQ(std::get<Bytes>(pub.attributes.at(sim::attr::kEcParams)), kEd25519);
    EXPECT_EQ(pub.key_type, sim::kKeyTypeEc);
    // ML-DSA objects keep their parameter set under this attribute, so it must be absent from an
    // Ed25519 key.
    EXPECT_FALSE(pub.attributes.contains(sim::attr::kModulusBits));
    const Bytes raw = octet_string_content(pub.attributes.at(sim::attr::kEcPoint));
    ASSERT_EQ(raw.size(), 32u);

    // Signed with the private half, verified by OpenSSL with a key made from the stored point.
    const auto signer = store.evp_pkey(handles.private_key);
    ASSERT_TRUE(EVP_PKEY_is_a(signer.get(), "ED25519"));
    const Bytes message = {'s', 'i', 'm', ' ', 'e', 'd'};
    // An Ed25519 signature is 64 bytes long. The algorithm hashes the message itself, so the
    // digest argument is null when signing and when verifying.
    Bytes sig(64);
    std::size_t sig_len = sig.size();
    EVP_MD_CTX* sctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, signer.get()), 1);
    ASSERT_EQ(EVP_DigestSign(sctx, sig.data(), &sig_len, message.data(), message.size()), 1);
    EVP_MD_CTX_free(sctx);
    // The verifying key is built from the 32 stored bytes alone, so a good signature proves that
    // the stored point belongs to the stored private key.
    EVP_PKEY* verifier = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    ASSERT_NE(verifier, nullptr);
    EVP_MD_CTX* vctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(vctx, nullptr, nullptr, nullptr, verifier), 1);
    EXPECT_EQ(EVP_DigestVerify(vctx, sig.data(), sig_len, message.data(), message.size()), 1);
    // One flipped bit must make verification fail, which shows that the success before it was a
    // real check. OpenSSL may report failure as 0 or as a negative value, hence the comparison
    // with 1.
    sig[0] ^= 1;
    EXPECT_NE(EVP_DigestVerify(vctx, sig.data(), sig_len, message.data(), message.size()), 1);
    EVP_MD_CTX_free(vctx);
    EVP_PKEY_free(verifier);
}

TEST_F(SimGeneration, PairsOfEveryFamily) {
    struct Row {
        const char* name;
        core::KeyType type;
        std::vector<Attribute> pub, priv;
        std::optional<FK> refused;
        std::uint32_t key_type;
    };
    const Row rows[] = {
        {"P-384", core::KeyType::Ec, {Attribute::of<T::EcParams>(kP384)}, {}, std::nullopt, sim::kKeyTypeEc},
        {"ML-DSA-44",
         core::KeyType::MlDsa,
         {Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa44)},
         {Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa44)},
         std::nullopt,
         sim::kKeyTypeMlDsa},
        {"ML-DSA-65",
         core::KeyType::MlDsa,
         {Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa65)},
         {Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa65)},
         std::nullopt,
         sim::kKeyTypeMlDsa},
        {"ML-DSA without a parameter set", core::KeyType::MlDsa, {}, {}, FK::TemplateInconsistent, 0},
    };
    // All rows share one store, because the checks after the loop rely on the order in which the
    // pairs were made.
    auto& store = use_keys({});
    std::size_t sent = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = store.size();
        const auto r = pair(row.type, row.pub, row.priv);
        // The expected count goes up before the outcome is looked at, so the refused last row
        // counts as the fourth request.
        EXPECT_EQ(keys().generation_requests(), ++sent);
        if (row.refused) {
            EXPECT_THAT(r, IsError(*row.refused));
            // A refused pair must leave nothing behind, not even one half.
            EXPECT_EQ(store.size(), before);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().display();
        const auto pub = *store.object(r->public_key);
        const auto priv = *store.object(r->private_key);
        EXPECT_EQ(pub.key_type, row.key_type);
        EXPECT_EQ(priv.key_type, row.key_type);
        EXPECT_EQ(pub.object_class, sim::kClassPublicKey);
        EXPECT_EQ(priv.object_class, sim::kClassPrivateKey);
    }

    const auto objects = store.handles();
    // Three accepted pairs give six objects, public half before private: P-384 at 0 and 1,
    // ML-DSA-44 at 2 and 3, ML-DSA-65 at 4 and 5. The indexes below depend on this order.
    ASSERT_EQ(objects.size(), 6u);
    // P-384: a real key on the curve.
    EXPECT_EQ(EVP_PKEY_get_bits(store.evp_pkey(objects[1]).get()), 384);
    EXPECT_EQ(std::get<Bytes>(store.object(objects[0])->attributes.at(sim::attr::kEcParams)), kP384);
    // ML-DSA: the public key as Value (its size is the parameter set's), the parameter set
    // kept as ModulusBits; the private half shows no Value.
    for (const auto& [at, length, set] : {std::tuple{std::size_t{2}, std::size_t{1312}, std::uint64_t{2}},
                                          std::tuple{std::size_t{4}, std::size_t{1952}, std::uint64_t{3}}}) {
        const auto mldsa_pub = *store.object(objects[at]);
        EXPECT_EQ(std::get<Bytes>(mldsa_pub.attributes.at(sim::attr::kValue)).size(), length);
        // The expected number is a std::uint64_t on purpose: two variants are equal only if they
        // hold the same alternative as well as the same value.
        EXPECT_EQ(mldsa_pub.attributes.at(sim::attr::kModulusBits), sim::AttrValue(set));
        EXPECT_FALSE(store.object(objects[at + 1])->attributes.contains(sim::attr::kValue));
    }
    // The template without a parameter set was refused for its content; it must not be counted as
    // a request that could not be read.
    EXPECT_EQ(keys().malformed_requests(), 0u);
}

TEST_F(SimGeneration, MlDsaObjectTravelsAsMaskedObject) {
    auto& store = use_keys({});
    const auto handles = ok(pair(core::KeyType::MlDsa, {Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa44)},
                                 {Attribute::of<T::MldsaAlgorithm>(core::MldsaAlgorithm::MlDsa44)}));
    for (const std::uint64_t h : {handles.public_key, handles.private_key}) {
        // A copy is needed because the object is destroyed before the comparison.
        const auto before = *store.object(h);
        const Bytes blob = ok(codec::process_extract_masked_object_response(
            secure(ok(codec::create_extract_masked_object_request(session_, h, false)))));
        // The object has to be gone before the insert; otherwise the last check could pass on the
        // old object without the blob having restored anything.
        ASSERT_TRUE(store.destroy(h));
        ASSERT_TRUE(codec::process_insert_masked_object_response(
            secure(ok(codec::create_insert_masked_object_basic_request(session_, h, blob)))));
        EXPECT_EQ(store.object(h)->attributes, before.attributes);
    }
}

TEST_F(SimGeneration, GenerationRequestsCountRefusalsToo) {
    use_keys({});
    EXPECT_EQ(keys().generation_requests(), 0u);
    // 20 bytes is not an AES key length (16, 24 or 32), so this well-formed request is refused by
    // the HSM.
    std::vector<Attribute> attrs = {Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
                                    Attribute::of<T::KeyType>(core::KeyType::Aes), Attribute::of<T::Size>(20)};
    const auto refused = codec::process_generate_symmetric_key_response(
        secure(ok(codec::create_generate_symmetric_key_request(session_, attrs, {}, std::nullopt))));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(keys().generation_requests(), 1u);
    aes({});
    ok(pair(core::KeyType::Ec, {Attribute::of<T::EcParams>(kP256)}, {}));
    // The refusal, the AES key and the pair make 3: a pair is one request although it creates two
    // objects.
    EXPECT_EQ(keys().generation_requests(), 3u);
    // Other key commands are not counted.
    ASSERT_TRUE(codec::process_delete_object_response(secure(ok(codec::create_delete_object_request(session_, 0x100)))));
    // The delete before this had to succeed, so the command did reach the HSM and still left the
    // count at 3.
    EXPECT_EQ(keys().generation_requests(), 3u);
}

}  // namespace sim_generation_test
}  // namespace velmora::integration
