#pragma once
// Request builders of the ECDSA sign and verify commands. L is the byte length of one
// signature half (the curve's prime length, at most 80), D the digest length (one of
// 0, 16, 20, 28, 32, 48, 64). Each returns 0 or a return code, and builds nothing on
// failure.

#include <cstdint>
#include <optional>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/requests/asym_fields.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpEcdsaSign = 0x601E;
inline constexpr std::uint16_t kOpEcdsaVerify = 0x701E;
inline constexpr std::uint16_t kEcdsaMaxHalfLength = 80;

// Sign: inputs {4 zero bytes, L, D}, the first data buffer (pad8(L), word L), the key
// handle, the digest (pad8(D), word D); outputs the 2-byte length and one pad8(L) slot
// per given output buffer. A missing `half_length` or L above 80: 0x40000206; a bad
// digest length: 0x40000188; call mode 1 without a companion: 0x40000206.
[[nodiscard]] ReturnCode build_ecdsa_sign_request(std::uint32_t session_handle, std::uint32_t call_mode,
                                                  std::uint64_t key_handle, asym::OptBytes first_data,
                                                  std::optional<std::uint16_t> half_length, asym::OptBytes digest,
                                                  std::uint16_t digest_length, asym::OptOutput first_output,
                                                  asym::OptOutput second_output, const void* companion,
                                                  AssembledRequest& result);

// Verify: inputs {6 zero bytes, D}, s, r (each pad8(L), word L), the key handle, the
// digest; no outputs. With `key_check` 1 every data argument may be missing (they
// travel as zero bytes). A given r or s with L above 80: 0x44400085.
[[nodiscard]] ReturnCode build_ecdsa_verify_request(std::uint32_t session_handle, std::uint32_t call_mode,
                                                    std::uint16_t half_length, std::uint64_t key_handle,
                                                    asym::OptBytes digest, std::uint16_t digest_length,
                                                    asym::OptBytes r, asym::OptBytes s, std::uint8_t key_check,
                                                    const void* companion, AssembledRequest& result);

// The verify layout itself; `with_length_output` 1 adds the 2-byte output and sets the
// flag when L is 0 (the front always passes 0).
[[nodiscard]] ReturnCode ecdsa_verify_core(std::uint32_t session_handle, std::uint32_t call_mode,
                                           std::uint16_t half_length, std::uint64_t key_handle, asym::OptBytes digest,
                                           std::uint16_t digest_length, asym::OptBytes r, asym::OptBytes s,
                                           std::uint8_t key_check, std::uint8_t with_length_output,
                                           const void* companion, AssembledRequest& result);

}  // namespace velmora::marshaling
