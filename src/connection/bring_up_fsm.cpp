/*
 * Keeps the place of one bring-up as a single step value and moves it forward on success or to
 * Failed on error. The caller performs the current step and reports its result through exactly one
 * of two calls, since both act on whatever step is current. One choice made at construction
 * decides whether the cryptographic steps are visited. Nothing here logs or does I/O: the failure
 * text is returned to the caller.
 */
#include "connection/bring_up_fsm.hpp"

#include <fmt/format.h>

namespace velmora::connection {

// Finish and Failed stay as they are, so a further call there changes nothing. From
// OpenManagement, Finish is reached after 6 calls with a single connection and after 10 with two.
BringUpFsm::Step BringUpFsm::succeeded() noexcept {
    switch (step_) {
        case Step::OpenManagement:
            step_ = Step::ExchangeServerProperties;
            break;
        case Step::ExchangeServerProperties:
            step_ = Step::NegotiateManagementE2e;
            break;
        case Step::NegotiateManagementE2e:
            step_ = Step::AuthorizeManagement;
            break;
        case Step::AuthorizeManagement:
            step_ = Step::StartOutOfBand;
            break;
        case Step::StartOutOfBand:
            // With a single connection the four cryptographic steps are skipped, so none of them
            // may do work that the partition information step needs in both modes.
            step_ = single_connection_ ? Step::ReadPartitionInfo : Step::OpenCryptographic;
            break;
        case Step::OpenCryptographic:
            step_ = Step::PairCryptographic;
            break;
        case Step::PairCryptographic:
            step_ = Step::NegotiateCryptographicE2e;
            break;
        case Step::NegotiateCryptographicE2e:
            step_ = Step::AuthorizeCryptographic;
            break;
        case Step::AuthorizeCryptographic:
            step_ = Step::ReadPartitionInfo;
            break;
        case Step::ReadPartitionInfo:
            step_ = Step::Finish;
            break;
        case Step::Finish:
        case Step::Failed:
            break;
    }
    return step_;
}

// Both views are copied into the returned line and need not outlive the call.
std::string BringUpFsm::failed(std::string_view hsm, std::string_view error) {
    std::string line;
    switch (step_) {
        case Step::OpenManagement:
            line = fmt::format("Failed to establish the management connection to HSM {}: {}", hsm, error);
            break;
        case Step::ExchangeServerProperties:
            line = fmt::format("Version handshake on the management connection to HSM {} failed: {}", hsm, error);
            break;
        case Step::NegotiateManagementE2e:
            line = fmt::format("End-to-end handshake on the management connection to HSM {} failed: {}", hsm, error);
            break;
        case Step::AuthorizeManagement:
            line = fmt::format("Failed to authorize the management session on HSM {}: {}", hsm, error);
            break;
        case Step::OpenCryptographic:
            line = fmt::format("Failed to establish the cryptographic connection to HSM {}: {}", hsm, error);
            break;
        case Step::PairCryptographic:
            line = fmt::format(
                "Cryptographic connection handshake failed to correlate with the management connection on HSM {}: {}", hsm,
                error);
            break;
        case Step::NegotiateCryptographicE2e:
            line = fmt::format("End-to-end handshake on the cryptographic connection to HSM {} failed: {}", hsm, error);
            break;
        case Step::AuthorizeCryptographic:
            line = fmt::format("Failed to authorize the cryptographic session on HSM {}: {}", hsm, error);
            break;
        case Step::ReadPartitionInfo:
            line = fmt::format("Failed to retrieve partition info from HSM {}: {}", hsm, error);
            break;
        case Step::StartOutOfBand:
        case Step::Finish:
        case Step::Failed:
            // Steps that cannot fail: the line still names what went wrong.
            line = fmt::format("Bring-up of HSM {} failed: {}", hsm, error);
            break;
    }
    // Set only after the switch, which picks its text by the step that failed. A second call would
    // therefore give the general line.
    step_ = Step::Failed;
    return "CC000: " + line;
}

}  // namespace velmora::connection
