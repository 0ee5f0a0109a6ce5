#pragma once
// Proof on an HSM that a key may sign or verify, before a stream accepts data: the
// mechanism's init command for the key (a probe) and nothing else. Usability probes pass on
// the "key operation sane" answer (ECDSA and EdDSA verify also on the result-size answer);
// sign probes pass on the result-size answer, whose payload names the size of the
// signature the key makes. A plain success proves nothing and fails.

#include <cstdint>
#include <expected>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "codec/ecdsa_commands.hpp"
#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/value_types.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_validation_errors.hpp"

namespace velmora::session {

// A usability probe: the init command `build` makes for a session handle, its answer read
// by `Parse` and a refusal through `Mapping` (counted against the connection). A builder
// failure is an internal error. Silent probes read a connection that is not up as
// Device(Disconnected) without a line; Logged ones through the logged connection-error
// conversion.
enum class ProbeConnectionFailure : std::uint8_t { Silent, Logged };

template <auto Parse, KeyValidationError (*Mapping)(ProbeFailure), ProbeConnectionFailure F>
struct UsabilityProbeCommand {
    using Error = KeyValidationError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};

    std::function<std::expected<marshaling::HsmRequest, core::InnerErrorBox>(std::uint32_t)> build;

    [[nodiscard]] auto request(std::uint32_t session_handle) const { return build(session_handle); }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) { return Parse(std::move(response)); }
    template <class E>
    static Error error(CommandFailure<core::InnerErrorBox, E> failure) {
        return failure.read(
            [](core::InnerErrorBox inner) -> Error {
                return core::to_operation_error<Error>(core::ProviderError::internal(std::move(inner)));
            },
            [](E error) -> Error { return Mapping(probe_failure_of(std::move(error))); }, standard_choice_error,
            [](core::HsmConnectionError error, ConnectionStep step) -> Error {
                if (F == ProbeConnectionFailure::Silent && step == ConnectionStep::SessionHandle) {
                    return core::to_operation_error<Error>(core::DeviceError(core::DeviceErrorKind::Disconnected));
                }
                return core::to_operation_error<Error>(std::move(error));
            });
    }
};

// A codec builder's result with its error boxed.
template <class E>
[[nodiscard]] std::expected<marshaling::HsmRequest, core::InnerErrorBox> boxed_request(
    std::expected<marshaling::HsmRequest, E> built) {
    if (!built) return std::unexpected(core::InnerErrorBox(std::move(built.error())));
    return std::move(*built);
}

// The ECDSA sign probe's record, for a caller that runs the command in a frame of its own
// (the sign stream's key check): the result-size answer's prime length, or why not.
struct EcdsaSignInitProbe {
    using Error = EcSignValidationError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kSignVerifyValidationLogTarget,
        .received = "Successfully received EC Sign init response from HSM",
        .processed = "Successfully processed EC Sign init response from HSM",
    };

    std::uint64_t key_handle = 0;

    [[nodiscard]] std::expected<marshaling::HsmRequest, core::InnerErrorBox> request(std::uint32_t session_handle) const;
    [[nodiscard]] static std::expected<std::uint16_t, codec::EcdsaSignInitError> answer(marshaling::HsmResponse response);
    static Error error(CommandFailure<core::InnerErrorBox, codec::EcdsaSignInitError> failure);
};

using EcdsaVerifyInitProbe = UsabilityProbeCommand<&codec::process_ecdsa_verify_init_response,
                                                   &ecdsa_verify_validation_error_from_firmware_error,
                                                   ProbeConnectionFailure::Logged>;
[[nodiscard]] EcdsaVerifyInitProbe ecdsa_verify_init_probe(std::uint64_t key_handle);

// Usability probes with their own failure mappings; the key's availability is checked
// first (a persistent key on too few HSMs is refused before anything is sent).
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_cmac_sign(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_cmac_verify(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_eddsa_verify(
    const BreltonSessionInternal& session, HsmKey key, core::Ed25519Variant variant,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_mldsa_verify(
    const BreltonSessionInternal& session, HsmKey key, std::uint64_t key_handle,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_ecdsa_verify(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());

// The curve's prime length. The caller has brought the key's availability up to date.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>>
send_ec_sign_init_validation_request(const BreltonSessionInternal& session, HsmKey key,
                                     const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>>
send_eddsa_sign_init_validation_request(const BreltonSessionInternal& session, HsmKey key,
                                        core::Ed25519Variant variant, const DriverIo& io = default_driver_io());
// The signature length; the key's availability is checked first.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint32_t, MldsaSignValidationError>>
send_mldsa_sign_init_validation_request(const BreltonSessionInternal& session, HsmKey key,
                                        const DriverIo& io = default_driver_io());

// The signature length of an RSA PKCS#1 v1.5 key, asked when the signing stream wants its
// final output length; a query that is not final answers 0 and sends nothing. Every
// failure is one internal error holding the signing error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsSignError>>
send_rsa_pkcs_sign_validation_request(const BreltonSessionInternal& session, HsmKey key, bool is_final,
                                      const DriverIo& io = default_driver_io());

}  // namespace velmora::session
