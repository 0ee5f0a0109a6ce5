#include "session/admin/user_modify.hpp"

#include <utility>

#include "async/join.hpp"
#include "codec/user_commands.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "encoding/rsa_public_key.hpp"
#include "platform/log.hpp"
#include "session/admin/user_management.hpp"
#include "session/admin/user_password.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

asio::awaitable<std::expected<void, ModifyUserError>> register_token_on_connection(
    const ConnectionPassword& password, const codec::SignedPublicKey& key, const marshaling::FixedUsername& username,
    std::uint32_t user_type) {
    auto listed = co_await listed_user_for_change(password, username, user_type);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    platform::log(LogLevel::debug, kUserManagementLogTarget, "Registering token on connection: {}", password.connection->debug());
    co_return co_await send_change_password(
        ChangePasswordCommand{{},
                              &password,
                              user_type,
                              &username,
                              &key,
                              "Generating a change password request packet to send over e2e",
                              "Sending modify user request to register token over e2e"});
}

// Each HSM's signature, in connection order: every token needs one and every signature
// must belong to a token.
std::expected<std::vector<TokenSignature>, TokenSignError> modify_signatures_for(
    const std::vector<UnsignedToken>& tokens, const std::vector<SignedToken>& signed_tokens) {
    SignatureTable table;
    for (const auto& entry : signed_tokens) {
        if (entry.unsigned_token.size() != kUnsignedTokenSize) {
            return std::unexpected(TokenSignError(TokenSignErrorKind::UnsignedTokenLength, core::payload(kUnsignedTokenSize)));
        }
        if (entry.signature.size() != kTokenSignatureSize) {
            return std::unexpected(TokenSignError(TokenSignErrorKind::InvalidSignatureLength,
                                                  core::payload(entry.signature.size(), kTokenSignatureSize)));
        }
        UnsignedToken token{};
        TokenSignature signature{};
        std::copy(entry.unsigned_token.begin(), entry.unsigned_token.end(), token.begin());
        std::copy(entry.signature.begin(), entry.signature.end(), signature.begin());
        table.insert_or_assign(token, signature);  // a later signature of a token replaces the earlier one
    }
    std::vector<TokenSignature> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) {
        auto node = table.extract(token);
        if (node.empty()) return std::unexpected(TokenSignError(TokenSignErrorKind::MissingSignedToken));
        out.push_back(node.mapped());
    }
    if (!table.empty()) return std::unexpected(TokenSignError(TokenSignErrorKind::MissingSignedToken));
    return out;
}

asio::awaitable<std::expected<void, ModifyUserError>> modify_register_on_cluster(
    const std::vector<ConnectionPassword>& passwords, MfaStrategy& strategy, std::uint32_t user_type,
    const marshaling::FixedUsername& username) {
    std::vector<UnsignedToken> tokens;
    tokens.reserve(passwords.size());
    for (const auto& p : passwords) {
        auto token = unsigned_token_of(p.encrypted_password.as_slice());
        if (!token) {
            co_return std::unexpected(
                core::to_operation_error<ModifyUserError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
        }
        tokens.push_back(*token);
    }
    auto request_tokens = tokens;
    auto signed_tokens = co_await strategy.sign_tokens(std::move(request_tokens));
    if (!signed_tokens) co_return std::unexpected(mfa_token_sign_error(std::move(signed_tokens.error())));
    auto components = encoding::rsa_public_key_components(signed_tokens->public_key_pem);
    if (!components) co_return std::unexpected(mfa_token_sign_error(TokenSignError(TokenSignErrorKind::InvalidPublicKey)));
    auto signatures = modify_signatures_for(tokens, signed_tokens->tokens);
    if (!signatures) co_return std::unexpected(mfa_token_sign_error(std::move(signatures.error())));

    std::vector<codec::SignedPublicKey> keys;
    keys.reserve(passwords.size());
    for (const auto& signature : *signatures) {
        keys.push_back(codec::SignedPublicKey{{components->modulus, components->public_exponent}, signature});
    }
    std::vector<asio::awaitable<std::expected<void, ModifyUserError>>> registrations;
    registrations.reserve(passwords.size());
    for (std::size_t i = 0; i < passwords.size(); ++i) {
        registrations.push_back(register_token_on_connection(passwords[i], keys[i], username, user_type));
    }
    for (auto& r : co_await async::join_all(std::move(registrations))) {
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return std::expected<void, ModifyUserError>{};
}

}  // namespace

asio::awaitable<std::expected<void, ModifyUserError>> register_mfa_token(SessionState& session,
                                                                         secret_alloc::SecretVec new_password,
                                                                         std::optional<core::QuorumApproval> approval,
                                                                         std::shared_ptr<MfaStrategy> strategy,
                                                                         std::uint32_t user_type,
                                                                         marshaling::FixedUsername username) {
    const PasswordChangeStep register_everywhere = [&](const std::vector<ConnectionPassword>& passwords) {
        return modify_register_on_cluster(passwords, *strategy, user_type, username);
    };
    co_return co_await run_password_change(session, new_password, std::move(approval), username, register_everywhere);
}

asio::awaitable<std::expected<void, ModifyUserError>> modify_user(SessionState& session,
                                                                  std::string username, secret_alloc::SecretVec new_password,
                                                                  core::UserRole role,
                                                                  std::optional<core::QuorumApproval> approval,
                                                                  MfaChange mfa_strategy, bool confirm_quorum_change) {
    if (auto valid = validate_password(new_password); !valid) {
        co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::Credentials, core::payload(std::move(valid.error()))));
    }
    if (mfa_strategy && !confirm_quorum_change) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::QuorumChange));
    auto name = users_fixed_name(username);
    if (!name) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::Credentials, core::payload(std::move(name.error()))));
    auto type = users_type_of(role);
    if (!type) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::Credentials, core::payload(std::move(type.error()))));
    if (!mfa_strategy) {
        const auto mode = confirm_quorum_change ? PasswordChangeMode::Confirmed : PasswordChangeMode::Unconfirmed;
        co_return co_await change_user_password(session, std::move(new_password), std::move(approval), *type,
                                                mode, std::move(*name));
    }
    if (!*mfa_strategy) {
        co_return co_await change_user_password(session, std::move(new_password), std::move(approval), *type,
                                                PasswordChangeMode::MfaChange, std::move(*name));
    }
    co_return co_await register_mfa_token(session, std::move(new_password), std::move(approval),
                                          std::move(*mfa_strategy), *type, std::move(*name));
}

}  // namespace velmora::session
