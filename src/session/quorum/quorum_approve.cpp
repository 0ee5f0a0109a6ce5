/*
 * Presents one quorum approval to all HSM connections concurrently and folds their answers into a
 * single outcome. Both public entry points run the same coroutine and differ only in whether a
 * failed approval is deleted again on the HSMs that accepted it. Login, session mode, connections,
 * signature records and token services are checked before anything is sent, so a refusal at that
 * stage needs no clean-up. On success the approval moves into the session's tracker, where a later
 * repeat of it can be recognised.
 */
#include "session/quorum/quorum_approve.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "async/join.hpp"
#include "codec/quorum_commands.hpp"
#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/quorum_token_requests.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using ApproveOutcome = std::expected<void, ApproveTokenError>;

namespace {

// Reads bytes 2 and 3 as a big-endian number, so 0x00 0x07 gives 7. There is no length check here:
// callers must pass a span that holds at least one whole record.
std::uint32_t approve_token_service(std::span<const std::uint8_t> token) {
    return (std::uint32_t{token[2]} << 8) | std::uint32_t{token[3]};
}

// Whether the whole tokens of the data name more than one service.
bool approve_mixes_services(std::span<const std::uint8_t> token_data) {
    constexpr std::size_t kSize = codec::kQuorumTokenRecordSize;
    // Fewer than two whole records cannot disagree, and leaving here also keeps the read of the
    // first token in bounds when the data is empty.
    if (token_data.size() < 2 * kSize) return false;
    const std::uint32_t first = approve_token_service(token_data);
    // Steps record by record and ignores a tail shorter than a record: for two and a half records
    // only the one at offset kSize is compared with the first.
    for (std::size_t off = kSize; off + kSize <= token_data.size(); off += kSize) {
        if (approve_token_service(token_data.subspan(off)) != first) return true;
    }
    return false;
}

// Parses the whole first record instead of just its service bytes, so nullopt covers both data
// that is too short and a record the codec rejects. approve_on_cluster will not record an approval
// without this service.
std::optional<std::uint32_t> approve_first_service(std::span<const std::uint8_t> token_data) {
    if (token_data.size() < codec::kQuorumTokenRecordSize) return std::nullopt;
    utils::ByteCursor cursor(token_data.first(codec::kQuorumTokenRecordSize));
    auto token = codec::parse_quorum_token(cursor);
    if (!token) return std::nullopt;
    return static_cast<std::uint32_t>(token->service);
}

}  // namespace

bool same_quorum_approval(const core::QuorumApproval& a, const core::QuorumApproval& b) {
    const auto da = a.token_data.as_slice();
    const auto db = b.token_data.as_slice();
    // Passing both end iterators makes a difference in length count as a mismatch, so token data
    // that is merely a prefix of the other does not compare equal.
    if (!std::equal(da.begin(), da.end(), db.begin(), db.end())) return false;
    return std::equal(a.signatures.begin(), a.signatures.end(), b.signatures.begin(), b.signatures.end(),
                      [](const core::QuorumSignature& x, const core::QuorumSignature& y) {
                          const auto sx = x.signature.as_slice();
                          const auto sy = y.signature.as_slice();
                          return x.username == y.username && x.role == y.role &&
                                 std::equal(sx.begin(), sx.end(), sy.begin(), sy.end());
                      });
}

namespace {

// The tokens of an approval that failed, deleted on the HSMs that had accepted it.
asio::awaitable<void> approve_withdraw_partial(const std::vector<std::shared_ptr<connection::HsmConnection>>& accepted,
                                               std::span<const std::uint8_t> token_data) {
    if (accepted.empty()) co_return;
    // One copy in this coroutine's frame serves all deletions; it has to stay alive until join_all
    // has finished.
    const std::optional<secret_alloc::SecretVec> tokens(secret_alloc::SecretVec::copy_of(token_data));
    std::vector<asio::awaitable<std::expected<void, DeleteTokenError>>> deletions;
    deletions.reserve(accepted.size());
    for (const auto& c : accepted) deletions.push_back(delete_quorum_token_on_connection(c, tokens, std::nullopt));
    auto outcomes = co_await async::join_all(std::move(deletions));
    // Outcome i belongs to accepted[i], as the deletions were queued in that order. Failures are
    // logged and go no further, so the caller still returns the error of the approval itself.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i]) continue;
        platform::log(platform::LogLevel::warn, kQuorumLogTarget,
                      "Quorum token of an approval that failed could not be deleted on connection {}. Error: {}",
                      accepted[i]->display(), outcomes[i].error().display());
    }
}

// Takes the approval by value and keeps it in place while the requests run, because token_data is
// a view into it that each connection's coroutine receives. Once all answers are in, they are read
// as one of three cases: accepted by all, a repeat of what is already recorded, or a failure.
asio::awaitable<ApproveOutcome> approve_on_cluster(SessionState& session, core::QuorumApproval approval,
                                                   bool withdraw_partial) {
    if (!co_await get_logged_in_user(session.internal())) {
        co_return std::unexpected(ApproveTokenError(ApproveTokenErrorKind::NotLoggedIn));
    }
    if (!session.is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<ApproveTokenError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) {
        // Only the lack of a matching HSM keeps its cause, wrapped as an internal provider error;
        // the other kinds are all reported as Disconnected.
        if (connections.error().kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
            co_return std::unexpected(
                core::to_operation_error<ApproveTokenError>(core::ProviderError::internal(std::move(connections.error()))));
        }
        co_return std::unexpected(
            core::to_operation_error<ApproveTokenError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    // No HSM to approve on is no approval: nothing may be recorded.
    if (connections->empty()) {
        co_return std::unexpected(
            core::to_operation_error<ApproveTokenError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }

    // Room for all records is reserved up front: three signatures reserve 3 * kApprovalRecordSize
    // bytes. The buffer must outlive the join below, since each connection is given a view of it.
    auto records = secret_alloc::SecretVec::with_capacity(approval.signatures.size() * codec::kApprovalRecordSize);
    for (const auto& signature : approval.signatures) {
        if (auto added = append_quorum_signature(signature, records); !added) {
            co_return std::unexpected(std::move(added.error()));
        }
    }
    const auto token_data = approval.token_data.as_slice();
    // One approval authorises one service; tokens of several would approve more than
    // the caller's operation asked for.
    if (approve_mixes_services(token_data)) {
        co_return std::unexpected(ApproveTokenError(ApproveTokenErrorKind::InvalidQuorumAuthorization));
    }

    std::vector<asio::awaitable<ApproveOutcome>> approvals;
    approvals.reserve(connections->size());
    // Requests are queued in connection order, and the withdrawal further down relies on outcome i
    // belonging to connection i.
    for (const auto& c : *connections) approvals.push_back(approve_quorum_token_on_connection(c, records.as_slice(), token_data));
    auto outcomes = co_await async::join_all(std::move(approvals));
    const auto failed = std::find_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return !o.has_value(); });
    const auto service = approve_first_service(token_data);
    auto& tracker = session.internal().approved_quorum_token_tracker;

    if (failed == outcomes.end()) {
        if (!service) {
            // Every HSM counted it, but the operation it was given for will not run.
            if (withdraw_partial) co_await approve_withdraw_partial(*connections, token_data);
            co_return std::unexpected(ApproveTokenError(ApproveTokenErrorKind::InvalidQuorumAuthorization));
        }
        // The service had to be read before this move: token_data points into the approval and
        // must not be used afterwards.
        tracker.insert(*service, std::move(approval));
        co_return ApproveOutcome{};
    }
    // Only an HSM that says these signatures were counted already is taken at its word,
    // and only for the approval this session recorded.
    const bool only_repeats = std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) {
        // An HSM that accepted just now does not spoil a repeat: accepted, duplicate, duplicate
        // passes, while accepted, duplicate and any other error does not.
        return o.has_value() || o.error().kind() == ApproveTokenErrorKind::DuplicateQuorumAuthorization;
    });
    if (service && only_repeats) {
        // A match returns ahead of the withdrawal below, so the tokens behind the recorded
        // approval are not deleted by presenting it a second time.
        if (auto recorded = tracker.get(*service); recorded && same_quorum_approval(*recorded, approval)) {
            co_return ApproveOutcome{};
        }
    }
    if (withdraw_partial) {
        std::vector<std::shared_ptr<connection::HsmConnection>> accepted;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            // With outcomes success, error, success, connections 0 and 2 are asked to delete the
            // token and connection 1 is left out.
            if (outcomes[i]) accepted.push_back((*connections)[i]);
        }
        co_await approve_withdraw_partial(accepted, token_data);
    }
    co_return std::unexpected(std::move(failed->error()));
}

}  // namespace

// Passes false: after a partial failure the tokens are left on the HSMs that accepted them.
asio::awaitable<ApproveOutcome> approve_quorum_token(SessionState& session, core::QuorumApproval approval) {
    co_return co_await approve_on_cluster(session, std::move(approval), false);
}

// Passes true. set_quorum_value relies on this and simply returns when the approval fails, without
// a clean-up of its own.
asio::awaitable<ApproveOutcome> approve_quorum_token_for_operation(SessionState& session,
                                                                   core::QuorumApproval approval) {
    co_return co_await approve_on_cluster(session, std::move(approval), true);
}

}  // namespace velmora::session
