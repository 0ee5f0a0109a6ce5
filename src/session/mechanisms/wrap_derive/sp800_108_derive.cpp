#include "session/mechanisms/wrap_derive/sp800_108_derive.hpp"

#include <utility>

#include "codec/key_commands.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/metrics.hpp"
#include "session/core/request_driver.hpp"
#include "session/mechanisms/wrap_derive/sp800_108_conversions.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::KeyCreationError;
using provider::Sp800108DeriveError;

namespace {

constexpr std::string_view kSp800108Target = kSp800108DeriveLogTarget;

// The request carries the template; it is laid out in secret memory, and leaves it only
// for the driver's plain request, as the derived key's template holds no key material
// (the derive modes refuse Value).
marshaling::HsmRequest sp800_108_plain_request(marshaling::SecretHsmRequest& request) {
    const auto ext = request.extended_header();
    const auto payload = request.payload();
    return marshaling::HsmRequest(request.header(), marshaling::Bytes(ext.begin(), ext.end()),
                                  marshaling::Bytes(payload.begin(), payload.end()));
}

asio::awaitable<std::expected<marshaling::HsmRequest, Sp800108DeriveError>> make_sp800_108_derive_request(
    std::uint64_t base_handle, codec::Sp800108Prf prf, codec::Sp800108Parameters parameters,
    std::vector<core::Attribute> attributes, codec::SubTemplateMap sub_templates,
    std::shared_ptr<connection::HsmConnection> connection) {
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) {
        co_return std::unexpected(core::to_operation_error<Sp800108DeriveError>(std::move(session_handle.error())));
    }
    auto request = codec::create_sp800_108_derive_request(*session_handle, base_handle, prf, std::move(parameters),
                                                          std::move(attributes), std::move(sub_templates));
    if (!request) co_return std::unexpected(session::sp800_108_error_from_request_error(std::move(request.error())));
    co_return sp800_108_plain_request(*request);
}

// The mechanism's own error travels boxed through the common flow and comes out whole.
Sp800108DeriveError sp800_108_from_creation(const KeyCreationError& error) {
    if (error.kind() == KeyCreationError::Kind::Internal) {
        if (const auto* own = dynamic_cast<const Sp800108DeriveError*>(error.payload_error())) return *own;
    }
    return core::carry_over<Sp800108DeriveError>(
        error, {"Attribute", "Authentication", "Device", "Provider", "Session", "KeyCreation", "Internal"});
}

}  // namespace

asio::awaitable<std::expected<CreatedObject, Sp800108DeriveError>> derive_key_inner(HsmKey base_key, codec::Sp800108Prf prf,
                                                                                    codec::Sp800108Parameters parameters,
                                                                                    CreationInput input) {
    const auto& session = input.session->internal();
    platform::log(LogLevel::trace, kSp800108Target, "Successfully retrieved base HSM key");
    auto base_handle = co_await require_key_available<Sp800108DeriveError>(session, base_key);
    if (!base_handle) co_return std::unexpected(std::move(base_handle.error()));
    platform::log(LogLevel::trace, kSp800108Target, "Base HSM key handle is {}", *base_handle);

    RequestMaker<Sp800108DeriveError> maker = [&](std::shared_ptr<connection::HsmConnection> connection) {
        return make_sp800_108_derive_request(*base_handle, prf, parameters, input.attributes, input.sub_templates,
                                             std::move(connection));
    };
    RequestTarget target = OneKey{base_key};
    auto answered = co_await run_session_request<Sp800108DeriveError>(session, std::move(target), RequestSafety::NotRepeatable,
                                                                       std::move(maker));
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    platform::log(LogLevel::trace, kSp800108Target, "Successfully received response for SP800-108 key derivation");
    auto handle = codec::process_sp800_108_derive_response(std::move(answered->response));
    if (!handle) {
        auto error = session::sp800_108_error_from_firmware_error(std::move(handle.error()));
        co_await update_metrics(error, *answered->connection);
        co_return std::unexpected(std::move(error));
    }
    platform::log(LogLevel::trace, kSp800108Target, "Derived HSM key handle is {}", *handle);
    co_return CreatedObject{*handle, std::move(answered->connection)};
}

asio::awaitable<std::expected<HsmKey, Sp800108DeriveError>> sp800_108_derive_key(ProviderKeyBuilder builder, HsmKey base_key,
                                                                                codec::Sp800108Prf prf,
                                                                                codec::Sp800108Parameters parameters) {
    {
        auto session = builder.provider_session.lock();
        if (!session) {
            co_return std::unexpected(core::to_operation_error<Sp800108DeriveError>(
                core::SessionError(core::SessionErrorKind::SessionHandleInvalid)));
        }
        platform::log(LogLevel::trace, kSp800108Target, "Successfully retrieved provider session");
        if (!session->is_read_write()) {
            co_return std::unexpected(
                core::to_operation_error<Sp800108DeriveError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
        }
        platform::log(LogLevel::trace, kSp800108Target, "Successfully retrieved base HSM key");
        auto base_handle = co_await require_key_available<Sp800108DeriveError>(session->internal(), base_key);
        if (!base_handle) co_return std::unexpected(std::move(base_handle.error()));
        platform::log(LogLevel::trace, kSp800108Target, "Base HSM key handle is {}", *base_handle);
        auto connection = co_await choose_connection_for_key(session->internal(), base_key);
        if (!connection) {
            co_return std::unexpected(get_hsm_connection_error_into_op_error<Sp800108DeriveError>(connection.error(), false));
        }
        platform::log(LogLevel::trace, kSp800108Target, "Successfully retrieved HSM Connection of the given base HSM key");
        auto session_handle = co_await (*connection)->get_session_handle();
        if (!session_handle) {
            co_return std::unexpected(core::to_operation_error<Sp800108DeriveError>(std::move(session_handle.error())));
        }
        platform::log(LogLevel::trace, kSp800108Target, "HSM session handle is {}", *session_handle);
        platform::log(LogLevel::trace, kSp800108Target, "Doing SP800-108 Key Derivation with HSM: {}.",
                      (*connection)->display());
    }
    CreationStep step = [base_key, prf, parameters](CreationInput input)
        -> asio::awaitable<std::expected<CreatedObject, KeyCreationError>> {
        return [](HsmKey base, codec::Sp800108Prf f, codec::Sp800108Parameters p,
                  CreationInput in) -> asio::awaitable<std::expected<CreatedObject, KeyCreationError>> {
            auto made = co_await derive_key_inner(std::move(base), f, std::move(p), std::move(in));
            if (!made) co_return std::unexpected(core::internal_error<KeyCreationError>(core::InnerErrorBox(std::move(made.error()))));
            co_return std::move(*made);
        }(base_key, prf, parameters, std::move(input));
    };
    auto key = co_await create_key_internal(builder, std::move(step));
    if (!key) co_return std::unexpected(sp800_108_from_creation(key.error()));
    platform::log(LogLevel::trace, kSp800108Target, "Successfully derived the key: {}.", key->debug());
    co_return std::move(*key);
}

}  // namespace velmora::session
