#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"

#include <functional>
#include <utility>

#include "codec/ecdsa_commands.hpp"
#include "codec/eddsa_commands.hpp"
#include "codec/mac_commands.hpp"
#include "codec/mldsa_commands.hpp"
#include "codec/rsa_commands.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/metrics.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace sign_verify_probe {

using Built = std::expected<marshaling::HsmRequest, core::InnerErrorBox>;
using Builder = std::function<Built(std::uint32_t session_handle)>;

template <class E>
Built boxed(std::expected<marshaling::HsmRequest, E> built) {
    if (!built) return std::unexpected(core::InnerErrorBox(std::move(built.error())));
    return std::move(*built);
}

KeyValidationError internal(core::InnerErrorBox inner) {
    return core::to_operation_error<KeyValidationError>(core::ProviderError::internal(std::move(inner)));
}

bool is_connection_down(const core::HsmConnectionError& error) {
    using C = core::HsmConnectionErrorKind;
    return error.kind() == C::ConnectingInProgress || error.kind() == C::Disconnected || error.kind() == C::Login;
}

template <class Op>
Op unexpected_failure(std::string reason) {
    return Op(Op::Kind::UnexpectedFailure, {core::Field::text(std::move(reason))});
}

// How a usability maker reads a connection that is not up.
enum class ConnectionFailure : std::uint8_t { Silent, Logged };

RequestMaker<KeyValidationError> usability_maker(Builder build, ConnectionFailure on_failure) {
    return [build = std::move(build), on_failure](std::shared_ptr<connection::HsmConnection> connection)
               -> asio::awaitable<std::expected<marshaling::HsmRequest, KeyValidationError>> {
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) {
            if (on_failure == ConnectionFailure::Silent) {
                co_return std::unexpected(
                    core::to_operation_error<KeyValidationError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
            }
            co_return std::unexpected(core::to_operation_error<KeyValidationError>(std::move(session_handle.error())));
        }
        auto built = build(*session_handle);
        if (!built) co_return std::unexpected(internal(std::move(built.error())));
        co_return std::move(*built);
    };
}

// Sign makers: a connection that is not up is Device(Disconnected), any other connection
// failure and a builder failure an unexpected failure with its text; nothing is logged.
template <class Op>
RequestMaker<Op> sign_maker(Builder build, std::function<Op(const core::InnerErrorBox&)> on_build_failure) {
    return [build = std::move(build), on_build_failure = std::move(on_build_failure)](
               std::shared_ptr<connection::HsmConnection> connection) -> asio::awaitable<std::expected<marshaling::HsmRequest, Op>> {
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) {
            if (is_connection_down(session_handle.error())) {
                co_return std::unexpected(core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
            }
            co_return std::unexpected(unexpected_failure<Op>(session_handle.error().display()));
        }
        auto built = build(*session_handle);
        if (!built) co_return std::unexpected(on_build_failure(built.error()));
        co_return std::move(*built);
    };
}

template <class Op>
Op sign_build_failure(const core::InnerErrorBox& error) {
    return unexpected_failure<Op>(error->display());
}

// The request driver for an error without a Provider variant: a connection error that is
// not a lost connection or throttling becomes an unexpected failure with its text.
template <class Op>
asio::awaitable<std::expected<Answered, Op>> run_sign_probe(const BreltonSessionInternal& session, const HsmKey& key,
                                                            RequestMaker<Op> maker, const DriverIo& io) {
    std::optional<Op> maker_failure;
    driver_detail::ErasedMaker erased = [m = &maker, f = &maker_failure](std::shared_ptr<connection::HsmConnection> c) {
        return driver_detail::make_keeping_error<Op>(m, f, std::move(c));
    };
    RequestTarget target = OneKey{key};
    auto outcome = co_await driver_detail::run_loop(session, target, RequestSafety::Repeatable, std::move(erased), io);
    if (auto* answered = std::get_if<Answered>(&outcome)) co_return std::move(*answered);
    if (auto* choice = std::get_if<GetHsmConnectionError>(&outcome)) {
        co_return std::unexpected(get_hsm_connection_error_into_op_error<Op>(*choice, false));
    }
    if (std::holds_alternative<driver_detail::MakerFailed>(outcome)) co_return std::unexpected(std::move(*maker_failure));
    auto part = core::classify_connection_error(std::get<core::HsmConnectionError>(std::move(outcome)));
    if (auto* device = std::get_if<core::DeviceError>(&part)) {
        co_return std::unexpected(core::to_operation_error<Op>(std::move(*device)));
    }
    co_return std::unexpected(unexpected_failure<Op>(std::get<core::ProviderError>(part).display()));
}

using UsabilityParse = std::function<std::expected<void, session::ProbeFailure>(marshaling::HsmResponse)>;
using UsabilityMapping = session::KeyValidationError (*)(session::ProbeFailure);

template <class E>
UsabilityParse usability_parser(std::expected<void, E> (*parse)(marshaling::HsmResponse)) {
    return [parse](marshaling::HsmResponse response) -> std::expected<void, session::ProbeFailure> {
        auto parsed = parse(std::move(response));
        if (!parsed) return std::unexpected(session::probe_failure_of(std::move(parsed.error())));
        return {};
    };
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_usability(const BreltonSessionInternal& session,
                                                                           const HsmKey& key, RequestMaker<KeyValidationError> maker,
                                                                           UsabilityParse parse, UsabilityMapping mapping,
                                                                           const DriverIo& io) {
    auto handle = co_await require_key_available<KeyValidationError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    RequestTarget target = OneKey{key};
    ChoiceErrorInto<KeyValidationError> standard_choice_error;
    auto answered = co_await run_session_request<KeyValidationError>(session, std::move(target), RequestSafety::Repeatable,
                                                                     std::move(maker), std::move(standard_choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto parsed = parse(std::move(answered->response));
    if (!parsed) {
        auto error = mapping(std::move(parsed.error()));
        co_await update_metrics(error, *answered->connection);
        co_return std::unexpected(std::move(error));
    }
    co_return std::expected<void, KeyValidationError>{};
}

// The ECDSA and EdDSA sign probes share everything but the request and the texts.
template <class E>
asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>> ec_sign_probe(
    const BreltonSessionInternal& session, const HsmKey& key, RequestMaker<EcSignValidationError> maker,
    std::expected<std::uint16_t, E> (*parse)(marshaling::HsmResponse), std::optional<core::Ed25519Variant> variant,
    const DriverIo& io) {
    auto answered = co_await run_sign_probe<EcSignValidationError>(session, key, std::move(maker), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    if (variant) {
        platform::log(LogLevel::trace, kSignVerifyValidationLogTarget,
                      "Successfully received EdDSA Sign init response from HSM for type {}", core::name_of(*variant));
    } else {
        platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Successfully received EC Sign init response from HSM");
    }
    auto prime_length = parse(std::move(answered->response));
    if (!prime_length) {
        co_return std::unexpected(session::ec_sign_validation_error_from_response_error(
            session::sign_probe_failure_of(std::move(prime_length.error()))));
    }
    if (variant) {
        platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Successfully processed EdDSA Sign init response from HSM");
    } else {
        platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Successfully processed EC Sign init response from HSM");
    }
    co_return *prime_length;
}

}  // namespace sign_verify_probe

using sign_verify_probe::boxed;
using sign_verify_probe::ConnectionFailure;

RequestMaker<KeyValidationError> make_cmac_sign_init_request(std::uint64_t key_handle) {
    return sign_verify_probe::usability_maker(
        [key_handle](std::uint32_t sh) { return boxed(codec::create_cmac_sign_init_request(sh, key_handle)); },
        ConnectionFailure::Silent);
}

RequestMaker<KeyValidationError> make_cmac_verify_init_request(std::uint64_t key_handle) {
    return sign_verify_probe::usability_maker(
        [key_handle](std::uint32_t sh) { return boxed(codec::create_cmac_verify_init_request(sh, key_handle)); },
        ConnectionFailure::Silent);
}

RequestMaker<KeyValidationError> make_ecdsa_verify_init_request(std::uint64_t key_handle) {
    return sign_verify_probe::usability_maker(
        [key_handle](std::uint32_t sh) { return boxed(codec::create_ecdsa_verify_init_request(sh, key_handle)); },
        ConnectionFailure::Logged);
}

RequestMaker<KeyValidationError> make_eddsa_verify_init_request(std::uint64_t key_handle, core::Ed25519Variant variant) {
    return sign_verify_probe::usability_maker(
        [key_handle, variant](std::uint32_t sh) {
            return boxed(codec::create_eddsa_verify_init_request(sh, key_handle, static_cast<std::uint32_t>(variant)));
        },
        ConnectionFailure::Logged);
}

RequestMaker<KeyValidationError> make_mldsa_verify_init_request(std::uint64_t key_handle) {
    return sign_verify_probe::usability_maker(
        [key_handle](std::uint32_t sh) { return boxed(codec::create_mldsa_verify_init_request(sh, key_handle)); },
        ConnectionFailure::Logged);
}

RequestMaker<EcSignValidationError> make_ecdsa_sign_init_request(std::uint64_t key_handle) {
    return sign_verify_probe::sign_maker<EcSignValidationError>(
        [key_handle](std::uint32_t sh) { return boxed(codec::create_ecdsa_sign_init_request(sh, key_handle)); },
        sign_verify_probe::sign_build_failure<EcSignValidationError>);
}

RequestMaker<EcSignValidationError> make_eddsa_sign_init_request(std::uint64_t key_handle, core::Ed25519Variant variant) {
    return sign_verify_probe::sign_maker<EcSignValidationError>(
        [key_handle, variant](std::uint32_t sh) {
            return boxed(codec::create_eddsa_sign_init_request(sh, key_handle, static_cast<std::uint32_t>(variant)));
        },
        sign_verify_probe::sign_build_failure<EcSignValidationError>);
}

RequestMaker<MldsaSignValidationError> make_mldsa_sign_init_request(std::uint64_t key_handle) {
    // The builder's own error is kept so that its inner error's text can be reported.
    return [key_handle](std::shared_ptr<connection::HsmConnection> connection)
               -> asio::awaitable<std::expected<marshaling::HsmRequest, MldsaSignValidationError>> {
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) {
            if (sign_verify_probe::is_connection_down(session_handle.error())) {
                co_return std::unexpected(core::to_operation_error<MldsaSignValidationError>(
                    core::DeviceError(core::DeviceErrorKind::Disconnected)));
            }
            co_return std::unexpected(
                sign_verify_probe::unexpected_failure<MldsaSignValidationError>(session_handle.error().display()));
        }
        auto built = codec::create_mldsa_sign_init_request(*session_handle, key_handle);
        if (!built) co_return std::unexpected(session::mldsa_sign_validation_error_from_builder_error(built.error()));
        co_return std::move(*built);
    };
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_cmac_sign(const BreltonSessionInternal& session,
                                                                                   const HsmKey& key, const DriverIo& io) {
    auto maker = make_cmac_sign_init_request(key.handle());
    auto parse = sign_verify_probe::usability_parser(&codec::process_cmac_sign_init_response);
    auto outcome = co_await sign_verify_probe::validate_usability(
        session, key, std::move(maker), std::move(parse), &session::cmac_sign_validation_error_from_firmware_error, io);
    co_return outcome;
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_cmac_verify(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    auto maker = make_cmac_verify_init_request(key.handle());
    auto parse = sign_verify_probe::usability_parser(&codec::process_cmac_verify_init_response);
    auto outcome = co_await sign_verify_probe::validate_usability(
        session, key, std::move(maker), std::move(parse), &session::cmac_verify_validation_error_from_firmware_error, io);
    co_return outcome;
}

// The EdDSA verify probe reads as the CMAC ones but for a policy refusal (the codec has
// already turned a refused key's invalid input into KeyNotPermitted).
asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_eddsa_verify(
    const BreltonSessionInternal& session, const HsmKey& key, core::Ed25519Variant variant, const DriverIo& io) {
    auto maker = make_eddsa_verify_init_request(key.handle(), variant);
    auto parse = sign_verify_probe::usability_parser(&codec::process_eddsa_verify_init_response);
    auto outcome = co_await sign_verify_probe::validate_usability(
        session, key, std::move(maker), std::move(parse), &session::eddsa_verify_validation_error_from_firmware_error,
        io);
    co_return outcome;
}

// The ML-DSA verify probe reads as the CMAC ones; the caller has found the key's handle.
asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_mldsa_verify(
    const BreltonSessionInternal& session, const HsmKey& key, std::uint64_t key_handle, const DriverIo& io) {
    auto maker = make_mldsa_verify_init_request(key_handle);
    auto parse = sign_verify_probe::usability_parser(&codec::process_mldsa_verify_init_response);
    auto outcome = co_await sign_verify_probe::validate_usability(
        session, key, std::move(maker), std::move(parse), &session::cmac_verify_validation_error_from_firmware_error, io);
    co_return outcome;
}

asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_ecdsa_verify(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    auto maker = make_ecdsa_verify_init_request(key.handle());
    auto parse = sign_verify_probe::usability_parser(&codec::process_ecdsa_verify_init_response);
    auto outcome = co_await sign_verify_probe::validate_usability(
        session, key, std::move(maker), std::move(parse), &session::ecdsa_verify_validation_error_from_firmware_error,
        io);
    co_return outcome;
}

asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>> send_ec_sign_init_validation_request(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    auto maker = make_ecdsa_sign_init_request(key.handle());
    const std::optional<core::Ed25519Variant> no_variant;
    auto outcome = co_await sign_verify_probe::ec_sign_probe(session, key, std::move(maker),
                                                             &codec::process_ecdsa_sign_init_response, no_variant, io);
    co_return outcome;
}

asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>> send_eddsa_sign_init_validation_request(
    const BreltonSessionInternal& session, const HsmKey& key, core::Ed25519Variant variant, const DriverIo& io) {
    auto maker = make_eddsa_sign_init_request(key.handle(), variant);
    const std::optional<core::Ed25519Variant> named = variant;
    auto outcome = co_await sign_verify_probe::ec_sign_probe(session, key, std::move(maker),
                                                             &codec::process_eddsa_sign_init_response, named, io);
    co_return outcome;
}

asio::awaitable<std::expected<std::uint32_t, MldsaSignValidationError>> send_mldsa_sign_init_validation_request(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    auto handle = co_await require_key_available<MldsaSignValidationError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto maker = make_mldsa_sign_init_request(*handle);
    auto answered = co_await sign_verify_probe::run_sign_probe<MldsaSignValidationError>(session, key, std::move(maker), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto length = codec::process_mldsa_sign_init_response(std::move(answered->response));
    if (!length) {
        auto error = session::mldsa_sign_validation_error_from_response_error(
            session::sign_probe_failure_of(std::move(length.error())));
        co_await update_metrics(error, *answered->connection);
        co_return std::unexpected(std::move(error));
    }
    co_return *length;
}

}  // namespace velmora::session

namespace velmora::session {

RequestMaker<provider::RsaPkcsSignError> make_rsa_pkcs_init_request(std::uint64_t key_handle) {
    using provider::RsaPkcsSignError;
    return [key_handle](std::shared_ptr<connection::HsmConnection> connection)
               -> asio::awaitable<std::expected<marshaling::HsmRequest, RsaPkcsSignError>> {
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) {
            co_return std::unexpected(core::to_operation_error<RsaPkcsSignError>(std::move(session_handle.error())));
        }
        auto built = codec::create_rsa_pkcs_init_request(*session_handle, key_handle);
        if (!built) {
            co_return std::unexpected(
                core::to_operation_error<RsaPkcsSignError>(core::ProviderError::internal(std::move(built.error()))));
        }
        co_return std::move(*built);
    };
}

namespace sign_verify_probe {

asio::awaitable<std::expected<std::size_t, provider::RsaPkcsSignError>> rsa_pkcs_signature_length(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    using provider::RsaPkcsSignError;
    platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Successfully retrieved HSM key for validation");
    auto handle = co_await require_key_available<RsaPkcsSignError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "HSM key handle is {}", *handle);
    auto maker = make_rsa_pkcs_init_request(*handle);
    RequestTarget target = OneKey{key};
    ChoiceErrorInto<RsaPkcsSignError> standard_choice_error;
    auto answered = co_await run_session_request<RsaPkcsSignError>(session, std::move(target), RequestSafety::Repeatable,
                                                                   std::move(maker), std::move(standard_choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Received sign operation validation response from the HSM");
    auto length = codec::process_rsa_pkcs_sign_init_response(std::move(answered->response));
    if (!length) {
        auto error = session::rsa_pkcs_error_from_request_error(session::sign_probe_failure_of(std::move(length.error())));
        co_await update_metrics(error, *answered->connection);
        co_return std::unexpected(std::move(error));
    }
    platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Sign operation validation succeeded");
    co_return std::size_t{*length};
}

}  // namespace sign_verify_probe

asio::awaitable<std::expected<std::size_t, provider::RsaPkcsSignError>> send_rsa_pkcs_sign_validation_request(
    const BreltonSessionInternal& session, const HsmKey& key, bool is_final, const DriverIo& io) {
    if (!is_final) {
        platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Expected signature length: {}, is_final: {}", 0,
                      false);
        co_return std::size_t{0};
    }
    auto length = co_await sign_verify_probe::rsa_pkcs_signature_length(session, key, io);
    if (!length) {
        co_return std::unexpected(core::internal_error<provider::RsaPkcsSignError>(std::move(length.error())));
    }
    platform::log(LogLevel::trace, kSignVerifyValidationLogTarget, "Expected signature length: {}, is_final: {}", *length,
                  true);
    co_return *length;
}

}  // namespace velmora::session
