#include "utils/conversion.hpp"

#include <fmt/format.h>

#include "utils/format.hpp"
#include "utils/utf16.hpp"

namespace velmora::utils {

std::string ConversionError::display() const {
    switch (kind_) {
        case Kind::EmptySlice: return "Empty slice is not allowed.";
        case Kind::InvalidLengthOfSlice:
            return fmt::format("Invalid length of slice. Expect {} bytes, but got {} bytes.", a_, b_);
        case Kind::BadAlignment: return fmt::format("Bad alignment, expect alignment of {}.", a_);
        case Kind::SizeOfTypeTooLarge: return fmt::format("Size of type {} is larger than isize::MAX: {}", name_, a_);
        case Kind::UndersizedSlice: return "Slice too short for given variable length type";
        case Kind::InvalidUTF8: return "Bytes are invalid UTF8";
        case Kind::InvalidEnumValue: return fmt::format("Invalid numerical value of {} for enum {}", a_, name_);
        case Kind::IntConversionError: return "Invalid integer conversion";
        case Kind::InvalidBool: return fmt::format("Invalid byte pattern for boolean value: {}", a_);
        case Kind::UnexpectedValue:
            return fmt::format("Found an unexpected value when converting types: {}", inner_->get().display());
    }
    return {};
}

std::string ConversionError::debug() const {
    switch (kind_) {
        case Kind::EmptySlice: return "EmptySlice";
        case Kind::InvalidLengthOfSlice: return debug_variant("InvalidLengthOfSlice", a_, b_);
        case Kind::BadAlignment: return debug_variant("BadAlignment", a_);
        case Kind::SizeOfTypeTooLarge: return debug_variant("SizeOfTypeTooLarge", name_, a_);
        case Kind::UndersizedSlice: return "UndersizedSlice";
        case Kind::InvalidUTF8: return "InvalidUTF8";
        case Kind::InvalidEnumValue: return debug_variant("InvalidEnumValue", a_, name_);
        case Kind::IntConversionError: return "IntConversionError";
        case Kind::InvalidBool: return debug_variant("InvalidBool", a_);
        case Kind::UnexpectedValue: return DebugTuple("UnexpectedValue").field_raw(inner_->get().debug()).finish();
    }
    return {};
}

std::expected<bool, ConversionError> read_bool(ByteCursor& cursor) {
    const auto byte = cursor.read_u8();
    if (!byte) return std::unexpected(byte.error());
    switch (*byte) {
        case 0: return false;
        case 1: return true;
        default: return std::unexpected(ConversionError::invalid_bool(*byte));
    }
}

std::span<const std::uint8_t> trim_trailing_zeros(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    return bytes.first(end);
}

std::expected<std::string, ConversionError> utf8_from_bytes(std::span<const std::uint8_t> bytes) {
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(text)) return std::unexpected(ConversionError::invalid_utf8());
    return text;
}

}  // namespace velmora::utils
