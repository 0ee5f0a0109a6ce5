#pragma once
// One pass each over the records the HSMs answered: user maps of one HSM's user list, the
// key records of one HSM's key information answers, and the combination of two HSMs' key
// records. Maps keep the later of two entries with the same key; nothing survives a call.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/object_commands.hpp"
#include "codec/user_commands.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/management_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kRecordCollectionLogTarget = "velmora_provider::ark1::session::utils";

// One HSM's view of one key, with user ids turned into user names.
struct KeyInfoRecord {
    std::map<std::uint32_t, std::uint32_t> node_counts;  // node id -> HSMs that reported it
    std::string owner;                                   // user name bytes
    std::vector<std::string> shared_users;               // response order, merged without repeats
    std::uint8_t info_nibble = 0;
    std::uint8_t info_byte = 0;
    friend bool operator==(const KeyInfoRecord&, const KeyInfoRecord&) = default;
};
using KeyInfoEntries = std::vector<std::optional<KeyInfoRecord>>;  // one per requested key; empty: not held

// A user's name as the HSM listed it (the used bytes of the name field).
[[nodiscard]] std::string user_name_of(const codec::UserRecord& user);

using UserNamesById = std::unordered_map<std::uint32_t, std::string>;
[[nodiscard]] UserNamesById user_names_by_id(std::span<const codec::UserRecord> users);

// The id stays 32 bits wide: key sharing refuses an id that does not fit the request's
// 16 bits instead of truncating it.
struct ShareUser {
    std::uint32_t id = 0;
    codec::UserType type = codec::UserType::QX_CRYPTO_USER;
    friend bool operator==(const ShareUser&, const ShareUser&) = default;
};
using ShareUsersByName = std::unordered_map<std::string, ShareUser>;
[[nodiscard]] ShareUsersByName share_users_by_name(std::span<const codec::UserRecord> users);

// ERROR "UX000: User ID {} for user '{}' exceeds u16 maximum (65535)" and UnexpectedUserId
// for an id above 65535; the map built so far is dropped.
[[nodiscard]] session::ShareUsersError user_id_exceeds_limit(std::uint32_t id, std::string_view name);
using ShareUserIds = std::unordered_map<std::string, std::uint16_t>;
[[nodiscard]] std::expected<ShareUserIds, session::ShareUsersError> share_user_ids_by_name(
    std::span<const codec::UserRecord> users);

using KeyInfoResult = std::expected<codec::KeyObjectInfo, session::GetKeyInfoError>;
// One entry per result, in order: NoKeyFound gives an empty entry, any other error ends the
// step; an owner or shared user missing from `names` gives NoKeyOwnerFound or
// SharedUserUnknown. A node id listed twice counts once.
[[nodiscard]] std::expected<KeyInfoEntries, session::GetKeyInfoError> key_info_records(
    std::span<const KeyInfoResult> results, const UserNamesById& names);

// Node counts add up; owner, nibble and byte come from `first`; shared users are united in
// the order first seen.
[[nodiscard]] KeyInfoRecord merge_key_records(KeyInfoRecord first, const KeyInfoRecord& second);
// Entry by entry (an empty entry yields the other); ends where the shorter list ends.
[[nodiscard]] KeyInfoEntries combine_key_records(KeyInfoEntries first, const KeyInfoEntries& second);

}  // namespace velmora::session
