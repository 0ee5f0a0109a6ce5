#pragma once
// The caller-driven block-cipher contexts (AES and Triple-DES, CBC and ECB): any number of
// `update` calls, then one `finalize` or `finalize_with_data`. Every whole block leaves at
// once in requests of at most `max_request` bytes; a padded decryption keeps its last block
// back for the final step, which strips the padding. In CBC mode the IV of each request is
// the last ciphertext block before it. No task, channel or lock: the caller's task sends
// one request at a time.
//
// A context that failed while it held data (a request failed, a final step went wrong) is
// failed for good: every later call answers the same refusal instead of going on with a
// stream that has lost a chunk.
//
// The output type is the direction's: plain bytes for an encryption, secret memory for a
// decryption (DecryptedBytes), from the HSM's answer to the caller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/mechanisms/cipher/pkcs7_padding.hpp"
#include "session/records/session_utils.hpp"

namespace velmora::session {

using CipherBytes = std::vector<std::uint8_t>;
using DecryptedBytes = secret_alloc::SecretVec;

// The caller's side of one operation; the last call (`finalize` or `finalize_with_data`)
// ends it, whatever its outcome.
template <class Err, class Out = CipherBytes>
class BlockCipherContext {
public:
    virtual ~BlockCipherContext() = default;
    // Nothing when no request went out.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<Out>, Err>> update(CipherBytes data) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<Out, Err>> finalize() = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<Out, Err>> finalize_with_data(
        std::span<const std::uint8_t> data) = 0;
    // The output of an update or final step given that much more input; changes nothing.
    [[nodiscard]] virtual std::expected<std::size_t, Err> expected_update_length(std::size_t input) const = 0;
    [[nodiscard]] virtual std::expected<std::size_t, Err> expected_final_length(std::size_t input) const = 0;
};

enum class CipherDirection : std::uint8_t { Encrypt, Decrypt };

// The mechanism's constants and texts.
struct BlockCipherShape {
    std::size_t block = 16;
    std::size_t max_request = 16272;
    CipherDirection direction = CipherDirection::Encrypt;
    bool padding = false;
    bool chained = false;  // CBC
    std::string_view target;
    // The mechanism's log texts; an empty one is not written. Texts about an unaligned
    // length get the length and the block size, in that order.
    // TRACE at the entry of the steps; AES-CBC encryption writes the final one only after
    // the final step's full requests.
    std::string_view update_entry;
    std::string_view final_entry;
    bool final_entry_after_chunks = false;
    // DEBUG of the request steps: the pending length before (CBC), or the output length
    // after (ECB) they sent.
    std::string_view chunks_pending;
    std::string_view chunks_output;
    // ERROR of an unaligned final input.
    std::string_view unaligned_final;
    // DEBUG of the final step's pending length, before or after its full requests.
    std::string_view final_pending_before;
    std::string_view final_pending_after;
    // TRACE of a final step that has nothing left to send.
    std::string_view final_nothing_left;
    // WARN after the last request of an unpadded decryption.
    std::string_view nopad_rest;
    // TRACE of the length answers: the input and is_final; the answer, the input and
    // is_final. ERROR of an unaligned total refused for a final step.
    std::string_view length_entry;
    std::string_view length_result;
    std::string_view length_unaligned;
};

// One request: the data, and the IV for a chained mode (empty otherwise). The data is
// always whole blocks, padding included.
template <class Err, class Out = CipherBytes>
using BlockCipherSend =
    std::function<boost::asio::awaitable<std::expected<Out, Err>>(CipherBytes data, CipherBytes iv)>;

namespace block_cipher_detail {

void log_refused_reuse(std::string_view target);
void log_bad_padding(std::string_view target);
void log_short_answer(std::string_view target, std::size_t answer, std::size_t sent);

template <class Err>
Err data_len_range() {
    return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange));
}

inline std::span<const std::uint8_t> bytes_of(const CipherBytes& out) noexcept { return out; }
inline std::span<const std::uint8_t> bytes_of(const DecryptedBytes& out) noexcept { return out.as_slice(); }

// Room for `n` more output bytes, and the answer's bytes after the output; secret memory
// that cannot grow is the host's memory failing.
template <class Err>
std::expected<void, Err> reserve_output(CipherBytes& out, std::size_t n) {
    out.reserve(out.size() + n);
    return {};
}
template <class Err>
std::expected<void, Err> reserve_output(DecryptedBytes& out, std::size_t n) {
    if (out.reserve(n)) return {};
    return std::unexpected(core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::HostMemory)));
}
template <class Err>
std::expected<void, Err> append_output(CipherBytes& out, const CipherBytes& answer) {
    out.insert(out.end(), answer.begin(), answer.end());
    return {};
}
template <class Err>
std::expected<void, Err> append_output(DecryptedBytes& out, const DecryptedBytes& answer) {
    if (out.extend_from_slice(answer.as_slice())) return {};
    return std::unexpected(core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::HostMemory)));
}

}  // namespace block_cipher_detail

// The expected output of one step over `pending` + `input` bytes.
template <class Err>
[[nodiscard]] std::expected<std::size_t, Err> block_cipher_expected_length(const BlockCipherShape& shape,
                                                                           std::size_t pending, std::size_t input,
                                                                           bool is_final) {
    const std::size_t block = shape.block;
    if (pending > SIZE_MAX - input) return std::unexpected(block_cipher_detail::data_len_range<Err>());
    const std::size_t total = pending + input;
    if (shape.direction == CipherDirection::Encrypt) {
        if (!is_final) return total - total % block;
        if (shape.padding) {
            const std::size_t floor = total - total % block;
            if (floor > SIZE_MAX - block) return std::unexpected(block_cipher_detail::data_len_range<Err>());
            return floor + block;
        }
        if (total % block != 0) return std::unexpected(block_cipher_detail::data_len_range<Err>());
        return total;
    }
    if (!is_final) {
        const std::size_t hold_back = shape.padding ? block : 0;
        const std::size_t sendable = total >= block + hold_back ? total - hold_back : 0;
        return sendable - sendable % block;
    }
    // A final step refuses an unaligned total, padded or not; the padding is not subtracted.
    if (total % block != 0) return std::unexpected(block_cipher_detail::data_len_range<Err>());
    return total;
}

template <class Err, class Out = CipherBytes>
class ChunkedBlockCipher final : public BlockCipherContext<Err, Out> {
public:
    ChunkedBlockCipher(BlockCipherShape shape, CipherBytes iv, BlockCipherSend<Err, Out> send)
        : shape_(shape), iv_(std::move(iv)), send_(std::move(send)) {}

    boost::asio::awaitable<std::expected<std::optional<Out>, Err>> update(CipherBytes data) override {
        log(platform::LogLevel::trace, shape_.update_entry);
        if (auto refused = usable(); !refused) co_return std::unexpected(std::move(refused.error()));
        if (pending() > SIZE_MAX - data.size()) co_return std::unexpected(block_cipher_detail::data_len_range<Err>());
        append(data);
        co_return co_await chunks(false);
    }

    boost::asio::awaitable<std::expected<Out, Err>> finalize() override {
        if (auto refused = usable(); !refused) co_return std::unexpected(std::move(refused.error()));
        state_ = State::Ended;
        co_return co_await final_step();
    }

    boost::asio::awaitable<std::expected<Out, Err>> finalize_with_data(std::span<const std::uint8_t> data) override {
        if (auto refused = usable(); !refused) co_return std::unexpected(std::move(refused.error()));
        state_ = State::Ended;
        if (pending() > SIZE_MAX - data.size()) co_return std::unexpected(block_cipher_detail::data_len_range<Err>());
        append(data);
        co_return co_await final_step();
    }

    std::expected<std::size_t, Err> expected_update_length(std::size_t input) const override {
        return expected_length(input, false);
    }
    std::expected<std::size_t, Err> expected_final_length(std::size_t input) const override {
        return expected_length(input, true);
    }

    [[nodiscard]] std::size_t pending_length() const noexcept { return pending(); }

private:
    enum class State : std::uint8_t { Open, Failed, Ended };

    template <class... Args>
    void log(platform::LogLevel level, std::string_view text, Args&&... args) const {
        if (!text.empty()) platform::log(level, shape_.target, fmt::runtime(text), std::forward<Args>(args)...);
    }

    std::expected<void, Err> usable() const {
        if (state_ == State::Open) return {};
        block_cipher_detail::log_refused_reuse(shape_.target);
        return std::unexpected(core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }

    std::expected<std::size_t, Err> expected_length(std::size_t input, bool is_final) const {
        if (auto refused = usable(); !refused) return std::unexpected(std::move(refused.error()));
        log(platform::LogLevel::trace, shape_.length_entry, input, is_final);
        const std::size_t pending = this->pending();
        auto length = block_cipher_expected_length<Err>(shape_, pending, input, is_final);
        if (!length) {
            const bool unaligned = is_final && (decrypting() || !shape_.padding) && pending <= SIZE_MAX - input &&
                                   (pending + input) % shape_.block != 0;
            if (unaligned) log(platform::LogLevel::err, shape_.length_unaligned, pending + input, shape_.block);
            return length;
        }
        log(platform::LogLevel::trace, shape_.length_result, *length, input, is_final);
        return length;
    }

    bool decrypting() const noexcept { return shape_.direction == CipherDirection::Decrypt; }
    // Bytes received and not yet sent: those of `pending_` from `front_` on.
    std::size_t pending() const noexcept { return pending_.size() - front_; }
    // The sent bytes leave once per call, not once per request: a long update costs time
    // in proportion to its length.
    void append(std::span<const std::uint8_t> data) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(front_));
        front_ = 0;
        pending_.insert(pending_.end(), data.begin(), data.end());
    }
    std::size_t hold_back() const noexcept { return decrypting() && shape_.padding ? shape_.block : 0; }

    // One request of the front `n` pending bytes; the IV moves on when it succeeds.
    boost::asio::awaitable<std::expected<Out, Err>> send_front(std::size_t n, bool last) {
        const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(front_);
        CipherBytes chunk(first, first + static_cast<std::ptrdiff_t>(n));
        front_ += n;
        if (last && !decrypting() && shape_.padding) {
            auto padded = add_pkcs7_padding(std::move(chunk), shape_.block);
            if (!padded) {
                platform::log(platform::LogLevel::err, shape_.target, "{}", kPkcs7PaddingFailed);
                state_ = State::Failed;
                co_return std::unexpected(
                    core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
            }
            chunk = std::move(*padded);
        }
        const std::size_t sent = chunk.size();
        CipherBytes next_iv;
        if (shape_.chained && decrypting() && sent >= shape_.block) next_iv.assign(chunk.end() - static_cast<std::ptrdiff_t>(shape_.block), chunk.end());
        CipherBytes iv;
        if (shape_.chained) iv = iv_;
        auto answer = co_await send_(std::move(chunk), std::move(iv));
        if (!answer) {
            state_ = State::Failed;
            co_return std::unexpected(std::move(answer.error()));
        }
        if (shape_.chained && !last) {
            if (!decrypting()) {
                // The next IV is the answer's last block: an answer of another length than
                // the data cannot be trusted to hold it.
                const auto bytes = block_cipher_detail::bytes_of(*answer);
                if (bytes.size() != sent) {
                    block_cipher_detail::log_short_answer(shape_.target, bytes.size(), sent);
                    state_ = State::Failed;
                    co_return std::unexpected(core::to_operation_error<Err>(
                        core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
                }
                next_iv.assign(bytes.end() - static_cast<std::ptrdiff_t>(shape_.block), bytes.end());
            }
            iv_ = std::move(next_iv);
        }
        co_return std::move(*answer);
    }

    // Sends whole blocks: in an update every one it may, in a final step only full requests.
    boost::asio::awaitable<std::expected<std::optional<Out>, Err>> chunks(bool final_mode) {
        log(platform::LogLevel::debug, shape_.chunks_pending, pending());
        const std::size_t block = shape_.block;
        const std::size_t minimum = block + hold_back();
        if (pending() < minimum) co_return std::nullopt;
        const std::size_t threshold = final_mode ? shape_.max_request : minimum;
        Out output;
        if (auto room = block_cipher_detail::reserve_output<Err>(output, pending()); !room) {
            co_return std::unexpected(std::move(room.error()));
        }
        while (pending() >= threshold) {
            std::size_t n = std::min(pending() - hold_back(), shape_.max_request);
            n -= n % block;
            if (n == 0) break;
            auto answer = co_await send_front(n, false);
            if (!answer) co_return std::unexpected(std::move(answer.error()));
            if (auto added = block_cipher_detail::append_output<Err>(output, *answer); !added) {
                state_ = State::Failed;
                co_return std::unexpected(std::move(added.error()));
            }
        }
        log(platform::LogLevel::debug, shape_.chunks_output, output.size());
        co_return std::optional<Out>(std::move(output));
    }

    boost::asio::awaitable<std::expected<Out, Err>> final_step() {
        if (!shape_.final_entry_after_chunks) log(platform::LogLevel::trace, shape_.final_entry);
        // Checked before anything leaves: an unaligned stream sends nothing more.
        if ((decrypting() || !shape_.padding) && pending() % shape_.block != 0) {
            log(platform::LogLevel::err, shape_.unaligned_final, pending(), shape_.block);
            state_ = State::Failed;
            co_return std::unexpected(block_cipher_detail::data_len_range<Err>());
        }
        log(platform::LogLevel::debug, shape_.final_pending_before, pending());
        auto sent = co_await chunks(true);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        Out output = *sent ? std::move(**sent) : Out{};
        if (shape_.final_entry_after_chunks) log(platform::LogLevel::trace, shape_.final_entry);
        log(platform::LogLevel::debug, shape_.final_pending_after, pending());
        if (pending() == 0 && (decrypting() || !shape_.padding)) {
            log(platform::LogLevel::trace, shape_.final_nothing_left);
            co_return output;
        }
        const bool strip = decrypting() && shape_.padding;
        auto last = co_await send_front(pending(), true);
        if (!last) co_return std::unexpected(std::move(last.error()));
        if (strip) {
            auto stripped = remove_pkcs7_padding(std::move(*last), shape_.block);
            if (!stripped) {
                // One answer for every fault of the padding, whichever byte it was.
                block_cipher_detail::log_bad_padding(shape_.target);
                state_ = State::Failed;
                co_return std::unexpected(
                    core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataInvalid)));
            }
            *last = std::move(*stripped);
        } else if (decrypting()) {
            log(platform::LogLevel::warn, shape_.nopad_rest);
        }
        if (auto added = block_cipher_detail::append_output<Err>(output, *last); !added) {
            state_ = State::Failed;
            co_return std::unexpected(std::move(added.error()));
        }
        co_return output;
    }

    BlockCipherShape shape_;
    CipherBytes iv_;
    BlockCipherSend<Err, Out> send_;
    CipherBytes pending_;
    std::size_t front_ = 0;
    State state_ = State::Open;
};

}  // namespace velmora::session
