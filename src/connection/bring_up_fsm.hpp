#pragma once
// The order of one HSM bring-up, without sockets: which step comes next, and the "CC000"
// line that a failing step ends the bring-up with. establish_hsm_connection (bring_up.hpp)
// performs the steps.
//
//   open management connection -> server properties -> its end-to-end session
//     -> its authorisation -> out-of-band task
//     -> (two connections) open cryptographic connection -> pair it with the management
//        one -> its end-to-end session -> its authorisation through the management session
//     -> partition information -> the record

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::connection {

class BringUpFsm {
public:
    enum class Step : std::uint8_t {
        OpenManagement,
        ExchangeServerProperties,
        NegotiateManagementE2e,
        AuthorizeManagement,
        StartOutOfBand,
        OpenCryptographic,
        PairCryptographic,
        NegotiateCryptographicE2e,
        AuthorizeCryptographic,
        ReadPartitionInfo,
        Finish,  // make the record: the bring-up succeeded
        Failed,  // the bring-up is over
    };

    // `single_connection`: the management connection carries both kinds of traffic.
    explicit BringUpFsm(bool single_connection) : single_connection_(single_connection) {}

    [[nodiscard]] Step step() const noexcept { return step_; }
    // The current step succeeded: the next one.
    Step succeeded() noexcept;
    // The current step failed: the bring-up is over. The line to log at error level,
    // naming the HSM (its debug form) and the step's error text.
    [[nodiscard]] std::string failed(std::string_view hsm, std::string_view error);

private:
    bool single_connection_;
    Step step_ = Step::OpenManagement;
};

}  // namespace velmora::connection
