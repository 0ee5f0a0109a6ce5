#include "platform/uptime.hpp"

#include <ctime>

namespace velmora::platform {

std::uint64_t milliseconds_since_boot() noexcept {
    timespec ts{};
    // CLOCK_BOOTTIME keeps counting while the machine sleeps, as a boot tick count does.
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000U + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000U;
}

}  // namespace velmora::platform
