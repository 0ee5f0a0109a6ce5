#pragma once
// The executor of a task that a caller's loop spawns: it runs the task's steps one at a time
// (it is the task's strand) on one worker of the ring, and the task may be moved to another
// worker (when, is worker_ring.hpp's rule: to the one that serves the connection it is
// about to use, so that the socket's completions resume it on the thread that read them
// instead of waking a second worker).
//
// The queue, the worker it goes to and the count of the executor's copies share one block,
// and an executor is one word: a copy fits inside an any_io_executor and counts once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/executor_op.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>

namespace velmora::async {

class WorkerRing;

namespace detail {

using RoamOp = boost::asio::detail::scheduler_operation;

// Shared by the copies of one task's executor; counted by hand so that an executor is one
// pointer.
struct alignas(8) RoamState {
    RoamState(std::shared_ptr<WorkerRing> r, std::size_t i) : ring(std::move(r)), index(i) {}
    RoamState(const RoamState&) = delete;
    RoamState& operator=(const RoamState&) = delete;
    ~RoamState();
    // One made for each task a caller's loop spawns: the block of the last one freed is
    // kept for the next (spare_block.hpp).
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
    const std::shared_ptr<WorkerRing> ring;
    std::atomic<std::size_t> index;
    std::atomic<long> refs{1};
    // kIdle: no turn is handed to a worker or running. turn(): one is, and nothing came
    // meanwhile. shut_down(): a turn was destroyed unrun (its worker is gone), and what comes
    // later is destroyed at once, unrun. Else what came meanwhile, the latest first, linked
    // through the operations themselves: handing a step on takes no lock.
    static constexpr RoamOp* kIdle = nullptr;
    static RoamOp* turn() noexcept { return reinterpret_cast<RoamOp*>(std::uintptr_t{1}); }
    static RoamOp* shut_down() noexcept { return reinterpret_cast<RoamOp*>(std::uintptr_t{2}); }
    std::atomic<RoamOp*> incoming{kIdle};
    // What the running turn runs; touched only by that turn. Destroyed unrun with the state.
    boost::asio::detail::op_queue<RoamOp> ready;
};

class RoamingExecutor {
public:
    RoamingExecutor(std::shared_ptr<WorkerRing> ring, std::size_t index);
    // Asio copies and moves a task's executor several times a step (its handlers, their work
    // guards, each property asked for): these stay inline, and a moved-from one, which holds
    // nothing, is destroyed without a call.
    RoamingExecutor(const RoamingExecutor& o) noexcept : bits_(o.bits_) {
        if (bits_ != 0) state()->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // A moved-from executor holds nothing: it may only be destroyed or assigned to, which is
    // all an any_io_executor does with one (it destroys the source of a move at once).
    RoamingExecutor(RoamingExecutor&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
    RoamingExecutor& operator=(const RoamingExecutor& o) noexcept;
    RoamingExecutor& operator=(RoamingExecutor&& o) noexcept;
    ~RoamingExecutor() {
        if (bits_ != 0) release();
    }

    // The worker it hands steps to now.
    [[nodiscard]] boost::asio::any_io_executor current() const noexcept;
    [[nodiscard]] std::size_t index() const noexcept { return state()->index.load(std::memory_order_relaxed); }
    // Later steps go to worker `index` of the ring.
    void move_to(std::size_t index) const noexcept { state()->index.store(index, std::memory_order_relaxed); }
    [[nodiscard]] const WorkerRing& ring() const noexcept { return *state()->ring; }

    // Runs `f` after what is queued, never beside it; at once (inline) when this thread runs
    // the executor's turn now and the executor may block.
    template <class F>
    void execute(F&& f) const {
        using Function = std::decay_t<F>;
        if (!never() && running_in_this_thread()) {
            Function now(std::forward<F>(f));
            std::move(now)();
            return;
        }
        using Op = boost::asio::detail::executor_op<Function, boost::asio::recycling_allocator<void>, RoamOp>;
        const boost::asio::recycling_allocator<void> alloc;
        typename Op::ptr p = {boost::asio::detail::addressof(alloc), Op::ptr::allocate(alloc), nullptr};
        p.p = new (p.v) Op(std::forward<F>(f), alloc);
        RoamOp* op = p.p;
        p.v = p.p = nullptr;
        if (enqueue(op)) start_turn(never());
    }

    // Whether this thread runs a turn of this executor (of any of its copies) now.
    [[nodiscard]] bool running_in_this_thread() const noexcept {
        return boost::asio::detail::call_stack<RoamState>::contains(state()) != nullptr;
    }

    [[nodiscard]] boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
    [[nodiscard]] boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        return never() ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                       : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
    }
    [[nodiscard]] RoamingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return with_never(true);
    }
    [[nodiscard]] RoamingExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
        return with_never(false);
    }

    friend bool operator==(const RoamingExecutor& a, const RoamingExecutor& b) noexcept { return a.bits_ == b.bits_; }
    friend bool operator!=(const RoamingExecutor& a, const RoamingExecutor& b) noexcept { return !(a == b); }

private:
    using IoExecutor = boost::asio::io_context::executor_type;

    // A worker's own executor type is called directly: no step is type-erased on the way.
    template <class F>
    static void execute_on(const boost::asio::any_io_executor& target, bool never, F&& f) {
        if (const auto* io = target.target<IoExecutor>()) {
            if (never) {
                boost::asio::require(*io, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
            } else {
                io->execute(std::forward<F>(f));
            }
        } else if (never) {
            boost::asio::require(target, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
        } else {
            target.execute(std::forward<F>(f));
        }
    }
    // Queues `op`; true when no turn is under way, so the caller must start one.
    [[nodiscard]] bool enqueue(RoamOp* op) const noexcept;
    // Hands a turn to the current worker.
    void start_turn(bool never) const;
    friend class RoamTurn;

    [[nodiscard]] RoamState* state() const noexcept { return reinterpret_cast<RoamState*>(bits_ & ~kNever); }
    [[nodiscard]] bool never() const noexcept { return (bits_ & kNever) != 0; }
    [[nodiscard]] RoamingExecutor with_never(bool never) const noexcept {
        RoamingExecutor out(*this);
        out.bits_ = (bits_ & ~kNever) | (never ? kNever : 0);
        return out;
    }
    void release() noexcept;

    // The state's address with the blocking.never flag in its lowest bit: one word.
    static constexpr std::uintptr_t kNever = 1;
    std::uintptr_t bits_;
};

// The roaming executor `ex` is, bare or under a log context; null when it is none. It
// lives inside `ex`: no copy, so no count on its state is taken.
[[nodiscard]] const RoamingExecutor* roaming_of(const boost::asio::any_io_executor& ex) noexcept;

}  // namespace detail

// A roaming executor (a task's strand) that starts on worker `index` of `ring`.
[[nodiscard]] boost::asio::any_io_executor make_roaming_strand(std::shared_ptr<WorkerRing> ring, std::size_t index);

}  // namespace velmora::async
