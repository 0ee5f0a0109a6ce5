// ECDSA verification against two simulated HSMs: on the HSM, locally with OpenSSL, and
// locally after the HSM refused by policy. Signatures come from OpenSSL; every path must
// accept the good ones and refuse the altered ones alike, and keys unfit to verify are
// refused on each path before any verify command.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "core/value_types.hpp"
#include "ecdsa_keys.hpp"
#include "session/binding/provider_session.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_verify.hpp"
#include "sim/handlers_asym.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace ecdsa_verify_test {

using Bytes = std::vector<std::uint8_t>;
using core::DigestMechanism;
using session::VerifyMessage;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
constexpr std::uint32_t kAttrVerify = 0x10A;
constexpr std::uint32_t kStatusPolicy = 178;
const std::string kInvalid = "Signature/SignatureInvalid";
// The store keeps only the flags it is given, and a key read for a local verification must
// show Verify.
const sim::Attributes kVerifier{{kAttrVerify, std::uint64_t{1}}};

template <class E>
std::string shape(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::KeyUsageError, core::DataError,
                                     core::SignatureError>(e);
}

// The raw form r || s of a DER signature, each half padded to the prime length (OpenSSL's reading).
Bytes raw_of(const Bytes& der, std::size_t prime) {
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                              ECDSA_SIG_free);
    Bytes out(2 * prime);
    if (!sig) {
        ADD_FAILURE() << "not a DER signature";
        return out;
    }
    EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), static_cast<int>(prime)), static_cast<int>(prime));
    EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + prime, static_cast<int>(prime)),
              static_cast<int>(prime));
    return out;
}

Bytes flipped(Bytes b, std::size_t at) {
    b.at(at) ^= 0x01;
    return b;
}

VerifyMessage data_part(Bytes b) { return {VerifyMessage::Kind::Data, std::move(b)}; }
VerifyMessage signature_part(Bytes b) { return {VerifyMessage::Kind::Signature, std::move(b)}; }

// The signature in two parts around the data in two parts.
std::vector<VerifyMessage> interleaved(const Bytes& data, const Bytes& signature) {
    const auto half = [](const Bytes& b, bool first) {
        const auto mid = b.begin() + static_cast<std::ptrdiff_t>(b.size() / 2);
        return first ? Bytes(b.begin(), mid) : Bytes(mid, b.end());
    };
    return {signature_part(half(signature, true)), data_part(half(data, true)), data_part(half(data, false)),
            signature_part(half(signature, false))};
}

// Where verification runs, as the cluster is configured.
struct Path {
    const char* name;
    bool hsm_offers_verify;
    std::string cluster_options;
    bool policy_refuses_verify = false;  // every verify command is answered with a policy error
    bool policy_refuses_check = false;   // so is every verify check
    bool sends_verify_commands = false;
};
const Path kOnHsm{"on the HSM", true, "", false, false, true};
const Path kLocal{"with OpenSSL", false, ""};
const Path kAfterCommandRefused{"with OpenSSL after the command's policy refusal", true, "", true, false, true};
const Path kAfterCheckRefused{"with OpenSSL after the check's policy refusal", true, "", false, true};
const Path kUncheckedAfterCommandRefused{"keys unchecked at set-up, with OpenSSL after the command's policy refusal",
                                         true, R"({"validate_key_at_init": false})", true, false, true};
const Path kLocalCheckedLate{"with OpenSSL, keys checked at the end", false, R"({"validate_key_at_init": false})"};

class EcdsaVerifyTest : public sim::testing::SimSessionSuite {
protected:
    void start(const Path& path) {
        session_.reset();
        members_ = {};
        provider_.reset();
        cluster_.reset();
        sim::SimCluster::Options options{.nodes = 2};
        if (!path.hsm_offers_verify) {
            options.configure = [](std::size_t, sim::SimNodeConfig& c) {
                c.mgmt.allowed_features = {"MtlsConfiguration", "CertificateOperations"};
            };
        }
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options), sim::testing::quick_session_hooks(), path.cluster_options));
        log_in(codec::UserType::QX_CRYPTO_USER);  // the session's digest wants a user
        for (std::size_t i = 0; i < 2; ++i) {
            if (path.policy_refuses_verify) cluster_->asym(i).refuse_ecdsa_verify(kStatusPolicy);
            if (path.policy_refuses_check) cluster_->asym(i).refuse_ecdsa_verify_probe(kStatusPolicy);
        }
    }

    // The stream's one result, or the set-up's error marked "set-up ".
    std::string verify(const session::HsmKey& key, std::optional<DigestMechanism> mechanism,
                       std::vector<VerifyMessage> messages) {
        std::expected<session::EcdsaVerifyStreams, session::EcdsaVerifySetupError> streams =
            mechanism ? rt_.run(session::ecdsa_verify_with_digest(session_, key, *mechanism), kLongWait)
                      : rt_.run(session::ecdsa_verify_with_no_digest(session_, key), kLongWait);
        if (!streams) return "set-up " + shape(streams.error());
        for (auto& m : messages) EXPECT_TRUE(streams->data_sender.send(std::move(m)).has_value());
        { auto gone = std::move(streams->data_sender); }
        auto result = rt_.run(streams->result_receiver.recv(), kLongWait);
        if (!result) return "no result";
        if (!*result) return shape(result->error());
        return "ok:" + std::to_string(**result);
    }

    // Verify commands the HSMs answered, and verify probes.
    std::size_t ops(const std::string& name) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& op : cluster_->asym(i).operations()) n += op == name ? 1 : 0;
        }
        return n;
    }
};

TEST_F(EcdsaVerifyTest, EveryPathAcceptsGoodSignaturesAndRefusesAlteredOnes) {
    const Bytes message = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', ' ', 'o', 'p', 'e', 'n', 's', 's', 'l'};
    for (const Path& path : {kOnHsm, kLocal, kAfterCommandRefused, kAfterCheckRefused}) {
        SCOPED_TRACE(path.name);
        ASSERT_NO_FATAL_FAILURE(start(path));
        const std::size_t commands_before = ops("ecdsa verify");
        std::size_t verifications = 0;
        for (const auto& curve : ecdsa_keys::kCurves) {
            const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, curve.nid, kVerifier, {});
            const auto key = ecdsa_keys::persistent_key(*cluster_, pair.public_handle);
            EVP_PKEY* signer = cluster_->store(0).evp_pkey(pair.private_handle).get();
            for (const auto& digest_case : ecdsa_keys::kDigests) {
                const Bytes digest = ecdsa_keys::digest_of(digest_case.mechanism, message);
                const Bytes der = ecdsa_keys::openssl_sign(signer, digest);
                ASSERT_TRUE(ecdsa_keys::openssl_verify(signer, digest, der));
                const Bytes raw = raw_of(der, curve.prime);
                for (const bool hashed_here : {false, true}) {
                    // Without digest the data is the digest; with one, the message.
                    const std::optional<DigestMechanism> mechanism =
                        hashed_here ? std::optional(digest_case.mechanism) : std::nullopt;
                    const Bytes& data = hashed_here ? message : digest;
                    const struct {
                        const char* what;
                        std::vector<VerifyMessage> messages;
                        std::string outcome;
                    } cases[] = {
                        {"DER, one part each", {data_part(data), signature_part(der)}, "ok:0"},
                        {"raw, in parts", interleaved(data, raw), "ok:0"},
                        {"a bit of r", {data_part(data), signature_part(flipped(raw, curve.prime - 1))}, kInvalid},
                        {"a bit of s", {signature_part(flipped(raw, 2 * curve.prime - 1)), data_part(data)}, kInvalid},
                        {"a bit of the data", {data_part(flipped(data, 0)), signature_part(der)}, kInvalid},
                    };
                    for (const auto& c : cases) {
                        SCOPED_TRACE(::testing::Message() << curve.prime << "-byte prime, " << digest_case.length
                                                        << "-byte digest, " << (hashed_here ? "hashed here, " : "")
                                                        << c.what);
                        EXPECT_EQ(verify(key, mechanism, c.messages), c.outcome);
                        ++verifications;
                    }
                }
            }
        }
        EXPECT_EQ(ops("ecdsa verify") - commands_before, path.sends_verify_commands ? verifications : 0);
    }
    EXPECT_TRUE(logs_.contains(spdlog::level::trace, "Ecdsa verify is not implemented on the HSM. Retrying."));
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "HSM does not support ECDSA verify. Inner code: 178"));
    EXPECT_TRUE(logs_.contains(spdlog::level::trace,
                               "Operation not permitted in HSM, using OpenSSL to perform the ECDSA verify operation."));
    EXPECT_TRUE(logs_.contains(spdlog::level::trace, "Using OpenSSL to perform the ECDSA verify operation."));
}

// Keys that may not verify, each refused on every path before any verify command: on the
// HSM by its verify check, locally by the key's attributes, read at set-up when the
// provider checks keys then and at the end otherwise.
TEST_F(EcdsaVerifyTest, KeysUnfitToVerifyAreRefusedOnEveryPath) {
    const struct {
        const Path* path;
        // What each key gives: the digest is good and the signature well formed.
        std::string no_verify_flag, private_key, rsa_key, ed25519_key, unknown_handle;
        // A good key that one HSM holds: its attribute reads, like its commands, need two.
        std::string on_one_hsm;
    } paths[] = {
        // The HSM's check answers first: a key that is not an EC key is out of its range.
        {&kOnHsm, "set-up KeyUsage/KeyFunctionNotPermitted", "ok:0", "set-up KeyUsage/KeySizeRange",
         "set-up KeyUsage/KeySizeRange", "set-up KeyUsage/KeyHandleInvalid", "set-up KeyUsage/KeyAvailabilityCheckFailed"},
        {&kLocal, "set-up KeyUsage/KeyFunctionNotPermitted", "set-up KeyUsage/KeyTypeInconsistent",
         "set-up KeyUsage/KeyTypeInconsistent", "set-up KeyUsage/KeyTypeInconsistent", "set-up KeyUsage/KeyHandleInvalid",
         "set-up KeyUsage/KeyAvailabilityCheckFailed"},
        {&kLocalCheckedLate, "KeyUsage/KeyFunctionNotPermitted", "KeyUsage/KeyTypeInconsistent",
         "KeyUsage/KeyTypeInconsistent", "KeyUsage/KeyTypeInconsistent", "KeyUsage/KeyHandleInvalid",
         "KeyUsage/KeyAvailabilityCheckFailed"},
        // Nothing is checked at set-up; the curve of an Edwards key stops it before any command.
        // The curve lookup of an RSA key, of no key at all or of a key on one HSM fails before
        // any command.
        {&kUncheckedAfterCommandRefused, "KeyUsage/KeyFunctionNotPermitted", "KeyUsage/KeyTypeInconsistent",
         "Provider/InternalError", "KeyUsage/KeyTypeInconsistent", "Provider/InternalError", "Provider/InternalError"},
    };
    const Bytes digest(32, 0x5A);
    for (const auto& p : paths) {
        SCOPED_TRACE(p.path->name);
        ASSERT_NO_FATAL_FAILURE(start(*p.path));
        const auto usable = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, kVerifier, {});
        const auto no_verify = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {{kAttrVerify, std::uint64_t{0}}}, {});
        const auto ed25519 = ecdsa_keys::ed25519_on_both(*cluster_, kVerifier, {});
        const auto rsa = [&] {
            const auto first = cluster_->store(0).generate_rsa_pair(2048, 65537, kVerifier, {}).value();
            EXPECT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(first.public_handle),
                                                 cluster_->store(0).evp_pkey(first.public_handle), {}),
                      first.public_handle);
            return first.public_handle;
        }();
        const auto lonely = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, kVerifier, {});
        ASSERT_TRUE(cluster_->store(1).destroy(lonely.public_handle));
        const Bytes der = ecdsa_keys::openssl_sign(cluster_->store(0).evp_pkey(usable.private_handle).get(), digest);
        const Bytes lonely_der = ecdsa_keys::openssl_sign(cluster_->store(0).evp_pkey(lonely.private_handle).get(), digest);
        const auto attempt = [&](std::uint64_t handle) {
            return verify(ecdsa_keys::persistent_key(*cluster_, handle), std::nullopt,
                          {data_part(digest), signature_part(der)});
        };
        const std::size_t commands_before = ops("ecdsa verify");
        const std::size_t checks_before = ops("ecdsa verify probe");
        EXPECT_EQ(attempt(no_verify.public_handle), p.no_verify_flag) << "a public key without Verify";
        // The HSM's check asks only for the verify permission, which the private half has.
        EXPECT_EQ(attempt(usable.private_handle), p.private_key) << "the private half";
        EXPECT_EQ(attempt(rsa), p.rsa_key) << "an RSA public key";
        EXPECT_EQ(attempt(ed25519.public_handle), p.ed25519_key) << "an Ed25519 public key";
        EXPECT_EQ(attempt(0x7777), p.unknown_handle) << "no such key";
        auto on_node_0 = std::make_shared<session::PersistentHsmKey>();
        on_node_0->hsm_handle = session::handle_to_bytes(lonely.public_handle);
        on_node_0->available_nodes.insert(cluster_->node_id(0));
        EXPECT_EQ(verify(session::HsmKey(on_node_0), std::nullopt, {data_part(digest), signature_part(lonely_der)}),
                  p.on_one_hsm)
            << "a key on one HSM";
        // Only the HSM path checks keys with the HSM while it sets up.
        EXPECT_EQ(ops("ecdsa verify probe") > checks_before, p.path == &kOnHsm);
        EXPECT_EQ(ops("ecdsa verify") - commands_before, p.path->sends_verify_commands ? 1u : 0u)
            << "only the private half reaches a verify command";
    }
}

// What the streams refuse, on the HSM path: the first refused part decides, an empty
// digest and a signature of the wrong size never reach a verify command.
TEST_F(EcdsaVerifyTest, StreamsRefuseBadInputBeforeAnyVerifyCommand) {
    ASSERT_NO_FATAL_FAILURE(start(kOnHsm));
    const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, kVerifier, {});
    const auto key = ecdsa_keys::persistent_key(*cluster_, pair.public_handle);
    const Bytes digest(32, 0x77);
    const Bytes der = ecdsa_keys::openssl_sign(cluster_->store(0).evp_pkey(pair.private_handle).get(), digest);
    const Bytes raw = raw_of(der, 32);
    Bytes raw_65 = raw;
    raw_65.push_back(0x00);
    Bytes der_and_more = der;
    der_and_more.push_back(0x00);
    const struct {
        const char* what;
        std::vector<VerifyMessage> messages;
        std::string outcome;
        std::size_t commands;
    } cases[] = {
        {"raw of 64", {data_part(digest), signature_part(raw)}, "ok:0", 1},
        {"DER", {data_part(digest), signature_part(der)}, "ok:0", 1},
        // The first refused part is the result; the good digest after it changes nothing.
        {"65 data bytes, then a good digest", {data_part(Bytes(65, 1)), data_part(digest), signature_part(der)},
         "Data/DataLenRange", 0},
        {"no digest at all", {signature_part(der)}, "Data/DataLenRange", 0},
        {"raw of 65", {data_part(digest), signature_part(raw_65)}, "Signature/SignatureDataLenRange", 0},
        // Longer than any signature on any curve: refused as it comes, not kept.
        {"signature pieces past any signature's size",
         {data_part(digest), signature_part(Bytes(100, 1)), signature_part(Bytes(100, 1)), signature_part(der)},
         "Signature/SignatureDataLenRange", 0},
        {"no signature", {data_part(digest)}, "Signature/SignatureDataLenRange", 0},
        {"DER with a trailing byte", {data_part(digest), signature_part(der_and_more)}, kInvalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = ops("ecdsa verify");
        EXPECT_EQ(verify(key, std::nullopt, c.messages), c.outcome);
        EXPECT_EQ(ops("ecdsa verify") - before, c.commands);
    }
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to create decoded ECDSA signature. Internal error: "));
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Data length 65 for operation is larger than expected 64"));
}

// A curve the provider does not know: the HSM may verify with the key, but its curve is
// not found, so nothing is sent.
TEST_F(EcdsaVerifyTest, AnUnknownCurveStopsTheHsmPathBeforeTheCommand) {
    ASSERT_NO_FATAL_FAILURE(start(kOnHsm));
    const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_secp224k1, kVerifier, {});
    const Bytes digest(28, 0x42);
    const Bytes der = ecdsa_keys::openssl_sign(cluster_->store(0).evp_pkey(pair.private_handle).get(), digest);
    const std::size_t probes_before = ops("ecdsa verify probe");
    EXPECT_EQ(verify(ecdsa_keys::persistent_key(*cluster_, pair.public_handle), std::nullopt,
                     {data_part(digest), signature_part(der)}),
              "Provider/InternalError");
    EXPECT_EQ(ops("ecdsa verify probe") - probes_before, 1u);
    EXPECT_EQ(ops("ecdsa verify"), 0u);
}

// Through the session's interface alone: what the HSMs sign verifies with OpenSSL and on
// either path, and the same signature over other data does not.
TEST_F(EcdsaVerifyTest, TheSessionSignsAndVerifiesThroughItsInterface) {
    const Bytes message = {'r', 'o', 'u', 'n', 'd', ' ', 't', 'r', 'i', 'p'};
    for (const Path& path : {kOnHsm, kLocal}) {
        SCOPED_TRACE(path.name);
        ASSERT_NO_FATAL_FAILURE(start(path));
        session::ProviderSession& api = *session_;
        for (const auto& curve : ecdsa_keys::kCurves) {
            SCOPED_TRACE(curve.prime);
            const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, curve.nid, kVerifier, {});
            const auto signer = ecdsa_keys::persistent_key(*cluster_, pair.private_handle);
            const auto verifier = ecdsa_keys::persistent_key(*cluster_, pair.public_handle);
            EVP_PKEY* openssl_key = cluster_->store(0).evp_pkey(pair.private_handle).get();
            for (const bool hashed_here : {false, true}) {
                SCOPED_TRACE(hashed_here ? "hashed by the session" : "digest given");
                const Bytes digest = ecdsa_keys::digest_of(DigestMechanism::DigestSha512, message);
                std::expected<session::EcdsaSignStreams, session::EcdsaSignSetupError> signing =
                    hashed_here ? rt_.run(api.ecdsa_sign_with_digest(signer, DigestMechanism::DigestSha512, std::nullopt),
                                          kLongWait)
                                : rt_.run(api.ecdsa_sign_with_no_digest(signer, std::nullopt), kLongWait);
                ASSERT_TRUE(signing.has_value()) << signing.error().display();
                EXPECT_TRUE(signing->data_sender.send(hashed_here ? message : digest).has_value());
                { auto ended = std::move(signing->data_sender); }
                auto signed_once = rt_.run(signing->result_receiver.recv(), kLongWait);
                ASSERT_TRUE(signed_once.has_value() && signed_once->has_value());
                const Bytes raw = codec::ecdsa_signature_into_raw(**signed_once);
                auto der = codec::ecdsa_signature_into_der(std::move(**signed_once));
                ASSERT_TRUE(der.has_value());
                EXPECT_TRUE(ecdsa_keys::openssl_verify(openssl_key, digest, *der));

                const std::optional<DigestMechanism> mechanism =
                    hashed_here ? std::optional(DigestMechanism::DigestSha512) : std::nullopt;
                const Bytes& data = hashed_here ? message : digest;
                const auto verify_through_api = [&](Bytes signed_data, Bytes signature) {
                    std::expected<session::EcdsaVerifyStreams, session::EcdsaVerifySetupError> streams =
                        mechanism ? rt_.run(api.ecdsa_verify_with_digest(verifier, *mechanism), kLongWait)
                                  : rt_.run(api.ecdsa_verify_with_no_digest(verifier), kLongWait);
                    if (!streams) return "set-up " + shape(streams.error());
                    EXPECT_TRUE(streams->data_sender.send(data_part(std::move(signed_data))).has_value());
                    EXPECT_TRUE(streams->data_sender.send(signature_part(std::move(signature))).has_value());
                    { auto ended = std::move(streams->data_sender); }
                    auto result = rt_.run(streams->result_receiver.recv(), kLongWait);
                    if (!result) return std::string("no result");
                    if (!*result) return shape(result->error());
                    return "ok:" + std::to_string(**result);
                };
                EXPECT_EQ(verify_through_api(data, raw), "ok:0");
                EXPECT_EQ(verify_through_api(data, *der), "ok:0");
                EXPECT_EQ(verify_through_api(flipped(data, 0), raw), kInvalid);
            }
        }
    }
}

}  // namespace ecdsa_verify_test
}  // namespace velmora::integration
