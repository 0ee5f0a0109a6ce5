#include "session/mechanisms/cipher/rsa_pkcs_encrypt_decrypt.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "codec/rsa_commands.hpp"
#include "codec/rsa_secret_answers.hpp"
#include "core/error_payload.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/metrics.hpp"
#include "session/keys/session_conversions.hpp"
#include "session/mechanisms/cipher/key_handle_command.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"
#include "session/mechanisms/sign/rsa/rsa_lengths.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::Row;
using platform::LogLevel;
using Err = RsaPkcsCipherError;

namespace rsa_pkcs_cipher {

namespace setup_rows {
using Kind = RsaPkcsCipherSetupErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(Mechanism),      VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),      VELMORA_SHARED_ROW(InternalError),
};
static_assert(core::rows_complete<Kind::InternalError>(kRows));
}  // namespace setup_rows

namespace length_rows {
using Kind = RsaPkcsCipherLengthErrorKind;
// An over-long ciphertext is the HSM's fault and counts against it.
constexpr Row kRows[] = {
    VELMORA_ROW(ModulusTooSmall, "Modulus length too small for RSA PKCS operation: {}.", No, No),
    VELMORA_ROW(CiphertextTooLong, "Ciphertext of {} bytes is longer than the modulus length {}.", Yes, No),
};
static_assert(core::rows_complete<Kind::CiphertextTooLong>(kRows));
}  // namespace length_rows

std::string_view word_of(RsaPkcsDirection direction) {
    return direction == RsaPkcsDirection::Decrypt ? "decrypt" : "encrypt";
}

std::string_view target_of(RsaPkcsDirection direction) {
    return direction == RsaPkcsDirection::Decrypt ? kRsaPkcsDecryptLogTarget : kRsaPkcsEncryptLogTarget;
}

Err data_error(core::DataErrorKind kind) { return core::to_operation_error<Err>(core::DataError(kind)); }

Err key_usage(core::KeyUsageErrorKind kind) { return core::to_operation_error<Err>(core::KeyUsageError(kind)); }

// What a key, login or device fault becomes; these do not depend on the message.
std::optional<Err> key_login_or_device_fault(const core::FirmwareError& error) {
    using F = core::FirmwareErrorKind;
    using K = core::KeyUsageErrorKind;
    switch (error.kind()) {
        case F::KeyNotPermitted: return key_usage(K::KeyFunctionNotPermitted);
        case F::DeviceFailure: return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case F::UserNotLoggedIn:
            return core::to_operation_error<Err>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case F::InvalidObject:
        case F::InvalidKey:
        case F::KeyNotFound: return key_usage(K::KeyHandleInvalid);
        case F::InvalidKeyLength:
        case F::KeySize: return key_usage(K::KeySizeRange);
        case F::KeyTypeInconsistent: return key_usage(K::KeyTypeInconsistent);
        default: return std::nullopt;
    }
}

void log_firmware_error(RsaPkcsDirection direction, const std::string& text) {
    if (direction == RsaPkcsDirection::Decrypt) {
        platform::log(LogLevel::err, session::kRsaPkcsConversionLogTarget,
                      "Rsa pkcs decrypt operation received firmware error: {}", text);
    } else {
        platform::log(LogLevel::err, session::kRsaPkcsConversionLogTarget,
                      "Rsa pkcs encrypt operation received firmware error: {}", text);
    }
}

// The one answer of a decryption that failed for a reason the ciphertext may have caused;
// its line names no cause, so a padding fault cannot be told from any other.
Err uniform_decryption_error() {
    auto error = data_error(core::DataErrorKind::DataInvalid);
    log_firmware_error(RsaPkcsDirection::Decrypt, error.display());
    return error;
}

template <class Out>
using Answer = std::expected<std::optional<Out>, Err>;

// Sets up the task of one operation and hands back the caller's ends.
template <class Out>
RsaPkcsCipherStreams<Out> open_streams(const asio::any_io_executor& executor,
                                       std::unique_ptr<ExpectedLengthCalculator<Err>> calculator,
                                       UpdateStep<Err> update, FinalStep<Out, Err> final_step) {
    auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
    auto [result_sender, result_receiver] = async::make_channel<Answer<Out>>();
    async::spawn_with_log_context(executor,
                                  run_streaming_operation<Out, Err>(std::move(data_receiver), std::move(result_sender),
                                                                    std::move(update), std::move(final_step)))
        .detach();
    return RsaPkcsCipherStreams<Out>{std::move(data_sender), std::move(result_receiver), std::move(calculator)};
}

// The provider's option, and with it the HSM's key check and its modulus length.
asio::awaitable<std::expected<RsaPkcsModulus, RsaPkcsCipherSetupError>> checked_modulus(
    const BreltonSessionInternal& session, HsmKey key, RsaPkcsDirection direction, const DriverIo& io) {
    using Setup = RsaPkcsCipherSetupError;
    bool at_init = true;
    {
        auto provider = get_provider_connection(session);
        if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<Setup>(provider.error(), false));
        at_init = (*provider)->flags().validate_key_at_init;
    }
    RsaPkcsModulus modulus;
    if (at_init) {
        std::expected<std::uint16_t, KeyValidationError> checked = std::unexpected(
            core::to_operation_error<KeyValidationError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
        if (direction == RsaPkcsDirection::Decrypt) {
            checked = co_await validate_key_for_rsa_decrypt(session, key, io);
        } else {
            checked = co_await validate_key_for_rsa_encrypt(session, key, io);
        }
        if (!checked) co_return std::unexpected(setup_error_from_key_check<Setup>(checked.error()));
        modulus = RsaPkcsModulus{*checked, true};
    }
    if (direction == RsaPkcsDirection::Decrypt) {
        platform::log(LogLevel::trace, kRsaPkcsCipherLogTarget, "Key can be used for RSA Decrypt. Modulus size retrieved.");
    } else {
        platform::log(LogLevel::trace, kRsaPkcsCipherLogTarget, "Key can be used for RSA Encrypt. Modulus size retrieved.");
    }
    co_return modulus;
}

// The pending message, taken whole; the buffer is left empty.
asio::awaitable<StreamBytes> take_message(const PendingBuffer& pending) {
    auto guard = co_await pending->lock.write();
    co_return std::exchange(pending->bytes, StreamBytes{});
}

// The commands of the final steps; the answer area is the modulus length.
struct PkcsDecryptCommand {
    using Error = Err;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaPkcsDecryptLogTarget,
        .received = "Successfully received RSA PKCS decrypt response from HSM.",
        .processed = "Successfully processed RSA PKCS decrypt response from HSM.",
    };

    std::uint64_t key_handle = 0;
    StreamBytes message;
    RsaPkcsModulus modulus;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        auto built = codec::create_rsa_pkcs_decrypt_request(session_handle, key_handle, message, modulus.size);
        if (!built) return std::unexpected(session::rsa_pkcs_decrypt_error_from(std::move(built.error())));
        return std::move(*built);
    }
    [[nodiscard]] std::expected<secret_alloc::SecretVec, Err> answer(marshaling::SecretHsmResponse response) const {
        return rsa_pkcs_decrypt_output(std::move(response), modulus);
    }
    static Err error(CommandFailure<Err, Err> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](Err e) -> Err { return e; },
            standard_choice_error, standard_connection_error);
    }
};

struct PkcsEncryptCommand {
    using Error = Err;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaPkcsEncryptLogTarget,
        .received = "Successfully received RSA PKCS encrypt response from HSM.",
        .processed = "Successfully processed RSA PKCS encrypt response from HSM.",
    };

    std::uint64_t key_handle = 0;
    StreamBytes message;
    RsaPkcsModulus modulus;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        auto built = codec::create_rsa_pkcs_encrypt_request(session_handle, key_handle, message, modulus.size);
        if (!built) return std::unexpected(session::rsa_pkcs_encrypt_error_from(std::move(built.error())));
        return std::move(*built);
    }
    [[nodiscard]] std::expected<StreamBytes, Err> answer(marshaling::HsmResponse response) const {
        return rsa_pkcs_encrypt_output(std::move(response), modulus);
    }
    static Err error(CommandFailure<Err, Err> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](Err e) -> Err { return e; },
            standard_choice_error, standard_connection_error);
    }
};

// Availability, then the command to a holder of the key.
template <class Command>
asio::awaitable<std::expected<CommandOutput<Command>, Err>> send_message(const BreltonSessionInternal& session,
                                                                         HsmKey key, Command command,
                                                                         RsaPkcsDirection direction, const DriverIo& io) {
    KeyHandleInto<Command> make{std::move(command), target_of(direction)};
    auto sent = co_await run_key_command(session, std::move(key), std::move(make), io);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::move(sent->value);
}

}  // namespace rsa_pkcs_cipher

std::span<const Row> RsaPkcsCipherSetupError::table() noexcept { return rsa_pkcs_cipher::setup_rows::kRows; }
std::span<const Row> RsaPkcsCipherLengthError::table() noexcept { return rsa_pkcs_cipher::length_rows::kRows; }

RsaPkcsCipherError rsa_pkcs_error_from_firmware_error(core::FirmwareError error, RsaPkcsDirection direction) {
    if (auto kept = rsa_pkcs_cipher::key_login_or_device_fault(error)) {
        rsa_pkcs_cipher::log_firmware_error(direction, error.display());
        return std::move(*kept);
    }
    using F = core::FirmwareErrorKind;
    // A refusal the ciphertext (its padding among it) may have caused; any other one, such
    // as throttling or a fault of the request, keeps its own class.
    const bool may_depend_on_ciphertext =
        error.kind() == F::FunctionFailed || error.kind() == F::InvalidLength || error.kind() == F::InvalidInputData;
    if (direction == RsaPkcsDirection::Decrypt && may_depend_on_ciphertext) {
        return rsa_pkcs_cipher::uniform_decryption_error();
    }
    rsa_pkcs_cipher::log_firmware_error(direction, error.display());
    switch (error.kind()) {
        case F::Throttled: return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case F::FunctionFailed:
            return core::to_operation_error<Err>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case F::InvalidLength: return rsa_pkcs_cipher::data_error(core::DataErrorKind::DataLenRange);
        case F::InvalidInputData: return rsa_pkcs_cipher::data_error(core::DataErrorKind::DataInvalid);
        default: return core::to_operation_error<Err>(core::ProviderError::internal(std::move(error)));
    }
}

std::expected<secret_alloc::SecretVec, Err> rsa_pkcs_decrypt_output(marshaling::SecretHsmResponse response,
                                                                    RsaPkcsModulus modulus) {
    auto plaintext = codec::process_rsa_pkcs_secret_response(std::move(response));
    if (!plaintext) {
        if (const auto* firmware = plaintext.error().payload_as<core::FirmwareError>()) {
            return std::unexpected(rsa_pkcs_error_from_firmware_error(*firmware, RsaPkcsDirection::Decrypt));
        }
        return std::unexpected(rsa_pkcs_cipher::uniform_decryption_error());
    }
    if (modulus.size < kRsaPkcsPaddingOverhead || plaintext->size() > modulus.size - kRsaPkcsPaddingOverhead) {
        return std::unexpected(rsa_pkcs_cipher::uniform_decryption_error());
    }
    return std::move(*plaintext);
}

std::expected<StreamBytes, Err> rsa_pkcs_encrypt_output(marshaling::HsmResponse response, RsaPkcsModulus modulus) {
    auto out = codec::process_rsa_pkcs_response(std::move(response));
    if (!out) {
        if (const auto* firmware = out.error().payload_as<core::FirmwareError>()) {
            return std::unexpected(rsa_pkcs_error_from_firmware_error(*firmware, RsaPkcsDirection::Encrypt));
        }
        return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(std::move(out.error()))));
    }
    if (out->size() > modulus.size) {
        return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(RsaPkcsCipherLengthError(
            RsaPkcsCipherLengthErrorKind::CiphertextTooLong, core::payload(out->size(), modulus.size)))));
    }
    // The HSM may drop the leading zeros of a ciphertext; it is a number below the modulus.
    // Without a reported modulus the true length is unknown and nothing is added.
    if (modulus.checked && out->size() < modulus.size) {
        out->insert(out->begin(), modulus.size - out->size(), std::uint8_t{0});
    }
    return std::move(*out);
}

asio::awaitable<std::expected<void, Err>> append_data_with_length_check(PendingBuffer pending, StreamBytes piece,
                                                                        std::size_t maximum_input_length,
                                                                        RsaPkcsDirection direction) {
    auto guard = co_await pending->lock.write();
    const std::size_t held = pending->bytes.size();
    const bool overflows = held > std::numeric_limits<std::size_t>::max() - piece.size();
    if (overflows || held + piece.size() > maximum_input_length) {
        if (!overflows) {
            platform::log(LogLevel::err, rsa_pkcs_cipher::target_of(direction),
                          "Data length {} for {} operation is larger than expected {}", held + piece.size(),
                          rsa_pkcs_cipher::word_of(direction), maximum_input_length);
        }
        co_return std::unexpected(rsa_pkcs_cipher::data_error(core::DataErrorKind::DataLenRange));
    }
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    co_return std::expected<void, Err>{};
}

asio::awaitable<std::expected<secret_alloc::SecretVec, Err>> rsa_pkcs_decrypt_final(
    std::shared_ptr<SessionState> session, HsmKey key, PendingBuffer pending, RsaPkcsModulus modulus,
    const DriverIo& io) {
    platform::log(LogLevel::trace, kRsaPkcsDecryptLogTarget, "Successfully retrieved HSM key");
    auto message = co_await rsa_pkcs_cipher::take_message(pending);
    if (message.empty()) co_return std::unexpected(rsa_pkcs_cipher::data_error(core::DataErrorKind::DataLenRange));
    rsa_pkcs_cipher::PkcsDecryptCommand command{0, std::move(message), modulus};
    auto plaintext = co_await rsa_pkcs_cipher::send_message(session->internal(), std::move(key), std::move(command),
                                                            RsaPkcsDirection::Decrypt, io);
    if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));
    co_return std::move(*plaintext);
}

asio::awaitable<std::expected<StreamBytes, Err>> rsa_pkcs_encrypt_final(std::shared_ptr<SessionState> session,
                                                                        HsmKey key, PendingBuffer pending,
                                                                        RsaPkcsModulus modulus, const DriverIo& io) {
    platform::log(LogLevel::trace, kRsaPkcsEncryptLogTarget, "Successfully retrieved HSM key");
    // An empty message is the HSM's to judge.
    auto message = co_await rsa_pkcs_cipher::take_message(pending);
    rsa_pkcs_cipher::PkcsEncryptCommand command{0, std::move(message), modulus};
    auto ciphertext = co_await rsa_pkcs_cipher::send_message(session->internal(), std::move(key), std::move(command),
                                                             RsaPkcsDirection::Encrypt, io);
    if (!ciphertext) co_return std::unexpected(std::move(ciphertext.error()));
    co_return std::move(*ciphertext);
}

asio::awaitable<std::expected<RsaPkcsDecryptStreams, RsaPkcsCipherSetupError>> rsa_pkcs_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    auto modulus = co_await rsa_pkcs_cipher::checked_modulus(session->internal(), key, RsaPkcsDirection::Decrypt, io);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    auto pending = make_pending_buffer();
    const std::size_t maximum_input_length = modulus->size;
    auto calculator =
        std::make_unique<RsaPkcsDecryptExpectedLengthCalculator>(modulus->size, maximum_input_length, pending);
    UpdateStep<Err> update = [pending, maximum_input_length](StreamBytes piece) {
        return append_data_with_length_check(pending, std::move(piece), maximum_input_length, RsaPkcsDirection::Decrypt);
    };
    // A copy: the caller's sends may be gone when the message ends.
    FinalStep<secret_alloc::SecretVec, Err> final_step = [session, key, pending, modulus = *modulus, io] {
        return rsa_pkcs_decrypt_final(session, key, pending, modulus, io);
    };
    const auto executor = co_await asio::this_coro::executor;
    co_return rsa_pkcs_cipher::open_streams<secret_alloc::SecretVec>(executor, std::move(calculator), std::move(update),
                                                                    std::move(final_step));
}

asio::awaitable<std::expected<RsaPkcsEncryptStreams, RsaPkcsCipherSetupError>> rsa_pkcs_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    auto modulus = co_await rsa_pkcs_cipher::checked_modulus(session->internal(), key, RsaPkcsDirection::Encrypt, io);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    if (modulus->size < kRsaPkcsPaddingOverhead) {
        co_return std::unexpected(core::internal_error<RsaPkcsCipherSetupError>(
            RsaPkcsCipherLengthError(RsaPkcsCipherLengthErrorKind::ModulusTooSmall, core::payload(modulus->size))));
    }
    auto pending = make_pending_buffer();
    const std::size_t maximum_input_length = modulus->size - kRsaPkcsPaddingOverhead;
    auto calculator =
        std::make_unique<RsaPkcsEncryptExpectedLengthCalculator>(modulus->size, maximum_input_length, pending);
    UpdateStep<Err> update = [pending, maximum_input_length](StreamBytes piece) {
        return append_data_with_length_check(pending, std::move(piece), maximum_input_length, RsaPkcsDirection::Encrypt);
    };
    // A copy: the caller's sends may be gone when the message ends.
    FinalStep<StreamBytes, Err> final_step = [session, key, pending, modulus = *modulus, io] {
        return rsa_pkcs_encrypt_final(session, key, pending, modulus, io);
    };
    const auto executor = co_await asio::this_coro::executor;
    co_return rsa_pkcs_cipher::open_streams<StreamBytes>(executor, std::move(calculator), std::move(update),
                                                         std::move(final_step));
}

}  // namespace velmora::session
