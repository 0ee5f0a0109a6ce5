/*
 * Encrypts or decrypts a streamed message with RSA PKCS#1 v1.5 in one HSM request.
 * PkcsFamily::open turns the modulus, reported or assumed, into an input limit and builds a
 * calculator, an update step and a final step that share one pending buffer; the final step runs a
 * command, which also checks the answer's length. Encryption reports what went wrong, while
 * decryption gives one uniform error for refusals that the ciphertext may have caused, for
 * unreadable answers and for plaintexts that are too long. That rule is kept by
 * rsa_pkcs_error_from_firmware_error and rsa_pkcs_decrypt_output together.
 */
#include "session/mechanisms/cipher/rsa_pkcs_encrypt_decrypt.hpp"

#include <optional>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "codec/rsa_secret_answers.hpp"
#include "core/error_payload.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "session/core/metrics.hpp"
#include "session/keys/session_conversions.hpp"
#include "session/mechanisms/cipher/cipher_flow.hpp"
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
// The argument names the last kind, so a kind added after it needs both a row and a change here.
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

constexpr std::string_view word_of(RsaPkcsDirection direction) {
    return direction == RsaPkcsDirection::Decrypt ? "decrypt" : "encrypt";
}

constexpr std::string_view target_of(RsaPkcsDirection direction) {
    return direction == RsaPkcsDirection::Decrypt ? kRsaPkcsDecryptLogTarget : kRsaPkcsEncryptLogTarget;
}

Err data_error(core::DataErrorKind kind) { return core::to_operation_error<Err>(core::DataError(kind)); }

Err key_usage(core::KeyUsageErrorKind kind) { return core::to_operation_error<Err>(core::KeyUsageError(kind)); }

// What a key, login or device fault becomes; these do not depend on the message.
std::optional<Err> key_login_or_device_fault(const core::FirmwareError& error) {
    using F = core::FirmwareErrorKind;
    using K = core::KeyUsageErrorKind;
    // These kinds are tested before the ones a ciphertext may cause, so a decryption reports them
    // in full too. Throttled is not among them; rsa_pkcs_error_from_firmware_error maps it later.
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
    // Both directions log under the shared conversion target here, not under their own targets
    // from target_of.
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
    // Takes no cause from the caller: the text logged is that of this new DataInvalid error, not
    // the HSM's.
    auto error = data_error(core::DataErrorKind::DataInvalid);
    log_firmware_error(RsaPkcsDirection::Decrypt, error.display());
    return error;
}

// A total within the most a direction takes; a refusal names both.
template <RsaPkcsDirection D>
bool fits_length(std::size_t total, std::size_t most) {
    // A total equal to the limit still fits: with a limit of 245, 245 passes and 246 is refused.
    if (total <= most) return true;
    platform::log(LogLevel::err, target_of(D), "Data length {} for {} operation is larger than expected {}", total,
                  word_of(D), most);
    return false;
}

// The commands of the final steps; the answer area is the modulus length.
struct PkcsDecryptCommand {
    using Error = Err;
    // Decrypting leaves the key as it is, so sending the request twice does no more than sending
    // it once.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaPkcsDecryptLogTarget,
        .received = "Successfully received RSA PKCS decrypt response from HSM.",
        .processed = "Successfully processed RSA PKCS decrypt response from HSM.",
    };

    // Starts as 0 in the final step, which gives the key to run_cipher_command; request needs the
    // real handle in place.
    std::uint64_t key_handle = 0;
    StreamBytes message;
    // Needed twice: its size sets the answer area in the request, and answer later bounds the
    // plaintext with it.
    RsaPkcsModulus modulus;

    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        auto built = codec::create_rsa_pkcs_decrypt_request(session_handle, key_handle, message, modulus.size);
        if (!built) return std::unexpected(session::rsa_pkcs_decrypt_error_from(std::move(built.error())));
        return std::move(*built);
    }
    // Not static, unlike the OAEP command's, because the length check needs the modulus.
    [[nodiscard]] std::expected<secret_alloc::SecretVec, Err> answer(marshaling::SecretHsmResponse response) const {
        return rsa_pkcs_decrypt_output(std::move(response), modulus);
    }
    static Err error(CommandFailure<Err, Err> failure) {
        // The first two readers take the same type and are told apart by position: the request's
        // failure, then the answer's. Both are mapped already and pass unchanged.
        return failure.read(
            [](Err e) -> Err { return e; },
            [](Err e) -> Err { return e; },
            standard_choice_error, standard_connection_error);
    }
};

struct PkcsEncryptCommand {
    using Error = Err;
    // PKCS#1 v1.5 encryption pads with random bytes, so a repeat may give another ciphertext,
    // which decrypts to the same message.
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
        // The answer may grow here: rsa_pkcs_encrypt_output restores leading zeros when the
        // modulus was reported.
        return rsa_pkcs_encrypt_output(std::move(response), modulus);
    }
    static Err error(CommandFailure<Err, Err> failure) {
        return failure.read(
            [](Err e) -> Err { return e; },
            [](Err e) -> Err { return e; },
            standard_choice_error, standard_connection_error);
    }
};

// One direction as a family of the cipher flow. With the option to check keys at set-up
// the HSM reports the modulus length; else 512 is taken as a ceiling.
template <RsaPkcsDirection D>
struct PkcsFamily
    : CipherFamilyDefaults<RsaPkcsCipherSetupError, Err,
                           std::conditional_t<D == RsaPkcsDirection::Decrypt, secret_alloc::SecretVec, StreamBytes>,
                           std::uint16_t> {
    using SetupError = RsaPkcsCipherSetupError;
    using Streams = RsaPkcsCipherStreams<typename PkcsFamily::Output>;
    using Result = Streams;
    static constexpr CipherSetupSteps kSetup{.target = kRsaPkcsCipherLogTarget};

    static asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> check(
        const BreltonSessionInternal& session, const HsmKey& key, const CipherSetupFacts<std::uint16_t>&,
        const DriverIo& io) {
        // The size that either check yields reaches open as facts.checked.
        if constexpr (D == RsaPkcsDirection::Decrypt) {
            return validate_key_for_rsa_decrypt(session, key, io);
        } else {
            return validate_key_for_rsa_encrypt(session, key, io);
        }
    }

    static std::expected<CipherOpening<PkcsFamily>, SetupError> open(std::shared_ptr<SessionState> session, HsmKey key,
                                                                     CipherSetupFacts<std::uint16_t> facts,
                                                                     const DriverIo& io) {
        // Keeps its defaults unless the HSM reported a size. The flag matters later: only a
        // reported size lets rsa_pkcs_encrypt_output pad the ciphertext.
        RsaPkcsModulus modulus;
        if (facts.checked) modulus = RsaPkcsModulus{*facts.checked, true};
        CipherOpening<PkcsFamily> opened;
        auto pending = make_pending_buffer();
        // Right as it stands for decryption, whose ciphertext may fill the modulus; encryption
        // lowers it below before anything uses it.
        std::size_t maximum_input_length = modulus.size;
        if constexpr (D == RsaPkcsDirection::Decrypt) {
            platform::log(LogLevel::trace, kRsaPkcsCipherLogTarget, "Key can be used for RSA Decrypt. Modulus size retrieved.");
            opened.calculator =
                std::make_unique<RsaPkcsDecryptExpectedLengthCalculator>(modulus.size, maximum_input_length, pending);
            // A copy: the caller's sends may be gone when the message ends.
            opened.final_step = [session, key, pending, modulus, io] {
                // The coroutine's io refers to the copy in this closure, so the closure has to
                // outlive the coroutine.
                return rsa_pkcs_decrypt_final(session, key, pending, modulus, io);
            };
        } else {
            platform::log(LogLevel::trace, kRsaPkcsCipherLogTarget, "Key can be used for RSA Encrypt. Modulus size retrieved.");
            // Must precede the subtraction, since the sizes are unsigned and would wrap to a huge
            // limit. The stream is then not set up, and the internal error names the size.
            if (modulus.size < kRsaPkcsPaddingOverhead) {
                return std::unexpected(core::internal_error<SetupError>(
                    RsaPkcsCipherLengthError(RsaPkcsCipherLengthErrorKind::ModulusTooSmall, core::payload(modulus.size))));
            }
            // With the 11 bytes that PKCS#1 v1.5 needs, a 2048-bit key leaves 256 - 11 = 245
            // bytes, and the assumed size leaves 512 - 11 = 501.
            maximum_input_length = modulus.size - kRsaPkcsPaddingOverhead;
            opened.calculator =
                std::make_unique<RsaPkcsEncryptExpectedLengthCalculator>(modulus.size, maximum_input_length, pending);
            opened.final_step = [session, key, pending, modulus, io] {
                return rsa_pkcs_encrypt_final(session, key, pending, modulus, io);
            };
        }
        // Built after both branches because it captures the limit by value; any earlier,
        // encryption would get the whole modulus as its limit.
        opened.update = [pending, maximum_input_length](StreamBytes piece) {
            return append_data_with_length_check(pending, std::move(piece), maximum_input_length, D);
        };
        return opened;
    }
};

}  // namespace rsa_pkcs_cipher

std::span<const Row> RsaPkcsCipherSetupError::table() noexcept { return rsa_pkcs_cipher::setup_rows::kRows; }
std::span<const Row> RsaPkcsCipherLengthError::table() noexcept { return rsa_pkcs_cipher::length_rows::kRows; }

bool rsa_pkcs_refusal_may_depend_on_ciphertext(const core::FirmwareError& error) noexcept {
    using F = core::FirmwareErrorKind;
    // Adding a kind here hides its detail from a decrypting caller; leaving one out lets it be
    // reported and logged in full.
    return error.kind() == F::FunctionFailed || error.kind() == F::InvalidLength || error.kind() == F::InvalidInputData;
}

RsaPkcsCipherError rsa_pkcs_error_from_firmware_error(core::FirmwareError error, RsaPkcsDirection direction) {
    if (auto kept = rsa_pkcs_cipher::key_login_or_device_fault(error)) {
        rsa_pkcs_cipher::log_firmware_error(direction, error.display());
        return std::move(*kept);
    }
    using F = core::FirmwareErrorKind;
    // Any other refusal, such as throttling or a fault of the request, keeps its own class.
    if (direction == RsaPkcsDirection::Decrypt && rsa_pkcs_refusal_may_depend_on_ciphertext(error)) {
        // FunctionFailed, for example, becomes DataInvalid for a decryption but
        // Provider(FunctionFailed) for an encryption. This return has to come before the log line
        // below, which would write the HSM's own text.
        return rsa_pkcs_cipher::uniform_decryption_error();
    }
    rsa_pkcs_cipher::log_firmware_error(direction, error.display());
    switch (error.kind()) {
        case F::Throttled: return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::Throttled));
        // This case and the next two are reached only by encryption, as decryption has returned
        // above for the same three kinds.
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
        // The HSM's refusal is mapped by its kind, so a key or login fault can still be told
        // apart.
        if (const auto* firmware = plaintext.error().payload_as<core::FirmwareError>()) {
            return std::unexpected(rsa_pkcs_error_from_firmware_error(*firmware, RsaPkcsDirection::Decrypt));
        }
        // An answer that cannot be decoded gets the uniform error too, where encryption wraps the
        // codec's error as internal.
        return std::unexpected(rsa_pkcs_cipher::uniform_decryption_error());
    }
    // The first test keeps the unsigned subtraction from wrapping. With 11 bytes of padding a
    // 256-byte modulus allows 245 bytes of plaintext, so 246 gets the same error as a ciphertext
    // fault.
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
    // An answer of exactly the modulus length passes. The bound is the reported modulus, or 512
    // when none was reported.
    if (out->size() > modulus.size) {
        return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(RsaPkcsCipherLengthError(
            RsaPkcsCipherLengthErrorKind::CiphertextTooLong, core::payload(out->size(), modulus.size)))));
    }
    // The HSM may drop the leading zeros of a ciphertext; it is a number below the modulus.
    // Without a reported modulus the true length is unknown and nothing is added.
    if (modulus.checked && out->size() < modulus.size) {
        // For a modulus of 256 and an answer of 254 bytes, two zero bytes go in front, which
        // leaves the number unchanged and gives the ciphertext its full length.
        out->insert(out->begin(), modulus.size - out->size(), std::uint8_t{0});
    }
    return std::move(*out);
}

asio::awaitable<std::expected<void, Err>> append_data_with_length_check(PendingBuffer pending, StreamBytes piece,
                                                                        std::size_t maximum_input_length,
                                                                        RsaPkcsDirection direction) {
    using rsa_pkcs_cipher::fits_length;
    // direction is a runtime value, but fits_length takes it as a template argument so that it can
    // be a plain function; hence the choice between two instances.
    const CipherInputLimit limit{maximum_input_length, direction == RsaPkcsDirection::Decrypt
                                                           ? &fits_length<RsaPkcsDirection::Decrypt>
                                                           : &fits_length<RsaPkcsDirection::Encrypt>};
    return append_cipher_input<std::expected<void, Err>>(std::move(pending), std::move(piece), limit);
}

asio::awaitable<std::expected<secret_alloc::SecretVec, Err>> rsa_pkcs_decrypt_final(
    std::shared_ptr<SessionState> session, HsmKey key, PendingBuffer pending, RsaPkcsModulus modulus,
    const DriverIo& io) {
    platform::log(LogLevel::trace, kRsaPkcsDecryptLogTarget, "Successfully retrieved HSM key");
    auto message = co_await take_cipher_input(pending);
    // An empty ciphertext is refused before any request is sent, unlike an empty message in
    // encryption or an empty OAEP ciphertext.
    if (message.empty()) co_return std::unexpected(rsa_pkcs_cipher::data_error(core::DataErrorKind::DataLenRange));
    rsa_pkcs_cipher::PkcsDecryptCommand command{0, std::move(message), modulus};
    // session is held by value, so the session state lives on while the HSM is awaited.
    auto plaintext = co_await run_cipher_command(session->internal(), std::move(key), std::move(command),
                                                 kRsaPkcsDecryptLogTarget, io);
    // The failure has already been turned into the stream's error by the command, so it is passed
    // on without further mapping.
    if (!plaintext) co_return std::unexpected(std::move(plaintext.error()));
    co_return std::move(*plaintext);
}

asio::awaitable<std::expected<StreamBytes, Err>> rsa_pkcs_encrypt_final(std::shared_ptr<SessionState> session,
                                                                        HsmKey key, PendingBuffer pending,
                                                                        RsaPkcsModulus modulus, const DriverIo& io) {
    platform::log(LogLevel::trace, kRsaPkcsEncryptLogTarget, "Successfully retrieved HSM key");
    // An empty message is the HSM's to judge.
    auto message = co_await take_cipher_input(pending);
    // The command carries the checked flag as well as the size, so the choice to pad is made when
    // the answer is read.
    rsa_pkcs_cipher::PkcsEncryptCommand command{0, std::move(message), modulus};
    auto ciphertext = co_await run_cipher_command(session->internal(), std::move(key), std::move(command),
                                                  kRsaPkcsEncryptLogTarget, io);
    if (!ciphertext) co_return std::unexpected(std::move(ciphertext.error()));
    co_return std::move(*ciphertext);
}

asio::awaitable<std::expected<RsaPkcsDecryptStreams, RsaPkcsCipherSetupError>> rsa_pkcs_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    // Only sets the stream up; the decryption itself runs in rsa_pkcs_decrypt_final once the
    // message has ended.
    return open_cipher_flow(rsa_pkcs_cipher::PkcsFamily<RsaPkcsDirection::Decrypt>{}, std::move(session), std::move(key),
                            io);
}

asio::awaitable<std::expected<RsaPkcsEncryptStreams, RsaPkcsCipherSetupError>> rsa_pkcs_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io) {
    // PkcsFamily has no parameters to choose, so unlike the OAEP family it is built from empty
    // braces.
    return open_cipher_flow(rsa_pkcs_cipher::PkcsFamily<RsaPkcsDirection::Encrypt>{}, std::move(session), std::move(key),
                            io);
}

}  // namespace velmora::session
