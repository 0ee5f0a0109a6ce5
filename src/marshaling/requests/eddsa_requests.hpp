#pragma once
// Request builders of the EdDSA (Ed25519) sign and verify commands. L is the length of
// one signature half (32 for Ed25519). Variant 0 is pure Ed25519, 1 Ed25519ph (the data
// is a 64-byte SHA-512 digest), any other value Ed25519 with a context; for a non-zero
// variant and a non-zero L the RFC 8032 dom2 prefix travels before the data. Each
// fails with a return code, and builds nothing then.

#include <cstdint>
#include <optional>
#include <string_view>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/asym_fields.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpEddsaSign = 0x681E;
inline constexpr std::uint16_t kOpEddsaVerify = 0x781E;
inline constexpr std::uint32_t kEddsaPure = 0;
inline constexpr std::uint32_t kEddsaPrehash = 1;
inline constexpr std::uint16_t kEddsaMaxData = 16000;
inline constexpr std::size_t kEddsaZeroBlock = 120;
inline constexpr std::string_view kEd25519Dom2Text = "SigEd25519 no Ed25519 collisions";

struct EddsaSignArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::optional<std::uint16_t> half_length{};  // L (required)
    std::uint64_t key_handle = 0;
    std::uint32_t variant = kEddsaPure;
    asym::OptBytes context{};
    std::uint8_t context_length = 0;
    asym::OptBytes data{};
    std::uint16_t data_length = 0;
    asym::OptOutput first_output{};
    asym::OptOutput second_output{};
    bool has_companion = false;  // needed in call mode 1
};

struct EddsaVerifyArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint32_t half_length = 0;  // L
    std::uint64_t key_handle = 0;
    std::uint32_t variant = kEddsaPure;
    asym::OptBytes context{};
    std::uint8_t context_length = 0;
    asym::OptBytes data{};
    std::uint16_t data_length = 0;
    asym::OptBytes first_part{};
    std::uint32_t first_length = 0;
    asym::OptBytes second_part{};
    std::uint32_t second_length = 0;
    bool has_companion = false;  // needed in call mode 1
};

// Sign: inputs {4 zero bytes, P, data length} (P = 34 + context length with the prefix,
// else 0), the key handle, 120 zero bytes, the prefix, the data (exact length); outputs
// the 2-byte length, then pad8(L) per output buffer (2 x pad8(L) for the first when
// the second is missing).
[[nodiscard]] BuildResult build_eddsa_sign_request(const EddsaSignArgs& args, AssembledRequest& result);

// Verify: inputs {4 zero bytes, P, data length}, the first signature part (pad8(L), or
// 2 x pad8(L) when no second part is given), the second part, the key handle, the
// prefix, the data (always present, possibly empty); no outputs. Part lengths other
// than these: 0x40000206.
[[nodiscard]] BuildResult build_eddsa_verify_request(const EddsaVerifyArgs& args, AssembledRequest& result);

// The verify layout after the front's part-length checks; `key_check` adds the 2-byte
// output and sets the flag (the front never asks for it).
[[nodiscard]] BuildResult eddsa_verify_core(const EddsaVerifyArgs& args, bool key_check, AssembledRequest& result);

}  // namespace velmora::marshaling
