/*
 * Turns the records of one HSM into maps and lists, then joins the lists of two HSMs.
 * user_names_by_id() has to run first, because key_info_records() needs its map to replace owner
 * and sharer ids with names. The resulting entries keep the order of the requested keys, and
 * combine_key_records() relies on that, pairing two lists by position alone. The functions share
 * no state; each works on its arguments.
 */
#include "session/records/record_collection.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

using platform::LogLevel;

std::string user_name_of(const codec::UserRecord& user) {
    const auto bytes = user.username.bytes();
    return std::string(bytes.begin(), bytes.end());
}

UserNamesById user_names_by_id(std::span<const codec::UserRecord> users) {
    UserNamesById names;
    for (const auto& user : users) names.insert_or_assign(user.user_id, user_name_of(user));
    return names;
}

// Keyed by name rather than id: two records with the same name leave only the later one's id and
// type.
ShareUsersByName share_users_by_name(std::span<const codec::UserRecord> users) {
    ShareUsersByName out;
    for (const auto& user : users) out.insert_or_assign(user_name_of(user), ShareUser{user.user_id, user.user_type});
    return out;
}

session::ShareUsersError user_id_exceeds_limit(std::uint32_t id, std::string_view name) {
    platform::log(LogLevel::err, kRecordCollectionLogTarget, "UX000: User ID {} for user '{}' exceeds u16 maximum (65535)",
                  id, name);
    return session::ShareUsersError(session::ShareUsersErrorKind::UnexpectedUserId);
}

std::expected<ShareUserIds, session::ShareUsersError> share_user_ids_by_name(std::span<const codec::UserRecord> users) {
    ShareUserIds ids;
    for (const auto& user : users) {
        auto name = user_name_of(user);
        // 65535 still passes and 65536 is refused; without the check the cast below would turn
        // 65536 into 0, another user's id.
        if (user.user_id > std::numeric_limits<std::uint16_t>::max()) {
            return std::unexpected(user_id_exceeds_limit(user.user_id, name));
        }
        ids.insert_or_assign(std::move(name), static_cast<std::uint16_t>(user.user_id));
    }
    return ids;
}

std::expected<KeyInfoEntries, GetKeyInfoError> key_info_records(std::span<const KeyInfoResult> results,
                                                                const UserNamesById& names) {
    KeyInfoEntries entries;
    entries.reserve(results.size());
    for (const auto& result : results) {
        if (!result) {
            if (result.error().kind() == GetKeyInfoErrorKind::NoKeyFound) {
                // The empty entry holds the key's place, so that later entries still line up with
                // those of another HSM.
                entries.emplace_back(std::nullopt);
                continue;
            }
            return std::unexpected(result.error());
        }
        KeyInfoRecord record;
        for (const std::uint32_t node : result->entries) record.node_counts[node] = 1;
        // One unknown owner or sharer ends the whole call, and the entries already built for other
        // keys are dropped with it.
        const auto owner = names.find(result->owner);
        if (owner == names.end()) return std::unexpected(GetKeyInfoError(GetKeyInfoErrorKind::NoKeyOwnerFound));
        record.owner = owner->second;
        for (const std::uint16_t id : result->shared_users) {
            const auto user = names.find(id);
            if (user == names.end()) return std::unexpected(GetKeyInfoError(GetKeyInfoErrorKind::SharedUserUnknown));
            record.shared_users.push_back(user->second);
        }
        record.info_nibble = result->info_nibble;
        record.info_byte = result->info_byte;
        entries.emplace_back(std::move(record));
    }
    return entries;
}

// With counts {5: 1} in the first and {5: 1, 9: 1} in the second, the result is {5: 2, 9: 1}: a
// node missing from the first starts at zero.
KeyInfoRecord merge_key_records(KeyInfoRecord first, const KeyInfoRecord& second) {
    for (const auto& [node, count] : second.node_counts) first.node_counts[node] += count;
    for (const auto& user : second.shared_users) {
        if (std::find(first.shared_users.begin(), first.shared_users.end(), user) == first.shared_users.end()) {
            first.shared_users.push_back(user);
        }
    }
    return first;
}

KeyInfoEntries combine_key_records(KeyInfoEntries first, const KeyInfoEntries& second) {
    const std::size_t n = std::min(first.size(), second.size());
    first.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!second[i]) continue;
        // An entry empty on both sides stays empty, since the second's is skipped before this
        // point; only two filled entries are merged.
        if (!first[i]) {
            first[i] = second[i];
        } else {
            // The record is moved into the parameter before the result is assigned back, so the
            // entry is never read after the move.
            first[i] = merge_key_records(std::move(*first[i]), *second[i]);
        }
    }
    return first;
}

}  // namespace velmora::session
