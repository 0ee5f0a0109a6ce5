#pragma once
// Request builders of key wrap (0xE1) and key unwrap (0xE2): the general forms for the
// AES key wrap, RSA-AES and RSA mechanisms, and the AES-GCM forms that add IV, AAD and
// tag through a mechanism parameter record. Each fails with a return code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/crypto_request_fields.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpWrapKey = 0xE1;
inline constexpr std::uint32_t kMechanismAesGcm = 0x1087;
inline constexpr std::size_t kWrapParameterRecordSize = 40;
inline constexpr std::size_t kWrapResponseRecordSize = 20;
inline constexpr std::size_t kUnwrapResponseRecordSize = 24;
inline constexpr std::size_t kTemplateRecordSize = 12;
inline constexpr std::uint32_t kMaxWrappedKey = 8192;

// 0 for the mechanisms the wrap and unwrap commands know (1, 9, 0x132, 0x133, 0x135,
// 0x136, 0x1054, 0x1055, 0x1081, 0x1082, 0x1085, 0x1087, 0x1090, 0x1091, 0x1092),
// else 0x4000021C.
[[nodiscard]] ReturnCode wrap_mechanism_is_supported(std::uint32_t mechanism) noexcept;

// The mechanism parameter record of the AES-GCM wrap and unwrap. The builders read AAD,
// IV and tag for the lengths the record gives; the two reserved address and length
// pairs must be empty, and the marker stays -1.
struct WrapMechanismParams {
    std::optional<std::span<const std::uint8_t>> aad{};
    std::uint32_t aad_len = 0;
    std::uint32_t reserved0 = 0;
    std::optional<std::span<const std::uint8_t>> iv{};
    std::optional<std::span<const std::uint8_t>> tag{};  // a 16-byte tag buffer
    std::uint8_t iv_len = 0;
    std::uint8_t tag_len = 0;
    std::array<std::uint8_t, 10> reserved1{};
    std::optional<std::span<const std::uint8_t>> reserved_a{};
    std::uint32_t reserved_a_len = 0;
    std::optional<std::span<const std::uint8_t>> reserved_b{};
    std::uint32_t reserved_b_len = 0;
    std::int32_t marker = -1;
    std::uint32_t reserved2 = 0;
    std::array<std::uint8_t, 16> reserved3{};
    std::uint32_t reserved4 = 0;
};

using OptWrapInput = std::optional<std::span<const std::uint8_t>>;
using OptWrapOutput = std::optional<std::span<std::uint8_t>>;

// ---- Wrap ----

// Wrap key. The IV travels for the mechanism's IV length: the caller's IV, or without
// one eight (four for 0x136) zero bytes for 0x1090-0x1092 and 0x136, nothing for 9,
// 0x1054 and 1. `prefix_byte` 0 would first fetch the key's attributes over a local
// daemon connection this system does not have (0x4000008C).
struct WrapKeyArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t wrapping_key = 0;
    std::uint64_t key_to_wrap = 0;
    OptWrapInput iv{};
    std::uint32_t mechanism = 0;
    std::uint32_t hash_number = 0;
    OptWrapOutput output{};
    std::optional<std::uint32_t> output_capacity{};  // required
    std::uint8_t prefix_byte = 0;
};
[[nodiscard]] BuildResult build_wrap_key_request(const WrapKeyArgs& args, AssembledRequest& result);

// AES-GCM wrap: parameter record (mechanism given, flags 0), IV and AAD in; the 20-byte
// record, IV, tag and (with an output buffer) the wrapped key out.
struct AesGcmWrapArgs {
    std::uint32_t session_handle = 0;
    std::uint8_t prefix_byte = 0;
    std::uint32_t mechanism = kMechanismAesGcm;
    std::uint64_t wrapping_key = 0;
    std::uint64_t key_to_wrap = 0;
    OptWrapOutput output{};
    std::optional<std::uint32_t> output_capacity{};  // required
    const WrapMechanismParams* params = nullptr;     // required
};
[[nodiscard]] BuildResult build_aes_gcm_wrap_request(const AesGcmWrapArgs& args, AssembledRequest& result);

// ---- Unwrap ----

// Unwrap key: the mechanism must be known; the template is validated for unwrapping and
// the count sent is the number of entries validated. `flag_byte` goes into the low byte
// of the flags word. `new_handle` (required) receives 0: only a request is built.
struct UnwrapKeyArgs {
    std::uint32_t session_handle = 0;
    OptWrapInput wrapped_key{};  // required
    std::uint64_t unwrapping_key = 0;
    std::span<const std::uint8_t> extra{};
    std::uint32_t mechanism = 0;
    std::uint8_t flag_byte = 0;
    std::span<const std::uint8_t> tmpl{};
    std::uint64_t* new_handle = nullptr;
};
[[nodiscard]] BuildResult build_unwrap_key_request(const UnwrapKeyArgs& args, AssembledRequest& result);

// AES-GCM unwrap: the wrapped key without its tag, then the tag length byte and the tag,
// the template, the IV and the AAD, all as the parameter record gives them. The
// attribute count goes as given. `second_output`, when given, asks for that many answer
// bytes after the 24-byte record. `new_handle` (required) receives 0.
struct AesGcmUnwrapArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t mode_value = 0;
    std::uint32_t mechanism = kMechanismAesGcm;
    OptWrapInput wrapped_key{};  // required
    std::span<const std::uint8_t> tmpl{};
    std::uint32_t attribute_count = 0;
    std::uint64_t unwrapping_key = 0;
    std::uint64_t* new_handle = nullptr;
    std::optional<std::uint32_t> second_output{};
    const WrapMechanismParams* params = nullptr;  // required
};
[[nodiscard]] BuildResult build_aes_gcm_unwrap_request(const AesGcmUnwrapArgs& args, AssembledRequest& result);

}  // namespace velmora::marshaling
