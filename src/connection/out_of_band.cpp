#include "connection/out_of_band.hpp"

#include <optional>
#include <span>
#include <utility>

#include "codec/object_commands.hpp"
#include "codec/response_checks.hpp"
#include "connection/connection_errors.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "utils/element.hpp"

namespace velmora::connection {

namespace {

using core::Field;
using platform::LogLevel;

namespace out_of_band {
using Kind = OutOfBandErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(PayloadTooSmall, "Unable to read payload. Cluster Info payload is too small.", No, No),
    VELMORA_ROW(Message, "{}", No, No),
    VELMORA_ROW(Internal, "Internal failure while handling out of band message. Error: {}", Payload, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace out_of_band

namespace mitigation {
using Kind = PersistentKeyMitigationErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(AcquireTracker, "Failed to acquire the persistent key mitigation tracker. Reason: {}", Payload, Payload),
    VELMORA_ROW(ProcessResponse, "Failed to process mitigation response. Reason: {}", Payload, Payload),
    VELMORA_ROW(SenderNodeIdUnavailable, "Node Id of the sender is not available.", No, No),
    VELMORA_ROW(TrackerNotFound, "Persistent key mitigation tracker not found for key with hsm handle {}.", No, No),
    VELMORA_ROW(NodeTrackerNotFound,
                "Persistent key mitigation tracker not found for key with hsm handle {1} on node with ID {0}.", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace mitigation

using MitigationKind = PersistentKeyMitigationErrorKind;
using ResponseKind = core::PersistentKeyMitigationResponseErrorKind;

template <class... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    platform::log(level, kOutOfBandLogTarget, format, std::forward<Args>(args)...);
}

OutOfBandError internal(core::InnerErrorBox inner) {
    return OutOfBandError(OutOfBandErrorKind::Internal, {Field::cause(std::move(inner))});
}

PersistentKeyMitigationError wrapping(MitigationKind kind, core::InnerErrorBox inner) {
    return PersistentKeyMitigationError(kind, {Field::cause(std::move(inner))});
}

// Stands in for a handler the task was started without: the pool is unreachable.
class UnreachablePool final : public ClusterMessageHandler {
public:
    [[nodiscard]] std::string debug() const override { return "ClusterMessageHandler { cluster_info_filepath: None }"; }
    boost::asio::awaitable<bool> apply_cluster_info(ClusterInfoMessage) override { co_return false; }
    boost::asio::awaitable<std::optional<std::weak_ptr<PersistentKeyMitigationTracker>>> mitigation_trackers()
        override {
        co_return std::nullopt;
    }
};

}  // namespace

std::span<const core::Row> OutOfBandError::table() noexcept { return out_of_band::kRows; }
std::span<const core::Row> PersistentKeyMitigationError::table() noexcept { return mitigation::kRows; }

boost::asio::awaitable<std::expected<void, OutOfBandError>> handle_cluster_info_message(marshaling::HsmResponse message,
                                                                                        const HsmInfo& hsm_info,
                                                                                        ClusterMessageHandler& handler) {
    const std::span<const std::uint8_t> payload(message.payload);
    log(LogLevel::trace, "hsm_response_payload:{}, cluster_info_message_header len:{}", payload.size(),
        kClusterInfoHeaderSize);
    if (payload.size() < kClusterInfoHeaderSize) {
        log(LogLevel::warn, "Actual cluster info message length {} is less than expected length {}", payload.size(),
            kClusterInfoHeaderSize);
        co_return std::unexpected(OutOfBandError(OutOfBandErrorKind::PayloadTooSmall));
    }
    // Copied out rather than viewed in place, so the payload's alignment does not matter.
    const auto header = utils::element_copy_from_bytes<ClusterInfoMessageHeader>(payload.first(kClusterInfoHeaderSize));
    if (!header) {
        co_return std::unexpected(OutOfBandError(
            OutOfBandErrorKind::Message, {Field::text("Failed to convert to cluster info message from payload")}));
    }
    const auto entries = payload.subspan(kClusterInfoHeaderSize);
    log(LogLevel::trace, "Cluster Info Payload Len {}", entries.size());

    auto parsed = parse_cluster_info(*header, entries, hsm_info);
    if (!parsed) co_return std::unexpected(internal(std::move(parsed.error())));

    log(LogLevel::debug, "Received cluster-info OOB message. Sending to connection pool.");
    if (!co_await handler.apply_cluster_info(std::move(*parsed))) {
        co_return std::unexpected(internal(connection::ConnectionPoolTerminated()));
    }
    co_return std::expected<void, OutOfBandError>{};
}

boost::asio::awaitable<std::expected<void, PersistentKeyMitigationError>> handle_persistent_key_mitigation_message(
    marshaling::HsmResponse message, const HsmInfo& hsm_info, ClusterMessageHandler& handler) {
    log(LogLevel::trace, "Received des3 persistent key mitigation response.");

    auto tracker_ref = co_await handler.mitigation_trackers();
    if (!tracker_ref) co_return std::unexpected(wrapping(MitigationKind::AcquireTracker, connection::ConnectionPoolTerminated()));
    const std::shared_ptr<PersistentKeyMitigationTracker> tracker = tracker_ref->lock();
    if (!tracker) co_return std::unexpected(wrapping(MitigationKind::AcquireTracker, connection::TrackerUnavailable()));

    const auto key_handle = codec::process_persistent_key_mitigation_response(message.payload);
    if (!key_handle) {
        co_return std::unexpected(
            wrapping(MitigationKind::ProcessResponse, core::PersistentKeyMitigationResponseError(ResponseKind::ResponseProcessing)));
    }
    log(LogLevel::trace, "Received persistent key mitigation response for hsm key handle: {}", *key_handle);

    const std::optional<std::uint32_t> node_id = hsm_info.node_id().read();
    if (!node_id) co_return std::unexpected(PersistentKeyMitigationError(MitigationKind::SenderNodeIdUnavailable));
    log(LogLevel::trace, "Received persistent key mitigation response for hsm key handle: {} from node id: {}",
        *key_handle, *node_id);

    const auto nodes = tracker->find(*key_handle);
    if (!nodes) {
        co_return std::unexpected(PersistentKeyMitigationError(MitigationKind::TrackerNotFound, {Field::number(*key_handle)}));
    }
    const auto signal = nodes->find(*node_id);
    if (!signal) {
        co_return std::unexpected(PersistentKeyMitigationError(
            MitigationKind::NodeTrackerNotFound, {Field::number(*node_id), Field::number(*key_handle)}));
    }

    // The waiter is told the outcome, a failing status included, so it can report it.
    auto status = codec::check_out_of_band_response_status(std::move(message));
    std::optional<PersistentKeyMitigationError> failure;
    if (!status) {
        failure.emplace(wrapping(
            MitigationKind::ProcessResponse,
            core::PersistentKeyMitigationResponseError(ResponseKind::Internal, {Field::cause(std::move(status.error()))})));
    }
    if (failure) {
        signal->deliver(std::unexpected(failure->display()));
    } else {
        signal->deliver({});
    }
    log(LogLevel::trace,
        "Successfully notified mitigation task that mitigation is complete for hsm key handle {} on node id {}.",
        *key_handle, *node_id);
    if (failure) co_return std::unexpected(std::move(*failure));
    log(LogLevel::trace, "Mitigation was successful for hsm key handle {} on node id {}", *key_handle, *node_id);
    co_return std::expected<void, PersistentKeyMitigationError>{};
}

boost::asio::awaitable<void> process_out_of_band_messages(HsmInfo hsm_info, OutOfBandReceiver receiver,
                                                          std::unique_ptr<ClusterMessageHandler> handler) {
    if (!handler) handler = std::make_unique<UnreachablePool>();
    for (;;) {
        std::optional<marshaling::HsmResponse> message = co_await receiver.recv();
        if (!message) {
            log(LogLevel::debug, "Out of band message sender is dropped");
            co_return;
        }
        log(LogLevel::debug, "Received out of band message");
        const std::uint8_t msg_type = message->header.msg_type;
        switch (msg_type) {
            case CLUSTER_INFO_MSG_TYPE: {
                auto r = co_await handle_cluster_info_message(std::move(*message), hsm_info, *handler);
                if (!r) log(LogLevel::err, "Error encountered handling OOB message: {}", r.error().display());
                break;
            }
            case PERSISTENT_KEY_MITIGATION_RESPONSE_MSG_TYPE: {
                auto r = co_await handle_persistent_key_mitigation_message(std::move(*message), hsm_info, *handler);
                if (!r) log(LogLevel::warn, "Persistent key mitigation failed. Reason: {}", r.error().display());
                break;
            }
            default:
                log(LogLevel::warn, "UX000: Unable to interpret message type received from server: {}", static_cast<unsigned>(msg_type));
                break;
        }
    }
}

}  // namespace velmora::connection
