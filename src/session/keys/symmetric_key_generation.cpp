#include "session/keys/symmetric_key_generation.hpp"

#include <utility>

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/keys/persist_key.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/share_users.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

constexpr std::string_view kSymgenTarget = kSymmetricKeyGeneratorLogTarget;
constexpr std::uint32_t kSymgenInvalidUserTypeCode = 219;

KeyCreationError symgen_template_error(core::AttributeTemplateErrorKind kind,
                                       std::optional<core::AttributeKind> attribute = std::nullopt) {
    return core::to_operation_error<KeyCreationError>(core::AttributeTemplateError::about(kind, attribute));
}
KeyCreationError symgen_internal(core::InnerErrorBox error) {
    return core::to_operation_error<KeyCreationError>(core::ProviderError::internal(std::move(error)));
}
KeyCreationError symgen_provider(core::ProviderErrorKind kind) {
    return core::to_operation_error<KeyCreationError>(core::ProviderError(kind));
}

// A generated key's template holds no key material (no Value, no private component: the
// generate modes refuse them), so the command may leave secret memory for the driver.
marshaling::HsmRequest symgen_plain_request(marshaling::SecretHsmRequest& request) {
    const auto ext = request.extended_header();
    const auto payload = request.payload();
    return marshaling::HsmRequest(request.header(), marshaling::Bytes(ext.begin(), ext.end()),
                                  marshaling::Bytes(payload.begin(), payload.end()));
}

// The share users' ids on the node behind `connection`; none without share users.
asio::awaitable<std::expected<codec::ShareUsers, KeyCreationError>> symgen_share_user_ids(
    const std::optional<std::vector<std::string>>& share_users, const connection::HsmConnection& connection,
    const BreltonSessionInternal& session) {
    if (!share_users) co_return codec::ShareUsers{};
    auto listing = co_await list_users_on_connections(session);
    if (!listing) co_return std::unexpected(core::carry_over<KeyCreationError>(listing.error(), {"Device", "Provider"}));
    if (auto checked = build_node_user_map(listing->users, *share_users); !checked) {
        co_return std::unexpected(symgen_internal(core::InnerErrorBox(checked.error())));
    }
    const auto node = connection.read_node_id();
    if (!node) {
        platform::log(LogLevel::err, kSymgenTarget, "Failed to retrieve node ID from HSM connection");
        co_return std::unexpected(symgen_provider(core::ProviderErrorKind::FunctionFailed));
    }
    auto ids = get_share_user_ids_for_node(listing->nodes, *node, *share_users);
    if (!ids) co_return std::unexpected(symgen_internal(core::InnerErrorBox(ids.error())));
    co_return codec::ShareUsers(std::move(*ids));
}

}  // namespace

KeyCreationError symmetric_key_error_from_firmware_error(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    using Tmpl = core::AttributeTemplateErrorKind;
    const auto logged = [&error] { platform::log(LogLevel::err, kSymgenTarget, "{}", error.display()); };
    switch (error.kind()) {
        case Fw::DeviceFailure:
            logged();
            return core::to_operation_error<KeyCreationError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case Fw::Throttled:
            logged();
            return core::to_operation_error<KeyCreationError>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case Fw::UserNotLoggedIn:
            return core::to_operation_error<KeyCreationError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case Fw::InvalidUserType:
            if (error.code() != kSymgenInvalidUserTypeCode) break;
            return core::to_operation_error<KeyCreationError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case Fw::AttributeTypeInvalid: logged(); return symgen_template_error(Tmpl::InvalidAttribute);
        case Fw::AttributeValueInvalid: logged(); return symgen_template_error(Tmpl::InvalidAttributeValue);
        case Fw::TemplateInconsistent:
            logged();
            return core::to_operation_error<KeyCreationError>(core::AttributeTemplateError(Tmpl::InvalidTemplate));
        case Fw::AttributeReadOnly: logged(); return symgen_template_error(Tmpl::AttributeReadOnly);
        default: break;
    }
    return symgen_internal(core::InnerErrorBox(std::move(error)));
}

KeyCreationError symmetric_key_error_from_request_error(codec::GenerateSymmetricKeyRequestError error) {
    using K = codec::CreateGenerateSymmetricKeyRequestErrorKind;
    using Tmpl = core::AttributeTemplateErrorKind;
    const auto attribute_kind = [&error]() -> std::optional<core::AttributeKind> {
        for (const auto& f : error.fields()) {
            if (const auto* a = f.as_attribute()) return a->kind();
        }
        return std::nullopt;
    };
    switch (error.kind()) {
        case K::KeyTypeNotSpecified:
        case K::KeyTypeConversion:
        case K::KeySizeNotSpecified:
        case K::KeySizeConversion:
        case K::InvalidKeyType:
            platform::log(LogLevel::err, kSymgenTarget, "{}", error.display());
            return symgen_template_error(Tmpl::InvalidAttributeValue);
        case K::InvalidAttribute:
        case K::UnsupportedAttribute:
            platform::log(LogLevel::err, kSymgenTarget, "{}", error.display());
            return symgen_template_error(Tmpl::InvalidAttribute, attribute_kind());
        case K::InvalidSubTemplate:
            for (const auto& f : error.fields()) {
                if (auto which = f.as_name<core::SubTemplateKind>()) {
                    return core::to_operation_error<KeyCreationError>(core::AttributeTemplateError::invalid_sub_template(*which));
                }
            }
            break;
        default: break;
    }
    return symgen_internal(core::InnerErrorBox(std::move(error)));
}

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace symgen_detail {

// The generation on the HSM each attempt goes to, with the share users' ids on that HSM's
// node. A refusal does not count against the connection.
struct GenerateSymmetricKeyCommand {
    using Error = KeyCreationError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kSymgenTarget,
        .sending = "Created generate key request",
        .received = "Processing generate key response",
        .refusal_charge = RefusalCharge::None,
        .prepares = true,
    };

    const CreationInput* input = nullptr;

    [[nodiscard]] asio::awaitable<std::expected<codec::ShareUsers, Error>> prepare(
        connection::HsmConnection& connection) const {
        return symgen_share_user_ids(input->share_users, connection, input->session->internal());
    }
    [[nodiscard]] std::expected<marshaling::HsmRequest, codec::GenerateSymmetricKeyRequestError> request(
        std::uint32_t session_handle, codec::ShareUsers ids) const {
        auto request = codec::create_generate_symmetric_key_request(session_handle, input->attributes,
                                                                    input->sub_templates, std::move(ids));
        if (!request) return std::unexpected(std::move(request.error()));
        return symgen_plain_request(*request);
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        return codec::process_generate_symmetric_key_response(std::move(response));
    }
    static Error error(CommandFailure<codec::GenerateSymmetricKeyRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::GenerateSymmetricKeyRequestError error) -> Error {
                return symmetric_key_error_from_request_error(std::move(error));
            },
            [](core::FirmwareError error) -> Error { return symmetric_key_error_from_firmware_error(std::move(error)); },
            // No usable HSM, without a line.
            [](GetHsmConnectionError) -> Error {
                return core::to_operation_error<KeyCreationError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
            },
            standard_connection_error);
    }
};

}  // namespace symgen_detail

asio::awaitable<std::expected<CreatedObject, KeyCreationError>> generate_symmetric_key_on_hsm(CreationInput input,
                                                                                              const DriverIo& io) {
    platform::log(LogLevel::trace, kSymgenTarget, "Generating key");
    RequestTarget target = AnyConnection{};
    symgen_detail::GenerateSymmetricKeyCommand command{&input};
    auto generated = co_await run_session_request(input.session->internal(), std::move(target), std::move(command), io);
    if (!generated) co_return std::unexpected(std::move(generated.error()));
    platform::log(LogLevel::debug, kSymgenTarget, "key handle {}", handle_text(generated->value));
    co_return CreatedObject{generated->value, std::move(generated->connection)};
}

asio::awaitable<std::expected<HsmKey, KeyCreationError>> generate_symmetric_key(ProviderKeyBuilder builder) {
    co_return co_await generate_symmetric_key(std::move(builder), default_driver_io());
}

asio::awaitable<std::expected<HsmKey, KeyCreationError>> generate_symmetric_key(ProviderKeyBuilder builder,
                                                                                const DriverIo& io) {
    constexpr std::string_view kBuilderTarget = kSymmetricKeyBuilderLogTarget;
    {
        auto session = builder.provider_session.lock();
        if (!session) {
            co_return std::unexpected(core::to_operation_error<KeyCreationError>(
                core::SessionError(core::SessionErrorKind::SessionHandleInvalid)));
        }
        if (!session->is_read_write()) {
            co_return std::unexpected(
                core::to_operation_error<KeyCreationError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
        }
        platform::log(LogLevel::trace, kBuilderTarget,
                      "Starting to get hsm-connection and session for symmetric key generation.");
        // This connection only names the HSM in the lines below; the generator's driver
        // chooses its own for the command.
        auto connection = co_await get_available_hsm_connections(session->internal());
        if (!connection) {
            co_return std::unexpected(core::to_operation_error<KeyCreationError>(
                core::DeviceError(core::DeviceErrorKind::Disconnected)));
        }
        auto session_handle = (*connection)->get_session_handle();
        if (!session_handle) {
            co_return std::unexpected(core::to_operation_error<KeyCreationError>(std::move(session_handle.error())));
        }
        platform::log(LogLevel::trace, kBuilderTarget, "Using HSM session handle {}", *session_handle);
        platform::log(LogLevel::trace, kBuilderTarget, "Starting the symmetric key generation process with HSM: {}.",
                      (*connection)->display());
    }
    CreationStep step = [&io](CreationInput input) { return generate_symmetric_key_on_hsm(std::move(input), io); };
    auto key = co_await create_key_internal(builder, std::move(step));
    if (key) platform::log(LogLevel::trace, kBuilderTarget, "Successfully generated the key");
    co_return key;
}

}  // namespace velmora::session
