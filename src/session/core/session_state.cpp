#include "session/core/session_state.hpp"

#include <algorithm>
#include <utility>

#include "async/mutex.hpp"
#include "cluster/state_updater.hpp"

namespace velmora::session {

namespace asio = boost::asio;

namespace {

core::QuorumApproval deep_copy(const core::QuorumApproval& approval) {
    core::QuorumApproval copy{approval.token_data.clone(), {}};
    copy.signatures.reserve(approval.signatures.size());
    for (const auto& s : approval.signatures) copy.signatures.push_back({s.username, s.role, s.signature.clone()});
    return copy;
}

}  // namespace

std::optional<core::QuorumApproval> ApprovedQuorumTokenTracker::get(std::uint32_t service) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(service);
    if (it == tokens_.end()) return std::nullopt;
    return deep_copy(it->second);
}

void ApprovedQuorumTokenTracker::insert(std::uint32_t service, core::QuorumApproval approval) {
    std::optional<core::QuorumApproval> replaced;  // released after the lock
    std::lock_guard lock(mutex_);
    auto [it, inserted] = tokens_.try_emplace(service, std::move(approval));
    if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(approval);
    }
}

void ApprovedQuorumTokenTracker::remove(std::uint32_t service) {
    std::lock_guard lock(mutex_);
    tokens_.erase(service);
}

std::optional<std::vector<core::QuorumService>> ApprovedQuorumTokenTracker::services_for_debug() const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    std::vector<core::QuorumService> out;
    out.reserve(tokens_.size());
    for (const auto& [service, approval] : tokens_) out.push_back(static_cast<core::QuorumService>(service));
    std::sort(out.begin(), out.end());
    return out;
}

std::string session_record_debug(const BreltonSessionInternal& record, core::SessionKind mode) {
    core::SessionDebugView view;
    view.mode = mode;
    view.session_id = record.session_id;
    if (auto guard = const_cast<async::Mutex&>(record.ephemeral_key_tracker.mutex).try_lock()) {
        view.ephemeral_keys = record.ephemeral_key_tracker.keys.size();
    }
    view.approved_services = record.approved_quorum_token_tracker.services_for_debug();
    if (record.retry_strategy) view.retry_strategy = record.retry_strategy->debug();
    return core::session_debug(view);
}

asio::awaitable<std::optional<codec::UserType>> logged_in_user_type(const BreltonSessionInternal& session) {
    auto provider = session.provider_connection.lock();
    if (!provider || !provider->state_updater()) co_return std::nullopt;
    co_return co_await provider->state_updater()->logged_in_user_type();
}

}  // namespace velmora::session
