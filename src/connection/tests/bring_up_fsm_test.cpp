// The order of a bring-up and the line each failing step ends it with, without sockets.

#include "connection/bring_up_fsm.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::connection {
namespace bring_up_fsm_test {

using Step = BringUpFsm::Step;

std::vector<Step> steps_of(bool single) {
    BringUpFsm fsm(single);
    std::vector<Step> steps{fsm.step()};
    while (fsm.step() != Step::Finish && steps.size() < 32) steps.push_back(fsm.succeeded());
    return steps;
}

TEST(BringUpFsmTest, StepsInOrder) {
    EXPECT_EQ(steps_of(true),
              (std::vector<Step>{Step::OpenManagement, Step::ExchangeServerProperties, Step::NegotiateManagementE2e,
                                 Step::AuthorizeManagement, Step::StartOutOfBand, Step::ReadPartitionInfo, Step::Finish}));
    EXPECT_EQ(steps_of(false),
              (std::vector<Step>{Step::OpenManagement, Step::ExchangeServerProperties, Step::NegotiateManagementE2e,
                                 Step::AuthorizeManagement, Step::StartOutOfBand, Step::OpenCryptographic,
                                 Step::PairCryptographic, Step::NegotiateCryptographicE2e, Step::AuthorizeCryptographic,
                                 Step::ReadPartitionInfo, Step::Finish}));
}

TEST(BringUpFsmTest, AFailingStepEndsTheBringUpWithItsLine) {
    const std::string hsm = R"(HSM { IP: "10.0.0.1", Port: 1792 })";
    struct Case {
        Step step;
        std::string line;
    };
    const std::vector<Case> cases = {
        {Step::OpenManagement, "CC000: Failed to establish the management connection to HSM " + hsm + ": boom"},
        {Step::ExchangeServerProperties, "CC000: Version handshake on the management connection to HSM " + hsm + " failed: boom"},
        {Step::NegotiateManagementE2e,
         "CC000: End-to-end handshake on the management connection to HSM " + hsm + " failed: boom"},
        {Step::AuthorizeManagement, "CC000: Failed to authorize the management session on HSM " + hsm + ": boom"},
        {Step::OpenCryptographic, "CC000: Failed to establish the cryptographic connection to HSM " + hsm + ": boom"},
        {Step::PairCryptographic,
         "CC000: Cryptographic connection handshake failed to correlate with the management connection on HSM " + hsm +
             ": boom"},
        {Step::NegotiateCryptographicE2e,
         "CC000: End-to-end handshake on the cryptographic connection to HSM " + hsm + " failed: boom"},
        {Step::AuthorizeCryptographic, "CC000: Failed to authorize the cryptographic session on HSM " + hsm + ": boom"},
        {Step::ReadPartitionInfo, "CC000: Failed to retrieve partition info from HSM " + hsm + ": boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        BringUpFsm fsm(false);
        while (fsm.step() != c.step) ASSERT_NE(fsm.succeeded(), Step::Finish);
        EXPECT_EQ(fsm.failed(hsm, "boom"), c.line);
        EXPECT_EQ(fsm.step(), Step::Failed);
        EXPECT_EQ(fsm.succeeded(), Step::Failed) << "nothing runs after a failure";
    }
}

}  // namespace bring_up_fsm_test
}  // namespace velmora::connection
