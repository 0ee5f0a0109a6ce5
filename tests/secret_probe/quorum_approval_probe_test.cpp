// A guarded user change against two simulated HSMs: the approval's token data and the
// approvers' signatures reach the HSMs and are used up, accepted or refused, without a copy
// left in a freed block. The simulated HSMs' own handling is not the client's: their
// threads are paused while they read a request and make its answer.
#include "secret_probe/freed_block_probe.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "integration/quorum_approver.hpp"
#include "integration/sim_session_fixture.hpp"
#include "session/admin/user_management.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/quorum_cluster.hpp"

namespace velmora::integration {
namespace quorum_approval_probe_test {

namespace probe = test::probe;
using quorum_approver::Bytes;
using quorum_approver::QuorumApprover;
using secret_alloc::SecretVec;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
const core::UserRole kCryptoUser(core::UserRoleKind::CryptoUser);

class QuorumApprovalProbe : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        sim::SimCluster::Options options{.nodes = 2};
        options.configure = [](std::size_t, sim::SimNodeConfig& node) { node.mgmt.officer_password = Bytes{'o', 'k'}; };
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
        for (std::size_t node = 0; node < 2; ++node) {
            for (const auto* a : {&first_, &second_}) cluster_->mgmt(node).add_user(a->sim_user());
            // The same layers the cluster installs, on a paused thread.
            cluster_->hsm(node).set_request_layer(
                [layer = cluster_->refusals(node).around(cluster_->e2e(node).layer())](const sim::SimRequest& request,
                                                                                        const sim::Handler& next) {
                    const probe::Pause pause;
                    return layer(request, next);
                });
        }
        session::LoginCredentials officer{connection::UserCredentials{codec::UserType::QX_CRYPTO_OFFICER,
                                                                      marshaling::new_fixed_username("admin").value(),
                                                                      SecretVec::copy_of(Bytes{'o', 'k'})},
                                          nullptr};
        auto login = rt_.run(session::session_login(session_->internal(), std::move(officer)), kLongWait);
        ASSERT_TRUE(login.has_value()) << login.error().display();
        ASSERT_TRUE(rt_.run(session::set_quorum_value(*session_, session::QuorumService::UserManagement, 2, std::nullopt),
                            kLongWait));
    }

    // The freed copies of a fresh approval's token data and signatures while `name` is
    // created with it; `outcome` is the creation's.
    std::size_t copies_while_creating(const std::string& name, std::string& outcome, std::string& stacks) {
        auto data = rt_.run(session::generate_quorum_token(*session_, session::QuorumService::UserManagement, std::nullopt),
                            kLongWait);
        if (!data) {
            outcome = data.error().display();
            return 0;
        }
        std::optional<core::QuorumApproval> approval;
        std::array<std::array<std::uint8_t, 16>, 2> token_secrets{};
        std::array<std::array<std::uint8_t, 32>, 2> signature_parts{};
        {
            const probe::Pause pause;
            const auto tokens = data->as_slice();
            for (std::size_t node = 0; node < 2; ++node) {
                // Each node's token: its 16 random bytes, after id, service, node and handle.
                std::copy_n(tokens.begin() + static_cast<std::ptrdiff_t>(node * 80 + 16), 16, token_secrets[node].begin());
            }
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
        const std::size_t seen = probe::hits();
        stacks = probe::hit_stacks();
        probe::disarm();
        outcome = created ? std::string("ok") : created.error().display();
        return seen;
    }

    QuorumApprover first_{"approver1"};
    QuorumApprover second_{"approver2"};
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
