/*
 * Turns the counter block into the 16 bytes a request carries and moves its counter on, keeping it
 * from wrapping. The advance doesn't look at `maxed`: its caller must first turn away a block
 * whose counter has ended, as aes_ctr_counter_after does.
 */
#include "session/mechanisms/cipher/aes_ctr_counter.hpp"

#include <algorithm>

#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using platform::LogLevel;

std::array<std::uint8_t, 16> aes_ctr_counter_block_as_array(const AesCtrCounterBlock& block) noexcept {
    std::array<std::uint8_t, 16> out{};
    std::ranges::copy(block.prefix, out.begin());
    // Most significant byte first: i = 0 shifts by 24, so 258 is written as 00 00 01 02.
    for (std::size_t i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(block.counter >> (8 * (3 - i)));
    return out;
}

std::expected<void, session::AesCtrError> aes_ctr_counter_block_advance(AesCtrCounterBlock& block,
                                                                         std::uint32_t blocks) {
    platform::log(LogLevel::trace, kAesCtrCounterLogTarget, "counter block is currently: {}({:010X})", block.counter,
                  block.counter);
    // A request that uses no block moves nothing: a fresh counter of 0 stays usable.
    if (blocks == 0) return {};
    const std::uint32_t next = block.counter + blocks;  // modulo 2^32
    // Exactly 2^32 reached: 0xFFFFFFFE + 2 gives 0. With + 3 the sum is 1, less than the 3 added,
    // which is how the wrap shows below.
    if (next == 0) {
        platform::log(LogLevel::warn, kAesCtrCounterLogTarget,
                      "Counter has been maxed. The next attempt to use this counter for an operation will result in "
                      "overflow");
        block.maxed = true;
    } else if (next < blocks) {
        return std::unexpected(session::AesCtrError(session::AesCtrErrorKind::CounterOverflowed,
                                                     core::payload("Counter will overflow during AES-CTR operation.")));
    }
    platform::log(LogLevel::trace, kAesCtrCounterLogTarget, "counter block incremented to: {}({:010X})", next, next);
    block.counter = next;
    return {};
}

}  // namespace velmora::session
