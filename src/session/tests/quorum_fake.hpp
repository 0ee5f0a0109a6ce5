#pragma once
// Quorum steps for the signing tests: they count their calls and can be told to fail.

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/quorum_approval.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "support/wait.hpp"

namespace velmora::session::fixtures {

// `released` rises when the operation has let go of its last copy of the steps, i.e. when
// its stream task (or its failed set-up) has ended.
struct QuorumFake {
    struct Release {
        explicit Release(test_support::Counter* counter) : released(counter) {}
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        ~Release() { released->add(); }
        test_support::Counter* released;
    };
    bool approve_fails = false;
    bool delete_fails = false;
    test_support::Counter approvals;
    test_support::Counter deletions;
    test_support::Counter released;
    std::vector<std::optional<StreamBytes>> deleted_tokens;  // written before `deletions` rises

    QuorumSteps steps() {
        auto release = std::make_shared<Release>(&released);
        QuorumApprover approve = [this, release](core::QuorumApproval) -> boost::asio::awaitable<std::expected<void, session::ApproveTokenError>> {
            approvals.add();
            if (approve_fails) co_return std::unexpected(session::ApproveTokenError(session::ApproveTokenErrorKind::Required));
            co_return std::expected<void, session::ApproveTokenError>{};
        };
        QuorumTokenDeleter remove = [this, release](std::optional<secret_alloc::SecretVec> token) -> boost::asio::awaitable<std::expected<void, session::DeleteTokenError>> {
            std::optional<StreamBytes> seen;
            if (token) seen.emplace(token->as_slice().begin(), token->as_slice().end());
            deleted_tokens.push_back(std::move(seen));
            deletions.add();
            if (delete_fails) co_return std::unexpected(session::DeleteTokenError(session::DeleteTokenErrorKind::InvalidToken));
            co_return std::expected<void, session::DeleteTokenError>{};
        };
        return QuorumSteps{std::move(approve), std::move(remove)};
    }
};

}  // namespace velmora::session::fixtures
