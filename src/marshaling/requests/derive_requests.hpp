#pragma once
// Request builder of key derivation (0x45): a new key from a base key the HSM holds, by
// SP 800-108 (label and context, or encoded fixed input) or by ECDH with a key
// derivation function. The parameters travel as a 32-byte header followed by typed,
// length-prefixed big-endian entries. Each builder fails with a return code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/crypto_request_fields.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpDeriveKey = 0x45;
inline constexpr std::size_t kDerivationRecordSize = 40;
inline constexpr std::size_t kDeriveBlockHeaderSize = 32;
inline constexpr std::size_t kDeriveBlockCapacity = 9000;
inline constexpr std::uint32_t kPrfAesCmac = 0x90000000;

// Entry types of the parameter block.
namespace derive_entry {
inline constexpr std::uint32_t kLabel = 1;
inline constexpr std::uint32_t kContext = 2;
inline constexpr std::uint32_t kFixedInput = 3;
inline constexpr std::uint32_t kFixedInfoWord = 4;
inline constexpr std::uint32_t kPublicData = 5;
}  // namespace derive_entry

using OptDeriveBytes = std::optional<std::span<const std::uint8_t>>;

// The caller's derive parameter record, field for field. A byte string is missing when
// its optional is empty; one that is given may still be empty.
struct DeriveKeyRecord {
    std::uint32_t session_handle = 0;
    std::uint64_t base_key = 0;
    std::uint64_t not_read = 0;
    std::uint64_t counter_width = 0;  // bits
    std::uint32_t kdf_variant = 0;
    std::uint64_t dkm_width = 0;  // bits
    std::uint32_t mechanism = 0;
    OptDeriveBytes label{};  // SP 800-108 label, or the ECDH shared information
    OptDeriveBytes context{};
    OptDeriveBytes fixed_input{};
    std::uint64_t carried_a = 0;  // carried through unchanged
    std::uint32_t carried_b = 0;
    std::uint32_t fixed_info_word = 0;
    OptDeriveBytes public_data{};
};

// The derivation parameters and the new key's template.
struct DeriveParameters {
    std::uint32_t session_handle = 0;
    std::uint64_t base_key = 0;
    std::uint64_t counter_width = 0;
    std::uint64_t dkm_width = 0;
    std::uint32_t kdf_variant = 0;
    std::uint32_t mechanism = 0;
    OptDeriveBytes label{};
    OptDeriveBytes context{};
    OptDeriveBytes fixed_input{};
    std::uint32_t fixed_info_word = 0;
    OptDeriveBytes public_data{};
    std::span<const std::uint8_t> tmpl{};
    std::uint32_t attribute_count = 0;
};

// Lays the derive request. Refuses fixed input together with a label, a context or a
// DKM width and the size limits (0x4000021C), a counter width of 64 (0x40000206).
[[nodiscard]] BuildResult derive_key_core(const DeriveParameters& p, AssembledRequest& result);

// The front: record and template are required (0x4000021C); the template is not
// validated here.
struct DeriveKeyArgs {
    const DeriveKeyRecord* record = nullptr;
    std::optional<std::span<const std::uint8_t>> tmpl{};
    std::uint32_t attribute_count = 0;
};
[[nodiscard]] BuildResult build_derive_key_request(const DeriveKeyArgs& args, AssembledRequest& result);

// Whether a template makes the new key a token object: the first entry of type 1 holding
// the decimal value 1, or no such entry at all.
[[nodiscard]] bool template_marks_token_object(std::span<const std::uint8_t> tmpl) noexcept;

}  // namespace velmora::marshaling
