#include "session/quorum/quorum_value_requests.hpp"

#include <utility>

#include "async/join.hpp"
#include "connection/throttled_send.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/metrics.hpp"
#include "session/quorum/quorum_token_requests.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::FirmwareErrorKind;
using platform::LogLevel;

namespace {

constexpr std::uint32_t kRetTimeoutTokensExist = 128;
constexpr std::uint32_t kRetTimeoutTokensExistInternal = 296;

// FunctionFailed, DeviceFailure and the wrapped rest, as every table of these ends.
template <class Op>
Op quorum_value_common(core::FirmwareError error) {
    switch (error.kind()) {
        case FirmwareErrorKind::FunctionFailed:
            return core::to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FirmwareErrorKind::DeviceFailure:
            return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        default: return core::to_operation_error<Op>(core::ProviderError::internal(std::move(error)));
    }
}

template <class Op>
asio::awaitable<Op> quorum_value_refused(Op error, connection::HsmConnection& connection) {
    platform::log(LogLevel::err, kQuorumLogTarget, "Received error on connection {}:{}", connection.debug(),
                  error.display());
    co_await update_metrics(error, connection);
    co_return error;
}

SetQuorumValueError set_quorum_value_error_from(core::FirmwareError error) {
    if (error.kind() == FirmwareErrorKind::InvalidQuorumMValue) {
        return SetQuorumValueError(session::SetQuorumValueErrorKind::InvalidValue);
    }
    if (error.kind() == FirmwareErrorKind::QuorumFailed) {
        return SetQuorumValueError(session::SetQuorumValueErrorKind::InvalidQuorumApproval);
    }
    return quorum_value_common<SetQuorumValueError>(std::move(error));
}

SetTokenTimeoutError set_timeout_error_from(core::FirmwareError error) {
    using Kind = session::SetTokenTimeoutErrorKind;
    if ((error.kind() == FirmwareErrorKind::UnMappedErrorCode && error.code() == kRetTimeoutTokensExist) ||
        (error.kind() == FirmwareErrorKind::InternalError && error.code() == kRetTimeoutTokensExistInternal)) {
        return SetTokenTimeoutError(Kind::TokenExists);
    }
    if (error.kind() == FirmwareErrorKind::OfficerNotLoggedIn) return SetTokenTimeoutError(Kind::AdminNotLoggedIn);
    return quorum_value_common<SetTokenTimeoutError>(std::move(error));
}

SetTokenTimeoutError set_timeout_request_error(codec::SetTokenTimeoutRequestError error, std::uint64_t seconds) {
    using Kind = session::SetTokenTimeoutErrorKind;
    switch (error.kind()) {
        case codec::SetTokenTimeoutRequestErrorKind::TimeoutTooLarge:
            return SetTokenTimeoutError(Kind::TimeoutTooLarge, {core::Field::number(seconds)});
        case codec::SetTokenTimeoutRequestErrorKind::InvalidTimeout:
            return SetTokenTimeoutError(Kind::InvalidTimeout,
                                        {core::Field::signed_number(static_cast<std::int64_t>(seconds)),
                                         core::Field::signed_number(1)});
        default:
            return core::to_operation_error<SetTokenTimeoutError>(core::ProviderError::internal(std::move(error)));
    }
}

}  // namespace

asio::awaitable<std::expected<void, SetQuorumValueError>> set_quorum_value_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t service, std::uint8_t value) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Setting the quorum value on connection: {} for service {}",
                  connection->debug(), quorum_service_name(service));
    auto handle = co_await connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<SetQuorumValueError>(std::move(handle.error())));
    platform::log(LogLevel::trace, kQuorumLogTarget,
                  "Generating a set quorum value request packet to send over e2e on connection {}", connection->debug());
    auto request = codec::create_set_m_value_request(*handle, service, value);
    if (!request) {
        co_return std::unexpected(
            core::to_operation_error<SetQuorumValueError>(core::ProviderError::internal(std::move(request.error()))));
    }
    platform::log(LogLevel::trace, kQuorumLogTarget, "Sending set quorum value request over e2e on connection {}",
                  connection->debug());
    auto response = co_await connection::send_with_throttling_retry(*connection, std::move(*request));
    if (!response) co_return std::unexpected(core::to_operation_error<SetQuorumValueError>(std::move(response.error())));
    platform::log(LogLevel::trace, kQuorumLogTarget, "Processing set quorum value response on connection {}",
                  connection->debug());
    auto set = codec::process_set_m_value_response(std::move(*response));
    if (!set) {
        co_return std::unexpected(
            co_await quorum_value_refused(set_quorum_value_error_from(std::move(set.error())), *connection));
    }
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully set quorum value on connection {}", connection->debug());
    co_return std::expected<void, SetQuorumValueError>{};
}

asio::awaitable<std::expected<std::uint8_t, ListQuorumValuesError>> list_quorum_values_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t service) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Listing quorum values on connection: {}", connection->debug());
    auto handle = co_await connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<ListQuorumValuesError>(std::move(handle.error())));
    platform::log(LogLevel::trace, kQuorumLogTarget, "Generating a list quorum values request packet to send over e2e");
    auto request = codec::create_get_m_value_request(*handle, service);
    if (!request) {
        co_return std::unexpected(
            core::to_operation_error<ListQuorumValuesError>(core::ProviderError::internal(std::move(request.error()))));
    }
    platform::log(LogLevel::trace, kQuorumLogTarget, "Sending list quorum values request over e2e");
    auto response = co_await connection::send_with_throttling_retry(*connection, std::move(*request));
    if (!response) {
        co_return std::unexpected(core::to_operation_error<ListQuorumValuesError>(std::move(response.error())));
    }
    platform::log(LogLevel::trace, kQuorumLogTarget, "Processing list quorum values response");
    auto value = codec::process_get_m_value_response(std::move(*response));
    if (!value) {
        co_return std::unexpected(co_await quorum_value_refused(
            quorum_value_common<ListQuorumValuesError>(std::move(value.error())), *connection));
    }
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully got list quorum values response on connection {}",
                  connection->debug());
    co_return *value;
}

asio::awaitable<std::expected<std::uint8_t, ListQuorumValuesError>> list_quorum_value_on_all_connections(
    std::vector<std::shared_ptr<connection::HsmConnection>> connections, std::uint32_t service) {
    std::vector<asio::awaitable<std::expected<std::uint8_t, ListQuorumValuesError>>> reads;
    reads.reserve(connections.size());
    for (auto& c : connections) reads.push_back(list_quorum_values_on_connection(std::move(c), service));
    auto values = co_await async::join_all(std::move(reads));
    for (auto& v : values) {
        if (!v) co_return std::unexpected(std::move(v.error()));
    }
    if (values.empty()) {
        co_return std::unexpected(
            core::to_operation_error<ListQuorumValuesError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    for (const auto& v : values) {
        if (*v != *values.front()) {
            co_return std::unexpected(ListQuorumValuesError(session::ListQuorumValuesErrorKind::Inconsistent));
        }
    }
    co_return *values.front();
}

asio::awaitable<std::expected<void, SetTokenTimeoutError>> set_quorum_token_timeout_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t seconds, bool first) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Setting quorum token timeout duration on connection: {}",
                  connection->debug());
    auto handle = co_await connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<SetTokenTimeoutError>(std::move(handle.error())));
    platform::log(LogLevel::trace, kQuorumLogTarget, "Generating a set quorum token timeout request packet to send over e2e");
    auto request = codec::create_set_token_timeout_request(*handle, seconds, first);
    if (!request) co_return std::unexpected(set_timeout_request_error(std::move(request.error()), seconds));
    platform::log(LogLevel::trace, kQuorumLogTarget, "Sending set quorum token timeout request over e2e");
    auto response = co_await connection::send_with_throttling_retry(*connection, std::move(*request));
    if (!response) co_return std::unexpected(core::to_operation_error<SetTokenTimeoutError>(std::move(response.error())));
    platform::log(LogLevel::trace, kQuorumLogTarget, "Processing set quorum token timeout response");
    auto set = codec::process_set_token_timeout_response(std::move(*response));
    if (!set) {
        co_return std::unexpected(
            co_await quorum_value_refused(set_timeout_error_from(std::move(set.error())), *connection));
    }
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully set quorum token timeout on connection {}",
                  connection->debug());
    co_return std::expected<void, SetTokenTimeoutError>{};
}

asio::awaitable<std::expected<codec::TokenTimeouts, ListTokenTimeoutsError>> list_quorum_token_timeouts_on_connection(
    std::shared_ptr<connection::HsmConnection> connection) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Listing quorum token timeouts on connection: {}",
                  connection->debug());
    auto handle = co_await connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<ListTokenTimeoutsError>(std::move(handle.error())));
    platform::log(LogLevel::trace, kQuorumLogTarget, "Generating a list token timeouts request packet to send over e2e");
    auto request = codec::create_get_token_timeout_request(*handle);
    if (!request) {
        co_return std::unexpected(
            core::to_operation_error<ListTokenTimeoutsError>(core::ProviderError::internal(std::move(request.error()))));
    }
    platform::log(LogLevel::trace, kQuorumLogTarget, "Sending list token timeouts request over e2e");
    auto response = co_await connection::send_with_throttling_retry(*connection, std::move(*request));
    if (!response) {
        co_return std::unexpected(core::to_operation_error<ListTokenTimeoutsError>(std::move(response.error())));
    }
    platform::log(LogLevel::trace, kQuorumLogTarget, "Processing list token timeout response");
    auto timeouts = codec::process_get_token_timeout_response(std::move(*response));
    if (!timeouts) {
        co_return std::unexpected(co_await quorum_value_refused(
            quorum_value_common<ListTokenTimeoutsError>(std::move(timeouts.error())), *connection));
    }
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully got list token timeouts response on connection {}",
                  connection->debug());
    co_return *timeouts;
}

}  // namespace velmora::session
