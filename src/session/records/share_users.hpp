#pragma once
// The users a new key is to be shared with, by name: each HSM numbers its users itself,
// so the names are checked against every HSM's listing (a crypto user known to all) and
// then turned into the ids of each node that will hold the key.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/policy_errors.hpp"
#include "codec/user_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/records/management_errors.hpp"
#include "session/records/record_collection.hpp"

namespace velmora::session {

inline constexpr std::string_view kShareUsersLogTarget = "velmora_provider::ark1::session::utils";

// What every listing agrees on: 0 or 1 when all records give that value, 2 when they differ.
inline constexpr std::uint8_t kFlagsDiffer = 2;

// One user of the cluster-wide listing. No role: the HSMs list it with different roles.
struct ListedUser {
    std::optional<core::UserRole> role;
    std::string name;
    bool not_on_every_hsm = false;
    std::uint8_t flag_a = 0;  // the record's status value above 4
    std::uint8_t flag_b = 0;  // the record's first status flag is clear
    std::uint8_t flag_c = 0;  // the record's second status flag is clear
    friend bool operator==(const ListedUser&, const ListedUser&) = default;
};

struct MergedUserEntry {
    std::optional<core::UserRole> role;
    std::uint64_t count = 0;
    std::uint8_t flag_a = 0;
    std::uint8_t flag_b = 0;
    std::uint8_t flag_c = 0;
};
using MergedUsers = std::unordered_map<std::string, MergedUserEntry>;

// node id -> user name -> that node's user id
using NodeUserMap = std::unordered_map<std::uint32_t, ShareUserIds>;

struct UserListing {
    std::vector<ListedUser> users;
    NodeUserMap nodes;
};

// One HSM's listing, with the node that HSM reported (none: it counts for the merged list
// only).
struct NodeUsers {
    std::optional<std::uint32_t> node_id;
    std::vector<codec::UserRecord> users;
};

struct BreltonSessionInternal;

// 1 CryptoUser, 2 and 3 Admin, 4 Internal "2FA_CRYPTO_USER", 5 Internal "APPLIANCE_USER",
// 6 UnactivatedAdmin.
[[nodiscard]] core::UserRole listed_role_of(codec::UserType type) noexcept;

// A name one listing holds twice counts twice.
[[nodiscard]] MergedUsers merge_user_listing(MergedUsers merged, std::span<const codec::UserRecord> users);
[[nodiscard]] std::vector<ListedUser> merge_user_lists(std::span<const std::vector<codec::UserRecord>> listings);

// The node map and the merged list of the listings, in connection order; an id above
// 65535 fails with Provider(InternalError(UnexpectedUserId)).
[[nodiscard]] std::expected<UserListing, codec::ListError> build_user_listing(std::vector<NodeUsers> listings);

// The users of every usable HSM connection, listed together; the first failed listing in
// connection order ends it, and no usable connection is Device(Disconnected).
[[nodiscard]] boost::asio::awaitable<std::expected<UserListing, codec::ListError>> list_users_on_connections(
    const BreltonSessionInternal& session);

// Every name must be a crypto user that every HSM lists; the first failing name ends it.
[[nodiscard]] std::expected<void, session::ShareUsersError> build_node_user_map(std::vector<ListedUser> users,
                                                                                 std::vector<std::string> names);

// The node's ids of the names, in name order.
[[nodiscard]] std::expected<std::vector<std::uint16_t>, session::ShareUsersError> get_share_user_ids_for_node(
    const NodeUserMap& nodes, std::uint32_t node_id, std::span<const std::string> names);

// Whether the HSM's record is the listed user as it stands everywhere.
[[nodiscard]] bool matches_listed_user(const ListedUser& user, const codec::UserRecord& record);

}  // namespace velmora::session
