#pragma once
// Request builders of the ECDSA sign and verify commands. L is the byte length of one
// signature half (the curve's prime length, at most 80), D the digest length (one of
// 0, 16, 20, 28, 32, 48, 64). Each fails with a return code, and builds nothing then.

#include <cstdint>
#include <optional>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/asym_fields.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpEcdsaSign = 0x601E;
inline constexpr std::uint16_t kOpEcdsaVerify = 0x701E;
inline constexpr std::uint16_t kEcdsaMaxHalfLength = 80;

struct EcdsaSignArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint64_t key_handle = 0;
    asym::OptBytes first_data{};                 // L bytes
    std::optional<std::uint16_t> half_length{};  // L (required)
    asym::OptBytes digest{};
    std::uint16_t digest_length = 0;  // D
    asym::OptOutput first_output{};
    asym::OptOutput second_output{};
    bool has_companion = false;  // needed in call mode 1
};

struct EcdsaVerifyArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t call_mode = 0;
    std::uint16_t half_length = 0;  // L
    std::uint64_t key_handle = 0;
    asym::OptBytes digest{};
    std::uint16_t digest_length = 0;  // D
    asym::OptBytes r{};
    asym::OptBytes s{};
    bool key_check = false;      // lets every data argument be missing
    bool has_companion = false;  // needed in call mode 1 unless a key check
};

// Sign: inputs {4 zero bytes, L, D}, the first data buffer (pad8(L), word L), the key
// handle, the digest (pad8(D), word D); outputs the 2-byte length and one pad8(L) slot
// per given output buffer. A missing `half_length` or L above 80: 0x40000206; a bad
// digest length: 0x40000188; call mode 1 without a companion: 0x40000206.
[[nodiscard]] BuildResult build_ecdsa_sign_request(const EcdsaSignArgs& args, AssembledRequest& result);

// Verify: inputs {6 zero bytes, D}, s, r (each pad8(L), word L), the key handle, the
// digest; no outputs. With `key_check` every data argument may be missing (they travel
// as zero bytes). A given r or s with L above 80: 0x44400085.
[[nodiscard]] BuildResult build_ecdsa_verify_request(const EcdsaVerifyArgs& args, AssembledRequest& result);

// The verify layout itself; `with_length_output` adds the 2-byte output and sets the
// flag when L is 0 (the front never asks for it).
[[nodiscard]] BuildResult ecdsa_verify_core(const EcdsaVerifyArgs& args, bool with_length_output,
                                            AssembledRequest& result);

}  // namespace velmora::marshaling
