#pragma once
// The key information of several HSMs folded into one record per key: every answer
// becomes a tally, tallies of one key add up, and the sum is turned into flags against
// the number of HSMs asked. An entry not every HSM reported carries the flow's marker as
// its flag; a quorum value is reported only when every answer gave the same one.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/records/key_operation_errors.hpp"
#include "session/records/record_collection.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyInfoTallyLogTarget = "velmora_provider::ark1::session::key_info";

// The flag of an entry that some HSM did not report.
inline constexpr std::uint8_t kKeyInfoNotEverywhere = 1;

// How the answers stand on one quorum value.
enum class QuorumAgreement : std::uint8_t { Agreed = 0, Disagreed = 1, NotReported = 2 };
struct QuorumTally {
    QuorumAgreement state = QuorumAgreement::NotReported;
    std::uint8_t value = 0;  // Agreed: the value; Disagreed: the largest seen
    friend bool operator==(const QuorumTally&, const QuorumTally&) = default;
};

using NameCounts = std::vector<std::pair<std::string, std::uint64_t>>;

struct KeyInfoTally {
    NameCounts owner_counts;
    NameCounts shared_user_counts;
    std::map<std::uint32_t, std::uint64_t> id_counts;
    std::uint64_t answer_count = 0;
    QuorumTally manage_key_quorum;
    QuorumTally use_key_quorum;
    std::uint8_t marker = 0;
    friend bool operator==(const KeyInfoTally&, const KeyInfoTally&) = default;
};

// What the cluster knows of one key.
struct KeyInfo {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> ids;  // node ids holding the key
    std::vector<std::pair<std::string, std::uint8_t>> owners;
    std::vector<std::pair<std::string, std::uint8_t>> shared_users;
    std::optional<std::uint8_t> manage_key_quorum_value;
    std::optional<std::uint8_t> use_key_quorum_value;
    std::optional<bool> on_all_hsms;  // absent when the marker is 0
    friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

// One HSM's answer: its ids, owner and shared users once each. The answer carries the
// manage-key quorum value in its low nibble and the use-key quorum value in its last
// byte; 0 is no value.
[[nodiscard]] KeyInfoTally key_info_tally(const KeyInfoRecord& record, std::uint8_t marker);

// Counts of equal names and ids add up (new ones join at the end), answers add up, the
// quorum states combine and the first tally's marker stays. A value only some answers
// gave is a disagreement.
[[nodiscard]] KeyInfoTally merge_key_info_tally(KeyInfoTally first, const KeyInfoTally& second);

// One record per slot, in order. An empty slot: NoKeyFound. Quorum values the answers
// disagree on are left out with a WARN line naming the largest.
[[nodiscard]] std::expected<std::vector<KeyInfo>, session::GetKeyInfoError> finalize_key_info(
    std::vector<std::optional<KeyInfoTally>> tallies, std::uint64_t expected_answers);

// Every HSM asked holds the key and every entry was reported by all of them.
[[nodiscard]] bool key_info_consistent(const KeyInfo& info) noexcept;

}  // namespace velmora::session
