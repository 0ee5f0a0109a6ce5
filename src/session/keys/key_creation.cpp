#include "session/keys/key_creation.hpp"

#include <utility>

#include "connection/masked_object.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/availability/key_replication.hpp"
#include "session/core/connection_choice.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/new_key_cleanup.hpp"
#include "session/keys/persist_key.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using CreateKeyInternalResult = std::expected<HsmKey, KeyCreationError>;

namespace {

constexpr std::string_view kCreationLogTarget = kCreateKeyInternalLogTarget;

KeyCreationError creation_device_error(core::DeviceErrorKind kind) {
    return core::to_operation_error<KeyCreationError>(core::DeviceError(kind));
}

KeyCreationError creation_builder_error(session::KeyBuilderError error) {
    return core::to_operation_error<KeyCreationError>(core::ProviderError::internal(core::InnerErrorBox(error.clone())));
}

// The object exists on its HSM only; the key object that would carry it failed.
asio::awaitable<CreateKeyInternalResult> creation_discard_failed(const CreatedObject& created, KeyCreationError error) {
    co_await discard_new_object(created.connection, created.handle, kCreationLogTarget);
    co_return std::unexpected(std::move(error));
}

}  // namespace

std::expected<void, KeyCreationError> complete_key_template(ProviderKeyBuilder& builder) {
    auto& tmpl = builder.attribute_template_builder;
    platform::log(LogLevel::trace, kCreationLogTarget, "Checking required attributes");
    if (auto missing = tmpl.missing_required_attribute()) {
        return std::unexpected(
            session::key_template_error_into<KeyCreationError>(session::missing_attribute(*missing), kCreationLogTarget));
    }
    platform::log(LogLevel::trace, kCreationLogTarget, "Adding default attributes");
    if (auto added = tmpl.add_default_attributes(); !added) {
        return std::unexpected(session::key_template_error_into<KeyCreationError>(added.error(), kCreationLogTarget));
    }
    return {};
}

asio::awaitable<CreateKeyInternalResult> create_key_internal(ProviderKeyBuilder& builder, CreationStep step,
                                                             TemplateChecks checks) {
    platform::log(LogLevel::trace, kCreationLogTarget, "Setting up the key extractor and synchronizer objects.");
    auto session = builder.provider_session.lock();
    if (!session) co_return std::unexpected(creation_device_error(core::DeviceErrorKind::Disconnected));
    if (!session->is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<KeyCreationError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }

    auto& tmpl = builder.attribute_template_builder;
    const core::OperationMode mode = tmpl.operation_mode;
    if (checks == TemplateChecks::Run) {
        if (auto completed = complete_key_template(builder); !completed) co_return std::unexpected(std::move(completed.error()));
    }

    auto taken = tmpl.take_attributes();
    platform::log(LogLevel::trace, kCreationLogTarget,
                  "Successfully retrieved the object attributes, starting object creation.");
    CreationInput input{session, builder.share_users, std::move(taken.attributes), std::move(taken.sub_templates)};
    auto creating = step(std::move(input));
    auto made = co_await std::move(creating);
    if (!made) co_return std::unexpected(std::move(made.error()));
    const CreatedObject created = std::move(*made);
    const std::uint64_t handle = created.handle;
    platform::log(LogLevel::info, kCreationLogTarget, "Key created on the HSM with handle: {}", handle_text(handle));

    // From here on the object exists: every failure removes it again before it is reported.
    auto provider = get_provider_connection(session->internal());
    if (!provider) {
        co_return co_await creation_discard_failed(created, creation_device_error(core::DeviceErrorKind::Disconnected));
    }
    const bool check_availability = (*provider)->flags().check_key_availability_at_creation;
    provider->reset();

    const auto operation = key_cache_operation_for(mode);
    if (!operation) {
        platform::log(LogLevel::err, kCreationLogTarget, "Invalid OperationMode for key creation.");
        co_return co_await creation_discard_failed(
            created, creation_builder_error(session::KeyBuilderError(session::KeyBuilderError::Kind::InvalidOperationMode)));
    }
    if (!created.connection) {
        co_return co_await creation_discard_failed(created, creation_device_error(core::DeviceErrorKind::Disconnected));
    }
    HsmKeyBuilder key_builder;
    key_builder.set_key_handle(handle).set_connection(created.connection);
    platform::log(LogLevel::trace, kCreationLogTarget, "Successfully setup the key object builder for HSM object handle {}.",
                  handle);

    auto session_handle = created.connection->get_session_handle();
    if (!session_handle) {
        platform::log(LogLevel::err, kCreationLogTarget, "{}", session_handle.error().display());
        co_return co_await creation_discard_failed(
            created, core::to_operation_error<KeyCreationError>(std::move(session_handle.error())));
    }
    // A session object stays on its HSM: there is nothing to copy elsewhere.
    if (!is_session_handle(handle)) {
        auto masked = co_await connection::extract_masked_object(*created.connection, handle, *session_handle);
        if (masked) {
            key_builder.set_masked_object(secret_alloc::SecretVec::from_vec(std::move(*masked)));
            platform::log(LogLevel::trace, kCreationLogTarget, "Successfully retrieved cloning object for new key {}", handle);
        } else {
            platform::log(LogLevel::warn, kCreationLogTarget, "CC000: Cannot retrieve cloning object for new key {} due to: {}",
                          handle, masked.error().display());
        }
    }

    auto key = co_await key_builder.build();
    if (!key) {
        if (key.error().kind() == session::KeyBuilderError::Kind::HsmConnectionDisconnected) {
            platform::log(LogLevel::err, kCreationLogTarget, "{}", key.error().display());
            co_return co_await creation_discard_failed(created, creation_device_error(core::DeviceErrorKind::Disconnected));
        }
        co_return co_await creation_discard_failed(created, creation_builder_error(std::move(key.error())));
    }
    platform::log(LogLevel::trace, kCreationLogTarget, "Successfully created hsm key object. Key: {}", key->debug());

    co_await synchronize_cluster(session, *key, *operation);
    if (check_availability) {
        if (auto kept = co_await delete_key_if_not_synchronized(*session, *key); !kept) {
            co_return std::unexpected(KeyCreationError(KeyCreationError::Kind::KeyCreation, core::payload(std::move(kept.error()))));
        }
    }
    co_return std::move(*key);
}

asio::awaitable<std::expected<void, session::KeyAvailabilityError>> delete_key_if_not_synchronized(
    SessionState& session, HsmKey key) {
    if (is_key_available_on_enough_hsms(key)) co_return std::expected<void, session::KeyAvailabilityError>{};
    const std::string key_text = key.debug();
    platform::log(LogLevel::err, kCreationLogTarget,
                  "KS000: Unable to synchronize key({}) to cluster during creation, deleting key.", key_text);
    co_await delete_new_key(session.internal(), session.mode(), key, key_text, kCreationLogTarget);
    co_return std::unexpected(session::key_availability_not_met(key_text, kMinHsmsForNewKey));
}

}  // namespace velmora::session
