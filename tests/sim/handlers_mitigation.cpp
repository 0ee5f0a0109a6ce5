/*
 * Answers each mitigation request through a pushed message instead of a direct reply, taking its
 * status from a queue that answer_next fills. The handler and this object share State through a
 * shared_ptr, so an installed handler keeps working after the object is gone. One mutex guards the
 * status queue and the list of received handles.
 */
#include "sim/handlers_mitigation.hpp"

#include <utility>

namespace velmora::sim {

namespace {

constexpr std::size_t kMitigationRecord = 24;

// Reads the first 8 bytes as a little-endian number: 01 02 followed by six zeros gives 0x0201. The
// record must hold at least 8 bytes, which the size check in install ensures.
std::uint64_t record_handle(std::span<const std::uint8_t> record) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < 8; ++i) h |= std::uint64_t{record[i]} << (8 * i);
    return h;
}

}  // namespace

struct MitigationHandlers::State {
    explicit State(std::shared_ptr<UsageLimits> l) : limits(std::move(l)) {}

    std::shared_ptr<UsageLimits> limits;
    mutable std::mutex mutex;
    std::deque<std::uint32_t> statuses;
    std::vector<std::uint64_t> received;
};

MitigationHandlers::MitigationHandlers(std::shared_ptr<UsageLimits> limits)
    : state_(std::make_shared<State>(std::move(limits))) {}
MitigationHandlers::~MitigationHandlers() = default;

void MitigationHandlers::install(HsmSimulator& hsm) {
    // The handler lives inside `hsm`, so the pointer is valid for every call of it.
    hsm.on_message_type(kMitigationRequestType, [state = state_, sim = &hsm](const SimRequest& r) -> std::optional<SimReply> {
        const auto record = r.payload();
        if (record.size() < kMitigationRecord) return SimReply::with_status(kUnhandledCommandStatus);
        const std::uint64_t handle = record_handle(record);
        std::uint32_t status = 0;
        {
            std::lock_guard lock(state->mutex);
            state->received.push_back(handle);
            // With nothing queued the status stays 0, so a mitigation succeeds unless a failure
            // was asked for.
            if (!state->statuses.empty()) {
                status = state->statuses.front();
                state->statuses.pop_front();
            }
        }
        // A queued failure leaves the usage as it was.
        if (status == 0 && state->limits) state->limits->reset(handle);
        SimReply answer = SimReply::ok(Bytes(record.begin(), record.begin() + kMitigationRecord));
        answer.status = status;
        // Answered on the connection the request came on, as an HSM does.
        sim->push_out_of_band_on(r.connection, std::move(answer), kMitigationAnswerType);
        return std::nullopt;
    });
}

void MitigationHandlers::answer_next(std::uint32_t status) {
    std::lock_guard lock(state_->mutex);
    state_->statuses.push_back(status);
}

std::vector<std::uint64_t> MitigationHandlers::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

}  // namespace velmora::sim
