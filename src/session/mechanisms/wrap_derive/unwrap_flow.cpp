#include "session/mechanisms/wrap_derive/unwrap_flow.hpp"

#include <memory>
#include <string>
#include <utility>

#include "codec/key_commands.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/quorum_services.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/key_creation.hpp"
#include "session/lifecycle/object_deletion.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/share_users.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

inline constexpr std::string_view kUnwrapFlowTarget = "velmora_provider::ark1::session::key_management::unwrap";

// What the HSM step needs besides the template; held across the flow's awaits.
struct UnwrapFlowState {
    std::shared_ptr<SessionState> session;
    HsmKey unwrapping_key;
    UnwrapMechanismPlan plan;
    const DriverIo* io;
    std::optional<UnwrapError> failure;  // the step's own error, reported instead of the flow's
};

namespace {

UnwrapError unwrap_flow_provider(core::ProviderErrorKind kind) {
    return core::to_operation_error<UnwrapError>(core::ProviderError(kind));
}

marshaling::HsmRequest unwrap_flow_plain_request(marshaling::SecretHsmRequest& request) {
    const auto ext = request.extended_header();
    const auto payload = request.payload();
    return marshaling::HsmRequest(request.header(), marshaling::Bytes(ext.begin(), ext.end()),
                                  marshaling::Bytes(payload.begin(), payload.end()));
}

// The share users' ids on the node of `connection`; none without share users.
asio::awaitable<std::expected<codec::ShareUsers, UnwrapError>> unwrap_share_user_ids(
    std::string_view target, const std::optional<std::vector<std::string>>& share_users,
    const connection::HsmConnection& connection, const BreltonSessionInternal& session) {
    if (!share_users) co_return codec::ShareUsers{};
    auto listing = co_await list_users_on_connections(session);
    if (!listing) co_return std::unexpected(core::carry_over<UnwrapError>(listing.error(), {"Device", "Provider"}));
    if (auto checked = build_node_user_map(listing->users, *share_users); !checked) {
        co_return std::unexpected(core::to_operation_error<UnwrapError>(core::ProviderError::internal(checked.error())));
    }
    const auto node = connection.read_node_id();
    if (!node) {
        platform::log(LogLevel::err, target, "Failed to retrieve node ID from HSM connection");
        co_return std::unexpected(unwrap_flow_provider(core::ProviderErrorKind::FunctionFailed));
    }
    auto ids = get_share_user_ids_for_node(listing->nodes, *node, *share_users);
    if (!ids) co_return std::unexpected(core::to_operation_error<UnwrapError>(core::ProviderError::internal(ids.error())));
    co_return codec::ShareUsers(std::move(*ids));
}

}  // namespace

// Named, not anonymous: the driver's coroutine frames hold it.
namespace unwrap_flow_detail {

// The mechanism's unwrap command on the attempt's connection: the share users' ids are
// those of that connection's node.
struct UnwrapCommand {
    using Error = UnwrapError;
    // An unwrap creates a key: never sent twice.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::NotRepeatable, .prepares = true};

    const UnwrapFlowState* state = nullptr;
    std::uint64_t unwrapping_handle = 0;
    const CreationInput* input = nullptr;

    [[nodiscard]] asio::awaitable<std::expected<codec::ShareUsers, UnwrapError>> prepare(
        connection::HsmConnection& connection) const {
        return unwrap_share_user_ids(state->plan.target, input->share_users, connection, state->session->internal());
    }
    [[nodiscard]] std::expected<marshaling::HsmRequest, UnwrapError> request(std::uint32_t session_handle,
                                                                             codec::ShareUsers ids) const {
        platform::log(LogLevel::trace, state->plan.target, "Generating {} Unwrap request", state->plan.name);
        auto request = state->plan.build(
            UnwrapCommandInput{session_handle, unwrapping_handle, input->attributes, input->sub_templates, std::move(ids)});
        if (!request) return std::unexpected(std::move(request.error()));
        return unwrap_flow_plain_request(*request);
    }
    // The mechanism reads the HSM's refusal.
    [[nodiscard]] std::expected<std::uint64_t, UnwrapError> answer(marshaling::HsmResponse response) const {
        platform::log(LogLevel::trace, state->plan.target, "Processing {} Unwrap response", state->plan.name);
        auto created = codec::process_unwrap_key_response(std::move(response));
        if (!created) return std::unexpected(state->plan.refused(std::move(created.error())));
        return *created;
    }
    static UnwrapError error(CommandFailure<UnwrapError, UnwrapError> failure) {
        return failure.read(
            [](UnwrapError e) -> UnwrapError { return e; },
            [](UnwrapError e) -> UnwrapError { return e; },
            // The choice's text at ERROR, then the standard conversion.
            [](GetHsmConnectionError e) -> UnwrapError {
                return get_hsm_connection_error_into_op_error<UnwrapError>(e, true);
            },
            standard_connection_error);
    }
};

// The command once the unwrapping key's handle is known.
struct UnwrapCommandMaker {
    const UnwrapFlowState* state = nullptr;
    const CreationInput* input = nullptr;
    UnwrapCommand operator()(std::uint64_t handle) const {
        platform::log(LogLevel::trace, state->plan.target, "{} HSM key handle is {}",
                      state->plan.key_called_unwrapping ? "Unwrapping" : "Wrapping", handle);
        return UnwrapCommand{state, handle, input};
    }
};

asio::awaitable<std::expected<CreatedObject, UnwrapError>> send_unwrap_request(UnwrapFlowState& state,
                                                                               CreationInput input) {
    const bool unwrapping = state.plan.key_called_unwrapping;
    platform::log(LogLevel::trace, state.plan.target, "Successfully retrieved {} HSM key",
                  unwrapping ? "unwrapping" : "wrapping");
    auto created = co_await run_key_command(state.session->internal(), state.unwrapping_key,
                                            UnwrapCommandMaker{&state, &input}, *state.io);
    if (!created) co_return std::unexpected(std::move(created.error()));
    platform::log(LogLevel::trace, state.plan.target, "Successfully received unwrapped key handle {}", created->value);
    co_return CreatedObject{created->value, std::move(created->connection)};
}

}  // namespace unwrap_flow_detail

namespace {

asio::awaitable<std::expected<CreatedObject, session::KeyCreationError>> unwrap_flow_step(UnwrapFlowState& state,
                                                                                           CreationInput input) {
    auto created = co_await unwrap_flow_detail::send_unwrap_request(state, std::move(input));
    if (created) co_return std::move(*created);
    state.failure = std::move(created.error());
    // Stands in for the step's own error, which the caller reports instead.
    co_return std::unexpected(
        core::to_operation_error<session::KeyCreationError>(core::DeviceError(core::DeviceErrorKind::DeviceError)));
}

}  // namespace

asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_to_new_key(ProviderKeyBuilder& builder,
                                                                      HsmKey unwrapping_key,
                                                                      UnwrapMechanismPlan plan,
                                                                      std::optional<core::QuorumApproval> approval,
                                                                      std::optional<QuorumSteps> quorum,
                                                                      const DriverIo& io) {
    auto session = builder.provider_session.lock();
    if (!session) {
        co_return std::unexpected(
            core::to_operation_error<UnwrapError>(core::SessionError(core::SessionErrorKind::SessionHandleInvalid)));
    }
    platform::log(LogLevel::trace, kUnwrapFlowTarget, "Successfully retrieved provider session");
    // The creation flow refuses a read-only session without asking an HSM: before an
    // approval is made.
    if (!session->is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<UnwrapError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    // The template checks ask no HSM: a template they refuse spends no approval.
    if (auto completed = complete_key_template(builder); !completed) {
        co_return std::unexpected(session::unwrap_error_from_key_creation(completed.error()));
    }
    OperationApprovals approved(quorum ? std::move(*quorum) : session_quorum_steps(session),
                                session->internal().approved_quorum_token_tracker, kManageKeyQuorumService);
    if (approval) {
        if (auto made = co_await approved.approve(*approval, kUnwrapFlowTarget); !made) {
            co_return std::unexpected(UnwrapError(UnwrapError::Kind::Approval, core::payload(std::move(made.error()))));
        }
    }
    platform::log(LogLevel::trace, kUnwrapFlowTarget, "Doing unwrap with HSM");
    UnwrapFlowState state{session, std::move(unwrapping_key), std::move(plan), &io, {}};
    CreationStep step = [s = &state](CreationInput input) { return unwrap_flow_step(*s, std::move(input)); };
    auto key = co_await create_key_internal(builder, std::move(step), TemplateChecks::AlreadyRun);
    if (!key) {
        co_await approved.withdraw(kUnwrapFlowTarget);
        if (state.failure) co_return std::unexpected(std::move(*state.failure));
        co_return std::unexpected(session::unwrap_error_from_key_creation(key.error()));
    }

    if (auto deleted = co_await approved.consume(); !deleted) {
        // The key must not outlive an approval that could not be let go.
        auto removed = co_await delete_object(session->internal(), core::SessionKind::ReadWrite, *key);
        if (!removed) {
            platform::log(LogLevel::err, kUnwrapFlowTarget,
                          "UX000: Failed to delete the unwrapped key {} after its quorum token was kept: {}",
                          key->debug(), removed.error().display());
        }
        co_return std::unexpected(UnwrapError(UnwrapError::Kind::TokenDeletion, core::payload(std::move(deleted.error()))));
    }
    platform::log(LogLevel::trace, kUnwrapFlowTarget, "Successfully unwrapped the key: {}", key->debug());
    co_return std::move(*key);
}

}  // namespace velmora::session
