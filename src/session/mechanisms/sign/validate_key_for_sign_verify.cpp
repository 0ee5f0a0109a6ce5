/*
 * Finds out whether a key can sign or verify by sending the HSM the init request of that operation
 * and reading how it answers. Each probe is a small record that builds the request for a session
 * handle, parses the response and turns a failure into the error type of its operation. The shared
 * drivers run_key_command and run_session_request take the key and the probe and carry out the
 * exchange. CMAC signing and the verify checks report only success or an error, while the other
 * sign checks also return the number parsed from the answer. Where a function reads the handle
 * from the key itself, it must do so before the key is moved into the driver.
 */
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/ecdsa_commands.hpp"
#include "codec/eddsa_commands.hpp"
#include "codec/mac_commands.hpp"
#include "codec/mldsa_commands.hpp"
#include "codec/rsa_commands.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/availability/key_command.hpp"
#include "session/mechanisms/sign/rsa_init_commands.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

// Named, not anonymous: a coroutine frame of the driver holds the records.
namespace validate_key_for_sign_verify_detail {

// Only these three kinds count as a connection that is not up. The check serves the session handle
// step alone; send failures are sorted by core::classify_connection_error.
bool is_connection_down(const core::HsmConnectionError& error) {
    using C = core::HsmConnectionErrorKind;
    return error.kind() == C::ConnectingInProgress || error.kind() == C::Disconnected || error.kind() == C::Login;
}

// Op appears only in the return type and cannot be deduced, so callers have to name it. It must
// offer Kind::UnexpectedFailure and a constructor that takes a list of fields.
template <class Op>
Op unexpected_failure(std::string reason) {
    return Op(Op::Kind::UnexpectedFailure, {core::Field::text(std::move(reason))});
}

// The sign probes' errors have no Provider variant: a connection that is not up is
// Device(Disconnected), any other connection failure an unexpected failure with its text.
// A failed session handle is read without a line; a failed send through the logged
// classification.
template <class Op>
Op sign_probe_connection_error(core::HsmConnectionError error, ConnectionStep step) {
    if (step == ConnectionStep::SessionHandle) {
        // For example, a Login failure while getting the session handle comes out as
        // Device(Disconnected), and its own text is dropped.
        if (is_connection_down(error)) {
            return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        }
        return unexpected_failure<Op>(error.display());
    }
    auto part = core::classify_connection_error(std::move(error));
    // The device part is moved out through the pointer, so part must not be read again on this
    // path.
    if (auto* device = std::get_if<core::DeviceError>(&part)) return core::to_operation_error<Op>(std::move(*device));
    // std::get throws if the variant holds something else, so this line relies on the
    // classification yielding either a DeviceError or a ProviderError.
    return unexpected_failure<Op>(std::get<core::ProviderError>(part).display());
}

// The ECDSA and EdDSA sign probes: a builder failure is an unexpected failure with its
// text; a refused answer is charged to the connection when the error counts.
struct EcSignProbeBase {
    using Error = EcSignValidationError;
    // E is the codec's response error, which differs between ECDSA and EdDSA. Being a template
    // lets both share one mapping.
    template <class E>
    static Error error(CommandFailure<core::InnerErrorBox, E> failure) {
        // read takes one handler for each way a command can fail, and their order matters: request
        // builder, refused answer, the standard choice error, then connection.
        return failure.read(
            [](core::InnerErrorBox inner) -> Error { return unexpected_failure<Error>(inner->display()); },
            [](E error) -> Error {
                return ec_sign_validation_error_from_response_error(sign_probe_failure_of(std::move(error)));
            },
            standard_choice_error, sign_probe_connection_error<Error>);
    }
};

struct EddsaSignInitProbe : EcSignProbeBase {
    // Designated initializers must follow the member order of CommandTraits. Members left out take
    // their defaults.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kSignVerifyValidationLogTarget,
        .processed = "Successfully processed EdDSA Sign init response from HSM",
    };

    // Zero is only the starting value; send_eddsa_sign_init_validation_request fills in both
    // fields before the probe is handed on.
    std::uint64_t key_handle = 0;
    core::Ed25519Variant variant{};

    // The session handle arrives as an argument because the driver supplies it. The method is
    // const and consumes no field, so it can be called again with another session handle.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        // The enumerator's numeric value goes into the request, so renumbering Ed25519Variant
        // would change what the HSM is asked.
        return boxed_request(
            codec::create_eddsa_sign_init_request(session_handle, key_handle, static_cast<std::uint32_t>(variant)));
    }
    // The line names the variant, so it is the record's own.
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        // Logged before the response is parsed, so the line also appears when the answer turns out
        // to be a refusal.
        platform::log(LogLevel::trace, kTraits.log_target, "Successfully received EdDSA Sign init response from HSM for type {}",
                      core::name_of(variant));
        return codec::process_eddsa_sign_init_response(std::move(response));
    }
};

// The builder's own error is kept so that its inner error's text can be reported.
struct MldsaSignInitProbe {
    using Error = MldsaSignValidationError;
    // No log target or texts are set here, unlike in the EdDSA and RSA probes.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    std::uint64_t key_handle = 0;

    // The builder's result is returned without boxed_request, which keeps its typed error for the
    // first handler in error.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_mldsa_sign_init_request(session_handle, key_handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_mldsa_sign_init_response(std::move(response));
    }
    static Error error(CommandFailure<codec::MldsaSignInitRequestError, codec::MldsaSignInitError> failure) {
        return failure.read(
            [](const codec::MldsaSignInitRequestError& error) -> Error {
                return mldsa_sign_validation_error_from_builder_error(error);
            },
            [](codec::MldsaSignInitError error) -> Error {
                return mldsa_sign_validation_error_from_response_error(sign_probe_failure_of(std::move(error)));
            },
            standard_choice_error, sign_probe_connection_error<Error>);
    }
};

// The key handle and the request and answer steps come from the base command; this type adds the
// validation log texts and the error mapping.
struct RsaPkcsSignInitProbe : RsaSignInitCommand {
    using Error = session::RsaPkcsSignError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kSignVerifyValidationLogTarget,
        .received = "Received sign operation validation response from the HSM",
        .processed = "Sign operation validation succeeded",
    };

    template <class E>
    static Error error(CommandFailure<E, codec::RsaPkcsSignInitError> failure) {
        // Connection failures go through standard_connection_error here, not through the
        // sign_probe_connection_error mapping that the EC and ML-DSA sign probes use.
        return failure.read(
            internal_request_error,
            [](codec::RsaPkcsSignInitError error) -> Error {
                return rsa_pkcs_error_from_request_error(sign_probe_failure_of(std::move(error)));
            },
            standard_choice_error, standard_connection_error);
    }
};

// Passed to run_key_command as a factory: the driver calls it with the key's handle, so the caller
// need not read the handle first.
MldsaSignInitProbe mldsa_sign_init_probe(std::uint64_t key_handle) {
    MldsaSignInitProbe probe{};
    probe.key_handle = key_handle;
    return probe;
}

// Besides building the probe, this factory logs the handle, so the trace line is written at the
// moment the driver asks for the probe.
RsaPkcsSignInitProbe rsa_pkcs_sign_init_probe(std::uint64_t key_handle) {
    platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "HSM key handle is {}", key_handle);
    RsaPkcsSignInitProbe probe{};
    probe.key_handle = key_handle;
    return probe;
}

// Runs a ready-made probe and reduces its outcome to success or a KeyValidationError; a value in
// the answer is discarded.
template <class Probe>
asio::awaitable<std::expected<void, KeyValidationError>> validate_usability(const BreltonSessionInternal& session,
                                                                           HsmKey key, Probe probe, const DriverIo& io) {
    // The handle argument is ignored because the probe already carries one. The lambda moves the
    // probe out of this frame, so it can supply the record only once; a second call would pass on
    // a moved-from probe.
    auto make = [&probe](std::uint64_t) { return std::move(probe); };
    auto outcome = co_await run_key_command(session, std::move(key), make, io);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::expected<void, KeyValidationError>{};
}

template <class Probe>
asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>> ec_sign_probe(const BreltonSessionInternal& session,
                                                                                  HsmKey key, Probe probe,
                                                                                  const DriverIo& io) {
    // OneKey takes over the key, so it stays with the request target during the exchange. Going
    // straight to run_session_request keeps the error as EcSignValidationError.
    RequestTarget target = OneKey{std::move(key)};
    auto answered = co_await run_session_request(session, std::move(target), std::move(probe), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return answered->value;
}

using CmacSignProbe = UsabilityProbeCommand<&codec::process_cmac_sign_init_response,
                                            &cmac_sign_validation_error_from_firmware_error, ProbeConnectionFailure::Silent>;
using CmacVerifyProbe =
    UsabilityProbeCommand<&codec::process_cmac_verify_init_response, &cmac_verify_validation_error_from_firmware_error,
                          ProbeConnectionFailure::Silent>;
// The codec has already turned a refused key's invalid input into KeyNotPermitted.
using EddsaVerifyProbe =
    UsabilityProbeCommand<&codec::process_eddsa_verify_init_response, &eddsa_verify_validation_error_from_firmware_error,
                          ProbeConnectionFailure::Logged>;
using MldsaVerifyProbe =
    UsabilityProbeCommand<&codec::process_mldsa_verify_init_response, &cmac_verify_validation_error_from_firmware_error,
                          ProbeConnectionFailure::Logged>;

}  // namespace validate_key_for_sign_verify_detail

namespace probes = validate_key_for_sign_verify_detail;

// The three members of this probe are defined outside the detail namespace because the type itself
// belongs to velmora::session.
std::expected<marshaling::HsmRequest, core::InnerErrorBox> EcdsaSignInitProbe::request(
    std::uint32_t session_handle) const {
    return boxed_request(codec::create_ecdsa_sign_init_request(session_handle, key_handle));
}

std::expected<std::uint16_t, codec::EcdsaSignInitError> EcdsaSignInitProbe::answer(marshaling::HsmResponse response) {
    return codec::process_ecdsa_sign_init_response(std::move(response));
}

// Uses the same mapping as the EdDSA probe, so a change in EcSignProbeBase alters the errors of
// both.
EcSignValidationError EcdsaSignInitProbe::error(CommandFailure<core::InnerErrorBox, codec::EcdsaSignInitError> failure) {
    return probes::EcSignProbeBase::error(std::move(failure));
}

EcdsaVerifyInitProbe ecdsa_verify_init_probe(std::uint64_t key_handle) {
    // The handle is captured by value, since the closure leaves this function inside the returned
    // probe.
    return EcdsaVerifyInitProbe{[key_handle](std::uint32_t sh) {
        return boxed_request(codec::create_ecdsa_verify_init_request(sh, key_handle));
    }};
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_cmac_sign(const BreltonSessionInternal& session,
                                                                                   HsmKey key, const DriverIo& io) {
    // Read first, because the key is moved into validate_usability below and must not be used
    // afterwards.
    const std::uint64_t handle = key.handle();
    // The probe's type fixes the parser and the error mapping; only the request builder is
    // supplied here. It captures a copy of the handle because the probe moves into another
    // coroutine frame.
    probes::CmacSignProbe probe{
        [handle](std::uint32_t sh) { return boxed_request(codec::create_cmac_sign_init_request(sh, handle)); }};
    co_return co_await probes::validate_usability(session, std::move(key), std::move(probe), io);
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_cmac_verify(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    const std::uint64_t handle = key.handle();
    // Differs from the sign check in the request, the parser and the error mapping. The three must
    // change together, or a verify answer would be read as a sign answer.
    probes::CmacVerifyProbe probe{
        [handle](std::uint32_t sh) { return boxed_request(codec::create_cmac_verify_init_request(sh, handle)); }};
    co_return co_await probes::validate_usability(session, std::move(key), std::move(probe), io);
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_eddsa_verify(
    const BreltonSessionInternal& session, HsmKey key, core::Ed25519Variant variant, const DriverIo& io) {
    const std::uint64_t handle = key.handle();
    // Both the handle and the variant are copied into the closure, so the request does not depend
    // on this function's parameters once the probe has moved on.
    probes::EddsaVerifyProbe probe{[handle, variant](std::uint32_t sh) {
        return boxed_request(codec::create_eddsa_verify_init_request(sh, handle, static_cast<std::uint32_t>(variant)));
    }};
    co_return co_await probes::validate_usability(session, std::move(key), std::move(probe), io);
}

// The ML-DSA verify probe reads as the CMAC ones; the caller has found the key's handle.
asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_mldsa_verify(
    const BreltonSessionInternal& session, HsmKey key, std::uint64_t key_handle, const DriverIo& io) {
    // The handle comes from the caller and is not compared with the key, so the two must belong
    // together. Refusals use the CMAC verify mapping, but connection failures are Logged here
    // where the CMAC probes are Silent.
    probes::MldsaVerifyProbe probe{
        [key_handle](std::uint32_t sh) { return boxed_request(codec::create_mldsa_verify_init_request(sh, key_handle)); }};
    co_return co_await probes::validate_usability(session, std::move(key), std::move(probe), io);
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_ecdsa_verify(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    // Taking the handle in a statement of its own guarantees that it is read before the next one
    // moves the key.
    auto probe = ecdsa_verify_init_probe(key.handle());
    co_return co_await probes::validate_usability(session, std::move(key), std::move(probe), io);
}

asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>> send_ec_sign_init_validation_request(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    // A plain call: the probe's own frame holds the key and the record.
    EcdsaSignInitProbe probe{};
    probe.key_handle = key.handle();
    // The function has no co_await or co_return, so its body runs at the call, while the returned
    // awaitable starts only when awaited. That frame keeps session and io as references, so both
    // must outlive it.
    return probes::ec_sign_probe(session, std::move(key), std::move(probe), io);
}

// Works like the ECDSA request above, with the variant as an additional field that goes into both
// the request and the trace line.
asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>> send_eddsa_sign_init_validation_request(
    const BreltonSessionInternal& session, HsmKey key, core::Ed25519Variant variant, const DriverIo& io) {
    probes::EddsaSignInitProbe probe{};
    probe.key_handle = key.handle();
    probe.variant = variant;
    return probes::ec_sign_probe(session, std::move(key), std::move(probe), io);
}

asio::awaitable<std::expected<std::uint32_t, MldsaSignValidationError>> send_mldsa_sign_init_validation_request(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    // The factory is passed as a function pointer, so the handle is not read here and the key can
    // be moved at once.
    auto length = co_await run_key_command(session, std::move(key), &probes::mldsa_sign_init_probe, io);
    if (!length) co_return std::unexpected(std::move(length.error()));
    co_return length->value;
}

asio::awaitable<std::expected<std::size_t, session::RsaPkcsSignError>> send_rsa_pkcs_sign_validation_request(
    const BreltonSessionInternal& session, HsmKey key, bool is_final, const DriverIo& io) {
    // A step that is not final produces no signature, so it reports length 0 without contacting
    // the HSM or checking the key.
    if (!is_final) {
        platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Expected signature length: {}, is_final: {}", 0,
                      false);
        co_return std::size_t{0};
    }
    platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Successfully retrieved HSM key for validation");
    auto length = co_await run_key_command(session, std::move(key), &probes::rsa_pkcs_sign_init_probe, io);
    // The command's error is wrapped in an internal error, whereas the ML-DSA request passes its
    // error on as it is.
    if (!length) co_return std::unexpected(core::internal_error<session::RsaPkcsSignError>(std::move(length.error())));
    platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Expected signature length: {}, is_final: {}",
                  std::size_t{length->value}, true);
    // Brace initialization compiles only if the widening cannot lose a value. An answer of 256 is
    // logged with is_final true and returned as 256.
    co_return std::size_t{length->value};
}

}  // namespace velmora::session
