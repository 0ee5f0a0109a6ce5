#pragma once
// One page of a key search: the handles its parser reads and the number of keys the answer
// says it holds. A search that must not return a cut list compares the two.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

// The count after the answer's response header; nothing when the answer is too short.
[[nodiscard]] std::optional<std::uint32_t> find_answer_reported_count(const marshaling::HsmResponse& response) noexcept;

struct FoundPage {
    std::optional<std::uint32_t> reported;
    std::vector<std::uint64_t> handles;
    friend bool operator==(const FoundPage&, const FoundPage&) = default;
};

// The find-all-keys and find-objects parsers with the count the answer reports.
[[nodiscard]] std::expected<FoundPage, core::FirmwareError> process_find_all_keys_page(marshaling::HsmResponse response);
[[nodiscard]] std::expected<FoundPage, core::FirmwareError> process_find_objects_page(marshaling::HsmResponse response,
                                                                                      std::uint64_t max_handles);

}  // namespace velmora::codec
