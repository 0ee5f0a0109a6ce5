// The router stand-in run as its own process against the library and two simulated HSMs:
// it takes the table, opens a provider from the environment's configuration, and prints
// one line, or the status in hex and by name with a non-zero exit.
#include <string>

#include <gtest/gtest.h>

#include "ksp_fixture.hpp"
#include "router_run.hpp"

namespace velmora::ksp {
namespace router_test {

using testing::RouterRun;
using testing::run_router;

class Router : public testing::KspSuite {};

TEST_F(Router, CommandsPrintOneLineOrTheStatus) {
    struct Case {
        std::string arguments;
        int exit_code;
        std::string output;
    };
    const Case cases[] = {
        {"algorithms", 0, "RSA ECDSA_P256 ECDSA_P384 ECDSA_P521\n"},
        {"provider-property Name", 0, "Name: Velmora Key Storage Provider\n"},
        {"provider-property \"Impl Type\"", 0, "Impl Type: 9\n"},
        {"provider-property Version", 0, "Version: 22\n"},
        {"provider-property Bogus", 2, "GetProviderProperty failed: 0x80090029 NTE_NOT_SUPPORTED\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RouterRun run = run_router(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code);
        // The library's own log lines (at the configured level) share the output: the
        // command's line stands alone among them.
        const std::string padded = "\n" + run.output;
        EXPECT_NE(padded.find("\n" + c.output), std::string::npos) << run.output;
    }
}

TEST_F(Router, AFailedOpenIsReported) {
    set_credentials(testing::kKspUser, "wrong-password");
    const RouterRun run = run_router("algorithms");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.output.find("OpenProvider failed: 0x80090020 NTE_FAIL"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("wrong-password"), std::string::npos);
}

}  // namespace router_test
}  // namespace velmora::ksp
