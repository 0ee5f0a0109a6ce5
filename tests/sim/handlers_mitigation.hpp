#pragma once
// The simulated HSM's persistent-key mitigation: the request (message type 20, a 24-byte
// record with the key handle least significant byte first) gets no answer of its own;
// the outcome arrives later as an out-of-band message (type 0x6C) on the request's
// connection, carrying the same record and the outcome's status. A successful mitigation resets the key's usage.
//
//   sim::MitigationHandlers mitigation(limits);
//   mitigation.install(hsm);
//   mitigation.answer_next(153);   // the next mitigation fails with this status

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/hsm_simulator.hpp"
#include "sim/usage_limits.hpp"

namespace velmora::sim {

inline constexpr std::uint8_t kMitigationRequestType = 20;
inline constexpr std::uint8_t kMitigationAnswerType = 0x6C;

class MitigationHandlers {
public:
    // `limits` null: nothing to reset.
    explicit MitigationHandlers(std::shared_ptr<UsageLimits> limits = nullptr);
    ~MitigationHandlers();
    MitigationHandlers(const MitigationHandlers&) = delete;
    MitigationHandlers& operator=(const MitigationHandlers&) = delete;

    void install(HsmSimulator& hsm);
    // The next mitigation answers with this status (one status per call, in order).
    void answer_next(std::uint32_t status);
    // The key handles of the mitigation requests received, in order.
    [[nodiscard]] std::vector<std::uint64_t> requests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
