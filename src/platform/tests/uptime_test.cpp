/*
 * Compares milliseconds_since_boot with the first number in /proc/uptime and with a second call
 * made straight after.
 */
#include "platform/uptime.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(Uptime, AgreesWithTheKernelsUptimeAndNeverGoesBack) {
    double kernel_seconds = 0;
    std::ifstream("/proc/uptime") >> kernel_seconds;
    const auto first = milliseconds_since_boot();
    const auto second = milliseconds_since_boot();
    // A failed read leaves 0, so this stops the test before the comparison.
    ASSERT_GT(kernel_seconds, 0.0);
    EXPECT_LE(first, second);
    // Same clock, read a moment apart.
    EXPECT_NEAR(static_cast<double>(first) / 1000.0, kernel_seconds, 2.0);
}

}  // namespace
}  // namespace velmora::platform
