#include "core/client_info.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::core {
namespace {

TEST(ClientInfo, DisplayNamesKindVersionPlatformAndBuild) {
    const auto info = build_client_info(ClientKind::Ksp, std::string("10.0.19045"));
    EXPECT_EQ(info.display(), "Ksp:5.18.1-windows:10.0.19045:" + std::string(build_identifier()));
    EXPECT_EQ(build_identifier().size(), 71u);
}

TEST(ClientInfo, UnreadableOsVersionIsReplacedAndWarned) {
    test_support::LogCapture logs;
    const auto info = build_client_info(ClientKind::Ksp, std::nullopt);
    EXPECT_EQ(info.platform, "windows:UNKNOWN_OS_VERSION");
    EXPECT_TRUE(logs.contains("warning|Failed to retrieve OS version"));
}

}  // namespace
}  // namespace velmora::core
