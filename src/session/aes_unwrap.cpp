/*
 * Unwraps an AES-wrapped key into a new key on the HSM by acting as the HSM step of the general
 * key creation flow. unwrap_aes_key fixes the IV, locks the session, presents an approval if there
 * is one and gives create_key_internal a step bound to one AesUnwrapRequestState. That step
 * resolves the wrapping key's handle, builds the request for the padding in use, sends it and
 * reads the new handle from the answer. After success the approval's token is deleted, and if that
 * fails the new key is deleted again.
 */
#include "session/aes_unwrap.hpp"

#include <utility>

#include <fmt/format.h>

#include "codec/key_commands.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "provider/aes_unwrap_conversions.hpp"
#include "provider/unwrap_request_conversions.hpp"
#include "session/brelton_session.hpp"
#include "session/key_availability_gate.hpp"
#include "session/key_creation.hpp"
#include "session/metrics.hpp"
#include "session/object_deletion.hpp"
#include "session/share_users.hpp"
#include "session/wrap_mechanisms.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::UnwrapError;
using ConnectionPtr = std::shared_ptr<connection::HsmConnection>;

// What the HSM step needs besides the template; held across the flow's awaits.
struct AesUnwrapRequestState {
    // A strong reference, so the session cannot be destroyed while the flow is suspended, even
    // though the builder holds it weakly.
    std::shared_ptr<BreltonSession> session;
    HsmKey wrapping_key;
    Bytes wrapped_key;
    codec::KeyWrapIv iv;
    codec::WrapMechanism padding;
    // Borrowed from the caller of unwrap_aes_key, who must keep it alive until the unwrap has
    // finished.
    const DriverIo* io;
    std::optional<UnwrapError> failure;  // the step's own error, reported instead of the flow's
};

namespace {

// Text for the log lines. What is neither AesNoPad nor AesZeroPad counts as PKCS5, the same
// fallback as in the switch that builds the request.
std::string_view padding_text(codec::WrapMechanism padding) {
    switch (padding) {
        case codec::WrapMechanism::AesNoPad: return "AES No Padding";
        case codec::WrapMechanism::AesZeroPad: return "AES Zero Padding";
        default: break;
    }
    return "AES PKCS5 Padding";
}

// Secret key types pair with SecretKey, and Ec and Rsa with PrivateKey. Aes with PrivateKey, for
// example, gives an empty result, which new_unwrap_key_builder turns into
// KeyTypeObjectClassNotSupported; MlDsa has no mode with either class.
std::optional<core::OperationMode> unwrap_mode_of(core::KeyType key_type, core::ObjectClass object_class) {
    using K = core::KeyType;
    using C = core::ObjectClass;
    using M = core::OperationMode;
    switch (key_type) {
        case K::Aes: return object_class == C::SecretKey ? std::optional(M::UnwrapAesKey) : std::nullopt;
        case K::Des3: return object_class == C::SecretKey ? std::optional(M::UnwrapTripleDesKey) : std::nullopt;
        case K::GenericSecret: return object_class == C::SecretKey ? std::optional(M::UnwrapGenericSecretKey) : std::nullopt;
        case K::Ec: return object_class == C::PrivateKey ? std::optional(M::UnwrapEcPrivateKey) : std::nullopt;
        case K::Rsa: return object_class == C::PrivateKey ? std::optional(M::UnwrapRsaPrivateKey) : std::nullopt;
        case K::MlDsa: break;
    }
    return std::nullopt;
}

UnwrapError unwrap_provider(core::ProviderErrorKind kind) {
    return core::to_operation_error<UnwrapError>(core::ProviderError(kind));
}

// The result owns copies of both byte ranges, so it stays valid after `request` is gone.
marshaling::HsmRequest unwrap_plain_request(marshaling::SecretHsmRequest& request) {
    const auto ext = request.extended_header();
    const auto payload = request.payload();
    return marshaling::HsmRequest(request.header(), marshaling::Bytes(ext.begin(), ext.end()),
                                  marshaling::Bytes(payload.begin(), payload.end()));
}

asio::awaitable<std::expected<codec::ShareUsers, UnwrapError>> unwrap_share_user_ids(
    const std::optional<std::vector<std::string>>& share_users, const connection::HsmConnection& connection,
    const BreltonSessionInternal& session) {
    // An absent list skips the user listing altogether. A list that is present but empty still
    // goes through the lookups below.
    if (!share_users) co_return codec::ShareUsers{};
    auto listing = co_await list_users_on_connections(session);
    if (!listing) co_return std::unexpected(core::carry_over<UnwrapError>(listing.error(), {"Device", "Provider"}));
    if (auto checked = build_node_user_map(listing->users, *share_users); !checked) {
        co_return std::unexpected(core::to_operation_error<UnwrapError>(core::ProviderError::internal(checked.error())));
    }
    // The names were first checked against the listing as a whole; the ids are then picked for the
    // node behind this connection, so they belong in a request for this connection alone.
    const auto node = co_await connection.read_node_id();
    if (!node) {
        platform::log(LogLevel::err, kAesUnwrapTarget, "Failed to retrieve node ID from HSM connection");
        co_return std::unexpected(unwrap_provider(core::ProviderErrorKind::FunctionFailed));
    }
    auto ids = get_share_user_ids_for_node(listing->nodes, *node, *share_users);
    if (!ids) co_return std::unexpected(core::to_operation_error<UnwrapError>(core::ProviderError::internal(ids.error())));
    co_return codec::ShareUsers(std::move(*ids));
}

// `state` and `input` point into frames that are suspended on this request, so they must not be
// kept beyond it.
asio::awaitable<std::expected<marshaling::HsmRequest, UnwrapError>> create_aes_unwrap_request(
    ConnectionPtr connection, const AesUnwrapRequestState* state, std::uint64_t wrapping_handle,
    const CreationInput* input) {
    auto ids = co_await unwrap_share_user_ids(input->share_users, *connection, state->session->internal());
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    // Read after the user lookup, which can suspend for some time, so the request gets the handle
    // as it is just before building.
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) co_return std::unexpected(core::to_operation_error<UnwrapError>(std::move(session_handle.error())));
    platform::log(LogLevel::trace, kAesUnwrapTarget, "Generating {} Unwrap request", padding_text(state->padding));
    // `input` is const and belongs to the step, so the codec is given copies that it can consume.
    std::vector<core::Attribute> attributes = input->attributes;
    codec::SubTemplateMap sub_templates = input->sub_templates;
    // The switch assigns `request` in each branch, default included, so this starting error is not
    // what a caller sees.
    std::expected<marshaling::SecretHsmRequest, codec::UnwrapKeyRequestError> request = std::unexpected(
        codec::UnwrapKeyRequestError(codec::UnwrapKeyRequestErrorKind::Internal, core::payload(std::string("unused"))));
    switch (state->padding) {
        case codec::WrapMechanism::AesNoPad:
            request = codec::create_aes_no_pad_unwrap_request(*session_handle, state->wrapped_key, wrapping_handle,
                                                              state->iv, std::move(attributes), std::move(sub_templates),
                                                              std::move(*ids));
            break;
        case codec::WrapMechanism::AesZeroPad:
            request = codec::create_aes_zero_pad_unwrap_request(*session_handle, state->wrapped_key, wrapping_handle,
                                                                state->iv, std::move(attributes),
                                                                std::move(sub_templates), std::move(*ids));
            break;
        default:
            request = codec::create_aes_pkcs_pad_unwrap_request(*session_handle, state->wrapped_key, wrapping_handle,
                                                                state->iv, std::move(attributes),
                                                                std::move(sub_templates), std::move(*ids));
            break;
    }
    if (!request) co_return std::unexpected(provider::unwrap_error_from(std::move(request.error())));
    co_return unwrap_plain_request(*request);
}

asio::awaitable<std::expected<CreatedObject, UnwrapError>> send_aes_unwrap_request(AesUnwrapRequestState& state,
                                                                                   CreationInput input) {
    platform::log(LogLevel::trace, kAesUnwrapTarget, "Successfully retrieved wrapping HSM key");
    const BreltonSessionInternal& internal = state.session->internal();
    // The wrapping key must be available before anything is sent. The handle found here is copied
    // into the maker and goes into the request.
    auto handle = co_await require_key_available<UnwrapError>(internal, state.wrapping_key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::trace, kAesUnwrapTarget, "Wrapping HSM key handle is {}", *handle);
    // Not a coroutine itself: it passes its captured pointers on as arguments, so the request
    // coroutine does not depend on the lambda staying alive. `state` and `input` outlive both
    // because the request is awaited in this function.
    RequestMaker<UnwrapError> maker = [s = &state, h = *handle, in = &input](ConnectionPtr connection) {
        return create_aes_unwrap_request(std::move(connection), s, h, in);
    };
    OneKey target{state.wrapping_key};
    // An unwrap creates a key, so sending the same request again could leave a second one; hence
    // NotRepeatable.
    auto answer = co_await run_session_request<UnwrapError>(internal, std::move(target), RequestSafety::NotRepeatable,
                                                            std::move(maker), {}, *state.io);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    platform::log(LogLevel::trace, kAesUnwrapTarget, "Processing {} Unwrap response", padding_text(state.padding));
    // Takes just the response out of `answer`; its connection is still needed for the metrics and
    // for the result.
    auto created = codec::process_unwrap_key_response(std::move(answer->response));
    if (!created) {
        auto error = provider::aes_unwrap_error_from_firmware_error(std::move(created.error()));
        // A refusal found in the response is counted against the connection that answered, before
        // the error is moved to the caller.
        co_await update_metrics(error, *answer->connection);
        co_return std::unexpected(std::move(error));
    }
    platform::log(LogLevel::trace, kAesUnwrapTarget, "Successfully received unwrapped key handle {}", *created);
    // The connection travels with the handle, so the creation flow knows which one the key was
    // created through.
    co_return CreatedObject{*created, std::move(answer->connection)};
}

// Adapts the send to the creation flow, whose steps fail with KeyCreationError. The UnwrapError
// goes into state.failure, where unwrap_aes_key looks first.
asio::awaitable<std::expected<CreatedObject, provider::KeyCreationError>> aes_unwrap_step(AesUnwrapRequestState& state,
                                                                                          CreationInput input) {
    auto created = co_await send_aes_unwrap_request(state, std::move(input));
    if (created) co_return std::move(*created);
    state.failure = std::move(created.error());
    // Stands in for the step's own error, which the caller reports instead.
    co_return std::unexpected(
        core::to_operation_error<provider::KeyCreationError>(core::DeviceError(core::DeviceErrorKind::DeviceError)));
}

// The member's IV rule.
std::expected<codec::KeyWrapIv, UnwrapError> aes_unwrap_iv(codec::WrapMechanism padding,
                                                           std::optional<codec::KeyWrapIv> iv) {
    switch (padding) {
        case codec::WrapMechanism::AesNoPad:
            // Without padding, an IV may be left out or must equal the default. Both cases end in
            // the default, and a different IV is refused before the session is touched.
            if (iv && *iv != kKeyWrapDefaultIv) {
                return std::unexpected(UnwrapError(
                    UnwrapError::Kind::InvalidIV,
                    core::payload(fmt::format("IV should only be NULL or [{}] for AES No Padding",
                                              fmt::join(kKeyWrapDefaultIv, ", ")))));
            }
            return kKeyWrapDefaultIv;
        // `iv` is not consulted for zero padding, so an IV given by the caller has no effect here.
        case codec::WrapMechanism::AesZeroPad: return kZeroWrapIv;
        default: break;
    }
    // For the remaining padding the caller's IV is used as given, and the default steps in when
    // there is none.
    if (iv) return *iv;
    platform::log(LogLevel::trace, kUnwrapBuilderTarget, "No IV is provided, using default IV [{}]",
                  fmt::join(kKeyWrapDefaultIv, ", "));
    return kKeyWrapDefaultIv;
}

}  // namespace

// Refuses an unsupported pair of key type and class before a template is started. `mechanism`
// plays no part in that choice; it goes into the error's payload.
std::expected<ProviderKeyBuilder, provider::UnwrapTargetError> new_unwrap_key_builder(
    std::weak_ptr<BreltonSession> session, core::KeyType key_type, core::ObjectClass object_class,
    core::UnwrapMechanism mechanism, std::optional<std::vector<std::string>> share_users) {
    const auto mode = unwrap_mode_of(key_type, object_class);
    if (!mode) {
        return std::unexpected(provider::UnwrapTargetError(provider::UnwrapTargetErrorKind::KeyTypeObjectClassNotSupported,
                                                           core::payload(key_type, object_class, mechanism)));
    }
    return new_attribute_template_builder(std::move(session), *mode, std::move(share_users));
}

// The padding is looked up for its mechanism, which an error would report, and is stored in the
// builder because the IV rule and the request depend on it later.
std::expected<AesUnwrapKeyBuilder, provider::UnwrapTargetError> new_aes_unwrap_key_builder(
    std::weak_ptr<BreltonSession> session, codec::WrapMechanism padding, core::KeyType key_type,
    core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) {
    auto key = new_unwrap_key_builder(std::move(session), key_type, object_class, wrap_mechanism_row(padding).type,
                                      std::move(share_users));
    if (!key) return std::unexpected(std::move(key.error()));
    return AesUnwrapKeyBuilder{std::move(*key), padding};
}

asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_aes_key(AesUnwrapKeyBuilder builder,
                                                                   const HsmKey& wrapping_key,
                                                                   std::vector<std::uint8_t> wrapped_key,
                                                                   std::optional<codec::KeyWrapIv> iv,
                                                                   std::optional<core::QuorumApproval> approval,
                                                                   std::optional<QuorumSteps> quorum,
                                                                   const DriverIo& io) {
    // Checked first, so a bad IV is reported even when the session is already gone, and no
    // approval is presented for it.
    auto chosen_iv = aes_unwrap_iv(builder.padding, iv);
    if (!chosen_iv) co_return std::unexpected(std::move(chosen_iv.error()));
    // The builder does not keep the session alive. If it has ended, the result is
    // SessionHandleInvalid; otherwise this pointer holds it until the coroutine returns.
    auto session = builder.key.provider_session.lock();
    if (!session) {
        co_return std::unexpected(
            core::to_operation_error<UnwrapError>(core::SessionError(core::SessionErrorKind::SessionHandleInvalid)));
    }
    platform::log(LogLevel::trace, kUnwrapBuilderTarget, "Successfully retrieved provider session");
    // Quorum steps given by the caller replace those of the session, for the approval here and for
    // the token deletion at the end.
    const QuorumSteps steps = quorum ? std::move(*quorum) : session_quorum_steps(session);
    if (approval) {
        // The approve step consumes what it is given, while the token data is needed again to
        // delete the token after the unwrap. So a copy is built field by field, with the secret
        // parts cloned.
        core::QuorumApproval copy{approval->token_data.clone(), {}};
        for (const auto& s : approval->signatures) copy.signatures.push_back({s.username, s.role, s.signature.clone()});
        auto approved = co_await steps.approve(std::move(copy));
        if (!approved) {
            co_return std::unexpected(UnwrapError(UnwrapError::Kind::Approval, core::payload(std::move(approved.error()))));
        }
    }
    platform::log(LogLevel::trace, kUnwrapBuilderTarget, "Doing unwrap with HSM");
    // Lives in this frame, and the step holds a pointer to it. That works because
    // create_key_internal is awaited here and the state is read again afterwards.
    AesUnwrapRequestState state{session, wrapping_key, std::move(wrapped_key), *chosen_iv, builder.padding, &io, {}};
    CreationStep step = [s = &state](CreationInput input) { return aes_unwrap_step(*s, std::move(input)); };
    auto key = co_await create_key_internal(builder.key, std::move(step));
    if (!key) {
        // A recorded failure is the HSM step's own error and goes first. Without one, the flow
        // failed outside the step, and its KeyCreationError is converted instead.
        if (state.failure) co_return std::unexpected(std::move(*state.failure));
        co_return std::unexpected(provider::unwrap_error_from_key_creation(key.error()));
    }

    // Reached once the key exists, with or without an approval in this call. A failed unwrap has
    // returned above and leaves this entry and the token alone.
    session->internal().approved_quorum_token_tracker.remove(6);
    if (approval) {
        const auto token = approval->token_data.as_slice();
        auto deleted = co_await steps.delete_token(std::vector<std::uint8_t>(token.begin(), token.end()));
        if (!deleted) {
            // The key must not outlive an approval that could not be let go.
            auto removed = co_await delete_object(session->internal(), core::SessionKind::ReadWrite, *key);
            // A failed removal is logged and nothing more: the caller gets TokenDeletion either
            // way, and the log line is where the leftover key is named.
            if (!removed) {
                platform::log(LogLevel::err, kUnwrapBuilderTarget,
                              "UX000: Failed to delete the unwrapped key {} after its quorum token was kept: {}",
                              key->debug(), removed.error().display());
            }
            co_return std::unexpected(UnwrapError(UnwrapError::Kind::TokenDeletion, core::payload(std::move(deleted.error()))));
        }
    }
    platform::log(LogLevel::trace, kUnwrapBuilderTarget, "Successfully unwrapped the key: {}", key->debug());
    co_return std::move(*key);
}

}  // namespace velmora::session
