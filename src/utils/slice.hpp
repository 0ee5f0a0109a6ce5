#pragma once
// Views over memory handed over as pointer and count (operating-system and ABI buffers).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "utils/inner_error.hpp"

namespace velmora::utils {

inline constexpr const char* kSliceLogTarget = "velmora_utils::slice";

class SliceFromRawError final : public Error {
public:
    enum class Kind : std::uint8_t { InvalidLengthForNullPointer, TooManyItems };

    [[nodiscard]] static SliceFromRawError invalid_length_for_null_pointer(std::size_t len) noexcept {
        return SliceFromRawError(Kind::InvalidLengthForNullPointer, len, 0);
    }
    [[nodiscard]] static SliceFromRawError too_many_items(std::size_t found, std::size_t max) noexcept {
        return SliceFromRawError(Kind::TooManyItems, found, max);
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The length given with the null pointer, or the count found.
    [[nodiscard]] std::size_t found() const noexcept { return found_; }
    // TooManyItems: the largest allowed count.
    [[nodiscard]] std::size_t max() const noexcept { return max_; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    bool operator==(const SliceFromRawError& o) const noexcept {
        return kind_ == o.kind_ && found_ == o.found_ && max_ == o.max_;
    }

private:
    SliceFromRawError(Kind kind, std::size_t found, std::size_t max) noexcept : kind_(kind), found_(found), max_(max) {}

    Kind kind_;
    std::size_t found_;
    std::size_t max_;
};

// Largest element count whose byte size fits a signed machine word.
template <class T>
inline constexpr std::size_t kMaxSliceItems = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);

// A view of count elements at p, nothing copied. A null pointer with count 0 is the empty
// view; with any other count it is refused, as is a count beyond kMaxSliceItems<T>.
template <class T>
[[nodiscard]] std::expected<std::span<T>, SliceFromRawError> slice_from_raw_parts_mut_checked(T* p, std::size_t count) {
    if (p == nullptr) {
        if (count == 0) return std::span<T>();
        platform::log(platform::LogLevel::debug, kSliceLogTarget, "Null pointer but length is {}.", count);
        return std::unexpected(SliceFromRawError::invalid_length_for_null_pointer(count));
    }
    if (count > kMaxSliceItems<T>) {
        return std::unexpected(SliceFromRawError::too_many_items(count, kMaxSliceItems<T>));
    }
    platform::log(platform::LogLevel::trace, kSliceLogTarget, "Extracting from raw parts");
    return std::span<T>(p, count);
}

template <class T>
[[nodiscard]] std::expected<std::span<const T>, SliceFromRawError> slice_from_raw_parts_checked(const T* p, std::size_t count) {
    auto view = slice_from_raw_parts_mut_checked(p, count);
    if (!view) return std::unexpected(view.error());
    return std::span<const T>(*view);
}

}  // namespace velmora::utils
