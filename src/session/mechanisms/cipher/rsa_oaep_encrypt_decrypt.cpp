#include "session/mechanisms/cipher/rsa_oaep_encrypt_decrypt.hpp"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "codec/rsa_commands.hpp"
#include "codec/rsa_secret_answers.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "provider/cluster_routines.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/metrics.hpp"
#include "session/mechanisms/cipher/key_handle_command.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::HashAlgorithm;
using platform::LogLevel;

namespace rsa_oaep_cipher {

using Err = RsaOaepStreamError;
using Setup = RsaOaepSetupError;

enum class Direction : std::uint8_t { Encrypt, Decrypt };

std::string_view target_of(Direction direction) {
    return direction == Direction::Decrypt ? kRsaOaepDecryptLogTarget : kRsaOaepEncryptLogTarget;
}

Err data_error(core::DataErrorKind kind) { return core::to_operation_error<Err>(core::DataError(kind)); }

Err key_usage(core::KeyUsageErrorKind kind) { return core::to_operation_error<Err>(core::KeyUsageError(kind)); }

// What both directions map the same way.
std::optional<Err> common_firmware_fault(const core::FirmwareError& error) {
    using F = core::FirmwareErrorKind;
    using K = core::KeyUsageErrorKind;
    switch (error.kind()) {
        case F::KeyNotPermitted: return key_usage(K::KeyFunctionNotPermitted);
        case F::DeviceFailure: return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case F::Throttled: return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case F::UserNotLoggedIn:
            return core::to_operation_error<Err>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case F::InvalidObject:
        case F::InvalidKey: return key_usage(K::KeyHandleInvalid);
        case F::KeyTypeInconsistent: return key_usage(K::KeyTypeInconsistent);
        case F::InvalidInputData: return data_error(core::DataErrorKind::DataInvalid);
        default: return std::nullopt;
    }
}

template <class Out>
using Answer = std::expected<std::optional<Out>, Err>;

template <class Out>
RsaOaepStreams<Out> open_streams(const asio::any_io_executor& executor,
                                 std::unique_ptr<ExpectedLengthCalculator<Err>> calculator, UpdateStep<Err> update,
                                 FinalStep<Out, Err> final_step) {
    auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
    auto [result_sender, result_receiver] = async::make_channel<Answer<Out>>();
    async::spawn_with_log_context(executor,
                                  run_streaming_operation<Out, Err>(std::move(data_receiver), std::move(result_sender),
                                                                    std::move(update), std::move(final_step)))
        .detach();
    return RsaOaepStreams<Out>{std::move(data_sender), std::move(result_receiver), std::move(calculator)};
}

// The parameter rule, then the provider's option and with it the HSM's key check.
asio::awaitable<std::expected<std::uint64_t, Setup>> checked_modulus(const BreltonSessionInternal& session,
                                                                     HsmKey key, HashAlgorithm oaep_hash,
                                                                     HashAlgorithm mgf1_hash, Direction direction,
                                                                     const DriverIo& io) {
    if (oaep_hash != mgf1_hash) {
        platform::log(LogLevel::err, target_of(direction),
                      "BP000: Hash algorithm and mask generation function are not allowed to use different "
                      "algorithms with ARK1.");
        co_return std::unexpected(Setup(Setup::Kind::UnsupportedMaskGenerationFunctionForDigest,
                                        core::payload(mgf1_hash, oaep_hash)));
    }
    bool at_init = true;
    {
        auto provider = get_provider_connection(session);
        if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<Setup>(provider.error(), true));
        at_init = (*provider)->flags().validate_key_at_init;
    }
    if (!at_init) co_return kRsaPkcsAssumedModulusSize;
    std::expected<std::uint16_t, KeyValidationError> checked = std::unexpected(
        core::to_operation_error<KeyValidationError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    if (direction == Direction::Decrypt) {
        checked = co_await validate_key_for_rsa_decrypt(session, key, io);
    } else {
        checked = co_await validate_key_for_rsa_encrypt(session, key, io);
    }
    if (!checked) co_return std::unexpected(setup_error_from_key_check<Setup>(checked.error()));
    co_return std::uint64_t{*checked};
}

// The update step: the piece is kept only when the message stays within `maximum`; a
// refused piece is dropped and leaves the buffer as it was.
asio::awaitable<std::expected<void, Err>> append_piece(PendingBuffer pending, StreamBytes piece, std::uint64_t maximum,
                                                       Direction direction) {
    if (direction == Direction::Decrypt) {
        platform::log(LogLevel::trace, kRsaOaepDecryptLogTarget, "Decrypt update closure for RSA PKCS OAEP called.");
    }
    auto guard = co_await pending->lock.write();
    const std::size_t held = pending->bytes.size();
    const bool overflows = piece.size() > std::numeric_limits<std::size_t>::max() - held;
    if (overflows || !rsa_pkcs_check_data_length(held + piece.size(), maximum, target_of(direction))) {
        co_return std::unexpected(data_error(core::DataErrorKind::DataLenRange));
    }
    if (direction == Direction::Decrypt) {
        platform::log(LogLevel::debug, kRsaOaepDecryptLogTarget, "RSA PKCS OAEP decryption: cipher text data length is: {}",
                      held);
    }
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    co_return std::expected<void, Err>{};
}

asio::awaitable<StreamBytes> take_message(const PendingBuffer& pending) {
    auto guard = co_await pending->lock.write();
    co_return std::exchange(pending->bytes, StreamBytes{});
}

// The two commands of the final steps.
struct OaepDecryptCommand {
    using Error = Err;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaOaepDecryptLogTarget,
        .received = "Successfully received RSA PKCS OAEP decrypt response from HSM.",
        .processed = "Successfully processed RSA PKCS OAEP decrypt response from HSM.",
    };

    std::uint64_t key_handle = 0;
    StreamBytes message;
    HashAlgorithm hash = HashAlgorithm::Sha1;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        auto built = codec::create_rsa_oaep_decrypt_request(key_handle, session_handle, message, hash);
        if (!built) return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(std::move(built.error()))));
        return std::move(*built);
    }
    [[nodiscard]] static std::expected<secret_alloc::SecretVec, Err> answer(marshaling::SecretHsmResponse response) {
        return rsa_oaep_decrypt_output(std::move(response));
    }
    static Err error(CommandFailure<Err, Err> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](Err e) -> Err { return e; },
            standard_choice_error, standard_connection_error);
    }
};

struct OaepEncryptCommand {
    using Error = Err;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaOaepEncryptLogTarget,
        .received = "Successfully received RSA PKCS OAEP encrypt response from HSM.",
        .processed = "Successfully processed RSA PKCS OAEP encrypt response from HSM.",
    };

    std::uint64_t key_handle = 0;
    StreamBytes message;
    HashAlgorithm hash = HashAlgorithm::Sha1;
    // The answer area is the modulus size, which fits 16 bits for every key the HSMs hold.
    std::uint16_t output = 0;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        auto built = codec::create_rsa_oaep_encrypt_request(key_handle, session_handle, message, hash, output);
        if (!built) {
            if (built.error().kind() == codec::CreateRsaOaepRequestErrorKind::InvalidPlainTextLength) {
                return std::unexpected(data_error(core::DataErrorKind::DataLenRange));
            }
            return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(std::move(built.error()))));
        }
        return std::move(*built);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_rsa_oaep_encrypt_response(std::move(response));
    }
    static Err error(CommandFailure<Err, codec::RsaOaepResponseError> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](codec::RsaOaepResponseError e) -> Err {
                if (const auto* firmware = e.payload_as<core::FirmwareError>()) return rsa_oaep_encrypt_error_from_firmware_error(*firmware);
                return core::to_operation_error<Err>(core::ProviderError::internal(std::move(e)));
            },
            standard_choice_error, standard_connection_error);
    }
};

// The key's availability, then the command to a holder of the key.
template <class Command>
asio::awaitable<std::expected<CommandOutput<Command>, Err>> send(const BreltonSessionInternal& session, HsmKey key,
                                                                 Command command, Direction direction,
                                                                 const DriverIo& io) {
    platform::log(LogLevel::trace, target_of(direction), "Successfully retrieved HSM key");
    KeyHandleInto<Command> make{std::move(command), target_of(direction)};
    auto sent = co_await run_key_command(session, std::move(key), std::move(make), io);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::move(sent->value);
}

}  // namespace rsa_oaep_cipher

std::uint64_t oaep_overhead(HashAlgorithm hash) noexcept {
    switch (hash) {
        case HashAlgorithm::Sha1: return 42;
        case HashAlgorithm::Sha224: return 58;
        case HashAlgorithm::Sha256: return 66;
        case HashAlgorithm::Sha384: return 98;
        case HashAlgorithm::Sha512: return 130;
    }
    return 130;
}

RsaOaepStreamError rsa_oaep_encrypt_error_from_firmware_error(core::FirmwareError error) {
    using F = core::FirmwareErrorKind;
    std::optional<RsaOaepStreamError> mapped = rsa_oaep_cipher::common_firmware_fault(error);
    if (!mapped && error.kind() == F::KeySize) mapped = rsa_oaep_cipher::key_usage(core::KeyUsageErrorKind::KeySizeRange);
    if (!mapped && error.kind() == F::KeyNotFound) {
        mapped = rsa_oaep_cipher::key_usage(core::KeyUsageErrorKind::KeyHandleInvalid);
    }
    if (!mapped) return core::to_operation_error<RsaOaepStreamError>(core::ProviderError::internal(std::move(error)));
    platform::log(LogLevel::err, kRsaOaepEncryptLogTarget, "{}", error.display());
    return std::move(*mapped);
}

RsaOaepStreamError rsa_oaep_decrypt_error_from_firmware_error(core::FirmwareError error) {
    platform::log(LogLevel::err, kRsaOaepDecryptLogTarget, "{}", error.display());
    if (auto mapped = rsa_oaep_cipher::common_firmware_fault(error)) return std::move(*mapped);
    return core::to_operation_error<RsaOaepStreamError>(core::ProviderError::internal(std::move(error)));
}

std::expected<secret_alloc::SecretVec, RsaOaepStreamError> rsa_oaep_decrypt_output(
    marshaling::SecretHsmResponse response) {
    using Err = RsaOaepStreamError;
    auto plaintext = codec::process_rsa_oaep_decrypt_response(std::move(response));
    if (plaintext) return std::move(*plaintext);
    if (const auto* firmware = plaintext.error().payload_as<core::FirmwareError>()) {
        return std::unexpected(rsa_oaep_decrypt_error_from_firmware_error(*firmware));
    }
    return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(std::move(plaintext.error()))));
}

std::expected<void, RsaOaepStreamError> check_oaep_plaintext_length(std::uint64_t length, std::uint64_t modulus_size,
                                                                    HashAlgorithm hash) {
    auto bound = provider::oaep_max_message_length(modulus_size, static_cast<provider::OaepHash>(hash));
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!rsa_pkcs_check_data_length(length, *bound, kRsaOaepDecryptLogTarget)) {
        return std::unexpected(rsa_oaep_cipher::data_error(core::DataErrorKind::DataLenRange));
    }
    return {};
}

asio::awaitable<std::expected<secret_alloc::SecretVec, RsaOaepStreamError>> rsa_oaep_decrypt_final(
    std::shared_ptr<SessionState> session, HsmKey key, PendingBuffer pending, std::uint64_t modulus_size,
    HashAlgorithm hash, const DriverIo& io) {
    using rsa_oaep_cipher::Direction;
    platform::log(LogLevel::trace, kRsaOaepDecryptLogTarget, "Decrypt final closure for RSA PKCS OAEP called");
    // No ciphertext at all still goes to the HSM, whose answer decides.
    auto message = co_await rsa_oaep_cipher::take_message(pending);
    rsa_oaep_cipher::OaepDecryptCommand command{0, std::move(message), hash};
    auto plaintext = co_await rsa_oaep_cipher::send(session->internal(), std::move(key), std::move(command),
                                                    Direction::Decrypt, io);
    if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));
    // A plaintext longer than OAEP allows is refused; it is the answer's fault, not the connection's.
    if (auto fits = check_oaep_plaintext_length(plaintext->size(), modulus_size, hash); !fits) {
        co_return std::unexpected(std::move(fits.error()));
    }
    co_return std::move(*plaintext);
}

asio::awaitable<std::expected<StreamBytes, RsaOaepStreamError>> rsa_oaep_encrypt_final(
    std::shared_ptr<SessionState> session, HsmKey key, PendingBuffer pending, std::uint64_t modulus_size,
    HashAlgorithm hash, const DriverIo& io) {
    using rsa_oaep_cipher::Direction;
    platform::log(LogLevel::trace, kRsaOaepEncryptLogTarget, "Encrypt final closure for RSA PKCS OAEP called");
    auto message = co_await rsa_oaep_cipher::take_message(pending);
    rsa_oaep_cipher::OaepEncryptCommand command{0, std::move(message), hash, static_cast<std::uint16_t>(modulus_size)};
    auto ciphertext = co_await rsa_oaep_cipher::send(session->internal(), std::move(key), std::move(command),
                                                     Direction::Encrypt, io);
    if (!ciphertext) co_return std::unexpected(std::move(ciphertext.error()));
    co_return std::move(*ciphertext);
}

asio::awaitable<std::expected<RsaOaepDecryptStreams, RsaOaepSetupError>> rsa_pkcs_oaep_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, HashAlgorithm oaep_hash, HashAlgorithm mgf1_hash,
    const DriverIo& io) {
    using rsa_oaep_cipher::Direction;
    using Err = RsaOaepStreamError;
    auto modulus = co_await rsa_oaep_cipher::checked_modulus(session->internal(), key, oaep_hash, mgf1_hash, Direction::Decrypt, io);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    auto pending = make_pending_buffer();
    const std::uint64_t modulus_size = *modulus;
    auto calculator = std::make_unique<RsaPkcsOaepDecryptExpectedLength>(modulus_size, oaep_hash, pending);
    UpdateStep<Err> update = [pending, modulus_size](StreamBytes piece) {
        return rsa_oaep_cipher::append_piece(pending, std::move(piece), modulus_size, Direction::Decrypt);
    };
    // A copy: the caller's sends may be gone when the message ends.
    FinalStep<secret_alloc::SecretVec, Err> final_step = [session, key, pending, modulus_size, oaep_hash, io] {
        return rsa_oaep_decrypt_final(session, key, pending, modulus_size, oaep_hash, io);
    };
    const auto executor = co_await asio::this_coro::executor;
    auto streams = rsa_oaep_cipher::open_streams<secret_alloc::SecretVec>(executor, std::move(calculator),
                                                                          std::move(update), std::move(final_step));
    platform::log(LogLevel::debug, kRsaOaepDecryptLogTarget, "Streams are ready for RSA PKCS OAEP Decrypt");
    co_return streams;
}

asio::awaitable<std::expected<RsaOaepEncryptStreams, RsaOaepSetupError>> rsa_pkcs_oaep_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, HashAlgorithm oaep_hash, HashAlgorithm mgf1_hash,
    const DriverIo& io) {
    using rsa_oaep_cipher::Direction;
    using Err = RsaOaepStreamError;
    auto modulus = co_await rsa_oaep_cipher::checked_modulus(session->internal(), key, oaep_hash, mgf1_hash, Direction::Encrypt, io);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    const std::uint64_t modulus_size = *modulus;
    if (modulus_size < oaep_overhead(oaep_hash)) {
        co_return std::unexpected(
            core::to_operation_error<RsaOaepSetupError>(core::KeyUsageError(core::KeyUsageErrorKind::KeySizeRange)));
    }
    const std::uint64_t maximum = modulus_size - oaep_overhead(oaep_hash);
    auto pending = make_pending_buffer();
    auto calculator = std::make_unique<RsaPkcsOaepEncryptExpectedLength>(modulus_size, pending);
    UpdateStep<Err> update = [pending, maximum](StreamBytes piece) {
        return rsa_oaep_cipher::append_piece(pending, std::move(piece), maximum, Direction::Encrypt);
    };
    // A copy: the caller's sends may be gone when the message ends.
    FinalStep<StreamBytes, Err> final_step = [session, key, pending, modulus_size, oaep_hash, io] {
        return rsa_oaep_encrypt_final(session, key, pending, modulus_size, oaep_hash, io);
    };
    const auto executor = co_await asio::this_coro::executor;
    auto streams = rsa_oaep_cipher::open_streams<StreamBytes>(executor, std::move(calculator), std::move(update),
                                                              std::move(final_step));
    platform::log(LogLevel::debug, kRsaOaepEncryptLogTarget, "Streams are ready for RSA PKCS OAEP Encrypt");
    co_return streams;
}

}  // namespace velmora::session
