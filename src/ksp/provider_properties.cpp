/*
 * Answers reads and writes of a provider handle's named properties. Both entry points check their
 * arguments in a fixed order, and that order decides which error a call with several mistakes
 * gets. A read builds the complete value as bytes first, then reports its size and copies it if a
 * large enough buffer was given. A write accepts the use context alone, converts it from UTF-16 to
 * UTF-8 and stores it in the context's entry, where a later read finds it.
 */
#include "ksp/provider_properties.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/log_safe.hpp"
#include "ksp/export_error.hpp"
#include "ksp/handles.hpp"
#include "platform/log.hpp"

namespace velmora::ksp {

namespace {

// set_provider_property copies the caller's bytes straight into char16_t units, which is right
// only on a little-endian machine. The read side splits its values with shifts and does not depend
// on this.
static_assert(std::endian::native == std::endian::little, "property values are copied as little-endian units");

// One row for each ProviderPropertyError::Kind, in the enumerators' order; the assertion below
// compares the count but cannot see two rows swapped.
constexpr std::array<StatusRow, 8> kProviderPropertyRows{{
    {"NullArgument", platform::NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"Utf16Error", platform::NTE_FAIL, StatusFrom::Row},
    {"InvalidProviderHandle", platform::NTE_INVALID_HANDLE, StatusFrom::Row},
    {"InvalidFlags", platform::NTE_BAD_FLAGS, StatusFrom::Row},
    {"PropertyNameTooLong", platform::NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"UnsupportedProperty", platform::NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"BufferTooSmall", platform::NTE_BUFFER_TOO_SMALL, StatusFrom::Row},
    {"InvalidValue", platform::NTE_INVALID_PARAMETER, StatusFrom::Row},
}};
static_assert(kProviderPropertyRows.size() == static_cast<std::size_t>(ProviderPropertyError::Kind::InvalidValue) + 1);

constexpr std::string_view kGetPropertyTarget = "velmora_ksp::velmora_ksp::provider::get_provider_property";
constexpr std::string_view kSetPropertyTarget = "velmora_ksp::velmora_ksp::provider::set_provider_property";
// Shared by the read and the write, so the two cannot drift apart in spelling.
constexpr std::string_view kUseContextName = "Use Context";

// Lowest byte first: 0x00010203 becomes 03 02 01 00. The value is always four bytes long.
std::vector<std::uint8_t> le_word(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}

// Each UTF-16 unit gives two bytes, low one first, so 'V' (U+0056) becomes 56 00. The size
// reported to the caller therefore counts bytes, not characters.
std::vector<std::uint8_t> wide_bytes(std::string_view text) {
    const std::u16string units = utils::str_to_wide_nul(text);
    std::vector<std::uint8_t> out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

}  // namespace

ProviderPropertyError ProviderPropertyError::null_argument(std::string parameter) {
    ProviderPropertyError e(Kind::NullArgument);
    e.text_ = std::move(parameter);
    return e;
}

ProviderPropertyError ProviderPropertyError::utf16_error(utils::WideStringError w) {
    ProviderPropertyError e(Kind::Utf16Error);
    e.wide_ = std::move(w);
    return e;
}

ProviderPropertyError ProviderPropertyError::invalid_flags(std::uint32_t flags) {
    ProviderPropertyError e(Kind::InvalidFlags);
    e.first_ = flags;
    return e;
}

// Keeps the limit next to the length, so the text can show both numbers.
ProviderPropertyError ProviderPropertyError::property_name_too_long(std::uint64_t length) {
    ProviderPropertyError e(Kind::PropertyNameTooLong);
    e.first_ = length;
    e.second_ = platform::NCRYPT_MAX_PROPERTY_NAME;
    return e;
}

ProviderPropertyError ProviderPropertyError::unsupported_property(std::string name) {
    ProviderPropertyError e(Kind::UnsupportedProperty);
    e.text_ = std::move(name);
    return e;
}

// first_ is the caller's size and second_ the required one; display and debug print them in that
// order.
ProviderPropertyError ProviderPropertyError::buffer_too_small(std::uint32_t given, std::uint32_t needed) {
    ProviderPropertyError e(Kind::BufferTooSmall);
    e.first_ = given;
    e.second_ = needed;
    return e;
}

// Serves both a bad byte count and a missing terminator. It records the size alone, so the value
// itself does not appear in the error text.
ProviderPropertyError ProviderPropertyError::invalid_value(std::uint32_t bytes) {
    ProviderPropertyError e(Kind::InvalidValue);
    e.first_ = bytes;
    return e;
}

std::string ProviderPropertyError::display() const {
    switch (kind_) {
        case Kind::NullArgument: return fmt::format("Argument expected to be non-null: {}", text_);
        case Kind::Utf16Error: return wide_ ? wide_->display() : std::string();
        case Kind::InvalidProviderHandle: return "Invalid Provider Handle";
        case Kind::InvalidFlags: return fmt::format("Invalid Flags: {}", first_);
        case Kind::PropertyNameTooLong: return fmt::format("Property name length {} greater than max length {}", first_, second_);
        case Kind::UnsupportedProperty: return fmt::format("The provider property name {} is not supported", text_);
        case Kind::BufferTooSmall:
            return fmt::format("The provider buffer is length {} but the requested property is length {}", first_, second_);
        case Kind::InvalidValue:
            return fmt::format("The provider property value of {} bytes is not a zero-terminated UTF-16 text", first_);
    }
    return {};
}

std::string ProviderPropertyError::debug() const {
    switch (kind_) {
        case Kind::NullArgument: return fmt::format("NullArgument(\"{}\")", text_);
        case Kind::Utf16Error: return fmt::format("Utf16Error({})", wide_ ? wide_->debug() : "");
        case Kind::InvalidProviderHandle: return "InvalidProviderHandle";
        case Kind::InvalidFlags: return fmt::format("InvalidFlags({})", first_);
        case Kind::PropertyNameTooLong: return fmt::format("PropertyNameTooLong({}, {})", first_, second_);
        case Kind::UnsupportedProperty: return fmt::format("UnsupportedProperty(\"{}\")", text_);
        case Kind::BufferTooSmall: return fmt::format("BufferTooSmall({}, {})", first_, second_);
        case Kind::InvalidValue: return fmt::format("InvalidValue({})", first_);
    }
    return {};
}

platform::SECURITY_STATUS ProviderPropertyError::status() const noexcept {
    return status_row(kProviderPropertyRows, kind_).status;
}

// A null output is a size query: the call succeeds after writing *result_size. Errors found before
// the value is built leave *result_size untouched.
std::expected<void, ProviderPropertyError> get_provider_property(KspContext& context, std::uint64_t provider,
                                                                 const char16_t* property, std::uint8_t* output,
                                                                 std::uint32_t output_size, std::uint32_t* result_size,
                                                                 std::uint32_t flags) {
    using E = ProviderPropertyError;
    if (property == nullptr) return std::unexpected(E::null_argument("pszProperty"));
    // Relies on the null test just above, because the returned optional is dereferenced unchecked.
    const std::size_t length = *utils::optional_wide_len(property);
    auto name = utils::pcwstr_to_string(property);
    // A name that is not text matches no property, whatever else is wrong.
    if (!name) return std::unexpected(E::unsupported_property({}));
    if (result_size == nullptr) return std::unexpected(E::null_argument("pcbResult"));
    // Done before the length and flag tests, so a bad handle is reported ahead of either. Whatever
    // the look-up's own error was, the caller gets InvalidProviderHandle.
    if (!context.validate_provider(provider)) return std::unexpected(E::invalid_provider_handle());
    // A name exactly at the limit passes. The test also precedes the trace line, which bounds how
    // much of a caller's name is logged.
    if (length > platform::NCRYPT_MAX_PROPERTY_NAME) return std::unexpected(E::property_name_too_long(length));
    platform::log(platform::LogLevel::trace, kGetPropertyTarget, "Get provider property: {}", config::log_safe(*name));
    platform::log(platform::LogLevel::trace, kGetPropertyTarget, "Flags: {}", hex_word(flags));
    // The silent flag is accepted and has no further effect here; any other bit fails the call,
    // even when the silent flag is set too.
    if ((flags & ~platform::NCRYPT_SILENT_FLAG) != 0) return std::unexpected(E::invalid_flags(flags));

    std::vector<std::uint8_t> value;
    if (*name == "Name") {
        auto text = context.provider_name(provider);
        // A look-up of its own, after validate_provider has released the table, so a close on
        // another thread in between can still make it fail.
        if (!text) return std::unexpected(E::invalid_provider_handle());
        value = wide_bytes(*text);
    } else if (*name == "Impl Type") {
        value = le_word(kProviderImplType);
    } else if (*name == "Version") {
        value = le_word(kProviderVersion);
    } else if (*name == "Max Name Length") {
        value = le_word(kProviderMaxNameLength);
    } else if (*name == "Security Descr Support") {
        value = le_word(kProviderSecurityDescrSupport);
    } else if (*name == kUseContextName) {
        auto use = context.use_context(provider);
        if (!use) return std::unexpected(E::invalid_provider_handle());
        // Two layers: the expected fails for a bad handle, while an empty optional means no use
        // context is set. The latter is a success of size 0 that leaves output untouched.
        if (!*use) {
            *result_size = 0;
            return {};
        }
        value = wide_bytes(**use);
    } else {
        return std::unexpected(E::unsupported_property(std::move(*name)));
    }

    const auto size = static_cast<std::uint32_t>(value.size());
    *result_size = size;
    // The size has to be stored before this return and the next one, as both a size query and a
    // caller with a short buffer learn the needed length from it.
    if (output == nullptr) return {};
    // With output_size 2 for the four-byte "Impl Type", *result_size is 4, the error is
    // BufferTooSmall(2, 4) and nothing is copied. A larger buffer is fine; the bytes past size
    // stay as they were.
    if (output_size < size) return std::unexpected(E::buffer_too_small(output_size, size));
    std::memcpy(output, value.data(), size);
    return {};
}

// Nothing is stored until the last call, so a refused write leaves the earlier use context in
// place.
std::expected<void, ProviderPropertyError> set_provider_property(KspContext& context, std::uint64_t provider,
                                                                 const char16_t* property, const std::uint8_t* input,
                                                                 std::uint32_t input_size, std::uint32_t flags) {
    using E = ProviderPropertyError;
    // The handle comes first here, whereas the read looks at the property name before it.
    if (!context.validate_provider(provider)) return std::unexpected(E::invalid_provider_handle());
    if (property == nullptr) return std::unexpected(E::null_argument("pszProperty"));
    const std::size_t length = *utils::optional_wide_len(property);
    // Tested before the conversion, so a name that is both too long and malformed is reported as
    // too long; the read reports that one as unsupported.
    if (length > platform::NCRYPT_MAX_PROPERTY_NAME) return std::unexpected(E::property_name_too_long(length));
    auto name = utils::pcwstr_to_string(property);
    // Malformed names differ from the read as well: this returns the conversion error, with status
    // NTE_FAIL instead of NTE_NOT_SUPPORTED.
    if (!name) return std::unexpected(E::utf16_error(name.error()));
    platform::log(platform::LogLevel::trace, kSetPropertyTarget, "Set provider property: {}", config::log_safe(*name));
    if (input == nullptr) return std::unexpected(E::null_argument("pbInput"));
    platform::log(platform::LogLevel::trace, kSetPropertyTarget, "Flags: {}", hex_word(flags));
    if ((flags & ~platform::NCRYPT_SILENT_FLAG) != 0) return std::unexpected(E::invalid_flags(flags));
    // Properties that can be read, such as "Name" or "Version", are refused here too, with the
    // same error as an unknown name.
    if (*name != kUseContextName) return std::unexpected(E::unsupported_property(std::move(*name)));

    // Only a whole text with its terminating unit is taken: a shorter, odd or unterminated
    // value would otherwise lose or invent characters.
    if (input_size < 2 || input_size % 2 != 0) return std::unexpected(E::invalid_value(input_size));
    // For the six bytes 41 00 42 00 00 00 this makes three units: 'A', 'B' and the terminator.
    // Copying into an own buffer also means input need not be aligned for char16_t.
    std::u16string units(input_size / 2, u'\0');
    std::memcpy(units.data(), input, input_size);
    // back() needs at least one unit, which the minimum of two bytes guarantees.
    if (units.back() != u'\0') return std::unexpected(E::invalid_value(input_size));
    // The terminator must not become part of the stored text. A value of just the terminator
    // leaves an empty text, which is still set, unlike a context that was never written.
    units.pop_back();
    auto text = utils::utf16_to_utf8(units);
    // Fails on units that are not valid UTF-16, such as an unpaired surrogate.
    if (!text) return std::unexpected(E::utf16_error(utils::WideStringError::utf16_error(text.error())));
    // The handle may have been closed since the first check, so the result is tested again.
    if (!context.set_use_context(provider, std::move(*text))) return std::unexpected(E::invalid_provider_handle());
    return {};
}

}  // namespace velmora::ksp
