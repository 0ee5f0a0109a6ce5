// A guarded user change against two simulated HSMs: the approval's token data, from the
// HSMs' answers on, and the approvers' signatures reach the HSMs and are used up, accepted or
// refused, without a copy left in a freed block.
#include "secret_probe/freed_block_probe.hpp"
#include "secret_probe/paused_sim.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "integration/quorum_approver.hpp"
#include "integration/sim_session_fixture.hpp"
#include "session/admin/user_management.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "sim/handler_wire.hpp"

namespace velmora::integration {
namespace quorum_approval_probe_test {

namespace probe = test::probe;
using quorum_approver::Bytes;
using quorum_approver::QuorumApprover;
using secret_alloc::SecretVec;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
const core::UserRole kCryptoUser(core::UserRoleKind::CryptoUser);
constexpr std::uint16_t kGetTokenOpcode = 0xDA;
// A token's 16 random bytes in the answer: after the 16-byte header, and the token's id,
// service, node and key handle.
constexpr std::size_t kTokenSecretInAnswer = 32;

class QuorumApprovalProbe : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        sim::SimCluster::Options options{.nodes = 2};
        options.configure = [](std::size_t, sim::SimNodeConfig& node) { node.mgmt.officer_password = Bytes{'o', 'k'}; };
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        for (std::size_t node = 0; node < 2; ++node) {
            for (const auto* a : {&first_, &second_}) cluster_->mgmt(node).add_user(a->sim_user());
        }
        // Each node's new token, seen as the node makes its answer.
        probe::pause_simulated_hsms(*cluster_, [this](std::size_t node, const sim::SimRequest& request,
                                                      const sim::SimReply& answer) {
            if (request.header.msg_type != sim::handler_wire::kMsgLibrary || request.header.opcode != kGetTokenOpcode ||
                answer.payload.size() < kTokenSecretInAnswer + 16) {
                return;
            }
            const std::lock_guard lock(made_mutex_);
            std::copy_n(answer.payload.begin() + kTokenSecretInAnswer, 16, made_tokens_[node].begin());
        });
        session::LoginCredentials officer{connection::UserCredentials{codec::UserType::QX_CRYPTO_OFFICER,
                                                                      marshaling::new_fixed_username("admin").value(),
                                                                      SecretVec::copy_of(Bytes{'o', 'k'})},
                                          nullptr};
        auto login = rt_.run(session::session_login(session_->internal(), std::move(officer)), kLongWait);
        ASSERT_TRUE(login.has_value()) << login.error().display();
        ASSERT_TRUE(rt_.run(session::set_quorum_value(*session_, session::QuorumService::UserManagement, 2, std::nullopt),
                            kLongWait));
    }

    // The freed copies of a fresh approval's token data and signatures while the token is
    // generated and `name` is created with it; `outcome` is the creation's. The nodes keep
    // their token answers back until the tokens are armed.
    std::size_t copies_while_creating(const std::string& name, std::string& outcome, std::string& stacks) {
        for (std::size_t node = 0; node < 2; ++node) cluster_->hsm(node).hold_answers(sim::handler_wire::kMsgLibrary, kGetTokenOpcode);
        auto generating = std::async(std::launch::async, [this] {
            return rt_.run(session::generate_quorum_token(*session_, session::QuorumService::UserManagement, std::nullopt),
                           kLongWait);
        });
        std::array<std::array<std::uint8_t, 16>, 2> token_secrets{};
        for (std::size_t node = 0; node < 2; ++node) {
            auto& hsm = cluster_->hsm(node);
            if (!hsm.wait_until([&hsm] { return hsm.held_answers() == 1; })) outcome = "a token answer was not made";
        }
        {
            const std::lock_guard lock(made_mutex_);
            token_secrets = made_tokens_;
        }
        probe::arm({token_secrets[0], token_secrets[1]});
        for (std::size_t node = 0; node < 2; ++node) cluster_->hsm(node).release_held_answers();
        auto data = generating.get();
        std::size_t seen = probe::hits();
        stacks = probe::hit_stacks();
        if (!data || !outcome.empty()) {
            probe::disarm();
            if (outcome.empty()) outcome = data.error().display();
            return seen;
        }
        std::optional<core::QuorumApproval> approval;
        std::array<std::array<std::uint8_t, 32>, 2> signature_parts{};
        {
            const probe::Pause pause;
            const auto tokens = data->as_slice();
            approval = quorum_approver::approval_of(tokens, first_.sign(tokens), second_.sign(tokens));
            for (std::size_t i = 0; i < 2; ++i) {
                const auto signature = approval->signatures[i].signature.as_slice();
                std::copy_n(signature.begin(), 32, signature_parts[i].begin());
            }
        }
        probe::arm({token_secrets[0], token_secrets[1], signature_parts[0], signature_parts[1]});
        auto created = rt_.run(session::create_user(*session_, name, SecretVec::copy_of(Bytes{'p', 'w'}), kCryptoUser,
                                                    std::move(approval)),
                               kLongWait);
        seen += probe::hits();
        stacks += probe::hit_stacks();
        // The control: the token data as the HSMs answer it and a signature, left behind.
        for (const auto& token : token_secrets) EXPECT_TRUE(probe::seen_when_left_behind(token)) << "control: a token";
        EXPECT_TRUE(probe::seen_when_left_behind(signature_parts[0])) << "control: a signature";
        probe::disarm();
        outcome = created ? std::string("ok") : created.error().display();
        return seen;
    }

    QuorumApprover first_{"approver1"};
    QuorumApprover second_{"approver2"};
    std::mutex made_mutex_;
    std::array<std::array<std::uint8_t, 16>, 2> made_tokens_{};
};

// Accepted: the HSMs use the tokens up. Refused: the change deletes its approved tokens.
TEST_F(QuorumApprovalProbe, AGuardedUserChangeLeavesNoCopyOfItsApproval) {
    const struct {
        const char* what;
        std::string outcome;
    } cases[] = {
        {"accepted", "ok"},
        {"refused after approving", "This user already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string outcome;
        std::string stacks;
        const std::size_t seen = copies_while_creating("frank", outcome, stacks);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(seen, 0U) << stacks;
    }
}

}  // namespace quorum_approval_probe_test
}  // namespace velmora::integration
