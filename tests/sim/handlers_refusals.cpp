/*
 * Keeps a list of pending refusals and puts a check of that list between a session layer and the
 * handlers it calls. The layer returned by around shares State with this object, so refusals added
 * later still reach it.
 */
#include "sim/handlers_refusals.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::sim {

struct CommandRefusals::State {
    mutable std::mutex mutex;
    std::vector<Refusal> pending;
    std::size_t refused = 0;

    // The status a command gets instead of its answer, when a refusal takes it.
    std::optional<std::uint32_t> take(const SimRequest& request) {
        std::lock_guard lock(mutex);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->msg_type != request.header.msg_type || it->opcode != request.header.opcode) continue;
            // The first matching entry decides alone, even while it only skips. With skip 1 and
            // times 2, the first match is answered, the next two are refused and the entry is then
            // erased.
            if (it->skip > 0) {
                --it->skip;
                return std::nullopt;
            }
            const std::uint32_t status = it->status;
            // Erasing invalidates `it`, hence the status copied beforehand and the immediate
            // return.
            if (--it->times == 0) pending.erase(it);
            ++refused;
            return status;
        }
        return std::nullopt;
    }
};

CommandRefusals::CommandRefusals() : state_(std::make_shared<State>()) {}
CommandRefusals::~CommandRefusals() = default;

void CommandRefusals::refuse(Refusal refusal) {
    // A zero would wrap around at the decrement in take and refuse almost without end.
    if (refusal.times == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(refusal);
}

void CommandRefusals::clear() {
    std::lock_guard lock(state_->mutex);
    state_->pending.clear();
}

std::size_t CommandRefusals::refused() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
}

RequestLayer CommandRefusals::around(RequestLayer inner) const {
    return [state = state_, inner = std::move(inner)](const SimRequest& request, const Handler& next) {
        const Handler refusing = [&state, &next](const SimRequest& command) -> std::optional<SimReply> {
            if (auto status = state->take(command)) return SimReply::with_status(*status);
            return next(command);
        };
        return inner(request, refusing);
    };
}

}  // namespace velmora::sim
