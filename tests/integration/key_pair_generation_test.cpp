// Key pairs generated through a session on two simulated HSMs: every curve and modulus
// size as a session pair and as a persistent one (the public half read back verifies,
// with OpenSSL, a signature the HSM's private half made), ML-DSA-44, the session and
// feature gates, templates refused before anything is sent, and a pair that could not
// be replicated removed from every node.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "session/keys/attribute_helpers.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/key_pair_generation.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace key_pair_generation_test {

using test_support::IsError;

using core::Attribute;
using session::KeyPairCreationError;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// The log target the key pair code writes under. `lines()` filters by it, so messages from other
// parts of the session cannot disturb the exact comparisons below.
constexpr std::string_view kTarget = session::kKeyPairLogTarget;

// The curve constants are complete DER object identifiers, the form in which `EcParams` carries a
// curve. `public_key_from` passes them unchanged to `d2i_ASN1_OBJECT`, so tag and length have to
// stay part of them.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const Bytes kP521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
const Bytes kEd25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};
const Bytes kBrainpoolP256r1 = {0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07};
const Bytes kPrime192v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};

enum class Family { Ec, Rsa, MlDsa };

// What a pair's two templates get from the test; `rsa_bits` 0 leaves ModulusBits out.
struct PairShape {
    // The defaults describe an EC pair without a curve, so an empty shape is an incomplete
    // template; the test of refused templates relies on that.
    Family family = Family::Ec;
    std::optional<Bytes> curve;
    std::uint32_t rsa_bits = 0;
    // This flag and the next exist to leave out an attribute that the family requires; setting one
    // to false gives a template that is refused for being incomplete.
    bool exponent = true;
    bool mldsa_algorithm = true;
    bool persistent = false;
    core::MldsaAlgorithm mldsa = core::MldsaAlgorithm::MlDsa44;
    // Big-endian bytes: 1, 0, 1 is 65536 + 1 = 65537. The refusal test changes the last byte to 0
    // and gets 65536, an even exponent.
    Bytes exponent_value = {1, 0, 1};
    std::optional<std::vector<std::string>> share_users;
};

// Turns success and failure into one string, so a test can search for a fragment and print the
// same text when it is not found, without first asking which of the two it has.
std::string pairgen_outcome(const std::expected<session::GeneratedKeyPair, KeyPairCreationError>& r) {
    return r ? "ok" : r.error().debug();
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The DER OCTET STRING's content.
Bytes octets(const Bytes& der) {
    // The content starts after the tag and one length byte. From 128 bytes on, DER puts 0x81
    // before the length, which moves the start to 3: a P-256 point of 65 bytes has the short
    // header, a P-521 point of 133 bytes the longer one. Input with nothing after its header gives
    // an empty result.
    std::size_t off = 2;
    if (der.size() > 1 && der[1] == 0x81) off = 3;
    return der.size() > off ? Bytes(der.begin() + static_cast<std::ptrdiff_t>(off), der.end()) : Bytes{};
}

// An OpenSSL public key from the attributes read back through the session.
PkeyPtr public_key_from(Family family, const std::vector<Attribute>& read) {
    // Attributes are taken by position, so `read` must be in the order the test requests them:
    // modulus then exponent, or curve then point. The result is null when OpenSSL rejects the
    // values, and callers have to check for that.
    EVP_PKEY* key = nullptr;
    if (family == Family::Rsa) {
        const auto& n = read.at(0).get<T::Modulus>()->bytes();
        const auto& e = read.at(1).get<T::PublicExponent>()->bytes();
        BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
        BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
        // The builder keeps pointers to the two numbers until this call copies them into the
        // array. They may therefore be freed no earlier than here, and the array itself must live
        // until `EVP_PKEY_fromdata` has read it.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(bn_n);
        BN_free(bn_e);
        return PkeyPtr(key, EVP_PKEY_free);
    }
    const Bytes& params_der = *read.at(0).get<T::EcParams>();
    if (params_der == kEd25519) {
        // An Ed25519 key's point reads back as its SubjectPublicKeyInfo.
        const Bytes& spki = *read.at(1).get<T::EcPoint>();
        // The `d2i` functions advance the pointer they are given, so they get a local copy.
        const unsigned char* p = spki.data();
        return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), EVP_PKEY_free);
    }
    // The attribute wraps the point in an OCTET STRING, while OpenSSL's public key parameter wants
    // the bare point.
    Bytes point = octets(*read.at(1).get<T::EcPoint>());
    const unsigned char* p = params_der.data();
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params_der.size()));
    // OpenSSL selects the group by name, so the identifier is translated to its short name,
    // `prime256v1` for P-256. The parameters below point into `group` and `point` without copying,
    // so both must outlive the `EVP_PKEY_fromdata` call.
    std::string group = OBJ_nid2sn(OBJ_obj2nid(oid));
    ASN1_OBJECT_free(oid);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return PkeyPtr(key, EVP_PKEY_free);
}

// Signs with `signer` and verifies with `verifier` (SHA-256, or none for Ed25519).
bool signature_verifies(EVP_PKEY* signer, EVP_PKEY* verifier) {
    const Bytes message = {'k', 'e', 'y', ' ', 'p', 'a', 'i', 'r'};
    // Ed25519 does its own hashing, and OpenSSL requires a null digest for it. Signing and
    // verifying must use the same choice.
    const EVP_MD* md = EVP_PKEY_is_a(signer, "ED25519") ? nullptr : EVP_sha256();
    EVP_MD_CTX* sctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    // The call without an output buffer asks for the largest possible signature size and fills
    // `len`, which sizes the buffer for the real signature.
    bool ok = EVP_DigestSignInit(sctx, nullptr, md, nullptr, signer) == 1 &&
              EVP_DigestSign(sctx, nullptr, &len, message.data(), message.size()) == 1;
    Bytes sig(len);
    ok = ok && EVP_DigestSign(sctx, sig.data(), &len, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(sctx);
    if (!ok) return false;
    // An ECDSA signature is DER encoded and can be shorter than the size announced, so the unused
    // tail is cut off; left in place it would make the verification fail.
    sig.resize(len);
    EVP_MD_CTX* vctx = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(vctx, nullptr, md, nullptr, verifier) == 1 &&
         EVP_DigestVerify(vctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(vctx);
    return ok;
}

// Gives a handle as the log writes it, decimal followed by at least eight hex digits: 262163
// becomes `262163(0x00040013)`.
std::string handle_in_log(std::uint64_t handle) { return fmt::format("{}(0x{:08X})", handle, handle); }

// A test describes a pair as a `PairShape`, `builder` turns it into the two templates and
// `generate` runs the request. The results are then checked from outside the session: in the
// stores, in the HSMs' request counters and in the log lines of the key pair code.
class KeyPairGenerationTest : public sim::testing::SimSessionSuite {
protected:
    // Two nodes that give session objects, with `features` allowed besides the default
    // ones; `own_masks`: each node masks with a key of its own, so nothing replicates.
    void start(std::vector<std::string> features = {}, const std::string& cluster_options = {}, bool own_masks = false) {
        // Lets a test call `start` again for a cluster with other options. What was built on the
        // old cluster is released first, the session before the connections and the provider, and
        // the cluster itself last.
        session_.reset();
        members_ = {};
        provider_.reset();
        cluster_.reset();
        sim::SimCluster::Options options{
            .nodes = 2, .configure = [features, own_masks](std::size_t node, sim::SimNodeConfig& c) {
                c.keys.session_objects = true;
                for (const auto& f : features) c.mgmt.allowed_features.push_back(f);
                // The nodes get keys filled with 0x40 and 0x41. An object masked by one cannot be
                // unmasked by the other, so copying a pair across fails while generating it still
                // works.
                if (own_masks) c.keys.masking_key = sim::Bytes(32, static_cast<std::uint8_t>(0x40 + node));
            }};
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options), sim::testing::quick_session_hooks(), cluster_options));
        log_in(codec::UserType::QX_CRYPTO_USER);
        logs_.clear();
    }

    session::ProviderKeyPairBuilder builder(const PairShape& shape) {
        using namespace core;
        auto b = shape.family == Family::Rsa     ? session_->rsa_key_pair_builder(shape.share_users)
                 : shape.family == Family::MlDsa ? session_->mldsa_key_pair_builder(shape.share_users)
                                                : session_->ec_key_pair_builder(shape.share_users);
        // These refer into `b`, so the templates are filled in place; `b` must not be moved away
        // before the last attribute is added.
        auto& pub = b.public_attributes_template();
        auto& priv = b.private_attributes_template();
        auto add = [](session::ProviderAttributeTemplateBuilder& t, Attribute a) {
            // A refused attribute fails the test but does not stop it, and the builder is returned
            // without it. Shapes meant to be refused must therefore get past this step and fail in
            // `generate`.
            const auto added = t.validate_attribute(a);
            EXPECT_TRUE(added.has_value()) << a.debug() << ": " << added.error().display();
        };
        if (shape.curve) add(pub, Attribute::of<T::EcParams>(*shape.curve));
        if (shape.rsa_bits != 0) add(pub, Attribute::of<T::ModulusBits>(shape.rsa_bits));
        if (shape.family == Family::Rsa && shape.exponent) {
            add(pub, Attribute::of<T::PublicExponent>(BigEndianUnsignedBigInteger::from_vec(shape.exponent_value)));
        }
        if (shape.family == Family::MlDsa && shape.mldsa_algorithm) {
            // The parameter set goes into both halves, whereas curve, modulus size and exponent
            // are given for the public half alone.
            add(pub, Attribute::of<T::MldsaAlgorithm>(shape.mldsa));
            add(priv, Attribute::of<T::MldsaAlgorithm>(shape.mldsa));
        }
        add(pub, Attribute::of<T::Verify>(true));
        add(priv, Attribute::of<T::Sign>(true));
        // `Token` is set on both halves together, which is what makes a pair persistent; without
        // it the result is a session pair.
        if (shape.persistent) {
            add(pub, Attribute::of<T::Token>(true));
            add(priv, Attribute::of<T::Token>(true));
        }
        return b;
    }
    std::expected<session::GeneratedKeyPair, KeyPairCreationError> generate(session::ProviderKeyPairBuilder b) {
        return rt_.run(session::generate_key_pair(std::move(b)), kLongWait);
    }

    // Returns zero-based indexes, found by looking into each store. A key on both nodes gives 0
    // and 1 here but 1 and 2 in its `available_nodes`.
    std::vector<std::size_t> holders(std::uint64_t handle) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            if (cluster_->store(i).object(handle)) out.push_back(i);
        }
        return out;
    }
    // The session picks the HSM that generates, so a test cannot know which counter moves and
    // compares the sum of both.
    std::size_t generation_requests() {
        return cluster_->keys(0).generation_requests() + cluster_->keys(1).generation_requests();
    }
    std::vector<std::string> lines(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == kTarget && r.level == level) out.push_back(r.message);
        }
        return out;
    }
};

TEST_F(KeyPairGenerationTest, EveryCurveAndModulusAsSessionAndPersistentPair) {
    // Ed25519 is the one curve in this table that needs a feature; the P curves and RSA are
    // generated without one.
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519"}));
    const struct {
        const char* name;
        PairShape shape;
    } families[] = {
        {"P-256", {.curve = kP256}},         {"P-384", {.curve = kP384}},
        {"P-521", {.curve = kP521}},         {"Ed25519", {.curve = kEd25519}},
        {"RSA 2048", {.family = Family::Rsa, .rsa_bits = 2048}},
        {"RSA 3072", {.family = Family::Rsa, .rsa_bits = 3072}},
        {"RSA 4096", {.family = Family::Rsa, .rsa_bits = 4096}},
    };
    for (const auto& f : families) {
        for (const bool persistent : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (persistent ? " persistent" : " session"));
            logs_.clear();
            PairShape shape = f.shape;
            shape.persistent = persistent;
            auto pair = generate(builder(shape));
            ASSERT_TRUE(pair.has_value()) << pair.error().display();
            const auto priv = pair->private_key.handle();
            const auto pub = pair->public_key.handle();
            // The line names the public handle first and the private one second. Comparing the
            // whole list also shows that one pair was logged, not two.
            EXPECT_EQ(lines(spdlog::level::info),
                      std::vector<std::string>{"Keypair created on the HSM. with handle: " + handle_in_log(pub) + ", and " +
                                               handle_in_log(priv)});
            // The store from which the private half is taken for signing. A persistent pair is on
            // both nodes, so 0 will do; a session pair is on one node, which is looked up below.
            std::size_t node = 0;
            if (persistent) {
                ASSERT_NE(pair->private_key.persistent(), nullptr);
                ASSERT_NE(pair->public_key.persistent(), nullptr);
                EXPECT_EQ(holders(priv), (std::vector<std::size_t>{0, 1}));
                EXPECT_EQ(holders(pub), (std::vector<std::size_t>{0, 1}));
                EXPECT_EQ((*pair->private_key.persistent())->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2}));
                EXPECT_EQ((*pair->public_key.persistent())->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2}));
            } else {
                EXPECT_NE(pair->private_key.ephemeral(), nullptr);
                EXPECT_NE(pair->public_key.ephemeral(), nullptr);
                EXPECT_TRUE(session::is_session_handle(priv));
                EXPECT_TRUE(session::is_session_handle(pub));
                const auto where = holders(priv);
                ASSERT_EQ(where.size(), 1u);
                // Both halves must be on the same HSM, since a session pair is not copied and one
                // request makes the two of them.
                EXPECT_EQ(holders(pub), where);
                node = where.front();
            }
            // The public half as the session reads it back verifies the HSM's signature.
            const bool rsa = shape.family == Family::Rsa;
            // The order is a contract with `public_key_from`, which reads the first and second
            // attribute by position.
            const std::vector<T> tags = rsa ? std::vector<T>{T::Modulus, T::PublicExponent}
                                            : std::vector<T>{T::EcParams, T::EcPoint};
            const auto read = rt_.run(session::get_attributes(session_->internal(), pair->public_key, tags), kLongWait);
            ASSERT_TRUE(read.has_value()) << read.error().display();
            const auto verifier = public_key_from(shape.family, *read);
            ASSERT_NE(verifier, nullptr);
            // The private key comes straight from the simulated store and the public one through
            // the session, so a signature that verifies proves that the two handles belong to one
            // pair and that the attributes were read back intact.
            const auto signer = cluster_->store(node).evp_pkey(priv);
            ASSERT_NE(signer, nullptr);
            EXPECT_TRUE(signature_verifies(signer.get(), verifier.get()));
            if (rsa) {
                EXPECT_EQ(EVP_PKEY_get_bits(verifier.get()), static_cast<int>(shape.rsa_bits));
            }
            EXPECT_EQ(lines(spdlog::level::warn), std::vector<std::string>{}) << "a cloning object for each token half";
        }
    }
}

TEST_F(KeyPairGenerationTest, MlDsaPairsReachBothNodes) {
    ASSERT_NO_FATAL_FAILURE(start({"AllowMldsa"}));
    for (const auto set : {core::MldsaAlgorithm::MlDsa44, core::MldsaAlgorithm::MlDsa65, core::MldsaAlgorithm::MlDsa87}) {
        SCOPED_TRACE(core::name_of(set));
        // These pairs are checked by where they are held and by key type, not by a signature,
        // because `public_key_from` knows just the RSA and EC forms.
        auto pair = generate(builder({.family = Family::MlDsa, .persistent = true, .mldsa = set}));
        ASSERT_TRUE(pair.has_value()) << pair.error().display();
        for (const auto handle : {pair->private_key.handle(), pair->public_key.handle()}) {
            EXPECT_EQ(holders(handle), (std::vector<std::size_t>{0, 1}));
            EXPECT_EQ(cluster_->store(1).object(handle)->key_type, sim::kKeyTypeMlDsa);
        }
        EXPECT_EQ((*pair->public_key.persistent())->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2}));
    }
}

TEST_F(KeyPairGenerationTest, TheHsmsRefusalIsTheGenerationsError) {
    ASSERT_NO_FATAL_FAILURE(start({"AllowMldsa"}));
    // The exponent 65536 gets through the template checks and is refused by the HSM, so a request
    // is counted. That sets this case apart from the templates that are refused before sending.
    const struct {
        const char* name;
        PairShape shape;
        std::string outcome;
    } cases[] = {
        {"an even exponent", {.family = Family::Rsa, .rsa_bits = 2048, .exponent_value = {1, 0, 0}},
         "Provider(InternalError("},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = generate(builder(c.shape));
        EXPECT_NE(pairgen_outcome(r).find(c.outcome), std::string::npos) << pairgen_outcome(r);
        EXPECT_EQ(generation_requests(), ++sent) << "sent once, never repeated";
        // Neither half may be left behind on a node after a refusal.
        EXPECT_EQ(cluster_->store(0).size() + cluster_->store(1).size(), 0u);
    }
}

TEST_F(KeyPairGenerationTest, ShareUsersAreResolvedForTheChosenHsm) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (std::size_t node = 0; node < 2; ++node) {
        sim::SimUser alice;
        alice.name = "alice";
        // Alice has a different id on each node, so her name can be resolved only once it is known
        // which HSM will generate the pair.
        alice.id = node == 0 ? 3 : 5;
        cluster_->mgmt(node).add_user(std::move(alice));
    }
    const auto shared = generate(builder({.curve = kP256, .share_users = std::vector<std::string>{"alice"}}));
    EXPECT_TRUE(shared.has_value()) << shared.error().display();
    EXPECT_EQ(generation_requests(), 1u);

    const auto unknown = generate(builder({.curve = kP256, .share_users = std::vector<std::string>{"carol"}}));
    EXPECT_NE(pairgen_outcome(unknown).find("Provider(InternalError("), std::string::npos) << pairgen_outcome(unknown);
    EXPECT_EQ(generation_requests(), 1u) << "nothing sent for an unknown user";

    // The chosen HSM's node is not known: its users' ids cannot be told.
    for (const auto& member : members_) {
        // Cleared on each connected member, because the test does not know which one the session
        // will pick.
        if (member) member->hsm_info().node_id().write(std::nullopt);
    }
    logs_.clear();
    // The same request as the first one, which succeeded; the missing node id is the one thing
    // that has changed, so the failure must come from it. The counter staying at 1 shows that it
    // is noticed before sending.
    const auto nameless = generate(builder({.curve = kP256, .share_users = std::vector<std::string>{"alice"}}));
    EXPECT_NE(pairgen_outcome(nameless).find("Provider(FunctionFailed"), std::string::npos) << pairgen_outcome(nameless);
    EXPECT_EQ(lines(spdlog::level::err), std::vector<std::string>{"Failed to retrieve node ID from HSM connection"});
    EXPECT_EQ(generation_requests(), 1u);
}

TEST_F(KeyPairGenerationTest, SessionAndFeatureGates) {
    const std::string not_implemented = "Provider(OperationNotImplemented(";
    // Rows with the same features stand next to each other, so the first four share one cluster. A
    // row placed elsewhere still works but costs another restart.
    const struct {
        const char* name;
        std::vector<std::string> features;
        PairShape shape;
        bool read_only;
        std::string outcome;  // "ok" or a fragment of the error's debug form
        std::string text;     // the error's text, when refused
    } cases[] = {
        {"P-256 needs no feature", {}, {.curve = kP256}, false, "ok", ""},
        {"Ed25519 without either feature", {}, {.curve = kEd25519}, false, not_implemented,
         "The following operation is not implemented: Ed25519 key generation not available - neither Ed25519 nor "
         "Ed25519ph feature enabled."},
        {"ML-DSA without AllowMldsa", {}, {.family = Family::MlDsa}, false, not_implemented,
         "The following operation is not implemented: MLDSA key generation not available."},
        {"read-only session", {}, {.curve = kP256}, true, "Session(SessionReadOnly", ""},
        {"Ed25519 with only Ed25519ph", {"Ed25519ph"}, {.curve = kEd25519}, false, "ok", ""},
        {"Ed25519 with only Ed25519", {"Ed25519"}, {.curve = kEd25519}, false, "ok", ""},
    };
    // Starts out empty, which is not equal to an empty feature list, so the first row does start a
    // cluster although it asks for no features.
    std::optional<std::vector<std::string>> running;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (running != c.features) {
            ASSERT_NO_FATAL_FAILURE(start(c.features));
            running = c.features;
        }
        auto b = builder(c.shape);
        // Declared outside the `if` so that the read-only session is still alive when `generate`
        // runs with the builder taken from it.
        std::shared_ptr<session::BreltonSession> read_only;
        if (c.read_only) {
            read_only = rt_.run(session::create_session(provider_, false));
            b = read_only->ec_key_pair_builder(std::nullopt);
            // The new builder has an empty template. Giving it a curve rules out a refusal for an
            // incomplete template, so the one expected is about the session.
            ASSERT_TRUE(b.public_attributes_template().validate_attribute(Attribute::of<T::EcParams>(kP256)));
        }
        // Read after a possible restart, since a new cluster brings new counters.
        const std::size_t before = generation_requests();
        const auto r = generate(std::move(b));
        if (c.outcome == "ok") {
            EXPECT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(generation_requests(), before + 1);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().debug().find(c.outcome), std::string::npos) << r.error().debug();
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().display(), c.text);
        }
        EXPECT_EQ(generation_requests(), before) << "nothing sent";
    }
}

TEST_F(KeyPairGenerationTest, InvalidTemplatesAreRefusedBeforeAnythingIsSent) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Refused while the attribute is added.
    const struct {
        const char* name;
        core::OperationMode mode;
        Attribute attribute;
        core::AttributeErrorKind refusal;
        std::string text;  // empty: not checked
    } additions[] = {
        {"Sign on a public key", core::OperationMode::GenerateEcPublicKey, Attribute::of<T::Sign>(true),
         core::AttributeErrorKind::InvalidAttributeValue, ""},
        {"Sensitive on an EC public key", core::OperationMode::GenerateEcPublicKey, Attribute::of<T::Sensitive>(true),
         core::AttributeErrorKind::UnsupportedAttribute, ""},
        {"Modulus on an RSA public key", core::OperationMode::GenerateRsaPublicKey,
         Attribute::of<T::Modulus>(core::BigEndianUnsignedBigInteger::from_vec(Bytes(256, 0xC1))),
         core::AttributeErrorKind::UnsupportedAttribute, ""},
        {"modulus of 1024 bits", core::OperationMode::GenerateRsaPublicKey, Attribute::of<T::ModulusBits>(1024),
         core::AttributeErrorKind::InvalidAttributeValue, ""},
        {"modulus of 4352 bits", core::OperationMode::GenerateRsaPublicKey, Attribute::of<T::ModulusBits>(4352),
         core::AttributeErrorKind::InvalidAttributeValue, ""},
        {"prime192v1 imported", core::OperationMode::ImportEcPublicKey, Attribute::of<T::EcParams>(kPrime192v1),
         core::AttributeErrorKind::InvalidAttributeValue, "Prime192v1 curve is not supported."},
    };
    for (const auto& c : additions) {
        SCOPED_TRACE(c.name);
        session::ProviderAttributeTemplateBuilder t{c.mode, {}, {}};
        const auto added = t.validate_attribute(c.attribute);
        ASSERT_THAT(added, IsError(c.refusal));
        if (!c.text.empty()) {
            EXPECT_NE(added.error().display().find(c.text), std::string::npos) << added.error().display();
        }
        // A refused attribute must not stay in the template, or a caller that ignored the error
        // would go on to send it.
        EXPECT_TRUE(t.attributes_store.empty());
    }

    // Refused when the pair is generated.
    const std::string incomplete = "Attribute(IncompleteTemplate";
    // These attributes are all accepted one by one; what is wrong shows when the template is
    // judged as a whole. The Brainpool curve also gets through `builder` and is refused here,
    // unlike prime192v1, which the import template above refuses at once.
    const struct {
        const char* name;
        PairShape shape;
        std::string outcome;
        std::string error_line;
    } generations[] = {
        {"no EcParams", {}, incomplete, "Attribute EcParams is missing for this operation."},
        {"no ModulusBits", {.family = Family::Rsa}, incomplete, "Attribute ModulusBits is missing for this operation."},
        {"no PublicExponent", {.family = Family::Rsa, .rsa_bits = 2048, .exponent = false}, incomplete,
         "Attribute PublicExponent is missing for this operation."},
        {"no MldsaAlgorithm", {.family = Family::MlDsa, .mldsa_algorithm = false}, incomplete,
         "Attribute MldsaAlgorithm is missing for this operation."},
        {"unknown curve", {.curve = kBrainpoolP256r1}, "Attribute(InvalidAttribute(EcParams",
         "Invalid attribute for Ark1. Attribute: EcParams([6, 9, 43, 36, 3, 3, 2, 8, 1, 1, 7]), Error: Unsupported EC "
         "curve in EcParams"},
    };
    for (const auto& c : generations) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        const auto r = generate(builder(c.shape));
        EXPECT_NE(pairgen_outcome(r).find(c.outcome), std::string::npos) << pairgen_outcome(r);
        // Comparing the whole list shows that the first problem ends the request with one line and
        // no further errors.
        EXPECT_EQ(lines(spdlog::level::err), std::vector<std::string>{c.error_line});
        EXPECT_EQ(generation_requests(), 0u);
    }
}

TEST_F(KeyPairGenerationTest, APairThatCannotBeReplicatedIsRemovedEverywhere) {
    // Both settings are needed: separate masking keys make the copy to the other node fail, and
    // the availability check turns that into an error. The last part of the test drops the check
    // and gets a success.
    ASSERT_NO_FATAL_FAILURE(start({}, R"({"check_key_availability_at_creation": true})", true));
    const auto r = generate(builder({.curve = kP256, .persistent = true}));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().debug().find("KeyCreation"), std::string::npos) << r.error().debug();
    // The deletions themselves succeed: no UX000 line follows.
    EXPECT_EQ(lines(spdlog::level::err),
              std::vector<std::string>{"KS000: Unable to synchronize key pair to cluster during creation, deleting key pair."});
    // Both halves were made and then removed from every node.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(cluster_->store(i).size(), 0u) << "node " << i;
    // The stores are empty by now, so this line is the one proof that a pair was made at all, and
    // the source of its handles for the error text below.
    const auto created = lines(spdlog::level::info);
    ASSERT_EQ(created.size(), 1u);
    std::uint64_t pub = 0;
    std::uint64_t priv = 0;
    // `%*[^)]` skips the hex form without storing it, so it does not count towards the result and
    // two conversions remain. The log gives the public handle first, while the error text below
    // starts with the private one.
    ASSERT_EQ(std::sscanf(created.front().c_str(), "Keypair created on the HSM. with handle: %lu(%*[^)]), and %lu", &pub, &priv), 2)
        << created.front();
    EXPECT_EQ(r.error().display(),
              fmt::format("Key PrivateKey: {}, PublicKey: {} does not meet the availability requirements - The key must "
                          "be available on at least 2 HSMs during creation.",
                          priv, pub));
    EXPECT_EQ(generation_requests(), 1u);

    // A session pair needs no other HSM.
    logs_.clear();
    // Runs on the same cluster with the check still on, so the success shows that the check does
    // not apply to session pairs.
    const auto session_pair = generate(builder({.curve = kP256}));
    ASSERT_TRUE(session_pair.has_value()) << session_pair.error().display();
    EXPECT_TRUE(lines(spdlog::level::err).empty());

    // Without the check the pair stays where it was made, and that is a success.
    ASSERT_NO_FATAL_FAILURE(start({}, {}, true));
    const auto kept = generate(builder({.curve = kP256, .persistent = true}));
    ASSERT_TRUE(kept.has_value()) << kept.error().display();
    // The record must agree with the stores: one node listed and one store holding the key, with
    // no claim about a copy that was not made.
    EXPECT_EQ((*kept->private_key.persistent())->available_nodes.size(), 1u);
    EXPECT_EQ(holders(kept->private_key.handle()).size(), 1u);
    EXPECT_TRUE(lines(spdlog::level::err).empty());
}

}  // namespace key_pair_generation_test
}  // namespace velmora::integration
