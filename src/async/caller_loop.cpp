#include "async/caller_loop.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "async/context_executor.hpp"
#include "async/spare_block.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async {

namespace asio = boost::asio;

namespace {
thread_local bool t_in_caller_loop = false;
// The queue whose items this thread runs now, and the starts they held back.
thread_local const detail::CallerQueue* t_running_queue = nullptr;
thread_local std::vector<std::move_only_function<void()>> t_deferred_starts;

// The launches the held starts hand to workers while they run, in the order they came.
struct Launch {
    asio::any_io_executor worker;
    std::move_only_function<void()> run;
};
thread_local bool t_collecting_launches = false;
thread_local std::vector<Launch> t_launches;

// One hand-over of the launches bound for one worker, run there in their order.
struct LaunchBatch {
    std::vector<std::move_only_function<void()>> launches;
    void operator()() {
        for (auto& launch : launches) std::move(launch)();
    }
};

// The launches for one worker go in one hand-over, in the order they came.
void hand_over_launches() {
    const auto same = [](const Launch& a, const Launch& b) { return b.run && b.worker == a.worker; };
    for (std::size_t i = 0; i < t_launches.size(); ++i) {
        Launch& first = t_launches[i];
        if (!first.run) continue;
        std::size_t n = 0;
        for (std::size_t k = i; k < t_launches.size(); ++k) n += same(first, t_launches[k]) ? 1 : 0;
        if (n == 1) {
            asio::post(first.worker, std::move(first.run));
            continue;
        }
        LaunchBatch batch;
        batch.launches.reserve(n);
        for (std::size_t k = i; k < t_launches.size(); ++k) {
            if (same(first, t_launches[k])) batch.launches.push_back(std::move(t_launches[k].run));
        }
        asio::post(first.worker, std::move(batch));
    }
    t_launches.clear();
}

void start_deferred() noexcept {
    // Most turns hold no start back.
    if (t_deferred_starts.empty()) return;
    // A start may hold back no further start: it runs outside the loop's items.
    const auto* running = std::exchange(t_running_queue, nullptr);
    t_collecting_launches = true;
    for (std::size_t i = 0; i < t_deferred_starts.size(); ++i) std::move(t_deferred_starts[i])();
    t_deferred_starts.clear();
    t_collecting_launches = false;
    hand_over_launches();
    t_running_queue = running;
}

// Asio reuses the memory of coroutine frames and handlers only on a thread inside one of its
// contexts' call stacks, in the thread info on top. The key is no scheduler's, so no
// io_context takes the thread for one of its own: running_in_this_thread, dispatch and the
// schedulers' private queues look up their own key.
class EnteredInfo : asio::detail::thread_context {
public:
    explicit EnteredInfo(asio::detail::thread_info_base* info) {
        if (info) entered_.emplace(static_cast<asio::detail::thread_context*>(this), *info);
    }
    EnteredInfo(const EnteredInfo&) = delete;
    EnteredInfo& operator=(const EnteredInfo&) = delete;

private:
    std::optional<thread_call_stack::context> entered_;
};

// A loop's thread enters one for the wait, with a thread info its ring lends it.
class LoopThreadInfo {
public:
    explicit LoopThreadInfo(const std::shared_ptr<WorkerRing>& ring)
        : ring_(ring.get()), info_(ring ? ring->lend_thread_info() : nullptr) {
        entered_.emplace(info_.get());
    }
    LoopThreadInfo(const LoopThreadInfo&) = delete;
    LoopThreadInfo& operator=(const LoopThreadInfo&) = delete;
    ~LoopThreadInfo() {
        entered_.reset();
        if (info_) ring_->give_back(std::move(info_));
    }
    [[nodiscard]] WorkerRing::ThreadInfo* info() const noexcept { return info_.get(); }

private:
    WorkerRing* const ring_;
    std::unique_ptr<WorkerRing::ThreadInfo> info_;
    std::optional<EnteredInfo> entered_;
};

void destroy_chain(detail::CallerQueue& queue, detail::CallerQueue::Item* item) noexcept {
    while (item) {
        detail::CallerQueue::Item* next = item->next;
        queue.dispose(item);
        item = next;
    }
}

// Marks a closed queue in place of its pushed items; never an item's address.
char g_closed_mark;
detail::CallerQueue::Item* const kClosed = reinterpret_cast<detail::CallerQueue::Item*>(&g_closed_mark);

// The chain of pushed items turned oldest first.
detail::CallerQueue::Item* oldest_first(detail::CallerQueue::Item* newest) noexcept {
    detail::CallerQueue::Item* oldest = nullptr;
    while (newest) {
        detail::CallerQueue::Item* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    return oldest;
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) noexcept { return reinterpret_cast<std::uint32_t*>(&a); }

// Sleeps while the word holds `expected`; may return early (a signal, a wake meant for an
// earlier sleep), so the caller looks again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    (void)::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept {
    (void)::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

namespace detail {

const CallerQueue* running_queue() noexcept { return t_running_queue; }

CallerQueue::CallerQueue(asio::any_io_executor runtime_executor, LoopLending lending)
    : runtime(std::move(runtime_executor)),
      context(asio::query(runtime, asio::execution::context)),
      place_(worker_ring_of(context), runtime),
      lends_(lending == LoopLending::ToBusySocket) {}

CallerQueue::~CallerQueue() {
    destroy_chain(*this, carried_);
    Item* left = pushed_.load(std::memory_order_acquire);
    if (left != kClosed) destroy_chain(*this, left);
}

void CallerQueue::push(Item* item) noexcept {
    if (push_lent(item)) post_drain();
}

void CallerQueue::push_in_place(Item* item) noexcept {
    if (!push_lent(item)) return;
    const auto& ring = place_.ring();
    if (ring && ring->current_index() == lend_index_) {
        // The scope's caller holds a reference to the queue until this returns.
        drain();
        return;
    }
    post_drain();
}

bool CallerQueue::push_lent(Item* item) noexcept {
    place_.note_completion();
    Item* seen = pushed_.load(std::memory_order_relaxed);
    do {
        if (seen == kClosed) {
            // A completion that comes after the wait reaches nobody.
            dispose(item);
            return false;
        }
        item->next = seen;
    } while (!pushed_.compare_exchange_weak(seen, item, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Once lent: a drain, unless one is queued or under way, whose look after it clears its
    // mark then sees this item.
    if (lent_.load(std::memory_order_seq_cst)) return !drain_queued_.exchange(true, std::memory_order_seq_cst);
    // Ordered after the push: either the loop's look after its mark sees the item, or this
    // sees the mark.
    if (sleeping_.load(std::memory_order_seq_cst) != 0 && sleeping_.exchange(0, std::memory_order_seq_cst) != 0)
        futex_wake_one(sleeping_);
    return false;
}

CallerQueue::Item* CallerQueue::take_all(bool wait) noexcept {
    for (;;) {
        Item* taken = pushed_.exchange(nullptr, std::memory_order_acquire);
        if (taken) return oldest_first(taken);
        if (!wait) return nullptr;
        sleeping_.store(1, std::memory_order_seq_cst);
        if (pushed_.load(std::memory_order_seq_cst) == nullptr) futex_wait(sleeping_, 1);
        sleeping_.store(0, std::memory_order_relaxed);
    }
}

void CallerQueue::run(const bool& stop, void (*start)(void*), void* start_arg, asio::detail::thread_info_base* own_info) {
    own_info_ = own_info;
    // Items already queued when the coroutine ends are still run: they finish what it
    // started (a strand's last turn, a frame's release) and touch nothing of the caller's.
    bool draining = false;
    if (const auto busy = (lends_ && ring()) ? ring()->lent_worker_still_busy() : std::nullopt) {
        // Where the thread's last such loop went: the whole coroutine runs beside that busy
        // socket's answers, its first step included. So does its start: the frames and
        // hand-offs a spawn makes would otherwise be made here and freed there, and this
        // thread would take each of them from the heap again.
        lend_index_ = *busy;
        hand_over(start != nullptr ? make_item(*this, [start, start_arg] { start(start_arg); }) : take_all(true), stop);
        return;
    }
    if (start != nullptr) start(start_arg);
    for (;;) {
        Item* batch = take_all(!draining);
        if (!batch && draining) {
            Item* none = nullptr;
            if (pushed_.compare_exchange_strong(none, kClosed, std::memory_order_acq_rel)) {
                if (lends_) forget_lent_worker();
                return;
            }
            continue;  // pushed meanwhile: run it first
        }
        if (batch) place_.begin_turn();
        t_running_queue = this;
        while (batch) {
            Item* item = batch;
            batch = item->next;
            if (const std::exception_ptr failed = run_item(item, batch)) {
                t_running_queue = nullptr;
                start_deferred();
                std::rethrow_exception(failed);
            }
            if (lend_index_ != kNotLent) {
                t_running_queue = nullptr;
                start_deferred();
                hand_over(batch, stop);
                return;
            }
        }
        t_running_queue = nullptr;
        start_deferred();
        if (stop) draining = true;
    }
}

bool CallerQueue::lend_to(std::size_t index) noexcept {
    const auto& ring = place_.ring();
    if (!lends_ || t_running_queue != this || lend_index_ != kNotLent || !ring || index >= ring->size()) return false;
    lend_index_ = index;
    return true;
}

void CallerQueue::hand_over(Item* rest, const bool& stop) {
    remember_lent_worker(*ring(), lend_index_);
    carried_ = rest;
    stop_ = &stop;
    // The first drain is queued before any push can see the loop lent.
    drain_queued_.store(true, std::memory_order_relaxed);
    lent_.store(true, std::memory_order_seq_cst);
    post_drain();
    while (ended_.load(std::memory_order_acquire) == 0) futex_wait(ended_, 0);
    if (failure_) std::rethrow_exception(failure_);
}

// The drain keeps the queue: the loop may be gone by the time it returns.
struct CallerQueue::Drain {
    std::shared_ptr<CallerQueue> queue;
    using allocator_type = RoomAllocator<void, kDrainRoom>;
    [[nodiscard]] allocator_type get_allocator() const noexcept { return allocator_type(&queue->drain_room_); }
    void operator()() const { queue->drain(); }
};

void CallerQueue::post_drain() {
    const asio::any_io_executor& worker = place_.ring()->at(lend_index_);
    // Handed to the worker's own executor, the drain's operation is made in the queue's room:
    // made on the loop's thread and freed on the worker's, it would rarely be a recycled block.
    if (const auto* own = worker.target<asio::io_context::executor_type>()) {
        asio::post(*own, Drain{shared_from_this()});
        return;
    }
    asio::post(worker, Drain{shared_from_this()});
}

std::exception_ptr CallerQueue::run_item(Item* item, Item* rest) noexcept {
    try {
        item->run();
    } catch (...) {
        dispose(item);
        destroy_chain(*this, rest);
        close();
        return std::current_exception();
    }
    dispose(item);
    return nullptr;
}

bool CallerQueue::run_batch(Item* batch) noexcept {
    while (batch) {
        Item* item = batch;
        batch = item->next;
        failure_ = run_item(item, batch);
        if (failure_) return false;
    }
    return true;
}

void CallerQueue::drain() noexcept {
    bool ended = false;
    {
        // The loop's thread does not touch its info while it waits: what the items make and
        // free here is kept there for the loop's next steps and waits, instead of crowding
        // the worker's own few kept blocks and going to the heap each time.
        const EnteredInfo entered(own_info_);
        ended = drain_items();
    }
    // The info is the loop's thread's again from here.
    if (ended) end_lent();
}

bool CallerQueue::drain_items() noexcept {
    for (;;) {
        Item* batch = carried_ != nullptr ? std::exchange(carried_, nullptr) : take_all(false);
        if (batch == nullptr) {
            if (draining_) {
                // As the loop's thread ends: what was queued when the coroutine ended has run.
                Item* none = nullptr;
                if (pushed_.compare_exchange_strong(none, kClosed, std::memory_order_acq_rel)) return true;
                continue;
            }
            drain_queued_.store(false, std::memory_order_seq_cst);
            if (pushed_.load(std::memory_order_seq_cst) == nullptr) return false;
            if (drain_queued_.exchange(true, std::memory_order_seq_cst)) return false;  // a push queued one
            continue;
        }
        if (!run_batch(batch)) return true;
        if (*stop_) draining_ = true;
    }
}

void CallerQueue::end_lent() noexcept {
    // Nothing of the loop is touched after this: its thread may return at once.
    ended_.store(1, std::memory_order_release);
    futex_wake_one(ended_);
}

void CallerQueue::dispose(Item* item) noexcept {
    if (room_.holds(item)) {
        item->~Item();
        room_.give_back();
        return;
    }
    delete item;
}

void CallerQueue::close() noexcept {
    Item* dropped = pushed_.exchange(kClosed, std::memory_order_acq_rel);
    if (dropped != kClosed) destroy_chain(*this, dropped);
}

}  // namespace detail

CallerLoop::CallerLoop(asio::any_io_executor runtime, LoopLending lending)
    : queue_(std::allocate_shared<detail::CallerQueue>(SpareBlockAllocator<detail::CallerQueue>(), std::move(runtime),
                                                       lending)) {}

CallerLoop::~CallerLoop() {
    queue_->close();
    // A loop that never ran gives its worker back here.
    queue_->leave();
}

asio::any_io_executor CallerLoop::executor() const { return CallerExecutor(queue_); }

void CallerLoop::run() {
    run_after(nullptr, nullptr);
}

void CallerLoop::run_after(void (*start)(void*), void* arg) {
    struct Mark {
        detail::CallerQueue& queue;
        bool previous = t_in_caller_loop;
        explicit Mark(detail::CallerQueue& q) : queue(q) { t_in_caller_loop = true; }
        ~Mark() {
            t_in_caller_loop = previous;
            queue.leave();
        }
    } mark(*queue_);
    const LoopThreadInfo entered(queue_->ring());
    queue_->run(stop_, start, arg, entered.info());
}

bool in_caller_loop() noexcept { return t_in_caller_loop; }

const CallerExecutor* caller_executor_of(const asio::any_io_executor& ex) noexcept {
    const auto* wrapped = ex.target<detail::LogContextExecutor>();
    return (wrapped ? wrapped->inner() : ex).target<CallerExecutor>();
}

bool holds_starts_for(const asio::any_io_executor& ex) noexcept {
    const detail::CallerQueue* queue = t_running_queue;
    if (queue == nullptr) return false;
    const auto* caller = caller_executor_of(ex);
    return caller != nullptr && caller->serves(*queue);
}

void hold_start(std::move_only_function<void()> start) { t_deferred_starts.push_back(std::move(start)); }

void launch_on(const asio::any_io_executor& worker, std::move_only_function<void()> launch) {
    if (!t_collecting_launches) {
        asio::post(worker, std::move(launch));
        return;
    }
    t_launches.push_back(Launch{worker, std::move(launch)});
}

asio::any_io_executor runtime_executor(const asio::any_io_executor& ex) {
    if (const auto* caller = ex.target<CallerExecutor>()) return caller->runtime();
    if (const auto* wrapped = ex.target<detail::LogContextExecutor>()) {
        auto inner = runtime_executor(wrapped->inner());
        if (inner != wrapped->inner()) return inner;
        return ex;
    }
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
        const auto& inner = strand->get_inner_executor();
        auto peeled = runtime_executor(inner);
        if (peeled != inner) return peeled;
    }
    return ex;
}

}  // namespace velmora::async
