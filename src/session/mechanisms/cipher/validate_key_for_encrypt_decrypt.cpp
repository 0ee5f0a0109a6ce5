/*
 * Checks whether a key may encrypt or decrypt by sending the HSM one probe request and reading its
 * answer. A Probe names the cipher family and the direction; build turns it into the matching
 * request, and parse turns the answer into a uint16_t or a KeyValidationError. ProbeCommand
 * packages both for the command driver. The AES and RSA entry points go through
 * validate_resolved_key, which has the key's availability settled before the probe, while the
 * Triple-DES ones already hold a handle and send the probe directly. Only RSA yields a meaningful
 * length, so the symmetric entry points drop the number at the end.
 */
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"

#include <string_view>
#include <utility>

#include "codec/cipher_commands.hpp"
#include "codec/rsa_commands.hpp"
#include "platform/log.hpp"
#include "session/availability/key_command.hpp"
#include "session/mechanisms/cipher/key_handle_command.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace encrypt_decrypt_probe {

enum class Family : std::uint8_t { Aes, Des3, Rsa };

// Filled by position, so the field order matters: {Family::Rsa, true} is an RSA encrypt probe, and
// key_header stays false unless a third value is given.
struct Probe {
    Family family;
    bool encrypt;
    bool key_header = false;  // Triple-DES only

    // The Triple-DES texts end with a period, the others do not.
    [[nodiscard]] std::string_view period() const { return family == Family::Des3 ? "." : ""; }
    [[nodiscard]] std::string_view direction() const { return encrypt ? "encrypt" : "decrypt"; }
    [[nodiscard]] std::string_view capitalised_direction() const { return encrypt ? "Encrypt" : "Decrypt"; }
};

// For failures that are no verdict on the key, such as a request that could not be built: the
// cause is kept inside an internal provider error.
KeyValidationError internal(core::InnerErrorBox inner) {
    return core::to_operation_error<KeyValidationError>(core::ProviderError::internal(std::move(inner)));
}

// The codec builders may differ in their error type E; folding it into KeyValidationError here
// lets build return one type from every branch.
template <class E>
std::expected<marshaling::HsmRequest, KeyValidationError> boxed(std::expected<marshaling::HsmRequest, E> built) {
    if (!built) return std::unexpected(internal(std::move(built.error())));
    return std::move(*built);
}

// Mind the argument order: the AES and Triple-DES builders take the key handle first, the RSA
// builders the session handle. Both are plain unsigned integers, so the compiler may not catch a
// swap.
std::expected<marshaling::HsmRequest, KeyValidationError> build(const Probe& p, std::uint32_t session_handle,
                                                                std::uint64_t handle) {
    switch (p.family) {
        case Family::Aes:
            if (p.encrypt) return boxed(codec::create_aes_encrypt_init_request(handle, session_handle));
            return boxed(codec::create_aes_decrypt_init_request(handle, session_handle));
        case Family::Des3:
            if (p.encrypt) return boxed(codec::create_des3_encrypt_init_request(handle, session_handle, p.key_header));
            return boxed(codec::create_des3_decrypt_init_request(handle, session_handle, p.key_header));
        case Family::Rsa:
            if (p.encrypt) return boxed(codec::create_rsa_pkcs_encrypt_init_request(session_handle, handle));
            return boxed(codec::create_rsa_pkcs_decrypt_init_request(session_handle, handle));
    }
    // Reached only if family holds a value outside the three enumerators; a new family needs a
    // case here and in parse, or its probes end in this error.
    return std::unexpected(internal(core::FirmwareError(core::FirmwareErrorKind::InternalError)));
}

// The symmetric parsers carry no value on success, so 0 stands in for the length and lets AES and
// Triple-DES share the uint16_t result with RSA. A failure is first reduced by probe_failure_of
// and then mapped to a validation error.
template <class E>
std::expected<std::uint16_t, KeyValidationError> cipher_outcome(std::expected<void, E> parsed) {
    if (parsed) return std::uint16_t{0};
    return std::unexpected(session::encrypt_decrypt_validation_error_from_firmware_error(
        session::probe_failure_of(std::move(parsed.error()))));
}

// A firmware answer through the RSA table; a plain success or a short payload is an
// internal error, not logged.
template <class E>
std::expected<std::uint16_t, KeyValidationError> rsa_outcome(std::expected<std::uint16_t, E> parsed) {
    // The length the HSM named, for example 256 for a 2048-bit modulus.
    if (parsed) return *parsed;
    // The pointer refers into parsed.error() and is null for any other payload, so the error may
    // be moved away only after this branch has been passed.
    if (const auto* firmware = parsed.error().template payload_as<core::FirmwareError>()) {
        return std::unexpected(session::encrypt_decrypt_validation_code_to_error(*firmware));
    }
    return std::unexpected(internal(std::move(parsed.error())));
}

std::expected<std::uint16_t, KeyValidationError> parse(const Probe& p, marshaling::HsmResponse response) {
    switch (p.family) {
        case Family::Aes:
            if (p.encrypt) return cipher_outcome(codec::process_aes_encrypt_init_response(std::move(response)));
            return cipher_outcome(codec::process_aes_decrypt_init_response(std::move(response)));
        case Family::Des3:
            if (p.encrypt) return cipher_outcome(codec::process_des3_encrypt_init_response(std::move(response)));
            return cipher_outcome(codec::process_des3_decrypt_init_response(std::move(response)));
        case Family::Rsa:
            // Both directions use one RSA parser and differ only in the error type they request,
            // which rsa_outcome accepts as its template parameter.
            if (p.encrypt) {
                return rsa_outcome(
                    codec::process_rsa_pkcs_crypt_init_response<codec::RsaPkcsEncryptInitError>(std::move(response)));
            }
            return rsa_outcome(
                codec::process_rsa_pkcs_crypt_init_response<codec::RsaPkcsDecryptInitError>(std::move(response)));
    }
    return std::unexpected(internal(core::FirmwareError(core::FirmwareErrorKind::InternalError)));
}

// One probe; the answer's lines differ by family, around the reading.
struct ProbeCommand {
    using Error = KeyValidationError;
    // Matches how request() works: it is const and builds afresh from the stored fields, so it can
    // be called again, with another session handle if need be.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    Probe probe;
    std::uint64_t key_handle = 0;

    [[nodiscard]] std::expected<marshaling::HsmRequest, KeyValidationError> request(std::uint32_t session_handle) const {
        auto request = build(probe, session_handle, key_handle);
        // Only Triple-DES logs the creation, and only once the request exists; a build failure is
        // returned without a log line here.
        if (request && probe.family == Family::Des3) {
            platform::log(LogLevel::trace, kEncryptDecryptValidationLogTarget,
                          "Successfully created {} operation validation request.", probe.direction());
        }
        return request;
    }
    [[nodiscard]] std::expected<std::uint16_t, KeyValidationError> answer(marshaling::HsmResponse response) const {
        if (probe.family == Family::Des3) {
            platform::log(LogLevel::trace, kEncryptDecryptValidationLogTarget, "Received {} operation validation response.",
                          probe.direction());
        } else {
            platform::log(LogLevel::trace, kEncryptDecryptValidationLogTarget,
                          "Received {} operation validation response from the HSM", probe.direction());
        }
        // The receipt is logged before parsing, so that line appears for refused answers too,
        // while the success line needs a parsed outcome. For Triple-DES it ends "validation
        // succeeded.", for AES and RSA the period is absent.
        auto outcome = parse(probe, std::move(response));
        if (outcome) {
            platform::log(LogLevel::trace, kEncryptDecryptValidationLogTarget, "{} operation validation succeeded{}",
                          probe.capitalised_direction(), probe.period());
        }
        return outcome;
    }
    // The first two handlers receive errors that are already KeyValidationError and pass them on
    // unchanged; choice and connection failures go through the standard conversions.
    static Error error(CommandFailure<Error, Error> failure) {
        return failure.read(
            [](Error e) -> Error { return e; },
            [](Error e) -> Error { return e; },
            standard_choice_error, standard_connection_error);
    }
};

// One probe through the command driver; the length the HSM named (0 for the symmetric ones).
asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> send_encrypt_decrypt_validation_request(
    const BreltonSessionInternal& session, HsmKey key, std::uint64_t handle, Probe probe, const DriverIo& io) {
    // Named arguments: GCC 12 mishandles temporaries inside a co_await expression.
    RequestTarget target = OneKey{std::move(key)};
    // The caller's handle goes straight into the command, with no lookup in between.
    ProbeCommand command{probe, handle};
    // session and io are references held across this suspension, so both must stay alive until the
    // probe completes; the target and the command are moved in.
    auto outcome = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return outcome->value;
}

// AES and RSA: the key's availability first, then the probe.
asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> validate_resolved_key(
    const BreltonSessionInternal& session, HsmKey key, Probe probe, const DriverIo& io) {
    platform::log(LogLevel::trace, kEncryptDecryptValidationLogTarget, "Successfully retrieved HSM key for validation");
    // No handle is known at this point, so the command starts with 0, whereas the Triple-DES path
    // stores the caller's handle there.
    KeyHandleInto<ProbeCommand> make{ProbeCommand{probe, 0}, kEncryptDecryptValidationLogTarget};
    auto outcome = co_await run_key_command(session, std::move(key), std::move(make), io);
    // The driver's result wraps the number in a larger type, so the error has to be moved into an
    // expected of this function's own type.
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return outcome->value;
}

// Keeps a failure as it is and drops the number, which for AES and Triple-DES is the 0 set by
// cipher_outcome.
std::expected<void, KeyValidationError> without_length(std::expected<std::uint16_t, KeyValidationError> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return {};
}

}  // namespace encrypt_decrypt_probe

using encrypt_decrypt_probe::Family;
using encrypt_decrypt_probe::Probe;

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_aes_encrypt(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    // key_header keeps its default of false; build passes it to the Triple-DES builders alone.
    const Probe probe{Family::Aes, true};
    auto outcome = co_await encrypt_decrypt_probe::validate_resolved_key(session, std::move(key), probe, io);
    co_return encrypt_decrypt_probe::without_length(std::move(outcome));
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_aes_decrypt(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    const Probe probe{Family::Aes, false};
    auto outcome = co_await encrypt_decrypt_probe::validate_resolved_key(session, std::move(key), probe, io);
    co_return encrypt_decrypt_probe::without_length(std::move(outcome));
}

// Hands on the reported length unchanged, where the AES counterpart reduces it to success or
// failure: a 3072-bit modulus gives 384.
asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> validate_key_for_rsa_encrypt(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    const Probe probe{Family::Rsa, true};
    auto outcome = co_await encrypt_decrypt_probe::validate_resolved_key(session, std::move(key), probe, io);
    co_return outcome;
}

asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> validate_key_for_rsa_decrypt(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    const Probe probe{Family::Rsa, false};
    auto outcome = co_await encrypt_decrypt_probe::validate_resolved_key(session, std::move(key), probe, io);
    co_return outcome;
}

// The handle must belong to the key, since the two part ways here: the key selects the request's
// target and the handle goes into the request itself. triple_des_key_reuse becomes the probe's
// key_header.
asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_des3_encrypt(
    const BreltonSessionInternal& session, HsmKey key, std::uint64_t handle, bool triple_des_key_reuse,
    const DriverIo& io) {
    const Probe probe{Family::Des3, true, triple_des_key_reuse};
    auto outcome = co_await encrypt_decrypt_probe::send_encrypt_decrypt_validation_request(session, std::move(key), handle, probe, io);
    co_return encrypt_decrypt_probe::without_length(std::move(outcome));
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_des3_decrypt(
    const BreltonSessionInternal& session, HsmKey key, std::uint64_t handle, bool triple_des_key_reuse,
    const DriverIo& io) {
    // The false alone selects the decrypt builder, the decrypt parser and the wording of the log
    // lines.
    const Probe probe{Family::Des3, false, triple_des_key_reuse};
    auto outcome = co_await encrypt_decrypt_probe::send_encrypt_decrypt_validation_request(session, std::move(key), handle, probe, io);
    co_return encrypt_decrypt_probe::without_length(std::move(outcome));
}

}  // namespace velmora::session
