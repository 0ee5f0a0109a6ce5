#pragma once
// The simulated HSM's search for one object by its handle (0xBF). The request names the
// low 32 bits of the handle; the answer is the 24-byte search record with the count 1 and
// the full handle of the stored object whose low 32 bits match, or the count 0.
//
//   sim::FindHandlers find(store);
//   find.install(hsm);
//   find.answer_missing_with(198);  // a missing handle is refused instead of not listed

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/hsm_simulator.hpp"
#include "sim/object_store.hpp"

namespace velmora::sim {

class FindHandlers {
public:
    explicit FindHandlers(ObjectStore& store);
    ~FindHandlers();
    FindHandlers(const FindHandlers&) = delete;
    FindHandlers& operator=(const FindHandlers&) = delete;

    void install(HsmSimulator& hsm);

    // How a handle the store lacks is answered: none, the count 0; else that status.
    void answer_missing_with(std::optional<std::uint32_t> status);
    [[nodiscard]] std::size_t requests() const;
    // The low 32 bits each request named, in arrival order.
    [[nodiscard]] std::vector<std::uint32_t> requested_handles() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
