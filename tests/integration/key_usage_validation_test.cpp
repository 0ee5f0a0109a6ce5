// Key-usage validation against two simulated HSMs: the probe is the only request a
// validation sends, a key without the usage flag is refused by the HSM's answer, and a key
// known on too few HSMs is refused before anything is sent.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "session/binding/brelton_session.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/records/key_validation_errors.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/handlers_sym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace key_usage_validation_test {

using session::KeyValidationError;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Keyed by these numbers, a key's attributes are overridden one at a time. Setting one to zero
// withdraws that use, while a key made with no overrides passes its probes.
constexpr std::uint32_t kAttrEncrypt = 0x104;
constexpr std::uint32_t kAttrDecrypt = 0x105;
constexpr std::uint32_t kAttrSign = 0x108;
constexpr std::uint32_t kAttrVerify = 0x10A;

// "ok", "ok:<length>", or the error's variant and the kind of the block it carries.
template <class R>
std::string shape(const R& r) {
    // Takes either a whole result or a bare error, as in shape(refused.error()), so one string
    // comparison covers both outcome and reason. A 256-byte length gives "ok:256", while a refusal
    // gives something like "KeyUsage/KeyFunctionNotPermitted".
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::KeyUsageError, core::AuthenticationError>(r);
}

// Each test calls start() first, because the other helpers use the cluster and session it sets up.
// Keys are then put straight into the simulated stores, wrapped by persistent(), and passed to a
// validation. Comparing operations() before and after shows how many probes reached the HSMs.
class KeyUsageValidationTest : public sim::testing::SimSessionSuite {
protected:
    // A fatal assertion only returns from the function it stands in, so callers wrap start() in
    // the same macro again to stop the test body as well. Two nodes are the least that can meet
    // the default availability rule of two HSMs.
    void start() { ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2})); }

    // One object (with the other half of its pair) made on node 0 and copied under the same
    // handle to node 1.
    std::uint64_t on_both(const std::function<std::uint64_t(sim::ObjectStore&)>& make) {
        // The maker runs on node 0 alone. Running it once per node would create two different
        // keys, while the copy keeps both value and handle the same, so either node can answer a
        // probe.
        const std::uint64_t first = make(cluster_->store(0));
        EXPECT_TRUE(cluster_->copy_to_every_node(0, first));
        return first;
    }
    // The length is in bytes: 32 for a 256-bit AES key, 24 for triple DES. A failed generation
    // throws from value() and ends the test there.
    std::uint64_t secret(std::uint32_t type, std::size_t length, sim::Attributes attrs = {}) {
        return on_both([&](sim::ObjectStore& store) { return store.generate_secret(type, length, attrs).value(); });
    }
    // Known on both nodes unless told otherwise.
    session::HsmKey persistent(std::uint64_t handle, std::vector<std::size_t> nodes = {0, 1}) {
        // The node list is only what the client has recorded, independent of what the stores hold.
        // That lets a test present a key recorded on one node, on none, or on both although
        // neither has it.
        auto key = std::make_shared<session::PersistentHsmKey>();
        key->hsm_handle = session::handle_to_bytes(handle);
        for (auto node : nodes) key->available_nodes.insert(cluster_->node_id(node));
        return session::HsmKey(key);
    }
    // Every cipher and signature operation both nodes answered so far.
    std::size_t operations() {
        // This total is never reset between uses, so only the difference between two readings
        // means anything. Summing both nodes and both kinds of handler leaves a test independent
        // of which HSM the session picked.
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) n += cluster_->sym(i).operations().size() + cluster_->asym(i).operations().size();
        return n;
    }
    // A connection without metrics counts as zero errors, so compare two readings instead of
    // relying on one.
    std::size_t errors_on(std::size_t node) {
        auto metrics = members_[node]->get_connection_metrics();
        return metrics ? (*metrics)->error_timestamps().size() : 0;
    }
    const session::BreltonSessionInternal& internal() { return session_->internal(); }
};

// Every row runs one validation and checks two things: the outcome, and how many operations the
// HSMs saw. A refusal that still costs one operation shows that the HSM decided it, not the
// client.
TEST_F(KeyUsageValidationTest, CipherProbesPassOnlyWithTheUsageFlag) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A capture list cannot name a member, so this local reference lets the lambdas capture the
    // runtime without capturing the whole fixture.
    auto& rt = rt_;
    const auto aes_encrypt = [&rt](const session::HsmKey& key, const session::BreltonSessionInternal& s) {
        return shape(rt.run(session::validate_key_for_aes_encrypt(s, key), kLongWait));
    };
    const auto aes_decrypt = [&rt](const session::HsmKey& key, const session::BreltonSessionInternal& s) {
        return shape(rt.run(session::validate_key_for_aes_decrypt(s, key), kLongWait));
    };
    // Builds a validator for one direction and header mode. Both flags are copied into the inner
    // lambda because it outlives this call's parameters; the runtime may stay a reference since
    // the fixture owns it.
    const auto des3 = [&rt](bool encrypt, bool reuse) {
        return [&rt, encrypt, reuse](const session::HsmKey& key, const session::BreltonSessionInternal& s) {
            if (encrypt) return shape(rt.run(session::validate_key_for_des3_encrypt(s, key, key.handle(), reuse), kLongWait));
            return shape(rt.run(session::validate_key_for_des3_decrypt(s, key, key.handle(), reuse), kLongWait));
        };
    };
    const std::uint64_t aes = secret(sim::kKeyTypeAes, 32);
    // Each restricted key loses a single right and keeps the rest. The same key can therefore be
    // refused for encryption and accepted for decryption, which ties the refusal to the flag and
    // not to the key.
    const std::uint64_t aes_no_encrypt = secret(sim::kKeyTypeAes, 16, {{kAttrEncrypt, std::uint64_t{0}}});
    const std::uint64_t aes_no_decrypt = secret(sim::kKeyTypeAes, 16, {{kAttrDecrypt, std::uint64_t{0}}});
    const std::uint64_t des3_key = secret(sim::kKeyTypeDes3, 24);
    const std::uint64_t des3_no_decrypt = secret(sim::kKeyTypeDes3, 24, {{kAttrDecrypt, std::uint64_t{0}}});
    const struct {
        const char* what;
        std::uint64_t handle;
        // Type erasure lets the plain AES lambdas and the closures returned by des3() share one
        // column.
        std::function<std::string(const session::HsmKey&, const session::BreltonSessionInternal&)> validate;
        std::string outcome;
        std::size_t requests = 1;  // the probe is the only request
    } cases[] = {
        {"aes encrypt", aes, aes_encrypt, "ok"},
        {"aes decrypt", aes, aes_decrypt, "ok"},
        {"aes without encrypt", aes_no_encrypt, aes_encrypt, "KeyUsage/KeyFunctionNotPermitted"},
        {"aes without encrypt decrypts", aes_no_encrypt, aes_decrypt, "ok"},
        {"aes without decrypt", aes_no_decrypt, aes_decrypt, "KeyUsage/KeyFunctionNotPermitted"},
        {"des3 encrypt", des3_key, des3(true, false), "ok"},
        {"des3 encrypt, key in the header", des3_key, des3(true, true), "ok"},
        {"des3 decrypt", des3_key, des3(false, false), "ok"},
        {"des3 without decrypt", des3_no_decrypt, des3(false, false), "KeyUsage/KeyFunctionNotPermitted"},
        {"des3 without decrypt, key in the header", des3_no_decrypt, des3(false, true),
         "KeyUsage/KeyFunctionNotPermitted"},
        {"aes probe on a des3 key", des3_key, aes_encrypt, "KeyUsage/KeyTypeInconsistent"},
        // Both recorded holders are asked once before the lack is believed.
        {"no such key", 0x7777, aes_encrypt, "KeyUsage/KeyHandleInvalid", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read again for every row, since the counter keeps growing through the table.
        const std::size_t before = operations();
        EXPECT_EQ(c.validate(persistent(c.handle), internal()), c.outcome);
        EXPECT_EQ(operations(), before + c.requests);
    }
    // Checked once for the whole table: a refusal must come from the key's properties, not from a
    // probe the simulator could not parse.
    EXPECT_EQ(cluster_->sym(0).malformed_requests() + cluster_->sym(1).malformed_requests(), 0u);
}

TEST_F(KeyUsageValidationTest, RsaProbesReturnTheModulusSize) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The public handle stands for the pair, and copying it brings the private half along to node
    // 1.
    const auto pair = on_both([](sim::ObjectStore& store) {
        return store.generate_rsa_pair(2048, 65537, {}, {}).value().public_handle;
    });
    // The private handle is derived by assuming it directly follows the public one. The assertion
    // below confirms that the two objects are paired before the tests rely on it.
    const std::uint64_t private_half = pair + 1;
    ASSERT_EQ(cluster_->store(0).object(private_half)->pair_handle, pair);
    const std::size_t before = operations();
    // A 2048-bit modulus is 2048 / 8 = 256 bytes. Encryption is probed with the public half and
    // decryption with the private half.
    EXPECT_EQ(shape(rt_.run(session::validate_key_for_rsa_encrypt(internal(), persistent(pair)), kLongWait)), "ok:256");
    EXPECT_EQ(shape(rt_.run(session::validate_key_for_rsa_decrypt(internal(), persistent(private_half)), kLongWait)),
              "ok:256");
    EXPECT_EQ(operations(), before + 2);
    // The signing stream's final length query probes; an earlier one answers 0 at once.
    EXPECT_EQ(shape(rt_.run(session::send_rsa_pkcs_sign_validation_request(internal(), persistent(private_half), true),
                            kLongWait)),
              "ok:256");
    EXPECT_EQ(shape(rt_.run(session::send_rsa_pkcs_sign_validation_request(internal(), persistent(private_half), false),
                            kLongWait)),
              "ok:0");
    // Two operations came from the encrypt and decrypt probes and one from the final length query.
    // The non-final query adds none, so the total rises by 3, not 4.
    EXPECT_EQ(operations(), before + 3);
    EXPECT_TRUE(logs_.contains("trace|Expected signature length: 256, is_final: true"));
    EXPECT_TRUE(logs_.contains("trace|Expected signature length: 0, is_final: false"));
}

TEST_F(KeyUsageValidationTest, AKeyOnTooFewHsmsIsRefusedBeforeAnyRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::uint64_t aes = secret(sim::kKeyTypeAes, 32);
    ASSERT_TRUE(cluster_->store(1).destroy(aes));  // really on one HSM: the check asks the other
    const std::size_t before = operations();
    auto refused = rt_.run(session::validate_key_for_aes_encrypt(internal(), persistent(aes, {0})), kLongWait);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(shape(refused.error()), "KeyUsage/KeyAvailabilityCheckFailed");
    // The message prints the handle in decimal and states the minimum number of HSMs, so a change
    // to either the wording or the default minimum shows up here.
    EXPECT_EQ(refused.error().display(), "Key " + std::to_string(aes) +
                                             " does not meet the availability requirements - The key must be "
                                             "available on at least 2 HSMs before being used.");
    // With no recorded holder at all the refusal is the same. The handle belongs to an AES key,
    // yet no key type error appears, because availability is settled before any RSA probe is sent.
    auto rsa = rt_.run(session::validate_key_for_rsa_decrypt(internal(), persistent(aes, {})), kLongWait);
    EXPECT_EQ(shape(rsa), "KeyUsage/KeyAvailabilityCheckFailed");
    // The count covers cipher and signature operations only, so the availability check's own
    // question to the other HSM does not move it.
    EXPECT_EQ(operations(), before) << "nothing was sent";
}

// Replaces the simulator's usual answers to the probes with a bare status 0. The validation must
// not take that for a pass: it reports an internal error and counts it against the connection.
TEST_F(KeyUsageValidationTest, APlainSuccessAnswerIsAFailureBookedOnTheConnection) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::uint64_t aes = secret(sim::kKeyTypeAes, 32);
    // Four handlers, two opcodes on each of two HSMs, share this counter. They hold it by shared
    // pointer, so it stays alive as long as any handler does.
    auto answered = std::make_shared<test_support::Counter>();
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::uint16_t opcode : {std::uint16_t{0x060E}, std::uint16_t{0x070E}}) {
            cluster_->hsm(i).on(0x57, opcode, [answered](const sim::SimRequest&) {
                answered->add();
                return std::optional<sim::SimReply>(sim::SimReply::with_status(0));
            });
        }
    }
    // Either HSM may be the one asked, so the errors of both are added up.
    const std::size_t errors_before = errors_on(0) + errors_on(1);
    auto encrypt = rt_.run(session::validate_key_for_aes_encrypt(internal(), persistent(aes)), kLongWait);
    ASSERT_FALSE(encrypt.has_value());
    EXPECT_EQ(shape(encrypt.error()), "Provider/InternalError");
    EXPECT_EQ(encrypt.error().display(), "Unexpected success code received for encryption.");
    auto decrypt = rt_.run(session::validate_key_for_aes_decrypt(internal(), persistent(aes)), kLongWait);
    ASSERT_FALSE(decrypt.has_value());
    EXPECT_EQ(decrypt.error().display(), "Unexpected success code received for decryption.");
    // One answer for the encrypt probe and one for the decrypt probe. A retry, on the same HSM or
    // the other, would raise the total above 2.
    EXPECT_EQ(answered->value(), 2u) << "not retried";
    EXPECT_EQ(errors_on(0) + errors_on(1), errors_before + 2) << "each booked on the connection that answered";
}

TEST_F(KeyUsageValidationTest, TraceLinesOfAPassingValidation) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::uint64_t aes = secret(sim::kKeyTypeAes, 32);
    const std::uint64_t des3 = secret(sim::kKeyTypeDes3, 24);
    // Returns the validation messages logged since the last clear, then empties the log, so each
    // call sees only the validation just run. Records with other targets are filtered out but
    // cleared too.
    const auto lines = [this] {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == session::kEncryptDecryptValidationLogTarget) out.push_back(r.message);
        }
        logs_.clear();
        return out;
    };
    // Drops what session start and key creation logged, so that the first comparison can be exact.
    logs_.clear();
    ASSERT_TRUE(rt_.run(session::validate_key_for_aes_encrypt(internal(), persistent(aes)), kLongWait));
    // Comparing whole vectors fixes the number, order and exact text of the lines, including the
    // final full stops that the DES3 messages have and these lack.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Successfully retrieved HSM key for validation",
                                                 "HSM key handle is " + std::to_string(aes),
                                                 "Received encrypt operation validation response from the HSM",
                                                 "Encrypt operation validation succeeded"}));
    ASSERT_TRUE(rt_.run(session::validate_key_for_des3_decrypt(internal(), persistent(des3), des3, true), kLongWait));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Successfully created decrypt operation validation request.",
                                                 "Received decrypt operation validation response.",
                                                 "Decrypt operation validation succeeded."}));
}

TEST_F(KeyUsageValidationTest, SignProbesReturnTheSizeOfTheSignature) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Returns the private handle, since signing uses that half, and applies the given attributes
    // to it alone.
    const auto ec = [this](int nid, sim::Attributes private_attrs) {
        return on_both([&](sim::ObjectStore& store) {
            return store.generate_ec_pair(nid, {}, private_attrs).value().private_handle;
        });
    };
    const std::uint64_t p256 = ec(NID_X9_62_prime256v1, {});
    const std::uint64_t p384 = ec(NID_secp384r1, {});
    const std::uint64_t no_sign = ec(NID_X9_62_prime256v1, {{kAttrSign, std::uint64_t{0}}});
    // Key generation returns null on failure, which the assertion catches before the import. The
    // deleter releases the OpenSSL key once the last owner lets go.
    std::shared_ptr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    ASSERT_NE(ed, nullptr);
    const std::uint64_t ed25519 = on_both([&](sim::ObjectStore& store) {
        return store.import_key(ed, sim::kClassPrivateKey, {}).value();
    });
    // This key is added to each HSM separately instead of being copied. Passing the first handle
    // to the second call gives both nodes the same one, as a single HsmKey requires.
    const std::uint64_t mldsa = cluster_->asym(0).add_mldsa44_known_answer_key();
    ASSERT_EQ(cluster_->asym(1).add_mldsa44_known_answer_key(mldsa), mldsa);

    const std::size_t before = operations();
    // The EC lengths follow the curve: 256 / 8 = 32 and 384 / 8 = 48 bytes, the size of one of the
    // two integers in an ECDSA signature. For ML-DSA-44 the expected 2420 is the full signature
    // length.
    EXPECT_EQ(shape(rt_.run(session::send_ec_sign_init_validation_request(internal(), persistent(p256)), kLongWait)),
              "ok:32");
    EXPECT_EQ(shape(rt_.run(session::send_ec_sign_init_validation_request(internal(), persistent(p384)), kLongWait)),
              "ok:48");
    EXPECT_EQ(shape(rt_.run(session::send_ec_sign_init_validation_request(internal(), persistent(no_sign)), kLongWait)),
              "KeyUsage/KeyFunctionNotPermitted");
    EXPECT_EQ(shape(rt_.run(session::send_eddsa_sign_init_validation_request(internal(), persistent(ed25519),
                                                                             core::Ed25519Variant::Ed25519),
                            kLongWait)),
              "ok:32");
    EXPECT_EQ(shape(rt_.run(session::send_mldsa_sign_init_validation_request(internal(), persistent(mldsa)), kLongWait)),
              "ok:2420");
    // The key without the sign flag counts among the five, because its refusal is also an HSM's
    // answer to a probe.
    EXPECT_EQ(operations(), before + 5) << "one probe each";
    EXPECT_TRUE(logs_.contains(spdlog::level::trace, "Successfully processed EC Sign init response from HSM"));
    EXPECT_TRUE(logs_.contains(spdlog::level::trace,
                               "Successfully received EdDSA Sign init response from HSM for type Ed25519"));

    // The ML-DSA validation checks the key's availability itself, before anything is sent.
    ASSERT_TRUE(cluster_->store(0).destroy(mldsa));  // really on one HSM: the check asks the other
    // Node 1 is the only recorded holder here and node 0 has lost its copy, so neither the record
    // nor the other HSM can supply a second one.
    auto lonely = rt_.run(session::send_mldsa_sign_init_validation_request(internal(), persistent(mldsa, {1})), kLongWait);
    EXPECT_EQ(shape(lonely), "KeyUsage/KeyAvailabilityCheckFailed");
    EXPECT_EQ(operations(), before + 5);
}

TEST_F(KeyUsageValidationTest, UsabilityProbesPassOnlyWithTheUsageFlag) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Verification uses the public half, so the override goes into the public attributes and the
    // public handle is returned.
    const auto ec_public = [this](sim::Attributes public_attrs) {
        return on_both([&](sim::ObjectStore& store) {
            return store.generate_ec_pair(NID_X9_62_prime256v1, public_attrs, {}).value().public_handle;
        });
    };
    const std::uint64_t verifier = ec_public({});
    const std::uint64_t no_verify = ec_public({{kAttrVerify, std::uint64_t{0}}});
    const std::uint64_t cmac = secret(sim::kKeyTypeAes, 32);
    // Lacks only the sign flag. It serves two rows: refused for signing, accepted for verifying,
    // so the two CMAC rights are shown to be checked separately.
    const std::uint64_t cmac_no_sign = secret(sim::kKeyTypeAes, 32, {{kAttrSign, std::uint64_t{0}}});
    const std::uint64_t cmac_no_verify = secret(sim::kKeyTypeAes, 32, {{kAttrVerify, std::uint64_t{0}}});
    using Probe = std::function<std::expected<void, KeyValidationError>(sim::ClientRuntime&,
                                                                        const session::BreltonSessionInternal&,
                                                                        const session::HsmKey&)>;
    // Runtime and session arrive as arguments, so these probes capture nothing and can also be
    // called directly, as the availability check at the end does.
    const Probe ecdsa_verify = [](auto& rt, const auto& s, const auto& key) {
        return rt.run(session::validate_key_for_ecdsa_verify(s, key), kLongWait);
    };
    const Probe cmac_sign = [](auto& rt, const auto& s, const auto& key) {
        return rt.run(session::validate_key_for_cmac_sign(s, key), kLongWait);
    };
    const Probe cmac_verify = [](auto& rt, const auto& s, const auto& key) {
        return rt.run(session::validate_key_for_cmac_verify(s, key), kLongWait);
    };
    const struct {
        const char* what;
        Probe probe;
        std::uint64_t handle;
        std::string outcome;
    } cases[] = {
        {"ecdsa verify", ecdsa_verify, verifier, "ok"},
        {"ecdsa verify without the flag", ecdsa_verify, no_verify, "KeyUsage/KeyFunctionNotPermitted"},
        {"cmac sign", cmac_sign, cmac, "ok"},
        {"cmac sign without the flag", cmac_sign, cmac_no_sign, "KeyUsage/KeyFunctionNotPermitted"},
        {"cmac verify", cmac_verify, cmac, "ok"},
        {"cmac verify without the flag", cmac_verify, cmac_no_verify, "KeyUsage/KeyFunctionNotPermitted"},
        {"cmac verify of a key signing only", cmac_verify, cmac_no_sign, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = operations();
        EXPECT_EQ(shape(c.probe(rt_, internal(), persistent(c.handle))), c.outcome);
        // Holds for the refused rows as well: the missing flag is learned from the HSM's reply,
        // not looked up beforehand.
        EXPECT_EQ(operations(), before + 1) << "the probe is the only request";
    }
    const std::size_t before = operations();
    // Comes after the table because its CMAC rows need this key on both nodes.
    ASSERT_TRUE(cluster_->store(1).destroy(cmac));  // really on one HSM: the check asks the other
    EXPECT_EQ(shape(cmac_sign(rt_, internal(), persistent(cmac, {0}))), "KeyUsage/KeyAvailabilityCheckFailed");
    EXPECT_EQ(operations(), before) << "refused before anything was sent";
}

}  // namespace key_usage_validation_test
}  // namespace velmora::integration
