#pragma once
// Request builders that ask an HSM for object handles: find objects by an attribute
// template, find one object by its handle, and list all keys. Each takes its command's
// argument record, fills the caller's AssembledRequest and returns its BuildResult.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpFindObjects = 0xCD;
inline constexpr std::uint16_t kOpFindObjectsByHandle = 0xBF;
inline constexpr std::uint16_t kOpFindAllKeys = 0xCE;

inline constexpr std::size_t kSearchRecordSize = 20;
inline constexpr std::size_t kTemplatePrefixSize = 12;
inline constexpr std::size_t kFindResponseRecordSize = 24;
inline constexpr std::uint32_t kMaxTemplateLength = 8192;
// Largest start value of find all keys, plus one.
inline constexpr std::uint32_t kFindAllKeysStartLimit = 102400;
inline constexpr std::uint32_t kFindAllKeysMaxCount = 980;
// Each listed key: an 8-byte handle and one byte.
inline constexpr std::size_t kFindAllKeysEntrySize = 9;

inline constexpr ReturnCode kSearchTemplateRefused = 0x4000008B;
inline constexpr ReturnCode kReservedLabel = 0x40000231;
inline constexpr ReturnCode kUnknownSearchOpcode = 0x40000112;

// Unset values of the search criteria.
inline constexpr std::uint32_t kAnyClass = 0xFFFFFFFF;
inline constexpr std::uint32_t kAnyKeyType = 0xFFFFFFFF;
inline constexpr std::uint8_t kAnyToken = 0xFF;

// The 12-byte prefix in front of a template: u32 0, attribute count, length + 12.
[[nodiscard]] std::vector<std::uint8_t> template_prefix(std::uint32_t attribute_count, std::uint32_t template_length);

// Find objects (0xCD). The template is checked for searching (which counts its
// attributes); the handle count is required and says how many handles the answer may
// carry (0 asks for a 256-byte list). `op_ctx`, when given, travels in the header.
struct FindObjectsArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t node_value = 0;
    std::uint32_t start_value = 0;
    std::optional<std::span<const std::uint8_t>> search_template{};
    std::optional<std::uint32_t> handle_count{};
    std::optional<std::uint64_t> op_ctx{};
};
[[nodiscard]] BuildResult build_find_objects_request(const FindObjectsArgs& args, AssembledRequest& result);

// What a search by handle restricts the result to; unset values are the kAny* constants.
struct SearchCriteria {
    std::uint32_t object_class = kAnyClass;
    std::uint32_t key_type = kAnyKeyType;
    std::uint8_t token = kAnyToken;
    // Sessions that may see a session object (masked in place when written).
    std::optional<std::span<std::uint32_t>> sessions{};
    std::optional<std::span<const std::uint16_t>> share_users{};
    std::uint32_t m_value = 0;
    std::span<const std::uint8_t> id{};
    std::span<const std::uint8_t> label{};
    std::span<const std::uint8_t> modulus{};
};

struct SearchTemplate {
    std::vector<std::uint8_t> bytes;
    std::uint32_t attribute_count = 0;
};

// The search template of the criteria, or nothing when they cannot be expressed (class
// and key type disagree, more than 8 share users, more than 4096 bytes).
[[nodiscard]] std::optional<SearchTemplate> build_search_template(SearchCriteria& criteria);

// Find objects by handle (0xBF): the low 32 bits of the handle as start value and a
// template built from the criteria. `handle_count` (none: 0) says how many handles the
// answer may carry.
struct FindObjectsByHandleArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t node_value = 0;
    std::uint64_t handle = 0;
    SearchCriteria criteria{};
    std::optional<std::uint32_t> handle_count{};
};
[[nodiscard]] BuildResult build_find_objects_by_handle_request(const FindObjectsByHandleArgs& args,
                                                               AssembledRequest& result);

// Find all keys (`opcode`, 0xCE from the codec). The count is required; above 980 it is
// lowered to 980 in place.
struct FindAllKeysArgs {
    std::uint32_t session_handle = 0;
    std::uint16_t opcode = kOpFindAllKeys;
    std::uint32_t start_value = 0;
    std::uint16_t second_value = 0;
    std::uint32_t* count = nullptr;
    // The command's reserved last argument: a caller that gives one is refused (0x81).
    bool with_reserved_argument = false;
};
[[nodiscard]] BuildResult build_find_all_keys_request(const FindAllKeysArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
