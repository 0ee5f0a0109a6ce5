#include "ksp/handles.hpp"

#include <fmt/format.h>

namespace velmora::ksp {

std::string HandleRangeError::display() const { return fmt::format("Handle 0x{:X} is out of range", index_); }

std::string HandleRangeError::debug() const { return fmt::format("HandleRangeError({})", index_); }

std::expected<std::uint64_t, HandleRangeError> make_ksp_handle(std::uint8_t kind, std::uint64_t index) {
    if (index > kMaxHandleIndex) return std::unexpected(HandleRangeError(index));
    return (static_cast<std::uint64_t>(kind & 0xF) << 60) | index;
}

std::string hex_word(std::uint64_t value) { return fmt::format("0x{:08X}", value); }

}  // namespace velmora::ksp
