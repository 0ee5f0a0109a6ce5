/*
 * Asks the HSMs for their tokens at once and folds the answers into one cluster-wide list.
 * list_tokens() gathers one listing per connection, and merge_token_listings() groups entries of
 * equal user, handle and service, then writes one result per group. Approver sets or token values
 * that disagree end up absent instead of one side being picked, while two nonzero timeouts give
 * the smaller one. The first failed HSM in connection order fails the whole listing.
 */
#include "session/quorum/quorum_token_listing.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/quorum_token_requests.hpp"

namespace velmora::session {

namespace asio = boost::asio;

namespace {

// Indexed by service number: 2 is CLONING, 8 is SET_ATTR_TRUSTED. Slots 3 to 7 keep the later
// names in place and are not read, since the switch below returns first. Number 13 lies past the
// end and comes out as the text "13".
constexpr std::string_view kOtherServiceNames[] = {
    "AUDIT_MGMT", "BACKUP_BY_CO", "CLONING", "", "", "", "", "", "SET_ATTR_TRUSTED", "SM_MGMT", "USER_MGMT_EXTENDED",
    "PAYMENT_MGMT", "PAYMENT_PART_ZEROIZE"};

std::string listing_text(const marshaling::FixedUsername& name) {
    const auto bytes = name.bytes();
    return std::string(bytes.begin(), bytes.end());
}

std::variant<QuorumService, std::string> listing_service(std::uint32_t service) {
    switch (service) {
        case 3: return QuorumService::UserManagement;
        case 4: return QuorumService::MiscCryptoOfficer;
        case 7: return QuorumService::SetPartitionData;
        case 5: return QuorumService::UseKey;
        case 6: return QuorumService::ManageKey;
        default: break;
    }
    if (service < std::size(kOtherServiceNames)) return std::string(kOtherServiceNames[service]);
    return std::to_string(service);
}

// The optional fields hold a value while the entries seen so far can be reconciled; once reset,
// they stay empty because the merge tests for a value first.
struct ListingEntry {
    std::uint64_t count = 0;
    std::map<std::uint32_t, std::uint32_t> per_node;
    std::optional<std::set<std::string>> names;
    std::optional<std::uint64_t> timeout;
    ClusterValue<std::uint16_t> token_value;
};

}  // namespace

std::vector<ClusterQuorumToken> merge_token_listings(std::span<const std::vector<codec::ListedToken>> listings) {
    // The map's order decides the order of the result: user name, then handle, then service.
    std::map<std::tuple<std::string, std::uint64_t, std::uint32_t>, ListingEntry> merged;
    for (const auto& listing : listings) {
        for (const auto& listed : listing) {
            std::set<std::string> names;
            for (const auto& n : listed.approvers) names.insert(listing_text(n));
            const auto timeout = listed.token.timeout.count();
            const auto key = std::tuple{listing_text(listed.token.username), listed.token.handle,
                                        static_cast<std::uint32_t>(listed.token.service)};
            auto [at, fresh] = merged.try_emplace(key);
            auto& e = at->second;
            if (fresh) {
                // The approver set is moved away here, so the continue is needed: the code below
                // compares against it.
                e = ListingEntry{1, {{listed.token.node_id, 1}}, std::move(names), timeout, listed.second_count};
                continue;
            }
            ++e.count;
            ++e.per_node[listed.token.node_id];
            if (e.names && *e.names != names) e.names.reset();
            if (e.timeout) {
                if (*e.timeout == timeout) {
                } else if (*e.timeout != 0 && timeout != 0) {
                    // Timeouts 30 and 20 give 20. A zero against a nonzero value clears the field,
                    // while two zeros keep 0.
                    e.timeout = std::min(*e.timeout, timeout);
                } else {
                    e.timeout.reset();
                }
            }
            if (e.token_value && *e.token_value != listed.second_count) e.token_value.reset();
        }
    }
    std::vector<ClusterQuorumToken> out;
    out.reserve(merged.size());
    for (auto& [key, e] : merged) {
        ClusterQuorumToken t;
        const auto service = std::get<2>(key);
        t.service = listing_service(service);
        t.user_name = std::get<0>(key);
        if (service == 5 || service == 6) {
            t.key_handle = std::get<1>(key);
            std::uint32_t fewest = UINT32_MAX;
            // With three tokens listed for one node and two for another, the count becomes 2.
            for (const auto& [node, n] : e.per_node) fewest = std::min(fewest, n);
            t.token_count = fewest;
        } else {
            t.name_count = e.names ? ClusterValue<std::uint64_t>(e.names->size()) : ClusterValue<std::uint64_t>{};
            t.timeout_seconds = e.timeout;
            t.token_value = e.token_value;
            // A token listed once by each of two HSMs out of three is partial: 2 against 3.
            // Listings that came back empty count towards the size, which is why list_tokens()
            // passes them on.
            t.partial = e.count != listings.size();
        }
        out.push_back(std::move(t));
    }
    return out;
}

asio::awaitable<std::expected<std::vector<ClusterQuorumToken>, ListTokensError>> list_tokens(
    SessionState& session) {
    if (co_await get_logged_in_user_type(session.internal()) == 0) {
        co_return std::unexpected(ListTokensError(ListTokensErrorKind::NotLoggedIn));
    }
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) {
        if (connections.error().kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
            co_return std::unexpected(
                core::to_operation_error<ListTokensError>(core::ProviderError::internal(std::move(connections.error()))));
        }
        co_return std::unexpected(
            core::to_operation_error<ListTokensError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    std::vector<asio::awaitable<std::expected<std::vector<codec::ListedToken>, ListTokensError>>> steps;
    steps.reserve(connections->size());
    for (auto& c : *connections) steps.push_back(list_tokens_on_connection(std::move(c)));
    std::vector<std::vector<codec::ListedToken>> listings;
    for (auto& r : co_await async::join_all(std::move(steps))) {
        if (!r) co_return std::unexpected(std::move(r.error()));
        listings.push_back(std::move(*r));
    }
    co_return merge_token_listings(listings);
}

}  // namespace velmora::session
