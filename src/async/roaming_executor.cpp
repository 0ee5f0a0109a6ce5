#include "async/roaming_executor.hpp"

#include <boost/asio/query.hpp>

#include "async/caller_loop.hpp"
#include "async/context_executor.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async {

namespace asio = boost::asio;

namespace detail {

// One word, which an any_io_executor holds without a heap block.
static_assert(sizeof(RoamingExecutor) == sizeof(void*));

namespace {
void release_state(RoamState* s) noexcept {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}
}  // namespace

// One turn of a roaming executor on a worker: runs what is ready, then hands the next turn
// on when more came meanwhile (also when a step threw). A turn destroyed unrun (its worker
// has shut down) destroys what is queued, which would otherwise keep the state alive.
class RoamTurn {
public:
    explicit RoamTurn(RoamState* s) noexcept : s_(s) { s_->refs.fetch_add(1, std::memory_order_relaxed); }
    RoamTurn(RoamTurn&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    RoamTurn& operator=(RoamTurn&&) = delete;
    ~RoamTurn() {
        if (s_ == nullptr) return;
        if (!ran_) abandon();
        release_state(s_);
    }

    void operator()() {
        ran_ = true;
        RoamState* const s = s_;
        const asio::detail::call_stack<RoamState>::context in_turn(s);
        struct HandOn {
            RoamTurn& turn;
            ~HandOn() {
                RoamState* const st = turn.s_;
                bool more = false;
                {
                    std::lock_guard lock(st->mutex);
                    st->ready.push(st->waiting);
                    more = st->locked = !st->ready.empty();
                }
                if (!more) return;
                const std::size_t index = st->index.load(std::memory_order_relaxed);
                RoamingExecutor::execute_on(st->ring->at(index), true, RoamTurn(std::move(turn)));
            }
        } hand_on{*this};
        const boost::system::error_code ec;
        while (RoamOp* op = s->ready.front()) {
            s->ready.pop();
            op->complete(s, ec, 0);
        }
    }

private:
    void abandon() noexcept {
        asio::detail::op_queue<RoamOp> dropped;
        {
            std::lock_guard lock(s_->mutex);
            s_->shut_down = true;
            dropped.push(s_->ready);
            dropped.push(s_->waiting);
        }
    }

    RoamState* s_;
    bool ran_ = false;
};

bool RoamingExecutor::enqueue(RoamOp* op) const noexcept {
    RoamState* const s = state();
    std::unique_lock lock(s->mutex);
    if (s->shut_down) {
        lock.unlock();
        op->destroy();
        return false;
    }
    if (s->locked) {
        s->waiting.push(op);
        return false;
    }
    s->locked = true;
    lock.unlock();
    s->ready.push(op);
    return true;
}

void RoamingExecutor::start_turn(bool never) const {
    RoamState* const s = state();
    execute_on(s->ring->at(s->index.load(std::memory_order_relaxed)), never, RoamTurn(s));
}

RoamingExecutor::RoamingExecutor(std::shared_ptr<WorkerRing> ring, std::size_t index)
    : bits_(reinterpret_cast<std::uintptr_t>(new RoamState(std::move(ring), index))) {}

RoamingExecutor::RoamingExecutor(const RoamingExecutor& o) noexcept : bits_(o.bits_) {
    if (bits_ != 0) state()->refs.fetch_add(1, std::memory_order_relaxed);
}

// A moved-from executor holds nothing: it may only be destroyed or assigned to, which is
// all an any_io_executor does with one (it destroys the source of a move at once).
RoamingExecutor::RoamingExecutor(RoamingExecutor&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}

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

RoamingExecutor::~RoamingExecutor() { release(); }

void RoamingExecutor::release() noexcept {
    if (bits_ != 0) release_state(state());
}

asio::any_io_executor RoamingExecutor::current() const noexcept { return state()->ring->at(index()); }

asio::execution_context& RoamingExecutor::query(asio::execution::context_t) const noexcept {
    return asio::query(state()->ring->at(index()), asio::execution::context);
}

std::optional<RoamingExecutor> roaming_of(const asio::any_io_executor& ex) noexcept {
    if (const auto* wrapped = ex.target<LogContextExecutor>()) return roaming_of(wrapped->inner());
    if (const auto* roaming = ex.target<RoamingExecutor>()) return *roaming;
    return std::nullopt;
}

}  // namespace detail

asio::any_io_executor make_roaming_strand(std::shared_ptr<WorkerRing> ring, std::size_t index) {
    return detail::RoamingExecutor(std::move(ring), index);
}

bool follow_worker(const asio::any_io_executor& ex, const asio::any_io_executor& home) {
    if (note_hand_off(ex, home)) return false;
    const auto roaming = detail::roaming_of(ex);
    if (!roaming) return false;
    const auto index = roaming->ring().index_of(home);
    if (!index || *index == roaming->index()) return false;
    roaming->move_to(*index);
    return true;
}

}  // namespace velmora::async
