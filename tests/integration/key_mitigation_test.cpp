// Repairing keys that two simulated HSMs refuse for their usage: a persistent key
// repaired by the HSM on command and answered out of band, a session key re-created on its
// node, and Triple-DES encryptions under a usage limit that recover through those repairs.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/cipher_commands.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/core/key_mitigation.hpp"
#include "session/lifecycle/session_keys.hpp"
#include "session/mechanisms/cipher/cipher_errors.hpp"
#include "session/mechanisms/cipher/des3_usage_retry.hpp"
#include "session/records/hsm_key.hpp"
#include "sim/handlers_mitigation.hpp"
#include "sim/sim_cluster.hpp"
#include "sim/usage_limits.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::integration {
namespace key_mitigation_test {

using test_support::IsError;

using session::EcbError;
using session::EcbErrorKind;
namespace level = spdlog::level;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
constexpr std::uint64_t kPersistentHandle = 262163;  // 0x00040013
constexpr std::uint64_t kSessionHandle = 0x20101;
// The number of uses a key gets before the simulated HSM refuses it: three encryptions pass and
// the fourth is refused unless the key is reset in between.
constexpr std::size_t kUsageLimit = 3;
// A status the HSM answers a mitigation it could not do with.
constexpr std::uint32_t kMitigationRefused = 0x30000080;

// Exactly one 8-byte DES block, because ECB adds no padding; the ciphertext therefore has the same
// size, which the recovery test checks.
const sim::Bytes kBlock(8, 0x42);

// Places the key in the store directly, without a generation request. The result of `restore` is
// dropped, so a failure here would surface later, when the key is used.
void put_des3_key(sim::ObjectStore& store, std::uint64_t handle) {
    sim::SimObject object{.handle = handle, .object_class = sim::kClassSecretKey, .key_type = sim::kKeyTypeDes3};
    (void)store.restore(std::move(object), nullptr, sim::Bytes(24, 0x17));
}

// ECB as its mechanism supplies the mode's side.
session::Des3ModeOps<EcbError> ecb_ops() {
    // The retry code is shared between modes and gets from here what differs: building the
    // request, parsing the answer and turning a firmware error into the mode's own error type.
    session::Des3ModeOps<EcbError> ops;
    ops.build_encrypt = [](std::uint64_t key, std::uint32_t sh, marshaling::Bytes data,
                           bool key_header) -> std::expected<marshaling::HsmRequest, EcbError> {
        auto r = codec::create_des3_ecb_encrypt_request(key, sh, std::move(data), key_header);
        if (!r) return std::unexpected(core::arguments_bad<EcbError>());
        return std::move(*r);
    };
    ops.parse = codec::process_des3_ecb_encrypt_response;
    ops.from_firmware = [](core::FirmwareError e) {
        // This refusal becomes `KeyExhausted`, which a caller sees as "Too many operations
        // requested for the current key." The other firmware errors are passed on as internal
        // provider errors.
        if (e.kind() == core::FirmwareErrorKind::TooManyRecords) {
            return core::to_operation_error<EcbError>(core::DataError(core::DataErrorKind::KeyExhausted));
        }
        return core::to_operation_error<EcbError>(core::ProviderError::internal(std::move(e)));
    };
    return ops;
}

class KeyMitigationTest : public sim::testing::SimSessionSuite {
protected:
    // The order matters: the limits go into the node's configuration before the cluster starts,
    // the mitigation handler needs a running HSM to be installed on, and the logs are cleared last
    // so that startup lines do not enter the counts.
    void SetUp() override {
        SimClusterSuite::SetUp();
        sim::SimCluster::Options options{.nodes = 2, .configure = [limits = limits_](std::size_t node, sim::SimNodeConfig& c) {
                                             // Just the first node has usage limits, which is why
                                             // the helpers place their keys in `store(0)` and work
                                             // through `members_[0]`.
                                             if (node != 0) return;
                                             c.sym.usage_limits = limits;
                                             // A re-created key starts its usage afresh.
                                             c.keys.on_masked_insert = [limits](std::uint64_t h) { limits->reset(h); };
                                         }};
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        mitigation_.install(cluster_->hsm(0));
        logs_.clear();
    }

    // The session has to be told of the key because it was put into the store behind its back; the
    // persistent counterpart below needs no such step in these tests.
    session::HsmKey session_key(std::uint64_t handle) {
        put_des3_key(cluster_->store(0), handle);
        auto key = *session::create_ephemeral_key(handle, members_[0], std::nullopt).ephemeral();
        rt_.run(session::track_session_key(session_->internal(), key));
        return key;
    }
    session::HsmKey persistent_key() {
        put_des3_key(cluster_->store(0), kPersistentHandle);
        return rt_.run(session::create_persistent_key(kPersistentHandle, members_[0], std::nullopt));
    }
    // An empty string means the call reported no error. For a persistent key that does not mean
    // the repair worked: the HSM's verdict arrives later and shows in the log. For a session key a
    // failed repair is returned here.
    std::string mitigate(const session::HsmKey& key) {
        auto r = rt_.run(session::mitigate_key(session_->internal(), key, members_[0]), kLongWait);
        return r ? "" : r.error()->display();
    }
    session::Des3Attempt<EcbError> encrypt(const session::HsmKey& key, bool tracking) {
        return rt_.run(session::des3_encrypt_with_usage_retry<EcbError>(session_->internal(), key, key.handle(), kBlock,
                                                                        tracking, ecb_ops()),
                       kLongWait);
    }

    // Must stay declared before `mitigation_`, which is initialised from it; members are
    // initialised in the order of their declaration. The node configuration holds the same object,
    // so resets and refusals from both sides end up in one count.
    std::shared_ptr<sim::UsageLimits> limits_ = std::make_shared<sim::UsageLimits>(kUsageLimit);
    sim::MitigationHandlers mitigation_{limits_};
};

TEST_F(KeyMitigationTest, APersistentKeyIsRepairedByItsHsmAndTheAnswerEndsTheWait) {
    const auto key = persistent_key();
    const std::string removed = "Successfully removed persistent key mitigation tracker (hsm handle: 262163) for node id: 1";

    EXPECT_EQ(mitigate(key), "");
    ASSERT_TRUE(logs_.wait_for(level::trace, "Persistent key mitigation with hsm handle 262163 completed successfully."));
    // Waiting for the tracker to be gone as well keeps the first repair from overlapping with the
    // second one, which uses the same handle.
    ASSERT_TRUE(logs_.wait_for(level::trace, removed));
    EXPECT_EQ(mitigation_.requests(), (std::vector<std::uint64_t>{kPersistentHandle}));
    EXPECT_EQ(limits_->resets(kPersistentHandle), 1U);

    // The HSM reports a failure: the waiter reports it as one.
    mitigation_.answer_next(kMitigationRefused);
    // Still empty although the HSM refuses, because the refusal reaches the waiter and not this
    // call. The logs are not cleared in between, so the tracker line is awaited for its second
    // occurrence and the success line must stay at one.
    EXPECT_EQ(mitigate(key), "");
    ASSERT_TRUE(logs_.wait_for(level::warn, "Persistent key mitigation with hsm handle 262163 failed. Reason: "));
    ASSERT_TRUE(logs_.wait_for(level::trace, removed, 2));
    EXPECT_EQ(mitigation_.requests().size(), 2U);
    EXPECT_EQ(limits_->resets(kPersistentHandle), 1U);
    EXPECT_EQ(logs_.count(level::trace, "Persistent key mitigation with hsm handle 262163 completed successfully."), 1U);
}

TEST_F(KeyMitigationTest, ASessionKeyIsRecreatedOnItsNodeAndAFailureIsReported) {
    const auto key = session_key(kSessionHandle);
    EXPECT_EQ(mitigate(key), "");
    // The reset comes from the hook that runs on a masked insert, so one reset stands for one
    // re-creation. The handle must survive it, as the next check shows, since the session's key
    // still refers to it.
    EXPECT_EQ(limits_->resets(kSessionHandle), 1U) << "extracted and inserted once";
    EXPECT_TRUE(cluster_->store(0).object(kSessionHandle).has_value());

    // Gone from its HSM: the extract fails and the caller hears of it.
    ASSERT_TRUE(cluster_->store(0).destroy(kSessionHandle));
    const std::string failed = mitigate(key);
    // `rfind` with position 0 tests for a prefix, leaving the reason after it free to vary.
    EXPECT_EQ(failed.rfind("Extract masked object failed. Reason: ", 0), 0U) << failed;
    EXPECT_EQ(logs_.count(level::warn, "Mitigation failed. Reason: Extract masked object failed."), 1U);
    EXPECT_EQ(limits_->resets(kSessionHandle), 1U);
}

TEST_F(KeyMitigationTest, UsageLimitedTripleDesEncryptionsRecoverWithTrackingOn) {
    const struct {
        const char* name;
        session::HsmKey key;
        std::uint64_t handle;
    } cases[] = {
        {"session key", session_key(kSessionHandle), kSessionHandle},
        {"persistent key", persistent_key(), kPersistentHandle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        constexpr int kEncryptions = 10;
        for (int i = 0; i < kEncryptions; ++i) {
            const auto [result, retry] = encrypt(c.key, true);
            ASSERT_TRUE(result.has_value()) << i << ": " << result.error().debug();
            EXPECT_EQ(result->size(), kBlock.size());
        }
        // Every third use is refused once and the key reset; never more than an attempt's
        // sends allow.
        const std::size_t resets = limits_->resets(c.handle);
        // With a limit of 3, ten encryptions meet a refusal at the 4th, 7th and 10th, and each
        // needs a reset before it can go through, so there are at least three.
        EXPECT_GE(resets, 3U);
        EXPECT_LE(resets, static_cast<std::size_t>(kEncryptions) * session::kDes3SendsPerAttempt);
        // One warning per refusal: each was followed by one repair.
        EXPECT_EQ(logs_.count(level::warn, fmt::format("Key with hsm handle {} reached its usage limit; reset ", c.handle)),
                  limits_->refusals(c.handle));
    }
}

TEST_F(KeyMitigationTest, WithTrackingOffTheKeyIsExhaustedAtItsLimit) {
    const auto key = session_key(kSessionHandle);
    for (std::size_t i = 0; i < kUsageLimit; ++i) {
        ASSERT_TRUE(encrypt(key, false).first.has_value()) << i;
    }
    const auto [result, retry] = encrypt(key, false);
    EXPECT_THAT(result, IsError(EcbErrorKind::Data, "Too many operations requested for the current key."));
    EXPECT_EQ(limits_->resets(kSessionHandle), 0U);
    // One refusal in all shows that the fourth encryption was sent once: with tracking off there
    // is neither a repair nor another send.
    EXPECT_EQ(limits_->refusals(kSessionHandle), 1U);
}

}  // namespace key_mitigation_test
}  // namespace velmora::integration
