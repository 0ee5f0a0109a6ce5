#pragma once
// Checked conversions of raw bytes into typed values, and the error they share.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "utils/inner_error.hpp"

namespace velmora::utils {

class ConversionError final : public VelmoraInnerError {
public:
    enum class Kind : std::uint8_t {
        EmptySlice,
        InvalidLengthOfSlice,
        BadAlignment,
        SizeOfTypeTooLarge,
        UndersizedSlice,
        InvalidUTF8,
        InvalidEnumValue,
        IntConversionError,
        InvalidBool,
        UnexpectedValue,
    };

    [[nodiscard]] static ConversionError empty_slice() { return ConversionError(Kind::EmptySlice); }
    [[nodiscard]] static ConversionError invalid_length_of_slice(std::size_t expected, std::size_t actual) {
        ConversionError e(Kind::InvalidLengthOfSlice);
        e.a_ = expected;
        e.b_ = actual;
        return e;
    }
    [[nodiscard]] static ConversionError bad_alignment(std::size_t alignment) {
        ConversionError e(Kind::BadAlignment);
        e.a_ = alignment;
        return e;
    }
    [[nodiscard]] static ConversionError size_of_type_too_large(std::string type_name, std::size_t size) {
        ConversionError e(Kind::SizeOfTypeTooLarge);
        e.name_ = std::move(type_name);
        e.a_ = size;
        return e;
    }
    [[nodiscard]] static ConversionError undersized_slice() { return ConversionError(Kind::UndersizedSlice); }
    [[nodiscard]] static ConversionError invalid_utf8() { return ConversionError(Kind::InvalidUTF8); }
    [[nodiscard]] static ConversionError invalid_enum_value(std::uint64_t value, std::string enum_name) {
        ConversionError e(Kind::InvalidEnumValue);
        e.a_ = value;
        e.name_ = std::move(enum_name);
        return e;
    }
    [[nodiscard]] static ConversionError int_conversion_error() { return ConversionError(Kind::IntConversionError); }
    [[nodiscard]] static ConversionError invalid_bool(std::uint8_t byte) {
        ConversionError e(Kind::InvalidBool);
        e.a_ = byte;
        return e;
    }
    [[nodiscard]] static ConversionError unexpected_value(InnerErrorBox inner) {
        ConversionError e(Kind::UnexpectedValue);
        e.inner_.emplace(std::move(inner));
        return e;
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // InvalidLengthOfSlice: expected and actual length.
    [[nodiscard]] std::size_t expected_len() const noexcept { return static_cast<std::size_t>(a_); }
    [[nodiscard]] std::size_t actual_len() const noexcept { return static_cast<std::size_t>(b_); }
    // BadAlignment: the required alignment.
    [[nodiscard]] std::size_t alignment() const noexcept { return static_cast<std::size_t>(a_); }
    // SizeOfTypeTooLarge: the size; InvalidEnumValue: the value; InvalidBool: the byte.
    [[nodiscard]] std::uint64_t value() const noexcept { return a_; }
    // SizeOfTypeTooLarge: the type; InvalidEnumValue: the enumeration.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // UnexpectedValue: the wrapped error.
    [[nodiscard]] const InnerErrorBox* inner() const noexcept { return inner_ ? &*inner_ : nullptr; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const Error* source() const noexcept override { return inner_ ? &inner_->get() : nullptr; }
    [[nodiscard]] bool should_track_error_metric() const noexcept override {
        return inner_ ? inner_->get().should_track_error_metric() : false;
    }
    [[nodiscard]] bool is_retryable() const noexcept override { return inner_ ? inner_->get().is_retryable() : false; }
    [[nodiscard]] std::unique_ptr<VelmoraInnerError> clone() const override {
        return std::make_unique<ConversionError>(*this);
    }

private:
    explicit ConversionError(Kind kind) noexcept : kind_(kind) {}

    Kind kind_;
    std::uint64_t a_ = 0;
    std::uint64_t b_ = 0;
    std::string name_;
    std::optional<InnerErrorBox> inner_;
};

// A read position over borrowed bytes. A read past the end fails with UndersizedSlice and
// leaves the cursor at the end.
class ByteCursor {
public:
    explicit ByteCursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
    [[nodiscard]] std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }

    [[nodiscard]] std::expected<std::span<const std::uint8_t>, ConversionError> read_bytes(std::size_t n) {
        if (n > remaining()) {
            pos_ = bytes_.size();
            return std::unexpected(ConversionError::undersized_slice());
        }
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    [[nodiscard]] std::expected<std::uint8_t, ConversionError> read_u8() { return read_int<std::uint8_t>(std::endian::big); }
    [[nodiscard]] std::expected<std::uint16_t, ConversionError> read_u16_be() { return read_int<std::uint16_t>(std::endian::big); }
    [[nodiscard]] std::expected<std::uint16_t, ConversionError> read_u16_le() { return read_int<std::uint16_t>(std::endian::little); }
    [[nodiscard]] std::expected<std::uint32_t, ConversionError> read_u32_be() { return read_int<std::uint32_t>(std::endian::big); }
    [[nodiscard]] std::expected<std::uint32_t, ConversionError> read_u32_le() { return read_int<std::uint32_t>(std::endian::little); }
    [[nodiscard]] std::expected<std::uint64_t, ConversionError> read_u64_be() { return read_int<std::uint64_t>(std::endian::big); }
    [[nodiscard]] std::expected<std::uint64_t, ConversionError> read_u64_le() { return read_int<std::uint64_t>(std::endian::little); }

private:
    template <std::unsigned_integral T>
    std::expected<T, ConversionError> read_int(std::endian order) {
        auto bytes = read_bytes(sizeof(T));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t k = order == std::endian::big ? i : sizeof(T) - 1 - i;
            v = static_cast<T>((static_cast<std::uint64_t>(v) << 8) | (*bytes)[k]);
        }
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// One byte as a boolean: 0 false, 1 true, anything else InvalidBool; at the end UndersizedSlice.
[[nodiscard]] std::expected<bool, ConversionError> read_bool(ByteCursor& cursor);

// The shortest prefix holding every non-zero byte (empty for an all-zero input).
[[nodiscard]] std::span<const std::uint8_t> trim_trailing_zeros(std::span<const std::uint8_t> bytes) noexcept;

// The bytes as text when they are valid UTF-8; otherwise InvalidUTF8.
[[nodiscard]] std::expected<std::string, ConversionError> utf8_from_bytes(std::span<const std::uint8_t> bytes);

// A value converted to another integer type when it fits; otherwise IntConversionError.
template <std::integral To, std::integral From>
[[nodiscard]] std::expected<To, ConversionError> checked_int_cast(From value) {
    if (!std::in_range<To>(value)) return std::unexpected(ConversionError::int_conversion_error());
    return static_cast<To>(value);
}

}  // namespace velmora::utils
