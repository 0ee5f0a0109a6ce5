#include "session/mechanisms/wrap_derive/unwrap_flow.hpp"

#include <memory>
#include <string>
#include <utility>

#include "codec/key_commands.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/brelton_session.hpp"
#include "session/core/metrics.hpp"
#include "session/core/quorum_services.hpp"
#include "session/keys/key_creation.hpp"
#include "session/lifecycle/object_deletion.hpp"
#include "session/records/aes_unwrap_conversions.hpp"
#include "session/records/share_users.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::UnwrapError;
using ConnectionPtr = std::shared_ptr<connection::HsmConnection>;

inline constexpr std::string_view kUnwrapFlowTarget = "velmora_provider::ark1::session::key_management::unwrap";

// What the HSM step needs besides the template; held across the flow's awaits.
struct UnwrapFlowState {
    std::shared_ptr<BreltonSession> session;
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
    const auto node = co_await connection.read_node_id();
    if (!node) {
        platform::log(LogLevel::err, target, "Failed to retrieve node ID from HSM connection");
        co_return std::unexpected(unwrap_flow_provider(core::ProviderErrorKind::FunctionFailed));
    }
    auto ids = get_share_user_ids_for_node(listing->nodes, *node, *share_users);
    if (!ids) co_return std::unexpected(core::to_operation_error<UnwrapError>(core::ProviderError::internal(ids.error())));
    co_return codec::ShareUsers(std::move(*ids));
}

asio::awaitable<std::expected<marshaling::HsmRequest, UnwrapError>> unwrap_flow_request(
    ConnectionPtr connection, const UnwrapFlowState* state, std::uint64_t unwrapping_handle,
    const CreationInput* input) {
    auto ids = co_await unwrap_share_user_ids(state->plan.target, input->share_users, *connection,
                                              state->session->internal());
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) co_return std::unexpected(core::to_operation_error<UnwrapError>(std::move(session_handle.error())));
    platform::log(LogLevel::trace, state->plan.target, "Generating {} Unwrap request", state->plan.name);
    auto request = state->plan.build(
        UnwrapCommandInput{*session_handle, unwrapping_handle, input->attributes, input->sub_templates, std::move(*ids)});
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return unwrap_flow_plain_request(*request);
}

asio::awaitable<std::expected<CreatedObject, UnwrapError>> send_unwrap_request(UnwrapFlowState& state,
                                                                               CreationInput input) {
    const bool unwrapping = state.plan.key_called_unwrapping;
    platform::log(LogLevel::trace, state.plan.target, "Successfully retrieved {} HSM key",
                  unwrapping ? "unwrapping" : "wrapping");
    const BreltonSessionInternal& internal = state.session->internal();
    auto handle = co_await require_key_available<UnwrapError>(internal, state.unwrapping_key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::trace, state.plan.target, "{} HSM key handle is {}", unwrapping ? "Unwrapping" : "Wrapping",
                  *handle);
    RequestMaker<UnwrapError> maker = [s = &state, h = *handle, in = &input](ConnectionPtr connection) {
        return unwrap_flow_request(std::move(connection), s, h, in);
    };
    OneKey target{state.unwrapping_key};
    // An unwrap creates a key: never sent twice.
    auto answer = co_await run_session_request<UnwrapError>(internal, std::move(target), RequestSafety::NotRepeatable,
                                                            std::move(maker), {}, *state.io);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    platform::log(LogLevel::trace, state.plan.target, "Processing {} Unwrap response", state.plan.name);
    auto created = codec::process_unwrap_key_response(std::move(answer->response));
    if (!created) {
        auto error = state.plan.refused(std::move(created.error()));
        co_await update_metrics(error, *answer->connection);
        co_return std::unexpected(std::move(error));
    }
    platform::log(LogLevel::trace, state.plan.target, "Successfully received unwrapped key handle {}", *created);
    co_return CreatedObject{*created, std::move(answer->connection)};
}

asio::awaitable<std::expected<CreatedObject, provider::KeyCreationError>> unwrap_flow_step(UnwrapFlowState& state,
                                                                                           CreationInput input) {
    auto created = co_await send_unwrap_request(state, std::move(input));
    if (created) co_return std::move(*created);
    state.failure = std::move(created.error());
    // Stands in for the step's own error, which the caller reports instead.
    co_return std::unexpected(
        core::to_operation_error<provider::KeyCreationError>(core::DeviceError(core::DeviceErrorKind::DeviceError)));
}

}  // namespace

asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_to_new_key(ProviderKeyBuilder& builder,
                                                                      const HsmKey& unwrapping_key,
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
    OperationApprovals approved(quorum ? std::move(*quorum) : session_quorum_steps(session),
                                session->internal().approved_quorum_token_tracker, kManageKeyQuorumService);
    if (approval) {
        if (auto made = co_await approved.approve(*approval, kUnwrapFlowTarget); !made) {
            co_return std::unexpected(UnwrapError(UnwrapError::Kind::Approval, core::payload(std::move(made.error()))));
        }
    }
    platform::log(LogLevel::trace, kUnwrapFlowTarget, "Doing unwrap with HSM");
    UnwrapFlowState state{session, unwrapping_key, std::move(plan), &io, {}};
    CreationStep step = [s = &state](CreationInput input) { return unwrap_flow_step(*s, std::move(input)); };
    auto key = co_await create_key_internal(builder, std::move(step));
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
