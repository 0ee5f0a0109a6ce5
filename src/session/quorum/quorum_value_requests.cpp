#include "session/quorum/quorum_value_requests.hpp"

#include <utility>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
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
        default: return core::to_operation_error<Op>(std::move(error));
    }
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

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace quorum_value_requests_detail {

// What every command here logs when its HSM refuses it.
struct QuorumValueRefusal {
    const connection::HsmConnection* on = nullptr;

    template <class Op>
    void refused(const connection::HsmConnection& connection, const Op& error) const {
        platform::log(LogLevel::err, kQuorumLogTarget, "Received error on connection {}:{}", connection.debug(),
                      error.display());
    }
};

struct SetQuorumValueCommand : QuorumValueRefusal {
    using Error = SetQuorumValueError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::NotRepeatable, .log_target = kQuorumLogTarget, .refusal_line = true};

    std::uint32_t service = 0;
    std::uint8_t value = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kQuorumLogTarget,
                      "Generating a set quorum value request packet to send over e2e on connection {}", on->debug());
        auto request = codec::create_set_m_value_request(session_handle, service, value);
        if (request) {
            platform::log(LogLevel::trace, kQuorumLogTarget, "Sending set quorum value request over e2e on connection {}",
                          on->debug());
        }
        return request;
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        platform::log(LogLevel::trace, kQuorumLogTarget, "Processing set quorum value response on connection {}",
                      on->debug());
        return codec::process_set_m_value_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return set_quorum_value_error_from(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

struct ListQuorumValuesCommand : QuorumValueRefusal {
    using Error = ListQuorumValuesError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kQuorumLogTarget,
        .sending = "Sending list quorum values request over e2e",
        .received = "Processing list quorum values response",
        .refusal_line = true,
    };

    std::uint32_t service = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kQuorumLogTarget, "Generating a list quorum values request packet to send over e2e");
        return codec::create_get_m_value_request(session_handle, service);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_get_m_value_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return quorum_value_common<Error>(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

struct SetTokenTimeoutCommand : QuorumValueRefusal {
    using Error = SetTokenTimeoutError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kQuorumLogTarget,
        .sending = "Sending set quorum token timeout request over e2e",
        .received = "Processing set quorum token timeout response",
        .refusal_line = true,
    };

    std::uint64_t seconds = 0;
    bool first = false;

    // The codec's refusal names the seconds asked for, so it is read here.
    [[nodiscard]] std::expected<marshaling::HsmRequest, Error> request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kQuorumLogTarget, "Generating a set quorum token timeout request packet to send over e2e");
        auto request = codec::create_set_token_timeout_request(session_handle, seconds, first);
        if (!request) return std::unexpected(set_timeout_request_error(std::move(request.error()), seconds));
        return std::move(*request);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_set_token_timeout_response(std::move(response));
    }
    static Error error(CommandFailure<Error, core::FirmwareError> failure) {
        return failure.read(
            [](Error error) -> Error { return error; },
            [](core::FirmwareError error) -> Error { return set_timeout_error_from(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

struct ListTokenTimeoutsCommand : QuorumValueRefusal {
    using Error = ListTokenTimeoutsError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kQuorumLogTarget,
        .sending = "Sending list token timeouts request over e2e",
        .received = "Processing list token timeout response",
        .refusal_line = true,
    };

    [[nodiscard]] static auto request(std::uint32_t session_handle) {
        platform::log(LogLevel::trace, kQuorumLogTarget, "Generating a list token timeouts request packet to send over e2e");
        return codec::create_get_token_timeout_request(session_handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_get_token_timeout_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return quorum_value_common<Error>(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace quorum_value_requests_detail
using quorum_value_requests_detail::ListQuorumValuesCommand;
using quorum_value_requests_detail::ListTokenTimeoutsCommand;
using quorum_value_requests_detail::SetQuorumValueCommand;
using quorum_value_requests_detail::SetTokenTimeoutCommand;

asio::awaitable<std::expected<void, SetQuorumValueError>> set_quorum_value_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t service, std::uint8_t value) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Setting the quorum value on connection: {} for service {}",
                  connection->debug(), quorum_service_name(service));
    SetQuorumValueCommand command{{connection.get()}, service, value};
    if (auto set = co_await run_command_on(*connection, std::move(command)); !set) co_return std::unexpected(std::move(set.error()));
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully set quorum value on connection {}", connection->debug());
    co_return std::expected<void, SetQuorumValueError>{};
}

asio::awaitable<std::expected<std::uint8_t, ListQuorumValuesError>> list_quorum_values_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t service) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Listing quorum values on connection: {}", connection->debug());
    auto value = co_await run_command_on(*connection, ListQuorumValuesCommand{{connection.get()}, service});
    if (!value) co_return std::unexpected(std::move(value.error()));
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
    SetTokenTimeoutCommand command{{connection.get()}, seconds, first};
    if (auto set = co_await run_command_on(*connection, std::move(command)); !set) co_return std::unexpected(std::move(set.error()));
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully set quorum token timeout on connection {}",
                  connection->debug());
    co_return std::expected<void, SetTokenTimeoutError>{};
}

asio::awaitable<std::expected<codec::TokenTimeouts, ListTokenTimeoutsError>> list_quorum_token_timeouts_on_connection(
    std::shared_ptr<connection::HsmConnection> connection) {
    platform::log(LogLevel::debug, kQuorumLogTarget, "Listing quorum token timeouts on connection: {}",
                  connection->debug());
    auto timeouts = co_await run_command_on(*connection, ListTokenTimeoutsCommand{{connection.get()}});
    if (!timeouts) co_return std::unexpected(std::move(timeouts.error()));
    platform::log(LogLevel::debug, kQuorumLogTarget, "Successfully got list token timeouts response on connection {}",
                  connection->debug());
    co_return *timeouts;
}

}  // namespace velmora::session
