#include "utils/slice.hpp"

#include <fmt/format.h>

#include "utils/format.hpp"

namespace velmora::utils {

std::string SliceFromRawError::display() const {
    switch (kind_) {
        case Kind::InvalidLengthForNullPointer:
            return fmt::format("Length for null pointer is expected to be 0. Found `{}`", found_);
        case Kind::TooManyItems:
            return fmt::format("Expected number of items to be less than `{}`. Found `{}`", max_, found_);
    }
    return {};
}

std::string SliceFromRawError::debug() const {
    switch (kind_) {
        case Kind::InvalidLengthForNullPointer: return debug_variant("InvalidLengthForNullPointer", found_);
        case Kind::TooManyItems: return debug_variant("TooManyItems", found_, max_);
    }
    return {};
}

std::optional<std::vector<std::uint8_t>> vec_from_raw_parts_checked(std::uint8_t* p, std::size_t length,
                                                                     std::size_t capacity) {
    if (capacity < length) {
        platform::log(platform::LogLevel::err, kSliceLogTarget, "vector capacity {} is less than length {}", capacity,
                      length);
        return std::nullopt;
    }
    if (p != nullptr) {
        std::vector<std::uint8_t> out(p, p + length);
        std::free(p);
        return out;
    }
    if (capacity == 0) return std::vector<std::uint8_t>();
    platform::log(platform::LogLevel::err, kSliceLogTarget, "Vector capacity {} must be zero when ptr is null", capacity);
    return std::nullopt;
}

}  // namespace velmora::utils
