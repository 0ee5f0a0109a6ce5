#pragma once
// Provider and key handle values: the kind in bits 63 to 60, an index from 1 below it.
// A handle is only a lookup key into the tables; it is never dereferenced.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/inner_error.hpp"

namespace velmora::ksp {

inline constexpr std::uint8_t kKeyHandleKind = 1;
inline constexpr std::uint8_t kProviderHandleKind = 2;
inline constexpr std::uint64_t kMaxHandleIndex = (std::uint64_t{1} << 60) - 1;

// An index that does not fit below the kind bits.
class HandleRangeError final : public core::VelmoraInnerError {
public:
    explicit HandleRangeError(std::uint64_t index) noexcept : index_(index) {}
    [[nodiscard]] std::uint64_t index() const noexcept { return index_; }
    [[nodiscard]] std::string display() const override;  // "Handle 0x1000000000000000 is out of range"
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<HandleRangeError>(*this);
    }

private:
    std::uint64_t index_;
};

[[nodiscard]] std::expected<std::uint64_t, HandleRangeError> make_ksp_handle(std::uint8_t kind, std::uint64_t index);

[[nodiscard]] constexpr std::uint8_t handle_kind(std::uint64_t handle) noexcept {
    return static_cast<std::uint8_t>(handle >> 60);
}

// "0x" and at least eight upper-case hexadecimal digits, as trace lines show flags and key handles.
[[nodiscard]] std::string hex_word(std::uint64_t value);

}  // namespace velmora::ksp
