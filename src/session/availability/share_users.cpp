#include "session/records/share_users.hpp"

#include <set>
#include <unordered_set>

#include <utility>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/availability/user_listing.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/session_state.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using codec::ListError;
using platform::LogLevel;

namespace {

struct ListedRecordFlags {
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    std::uint8_t c = 0;
};

ListedRecordFlags listed_flags_of(const codec::UserRecord& record) {
    return {static_cast<std::uint8_t>(record.status_value > 4), static_cast<std::uint8_t>(!record.status_bit30),
            static_cast<std::uint8_t>(!record.status_high)};
}

void fold_listed_flag(std::uint8_t& flag, std::uint8_t value) {
    if (flag != value) flag = kFlagsDiffer;
}

}  // namespace

core::UserRole listed_role_of(codec::UserType type) noexcept {
    switch (type) {
        case codec::UserType::QX_CRYPTO_USER: return core::UserRole::Kind::CryptoUser;
        case codec::UserType::QX_2FA_CRYPTO_USER: return core::UserRole::internal("2FA_CRYPTO_USER");
        case codec::UserType::QX_APPLIANCE_USER: return core::UserRole::internal("APPLIANCE_USER");
        case codec::UserType::QX_CRYPTO_PRE_OFFICER: return core::UserRole::Kind::UnactivatedAdmin;
        default: return core::UserRole::Kind::Admin;
    }
}

MergedUsers merge_user_listing(MergedUsers merged, std::span<const codec::UserRecord> users) {
    for (const auto& record : users) {
        const auto flags = listed_flags_of(record);
        const auto role = listed_role_of(record.user_type);
        auto [entry, inserted] = merged.try_emplace(user_name_of(record));
        auto& merged_entry = entry->second;
        if (inserted) {
            merged_entry = MergedUserEntry{role, 1, flags.a, flags.b, flags.c};
            continue;
        }
        ++merged_entry.count;
        if (merged_entry.role && *merged_entry.role != role) merged_entry.role.reset();
        fold_listed_flag(merged_entry.flag_a, flags.a);
        fold_listed_flag(merged_entry.flag_b, flags.b);
        fold_listed_flag(merged_entry.flag_c, flags.c);
    }
    return merged;
}

std::vector<ListedUser> merge_user_lists(std::span<const std::vector<codec::UserRecord>> listings) {
    MergedUsers merged;
    // A user is on every HSM when every listing names it: a record an HSM repeats (same
    // id and name) is folded once, and a name one HSM lists twice still counts that HSM once.
    std::unordered_map<std::string, std::size_t> hsms_listing;
    for (const auto& listing : listings) {
        std::vector<codec::UserRecord> distinct;
        std::set<std::pair<std::uint32_t, std::string>> records;
        std::unordered_set<std::string> names;
        for (const auto& record : listing) {
            if (!records.emplace(record.user_id, user_name_of(record)).second) continue;
            if (names.insert(user_name_of(record)).second) ++hsms_listing[user_name_of(record)];
            distinct.push_back(record);
        }
        merged = merge_user_listing(std::move(merged), distinct);
    }
    std::vector<ListedUser> out;
    out.reserve(merged.size());
    for (auto& [name, entry] : merged) {
        out.push_back(ListedUser{entry.role, name, hsms_listing[name] != listings.size(), entry.flag_a, entry.flag_b,
                                 entry.flag_c});
    }
    return out;
}

std::expected<UserListing, ListError> build_user_listing(std::vector<NodeUsers> listings) {
    UserListing listing;
    for (const auto& node : listings) {
        if (!node.node_id) continue;
        auto ids = share_user_ids_by_name(node.users);
        if (!ids) return std::unexpected(core::to_operation_error<ListError>(core::ProviderError::internal(std::move(ids.error()))));
        listing.nodes.insert_or_assign(*node.node_id, std::move(*ids));
    }
    std::vector<std::vector<codec::UserRecord>> users;
    users.reserve(listings.size());
    for (auto& node : listings) users.push_back(std::move(node.users));
    listing.users = merge_user_lists(users);
    return listing;
}

namespace {

asio::awaitable<std::expected<NodeUsers, ListError>> node_users_on(std::shared_ptr<connection::HsmConnection> connection) {
    auto users = co_await get_users_on_connection(connection);
    if (!users) co_return std::unexpected(std::move(users.error()));
    NodeUsers listed;
    listed.node_id = connection->read_node_id();
    listed.users = std::move(*users);
    co_return listed;
}

}  // namespace

asio::awaitable<std::expected<UserListing, ListError>> list_users_on_connections(const BreltonSessionInternal& session) {
    auto connections = co_await fetch_hsm_connections(session);
    if (!connections) {
        if (connections.error().kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
            co_return std::unexpected(core::to_operation_error<ListError>(core::ProviderError::internal(std::move(connections.error()))));
        }
        co_return std::unexpected(
            core::to_operation_error<ListError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    // No HSM to ask lists nobody: that is no answer about the cluster's users.
    if (connections->empty()) {
        co_return std::unexpected(
            core::to_operation_error<ListError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    std::vector<asio::awaitable<std::expected<NodeUsers, ListError>>> listings;
    listings.reserve(connections->size());
    for (const auto& connection : *connections) listings.push_back(node_users_on(connection));
    auto listed_nodes = co_await async::join_all(std::move(listings));
    std::vector<NodeUsers> nodes;
    for (auto& listed : listed_nodes) {
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        nodes.push_back(std::move(*listed));
    }
    co_return build_user_listing(std::move(nodes));
}

std::expected<void, ShareUsersError> build_node_user_map(std::vector<ListedUser> users, std::vector<std::string> names) {
    std::unordered_map<std::string, ListedUser> crypto_users;
    for (auto& user : users) {
        if (user.role == core::UserRole(core::UserRole::Kind::CryptoUser)) {
            auto name = user.name;
            crypto_users.insert_or_assign(std::move(name), std::move(user));
        }
    }
    for (auto& name : names) {
        const auto found = crypto_users.find(name);
        if (found == crypto_users.end()) {
            return std::unexpected(ShareUsersError(ShareUsersErrorKind::CryptoUserDoesNotExist, core::payload(std::move(name))));
        }
        if (found->second.not_on_every_hsm) {
            return std::unexpected(ShareUsersError(ShareUsersErrorKind::CryptoUsersNotSynchronized));
        }
    }
    return {};
}

std::expected<std::vector<std::uint16_t>, ShareUsersError> get_share_user_ids_for_node(
    const NodeUserMap& nodes, std::uint32_t node_id, std::span<const std::string> names) {
    const auto node = nodes.find(node_id);
    if (node == nodes.end()) {
        platform::log(LogLevel::err, kShareUsersLogTarget, "Failed to retrieve user information for node ID: {}", node_id);
        return std::unexpected(ShareUsersError(ShareUsersErrorKind::NodeUserInfoNotFound, core::payload(node_id)));
    }
    std::vector<std::uint16_t> ids;
    ids.reserve(names.size());
    for (const auto& name : names) {
        const auto id = node->second.find(name);
        if (id == node->second.end()) {
            platform::log(LogLevel::err, kShareUsersLogTarget, "Could not find user ID for crypto user: {}", name);
            return std::unexpected(ShareUsersError(ShareUsersErrorKind::CryptoUserDoesNotExist, core::payload(name)));
        }
        ids.push_back(id->second);
    }
    return ids;
}

bool matches_listed_user(const ListedUser& user, const codec::UserRecord& record) {
    const auto flags = listed_flags_of(record);
    return user_name_of(record) == user.name && user.role == listed_role_of(record.user_type) &&
           user.flag_a == flags.a && !user.not_on_every_hsm && user.flag_b != static_cast<std::uint8_t>(record.status_bit30) &&
           user.flag_c != static_cast<std::uint8_t>(record.status_high);
}

}  // namespace velmora::session
