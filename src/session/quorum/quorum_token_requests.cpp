#include "session/quorum/quorum_token_requests.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/records/session_utils.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::Field;
using core::FirmwareErrorKind;
using platform::LogLevel;

namespace {

constexpr std::uint32_t kRetQuorumTokenAlreadyRequested = 228;
constexpr std::size_t kQuorumSignatureSize = 256;

template <class Op>
Op quorum_internal(core::InnerErrorBox inner) {
    return core::to_operation_error<Op>(core::ProviderError::internal(std::move(inner)));
}

template <class Op>
Op quorum_function_failed() {
    return core::to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
}

template <class Op>
Op quorum_device_error() {
    return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
}

ApproveTokenError bad_token_data_size(std::size_t size) {
    return ApproveTokenError(ApproveTokenErrorKind::BadTokenDataSize,
                             {Field::number(size), Field::number(codec::kQuorumTokenRecordSize),
                              Field::number(codec::kMaxTokenCount)});
}

// The codec's refusals of an approve request, before anything is sent.
ApproveTokenError approve_request_error(codec::ApproveTokenRequestError error, std::size_t token_data_size) {
    switch (error.kind()) {
        case codec::ApproveTokenRequestErrorKind::BadTokenDataSize: return bad_token_data_size(token_data_size);
        case codec::ApproveTokenRequestErrorKind::NoApprovals: return ApproveTokenError(ApproveTokenErrorKind::NoSignatures);
        default: return quorum_internal<ApproveTokenError>(std::move(error));
    }
}

// A processed approval the HSM did not count as enough.
ApproveTokenError insufficient_approval(const codec::ApproveTokensResult& result) {
    const auto any = [&](FirmwareErrorKind kind) {
        return std::any_of(result.approval_results.begin(), result.approval_results.end(),
                           [&](const auto& r) { return !r && r.error().kind() == kind; });
    };
    if (any(FirmwareErrorKind::QuorumFailed)) return ApproveTokenError(ApproveTokenErrorKind::InvalidQuorumAuthorization);
    if (any(FirmwareErrorKind::DuplicateQuorumUser)) {
        return ApproveTokenError(ApproveTokenErrorKind::DuplicateQuorumAuthorization);
    }
    return ApproveTokenError(ApproveTokenErrorKind::TooFewApprovals,
                             {Field::number(result.accepted_approvals), Field::number(result.required_approvals)});
}

std::uint8_t delete_mode_of(std::optional<bool> all_tokens) {
    // The codec's modes 2, 1 and 0 travel as the words 0, 2 and 4.
    if (!all_tokens) return 2;
    return *all_tokens ? 1 : 0;
}

}  // namespace

GenerateTokenError generate_token_error_from(core::FirmwareError error) {
    switch (error.kind()) {
        case FirmwareErrorKind::FunctionFailed: return quorum_function_failed<GenerateTokenError>();
        case FirmwareErrorKind::DeviceFailure: return quorum_device_error<GenerateTokenError>();
        case FirmwareErrorKind::UserNotLoggedIn:
            return GenerateTokenError(GenerateTokenErrorKind::InvalidUserServiceCombination);
        case FirmwareErrorKind::InvalidQuorumMValue: return GenerateTokenError(GenerateTokenErrorKind::InvalidQuorumValue);
        case FirmwareErrorKind::InProgress:
            if (error.code() == kRetQuorumTokenAlreadyRequested) return GenerateTokenError(GenerateTokenErrorKind::TokenExists);
            return quorum_internal<GenerateTokenError>(std::move(error));
        default: return core::to_operation_error<GenerateTokenError>(std::move(error));
    }
}

DeleteTokenError delete_token_answer_error(core::FirmwareError error) {
    switch (error.kind()) {
        case FirmwareErrorKind::OfficerNotLoggedIn: return DeleteTokenError(DeleteTokenErrorKind::AdminNotLoggedIn);
        case FirmwareErrorKind::FunctionFailed: return quorum_function_failed<DeleteTokenError>();
        case FirmwareErrorKind::DeviceFailure: return quorum_device_error<DeleteTokenError>();
        default: return core::to_operation_error<DeleteTokenError>(std::move(error));
    }
}

ListTokensError list_tokens_error_from(core::FirmwareError error) {
    switch (error.kind()) {
        case FirmwareErrorKind::FunctionFailed: return quorum_function_failed<ListTokensError>();
        case FirmwareErrorKind::DeviceFailure: return quorum_device_error<ListTokensError>();
        case FirmwareErrorKind::Throttled: return core::to_operation_error<ListTokensError>(std::move(error));
        default:
            platform::log(LogLevel::err, kQuorumLogTarget, "Received unexpected FirmwareError {}", error.display());
            return quorum_internal<ListTokensError>(std::move(error));
    }
}

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace quorum_token_requests_detail {

// What the token commands log when their HSM refuses them.
struct QuorumTokenRefusal {
    const connection::HsmConnection* on = nullptr;

    template <class Op>
    void refused(const connection::HsmConnection& connection, const Op& error) const {
        platform::log(LogLevel::err, kQuorumLogTarget, "Received error on connection {}:{}", connection.debug(),
                      error.display());
    }
};

struct GenerateTokenCommand : QuorumTokenRefusal {
    using Error = GenerateTokenError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kQuorumLogTarget,
        .sending = "Sending generate quorum token request over e2e",
        .received = "Processing generate quorum token response",
        .refusal_line = true,
    };

    std::uint64_t key_handle = 0;
    std::uint32_t service = 0;
    marshaling::FixedUsername username;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kQuorumLogTarget, "Generating a generate quorum token request packet to send over e2e");
        return codec::create_get_token_request(session_handle, static_cast<std::uint16_t>(service), username, key_handle);
    }
    // Decrypted straight into secret memory on the management channel.
    [[nodiscard]] static auto answer(marshaling::SecretHsmResponse response) {
        return codec::process_get_token_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            [](core::InnerErrorBox error) -> Error { return quorum_internal<Error>(std::move(error)); },
            [](core::FirmwareError error) -> Error { return generate_token_error_from(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

struct ApproveTokenCommand : QuorumTokenRefusal {
    using Error = ApproveTokenError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::NotRepeatable, .refusal_line = true};

    std::span<const std::uint8_t> records;
    std::span<const std::uint8_t> token_data;

    // The codec's refusal names the token data's size, so it is read here.
    [[nodiscard]] std::expected<marshaling::SecretHsmRequest, Error> request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kQuorumLogTarget,
                      "Generating an approve token request packet to send over e2e on connection {}", on->debug());
        auto request = codec::create_approve_token_request(session_handle, token_data, records);
        if (!request) return std::unexpected(approve_request_error(std::move(request.error()), token_data.size()));
        platform::log(LogLevel::trace, kQuorumLogTarget, "Sending approve token request over e2e on connection {}",
                      on->debug());
        return std::move(*request);
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        platform::log(LogLevel::trace, kQuorumLogTarget, "Processing approve token response on connection {}", on->debug());
        return codec::process_approve_token_response(std::move(response), records.size() / codec::kApprovalRecordSize);
    }
    static Error error(CommandFailure<Error, core::FirmwareError> failure) {
        return failure.read(
            [](Error error) -> Error { return error; },
            [](core::FirmwareError error) -> Error { return session::approve_token_error_from(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

// One page of the HSM's tokens, from `begin` on.
struct ListTokensCommand {
    using Error = ListTokensError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .refusal_line = true};

    const connection::HsmConnection* on = nullptr;
    std::uint32_t begin = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        auto request = codec::create_list_tokens_request(session_handle, begin);
        if (request) {
            platform::log(LogLevel::trace, kQuorumLogTarget, "Sending a list tokens request over e2e on connection {}",
                          on->debug());
        }
        return request;
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        platform::log(LogLevel::trace, kQuorumLogTarget, "Processing a list tokens response on connection {}", on->debug());
        return codec::process_list_tokens_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            [](core::InnerErrorBox error) -> Error { return quorum_internal<Error>(std::move(error)); },
            [](core::FirmwareError error) -> Error { return list_tokens_error_from(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
    void refused(const connection::HsmConnection& connection, const Error& error) const {
        platform::log(LogLevel::err, kQuorumLogTarget, "Failed to retrieve tokens at index {} on connection {}: {}", begin,
                      connection.debug(), error.display());
    }
};

struct DeleteTokensCommand : QuorumTokenRefusal {
    using Error = DeleteTokenError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kQuorumLogTarget,
        .sending = "Sending delete qurourm tokens request error over e2e",
        .received = "Processing delete quorum tokens response",
        .refusal_line = true,
    };

    codec::DeleteTokensMode mode = 0;
    std::optional<std::span<const std::uint8_t>> token;  // a view of the caller's secret token data

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_delete_tokens_request(session_handle, mode, token);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_delete_tokens_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            [](core::InnerErrorBox error) -> Error { return quorum_internal<Error>(std::move(error)); },
            [](core::FirmwareError error) -> Error { return delete_token_answer_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace quorum_token_requests_detail
using quorum_token_requests_detail::ApproveTokenCommand;
using quorum_token_requests_detail::DeleteTokensCommand;
using quorum_token_requests_detail::GenerateTokenCommand;
using quorum_token_requests_detail::ListTokensCommand;

std::string quorum_service_name(std::uint32_t service) {
    if (service < codec::kNumberOfQuorumServices) return std::string(core::name_of(core::QuorumService(service)));
    return std::to_string(service);
}

std::expected<void, ApproveTokenError> append_quorum_signature(const core::QuorumSignature& signature,
                                                               secret_alloc::SecretVec& records) {
    auto type = marshaling::hsm_user_type(signature.role);
    if (!type) {
        return std::unexpected(
            ApproveTokenError(ApproveTokenErrorKind::InvalidRole, {Field::text(signature.role.display())}));
    }
    const std::string& name = signature.username;
    if (name.size() > marshaling::kMaxUsernameLength) {
        return std::unexpected(ApproveTokenError(
            ApproveTokenErrorKind::InvalidUsernameLength,
            {Field::number(name.size()), Field::number(marshaling::kMaxUsernameLength)}));
    }
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(ApproveTokenError(ApproveTokenErrorKind::NullInUsername));
    }
    const auto bytes = signature.signature.as_slice();
    if (bytes.size() != kQuorumSignatureSize) {
        return std::unexpected(ApproveTokenError(ApproveTokenErrorKind::InvalidSignatureLength,
                                                 {Field::number(bytes.size()), Field::number(kQuorumSignatureSize)}));
    }
    // Laid out in place: no record of the signature outside the secret records.
    const std::size_t at = records.size();
    if (!records.resize(at + codec::kApprovalRecordSize)) {
        return std::unexpected(
            core::to_operation_error<ApproveTokenError>(core::ProviderError(core::ProviderErrorKind::HostMemory)));
    }
    const auto record = records.as_mut_slice().subspan(at, codec::kApprovalRecordSize);
    record[0] = *type;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char ch = name[i];
        record[1 + i] = static_cast<std::uint8_t>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    }
    std::copy(bytes.begin(), bytes.end(), record.begin() + 1 + marshaling::kUsernameFieldSize);
    return {};
}

asio::awaitable<std::expected<secret_alloc::SecretVec, GenerateTokenError>> generate_quorum_token_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t key_handle, std::uint32_t service,
    marshaling::FixedUsername username) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Generating a quorum token on connection: {}, for service {}",
                  connection->debug(), quorum_service_name(service));
    GenerateTokenCommand command{{connection.get()}, key_handle, service, std::move(username)};
    auto token = co_await run_command_on(*connection, std::move(command));
    if (!token) co_return std::unexpected(std::move(token.error()));
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully  generated quorum token on connection {}",
                  connection->debug());
    co_return std::move(*token);
}

asio::awaitable<std::expected<void, ApproveTokenError>> approve_quorum_token_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::span<const std::uint8_t> records,
    std::span<const std::uint8_t> token_data) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Approving token on connection: {}", connection->debug());
    auto result = co_await run_command_on(*connection, ApproveTokenCommand{{connection.get()}, records, token_data});
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (result->accepted_approvals < result->required_approvals) {
        co_return std::unexpected(insufficient_approval(*result));
    }
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully approved token on connection {}", connection->debug());
    co_return std::expected<void, ApproveTokenError>{};
}

asio::awaitable<std::expected<std::vector<codec::ListedToken>, ListTokensError>> list_tokens_on_connection(
    std::shared_ptr<connection::HsmConnection> connection) {
    std::vector<codec::ListedToken> tokens;
    std::uint32_t begin = 0;
    for (std::uint32_t sent = 1; sent <= kListTokensMaxRequests; ++sent) {
        auto page = co_await run_command_on(*connection, ListTokensCommand{connection.get(), begin});
        if (!page) co_return std::unexpected(std::move(page.error()));
        const std::size_t count = page->size();
        if (count > std::numeric_limits<std::uint32_t>::max() - begin) {
            platform::log(LogLevel::err, kQuorumLogTarget, "Token count conversion failed: {}", count);
            co_return std::unexpected(quorum_function_failed<ListTokensError>());
        }
        tokens.insert(tokens.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
        if (count < kListTokensFullPage) co_return tokens;
        begin += static_cast<std::uint32_t>(count);
    }
    // Still full after the last page asked for: the rest is unknown, so the list is not
    // handed out as if it were whole.
    platform::log(LogLevel::err, kQuorumLogTarget, "Token listing on connection {} stopped after {} full pages",
                  connection->debug(), kListTokensMaxRequests);
    co_return std::unexpected(quorum_function_failed<ListTokensError>());
}

asio::awaitable<std::expected<void, DeleteTokenError>> delete_quorum_token_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, const std::optional<secret_alloc::SecretVec>& token_data,
    std::optional<bool> all_tokens) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Deleting quorum token(s) on connection: {}", connection->debug());
    const auto node = connection->read_node_id();
    if (!node) {
        co_return std::unexpected(
            core::to_operation_error<DeleteTokenError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    std::optional<std::span<const std::uint8_t>> token;
    if (token_data) {
        const auto found = find_quorum_token_for_node(*node, token_data->as_slice());
        if (!found) {
            // A request without a token could take other tokens of this HSM with it.
            platform::log(LogLevel::debug, kQuorumLogTarget, "No quorum token for node {} to delete on connection {}",
                          *node, connection->debug());
            co_return std::expected<void, DeleteTokenError>{};
        }
        token = *found;
    }
    DeleteTokensCommand command{{connection.get()}, delete_mode_of(all_tokens), std::move(token)};
    if (auto deleted = co_await run_command_on(*connection, std::move(command)); !deleted) {
        co_return std::unexpected(std::move(deleted.error()));
    }
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully deleted quorum tokens on connection {}",
                  connection->debug());
    co_return std::expected<void, DeleteTokenError>{};
}

}  // namespace velmora::session
