/*
 * Checks login state, session mode and key material locally, then registers one public key for the
 * logged-in user over every connection fetched for the session. register_public_key builds one
 * coroutine per connection; each fills a command record and hands it to run_command_on, which
 * works through the record's request, answer and error functions. The record holds pointers and a
 * span into data owned further up, so register_public_key must stay suspended until all
 * registrations have finished. Local failures and HSM refusals alike reach the caller as
 * ModifyUserError.
 */
#include "session/admin/quorum_key_registration.hpp"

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
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/authentication.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

// Wraps a credentials problem as a Credentials error; the fields, empty by default, carry extra
// detail such as the codec's own message text.
ModifyUserError registration_credentials(session::UserCheckErrorKind kind, core::Fields fields = {}) {
    return ModifyUserError(ModifyUserErrorKind::Credentials, core::payload(session::CredentialsError(kind, std::move(fields))));
}

ModifyUserError registration_quorum(session::QuorumErrorKind kind) {
    return ModifyUserError(ModifyUserErrorKind::Quorum, core::payload(session::QuorumError(kind)));
}

}  // namespace

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace quorum_key_registration_detail {

struct RegisterQuorumKeyCommand : UserCommandRefusal {
    using Error = ModifyUserError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kUserManagementLogTarget,
        .received = "Processing modify user response",
        .refusal_line = true,
    };

    // Borrowed, not owned: the coroutine that builds the command keeps the connection alive, and
    // its caller owns the token, key, signature and username. request dereferences these pointers
    // without a null check, so each must be set before the command is run.
    const connection::HsmConnection* on = nullptr;
    std::span<const std::uint8_t> token;
    const codec::UserPublicKey* public_key = nullptr;
    const codec::TokenSignature* signature = nullptr;
    codec::UserType user_type{};
    const marshaling::FixedUsername* username = nullptr;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kUserManagementLogTarget,
                      "Generating a modify user request packet [register_public_key] to send over e2e on connection {}",
                      on->debug());
        auto request =
            codec::create_register_m_of_n_key_request(session_handle, user_type, *username, token, *public_key, *signature);
        if (request) {
            platform::log(LogLevel::trace, kUserManagementLogTarget, "Sending modify user request over e2e on connection {}",
                          on->debug());
        }
        return request;
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_register_m_of_n_key_response(std::move(response));
    }
    // The request builder's error, the HSM's refusal, a connection choice failure and a connection
    // failure each have their own handler, given in that order.
    static Error error(CommandFailure<codec::CreateRegisterQuorumKeyRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::CreateRegisterQuorumKeyRequestError error) -> Error {
                using RK = codec::CreateRegisterQuorumKeyRequestErrorKind;
                switch (error.kind()) {
                    // Token length is reported as a password length problem, while bad modulus or
                    // exponent lengths keep the codec's text under ProviderSpecific. Any other
                    // builder error becomes an internal provider error.
                    case RK::InvalidTokenLength: return registration_credentials(session::UserCheckErrorKind::InvalidPasswordLength);
                    case RK::InvalidModulusLength:
                    case RK::InvalidExponentLength:
                        return registration_credentials(session::UserCheckErrorKind::ProviderSpecific,
                                                        core::payload(error.display()));
                    default: return core::to_operation_error<ModifyUserError>(core::ProviderError::internal(std::move(error)));
                }
            },
            [](core::FirmwareError error) -> Error { return user_management_error_from_firmware_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace quorum_key_registration_detail

namespace {

// Takes shared ownership of the connection but references for most of the rest, so the caller's
// arguments must outlive the await. Success carries no value; a failure is passed on unchanged for
// the caller to rank by connection order.
asio::awaitable<std::expected<void, ModifyUserError>> register_public_key_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, const std::vector<std::uint8_t>& token,
    const codec::UserPublicKey& public_key, const codec::TokenSignature& signature, codec::UserType user_type,
    const marshaling::FixedUsername& username) {
    platform::log(LogLevel::debug, kUserManagementLogTarget, "Modifying user on connection: {}", connection->debug());
    quorum_key_registration_detail::RegisterQuorumKeyCommand command{
        {}, connection.get(), token, &public_key, &signature, user_type, &username};
    if (auto registered = co_await run_command_on(*connection, std::move(command)); !registered) {
        co_return std::unexpected(std::move(registered.error()));
    }
    platform::log(LogLevel::debug, kUserManagementLogTarget,
                  "Successfully registered public quorum key for user on connection {}", connection->debug());
    co_return std::expected<void, ModifyUserError>{};
}

}  // namespace

asio::awaitable<std::expected<void, ModifyUserError>> register_public_key(SessionState& session,
                                                                          std::string public_key_pem,
                                                                          QuorumKeyRegistration registration) {
    const auto username = co_await get_logged_in_user(session.internal());
    if (!username) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::NotLoggedIn));
    const auto type_number = co_await get_logged_in_user_type(session.internal());
    // A type number of 0 counts as nobody logged in, even when a username was found.
    if (type_number == 0) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::NotLoggedIn));
    auto provider = get_provider_connection(session.internal());
    if (!provider || !(*provider)->state_updater()) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::NotLoggedIn));
    const auto with_mfa = co_await (*provider)->state_updater()->logged_in_with_mfa();
    // with_mfa has three outcomes: empty gives NotLoggedIn, true gives MfaEnabled, and false lets
    // the registration go on. The emptiness test must come before the dereference.
    if (!with_mfa) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::NotLoggedIn));
    if (*with_mfa) co_return std::unexpected(ModifyUserError(ModifyUserErrorKind::MfaEnabled));
    if (!session.is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<ModifyUserError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) {
        // Only a lookup that matched no HSM keeps its own error, wrapped as internal; other lookup
        // failures are reported as Disconnected.
        if (connections.error().kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
            co_return std::unexpected(
                core::to_operation_error<ModifyUserError>(core::ProviderError::internal(std::move(connections.error()))));
        }
        co_return std::unexpected(
            core::to_operation_error<ModifyUserError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    // No HSM to register the key on is no registration.
    if (connections->empty()) {
        co_return std::unexpected(
            core::to_operation_error<ModifyUserError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    auto components = encoding::rsa_public_key_components(public_key_pem);
    if (!components) co_return std::unexpected(registration_quorum(session::QuorumErrorKind::InvalidPublicKey));
    // The length must equal the fixed size of TokenSignature, since the std::copy below writes
    // into that array without a bound of its own.
    if (registration.signature.size() != codec::TokenSignature{}.size()) {
        co_return std::unexpected(registration_quorum(session::QuorumErrorKind::InvalidSignature));
    }
    auto user_type = codec::user_type_from(type_number);
    if (!user_type) {
        co_return std::unexpected(
            core::to_operation_error<ModifyUserError>(core::ProviderError::internal(std::move(user_type.error()))));
    }
    codec::TokenSignature signature{};
    std::copy(registration.signature.begin(), registration.signature.end(), signature.begin());
    const codec::UserPublicKey public_key{std::move(components->modulus), std::move(components->public_exponent)};

    std::vector<asio::awaitable<std::expected<void, ModifyUserError>>> registrations;
    registrations.reserve(connections->size());
    // Building a coroutine does not run it; asio awaitables start when awaited, here through
    // join_all. Connections are moved out of the list, while token, key, signature and name are
    // passed by reference to this frame.
    for (auto& c : *connections) {
        registrations.push_back(
            register_public_key_on_connection(std::move(c), registration.token, public_key, signature, *user_type, *username));
    }
    // The registrations have all been joined when the results are looked at, so returning at the
    // first error cancels nothing. With results ok, error X, error Y, the caller gets X.
    for (auto& r : co_await async::join_all(std::move(registrations))) {
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return std::expected<void, ModifyUserError>{};
}

}  // namespace velmora::session
