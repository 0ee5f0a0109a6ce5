#pragma once
// Checks of an attribute template before a command that carries one is built: entries
// of big-endian type, big-endian length and value; numbers and flags as decimal text.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

// Validation modes.
inline constexpr std::uint8_t kTemplateModeSearch = 0x40;  // count and duplicate check only
inline constexpr std::uint8_t kTemplateModeGenerate = 0x04;
inline constexpr std::uint8_t kTemplateModeImport = 0x02;
inline constexpr std::uint8_t kTemplateModeUnwrap = 0x20;

// Attribute type numbers the checks name.
namespace attr {
inline constexpr std::uint32_t kClass = 0x000;
inline constexpr std::uint32_t kToken = 0x001;
inline constexpr std::uint32_t kPrivate = 0x002;
inline constexpr std::uint32_t kLabel = 0x003;
inline constexpr std::uint32_t kKeyType = 0x100;
inline constexpr std::uint32_t kSensitive = 0x103;
inline constexpr std::uint32_t kEncrypt = 0x104;
inline constexpr std::uint32_t kDecrypt = 0x105;
inline constexpr std::uint32_t kWrap = 0x106;
inline constexpr std::uint32_t kUnwrap = 0x107;
inline constexpr std::uint32_t kSign = 0x108;
inline constexpr std::uint32_t kVerify = 0x10A;
inline constexpr std::uint32_t kModulusBits = 0x121;
inline constexpr std::uint32_t kPublicExponent = 0x122;
inline constexpr std::uint32_t kValueLen = 0x161;
inline constexpr std::uint32_t kExtractable = 0x162;
inline constexpr std::uint32_t kLocal = 0x163;
inline constexpr std::uint32_t kNeverExtractable = 0x164;
inline constexpr std::uint32_t kAccess = 0x171;
inline constexpr std::uint32_t kWrapTemplate = 0x40000211;
inline constexpr std::uint32_t kUnwrapTemplate = 0x40000212;
inline constexpr std::uint32_t kVendor = 0x80000000;
}  // namespace attr

// Reads a decimal value text: digits up to the first line feed or NUL (or the end).
// At least one digit; values beyond 2147483647 read as 2147483647. Else 0x44400084.
[[nodiscard]] std::expected<std::uint32_t, ReturnCode> parse_decimal_text(std::span<const std::uint8_t> value);

// Validates `tmpl` for `mode` and returns its entry count, or 0x4000021C / 129 (0x81).
// A template whose entries run past its end is refused with 0x4000021C.
[[nodiscard]] std::expected<std::uint32_t, ReturnCode> validate_template(std::span<const std::uint8_t> tmpl,
                                                                         std::uint8_t mode);

}  // namespace velmora::marshaling
