// Hash signing through the function table from 16 threads while one of the two simulated
// HSMs is stopped and restarted. The run is bounded by what it has seen, not by time: the
// threads sign until signatures have completed after the stop, node 1 has signed again
// after its restart, and both nodes have signed since. Every signature returned is checked
// with OpenSSL; a call may fail only when it started before node 1 signed again, and then
// only with the status a device or connection failure gives.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ksp/ksp_context.hpp"
#include "ksp/ksp_key.hpp"
#include "ksp_key_fixture.hpp"
#include "openssl_signatures.hpp"
#include "platform/cng.hpp"
#include "support/wait.hpp"

namespace velmora::ksp {
namespace node_loss_test {

using Bytes = std::vector<std::uint8_t>;
using namespace platform;  // NOLINT(google-build-using-namespace): the CNG names
using testing::KeyKind;

constexpr std::chrono::seconds kLongWait{120};
constexpr int kThreads = 16;
// Successes each phase must show before the test moves on.
constexpr std::size_t kPerPhase = 32;

// The sign export's tables give device and connection failures (the session's setup or
// operation failing on an HSM that went away) no status of their own: they reach the caller
// as NTE_FAIL, which a caller retries.
constexpr std::array<SECURITY_STATUS, 1> kRetryable = {NTE_FAIL};

enum Phase { Running, Stopped, Restarted, Back, kPhases };

struct Outcome {
    int phase = Running;
    SECURITY_STATUS status = ERROR_SUCCESS;
};

struct SignRun {
    std::atomic<bool> stop{false};
    std::atomic<int> phase{Running};
    std::array<test_support::Counter, kPhases> successes;  // by the phase a call started in
    // Node 1's signatures when the phase changed; a success that sees more raises the count.
    std::atomic<std::size_t> node1_signs_mark{0};
    test_support::Counter node1_signed;
    std::atomic<std::size_t> unverified{0};
    std::mutex mutex;
    std::vector<Outcome> failures;  // guarded by `mutex`
};

// RSA keys here sign with PKCS#1 over SHA-256.
bool openssl_verifies(EVP_PKEY* key, bool rsa, std::span<const std::uint8_t> hash,
                      std::span<const std::uint8_t> signature) {
    std::optional<testing::RsaSigning> how;
    if (rsa) how = testing::RsaSigning{RSA_PKCS1_PADDING, EVP_sha256(), 0};
    return testing::openssl_verifies(key, how, hash, signature);
}

struct Case {
    const char* name;
    KeyKind kind;
};

class NodeLossTest : public testing::KspKeySuite, public ::testing::WithParamInterface<Case> {
protected:
    // One thread's calls until the run stops; each call is counted under the phase it began in.
    void sign_until_stopped(SignRun& run, NCRYPT_KEY_HANDLE key, EVP_PKEY* pkey, bool rsa, std::uint8_t seed) {
        NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
        if (GetKeyStorageInterface(nullptr, &table, 0) != ERROR_SUCCESS) return;
        BCRYPT_PKCS1_PADDING_INFO padding{u"SHA256"};
        Bytes hash(32);
        Bytes signature(256);
        for (std::uint32_t n = 0; !run.stop.load(); ++n) {
            for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(seed + n + i * 3);
            const int phase = run.phase.load();
            DWORD written = 0;
            const SECURITY_STATUS status =
                table->SignHash(provider_, key, rsa ? &padding : nullptr, hash.data(), static_cast<DWORD>(hash.size()),
                                signature.data(), static_cast<DWORD>(signature.size()), &written,
                                rsa ? BCRYPT_PAD_PKCS1 : 0);
            if (status != ERROR_SUCCESS) {
                std::lock_guard lock(run.mutex);
                run.failures.push_back({phase, status});
                continue;
            }
            if (!openssl_verifies(pkey, rsa, hash, std::span(signature).first(written))) run.unverified.fetch_add(1);
            if (cluster_->asym(1).sign_commands() > run.node1_signs_mark.load()) run.node1_signed.add();
            run.successes[static_cast<std::size_t>(phase)].add();
        }
    }

    // Node 1's signatures beyond `beyond` more from now on raise run.node1_signed; its value now.
    std::size_t mark_node1(SignRun& run, std::size_t beyond) {
        const std::size_t seen = run.node1_signed.value();
        run.node1_signs_mark = cluster_->asym(1).sign_commands() + beyond;
        return seen;
    }
};

TEST_P(NodeLossTest, SignsThroughANodeStoppedAndRestarted) {
    const bool rsa = GetParam().kind == KeyKind::Rsa2048;
    const auto pair = make_pair(GetParam().kind, std::string("node-loss-") + GetParam().name);
    const std::uint64_t handle = pair.private_key.handle();
    const auto pkey = cluster_->store(0).evp_pkey(handle);
    ASSERT_TRUE(pkey) << "node 0 holds the key";
    ASSERT_TRUE(cluster_->store(1).evp_pkey(handle)) << "node 1 holds the key";
    FinalizedKey finalized;
    finalized.private_key = pair.private_key;
    finalized.public_key = pair.public_key;
    finalized.key_type = rsa ? core::KeyType::Rsa : core::KeyType::Ec;
    auto key = KspContext::instance().insert_key(provider_, KspKey(std::move(finalized)));
    ASSERT_TRUE(key.has_value());

    SignRun run;
    std::vector<std::jthread> threads;
    // Declared after the threads: stops them first, however the test ends.
    struct StopOnExit {
        SignRun& run;
        std::vector<std::jthread>& threads;
        ~StopOnExit() {
            run.stop = true;
            threads.clear();
        }
    } stop_on_exit{run, threads};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { sign_until_stopped(run, *key, pkey.get(), rsa, static_cast<std::uint8_t>(t * 16)); });
    }

    ASSERT_TRUE(run.successes[Running].wait_for_at_least(kPerPhase, kLongWait));
    ASSERT_TRUE(run.node1_signed.wait_for_at_least(1, kLongWait)) << "node 1 signs before its stop";
    run.phase = Stopped;
    cluster_->stop(1);
    ASSERT_TRUE(run.successes[Stopped].wait_for_at_least(kPerPhase, kLongWait)) << "signing goes on with node 0";

    std::size_t seen = mark_node1(run, 0);
    run.phase = Restarted;
    cluster_->restart(1);
    ASSERT_TRUE(run.node1_signed.wait_for_at_least(seen + 1, kLongWait)) << "node 1 signs again";

    // From here on every call must succeed, on both nodes.
    const std::size_t node0_signs = cluster_->asym(0).sign_commands();
    // Past the signatures of the calls still in flight: one begun from here on.
    seen = mark_node1(run, kThreads);
    run.phase = Back;
    ASSERT_TRUE(run.node1_signed.wait_for_at_least(seen + 1, kLongWait)) << "node 1 signs calls begun after its return";
    ASSERT_TRUE(run.successes[Back].wait_for_at_least(kPerPhase, kLongWait));
    run.stop = true;
    threads.clear();
    EXPECT_GT(cluster_->asym(0).sign_commands(), node0_signs) << "node 0 still signs";

    EXPECT_EQ(run.unverified.load(), 0U) << "every signature returned verifies";
    std::map<int, std::size_t> failed_by_phase;
    for (const Outcome& out : run.failures) {
        ++failed_by_phase[out.phase];
        EXPECT_NE(out.phase, Back) << "a call begun after node 1 returned failed: 0x" << std::hex << out.status;
        EXPECT_NE(std::ranges::find(kRetryable, out.status), kRetryable.end())
            << "not a retryable status: 0x" << std::hex << out.status;
    }
    // A call begun before the stop fails only when it was in flight at the stop: one per thread at most.
    EXPECT_LE(failed_by_phase[Running], static_cast<std::size_t>(kThreads));
    std::size_t succeeded = 0;
    for (const auto& c : run.successes) succeeded += c.value();
    std::printf("%s: %zu signatures, failures by phase (running, stopped, restarted, back): %zu %zu %zu %zu\n",
                GetParam().name, succeeded, failed_by_phase[Running], failed_by_phase[Stopped],
                failed_by_phase[Restarted], failed_by_phase[Back]);
}

INSTANTIATE_TEST_SUITE_P(Keys, NodeLossTest, ::testing::Values(Case{"p256", KeyKind::P256}, Case{"rsa2048", KeyKind::Rsa2048}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace node_loss_test
}  // namespace velmora::ksp
