#pragma once
// The counter block of one AES-CTR operation: a 12-byte prefix and a 32-bit block
// counter. The HSM continues from the counter the provider sends, so the provider
// advances it by the number of blocks each request uses and refuses a request that
// would wrap it: reusing counter values under one key gives away the plaintext.
// A counter that lands exactly on 0 is still usable for the request that got it there;
// `maxed` then stops every later request.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kAesCtrCounterLogTarget =
    "velmora_provider::ark1::session::aes_ctr::aes_ctr_counter_block";

struct AesCtrCounterBlock {
    std::array<std::uint8_t, 12> prefix{};
    std::uint32_t counter = 0;  // host order
    bool maxed = false;
    friend bool operator==(const AesCtrCounterBlock&, const AesCtrCounterBlock&) = default;
};

// The prefix followed by the counter in big-endian order. The fixed-size prefix makes
// the block 16 bytes by construction, so this cannot fail.
[[nodiscard]] std::array<std::uint8_t, 16> aes_ctr_counter_block_as_array(const AesCtrCounterBlock& block) noexcept;

// Moves the counter on by `blocks` (the blocks the next request uses). Landing on 0
// sets `maxed` with a WARN and succeeds; wrapping past 0 fails with CounterOverflowed
// and leaves the block as it was. Advancing by 0 changes nothing and never sets `maxed`.
[[nodiscard]] std::expected<void, session::AesCtrError> aes_ctr_counter_block_advance(AesCtrCounterBlock& block,
                                                                                        std::uint32_t blocks);

}  // namespace velmora::session
