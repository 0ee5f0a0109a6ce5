#pragma once
// The description of one HSM of the cluster as the provider reports it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/client_data.hpp"
#include "connection/device_info_retrieval.hpp"
#include "connection/hsm_connection.hpp"

namespace velmora::provider {

class Ark1Connection;

inline constexpr std::string_view kManufacturer = "Hollent Semiconductors, Inc.";

struct DeviceInfo {
    std::string name;
    std::array<std::string, 4> texts;  // texts A to D of the HSM's answer, in its order
    std::string fips_state;
    std::vector<std::uint8_t> server_features;  // ascending
    std::string manufacturer;
    std::array<std::uint8_t, 16> block{};
    std::uint32_t partition_high = 0;
    std::uint32_t partition_low = 0;
    float value = 0;
    std::uint8_t byte_2 = 0;
    std::uint8_t byte_3 = 0;
    bool flag = true;
};

// The text of a FIPS state; "unknown" (logged at error level) for a value without one.
[[nodiscard]] std::string decode_fips_state(std::int32_t value);

// The record from what the HSM told: `name` when given, else `fallback_name`.
[[nodiscard]] DeviceInfo assemble_device_info(connection::HsmInformation hsm, std::optional<std::string> name,
                                              std::string fallback_name, const cluster::FeatureSet& server_features);

// No connection to ask: logged at error level, the device counts as disconnected.
[[nodiscard]] connection::DeviceInfoError no_device_connection();

// Asks the HSM behind `connection` and assembles its record. Runs concurrently for
// several connections; each touches only its own.
[[nodiscard]] boost::asio::awaitable<std::expected<DeviceInfo, connection::DeviceInfoError>> populate_device_info(
    connection::HsmConnection& connection, std::optional<std::string> name, std::string fallback_name,
    cluster::FeatureSet server_features);

// The record of the HSM the load balancer picks. Each record names the cluster id when
// the configuration gives one, else the HSM's address; the server features are the
// cluster's allowed features.
[[nodiscard]] boost::asio::awaitable<std::expected<DeviceInfo, connection::DeviceInfoError>> get_device_info(
    const Ark1Connection& provider);

// One record per usable HSM, asked together, in connection order; a failing HSM gives
// its error in its place. Empty when no HSM is usable.
[[nodiscard]] boost::asio::awaitable<std::vector<std::expected<DeviceInfo, connection::DeviceInfoError>>>
get_all_device_info(const Ark1Connection& provider);

}  // namespace velmora::provider
