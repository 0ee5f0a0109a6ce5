#pragma once
// AES in counter mode with a key of the cluster, as streams. Every whole 16-byte block
// goes to an HSM as soon as it arrives (at most 16256 bytes a request) and its output
// comes back with the piece's answer; the last partial block goes at the end. The counter
// is the last four bytes of the counter block, big-endian; the HSM counts on from the
// value each request carries, so a request whose blocks would run past the counter's end
// is refused before it is sent: counter values are never used twice under one key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "provider/crypto_operation_errors.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/aes_ctr_counter.hpp"
#include "session/mechanisms/cipher/aes_stream_operations.hpp"
#include "session/mechanisms/cipher/cipher_streams.hpp"
#include "session/records/aes_stream_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::size_t kAesCtrBlockSize = 16;
inline constexpr std::size_t kAesCtrMaxRequestLength = 16256;  // 1016 blocks
inline constexpr std::uint64_t kAesCtrCounterBits = 32;
inline constexpr std::size_t kAesCtrEncryptMaxLength = 68719476736ULL;  // 2^32 blocks of 16 bytes

// `counter_bits` must be 32; `initial_counter_block` is any 16 bytes: the nonce, then the
// counter of the first block.
[[nodiscard]] boost::asio::awaitable<std::expected<AesCtrEncryptStreams, AesCtrSetupError>> aes_ctr_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t counter_bits,
    AesCtrCounterBytes initial_counter_block, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<AesCtrDecryptStreams, AesCtrSetupError>> aes_ctr_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t counter_bits,
    AesCtrCounterBytes initial_counter_block, const DriverIo& io = default_driver_io());

// The counter block that starts at `block`: the nonce, then the counter read big-endian.
[[nodiscard]] AesCtrCounterBlock aes_ctr_counter_block_from(const AesCtrCounterBytes& block) noexcept;

// Whether `blocks` more counter values are left after `block`, and the block after them:
// CounterOverflowed when the counter already reached its end or would run past it.
[[nodiscard]] std::expected<AesCtrCounterBlock, AesCtrStreamError> aes_ctr_counter_after(AesCtrCounterBlock block,
                                                                                        std::uint64_t blocks);

// Before the end only whole blocks are released; at the end everything.
class AesCtrEncryptExpectedLength final : public ExpectedLengthCalculator<AesCtrStreamError> {
public:
    explicit AesCtrEncryptExpectedLength(PendingBuffer pending_buffer, std::size_t max_length = kAesCtrEncryptMaxLength)
        : pending_buffer_(std::move(pending_buffer)), max_length_(max_length) {}
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, AesCtrStreamError>> expected_output_length(
        std::size_t input_length, bool is_final) override;

private:
    PendingBuffer pending_buffer_;
    std::size_t max_length_;
};

}  // namespace velmora::session
