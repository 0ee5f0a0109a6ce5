#include "session/keys/set_attribute.hpp"

#include <utility>

#include "async/join.hpp"
#include "codec/attribute_commands.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/quorum_services.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/persist_key.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/lifecycle/object_deletion.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::Attribute;
using core::AttributeTemplateError;
using core::AttributeTemplateErrorKind;
using platform::LogLevel;
using SetResult = std::expected<void, SetAttributeError>;

namespace {

SetAttributeError set_template_error(AttributeTemplateErrorKind kind, std::optional<core::AttributeKind> attribute) {
    return core::to_operation_error<SetAttributeError>(AttributeTemplateError::about(kind, attribute));
}
SetAttributeError set_key_error(core::KeyUsageErrorKind kind) {
    return core::to_operation_error<SetAttributeError>(core::KeyUsageError(kind));
}
SetAttributeError set_device_error(core::DeviceErrorKind kind) {
    return core::to_operation_error<SetAttributeError>(core::DeviceError(kind));
}
SetAttributeError set_session_read_only() {
    return core::to_operation_error<SetAttributeError>(core::SessionError(core::SessionErrorKind::SessionReadOnly));
}
SetAttributeError set_not_logged_in() {
    return core::to_operation_error<SetAttributeError>(
        core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
}

// A failed lookup of the HSMs to write on.
SetAttributeError set_lookup_error(const provider::GetHsmConnectionError& error) {
    if (error.kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return set_key_error(core::KeyUsageErrorKind::KeyNotFound);
    }
    return set_device_error(core::DeviceErrorKind::Disconnected);
}

bool set_attribute_role_may_write(const std::optional<core::UserRole>& role) {
    return role && (role->kind() == core::UserRoleKind::Admin || role->kind() == core::UserRoleKind::CryptoUser);
}

bool set_is_invalid_handle(const SetAttributeError& error) {
    const auto* key_usage = error.payload_as<core::KeyUsageError>();
    return error.kind() == SetAttributeError::Kind::KeyUsage && key_usage != nullptr &&
           key_usage->kind() == core::KeyUsageErrorKind::KeyHandleInvalid;
}

// Every connection written at once; the outcomes in connection order.
asio::awaitable<std::vector<SetResult>> set_attribute_on_all(const provider::HsmConnections& connections, std::uint64_t handle,
                                                     const Attribute& attribute) {
    std::vector<asio::awaitable<SetResult>> writes;
    writes.reserve(connections.size());
    for (const auto& c : connections) writes.push_back(set_attribute_on_connection(c, handle, attribute));
    co_return co_await async::join_all(std::move(writes));
}

void warn_partial_attribute_write(const Attribute& attribute, std::uint64_t handle, std::size_t written, std::size_t of) {
    platform::log(LogLevel::warn, kSetAttributeLogTarget, "Attribute {} of key {} written on {} of {} HSMs",
                  core::name_of(attribute.kind()), handle, written, of);
}

asio::awaitable<SetResult> set_on_persistent_key(const BreltonSessionInternal& session, const PersistentHsmKey& key,
                                                const Attribute& attribute) {
    const std::uint64_t handle = key.handle();
    auto holders = co_await get_connected_hsm_connections(session, key);
    if (!holders) co_return std::unexpected(set_lookup_error(holders.error()));
    if (holders->empty()) {
        platform::log(LogLevel::err, kSetAttributeLogTarget, "No HSM connection holds key {}; attribute {} not written",
                      handle, core::name_of(attribute.kind()));
        co_return std::unexpected(set_device_error(core::DeviceErrorKind::Disconnected));
    }
    auto outcomes = co_await set_attribute_on_all(*holders, handle, attribute);
    std::size_t written = 0;
    std::optional<SetAttributeError> first_error;
    for (auto& outcome : outcomes) {
        if (outcome) {
            ++written;
        } else if (!first_error) {
            first_error = std::move(outcome.error());
        }
    }
    if (first_error) {
        if (written > 0) warn_partial_attribute_write(attribute, handle, written, outcomes.size());
        co_return std::unexpected(std::move(*first_error));
    }
    // A holder that is not connected now keeps its old value.
    if (const std::size_t known = key.available_nodes.size(); written < known) {
        warn_partial_attribute_write(attribute, handle, written, known);
    }
    co_return SetResult{};
}

// A session object is on one HSM: the others' "handle not valid" is expected.
SetResult combine_reference_writes(std::vector<SetResult> outcomes, std::uint64_t handle) {
    if (!is_session_handle(handle)) {
        for (auto& outcome : outcomes) {
            if (!outcome) return outcome;
        }
        return {};
    }
    bool written = false;
    for (auto& outcome : outcomes) {
        if (outcome) {
            written = true;
        } else if (!set_is_invalid_handle(outcome.error())) {
            return outcome;
        }
    }
    if (!written) return std::unexpected(set_key_error(core::KeyUsageErrorKind::KeyHandleInvalid));
    return {};
}

}  // namespace

SetAttributeError set_attribute_error_from_request_error(core::AttributeEncodingError error,
                                                         const Attribute& attribute) {
    using Codec = core::AttributeEncodingErrorKind;
    switch (error.kind()) {
        case Codec::UnsupportedAttribute: return set_template_error(AttributeTemplateErrorKind::InvalidAttribute, std::nullopt);
        case Codec::AttributeValueTooLarge:
        case Codec::NullInLabel:
        case Codec::UnsupportedKeyType:
        case Codec::KeyTypeConversionError:
        case Codec::UnsupportedObjectClass:
        case Codec::SubtemplateAttributeError:
            return set_template_error(AttributeTemplateErrorKind::InvalidAttributeValue, attribute.kind());
        case Codec::InternalError:
        case Codec::ObjectClassConversionError: break;
    }
    return core::to_operation_error<SetAttributeError>(core::ProviderError::internal(std::move(error)));
}

SetAttributeError set_attribute_error_from_firmware_error(core::FirmwareError error, const Attribute& attribute) {
    using Fw = core::FirmwareErrorKind;
    using Key = core::KeyUsageErrorKind;
    using Tmpl = AttributeTemplateErrorKind;
    switch (error.kind()) {
        case Fw::AttributeReadOnly: return set_template_error(Tmpl::AttributeReadOnly, attribute.kind());
        case Fw::KeySize:
        case Fw::AttributeTypeInvalid: return set_template_error(Tmpl::InvalidAttribute, attribute.kind());
        case Fw::AttributeValueInvalid:
        case Fw::InvalidInputData: return set_template_error(Tmpl::InvalidAttributeValue, attribute.kind());
        case Fw::BadArguments:
            if (error.code() == kConfigChangeNotAllowedCode) {
                return set_template_error(Tmpl::InvalidAttributeValue, attribute.kind());
            }
            break;
        case Fw::FunctionFailed:
            return core::to_operation_error<SetAttributeError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case Fw::DeviceFailure: return set_device_error(core::DeviceErrorKind::DeviceError);
        case Fw::UserNotLoggedIn: return set_not_logged_in();
        case Fw::OfficerNotLoggedIn: return set_key_error(Key::InadequateKeyPermissions);
        case Fw::InvalidObject:
        case Fw::InvalidKey: return set_key_error(Key::KeyHandleInvalid);
        case Fw::KeyNotFound:
            if (error.code() == kKeyDoesNotExistCode) return set_key_error(Key::KeyHandleInvalid);
            if (error.code() == kKeyAccessDeniedCode) return set_key_error(Key::InadequateKeyPermissions);
            break;
        default: break;
    }
    return core::to_operation_error<SetAttributeError>(std::move(error));
}

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace set_attribute_records {

// A failure of the request or the answer, with the attribute it names.
template <class E>
struct AttributeRefusal {
    E error;
    const Attribute* attribute = nullptr;
};

// The write on the management session; its request may carry key material. A refusal has
// its line and counts against the connection where the error says so.
struct SetAttributeCommand {
    using Error = SetAttributeError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kSetAttributeLogTarget,
        .sending = "Sending set attribute request over e2e",
        .received = "Processing set attribute response",
        .refusal_line = true,
    };

    std::uint64_t object_handle = 0;
    const Attribute* attribute = nullptr;
    const connection::HsmConnection* connection = nullptr;

    [[nodiscard]] std::expected<marshaling::SecretHsmRequest, AttributeRefusal<core::AttributeEncodingError>> request(
        std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kSetAttributeLogTarget, "Generating a set attribute request packet for connection {}",
                      connection->display());
        auto request = codec::create_set_attribute_request(session_handle, object_handle, *attribute);
        if (!request) return std::unexpected(AttributeRefusal<core::AttributeEncodingError>{std::move(request.error()), attribute});
        return std::move(*request);
    }
    [[nodiscard]] std::expected<void, AttributeRefusal<core::FirmwareError>> answer(marshaling::HsmResponse response) const {
        auto accepted = codec::process_set_attribute_response(response);
        if (!accepted) return std::unexpected(AttributeRefusal<core::FirmwareError>{std::move(accepted.error()), attribute});
        return {};
    }
    static Error error(CommandFailure<AttributeRefusal<core::AttributeEncodingError>, AttributeRefusal<core::FirmwareError>> failure) {
        return failure.read(
            [](AttributeRefusal<core::AttributeEncodingError> refusal) -> Error {
                return set_attribute_error_from_request_error(std::move(refusal.error), *refusal.attribute);
            },
            [](AttributeRefusal<core::FirmwareError> refusal) -> Error {
                return set_attribute_error_from_firmware_error(std::move(refusal.error), *refusal.attribute);
            },
            standard_choice_error, standard_connection_error);
    }
    void refused(const connection::HsmConnection& on, const Error& error) const {
        platform::log(LogLevel::err, kSetAttributeLogTarget, "Received error on connection {}:{}", on.display(),
                      error.display());
    }
};

}  // namespace set_attribute_records

asio::awaitable<SetResult> set_attribute_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                                       std::uint64_t handle, const Attribute& attribute) {
    set_attribute_records::SetAttributeCommand command{handle, &attribute, connection.get()};
    auto written = co_await run_command_on(*connection, std::move(command));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return SetResult{};
}

asio::awaitable<SetResult> set_attribute(SessionState& session, HsmKey& key, Attribute attribute) {
    const auto& record = session.internal();
    if (!set_attribute_role_may_write(co_await get_logged_in_user_role(record))) co_return std::unexpected(set_not_logged_in());
    if (!session.is_read_write()) co_return std::unexpected(set_session_read_only());

    if (const bool* token = attribute.get<core::AttributeTag::Token>(); token != nullptr && *token) {
        auto persisted = co_await persist_key(session, key);
        if (!persisted) {
            co_return std::unexpected(
                SetAttributeError(SetAttributeError::Kind::PersistKeyError, core::payload(std::move(persisted.error()))));
        }
        co_return SetResult{};
    }

    auto handle = co_await require_key_available<SetAttributeError>(record, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::trace, kSetAttributeLogTarget, "Setting attributes for key handle {}", *handle);
    if (const auto* persistent = key.persistent()) co_return co_await set_on_persistent_key(record, **persistent, attribute);

    auto connection = co_await find_equivalent_hsm_connection(record, **key.ephemeral());
    if (!connection) co_return std::unexpected(set_lookup_error(connection.error()));
    co_return co_await set_attribute_on_connection(std::move(*connection), *handle, attribute);
}

asio::awaitable<SetResult> set_attribute_by_reference(SessionState& session,
                                                      std::vector<std::uint8_t> reference, Attribute attribute,
                                                      core::QuorumApproval approval) {
    if (reference.size() != sizeof(std::uint64_t)) {
        co_return std::unexpected(set_key_error(core::KeyUsageErrorKind::KeyHandleInvalid));
    }
    HandleBytes bytes{};
    std::copy(reference.begin(), reference.end(), bytes.begin());
    const std::uint64_t handle = handle_from_bytes(bytes);
    // Before the approval: a read-only session must not leave an approval behind.
    if (!session.is_read_write()) co_return std::unexpected(set_session_read_only());
    auto& record = session.internal();
    auto connections = co_await fetch_hsm_connections(record);
    if (!connections) co_return std::unexpected(set_lookup_error(connections.error()));
    if (connections->empty()) co_return std::unexpected(set_device_error(core::DeviceErrorKind::Disconnected));

    OperationApprovals approved(session_quorum_steps(session.shared_from_this()), record.approved_quorum_token_tracker,
                                kManageKeyQuorumService);
    if (auto made = co_await approved.approve(approval, kSetAttributeLogTarget); !made) {
        co_return std::unexpected(SetAttributeError(SetAttributeError::Kind::Approval, core::payload(std::move(made.error()))));
    }
    platform::log(LogLevel::trace, kSetAttributeLogTarget, "Setting attributes for key with reference: {}", handle);
    auto written = combine_reference_writes(co_await set_attribute_on_all(*connections, handle, attribute), handle);
    if (!written) {
        co_await approved.withdraw(kSetAttributeLogTarget);
        co_return written;
    }
    // The attribute is written by now and the caller must hear so: a token left on the
    // HSMs is a warning, not a failure of the write.
    if (auto deleted = co_await approved.consume(); !deleted) {
        platform::log(LogLevel::warn, kSetAttributeLogTarget, "Quorum token clean-up after the attribute write failed: {}",
                      deleted.error().display());
    }
    co_return SetResult{};
}

}  // namespace velmora::session
