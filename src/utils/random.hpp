#pragma once
// Every random value of the library comes from OpenSSL's generator. Secrets take their
// bytes from random_bytes and stop when it fails; the other draws (retry waits, tie-breaks
// between equal choices, temporary file names) take theirs from a block of the generator's
// output kept per thread, and fall back to 0 when the generator fails, which costs spread,
// never a secret.

#include <cstdint>
#include <span>

namespace velmora::utils {

// Fills `out`; false when the generator failed, and `out` must then not be used.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

// A uniform 64-bit value; 0 when the generator failed.
[[nodiscard]] std::uint64_t random_u64() noexcept;

// Uniform in [0, n), without the bias of a plain remainder; 0 for n below 2 or when the
// generator failed.
[[nodiscard]] std::uint64_t random_below(std::uint64_t n) noexcept;

// Uniform in [0, 1) with 53 random bits; 0 when the generator failed.
[[nodiscard]] double random_unit() noexcept;

}  // namespace velmora::utils
