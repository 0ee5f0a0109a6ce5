#pragma once
// The state every session operation works on: the session record (the provider held
// weakly, its id, the session keys it made, the quorum approvals it holds, its copy of the
// retry strategy) and the session's mode. The session object (binding/brelton_session.hpp)
// owns it; operations take it by reference, and a stream that outlives its call keeps the
// owner through shared_from_this().

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/user_commands.hpp"
#include "core/quorum_approval.hpp"
#include "core/session_errors.hpp"
#include "dispatcher/standard_retry.hpp"
#include "provider/cluster_provider.hpp"
#include "session/core/session_key_tracker.hpp"

namespace velmora::session {

inline constexpr std::string_view kSessionLogTarget = "velmora_provider::ark1::session";

struct EphemeralHsmKey;

// The quorum approvals of one session, one per quorum service. The lock is held only for
// the map access, never across a wait.
class ApprovedQuorumTokenTracker {
public:
    // A deep copy: the caller's buffers share nothing with the stored ones.
    [[nodiscard]] std::optional<core::QuorumApproval> get(std::uint32_t service) const;
    // Replaces (and releases) an earlier approval of the service.
    void insert(std::uint32_t service, core::QuorumApproval approval);
    // Nothing happens when the service has none.
    void remove(std::uint32_t service);
    // The services with an approval, ascending; nullopt while the lock is held elsewhere.
    [[nodiscard]] std::optional<std::vector<core::QuorumService>> services_for_debug() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, core::QuorumApproval> tokens_;  // guarded by mutex_
};

struct BreltonSessionInternal {
    BreltonSessionInternal(std::weak_ptr<provider::Ark1Connection> provider, core::ProviderSessionId id,
                           std::unique_ptr<dispatcher::RetryStrategy> strategy)
        : provider_connection(std::move(provider)), session_id(id), retry_strategy(std::move(strategy)) {}

    std::weak_ptr<provider::Ark1Connection> provider_connection;
    core::ProviderSessionId session_id;
    EphemeralKeyTracker ephemeral_key_tracker;
    ApprovedQuorumTokenTracker approved_quorum_token_tracker;
    std::unique_ptr<dispatcher::RetryStrategy> retry_strategy;  // null: retries off
};

// BreltonSessionInternal { provider_connection: (Weak), session_id: .., .. } without
// waiting for a lock: a busy tracker prints "<locked>".
[[nodiscard]] std::string session_record_debug(const BreltonSessionInternal& record, core::SessionKind mode);

// The record and the mode. Made only as the base of the session object, which is always
// held by a shared pointer.
class SessionState : public std::enable_shared_from_this<SessionState> {
public:
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    [[nodiscard]] core::SessionKind mode() const noexcept { return mode_; }
    [[nodiscard]] bool is_read_only() const noexcept { return mode_ == core::SessionKind::ReadOnly; }
    [[nodiscard]] bool is_read_write() const noexcept { return mode_ == core::SessionKind::ReadWrite; }
    [[nodiscard]] std::uint64_t session_id() const noexcept { return internal_.session_id.inner; }
    [[nodiscard]] const BreltonSessionInternal& internal() const noexcept { return internal_; }
    [[nodiscard]] BreltonSessionInternal& internal() noexcept { return internal_; }
    // The session's debug form: the mode, then the record's.
    [[nodiscard]] std::string debug() const { return session_record_debug(internal_, mode_); }

protected:
    SessionState(core::SessionKind mode, std::weak_ptr<provider::Ark1Connection> provider, core::ProviderSessionId id,
                 std::unique_ptr<dispatcher::RetryStrategy> strategy)
        : mode_(mode), internal_(std::move(provider), id, std::move(strategy)) {}
    ~SessionState() = default;

private:
    core::SessionKind mode_;
    BreltonSessionInternal internal_;
};

// The type of the user logged in on the cluster; nullopt when nobody is or the provider
// is gone.
[[nodiscard]] boost::asio::awaitable<std::optional<codec::UserType>> logged_in_user_type(
    const BreltonSessionInternal& session);

}  // namespace velmora::session
