#pragma once
// A caller's own event loop: the thread that waits for a coroutine runs the coroutine
// itself, resuming it on each completion that comes back, instead of handing it to a
// worker and sleeping until a worker is done with it.
//
//   CallerLoop loop(runtime_executor);
//   co_spawn(loop.executor(), op(), [&](std::exception_ptr e, T v) { ...; loop.stop(); });
//   loop.run();
//
// The loop's executor belongs to the runtime's execution context: a timer or socket made
// with it is driven by the runtime's workers and only its completions come back to the
// loop, and a task spawned with it (task.hpp) runs on the runtime; on which worker is the
// ring's rule (worker_ring.hpp), which the loop's place there (LoopPlace) follows. Without
// a ring, on the runtime executor the loop was given.
// What must outlive the wait (a socket kept by a connection, a long-lived task) is
// bound to runtime_executor(ex) instead: the loop ends with the wait, and whatever is
// handed to it afterwards is destroyed without being run.
//
// A loop made to lend (LoopLending::ToBusySocket) may hand its coroutine over to the worker
// of a socket that is busy with other callers' requests (worker_ring.hpp says when): from
// the end of that turn to the coroutine's end its items run there, one at a time, and the
// loop's thread only waits for the end. On a busy socket the worker is awake for the
// socket anyway, and the coroutine's steps then run beside its answers, in one warm thread,
// instead of waking the caller's thread for each answer. While that socket stays busy, the
// thread's next such loop is handed over before its first step.
// The loops lent to one worker are served first come, first served: a loop woken there
// queues its drain on the worker behind those queued before it, and one woken in place runs
// in the order the wakes came. A ready loop so waits only for the loops ready before it,
// each until it waits again, however many callers share the worker.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "async/kept_block.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async {

// Whether a loop may hand its coroutine to the worker of a busy socket it sends on. Only
// for coroutines whose every step is fit for a worker: none blocks its thread.
enum class LoopLending : bool { Never, ToBusySocket };

namespace detail {

// The queue of one loop, shared by its executors: a completion may still hold one after
// the loop has ended.
class CallerQueue : public std::enable_shared_from_this<CallerQueue> {
public:
    // Made on the thread that completes (a worker), freed on the loop's: both threads' Asio
    // thread infos keep the block for reuse, as they do a handler's.
    struct Item {
        static void* operator new(std::size_t size) {
            using Info = boost::asio::detail::thread_info_base;
            return Info::allocate(Info::default_tag(), boost::asio::detail::thread_context::top_of_thread_call_stack(), size);
        }
        static void operator delete(void* p, std::size_t size) noexcept {
            using Info = boost::asio::detail::thread_info_base;
            Info::deallocate(Info::default_tag(), boost::asio::detail::thread_context::top_of_thread_call_stack(), p, size);
        }
        virtual ~Item() = default;
        virtual void run() = 0;
        Item* next = nullptr;
    };

    CallerQueue(boost::asio::any_io_executor runtime, LoopLending lending);
    CallerQueue(const CallerQueue&) = delete;
    CallerQueue& operator=(const CallerQueue&) = delete;
    ~CallerQueue();

    // From any thread. After close() the item is destroyed at once, unrun.
    void push(Item* item) noexcept;
    // As push(), from the end of a scope whose wakes run in place (ResumeInPlace): a loop lent
    // to the worker this thread runs has what came run here at once, not queued behind the
    // worker's next look at its sockets, unless a drain of it is under way or queued already.
    // The caller keeps the queue alive until this returns.
    void push_in_place(Item* item) noexcept;
    // Room for one item of `size` bytes, kept with the queue, or null when it is taken or too
    // small: most loops are handed one completion at a time, and an item's block, made on the
    // thread that completes and freed on the loop's, would otherwise rarely be a recycled one.
    // An item made there is destroyed by dispose().
    [[nodiscard]] void* kept_room(std::size_t size) noexcept { return room_.take(size); }
    // Destroys an item, made in the kept room or on its own.
    void dispose(Item* item) noexcept;
    // Runs `start` (when given), then the items on this thread until `stop` is set by one of
    // them, then the items already queued; then closes. When an item lends the loop, the rest
    // run on the worker it was lent to, and this thread waits for them to end (an exception
    // one of them threw is thrown here). A loop that lends runs even `start` and its first
    // item there while the worker its thread's last such loop was lent to has a busy socket
    // (WorkerRing::lent_worker_still_busy): what they make is then made and freed on that worker.
    // `own_info`: the Asio thread info the loop's thread waits with (null when none); while
    // lent, the items run with it on top of the worker's call stack, so that the frames and
    // handlers they make and free there are kept in it for the loop's next ones.
    void run(const bool& stop, void (*start)(void*), void* start_arg,
             boost::asio::detail::thread_info_base* own_info);
    // From an item this thread runs now: the items after it run on worker `index` of the
    // loop's ring, until the loop ends. False, with nothing changed, when the loop does not
    // lend, is lent already, or has no ring.
    [[nodiscard]] bool lend_to(std::size_t index) noexcept;
    // Destroys what is queued and refuses what comes later.
    void close() noexcept;

    // Where a task spawned from the loop goes (LoopPlace). From any thread.
    [[nodiscard]] boost::asio::any_io_executor spawn_target() const noexcept { return place_.spawn_target(runtime); }
    // On the loop's thread when it ends. Once.
    void leave() noexcept { place_.leave(); }
    // The ring `runtime` is a worker of; null when none.
    [[nodiscard]] const std::shared_ptr<WorkerRing>& ring() const noexcept { return place_.ring(); }

    const boost::asio::any_io_executor runtime;
    boost::asio::execution_context& context;

private:
    static constexpr std::size_t kNotLent = static_cast<std::size_t>(-1);

    // Pushes `item`; true when the loop is lent and its drain is now this push's to start.
    [[nodiscard]] bool push_lent(Item* item) noexcept;
    // What was pushed, oldest first; with `wait`, sleeps until something is.
    Item* take_all(bool wait) noexcept;
    // Runs `item` and disposes of it. When it throws, `rest` (what its batch holds after it)
    // is destroyed unrun, the queue closed, and the exception given back.
    [[nodiscard]] std::exception_ptr run_item(Item* item, Item* rest) noexcept;
    // Runs the items of a batch in order; false when one threw (run_item), the exception
    // then kept for the loop's thread.
    bool run_batch(Item* batch) noexcept;
    // The loop's thread: hands `rest` (the turn's items not run yet) and what comes later
    // to the worker it is lent to, then waits there for the end.
    void hand_over(Item* rest, const bool& stop);
    // On the worker a lent loop was lent to: runs what has come, one hand-over at a time.
    void drain() noexcept;
    // drain()'s items, with the loop's thread info entered; true once the loop has ended.
    bool drain_items() noexcept;
    void post_drain();
    void end_lent() noexcept;

    // Pushed items, newest first, linked through `next`; kClosed once closed. A push is one
    // compare-and-swap and the loop takes them all with one exchange: a completion never
    // waits for the loop's thread, nor the loop for a completion, on a lock.
    std::atomic<Item*> pushed_{nullptr};
    // 1 while the loop's thread is about to sleep or sleeps on it (a futex word): the push
    // that finds it so clears it and wakes the thread.
    std::atomic<std::uint32_t> sleeping_{0};
    LoopPlace place_;
    KeptRoom<64> room_;
    // The queued drain's operation: one is queued at a time, and it holds the queue.
    static constexpr std::size_t kDrainRoom = 96;
    KeptRoom<kDrainRoom> drain_room_;
    struct Drain;

    const bool lends_;
    // The worker asked for by an item of the running turn: written on the loop's thread
    // before lent_ is set, read by pushes once they see it set.
    std::size_t lend_index_ = kNotLent;
    // Once lent: pushes hand a drain to that worker unless one is under way or queued
    // (drain_queued_), and the drains run the items, one drain at a time.
    std::atomic<bool> lent_{false};
    std::atomic<bool> drain_queued_{false};
    // The rest of the turn that lent the loop, run by the first drain before anything else.
    Item* carried_ = nullptr;
    const bool* stop_ = nullptr;
    boost::asio::detail::thread_info_base* own_info_ = nullptr;
    bool draining_ = false;
    std::exception_ptr failure_;
    // 1 once a lent loop's items have all run and the queue is closed (a futex word).
    std::atomic<std::uint32_t> ended_{0};
};

// The queue whose items the calling thread runs now; null when none.
[[nodiscard]] const CallerQueue* running_queue() noexcept;

template <class F>
struct CallerItem final : CallerQueue::Item {
    template <class G>
    explicit CallerItem(G&& g) noexcept(std::is_nothrow_constructible_v<F, G&&>) : f(std::forward<G>(g)) {}
    void run() override { std::move(f)(); }
    F f;
};

// An item of `queue` that runs `f`: in its kept room when free, else on its own.
template <class F>
[[nodiscard]] CallerQueue::Item* make_item(CallerQueue& queue, F&& f) {
    using Item = CallerItem<std::decay_t<F>>;
    // Only what is made without a throw goes in the kept room, which is then never left taken.
    if constexpr (std::is_nothrow_constructible_v<std::decay_t<F>, F&&> && alignof(Item) <= alignof(std::max_align_t)) {
        if (void* room = queue.kept_room(sizeof(Item))) return ::new (room) Item(std::forward<F>(f));
    }
    return new Item(std::forward<F>(f));
}

}  // namespace detail

// Runs what it is given on the loop's thread, always later (never inline).
class CallerExecutor {
public:
    explicit CallerExecutor(std::shared_ptr<detail::CallerQueue> queue) noexcept : queue_(std::move(queue)) {}

    template <class F>
    void execute(F&& f) const {
        queue_->push(detail::make_item(*queue_, std::forward<F>(f)));
    }
    // See CallerQueue::push_in_place.
    template <class F>
    void execute_in_place(F&& f) const {
        queue_->push_in_place(detail::make_item(*queue_, std::forward<F>(f)));
    }

    [[nodiscard]] boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return queue_->context;
    }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    [[nodiscard]] CallerExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    // The runtime executor the loop serves.
    [[nodiscard]] const boost::asio::any_io_executor& runtime() const noexcept { return queue_->runtime; }
    // The runtime executor a task spawned from the loop runs on.
    [[nodiscard]] boost::asio::any_io_executor spawn_target() const noexcept { return queue_->spawn_target(); }
    // The ring the runtime executor is a worker of; null when none.
    [[nodiscard]] const std::shared_ptr<WorkerRing>& ring() const noexcept { return queue_->ring(); }

    [[nodiscard]] bool serves(const detail::CallerQueue& queue) const noexcept { return queue_.get() == &queue; }
    // See CallerQueue::lend_to.
    [[nodiscard]] bool lend_to(std::size_t index) const noexcept { return queue_->lend_to(index); }

    friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ == b.queue_; }
    friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return !(a == b); }

private:
    std::shared_ptr<detail::CallerQueue> queue_;
};

// Runs what it is given at once, on the thread that hands it over. Only for what the
// loop's own coroutine hands over as it ends (the completion handler of the co_spawn that
// started it): the handler then runs in that turn, instead of in one more turn of the loop.
class CallerInlineExecutor {
public:
    explicit CallerInlineExecutor(boost::asio::execution_context& context) noexcept : context_(&context) {}

    template <class F>
    void execute(F&& f) const {
        std::forward<F>(f)();
    }

    [[nodiscard]] boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return *context_;
    }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.always;
    }

    friend bool operator==(const CallerInlineExecutor& a, const CallerInlineExecutor& b) noexcept {
        return a.context_ == b.context_;
    }
    friend bool operator!=(const CallerInlineExecutor& a, const CallerInlineExecutor& b) noexcept { return !(a == b); }

private:
    boost::asio::execution_context* context_;
};

class CallerLoop {
public:
    // `runtime`: where the loop's coroutines' timers and sockets run, and what they spawn
    // until a completion comes from a worker of its ring.
    explicit CallerLoop(boost::asio::any_io_executor runtime, LoopLending lending = LoopLending::Never);
    CallerLoop(const CallerLoop&) = delete;
    CallerLoop& operator=(const CallerLoop&) = delete;
    // Destroys what is still queued.
    ~CallerLoop();

    [[nodiscard]] boost::asio::any_io_executor executor() const;
    // Where the completion handler of the coroutine started on executor() may run: at once,
    // on the loop's thread, in the coroutine's last turn.
    [[nodiscard]] CallerInlineExecutor completion_executor() const noexcept {
        return CallerInlineExecutor(queue_->context);
    }
    // Runs the loop on this thread until stop() (called by something the loop runs); the
    // calling thread counts as a caller's loop meanwhile. Runs once.
    void run();
    // As run(), once `start` (which hands the loop its work, e.g. a co_spawn onto executor())
    // has run inside the wait: on this thread, or on the worker of a loop lent before its
    // first step. The memory it takes is then reused as the loop's own is.
    template <class Start>
    void run(Start&& start) {
        run_after(&invoke<std::remove_reference_t<Start>>, &start);
    }
    void stop() noexcept { stop_ = true; }

private:
    template <class Start>
    static void invoke(void* start) {
        (*static_cast<Start*>(start))();
    }
    void run_after(void (*start)(void*), void* arg);

    std::shared_ptr<detail::CallerQueue> queue_;
    bool stop_ = false;
};

// Whether the calling thread is running `ex`'s loop now: a start given to hold_start()
// then waits until the loop has run what it holds, so that a task it hands to a worker
// starts with what the caller gives it meanwhile, in one wake of that worker.
[[nodiscard]] bool holds_starts_for(const boost::asio::any_io_executor& ex) noexcept;
// Only where holds_starts_for() said so.
void hold_start(std::move_only_function<void()> start);

// Runs `launch` on `worker`. From a start the loop holds, the launches its turn's starts
// hand one worker go over together once they have all run, in one hand-over that wakes
// that worker once; elsewhere at once, on their own.
void launch_on(const boost::asio::any_io_executor& worker, std::move_only_function<void()> launch);

// The caller's loop executor `ex` is, bare or under a log context; null otherwise. It
// points into `ex`, so it lives as long as `ex` does.
[[nodiscard]] const CallerExecutor* caller_executor_of(const boost::asio::any_io_executor& ex) noexcept;

// Whether the calling thread is running a caller's loop.
[[nodiscard]] bool in_caller_loop() noexcept;

// The runtime executor behind `ex`: the one its caller's loop serves when `ex` is (or
// wraps) a caller's executor, else `ex` itself.
[[nodiscard]] boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex);

}  // namespace velmora::async
