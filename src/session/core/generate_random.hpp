#pragma once
// Random bytes from one HSM of the cluster, chosen by the load balancer: one command of at
// most kMaxRandomBytes, sent through the request driver and retried as any repeatable
// request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"

namespace velmora::session {

inline constexpr std::string_view kGenerateRandomLogTarget = "velmora_provider::ark1::session::generate_random";
inline constexpr std::size_t kMaxRandomBytes = 8856;

// Device and Provider: the shared parts. ResponseLengthMismatch: expected, received.
// RequestTooLarge: requested, maximum. Internal: a request that could not be built, or no
// usable connection.
VELMORA_CATALOG_ERROR(GenerateRandomError, Device, Provider, BadArguments, UserNotLoggedIn, ResponseLengthMismatch,
                      RequestTooLarge, Internal);

struct BreltonSessionInternal;
}  // namespace velmora::session
namespace velmora::connection {
struct DriverIo;
}  // namespace velmora::connection
namespace velmora::session {
using connection::DriverIo;

// A refused answer. A throttled one is Device(Throttled); any other without a reading of
// its own is logged ("Received unexpected FirmwareError {}") and boxed.
[[nodiscard]] GenerateRandomError generate_random_error_from_firmware_error(core::FirmwareError error);

// INFO "Starting to generate {} random bytes."; 0 gives no bytes without asking an HSM.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, GenerateRandomError>> generate_random(
    const BreltonSessionInternal& session, std::size_t count);
// The same over the driver's sends and waits of `io`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, GenerateRandomError>> generate_random(
    const BreltonSessionInternal& session, std::size_t count, const DriverIo& io);

}  // namespace velmora::session
