#include "async/wait_queue.hpp"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/recycling_allocator.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/caller_loop.hpp"
#include "async/context_executor.hpp"
#include "async/remembered_services.hpp"
#include "async/resume_in_place.hpp"
#include "async/roaming_executor.hpp"

namespace velmora::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaiterRegistry;

struct Waiter : std::enable_shared_from_this<Waiter> {
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual ~Waiter();
    // Resumes the coroutine; called at most once.
    virtual void resume(error_code ec) = 0;

    // Where the coroutine resumes; tracks work while it waits. A strand over a type-erased
    // executor (a join's or a timeout's) is kept as itself, with the log context it was
    // wrapped in: type-erased, each rebinding of its executor for a post is a heap
    // allocation. A task's strand, over the context's own executor, fits in `executor`.
    std::optional<asio::strand<asio::any_io_executor>> strand;
    std::shared_ptr<const TaskLogContext> log_context;
    asio::any_io_executor executor;  // anything else
    std::weak_ptr<WaitCore> core;
    WaitQueue* queue = nullptr;
    // The queue's links and its reference to this waiter, set while queued.
    Waiter* queue_prev = nullptr;
    Waiter* queue_next = nullptr;
    std::shared_ptr<Waiter> queue_ref;
    std::uint32_t tag = 0;
    bool queued = false;
    // Set and cleared under the registry's lock; read without it only to skip that lock
    // when the waiter is in no registry's list.
    std::atomic<WaiterRegistry*> registry{nullptr};
    // The registry's list of live waiters, guarded by the registry's lock: linked in
    // place, so queueing allocates nothing beyond the waiter itself.
    Waiter* live_prev = nullptr;
    Waiter* live_next = nullptr;
};

template <class Handler>
struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler&& h) : handler(std::move(h)) {}
    void resume(error_code ec) override { std::move(handler)(ec); }
    Handler handler;
};

namespace {

// The registries' locks, chosen by a registry's address, so waiters of different
// contexts rarely share one. The locks outlive every registry: a waiter may take its
// registry's lock while that registry shuts down, and then finds itself taken out.
struct alignas(64) RegistryLock {
    std::mutex mutex;
};

std::mutex& registry_mutex(const WaiterRegistry* registry) {
    static RegistryLock locks[64];
    const auto a = reinterpret_cast<std::uintptr_t>(registry);
    return locks[((a >> 6) ^ (a >> 12)) % std::size(locks)].mutex;
}

}  // namespace

// Pending waiters of one execution context. When the context shuts down its pending
// waiters are destroyed like Asio's own pending operations, so no coroutine frame
// outlives the context it ran on.
class WaiterRegistry final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit WaiterRegistry(asio::execution_context& ctx) : service(ctx) {}
    ~WaiterRegistry() override { generation().fetch_add(1, std::memory_order_release); }

    // The registry of `ctx`. The last few a thread looked up are remembered, so a
    // suspension rarely takes the context's service lock; a registry's destruction
    // invalidates every remembered one (a later context may reuse the address).
    static WaiterRegistry& of(asio::execution_context& ctx) {
        thread_local RememberedServices<WaiterRegistry> remembered;
        const std::uint64_t now = generation().load(std::memory_order_acquire);
        if (WaiterRegistry* known = remembered.find(ctx, now)) return *known;
        WaiterRegistry& found = asio::use_service<WaiterRegistry>(ctx);
        remembered.remember(ctx, found);
        return found;
    }

    void add(const std::shared_ptr<Waiter>& w) {
        std::lock_guard lock(registry_mutex(this));
        w->live_prev = nullptr;
        w->live_next = live_;
        if (live_) live_->live_prev = w.get();
        live_ = w.get();
        w->registry.store(this, std::memory_order_relaxed);
    }

    static void remove(Waiter& w) noexcept {
        WaiterRegistry* r = w.registry.load(std::memory_order_acquire);
        if (!r) return;
        std::lock_guard lock(registry_mutex(r));
        // Shutdown may have taken the waiter out (and freed the registry) meanwhile.
        if (w.registry.load(std::memory_order_relaxed) != r) return;
        r->unlink(w);
        w.registry.store(nullptr, std::memory_order_relaxed);
    }

private:
    static std::atomic<std::uint64_t>& generation() {
        static std::atomic<std::uint64_t> g{0};
        return g;
    }

    void unlink(Waiter& w) noexcept {
        if (w.live_prev) {
            w.live_prev->live_next = w.live_next;
        } else {
            live_ = w.live_next;
        }
        if (w.live_next) w.live_next->live_prev = w.live_prev;
        w.live_prev = w.live_next = nullptr;
    }

    void shutdown() override {
        std::vector<std::shared_ptr<Waiter>> pending;
        {
            std::lock_guard lock(registry_mutex(this));
            while (live_) {
                Waiter* w = live_;
                unlink(*w);
                // A waiter whose last owner is gone is being destroyed and waits for
                // this lock in remove(): it is skipped.
                if (auto owned = w->weak_from_this().lock()) pending.push_back(std::move(owned));
                // The last touch: once the mark is cleared, a destruction goes on
                // without this lock.
                w->registry.store(nullptr, std::memory_order_release);
            }
        }
        for (auto& w : pending) {
            std::shared_ptr<Waiter> taken;  // destroyed with no lock held
            if (auto core = w->core.lock()) {
                std::lock_guard lock(core->mutex);
                if (w->queued) {
                    taken = w->queue->erase(*w);
                    w->queued = false;
                }
            }
        }
    }

    Waiter* live_ = nullptr;  // head of the list of live waiters
};

asio::execution_context::id WaiterRegistry::id;

Waiter::~Waiter() { WaiterRegistry::remove(*this); }

namespace {

// Resumes a woken waiter on its executor. Destroyed unrun (context shut down), it
// gives a grant back.
class Completion {
public:
    Completion(std::shared_ptr<Waiter> w, error_code ec, bool granted) noexcept
        : w_(std::move(w)), ec_(ec), granted_(granted) {}
    Completion(Completion&& o) noexcept
        : w_(std::move(o.w_)), ec_(o.ec_), granted_(std::exchange(o.granted_, false)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
        if (w_ && granted_)
            if (auto core = w_->core.lock()) core->on_grant_lost(w_->tag);
    }

    void operator()() {
        granted_ = false;
        auto w = std::move(w_);
        w->resume(ec_);
    }

private:
    std::shared_ptr<Waiter> w_;
    error_code ec_;
    bool granted_;
};

using IoExecutor = asio::io_context::executor_type;
using ContinuingIoExecutor =
    std::decay_t<decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::relationship.continuation))>;

// The same properties as below, on the executor's own type: through the type-erased
// wrapper each property is a conversion of its own. Work tracking is asked for last, so
// no copy on the way counts the context's work in and out again.
template <class E>
bool bind_concrete(Waiter& w, const asio::any_io_executor& ex) {
    const E* e = ex.target<E>();
    if (e == nullptr) return false;
    w.executor = asio::prefer(asio::require(*e, asio::execution::blocking.never), asio::execution::relationship.continuation,
                              asio::execution::outstanding_work.tracked);
    return true;
}

// A resumption is queued, never run inline, and marked as a continuation of the waker:
// posted from a worker thread of the same context it runs there next, from that
// thread's own queue, instead of taking the scheduler's lock and waking an idle thread
// (the scheduler still wakes one when more work is ready).
void bind_executor(Waiter& w, asio::any_io_executor&& ex) {
    // Executors of ours that run nothing inline once asked for blocking.never and take no
    // other property: through the type-erased wrapper each property asked for would be a
    // copy of its own. A caller's loop, where every command waits for its answers, never
    // runs what it is given inline.
    if (ex.target<CallerExecutor>() != nullptr) {
        w.executor = std::move(ex);
        return;
    }
    // The usual ones of tasks: a worker of the context itself, or a task's strand over one.
    if (bind_concrete<asio::strand<ContinuingIoExecutor>>(w, ex) || bind_concrete<IoExecutor>(w, ex) ||
        bind_concrete<asio::strand<IoExecutor>>(w, ex) || bind_concrete<ContinuingIoExecutor>(w, ex)) {
        return;
    }
    if (const auto* roaming = ex.target<RoamingExecutor>()) {
        w.executor = asio::require(*roaming, asio::execution::blocking.never);
        return;
    }
    const asio::any_io_executor* base = &ex;
    const auto* wrapped = ex.target<LogContextExecutor>();
    if (wrapped) base = &wrapped->inner();
    if (const auto* strand = base->target<asio::strand<asio::any_io_executor>>()) {
        w.strand.emplace(asio::prefer(asio::require(*strand, asio::execution::blocking.never),
                                      asio::execution::relationship.continuation,
                                      asio::execution::outstanding_work.tracked));
        if (wrapped) w.log_context = wrapped->context();
        return;
    }
    w.executor = asio::prefer(asio::require(ex, asio::execution::blocking.never),
                              asio::execution::relationship.continuation, asio::execution::outstanding_work.tracked);
}

struct PendingResume {
    std::shared_ptr<Waiter> waiter;
    error_code ec;
    bool granted = false;
};

void hand_over(std::shared_ptr<Waiter> w, error_code ec, bool granted, bool in_place) noexcept {
    // The executor leaves the waiter for its last use, so it outlives execute(): the
    // completion may already run, and free the waiter, on another thread. The posted
    // completion counts as the context's work from there on.
    Waiter& waiter = *w;
    if (!waiter.strand) {
        const asio::any_io_executor executor = std::move(waiter.executor);
        // A caller's loop, bare, is handed the completion as it is: through the type-erased
        // executor it would first be wrapped in a function of its own, a block made on this
        // thread and freed on the loop's.
        if (const auto* caller = executor.target<CallerExecutor>()) {
            if (in_place) {
                caller->execute_in_place(Completion(std::move(w), ec, granted));
            } else {
                caller->execute(Completion(std::move(w), ec, granted));
            }
            return;
        }
        // A caller's loop runs what it is given on its own thread, always later.
        if (in_place && caller_executor_of(executor) == nullptr) {
            asio::prefer(executor, asio::execution::blocking.possibly).execute(Completion(std::move(w), ec, granted));
        } else {
            executor.execute(Completion(std::move(w), ec, granted));
        }
        return;
    }
    const asio::strand<asio::any_io_executor> strand =
        in_place ? asio::prefer(*waiter.strand, asio::execution::blocking.possibly) : std::move(*waiter.strand);
    if (waiter.log_context) {
        std::shared_ptr<const TaskLogContext> context = std::move(waiter.log_context);
        strand.execute(WithLogContext<Completion>(std::move(context), Completion(std::move(w), ec, granted)));
    } else {
        strand.execute(Completion(std::move(w), ec, granted));
    }
}

// The resumptions held by this thread's open ResumeInPlace scopes, the innermost's last.
struct HeldResumes {
    std::vector<PendingResume> items;
    int open = 0;
};
thread_local HeldResumes held_resumes;

void post_resume(std::shared_ptr<Waiter> w, error_code ec, bool granted) noexcept {
    auto& held = held_resumes;
    if (held.open != 0) {
        try {
            held.items.push_back(PendingResume{std::move(w), ec, granted});
            return;
        } catch (...) {
            // Out of memory: queued now rather than lost.
        }
    }
    hand_over(std::move(w), ec, granted, false);
}

// The resumptions decided under this thread's CoreLocks, handed over once the last of
// them is let go of. Kept for the thread's life, so waking allocates only the first time.
struct PendingResumes {
    std::vector<PendingResume> items;
    int locks_held = 0;
    bool handing_over = false;
};
thread_local PendingResumes pending_resumes;

void resume_after_unlock(std::shared_ptr<Waiter> w, error_code ec, bool granted) noexcept {
    auto& pending = pending_resumes;
    if (pending.locks_held == 0) {
        post_resume(std::move(w), ec, granted);
        return;
    }
    try {
        pending.items.push_back(PendingResume{std::move(w), ec, granted});
    } catch (...) {
        // Out of memory: hand it over now rather than lose it.
        post_resume(std::move(w), ec, granted);
    }
}

// Installed in the waiting coroutine's cancellation slot.
struct CancelWaiter {
    std::weak_ptr<Waiter> weak;

    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) return;
        auto w = weak.lock();
        if (!w) return;
        auto core = w->core.lock();
        if (!core) return;
        CoreLock lock(*core);
        if (!w->queued) return;  // already woken
        WaitQueue& queue = *w->queue;
        std::shared_ptr<Waiter> taken = queue.erase(*w);
        w->queued = false;
        WaiterRegistry::remove(*w);
        resume_after_unlock(std::move(taken), asio::error::operation_aborted, false);
        core->on_waiter_cancelled(queue);
    }
};

}  // namespace

// Runs as the waiting coroutine suspends: takes core->mutex, asks `ready` and either
// completes at once or queues the waiter before it lets go of the lock, so what ready()
// found cannot change in between. Outside the anonymous namespace: the frame of the
// operation, made by wait_until, a function with external linkage, holds one.
struct InitiateWait {
    WaitCore* core;
    WaitQueue* queue;
    std::uint32_t tag;
    ReadyFn ready;

    template <class Handler>
    void operator()(Handler&& handler) const {
        std::unique_lock lock(core->mutex);
        if (ready()) {
            lock.unlock();
            // The coroutine goes on at once, as it would had it not suspended.
            std::forward<Handler>(handler)(error_code{});
            return;
        }
        using H = std::decay_t<Handler>;
        // From the thread's recycled blocks, as Asio takes its own operations: a wait
        // costs no heap block of its own. Waiters keep theirs in the slots of Asio's
        // parallel groups, which no frequent path here uses: among the handlers' blocks
        // of every size, one of a waiter's size was often not found, and made anew.
        using Alloc = asio::detail::recycling_allocator<WaiterImpl<H>, asio::detail::thread_info_base::parallel_group_tag>;
        auto w = std::allocate_shared<WaiterImpl<H>>(Alloc(), std::forward<Handler>(handler));
        asio::any_io_executor ex = asio::get_associated_executor(w->handler);
        auto& registry = WaiterRegistry::of(asio::query(ex, asio::execution::context));
        bind_executor(*w, std::move(ex));
        w->core = core->weak_from_this();
        w->tag = tag;
        auto slot = asio::get_associated_cancellation_slot(w->handler);
        // A cancellation that comes now waits for the lock and finds the waiter queued.
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{w});
        w->queue = queue;
        w->queued = true;
        registry.add(w);
        queue->push(std::move(w));
        // Once the mutex is free the waiter may be woken and the frame that holds this
        // initiation freed on another thread: nothing of it is touched after the unlock.
        lock.unlock();
    }
};

CoreLock::CoreLock(WaitCore& core) : mutex_(core.mutex) {
    mutex_.lock();
    ++pending_resumes.locks_held;
}

CoreLock::~CoreLock() {
    mutex_.unlock();
    auto& pending = pending_resumes;
    // A hand-over already under way on this thread (a refused resumption destroying a
    // coroutine that wakes others) takes what is added meanwhile.
    if (--pending.locks_held != 0 || pending.handing_over) return;
    pending.handing_over = true;
    for (std::size_t i = 0; i < pending.items.size(); ++i) {
        PendingResume next = std::move(pending.items[i]);
        post_resume(std::move(next.waiter), next.ec, next.granted);
    }
    pending.items.clear();
    pending.handing_over = false;
}

void WaitCore::on_waiter_cancelled(WaitQueue&) {}
void WaitCore::on_grant_lost(std::uint32_t) noexcept {}

WaitQueue::~WaitQueue() {
    // Only reached when the owning state dies, so nobody else can see these waiters.
    while (head_) {
        std::shared_ptr<Waiter> w = erase(*head_);
        w->queued = false;
        WaiterRegistry::remove(*w);
    }
}

std::uint32_t WaitQueue::front_tag() const noexcept { return head_->tag; }

void WaitQueue::push(std::shared_ptr<Waiter> w) noexcept {
    Waiter* raw = w.get();
    raw->queue_prev = tail_;
    raw->queue_next = nullptr;
    if (tail_) {
        tail_->queue_next = raw;
    } else {
        head_ = raw;
    }
    tail_ = raw;
    raw->queue_ref = std::move(w);
    ++size_;
}

std::shared_ptr<Waiter> WaitQueue::erase(Waiter& w) noexcept {
    if (w.queue_prev) {
        w.queue_prev->queue_next = w.queue_next;
    } else {
        head_ = w.queue_next;
    }
    if (w.queue_next) {
        w.queue_next->queue_prev = w.queue_prev;
    } else {
        tail_ = w.queue_prev;
    }
    w.queue_prev = w.queue_next = nullptr;
    --size_;
    return std::move(w.queue_ref);
}

void WaitQueue::wake_front(bool granted) noexcept {
    std::shared_ptr<Waiter> w = erase(*head_);
    w->queued = false;
    WaiterRegistry::remove(*w);
    resume_after_unlock(std::move(w), error_code{}, granted);
}

void WaitQueue::wake_all() noexcept {
    while (head_) wake_front(false);
}

asio::awaitable<void> wait_until(WaitCore& core, WaitQueue& queue, std::uint32_t tag, ReadyFn ready) {
    // An operation, not a coroutine of its own: a wait costs the awaiting coroutine no
    // extra frame. A failure (a cancellation) comes back as system_error.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(InitiateWait{&core, &queue, tag, ready},
                                                                                   asio::use_awaitable);
}

}  // namespace velmora::async::detail

namespace velmora::async {

ResumeInPlace::ResumeInPlace() noexcept : begin_(detail::held_resumes.items.size()) { ++detail::held_resumes.open; }

ResumeInPlace::~ResumeInPlace() {
    auto& held = detail::held_resumes;
    --held.open;
    // What the resumptions run may wake others: an enclosing scope holds those after
    // this scope's own, and a scope opened meanwhile takes its own and leaves them.
    const std::size_t end = held.items.size();
    // Under a lock of the waker's, running them would be running foreign code under it.
    // A caller's loop runs no worker's context: nothing can run in place there.
    const bool in_place = detail::pending_resumes.locks_held == 0 && !in_caller_loop();
    for (std::size_t i = begin_; i < end; ++i) {
        detail::PendingResume next = std::move(held.items[i]);
        detail::hand_over(std::move(next.waiter), next.ec, next.granted, in_place);
    }
    held.items.erase(held.items.begin() + static_cast<std::ptrdiff_t>(begin_),
                     held.items.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace velmora::async
