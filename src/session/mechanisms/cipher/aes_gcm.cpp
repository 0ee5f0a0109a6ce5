#include "session/mechanisms/cipher/aes_gcm.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "codec/gcm_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/connection_choice.hpp"
#include "session/mechanisms/cipher/cipher_lengths.hpp"
#include "session/mechanisms/cipher/key_handle_command.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace aes_gcm_detail {

using Err = AesGcmStreamError;
using Setup = AesGcmSetupError;

constexpr std::string_view kSessionLogTarget = "velmora_provider::ark1::session::aes_gcm";

Err gcm_data_len_range() { return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange)); }

// An answer that does not match its request, as the mapping sees an unreadable answer.
core::FirmwareError unreadable_answer() { return core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing); }

std::expected<void, Setup> check_decrypt_iv(const std::optional<StreamBytes>& iv) {
    if (!iv) return std::unexpected(Setup(Setup::Kind::IvRequired));
    if (iv->size() != kAesGcmIvLength) {
        return std::unexpected(Setup(Setup::Kind::InvalidIvLength,
                                     core::payload(fmt::format("The IV provided was {} bytes, but AES GCM only accepts {} bytes.",
                                                               iv->size(), kAesGcmIvLength))));
    }
    return {};
}

// The HSM chooses the IV: the caller may only reserve its place with twelve zero bytes.
std::expected<void, Setup> check_encrypt_iv(const std::optional<StreamBytes>& iv) {
    if (!iv) return {};
    if (iv->size() != kAesGcmIvLength) {
        return std::unexpected(Setup(Setup::Kind::InvalidIvLength,
                                     core::payload(fmt::format("The IV provided was {} bytes, but AES GCM only accepts {} bytes.",
                                                               iv->size(), kAesGcmIvLength))));
    }
    if (!std::ranges::all_of(*iv, [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(Setup(Setup::Kind::IvNotZero, core::payload(std::string("Expect IV to be all 0"))));
    }
    return {};
}

enum class Direction : std::uint8_t { Encrypt, Decrypt };

// The cluster's option decides whether the HSM is asked; its refusal keeps its kind.
asio::awaitable<std::expected<void, Setup>> check_key_usage(const BreltonSessionInternal& session, HsmKey key,
                                                            Direction direction, const DriverIo& io) {
    bool at_init = true;
    {
        auto provider = get_provider_connection(session);
        if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<Setup>(provider.error(), false));
        at_init = (*provider)->flags().validate_key_at_init;
    }
    if (!at_init) co_return std::expected<void, Setup>{};
    std::expected<void, session::KeyValidationError> checked;
    if (direction == Direction::Decrypt) {
        checked = co_await validate_key_for_aes_decrypt(session, key, io);
    } else {
        checked = co_await validate_key_for_aes_encrypt(session, key, io);
    }
    if (!checked) co_return std::unexpected(setup_error_from_key_check<Setup>(checked.error()));
    if (direction == Direction::Decrypt) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Successfully validated the key can be used for AES-GCM decryption.");
    } else {
        platform::log(LogLevel::trace, kSessionLogTarget, "Successfully validated the key can be used for AES encryption.");
    }
    co_return std::expected<void, Setup>{};
}

asio::awaitable<StreamBytes> take_pending(const PendingBuffer& pending) {
    auto guard = co_await pending->lock.write();
    co_return std::exchange(pending->bytes, StreamBytes{});
}

// A piece is checked before it is kept: a refused piece leaves the buffer as it was.
asio::awaitable<std::expected<std::optional<AesGcmEncryptOutput>, Err>> encrypt_update(PendingBuffer pending,
                                                                                        StreamBytes piece,
                                                                                        std::size_t max_length) {
    platform::log(LogLevel::trace, session::kAesGcmEncryptLogTarget, "Encrypt update closure for AES-GCM called");
    auto guard = co_await pending->lock.write();
    const std::size_t held = pending->bytes.size();
    const std::size_t total =
        piece.size() > std::numeric_limits<std::size_t>::max() - held ? std::numeric_limits<std::size_t>::max() : held + piece.size();
    if (auto fits = check_aes_gcm_max_request_size(total, max_length); !fits) co_return std::unexpected(std::move(fits.error()));
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    platform::log(LogLevel::debug, session::kAesGcmEncryptLogTarget, "AES GCM encryption: plain text data length is: {}", total);
    co_return std::nullopt;
}

asio::awaitable<std::expected<std::optional<secret_alloc::SecretVec>, Err>> decrypt_update(PendingBuffer pending,
                                                                                            StreamBytes piece,
                                                                                            std::size_t max_length) {
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Decrypt update closure for AES GCM called.");
    auto guard = co_await pending->lock.write();
    const std::size_t held = pending->bytes.size();
    const std::size_t total =
        piece.size() > std::numeric_limits<std::size_t>::max() - held ? std::numeric_limits<std::size_t>::max() : held + piece.size();
    if (auto fits = check_aes_gcm_decrypt_request_size(total, max_length); !fits) {
        co_return std::unexpected(std::move(fits.error()));
    }
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    platform::log(LogLevel::debug, session::kAesGcmDecryptLogTarget, "AES GCM decryption: cipher text data length is: {}", total);
    co_return std::nullopt;
}

// A refused IV or length is the caller's fault (logged); any other builder failure is ours.
template <class BuildError>
Err from_builder_error(BuildError error) {
    using K = typename BuildError::Kind;
    if (error.kind() == K::InvalidIvLength || error.kind() == K::TypeConversion) {
        platform::log(LogLevel::err, kSessionLogTarget, "{}", error.display());
        return core::arguments_bad<Err>();
    }
    return core::internal_error<Err>(std::move(error));
}

// Each attempt builds its command from its own copies.
struct EncryptBuild {
    StreamBytes plaintext;
    StreamBytes iv;
    std::optional<StreamBytes> aad;
    std::size_t tag_bytes = 16;
    std::expected<marshaling::HsmRequest, Err> operator()(std::uint64_t key_handle, std::uint32_t session_handle) const {
        auto built = codec::create_aes_gcm_encrypt_request(key_handle, session_handle, iv, aad, plaintext, tag_bytes);
        if (!built) return std::unexpected(from_builder_error(std::move(built.error())));
        return std::move(*built);
    }
};

struct DecryptBuild {
    StreamBytes ciphertext;
    StreamBytes tag;
    StreamBytes iv;
    std::optional<StreamBytes> aad;
    std::expected<marshaling::HsmRequest, Err> operator()(std::uint64_t key_handle, std::uint32_t session_handle) const {
        auto built = codec::create_aes_gcm_decrypt_request(key_handle, session_handle, iv, aad, ciphertext, tag);
        if (!built) return std::unexpected(from_builder_error(std::move(built.error())));
        return std::move(*built);
    }
};

// The commands of the final steps; an answer that does not match its request's length
// is not this request's answer.
struct GcmEncryptCommand {
    using Error = Err;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kAesGcmEncryptLogTarget,
        .received = "Received AES-GCM encryption response from the HSM",
    };

    std::uint64_t key_handle = 0;
    EncryptBuild build;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        return build(key_handle, session_handle);
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        platform::log(LogLevel::trace, session::kAesGcmEncryptLogTarget, "Processing AES-GCM encryption response");
        auto parsed = codec::process_aes_gcm_encrypt_response(std::move(response), build.tag_bytes);
        // The ciphertext is as long as the message.
        if (parsed && parsed->data.size() != build.plaintext.size() + build.tag_bytes) {
            parsed = std::unexpected(unreadable_answer());
        }
        return parsed;
    }
    static Err error(CommandFailure<Err, core::FirmwareError> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](core::FirmwareError e) -> Err { return session::aes_gcm_encrypt_error_from_firmware_error(std::move(e)); },
            standard_choice_error, standard_connection_error);
    }
};

struct GcmDecryptCommand {
    using Error = Err;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kAesGcmDecryptLogTarget,
        .received = "Received AES-GCM decryption response from the HSM",
    };

    std::uint64_t key_handle = 0;
    DecryptBuild build;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        return build(key_handle, session_handle);
    }
    [[nodiscard]] auto answer(marshaling::SecretHsmResponse response) const {
        platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Processing AES-GCM decryption response");
        auto plaintext = codec::process_aes_gcm_decrypt_response(std::move(response));
        if (plaintext && plaintext->size() != build.ciphertext.size()) plaintext = std::unexpected(unreadable_answer());
        return plaintext;
    }
    static Err error(CommandFailure<Err, core::FirmwareError> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](core::FirmwareError e) -> Err { return session::aes_gcm_decrypt_error_from_firmware_error(std::move(e)); },
            standard_choice_error, standard_connection_error);
    }
};

// The key's handle once it is available, then the command to a holder of the key.
template <class Command>
asio::awaitable<std::expected<CommandOutput<Command>, Err>> send_for_key(const BreltonSessionInternal& session,
                                                                         HsmKey key, Command command,
                                                                         std::string_view target, const DriverIo& io) {
    platform::log(LogLevel::trace, target, "Successfully retrieved HSM key");
    KeyHandleInto<Command> make{std::move(command), target};
    auto sent = co_await run_key_command(session, std::move(key), std::move(make), io);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::move(sent->value);
}

struct EncryptState {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    PendingBuffer pending;
    StreamBytes iv;
    std::optional<StreamBytes> aad;
    std::size_t tag_bytes = 16;
    bool velmora_special = false;
};

asio::awaitable<std::expected<std::optional<AesGcmEncryptOutput>, Err>> encrypt_final(std::shared_ptr<EncryptState> state,
                                                                                       const DriverIo& io) {
    platform::log(LogLevel::trace, session::kAesGcmEncryptLogTarget, "Encrypt final closure for AES-GCM called");
    auto plaintext = co_await take_pending(state->pending);
    GcmEncryptCommand command{0, EncryptBuild{std::move(plaintext), state->iv, state->aad, state->tag_bytes}};
    auto parsed = co_await send_for_key(state->session->internal(), state->key, std::move(command),
                                        session::kAesGcmEncryptLogTarget, io);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    platform::log(LogLevel::debug, session::kAesGcmEncryptLogTarget, "AES-GCM encryption cipher text length: {}, IV length: {}",
                  parsed->data.size(), parsed->iv.size());
    StreamBytes iv(parsed->iv.begin(), parsed->iv.end());
    AesGcmEncryptOutput out;
    if (state->velmora_special) {
        iv.insert(iv.end(), parsed->data.begin(), parsed->data.end());
        out.data = std::move(iv);
    } else {
        out.data = std::move(parsed->data);
        out.iv = std::move(iv);
    }
    co_return std::optional<AesGcmEncryptOutput>(std::move(out));
}

struct DecryptState {
    std::shared_ptr<SessionState> session;
    HsmKey key;
    PendingBuffer pending;
    StreamBytes iv;  // empty: the input starts with it
    std::optional<StreamBytes> aad;
    std::size_t tag_bytes = 16;
};

asio::awaitable<std::expected<std::optional<secret_alloc::SecretVec>, Err>> decrypt_final(
    std::shared_ptr<DecryptState> state, const DriverIo& io) {
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Decrypt final closure for AES GCM called.");
    auto input = co_await take_pending(state->pending);
    StreamBytes iv = state->iv;
    std::size_t start = 0;
    if (iv.empty()) {
        if (input.size() < kAesGcmIvLength) {
            platform::log(LogLevel::err, session::kAesGcmDecryptLogTarget,
                          "First {} bytes of ciphertext should be the IV, but overall length is only {}", kAesGcmIvLength,
                          input.size());
            co_return std::unexpected(gcm_data_len_range());
        }
        iv.assign(input.begin(), input.begin() + kAesGcmIvLength);
        start = kAesGcmIvLength;
    }
    const std::size_t remaining = input.size() - start;
    if (remaining < state->tag_bytes) {
        platform::log(LogLevel::err, session::kAesGcmDecryptLogTarget, "Cipher text should be at least {} bytes but got {} bytes",
                      state->tag_bytes, remaining);
        co_return std::unexpected(gcm_data_len_range());
    }
    const auto tag_start = input.begin() + static_cast<std::ptrdiff_t>(input.size() - state->tag_bytes);
    StreamBytes ciphertext(input.begin() + static_cast<std::ptrdiff_t>(start), tag_start);
    StreamBytes tag(tag_start, input.end());
    const std::size_t ciphertext_length = ciphertext.size();
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Ciphertext length {}, Tag length {}", ciphertext_length,
                  tag.size());
    GcmDecryptCommand command{0, DecryptBuild{std::move(ciphertext), std::move(tag), std::move(iv), state->aad}};
    auto plaintext = co_await send_for_key(state->session->internal(), state->key, std::move(command),
                                           session::kAesGcmDecryptLogTarget, io);
    if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));
    co_return std::optional<secret_alloc::SecretVec>(std::move(*plaintext));
}

asio::awaitable<std::expected<AesGcmEncryptStreams, Setup>> open_encrypt(std::shared_ptr<SessionState> session,
                                                                        HsmKey key, std::optional<StreamBytes> iv,
                                                                        std::optional<StreamBytes> aad,
                                                                        std::optional<std::uint64_t> tag_length_bits,
                                                                        bool velmora_special, const DriverIo& io) {
    if (auto checked = check_encrypt_iv(iv); !checked) co_return std::unexpected(std::move(checked.error()));
    auto tag_bytes = aes_gcm_tag_length_in_bytes(tag_length_bits);
    if (!tag_bytes) co_return std::unexpected(std::move(tag_bytes.error()));
    auto max_length = aes_gcm_max_length(aad ? aad->size() : 0, *tag_bytes, true);
    if (!max_length) co_return std::unexpected(std::move(max_length.error()));
    auto state = std::make_shared<EncryptState>(EncryptState{std::move(session), std::move(key), make_pending_buffer(),
                                                             StreamBytes(kAesGcmIvLength, 0), std::move(aad), *tag_bytes,
                                                             velmora_special});
    auto calculator =
        std::make_unique<AesGcmEncryptExpectedLength>(state->pending, *tag_bytes, *max_length, velmora_special);
    CipherUpdateStep<AesGcmEncryptOutput, Err> update = [pending = state->pending, limit = *max_length](StreamBytes piece) {
        return encrypt_update(pending, std::move(piece), limit);
    };
    // A copy: the caller's sends may be gone when the data ends.
    CipherFinalStep<AesGcmEncryptOutput, Err> final_step = [state, io] { return encrypt_final(state, io); };
    const auto executor = co_await asio::this_coro::executor;
    auto streams = open_cipher_streams<AesGcmEncryptOutput, Err>(executor, std::move(calculator), std::move(update),
                                                                 std::move(final_step));
    platform::log(LogLevel::debug, kSessionLogTarget, "Streams are ready for AES-GCM Encrypt");
    co_return streams;
}

asio::awaitable<std::expected<AesGcmDecryptStreams, Setup>> open_decrypt(std::shared_ptr<SessionState> session,
                                                                        HsmKey key, StreamBytes iv,
                                                                        std::optional<StreamBytes> aad,
                                                                        std::optional<std::uint64_t> tag_length_bits,
                                                                        const DriverIo& io) {
    auto tag_bytes = aes_gcm_tag_length_in_bytes(tag_length_bits);
    if (!tag_bytes) co_return std::unexpected(std::move(tag_bytes.error()));
    auto max_length = aes_gcm_max_length(aad ? aad->size() : 0, *tag_bytes, false);
    if (!max_length) co_return std::unexpected(std::move(max_length.error()));
    const bool velmora_special = iv.empty();
    auto state = std::make_shared<DecryptState>(DecryptState{std::move(session), std::move(key), make_pending_buffer(),
                                                             std::move(iv), std::move(aad), *tag_bytes});
    auto calculator =
        std::make_unique<AesGcmDecryptExpectedLength>(state->pending, *tag_bytes, *max_length, velmora_special);
    CipherUpdateStep<secret_alloc::SecretVec, Err> update = [pending = state->pending,
                                                             limit = *max_length](StreamBytes piece) {
        return decrypt_update(pending, std::move(piece), limit);
    };
    // A copy: the caller's sends may be gone when the data ends.
    CipherFinalStep<secret_alloc::SecretVec, Err> final_step = [state, io] { return decrypt_final(state, io); };
    const auto executor = co_await asio::this_coro::executor;
    auto streams = open_cipher_streams<secret_alloc::SecretVec, Err>(executor, std::move(calculator), std::move(update),
                                                                     std::move(final_step));
    platform::log(LogLevel::debug, kSessionLogTarget, "Streams are ready for AES-GCM Decrypt");
    co_return streams;
}

}  // namespace aes_gcm_detail

std::expected<std::size_t, AesGcmSetupError> aes_gcm_tag_length_in_bytes(std::optional<std::uint64_t> tag_length_bits) {
    using Setup = AesGcmSetupError;
    if (!tag_length_bits) return std::unexpected(Setup(Setup::Kind::TagLengthRequired));
    const std::uint64_t bits = *tag_length_bits;
    if (bits < 64 || bits > 128 || bits % 32 != 0) {
        return std::unexpected(Setup(Setup::Kind::TagLengthInvalid,
                                     core::payload(fmt::format("Tag length {} should be a multiple of 32 between {} bits and {} bits",
                                                               bits, 64, 128))));
    }
    return static_cast<std::size_t>(bits / 8);
}

std::expected<std::size_t, AesGcmSetupError> aes_gcm_max_length(std::size_t aad_length, std::size_t tag_bytes,
                                                                bool encrypt) {
    const std::size_t charged = encrypt ? tag_bytes : 0;
    // Compared before rounding, so no length wraps round.
    if (aad_length > kAesGcmRequestBudget || (aad_length + 7) / 8 * 8 + charged >= kAesGcmRequestBudget) {
        platform::log(LogLevel::err, aes_gcm_detail::kSessionLogTarget,
                      "Additional data of {} bytes leaves no room in an AES GCM request", aad_length);
        return std::unexpected(
            core::to_operation_error<AesGcmSetupError>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    return kAesGcmRequestBudget - (aad_length + 7) / 8 * 8 - charged;
}

std::expected<void, AesGcmStreamError> check_aes_gcm_max_request_size(std::size_t length, std::size_t max_length) {
    if (length <= max_length) return {};
    platform::log(LogLevel::err, session::kAesGcmEncryptLogTarget, "Maximum size {} of AES GCM encrypt request reached. Plaintext length: {}",
                  max_length, length);
    return std::unexpected(aes_gcm_detail::gcm_data_len_range());
}

std::expected<void, AesGcmStreamError> check_aes_gcm_decrypt_request_size(std::size_t length, std::size_t max_length) {
    if (length <= max_length) return {};
    platform::log(LogLevel::err, session::kAesGcmDecryptLogTarget,
                  "Maximum size {} of AES GCM decrypt request reached. Ciphertext length: {}", max_length, length);
    return std::unexpected(aes_gcm_detail::gcm_data_len_range());
}

asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_encrypt_init(const BreltonSessionInternal& session,
                                                                            HsmKey key, std::optional<StreamBytes> iv,
                                                                            std::optional<std::uint64_t> tag_length_bits,
                                                                            const DriverIo& io) {
    if (auto checked = aes_gcm_detail::check_encrypt_iv(iv); !checked) co_return std::unexpected(std::move(checked.error()));
    if (auto tag = aes_gcm_tag_length_in_bytes(tag_length_bits); !tag) co_return std::unexpected(std::move(tag.error()));
    co_return co_await aes_gcm_detail::check_key_usage(session, key, aes_gcm_detail::Direction::Encrypt, io);
}

asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_special_encrypt_init(
    const BreltonSessionInternal& session, HsmKey key, std::optional<std::uint64_t> tag_length_bits,
    const DriverIo& io) {
    if (auto tag = aes_gcm_tag_length_in_bytes(tag_length_bits); !tag) co_return std::unexpected(std::move(tag.error()));
    co_return co_await aes_gcm_detail::check_key_usage(session, key, aes_gcm_detail::Direction::Encrypt, io);
}

asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_decrypt_init(const BreltonSessionInternal& session,
                                                                            HsmKey key, std::optional<StreamBytes> iv,
                                                                            std::optional<std::uint64_t> tag_length_bits,
                                                                            const DriverIo& io) {
    if (auto checked = aes_gcm_detail::check_decrypt_iv(iv); !checked) co_return std::unexpected(std::move(checked.error()));
    if (auto tag = aes_gcm_tag_length_in_bytes(tag_length_bits); !tag) co_return std::unexpected(std::move(tag.error()));
    co_return co_await aes_gcm_detail::check_key_usage(session, key, aes_gcm_detail::Direction::Decrypt, io);
}

asio::awaitable<std::expected<void, AesGcmSetupError>> aes_gcm_special_decrypt_init(
    const BreltonSessionInternal& session, HsmKey key, std::optional<std::uint64_t> tag_length_bits,
    const DriverIo& io) {
    if (auto tag = aes_gcm_tag_length_in_bytes(tag_length_bits); !tag) co_return std::unexpected(std::move(tag.error()));
    co_return co_await aes_gcm_detail::check_key_usage(session, key, aes_gcm_detail::Direction::Decrypt, io);
}

asio::awaitable<std::expected<AesGcmEncryptStreams, AesGcmSetupError>> aes_gcm_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io) {
    co_return co_await aes_gcm_detail::open_encrypt(std::move(session), std::move(key), std::move(iv), std::move(aad),
                                                    tag_length_bits, false, io);
}

asio::awaitable<std::expected<AesGcmEncryptStreams, AesGcmSetupError>> aes_gcm_special_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io) {
    std::optional<StreamBytes> no_iv;
    co_return co_await aes_gcm_detail::open_encrypt(std::move(session), std::move(key), std::move(no_iv), std::move(aad),
                                                    tag_length_bits, true, io);
}

asio::awaitable<std::expected<AesGcmDecryptStreams, AesGcmSetupError>> aes_gcm_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io) {
    if (auto checked = aes_gcm_detail::check_decrypt_iv(iv); !checked) co_return std::unexpected(std::move(checked.error()));
    co_return co_await aes_gcm_detail::open_decrypt(std::move(session), std::move(key), std::move(*iv), std::move(aad),
                                                    tag_length_bits, io);
}

asio::awaitable<std::expected<AesGcmDecryptStreams, AesGcmSetupError>> aes_gcm_special_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, std::optional<StreamBytes> aad,
    std::optional<std::uint64_t> tag_length_bits, const DriverIo& io) {
    StreamBytes in_front;
    co_return co_await aes_gcm_detail::open_decrypt(std::move(session), std::move(key), std::move(in_front),
                                                    std::move(aad), tag_length_bits, io);
}

std::string AesGcmDecryptExpectedLength::debug() const {
    return fmt::format(
        "AesGcmDecryptExpectedLength {{ pending_buffer: {}, tag_length_in_bytes: {}, max_length: {}, velmora_special: {} }}",
        pending_debug(pending_buffer_), tag_length_in_bytes_, max_length_, velmora_special_);
}

asio::awaitable<std::expected<std::size_t, AesGcmStreamError>> AesGcmDecryptExpectedLength::expected_output_length(
    std::size_t input_length, bool is_final) {
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Computing Decrypt Length. Expected Input Length: {}, is_final: {}",
                  input_length, is_final);
    const std::size_t held = co_await pending_length(pending_buffer_);
    if (input_length > std::numeric_limits<std::size_t>::max() - held) {
        co_return std::unexpected(aes_gcm_detail::gcm_data_len_range());
    }
    const std::size_t total = held + input_length;
    if (auto fits = check_aes_gcm_decrypt_request_size(total, max_length_); !fits) {
        co_return std::unexpected(std::move(fits.error()));
    }
    std::size_t expected = 0;
    if (is_final) {
        const std::size_t overhead = tag_length_in_bytes_ + (velmora_special_ ? kAesGcmIvLength : 0);
        if (total < overhead) co_return std::unexpected(aes_gcm_detail::gcm_data_len_range());
        expected = total - overhead;
    }
    platform::log(LogLevel::trace, session::kAesGcmDecryptLogTarget, "Expected Decrypt Length: {}. Expected Input Length: {}, is_final: {}",
                  expected, input_length, is_final);
    co_return expected;
}

}  // namespace velmora::session
