/*
 * Encrypts and decrypts with AES in counter mode as data arrives, one request for each run of
 * blocks. The public entry points build a CtrFamily and hand it to open_cipher_flow; its open()
 * makes one CtrState that the update step, the final step and, through the pending buffer, the
 * length calculator share. Updates keep back the bytes that don't fill a block, and send_runs
 * turns the rest into requests. The counter is checked before a run leaves and stored after its
 * output is in, so runs go one at a time. The output type picks the direction.
 */
#include "session/mechanisms/cipher/aes_ctr.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "codec/cipher_commands.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/cipher/cipher_flow.hpp"
#include "session/mechanisms/cipher/cipher_lengths.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace aes_ctr_detail {

using Err = AesCtrStreamError;
using Setup = AesCtrSetupError;

constexpr std::string_view kCtrSessionLogTarget = "velmora_provider::ark1::session::aes_ctr";

enum class Direction : std::uint8_t { Encrypt, Decrypt };

std::string_view target_of(Direction direction) {
    return direction == Direction::Decrypt ? session::kAesCtrDecryptLogTarget : session::kAesCtrEncryptLogTarget;
}

Err counter_overflowed(std::string reason) {
    return Err(Err::Kind::CounterOverflowed, core::payload(std::move(reason)));
}

core::FirmwareError unreadable_ctr_answer() {
    return core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing);
}

// The output of one direction: plain for encryption, secret memory for decryption.
template <class Out>
std::expected<void, Err> append_output(Out& out, std::span<const std::uint8_t> bytes) {
    // SecretVec reports a failed allocation through its return value, which becomes HostMemory
    // here; the plain vector below would throw instead.
    if constexpr (std::is_same_v<Out, secret_alloc::SecretVec>) {
        if (!out.extend_from_slice(bytes)) {
            return std::unexpected(core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::HostMemory)));
        }
    } else {
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return {};
}

template <class Out>
constexpr Direction direction_of() {
    return std::is_same_v<Out, secret_alloc::SecretVec> ? Direction::Decrypt : Direction::Encrypt;
}

// Builds one attempt's command from its own copies.
struct CtrBuild {
    // Exactly one run. CtrCommand::answer compares the output's length with it after the request
    // was built, so building must not consume it.
    StreamBytes data;
    AesCtrCounterBytes counter_block{};
    Direction direction = Direction::Encrypt;
    // Const and fed from lvalues, so it can run again with another session handle and still
    // describe the same run under the same counter block. A TypeConversion failure counts as bad
    // arguments; other builder failures are reported as internal provider errors.
    std::expected<marshaling::HsmRequest, Err> operator()(std::uint64_t key_handle, std::uint32_t session_handle) const {
        if (direction == Direction::Decrypt) {
            auto built = codec::create_aes_ctr_decrypt_request(key_handle, session_handle, counter_block, data);
            if (built) return std::move(*built);
            if (built.error().kind() == codec::CreateDecryptAesCtrRequestErrorKind::TypeConversion) {
                return std::unexpected(core::arguments_bad<Err>());
            }
            return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(std::move(built.error()))));
        }
        auto built = codec::create_aes_ctr_encrypt_request(key_handle, session_handle, counter_block, data);
        if (built) return std::move(*built);
        if (built.error().kind() == codec::CreateEncryptAesCtrRequestErrorKind::TypeConversion) {
            return std::unexpected(core::arguments_bad<Err>());
        }
        return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(std::move(built.error()))));
    }
};

// One request: the run's data under the counter block of its first block. The output
// must be as long as the data; a decryption's answer is opened in secret memory.
template <class Out>
struct CtrCommand {
    static constexpr Direction kDirection = direction_of<Out>();
    using Response = std::conditional_t<kDirection == Direction::Decrypt, marshaling::SecretHsmResponse,
                                        marshaling::HsmResponse>;
    using Error = Err;
    // Counter mode has no randomness of its own: the same run under the same key and counter block
    // gives the same bytes, so a repeated request yields the same output.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target =
            kDirection == Direction::Decrypt ? session::kAesCtrDecryptLogTarget : session::kAesCtrEncryptLogTarget,
        .received = kDirection == Direction::Decrypt ? "Received aes ctr decrypt response from the HSM."
                                                     : "Received aes ctr encrypt response from the HSM.",
    };

    std::uint64_t key_handle = 0;
    CtrBuild build;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        return build(key_handle, session_handle);
    }
    [[nodiscard]] std::expected<Out, core::FirmwareError> answer(Response response) const {
        std::expected<Out, core::FirmwareError> parsed;
        if constexpr (kDirection == Direction::Decrypt) {
            parsed = codec::process_aes_ctr_decrypt_response(std::move(response));
        } else {
            parsed = codec::process_aes_ctr_encrypt_response(std::move(response));
        }
        // Counter mode turns n bytes into n bytes. An answer of another length would shift the
        // output of later runs, so it is refused; a failed parse passes through with its own
        // error.
        if (parsed && parsed->size() != build.data.size()) return std::unexpected(unreadable_ctr_answer());
        return parsed;
    }
    // Sorts the ways a command can fail: an error from building the request is already an Err and
    // passes unchanged, a firmware error goes through the mapping of its direction, and the two
    // standard readers turn the rest into an Err.
    static Err error(CommandFailure<Err, core::FirmwareError> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](core::FirmwareError e) -> Err {
                if constexpr (kDirection == Direction::Decrypt) {
                    return session::aes_ctr_decrypt_error_from_firmware_error(std::move(e));
                } else {
                    return session::aes_ctr_encrypt_error_from_firmware_error(std::move(e));
                }
            },
            standard_choice_error, standard_connection_error);
    }
};

// Sends one run and waits for its output. Key, data and counter block are taken by value, so the
// coroutine doesn't lean on the caller's buffers while suspended; session and io are references
// and must outlive it.
template <class Out>
asio::awaitable<std::expected<Out, Err>> ctr_request(const BreltonSessionInternal& session, HsmKey key,
                                                     StreamBytes data, AesCtrCounterBytes counter_block,
                                                     const DriverIo& io) {
    constexpr Direction direction = direction_of<Out>();
    const std::string_view target = target_of(direction);
    platform::log(LogLevel::trace, target, "Successfully retrieved HSM key");
    CtrCommand<Out> command{0, CtrBuild{std::move(data), counter_block, direction}};
    co_return co_await run_cipher_command(session, std::move(key), std::move(command), target, io);
}

// What the task keeps between its steps; only the task touches it.
struct CtrState {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    // The length calculator made in open() holds the same buffer, which is how it sees the bytes
    // kept back between pieces.
    PendingBuffer pending;
    AesCtrCounterBlock counter;
};

// Sends `data` in runs of at most 16256 bytes, each checked against the counter's end
// before it leaves; the counter moves on only by runs that came back. `sent` counts the
// bytes of the runs that left (the failed one too), for the caller to take out once:
// a long update costs time in proportion to its length.
template <class Out>
asio::awaitable<std::expected<void, Err>> send_runs(CtrState& state, std::span<const std::uint8_t> data,
                                                    std::size_t& sent, Out& out, const DriverIo& io) {
    // Room is taken before the first run leaves, so secret memory that can't be had fails while
    // `sent` is unchanged and the counter hasn't moved.
    if constexpr (std::is_same_v<Out, secret_alloc::SecretVec>) {
        if (!out.reserve(data.size())) {
            co_return std::unexpected(core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::HostMemory)));
        }
    } else {
        out.reserve(out.size() + data.size());
    }
    // Empty data sends nothing. 40000 bytes leave as runs of 16256, 16256 and 7488 bytes, using
    // 1016, 1016 and 468 counter values.
    while (sent < data.size()) {
        const std::size_t run = std::min(data.size() - sent, kAesCtrMaxRequestLength);
        // Rounded up, as a partial block uses up a whole counter value: 5 bytes count as 1 block,
        // 17 as 2. The result is kept apart because state.counter must still name this run's first
        // block for the request below.
        auto after = aes_ctr_counter_after(state.counter, (run + kAesCtrBlockSize - 1) / kAesCtrBlockSize);
        // Leaves before `sent` grows, so the bytes of a refused run aren't counted as sent.
        if (!after) co_return std::unexpected(std::move(after.error()));
        const auto first = data.subspan(sent, run);
        StreamBytes chunk(first.begin(), first.end());
        sent += run;
        auto output = co_await ctr_request<Out>(state.session->internal(), state.key, std::move(chunk),
                                                aes_ctr_counter_block_as_array(state.counter), io);
        if (!output) co_return std::unexpected(std::move(output.error()));
        if constexpr (std::is_same_v<Out, secret_alloc::SecretVec>) {
            if (auto added = append_output(out, output->as_slice()); !added) co_return std::unexpected(std::move(added.error()));
        } else {
            if (auto added = append_output(out, std::span<const std::uint8_t>(*output)); !added) {
                co_return std::unexpected(std::move(added.error()));
            }
        }
        // Stored only after the output is in; the next turn of the loop builds its request from
        // it.
        state.counter = *after;
    }
    co_return std::expected<void, Err>{};
}

// Adds the piece to the bytes held, sends the whole blocks and keeps the rest. A piece that
// completes no block sends no request and is answered with an empty output, not with nullopt.
template <class Out>
asio::awaitable<std::expected<std::optional<Out>, Err>> ctr_update(std::shared_ptr<CtrState> state, StreamBytes piece,
                                                                   const DriverIo& io) {
    constexpr Direction direction = direction_of<Out>();
    if (direction == Direction::Decrypt) {
        platform::log(LogLevel::trace, session::kAesCtrDecryptLogTarget, "Decrypt update closure for AES CTR called.");
    } else {
        platform::log(LogLevel::trace, session::kAesCtrEncryptLogTarget, "Encrypt update closure for AES-CTR called");
    }
    // Held until the coroutine returns: send_runs reads through a span into this vector across its
    // waits, and an insert by another update could move the bytes under it.
    auto guard = co_await state->pending->lock.write();
    auto& pending = state->pending->bytes;
    pending.insert(pending.end(), piece.begin(), piece.end());
    Out out{};
    // Integer division drops the remainder: 10 bytes held plus a piece of 30 make 40, of which 32
    // go out and 8 stay.
    const std::size_t whole = pending.size() / kAesCtrBlockSize * kAesCtrBlockSize;
    std::size_t sent = 0;
    auto runs = co_await send_runs(*state, std::span<const std::uint8_t>(pending.data(), whole), sent, out, io);
    // Comes before the error check, so runs that left are taken out on failure too; a run that the
    // counter check refused stays in the buffer.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
    if (!runs) co_return std::unexpected(std::move(runs.error()));
    if (direction == Direction::Decrypt) {
        platform::log(LogLevel::trace, session::kAesCtrDecryptLogTarget, "Plaintext length after decrypt update: {}", out.size());
    } else {
        platform::log(LogLevel::debug, session::kAesCtrEncryptLogTarget, "AES CTR encryption: data length is: {}", out.size());
    }
    co_return std::optional<Out>(std::move(out));
}

// Sends what the updates kept back, normally under 16 bytes, as the stream's last run. This run
// may end inside a block, and the output is as short as the input: 8 bytes held give 8 bytes and
// use one counter value.
template <class Out>
asio::awaitable<std::expected<std::optional<Out>, Err>> ctr_final(std::shared_ptr<CtrState> state, const DriverIo& io) {
    constexpr Direction direction = direction_of<Out>();
    if (direction == Direction::Decrypt) {
        platform::log(LogLevel::trace, session::kAesCtrDecryptLogTarget, "Decrypt final closure for AES CTR called.");
    } else {
        platform::log(LogLevel::trace, session::kAesCtrEncryptLogTarget, "Encrypt final closure for AES-CTR called");
    }
    StreamBytes rest = co_await take_cipher_input(state->pending);
    if (direction == Direction::Decrypt) {
        platform::log(LogLevel::trace, session::kAesCtrDecryptLogTarget, "Remaining ciphertext length in final: {}", rest.size());
    } else {
        platform::log(LogLevel::debug, session::kAesCtrEncryptLogTarget, "Remaining plaintext length: {}", rest.size());
    }
    // With no bytes left there is no request and no counter value used, so a stream of whole
    // blocks can still end after its counter is maxed.
    if (rest.empty()) {
        if (direction == Direction::Decrypt) {
            platform::log(LogLevel::trace, session::kAesCtrDecryptLogTarget, "Ciphertext length in final is 0, returning empty plaintext");
        } else {
            platform::log(LogLevel::trace, session::kAesCtrEncryptLogTarget, "Plaintext length is 0. Returning empty ciphertext.");
        }
        co_return std::nullopt;
    }
    Out out{};
    std::size_t sent = 0;
    if (auto runs = co_await send_runs(*state, std::span<const std::uint8_t>(rest), sent, out, io); !runs) {
        co_return std::unexpected(std::move(runs.error()));
    }
    co_return std::optional<Out>(std::move(out));
}

// One direction as a family of the cipher flow.
template <class Out>
struct CtrFamily : CipherFamilyDefaults<Setup, Err, Out> {
    static constexpr Direction kDirection = direction_of<Out>();
    using Streams = CipherStreams<Out, Err>;
    using Result = Streams;
    static constexpr bool kPieceOutput = true;
    static constexpr CipherSetupSteps kSetup{
        .target = kCtrSessionLogTarget,
        .key_checked = kDirection == Direction::Decrypt ? "Successfully validated the key can be used for AES-CTR decryption."
                                                        : "Successfully validated the key can be used for AES-CTR encryption.",
        .ready = kDirection == Direction::Decrypt ? "Streams are ready for AES-CTR Decrypt"
                                                  : "Streams are ready for AES-CTR Encrypt",
    };

    // Kept as wide as the caller gave it, so that a value such as 2^32 + 32 isn't cut down to 32
    // before the check.
    std::uint64_t counter_bits = kAesCtrCounterBits;
    AesCtrCounterBytes initial_counter_block{};

    // Tests the width alone, since AesCtrCounterBlock counts in 32 bits. The counter block needs
    // no test: its type fixes the length and its value is free.
    [[nodiscard]] std::expected<void, Setup> check_parameters() const {
        if (counter_bits == kAesCtrCounterBits) return {};
        if constexpr (kDirection == Direction::Decrypt) {
            platform::log(LogLevel::err, session::kAesCtrDecryptLogTarget, "Invalid ulCounterBits value for AES CTR. Expected {}, got {}",
                          kAesCtrCounterBits, counter_bits);
        } else {
            platform::log(LogLevel::err, session::kAesCtrEncryptLogTarget,
                          "Invalid value specified for counter bits. Expected: {}, got: {}", kAesCtrCounterBits, counter_bits);
        }
        return std::unexpected(
            core::to_operation_error<Setup>(core::MechanismError(core::MechanismErrorKind::MechanismParamInvalid)));
    }
    static asio::awaitable<std::expected<void, KeyValidationError>> check(const BreltonSessionInternal& session,
                                                                          const HsmKey& key,
                                                                          const CipherSetupFacts<CipherKeyUsable>&,
                                                                          const DriverIo& io) {
        if constexpr (kDirection == Direction::Decrypt) {
            return validate_key_for_aes_decrypt(session, key, io);
        } else {
            return validate_key_for_aes_encrypt(session, key, io);
        }
    }

    // Builds the state once and hands it to both steps by shared_ptr, so session, key and counter
    // live as long as either step is kept. The calculator gets just the pending buffer and can't
    // move the counter.
    std::expected<CipherOpening<CtrFamily>, Setup> open(std::shared_ptr<SessionState> session, HsmKey key,
                                                         CipherSetupFacts<CipherKeyUsable>, const DriverIo& io) const {
        auto state = std::make_shared<CtrState>(CtrState{std::move(session), std::move(key), make_pending_buffer(),
                                                         aes_ctr_counter_block_from(initial_counter_block)});
        CipherOpening<CtrFamily> opened;
        if constexpr (kDirection == Direction::Decrypt) {
            opened.calculator = std::make_unique<AesCtrDecryptExpectedLength>(state->pending);
        } else {
            opened.calculator = std::make_unique<AesCtrEncryptExpectedLength>(state->pending);
        }
        // Copies: the caller's sends may be gone when the data comes.
        opened.update = [state, io](StreamBytes piece) { return ctr_update<Out>(state, std::move(piece), io); };
        opened.final_step = [state, io] { return ctr_final<Out>(state, io); };
        return opened;
    }
};

}  // namespace aes_ctr_detail

// Copies the first 12 bytes as they are and folds the last 4 into a number, so bytes 00 00 01 02
// become 258. `maxed` starts false, which makes an initial counter of 0 a fresh one, not one that
// has ended.
AesCtrCounterBlock aes_ctr_counter_block_from(const AesCtrCounterBytes& block) noexcept {
    AesCtrCounterBlock out;
    std::copy_n(block.begin(), out.prefix.size(), out.prefix.begin());
    for (std::size_t i = 12; i < 16; ++i) out.counter = (out.counter << 8) | block[i];
    return out;
}

// Works on its own copy of the block: the caller's counter is untouched until it stores the
// result, which lets send_runs check a run before sending it.
std::expected<AesCtrCounterBlock, AesCtrStreamError> aes_ctr_counter_after(AesCtrCounterBlock block,
                                                                          std::uint64_t blocks) {
    // After the end the counter field reads 0, just like a fresh one, and this flag is what tells
    // the two apart; without the test the count would start over at 0.
    if (block.maxed) return std::unexpected(aes_ctr_detail::counter_overflowed("Counter has overflowed during the AES-CTR operation."));
    // Values left: the counter itself up to 2^32 - 1.
    const std::uint64_t left = (std::uint64_t{1} << 32) - block.counter;
    // Done in 64 bits because 2^32 doesn't fit in 32. With the counter at 0xFFFFFFFE two values
    // are left: 2 blocks pass and bring the counter to its end, 3 are refused.
    if (blocks > left) return std::unexpected(aes_ctr_detail::counter_overflowed("Counter will overflow during AES-CTR operation."));
    if (auto advanced = aes_ctr_counter_block_advance(block, static_cast<std::uint32_t>(blocks)); !advanced) {
        return std::unexpected(std::move(advanced.error()));
    }
    return block;
}

asio::awaitable<std::expected<AesCtrEncryptStreams, AesCtrSetupError>> aes_ctr_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t counter_bits,
    AesCtrCounterBytes initial_counter_block, const DriverIo& io) {
    return open_cipher_flow(aes_ctr_detail::CtrFamily<StreamBytes>{{}, counter_bits, initial_counter_block},
                            std::move(session), std::move(key), io);
}

// SecretVec selects decryption, which changes the codec calls, the key check and the error
// mapping; the counter runs as for encryption.
asio::awaitable<std::expected<AesCtrDecryptStreams, AesCtrSetupError>> aes_ctr_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::uint64_t counter_bits,
    AesCtrCounterBytes initial_counter_block, const DriverIo& io) {
    return open_cipher_flow(aes_ctr_detail::CtrFamily<secret_alloc::SecretVec>{{}, counter_bits, initial_counter_block},
                            std::move(session), std::move(key), io);
}

std::string AesCtrEncryptExpectedLength::debug() const {
    return fmt::format("AesCtrEncryptExpectedLength {{ pending_buffer: {}, max_length: {} }}", pending_debug(pending_buffer_),
                       max_length_);
}

// Works out how many bytes the next step will give back, from the bytes held plus the new ones.
// Bytes that earlier updates already sent aren't in the sum.
asio::awaitable<std::expected<std::size_t, AesCtrStreamError>> AesCtrEncryptExpectedLength::expected_output_length(
    std::size_t input_length, bool is_final) {
    using Err = AesCtrStreamError;
    const std::size_t held = co_await pending_length(pending_buffer_);
    // Tested by subtraction, as the sum could wrap round to a small number and pass the limit
    // below.
    if (input_length > std::numeric_limits<std::size_t>::max() - held) {
        co_return std::unexpected(core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    const std::size_t total = held + input_length;
    if (total > max_length_) {
        Err error = core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange));
        platform::log(LogLevel::err, session::kAesCtrEncryptLogTarget,
                      "Maximum size {} of AES CTR encrypt request reached. Plaintext length: {}", max_length_, total);
        platform::log(LogLevel::err, session::kAesCtrEncryptLogTarget, "{}", error.display());
        co_return std::unexpected(std::move(error));
    }
    // With 5 bytes held and 30 new ones the total is 35: an update gives back 32, the final step
    // 35. This must agree with how ctr_update splits the buffer.
    const std::size_t out = is_final ? total : total / kAesCtrBlockSize * kAesCtrBlockSize;
    platform::log(LogLevel::trace, session::kAesCtrEncryptLogTarget, "Expected encrypt length: {}, Expected Input Length: {}, is_final: {}",
                  out, input_length, is_final);
    co_return out;
}

}  // namespace velmora::session
