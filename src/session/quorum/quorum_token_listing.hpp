#pragma once
// The quorum tokens of the cluster: every HSM's listing, merged into one entry per user,
// key handle and service, with whether the HSMs agree on what each of them reports.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/quorum_commands.hpp"
#include "session/core/session_state.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "session/quorum/quorum_token_errors.hpp"

namespace velmora::session {

// A value every HSM should report alike: the value when they do, nullopt when they differ.
template <class T>
using ClusterValue = std::optional<T>;

struct ClusterQuorumToken {
    // One of the five services the quorum operations take, or the name of another
    // ("AUDIT_MGMT", "BACKUP_BY_CO", ...).
    std::variant<QuorumService, std::string> service;
    std::string user_name;
    // Key services (UseKey, ManageKey) only: the key handle, and the fewest tokens any
    // one node listed.
    std::optional<std::uint64_t> key_handle;
    std::optional<std::uint32_t> token_count;
    // Other services only.
    std::optional<ClusterValue<std::uint64_t>> name_count;
    std::optional<ClusterValue<std::uint64_t>> timeout_seconds;
    std::optional<ClusterValue<std::uint16_t>> token_value;
    std::optional<bool> partial;  // not listed as often as there are HSMs
    friend bool operator==(const ClusterQuorumToken&, const ClusterQuorumToken&) = default;
};

// The listings of `connections` HSMs, in connection order, merged. The order of the
// result is not defined.
[[nodiscard]] std::vector<ClusterQuorumToken> merge_token_listings(std::span<const std::vector<codec::ListedToken>> listings);

// Somebody logged in (read-only sessions too); every HSM's listing; the first failure in
// connection order, else the merge.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<ClusterQuorumToken>, session::ListTokensError>> list_tokens(
    SessionState& session);

}  // namespace velmora::session
