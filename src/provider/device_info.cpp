/*
 * Queries HSMs for their description and builds the DeviceInfo records. Both entry points first
 * wait for usable connections; one then lets the load balancer pick a single HSM, the other
 * queries all of them together. Both go through populate_device_info, which awaits the answer and
 * hands it to the synchronous assemble_device_info. Retrievals borrow their connection by
 * reference, so the entry points hold the owning pointers until the results are in.
 */
#include "provider/device_info.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "async/join.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "provider/cluster_provider.hpp"

namespace velmora::provider {

using platform::LogLevel;

std::string decode_fips_state(std::int32_t value) {
    switch (value) {
        // A field with all 32 bits set arrives as -1 through the signed cast in
        // assemble_device_info.
        case -1: return "0xFFFF_FFFF [zeroized]";
        case 0: return "0 [non-FIPS mode with single factor authentication]";
        case 1: return "1 [non-FIPS mode with two factor authentication(unsupported)]";
        case 2: return "2 [FIPS mode with single factor authentication]";
        case 3: return "3 [FIPS mode with two factor authentication]";
        default:
            platform::log(LogLevel::err, connection::kDeviceInfoLogTarget, "Unknown FIPS state value: {}", value);
            return "unknown";
    }
}

DeviceInfo assemble_device_info(connection::HsmInformation hsm, std::optional<std::string> name,
                                std::string fallback_name, const cluster::FeatureSet& server_features) {
    platform::log(LogLevel::trace, connection::kDeviceInfoLogTarget, "Populating DeviceInfo");
    // Refers into the by-value parameter, so the moves below empty only this function's own copy.
    codec::GetHsmInfoResponse& info = hsm.info;
    DeviceInfo device;
    // Presence decides, not content: a name that is given but empty still wins over the fallback.
    device.name = name ? std::move(*name) : std::move(fallback_name);
    device.texts = {std::move(info.text_a), std::move(info.model), std::move(info.version_text),
                    std::move(info.text_d)};
    device.fips_state = decode_fips_state(static_cast<std::int32_t>(hsm.fips_state));
    device.server_features.assign(server_features.begin(), server_features.end());
    // Sorting keeps the ascending order the record promises, whatever order the set iterates in.
    std::ranges::sort(device.server_features);
    device.manufacturer = std::string(kManufacturer);
    device.block = info.block;
    // The 64-bit value is split into halves: 0x0000000100000002 gives high 1 and low 2.
    device.partition_high = static_cast<std::uint32_t>(hsm.partition_value >> 32);
    device.partition_low = static_cast<std::uint32_t>(hsm.partition_value);
    // Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0, not
    // 1065353216.0.
    device.value = std::bit_cast<float>(info.value_468);
    device.byte_2 = info.byte_2;
    device.byte_3 = info.byte_3;
    return device;
}

connection::DeviceInfoError no_device_connection() {
    platform::log(LogLevel::err, connection::kDeviceInfoLogTarget, "No available connections to device");
    return core::to_operation_error<connection::DeviceInfoError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// The name, fallback and features are taken by value so that the coroutine frame owns them across
// the suspension; the connection is only borrowed.
boost::asio::awaitable<std::expected<DeviceInfo, connection::DeviceInfoError>> populate_device_info(
    connection::HsmConnection& connection, std::optional<std::string> name, std::string fallback_name,
    cluster::FeatureSet server_features) {
    auto hsm = co_await connection::retrieve_hsm_information(connection);
    if (!hsm) co_return std::unexpected(std::move(hsm.error()));
    co_return assemble_device_info(std::move(*hsm), std::move(name), std::move(fallback_name), server_features);
}

boost::asio::awaitable<std::expected<DeviceInfo, connection::DeviceInfoError>> get_device_info(
    const Ark1Connection& provider) {
    platform::log(LogLevel::info, connection::kDeviceInfoLogTarget, "Retrieving HSM information.");
    HsmConnections candidates = co_await provider.retry_get_hsm_connection();
    // An empty candidate list needs no test of its own, since the pick is then null. This local
    // pointer also keeps the connection alive while the retrieval below is suspended.
    const std::shared_ptr<connection::HsmConnection> chosen =
        provider.choose_with_load_balancer(std::move(candidates));
    if (!chosen) co_return std::unexpected(no_device_connection());
    co_return co_await populate_device_info(*chosen, provider.cluster_id(), chosen->display(),
                                            provider.client_data()->read_allowed_features());
}

boost::asio::awaitable<std::vector<std::expected<DeviceInfo, connection::DeviceInfoError>>> get_all_device_info(
    const Ark1Connection& provider) {
    platform::log(LogLevel::info, connection::kDeviceInfoLogTarget, "Retrieving HSM information.");
    // Held here: each retrieval borrows its connection until the join ends.
    const HsmConnections candidates = co_await provider.retry_get_hsm_connection();
    if (candidates.empty()) {
        // Called for its log line only: the result type has no place for an overall error, so
        // callers see an empty vector.
        static_cast<void>(no_device_connection());
        co_return std::vector<std::expected<DeviceInfo, connection::DeviceInfoError>>{};
    }
    // Read once before the loop, so the records of one call all report the same features.
    const cluster::FeatureSet features = provider.client_data()->read_allowed_features();
    std::vector<boost::asio::awaitable<std::expected<DeviceInfo, connection::DeviceInfoError>>> retrievals;
    retrievals.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        // Creating the awaitable does not start it; the retrievals run once join_all awaits them.
        // Pushing in candidate order is what lets a result be matched to its connection.
        retrievals.push_back(populate_device_info(*candidate, provider.cluster_id(), candidate->display(), features));
    }
    co_return co_await async::join_all(std::move(retrievals));
}

}  // namespace velmora::provider
