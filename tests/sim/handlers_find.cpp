/*
 * Answers a find-by-handle request by scanning the store's handles for one whose low 32 bits match
 * the request. Registered handler and test-facing accessors share one state object, whose mutex
 * guards the recorded requests and the status chosen for missing handles.
 */
#include "sim/handlers_find.hpp"

#include <mutex>
#include <utility>

#include "sim/e2e_server.hpp"
#include "sim/handler_wire.hpp"

namespace velmora::sim {

namespace {

namespace find_wire = handler_wire;

// Requests with fewer input bytes than the record size are refused as invalid input.
constexpr std::uint16_t kFindByHandleOpcode = 0xBF;
constexpr std::size_t kFindRecordSize = 20;

// The inputs' bytes of a request, plain or inside an end-to-end record.
std::optional<Bytes> find_request_inputs(const SimRequest& r) {
    const auto p = r.payload();
    if (r.header.e2e_msg == find_wire::kE2eRecord) {
        if (!r.command) return std::nullopt;
        return r.command->data;
    }
    if (p.size() < find_wire::kFixedPart) return std::nullopt;
    // The two counts give the number of descriptors between the fixed part and the input data:
    // with 2 inputs and 1 output, the data begins three descriptors after the fixed part.
    const std::size_t ins = p[1];
    const std::size_t outs = p[2];
    const std::size_t data_start = find_wire::kFixedPart + find_wire::kDescriptor * (ins + outs);
    if (p.size() < data_start) return std::nullopt;
    return Bytes(p.begin() + static_cast<std::ptrdiff_t>(data_start), p.end());
}

}  // namespace

struct FindHandlers::State {
    explicit State(ObjectStore& s) : store(s) {}
    // Held by reference, so the store must outlive every simulator the handler is installed in.
    ObjectStore& store;
    mutable std::mutex mutex;
    std::optional<std::uint32_t> missing_status;  // guarded by mutex
    std::vector<std::uint32_t> requested;         // guarded by mutex

    SimReply find(const SimRequest& r) {
        const auto inputs = find_request_inputs(r);
        if (!inputs || inputs->size() < kFindRecordSize) return find_wire::failure(find_wire::kInvalidInput);
        // Reads eight bytes and drops the upper half: 0x0000000500001234 becomes 0x1234. If
        // several stored handles share these low bits, the first one listed wins.
        const auto low = static_cast<std::uint32_t>(find_wire::be64(*inputs, 0));
        std::optional<std::uint64_t> found;
        for (const std::uint64_t h : store.handles()) {
            if (static_cast<std::uint32_t>(h) == low) {
                found = h;
                break;
            }
        }
        std::optional<std::uint32_t> refusal;
        {
            // Requests too short to read have already returned, so they are not counted. The
            // status is copied out so that the answer is built without the lock.
            std::lock_guard lock(mutex);
            requested.push_back(low);
            refusal = missing_status;
        }
        if (!found && refusal) return find_wire::failure(*refusal);
        Bytes out = find_wire::response_header(find_wire::kOk);
        find_wire::add32(out, found ? 1 : 0);
        find_wire::add32(out, 0);
        if (found) find_wire::add64(out, *found);
        return find_wire::answer(std::move(out));
    }
};

FindHandlers::FindHandlers(ObjectStore& store) : state_(std::make_shared<State>(store)) {}
FindHandlers::~FindHandlers() = default;

void FindHandlers::install(HsmSimulator& hsm) {
    // The handler holds its own share of the state, so it keeps working after this FindHandlers is
    // destroyed.
    hsm.on(find_wire::kMsgLibrary, kFindByHandleOpcode,
           [state = state_](const SimRequest& r) -> std::optional<SimReply> { return state->find(r); });
}

void FindHandlers::answer_missing_with(std::optional<std::uint32_t> status) {
    std::lock_guard lock(state_->mutex);
    state_->missing_status = status;
}

std::size_t FindHandlers::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requested.size();
}

std::vector<std::uint32_t> FindHandlers::requested_handles() const {
    std::lock_guard lock(state_->mutex);
    return state_->requested;
}

}  // namespace velmora::sim
