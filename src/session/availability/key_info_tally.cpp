#include "session/availability/key_info_tally.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace {

QuorumTally tally_quorum_value(std::uint8_t value) {
    if (value == 0) return {};
    return {QuorumAgreement::Agreed, value};
}

QuorumTally merge_quorum(QuorumTally a, QuorumTally b) {
    if (a.state == QuorumAgreement::NotReported && b.state == QuorumAgreement::NotReported) return a;
    const std::uint8_t largest = std::max(a.value, b.value);
    if (a.state == QuorumAgreement::Agreed && b.state == QuorumAgreement::Agreed && a.value == b.value) return a;
    return {QuorumAgreement::Disagreed, largest};
}

void add_name_counts(NameCounts& into, const NameCounts& more) {
    for (const auto& [name, count] : more) {
        const auto at = std::find_if(into.begin(), into.end(), [&](const auto& e) { return e.first == name; });
        if (at == into.end()) {
            into.emplace_back(name, count);
        } else {
            at->second += count;
        }
    }
}

std::uint8_t flag_for(std::uint64_t count, std::uint64_t expected, std::uint8_t marker) {
    return count == expected ? 0 : marker;
}

std::vector<std::pair<std::string, std::uint8_t>> flagged_names(const NameCounts& counts, std::uint64_t expected,
                                                                std::uint8_t marker) {
    std::vector<std::pair<std::string, std::uint8_t>> out;
    out.reserve(counts.size());
    for (const auto& [name, count] : counts) out.emplace_back(name, flag_for(count, expected, marker));
    return out;
}

std::optional<std::uint8_t> agreed_value(const QuorumTally& tally, std::string_view which) {
    switch (tally.state) {
        case QuorumAgreement::Agreed: return tally.value;
        case QuorumAgreement::Disagreed:
            platform::log(LogLevel::warn, kKeyInfoTallyLogTarget, "{} key quorum value is inconsistent. Maximum value found: {}",
                          which, tally.value);
            return std::nullopt;
        case QuorumAgreement::NotReported: break;
    }
    return std::nullopt;
}

}  // namespace

KeyInfoTally key_info_tally(const KeyInfoRecord& record, std::uint8_t marker) {
    KeyInfoTally tally;
    tally.owner_counts.emplace_back(record.owner, 1);
    // One answer counts a user once, however often it lists the name.
    for (const auto& user : record.shared_users) {
        const auto listed = std::ranges::any_of(tally.shared_user_counts, [&](const auto& e) { return e.first == user; });
        if (!listed) tally.shared_user_counts.emplace_back(user, 1);
    }
    for (const auto& [id, count] : record.node_counts) tally.id_counts[id] = 1;
    tally.answer_count = 1;
    tally.manage_key_quorum = tally_quorum_value(record.info_nibble);
    tally.use_key_quorum = tally_quorum_value(record.info_byte);
    tally.marker = marker;
    return tally;
}

KeyInfoTally merge_key_info_tally(KeyInfoTally first, const KeyInfoTally& second) {
    add_name_counts(first.owner_counts, second.owner_counts);
    add_name_counts(first.shared_user_counts, second.shared_user_counts);
    for (const auto& [id, count] : second.id_counts) first.id_counts[id] += count;
    first.answer_count += second.answer_count;
    first.manage_key_quorum = merge_quorum(first.manage_key_quorum, second.manage_key_quorum);
    first.use_key_quorum = merge_quorum(first.use_key_quorum, second.use_key_quorum);
    return first;
}

std::expected<std::vector<KeyInfo>, GetKeyInfoError> finalize_key_info(std::vector<std::optional<KeyInfoTally>> tallies,
                                                                       std::uint64_t expected_answers) {
    std::vector<KeyInfo> records;
    records.reserve(tallies.size());
    for (auto& slot : tallies) {
        if (!slot) return std::unexpected(GetKeyInfoError(GetKeyInfoErrorKind::NoKeyFound));
        const KeyInfoTally& t = *slot;
        KeyInfo info;
        for (const auto& [id, count] : t.id_counts) info.ids.emplace_back(id, flag_for(count, expected_answers, t.marker));
        info.owners = flagged_names(t.owner_counts, expected_answers, t.marker);
        info.shared_users = flagged_names(t.shared_user_counts, expected_answers, t.marker);
        info.manage_key_quorum_value = agreed_value(t.manage_key_quorum, "Manage");
        info.use_key_quorum_value = agreed_value(t.use_key_quorum, "Use");
        if (t.marker != 0) info.on_all_hsms = t.answer_count == expected_answers;
        records.push_back(std::move(info));
    }
    return records;
}

bool key_info_consistent(const KeyInfo& info) noexcept {
    const auto flagged = [](const auto& entries) {
        return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.second != 0; });
    };
    return info.on_all_hsms.value_or(true) && !flagged(info.ids) && !flagged(info.owners) &&
           !flagged(info.shared_users);
}

}  // namespace velmora::session
