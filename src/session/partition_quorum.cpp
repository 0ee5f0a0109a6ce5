/*
 * Decides whether a step on the partition may go ahead under the quorum rules. A given approval is
 * approved through the session's quorum steps; without one, the service's quorum value is read
 * over the session's connections and decides whether an approval is required. The value counts
 * only if the connections agree on it. A failed read ends as a ListQuorumValuesError, which the
 * step carries in a QuorumStepFailure, as it does approval errors.
 */
#include "session/partition_quorum.hpp"

#include <utility>
#include <vector>

#include "async/join.hpp"
#include "codec/quorum_commands.hpp"
#include "connection/throttled_send.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/brelton_session.hpp"
#include "session/connection_choice.hpp"
#include "session/metrics.hpp"
#include "session/quorum_steps.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::ListQuorumValuesError;

namespace {

using QuorumValueRead = std::expected<std::uint8_t, ListQuorumValuesError>;

// Kinds without a case of their own are kept inside an internal provider error, so the firmware's
// detail is not lost.
ListQuorumValuesError quorum_value_error_from_firmware(core::FirmwareError error) {
    switch (error.kind()) {
        case core::FirmwareErrorKind::FunctionFailed:
            return core::to_operation_error<ListQuorumValuesError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case core::FirmwareErrorKind::DeviceFailure:
            return core::to_operation_error<ListQuorumValuesError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        default: break;
    }
    return core::to_operation_error<ListQuorumValuesError>(core::ProviderError::internal(std::move(error)));
}

// Holding the shared_ptr by value keeps the connection alive while the coroutine is suspended.
asio::awaitable<QuorumValueRead> quorum_value_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                                            std::uint32_t service) {
    auto handle = co_await connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<ListQuorumValuesError>(std::move(handle.error())));
    auto request = codec::create_get_m_value_request(*handle, service);
    if (!request) {
        co_return std::unexpected(
            core::to_operation_error<ListQuorumValuesError>(core::ProviderError::internal(std::move(request.error()))));
    }
    auto response = co_await connection::send_with_throttling_retry(*connection, std::move(*request));
    if (!response) co_return std::unexpected(core::to_operation_error<ListQuorumValuesError>(std::move(response.error())));
    auto value = codec::process_get_m_value_response(std::move(*response));
    if (!value) {
        auto error = quorum_value_error_from_firmware(std::move(value.error()));
        platform::log(LogLevel::err, kPartitionQuorumLogTarget, "Received error on connection {}:{}",
                      connection->display(), error.display());
        // Only an error found in the HSM's answer is logged and passed to the metrics here;
        // handle, build and send failures have returned earlier. This must come before the return,
        // which moves the error away.
        co_await update_metrics(error, *connection);
        co_return std::unexpected(std::move(error));
    }
    co_return *value;
}

}  // namespace

asio::awaitable<QuorumValueRead> read_quorum_value(std::shared_ptr<BreltonSession> session, std::uint32_t service) {
    // Whatever made the fetch fail, the caller sees Disconnected.
    auto connections = co_await fetch_hsm_connections(session->internal());
    if (!connections) {
        co_return std::unexpected(
            core::to_operation_error<ListQuorumValuesError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    std::vector<asio::awaitable<QuorumValueRead>> reads;
    // An asio awaitable does not start until it is awaited, so this loop sends nothing yet; the
    // join runs the reads.
    for (const auto& c : *connections) reads.push_back(quorum_value_on_connection(c, service));
    auto values = co_await async::join_all(std::move(reads));
    std::optional<std::uint8_t> common;
    // The first problem met decides the result: 2 and 2 give 2, while 2, 3 and then a failed read
    // give Inconsistent, since the mismatch comes before the failure.
    for (auto& v : values) {
        if (!v) co_return std::unexpected(std::move(v.error()));
        if (common && *common != *v) {
            co_return std::unexpected(ListQuorumValuesError(provider::ListQuorumValuesErrorKind::Inconsistent));
        }
        common = *v;
    }
    co_return common.value_or(0);
}

asio::awaitable<std::expected<void, QuorumStepFailure>> partition_quorum_step(
    std::shared_ptr<BreltonSession> session, std::optional<core::QuorumApproval> approval) {
    // The quorum value is not read on this path, so a given approval is approved even where the
    // value would ask for none.
    if (approval) {
        auto steps = session_quorum_steps(session);
        auto approved = co_await steps.approve(std::move(*approval));
        if (!approved) co_return std::unexpected(QuorumStepFailure(std::move(approved.error())));
        co_return std::expected<void, QuorumStepFailure>{};
    }
    auto value = co_await read_quorum_value(session, kServiceSetPartitionData);
    if (!value) co_return std::unexpected(QuorumStepFailure(std::move(value.error())));
    // Values 0 and 1 pass without an approval; 2 is the lowest that requires one.
    if (*value >= 2) {
        co_return std::unexpected(
            QuorumStepFailure(provider::ApproveTokenError(provider::ApproveTokenErrorKind::Required)));
    }
    co_return std::expected<void, QuorumStepFailure>{};
}

}  // namespace velmora::session
