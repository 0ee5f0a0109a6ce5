/*
 * Encrypts or decrypts a streamed message with RSA-OAEP in one HSM request. open_cipher_flow is
 * given an OaepFamily, whose open builds a length calculator, an update step and a final step
 * around one shared pending buffer. The update step only collects bytes within a limit; the final
 * step empties the buffer, wraps the bytes in a command and runs it. Encryption limits the message
 * to the modulus less the OAEP overhead before sending, while decryption limits the ciphertext to
 * the modulus and checks the plaintext's length after the answer.
 */
#include "session/mechanisms/cipher/rsa_oaep_encrypt_decrypt.hpp"

#include <utility>

#include "codec/rsa_commands.hpp"
#include "codec/rsa_secret_answers.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "provider/cluster_routines.hpp"
#include "session/core/metrics.hpp"
#include "session/mechanisms/cipher/cipher_flow.hpp"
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

constexpr std::string_view target_of(Direction direction) {
    return direction == Direction::Decrypt ? kRsaOaepDecryptLogTarget : kRsaOaepEncryptLogTarget;
}

Err data_error(core::DataErrorKind kind) { return core::to_operation_error<Err>(core::DataError(kind)); }

Err key_usage(core::KeyUsageErrorKind kind) { return core::to_operation_error<Err>(core::KeyUsageError(kind)); }

// What both directions map the same way.
std::optional<Err> common_firmware_fault(const core::FirmwareError& error) {
    using F = core::FirmwareErrorKind;
    using K = core::KeyUsageErrorKind;
    // An empty result means that there is no shared mapping and the caller decides: encryption
    // goes on to try KeySize and KeyNotFound, decryption turns the rest into an internal provider
    // error.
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

bool fits_length(std::size_t total, std::size_t most, std::string_view target) {
    return rsa_pkcs_check_data_length(total, most, target).has_value();
}

// The update steps' rules: the piece is kept only when the message stays within the most
// it may be; a refused piece is dropped and leaves the buffer as it was.
CipherInputLimit encrypt_limit(std::size_t most) {
    // The lambda captures nothing, since the limit comes back to it as m. With a limit of 190, a
    // total of 190 is kept and 191 is refused.
    return {most, [](std::size_t total, std::size_t m) { return fits_length(total, m, kRsaOaepEncryptLogTarget); }};
}

CipherInputLimit decrypt_limit(std::size_t most) {
    return {most, [](std::size_t total, std::size_t m) { return fits_length(total, m, kRsaOaepDecryptLogTarget); },
            [] { platform::log(LogLevel::trace, kRsaOaepDecryptLogTarget, "Decrypt update closure for RSA PKCS OAEP called."); },
            [](std::size_t held, std::size_t) {
                platform::log(LogLevel::debug, kRsaOaepDecryptLogTarget,
                              "RSA PKCS OAEP decryption: cipher text data length is: {}", held);
            }};
}

// One direction as a family of the cipher flow. The HSM's modulus size comes from the key
// check; without it 512 bytes is taken as a ceiling.
template <Direction D>
struct OaepFamily : CipherFamilyDefaults<Setup, Err,
                                          std::conditional_t<D == Direction::Decrypt, secret_alloc::SecretVec, StreamBytes>,
                                          std::uint16_t> {
    using Streams = RsaOaepStreams<typename OaepFamily::Output>;
    using Result = Streams;
    static constexpr CipherSetupSteps kSetup{
        .target = target_of(D),
        .logs_lost_provider = true,
        .ready = D == Direction::Decrypt ? "Streams are ready for RSA PKCS OAEP Decrypt"
                                         : "Streams are ready for RSA PKCS OAEP Encrypt",
    };

    HashAlgorithm oaep_hash = HashAlgorithm::Sha1;
    HashAlgorithm mgf1_hash = HashAlgorithm::Sha1;

    // One hash for OAEP and MGF1.
    [[nodiscard]] std::expected<void, Setup> check_parameters() const {
        // Past this test the two hashes are equal, which is why open reads oaep_hash alone.
        // SHA-256 for OAEP with SHA-1 for MGF1 is refused here.
        if (oaep_hash == mgf1_hash) return {};
        platform::log(LogLevel::err, target_of(D),
                      "BP000: Hash algorithm and mask generation function are not allowed to use different "
                      "algorithms with ARK1.");
        return std::unexpected(Setup(Setup::Kind::UnsupportedMaskGenerationFunctionForDigest,
                                     core::payload(mgf1_hash, oaep_hash)));
    }
    static asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> check(
        const BreltonSessionInternal& session, const HsmKey& key, const CipherSetupFacts<std::uint16_t>&,
        const DriverIo& io) {
        if constexpr (D == Direction::Decrypt) {
            return validate_key_for_rsa_decrypt(session, key, io);
        } else {
            return validate_key_for_rsa_encrypt(session, key, io);
        }
    }

    std::expected<CipherOpening<OaepFamily>, Setup> open(std::shared_ptr<SessionState> session, HsmKey key,
                                                         CipherSetupFacts<std::uint16_t> facts, const DriverIo& io) const {
        // An empty facts.checked means that no size was reported. A 2048-bit key that was checked
        // gives 256 here.
        const std::uint64_t modulus_size = facts.checked ? std::uint64_t{*facts.checked} : kRsaPkcsAssumedModulusSize;
        // The calculator, the update step and the final step all hold this buffer; that is how the
        // collected pieces reach the final step.
        auto pending = make_pending_buffer();
        // A local copy lets the closures below capture the hash by value; using the member inside
        // them would need this and tie them to the family object's lifetime.
        const HashAlgorithm hash = oaep_hash;
        CipherOpening<OaepFamily> opened;
        if constexpr (D == Direction::Decrypt) {
            opened.calculator = std::make_unique<RsaPkcsOaepDecryptExpectedLength>(modulus_size, hash, pending);
            // A ciphertext may be as long as the whole modulus, so no overhead is taken off: 256
            // bytes for a 2048-bit key.
            opened.update = [pending, modulus_size](StreamBytes piece) {
                return append_cipher_input<std::expected<void, Err>>(pending, std::move(piece), decrypt_limit(modulus_size));
            };
            // A copy: the caller's sends may be gone when the message ends.
            opened.final_step = [session, key, pending, modulus_size, hash, io] {
                // The coroutine takes io by reference and so refers to the copy inside this
                // closure, which has to live until the coroutine ends.
                return rsa_oaep_decrypt_final(session, key, pending, modulus_size, hash, io);
            };
        } else {
            // This test must come before the subtraction: both values are unsigned, so 128 - 130,
            // a 1024-bit key with SHA-512, would wrap to a huge limit.
            if (modulus_size < oaep_overhead(hash)) {
                return std::unexpected(
                    core::to_operation_error<Setup>(core::KeyUsageError(core::KeyUsageErrorKind::KeySizeRange)));
            }
            // For SHA-256 the limit is 256 - 66 = 190 bytes with a checked 2048-bit key, and 512 -
            // 66 = 446 bytes when the size was not checked. With the same key unchecked, a message
            // of 300 bytes therefore passes the update step and is judged only when the request is
            // made or answered.
            const std::uint64_t maximum = modulus_size - oaep_overhead(hash);
            opened.calculator = std::make_unique<RsaPkcsOaepEncryptExpectedLength>(modulus_size, pending);
            opened.update = [pending, maximum](StreamBytes piece) {
                return append_cipher_input<std::expected<void, Err>>(pending, std::move(piece), encrypt_limit(maximum));
            };
            opened.final_step = [session, key, pending, modulus_size, hash, io] {
                return rsa_oaep_encrypt_final(session, key, pending, modulus_size, hash, io);
            };
        }
        return opened;
    }
};

// The two commands of the final steps.
struct OaepDecryptCommand {
    using Error = Err;
    // Decrypting leaves the key as it is, and the same ciphertext gives the same plaintext each
    // time, so a repeat is harmless.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaOaepDecryptLogTarget,
        .received = "Successfully received RSA PKCS OAEP decrypt response from HSM.",
        .processed = "Successfully processed RSA PKCS OAEP decrypt response from HSM.",
    };

    // The final step builds the command with 0 here and gives the key to run_cipher_command
    // separately; the real handle has to be in place before request runs.
    std::uint64_t key_handle = 0;
    StreamBytes message;
    HashAlgorithm hash = HashAlgorithm::Sha1;

    // Const, and message stays in the command, so the request can be built again with another
    // session handle.
    [[nodiscard]] std::expected<marshaling::HsmRequest, Err> request(std::uint32_t session_handle) const {
        // The codec takes the key handle before the session handle here, the reverse of the order
        // in the PKCS#1 v1.5 commands. Both are integers, so a swap could compile unnoticed.
        auto built = codec::create_rsa_oaep_decrypt_request(key_handle, session_handle, message, hash);
        if (!built) return std::unexpected(core::to_operation_error<Err>(core::ProviderError::internal(std::move(built.error()))));
        return std::move(*built);
    }
    [[nodiscard]] static std::expected<secret_alloc::SecretVec, Err> answer(marshaling::SecretHsmResponse response) {
        return rsa_oaep_decrypt_output(std::move(response));
    }
    static Err error(CommandFailure<Err, Err> failure) {
        // The readers are told apart by position: the request's failure, the answer's failure,
        // then the two standard ones. The first two already carry Err and pass unchanged.
        return failure.read(
            [](Err e) -> Err { return e; },
            [](Err e) -> Err { return e; },
            standard_choice_error, standard_connection_error);
    }
};

struct OaepEncryptCommand {
    using Error = Err;
    // OAEP encoding is random, so a repeated request may return a different ciphertext, but each
    // decrypts to the same message.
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
            // Too long a plaintext is a matter of the caller's data and is reported as
            // DataLenRange; other failures to build the request are internal.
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
                // A firmware payload means that the HSM itself refused, and its kind picks the
                // error. Without one the answer could not be used, and the codec's error is
                // wrapped as internal.
                if (const auto* firmware = e.payload_as<core::FirmwareError>()) return rsa_oaep_encrypt_error_from_firmware_error(*firmware);
                return core::to_operation_error<Err>(core::ProviderError::internal(std::move(e)));
            },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace rsa_oaep_cipher

std::uint64_t oaep_overhead(HashAlgorithm hash) noexcept {
    // Each value is twice the digest length plus 2: SHA-1 has 20 bytes, so 42; SHA-256 has 32, so
    // 66.
    switch (hash) {
        case HashAlgorithm::Sha1: return 42;
        case HashAlgorithm::Sha224: return 58;
        case HashAlgorithm::Sha256: return 66;
        case HashAlgorithm::Sha384: return 98;
        case HashAlgorithm::Sha512: return 130;
    }
    // Reached only by a value outside the enumerators; the largest overhead gives the smallest
    // message limit.
    return 130;
}

RsaOaepStreamError rsa_oaep_encrypt_error_from_firmware_error(core::FirmwareError error) {
    using F = core::FirmwareErrorKind;
    std::optional<RsaOaepStreamError> mapped = rsa_oaep_cipher::common_firmware_fault(error);
    if (!mapped && error.kind() == F::KeySize) mapped = rsa_oaep_cipher::key_usage(core::KeyUsageErrorKind::KeySizeRange);
    if (!mapped && error.kind() == F::KeyNotFound) {
        mapped = rsa_oaep_cipher::key_usage(core::KeyUsageErrorKind::KeyHandleInvalid);
    }
    // Returns before the log line below, so an unmapped refusal is not logged here. error is moved
    // only on this path, which leaves it whole for display.
    if (!mapped) return core::to_operation_error<RsaOaepStreamError>(core::ProviderError::internal(std::move(error)));
    platform::log(LogLevel::err, kRsaOaepEncryptLogTarget, "{}", error.display());
    return std::move(*mapped);
}

RsaOaepStreamError rsa_oaep_decrypt_error_from_firmware_error(core::FirmwareError error) {
    // Logged first, while error is still whole; the last line moves it away.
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
    // The cast goes by number, so provider::OaepHash must keep the same values as HashAlgorithm.
    // An error here means that the modulus allows no bound, and it is passed on.
    auto bound = provider::oaep_max_message_length(modulus_size, static_cast<provider::OaepHash>(hash));
    if (!bound) return std::unexpected(std::move(bound.error()));
    // With a 256-byte modulus and SHA-256, 190 bytes pass and 191 give DataLenRange. If the size
    // was not checked the bound is 446, whatever the key's real size.
    if (!rsa_pkcs_check_data_length(length, *bound, kRsaOaepDecryptLogTarget)) {
        return std::unexpected(rsa_oaep_cipher::data_error(core::DataErrorKind::DataLenRange));
    }
    return {};
}

asio::awaitable<std::expected<secret_alloc::SecretVec, RsaOaepStreamError>> rsa_oaep_decrypt_final(
    std::shared_ptr<SessionState> session, HsmKey key, PendingBuffer pending, std::uint64_t modulus_size,
    HashAlgorithm hash, const DriverIo& io) {
    platform::log(LogLevel::trace, kRsaOaepDecryptLogTarget, "Decrypt final closure for RSA PKCS OAEP called");
    // No ciphertext at all still goes to the HSM, whose answer decides.
    auto message = co_await take_cipher_input(pending);
    platform::log(LogLevel::trace, kRsaOaepDecryptLogTarget, "Successfully retrieved HSM key");
    rsa_oaep_cipher::OaepDecryptCommand command{0, std::move(message), hash};
    // session is a by-value parameter and lives in the coroutine frame, so the session state stays
    // alive while the HSM is awaited.
    auto plaintext = co_await run_cipher_command(session->internal(), std::move(key), std::move(command),
                                                 kRsaOaepDecryptLogTarget, io);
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
    platform::log(LogLevel::trace, kRsaOaepEncryptLogTarget, "Encrypt final closure for RSA PKCS OAEP called");
    // There is no test for an empty message, since OAEP can encrypt zero bytes.
    auto message = co_await take_cipher_input(pending);
    platform::log(LogLevel::trace, kRsaOaepEncryptLogTarget, "Successfully retrieved HSM key");
    // The narrowing keeps the value, since open passes either a 16-bit size from the key check or
    // the assumed 512.
    rsa_oaep_cipher::OaepEncryptCommand command{0, std::move(message), hash, static_cast<std::uint16_t>(modulus_size)};
    auto ciphertext = co_await run_cipher_command(session->internal(), std::move(key), std::move(command),
                                                  kRsaOaepEncryptLogTarget, io);
    if (!ciphertext) co_return std::unexpected(std::move(ciphertext.error()));
    co_return std::move(*ciphertext);
}

asio::awaitable<std::expected<RsaOaepDecryptStreams, RsaOaepSetupError>> rsa_pkcs_oaep_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, HashAlgorithm oaep_hash, HashAlgorithm mgf1_hash,
    const DriverIo& io) {
    using rsa_oaep_cipher::Direction;
    // The empty braces initialise the base class; the hashes follow in the order of the fields,
    // OAEP first.
    return open_cipher_flow(rsa_oaep_cipher::OaepFamily<Direction::Decrypt>{{}, oaep_hash, mgf1_hash}, std::move(session),
                            std::move(key), io);
}

asio::awaitable<std::expected<RsaOaepEncryptStreams, RsaOaepSetupError>> rsa_pkcs_oaep_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, HashAlgorithm oaep_hash, HashAlgorithm mgf1_hash,
    const DriverIo& io) {
    using rsa_oaep_cipher::Direction;
    return open_cipher_flow(rsa_oaep_cipher::OaepFamily<Direction::Encrypt>{{}, oaep_hash, mgf1_hash}, std::move(session),
                            std::move(key), io);
}

}  // namespace velmora::session
