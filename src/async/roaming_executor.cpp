/*
 * Runs operations one after another, like a strand, on whichever worker of a ring the shared
 * state's index names when a turn is posted. The atomic word `incoming` is the whole protocol: it
 * holds the idle mark, the mark of a turn under way, the shut-down mark, or the newest operation
 * of a linked chain. enqueue() either takes an idle executor, after which start_turn() must
 * follow, or links the operation for a later turn. RoamTurn drains `ready`, a plain queue that
 * belongs to whoever holds the turn, then goes idle or posts a successor. Executors and turns
 * share the state by reference count.
 */
#include "async/roaming_executor.hpp"

#include <boost/asio/query.hpp>

#include "async/caller_loop.hpp"
#include "async/context_executor.hpp"
#include "async/spare_block.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async {

namespace asio = boost::asio;

namespace detail {

// One word, which an any_io_executor holds without a heap block.
static_assert(sizeof(RoamingExecutor) == sizeof(void*));

namespace {
// Acquire-release lets the last holder see the writes of the others before it deletes the state.
void release_state(RoamState* s) noexcept {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

// The three marks are not operations and must not be followed as pointers.
bool is_chain(RoamOp* head) noexcept {
    return head != RoamState::kIdle && head != RoamState::turn() && head != RoamState::shut_down();
}

// Appends a chain taken from `incoming` to `queue` in the order its operations came.
void append_in_order(RoamOp* latest, asio::detail::op_queue<RoamOp>& queue) noexcept {
    // Each arrival is linked in front, so A, B, C come as C, B, A, ending at the turn mark. The
    // first loop relinks them as A, B, C, ending at null; the second queues them in that order.
    RoamOp* oldest_first = nullptr;
    while (latest != RoamState::turn()) {
        RoamOp* const next = asio::detail::op_queue_access::next(latest);
        asio::detail::op_queue_access::next(latest, oldest_first);
        oldest_first = latest;
        latest = next;
    }
    while (oldest_first != nullptr) {
        RoamOp* const next = asio::detail::op_queue_access::next(oldest_first);
        asio::detail::op_queue_access::next(oldest_first, static_cast<RoamOp*>(nullptr));
        queue.push(oldest_first);
        oldest_first = next;
    }
}
}  // namespace

void* RoamState::operator new(std::size_t size) {
    if (size == sizeof(RoamState)) return SpareBlockAllocator<RoamState>().allocate(1);
    return ::operator new(size);
}

// Must test the size as operator new does, so that each block returns to the allocator it came
// from.
void RoamState::operator delete(void* p, std::size_t size) noexcept {
    if (size == sizeof(RoamState)) {
        SpareBlockAllocator<RoamState>().deallocate(static_cast<RoamState*>(p), 1);
        return;
    }
    ::operator delete(p, size);
}

RoamState::~RoamState() {
    // A state is destroyed only with no turn under way; a chain left here is destroyed unrun.
    RoamOp* head = incoming.load(std::memory_order_acquire);
    // Moved into `ready`, whose destructor destroys the operations it still holds.
    if (is_chain(head)) append_in_order(head, ready);
}

// One turn of a roaming executor on a worker: runs what is ready, then hands the next turn
// on when more came meanwhile (also when a step threw). A turn destroyed unrun (its worker
// has shut down) destroys what is queued, which would otherwise keep the state alive.
class RoamTurn {
public:
    explicit RoamTurn(RoamState* s) noexcept : s_(s) { s_->refs.fetch_add(1, std::memory_order_relaxed); }
    // `ran_` is not carried over: a successor starts as unrun, so it still abandons the queue if
    // its worker destroys it.
    RoamTurn(RoamTurn&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    RoamTurn& operator=(RoamTurn&&) = delete;
    ~RoamTurn() {
        if (s_ == nullptr) return;
        // Abandons before releasing, since the release may delete the state.
        if (!ran_) abandon();
        release_state(s_);
    }

    void operator()() {
        ran_ = true;
        RoamState* const s = s_;
        const asio::detail::call_stack<RoamState>::context in_turn(s);
        // Works from a destructor so that a step that throws cannot leave the executor marked busy
        // with no turn to come.
        struct HandOn {
            RoamTurn& turn;
            ~HandOn() {
                RoamState* const st = turn.s_;
                // After a throw `ready` may still hold operations, and going idle would strand
                // them. Once the exchange to idle succeeds, another thread may own `ready`, so it
                // is not touched again.
                if (st->ready.empty()) {
                    RoamOp* expected = RoamState::turn();
                    // Nothing came meanwhile: the executor is idle again.
                    if (st->incoming.compare_exchange_strong(expected, RoamState::kIdle, std::memory_order_acq_rel,
                                                             std::memory_order_acquire))
                        return;
                }
                // Takes the chain and leaves the turn mark, so later arrivals start a new chain.
                // Leftovers in `ready` stay ahead of what came since.
                RoamOp* const came = st->incoming.exchange(RoamState::turn(), std::memory_order_acq_rel);
                if (is_chain(came)) append_in_order(came, st->ready);
                // Read afresh for each turn: a changed index moves the executor between turns, not
                // within one.
                const std::size_t index = st->index.load(std::memory_order_relaxed);
                RoamingExecutor::execute_on(st->ring->at(index), true, RoamTurn(std::move(turn)));
            }
        } hand_on{*this};
        const boost::system::error_code ec;
        while (RoamOp* op = s->ready.front()) {
            // Popped first, because completing an operation may free it. Operations enqueued
            // meanwhile gather in `incoming` and wait for the next turn.
            s->ready.pop();
            op->complete(s, ec, 0);
        }
    }

private:
    void abandon() noexcept {
        asio::detail::op_queue<RoamOp> dropped;
        dropped.push(s_->ready);
        // The shut-down mark goes in before `dropped` is destroyed at the end of the scope, so an
        // operation whose destruction enqueues another finds the mark and has that one destroyed
        // too.
        RoamOp* const came = s_->incoming.exchange(RoamState::shut_down(), std::memory_order_acq_rel);
        if (is_chain(came)) append_in_order(came, dropped);
    }

    RoamState* s_;
    bool ran_ = false;
};

// Takes ownership of `op` in every case. True means the caller now holds the turn and must start
// it; false means a turn under way will see to the operation, or that it was destroyed.
bool RoamingExecutor::enqueue(RoamOp* op) const noexcept {
    RoamState* const s = state();
    RoamOp* head = s->incoming.load(std::memory_order_acquire);
    for (;;) {
        if (head == RoamState::shut_down()) {
            op->destroy();
            return false;
        }
        if (head == RoamState::kIdle) {
            if (s->incoming.compare_exchange_weak(head, RoamState::turn(), std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
                // No lock is needed: winning the exchange from idle gives this thread `ready`, and
                // other threads now only link into `incoming`.
                s->ready.push(op);
                return true;
            }
            continue;
        }
        // The first arrival links to the turn mark, which ends the chain; a later one links to the
        // operation before it. The release below publishes the link to the turn that takes the
        // chain.
        asio::detail::op_queue_access::next(op, head);
        if (s->incoming.compare_exchange_weak(head, op, std::memory_order_release, std::memory_order_acquire))
            return false;
    }
}

// The turn holds its own reference, so the state outlives this executor until the turn has run or
// been destroyed.
void RoamingExecutor::start_turn(bool never) const {
    RoamState* const s = state();
    execute_on(s->ring->at(s->index.load(std::memory_order_relaxed)), never, RoamTurn(s));
}

RoamingExecutor::RoamingExecutor(std::shared_ptr<WorkerRing> ring, std::size_t index)
    : bits_(reinterpret_cast<std::uintptr_t>(new RoamState(std::move(ring), index))) {}

RoamingExecutor& RoamingExecutor::operator=(const RoamingExecutor& o) noexcept {
    if (this != &o) {
        if (o.bits_ != 0) o.state()->refs.fetch_add(1, std::memory_order_relaxed);
        release();
        bits_ = o.bits_;
    }
    return *this;
}

RoamingExecutor& RoamingExecutor::operator=(RoamingExecutor&& o) noexcept {
    if (this != &o) {
        release();
        bits_ = std::exchange(o.bits_, 0);
    }
    return *this;
}

// Leaves `bits_` unchanged, so the assignments overwrite it at once; otherwise the same reference
// would be dropped twice.
void RoamingExecutor::release() noexcept {
    if (bits_ != 0) release_state(state());
}

asio::any_io_executor RoamingExecutor::current() const noexcept { return state()->ring->at(index()); }

// Answers for the worker at the index now; a kept answer goes stale when the index changes.
asio::execution_context& RoamingExecutor::query(asio::execution::context_t) const noexcept {
    return asio::query(state()->ring->at(index()), asio::execution::context);
}

// Looks through any depth of log-context wrappers; null when no roaming executor is inside. The
// pointer is borrowed from `ex`.
const RoamingExecutor* roaming_of(const asio::any_io_executor& ex) noexcept {
    if (const auto* wrapped = ex.target<LogContextExecutor>()) return roaming_of(wrapped->inner());
    return ex.target<RoamingExecutor>();
}

}  // namespace detail

// Each call makes a new state: two strands made with the same ring and index do not order their
// work against each other, while copies of one do.
asio::any_io_executor make_roaming_strand(std::shared_ptr<WorkerRing> ring, std::size_t index) {
    return detail::RoamingExecutor(std::move(ring), index);
}

}  // namespace velmora::async
