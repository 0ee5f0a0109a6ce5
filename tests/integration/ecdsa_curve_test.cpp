// EC keys on two simulated HSMs: the curve read from a key's EcParams, and how the HSMs
// answer ECDSA verification (a rejected signature, a policy that forbids it), checked
// against OpenSSL and the local verification.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "codec/ecdsa_commands.hpp"
#include "codec/response_checks.hpp"
#include "ecdsa_keys.hpp"
#include "encoding/ecdsa_signature.hpp"
#include "session/core/command_driver.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_checks.hpp"
#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"
#include "session/mechanisms/sign/ec/ecdsa_local_verify.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "sim/handlers_asym.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace ecdsa_curve_test {

using boost::asio::awaitable;
using encoding::CurveId;
using session::EcdsaVerifyError;
using Bytes = std::vector<std::uint8_t>;

// Upper bound handed to each rt_.run call in this file.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Set to 0 on a key pair's public half to get a key that may not verify.
constexpr std::uint32_t kAttrVerify = 0x10A;

// Folds success and failure into one string, so a test table needs a single expected column: a
// found curve gives "Prime256v1", a failed lookup the error's bare name, such as "GetAttribute".
std::string lookup_outcome(const session::CurveLookup& lookup) {
    if (lookup) return std::string(name_of(*lookup));
    return std::string(lookup.error().name());
}


// The verify command as it came from the HSM: its status is the test's to read.
struct VerifyOnHsm {
    using Error = EcdsaVerifyError;
    // Verification changes no key, so sending the request again is declared harmless. A repeat
    // that reached an HSM would still show in the operation counts the tests compare.
    static constexpr session::CommandTraits kTraits{.safety = session::RequestSafety::Repeatable};
    std::uint64_t handle;
    // Neither the digest nor the signature is owned. Both must outlive the run, which holds
    // because verify_on_hsm waits in rt_.run while its parameters are alive.
    const Bytes* digest;
    const encoding::SignatureHalves* sig;
    // Goes into the request unchanged and has to match the key's curve: 32 for Prime256v1, whose
    // 256-bit prime fills 32 bytes.
    std::uint16_t prime;

    // A request that can't be built becomes an EcdsaVerifyError, so it ends the run as a failed
    // command and is never mistaken for a status sent by the HSM.
    [[nodiscard]] std::expected<marshaling::HsmRequest, Error> request(std::uint32_t session_handle) const {
        auto request = codec::create_ecdsa_verify_request(session_handle, handle, *digest, sig->r, sig->s, prime);
        if (!request) return std::unexpected(session::ecdsa_verify_error_from_request_error(request.error()));
        return std::move(*request);
    }
    // Succeeds whatever status the response carries. A refusal therefore counts as answered here
    // and is turned into a FirmwareError later, by process_status_response.
    [[nodiscard]] std::expected<marshaling::HsmResponse, Error> answer(marshaling::HsmResponse response) const {
        return response;
    }
    // The command's own errors pass through as they are; the last two readers hand the remaining
    // failures to the session's standard conversions.
    static Error error(session::CommandFailure<Error, Error> failure) {
        return failure.read([](Error e) { return e; }, [](Error e) { return e; }, session::standard_choice_error,
                            session::standard_connection_error);
    }
};

// Runs on two nodes, and the tests don't fix which one answers. Keys are therefore placed on both,
// refusals are set on both and operations are summed over both; the loops' bound of 2 must stay
// equal to the node count in start().
class EcdsaCurveTest : public sim::testing::SimSessionSuite {
protected:
    // A fatal assertion leaves just the function it is in, so each test wraps this call in
    // ASSERT_NO_FATAL_FAILURE too; otherwise it would go on without a session.
    void start() { ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2})); }

    session::CurveLookup curve_of(std::uint64_t handle) {
        return rt_.run(session::ecdsa_key_curve_id(ecdsa_keys::persistent_key(*cluster_, handle), session_), kLongWait);
    }
    // Compares whole names, so counting "ecdsa verify" leaves out "ecdsa verify probe".
    std::size_t count_of(const std::string& operation) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& op : cluster_->asym(i).operations()) n += op == operation ? 1 : 0;
        }
        return n;
    }
    // A status makes both nodes refuse the command with it; nullopt lifts an earlier refusal.
    void refuse_verify(std::optional<std::uint32_t> status) {
        for (std::size_t i = 0; i < 2; ++i) cluster_->asym(i).refuse_ecdsa_verify(status);
    }
    // Set apart from refuse_verify, so a test can forbid the probe while real verification still
    // works, and the reverse.
    void refuse_verify_probe(std::optional<std::uint32_t> status) {
        for (std::size_t i = 0; i < 2; ++i) cluster_->asym(i).refuse_ecdsa_verify_probe(status);
    }

    // One ECDSA verify command through the session's request driver: the HSM's status.
    std::expected<void, core::FirmwareError> verify_on_hsm(std::uint64_t handle, Bytes digest,
                                                           const encoding::SignatureHalves& sig, std::uint16_t prime) {
        auto answered = rt_.run(session::run_session_request(session_->internal(),
                                                             session::OneKey{ecdsa_keys::persistent_key(*cluster_, handle)},
                                                             VerifyOnHsm{handle, &digest, &sig, prime}),
                                kLongWait);
        // ASSERT can't be used in a function that returns a value, so the failure is recorded here
        // and the next line leaves with an error that no test case expects.
        EXPECT_TRUE(answered.has_value());
        if (!answered) return std::unexpected(core::FirmwareError::with_code(core::FirmwareErrorKind::InternalError, 0));
        return codec::process_status_response(std::move(answered->value));
    }
};

TEST_F(EcdsaCurveTest, TheCurveComesFromTheKeysEcParams) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        std::string name;
        std::uint64_t handle;
        std::string outcome;  // the curve's name or the error's member
        bool answered = true;  // the query as a whole was answered
    };
    std::vector<Case> cases;
    // Paired with kCurves by index: the order must match, and a curve added there needs its name
    // here.
    const std::string names[] = {"Prime256v1", "Secp384r1", "Secp521r1"};
    for (std::size_t i = 0; i < ecdsa_keys::kCurves.size(); ++i) {
        const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, ecdsa_keys::kCurves[i].nid, {}, {});
        cases.push_back({names[i] + " private", pair.private_handle, names[i]});
        cases.push_back({names[i] + " public", pair.public_handle, names[i]});
    }
    const auto ed = ecdsa_keys::ed25519_on_both(*cluster_, {}, {});
    cases.push_back({"Ed25519 public", ed.public_handle, "Ed25519"});
    const auto rsa = cluster_->store(0).generate_rsa_pair(2048, 65537, {}, {}).value();
    // The pair is generated on node 0 alone; without the copy the outcome would depend on which
    // node is asked.
    ASSERT_TRUE(cluster_->copy_to_every_node(0, rsa.public_handle));
    cases.push_back({"RSA", rsa.public_handle, "GetAttribute"});
    // The RSA key's entry is refused; an unknown handle refuses the whole query.
    cases.push_back({"unknown handle", 0x7777, "GetAttribute", false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's messages, which could otherwise satisfy or break the log
        // checks below.
        logs_.clear();
        EXPECT_EQ(lookup_outcome(curve_of(c.handle)), c.outcome);
        const bool named = c.outcome != "GetAttribute";
        // Comparing with the flag also checks absence: a failed lookup must not log a curve.
        EXPECT_EQ(logs_.contains("trace|CurveId of the EC key is " + c.outcome), named);
        EXPECT_TRUE(logs_.contains("trace|Fetching EC params attribute of the EC key"));
        // Tells apart the two cases that share the outcome "GetAttribute": the RSA key logs a
        // result, the unknown handle doesn't.
        EXPECT_EQ(logs_.contains("trace|Received GetAttribute result"), c.answered);
    }
}

TEST_F(EcdsaCurveTest, AnImportedEd25519KeyCarriesItsCurveAndRawPoint) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto ed = ecdsa_keys::ed25519_on_both(*cluster_, {}, {});
    for (const std::uint64_t handle : {ed.public_handle, ed.private_handle}) {
        // Read from the second node, which shows that the import reached it as well.
        const auto object = cluster_->store(1).object(handle);
        ASSERT_TRUE(object.has_value());
        EXPECT_EQ(std::get<Bytes>(object->attributes.at(sim::attr::kEcParams)), (Bytes{0x06, 0x03, 0x2B, 0x65, 0x70}));
        const auto& point = std::get<Bytes>(object->attributes.at(sim::attr::kEcPoint));
        // Fatal, since the bytes are indexed next. 34 is a two-byte DER header plus the 32-byte
        // raw point.
        ASSERT_EQ(point.size(), 34u);
        // The DER octet string tag, followed by its length; not the marker of an uncompressed
        // point, which has the same value.
        EXPECT_EQ(point[0], 0x04);
        EXPECT_EQ(point[1], 32);
    }
}

TEST_F(EcdsaCurveTest, TheHsmsVerifyAsOpenSslDoes) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& curve_case : ecdsa_keys::kCurves) {
        const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, curve_case.nid, {}, {});
        const auto curve = curve_of(pair.public_handle);
        // Fatal because the curve is dereferenced from here on.
        ASSERT_TRUE(curve.has_value());
        const auto object = cluster_->store(0).object(pair.public_handle);
        // Refers into object, which must stay in scope as long as ec_point is used.
        const auto& ec_point = std::get<Bytes>(object->attributes.at(sim::attr::kEcPoint));
        const Bytes digest = ecdsa_keys::digest_of(core::DigestMechanism::DigestSha256, Bytes{'m', 's', 'g'});
        // Signed by OpenSSL with the private key from the simulated store, so the signature
        // doesn't depend on the HSM code being checked.
        const Bytes der = ecdsa_keys::openssl_sign(cluster_->store(0).evp_pkey(pair.private_handle).get(), digest);
        const auto sig = encoding::ecdsa_signature_to_padded_raw(der, *curve).value();
        auto altered = sig;
        // Flipping one bit keeps the length of s, so the request stays well formed and the
        // rejection comes from the verification itself.
        altered.s.back() ^= 0x01;
        struct Case {
            std::string name;
            encoding::SignatureHalves sig;
            std::string hsm;    // "ok" or the firmware error's debug form
            std::string local;  // the local verification's outcome
        };
        const Case cases[] = {
            {"as signed", sig, "ok", "ok"},
            // Rejected as a failed function (invalid input data), which reads as an invalid signature.
            {"one bit of s", altered, core::FirmwareError::with_code(core::FirmwareErrorKind::InvalidInputData, 172).debug(),
             "Signature(SignatureInvalid)"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name_of(*curve)) + ", " + c.name);
            // Encodes the case's own halves back to DER, so OpenSSL judges the altered signature
            // too and not the original der.
            const bool openssl = ecdsa_keys::openssl_verify(cluster_->store(0).evp_pkey(pair.public_handle).get(), digest,
                                                            encoding::ecdsa_signature_raw_to_der(c.sig.r, c.sig.s).value());
            EXPECT_EQ(openssl, c.hsm == "ok");
            const auto hsm = verify_on_hsm(pair.public_handle, digest, c.sig, curve_case.prime);
            EXPECT_EQ(hsm ? std::string("ok") : hsm.error().debug(), c.hsm);
            if (!hsm) {
                // The HSM's rejection, once converted, must read the same as the local one, so
                // callers see one error whichever path verified.
                EXPECT_EQ(session::ecdsa_verify_error_from_firmware_error(hsm.error()).debug(), c.local);
            }
            const auto local = session::ecdsa_verify_with_openssl(digest, c.sig.r, c.sig.s, ec_point, *curve);
            EXPECT_EQ(local ? std::string("ok") : local.error().debug(), c.local);
        }
    }
    // Two cases per curve, one command each. The exact count also shows that the local
    // verification sends none.
    EXPECT_EQ(count_of("ecdsa verify"), 2 * ecdsa_keys::kCurves.size());
}

TEST_F(EcdsaCurveTest, APolicyCanForbidVerificationAndItsProbe) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {});
    const auto forbidden = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {{kAttrVerify, std::uint64_t{0}}}, {});
    const Bytes digest = ecdsa_keys::digest_of(core::DigestMechanism::DigestSha256, Bytes{'p'});
    const auto sig = encoding::ecdsa_signature_to_padded_raw(
                         ecdsa_keys::openssl_sign(cluster_->store(0).evp_pkey(pair.private_handle).get(), digest),
                         CurveId::Prime256v1)
                         .value();
    // Reduces the key check to "ok" or the error's debug form, for comparison with the table.
    const auto probe = [&](std::uint64_t handle) {
        const auto r = rt_.run(session::validate_key_for_ecdsa_verify(
                                   session_->internal(), ecdsa_keys::persistent_key(*cluster_, handle)),
                               kLongWait);
        return r ? std::string("ok") : r.error().debug();
    };
    const std::string policy = core::FirmwareError::with_code(core::FirmwareErrorKind::Policy, 178).debug();
    // A policy refusal of the probe is reported as an operation the HSM doesn't offer, unlike the
    // refused verify command, which keeps its Policy error.
    const std::string not_implemented = "Provider(OperationNotImplemented(\"Ecdsa verify on HSM.\"))";
    struct Case {
        std::string name;
        std::optional<std::uint32_t> verify_refusal;
        std::optional<std::uint32_t> probe_refusal;
        std::string verify;            // the good signature's answer
        std::string probe;             // the probe of a key that may verify
        std::string forbidden_probe;   // the probe of a key that may not
    };
    const Case cases[] = {
        {"allowed", std::nullopt, std::nullopt, "ok", "ok", "KeyUsage(KeyFunctionNotPermitted)"},
        {"verify forbidden", 178, std::nullopt, policy, "ok", "KeyUsage(KeyFunctionNotPermitted)"},
        // The policy answer comes before the key's own flag is looked at.
        {"probe forbidden", std::nullopt, 178, "ok", not_implemented, not_implemented},
        {"both forbidden", 178, 178, policy, not_implemented, not_implemented},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written for each case, nullopt included, so no refusal carries over
        // from the case before.
        refuse_verify(c.verify_refusal);
        refuse_verify_probe(c.probe_refusal);
        const auto hsm = verify_on_hsm(pair.public_handle, digest, sig, 32);
        EXPECT_EQ(hsm ? std::string("ok") : hsm.error().debug(), c.verify);
        EXPECT_EQ(probe(pair.public_handle), c.probe);
        EXPECT_EQ(probe(forbidden.public_handle), c.forbidden_probe);
    }
    // Four cases with one verify each, and two probes each, making 8. Refused commands are counted
    // as well, so a refusal is seen to come from the HSM.
    EXPECT_EQ(count_of("ecdsa verify"), 4u);
    EXPECT_EQ(count_of("ecdsa verify probe"), 8u);
}

}  // namespace ecdsa_curve_test
}  // namespace velmora::integration
