#pragma once
// Chosen commands of a node refused the way an HSM that cannot carry them out answers:
// a status and no data in place of the handler's answer. Each refusal serves a number of
// matching commands (after letting the first `skip` of them through), then lapses; the
// handlers never see a refused command.
//
//   cluster.refusals(0).refuse({.msg_type = kMsgLibrary, .opcode = 0xCD, .status = 152});

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/hsm_simulator.hpp"

namespace velmora::sim {

class CommandRefusals {
public:
    struct Refusal {
        std::uint8_t msg_type = 0;
        std::uint16_t opcode = 0;
        std::uint32_t status = 0;
        std::size_t times = 1;  // matching commands refused
        std::size_t skip = 0;   // matching commands answered first
    };

    CommandRefusals();
    ~CommandRefusals();
    CommandRefusals(const CommandRefusals&) = delete;
    CommandRefusals& operator=(const CommandRefusals&) = delete;

    void refuse(Refusal refusal);
    void clear();
    // Commands refused so far.
    [[nodiscard]] std::size_t refused() const;

    // `inner` (the end-to-end session) with the refusals between it and the handlers.
    [[nodiscard]] RequestLayer around(RequestLayer inner) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
