#pragma once
// The workers of a runtime that runs one io_context per thread, and the one rule of where
// work runs on them; every placement decision of the async layer is made in this file:
//
// - A socket (with the connection's task that reads and writes it) is bound to one worker
//   for its life: the first worker with fewer than kSocketsPerWorker sockets, else the one
//   with the fewest (bind_socket_worker).
// - A caller's loop takes a place on the worker that served its thread's last loop, while
//   that worker has room for another loop; else on the last worker with room (for_caller),
//   and later on the worker whose completion reached it last (LoopPlace).
// - A task spawned from a caller's loop over a ring gets a roaming strand that starts on
//   the loop's worker (place_task); when the loop held its start to the end of a turn, on
//   the worker a request of that turn went to (place_held_start, noted by follow_worker).
//   Any other task gets a strand of its own over the executor beneath the one it was
//   spawned from.
// - A roaming task moves to the worker of the socket it is about to send on, when that
//   socket has no send under way (follow_worker).
// - A caller's loop made to lend hands its coroutine to the worker of the socket it is
//   about to send on, when that socket has sends under way (follow_busy_worker): the worker
//   is awake for the others' answers, and runs the coroutine's steps beside its own. The
//   thread's next loop made to lend starts there, its first step included, while a socket of
//   that worker still has sends under way (lent_worker_still_busy).
//   follow_worker and follow_busy_worker are the calls the layers above make.
// - A worker whose thread is held by one long step has its context run by the watch's
//   thread meanwhile (StallWatch), so its other sockets, timers and tasks go on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution_context.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace velmora::async {

class StallWatch;

class WorkerRing {
public:
    // How many callers' loops one worker takes the spawned work of at most.
    static constexpr std::size_t kLoopsPerWorker = 64;

    explicit WorkerRing(std::vector<boost::asio::any_io_executor> workers, std::size_t loops_per_worker = kLoopsPerWorker);
    WorkerRing(const WorkerRing&) = delete;
    WorkerRing& operator=(const WorkerRing&) = delete;
    ~WorkerRing();

    // The next worker's executor, round robin.
    [[nodiscard]] boost::asio::any_io_executor next() noexcept {
        return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
    }
    [[nodiscard]] const boost::asio::any_io_executor& at(std::size_t index) const noexcept { return workers_[index]; }
    [[nodiscard]] std::size_t size() const noexcept { return workers_.size(); }

    // For a caller's loop about to start on this thread: the worker the thread's last loop
    // on this ring spawned its work on, while it has room for another loop, so that the
    // work joins the commands that worker serves; else the last worker in the ring with
    // room (the front is where sockets are bound); next() when all are full.
    [[nodiscard]] boost::asio::any_io_executor for_caller() noexcept;

    // Loops share the worker that serves their commands, up to loops_per_worker of them:
    // that worker is awake for the connection anyway, so a caller's tasks wake no second
    // thread and a task's step and the socket it sends on stay on one thread. The loops
    // that find no room share another worker, which then wakes once for several callers.
    // try_take() claims a place on worker `index`; release() gives it back.
    [[nodiscard]] bool try_take(std::size_t index) noexcept;
    void release(std::size_t index) noexcept;
    [[nodiscard]] std::optional<std::size_t> index_of(const boost::asio::any_io_executor& ex) const noexcept;

    // How many sockets one worker is bound to before the next worker takes any: the commands
    // of a small cluster then share one thread, which stays warm between them, instead of
    // waking a second thread that has gone cold. Four rather than two: spread two to a worker,
    // the few requests in flight on each of a larger cluster's sockets woke a worker, then its
    // caller, for nearly every answer; more sockets still spread over the workers.
    static constexpr std::size_t kSocketsPerWorker = 4;
    // The worker a new socket is bound to, its place taken: the first worker with fewer than
    // kSocketsPerWorker sockets, else the one with the fewest. release_socket() gives the
    // place back when the socket is gone.
    [[nodiscard]] std::size_t take_socket_place() noexcept;
    void release_socket(std::size_t index) noexcept;

    // Whether any caller's loop or socket is bound to worker `index`: where a long step of a
    // command can hold up other work.
    [[nodiscard]] bool has_bound_work(std::size_t index) const noexcept {
        return loops_[index].load(std::memory_order_relaxed) != 0 || sockets_[index].load(std::memory_order_relaxed) != 0;
    }
    // A socket's dispatcher counts its sends; it marks its worker busy on the first send
    // of a spell of them and idle after the spell's last (SocketBusyMark).
    void mark_socket_busy(std::size_t index) noexcept { busy_sockets_[index].fetch_add(1, std::memory_order_relaxed); }
    void mark_socket_idle(std::size_t index) noexcept { busy_sockets_[index].fetch_sub(1, std::memory_order_relaxed); }
    [[nodiscard]] bool has_busy_socket(std::size_t index) const noexcept {
        return busy_sockets_[index].load(std::memory_order_relaxed) > 0;
    }
    // For the calling thread's next loop made to lend: the worker its last one was lent to,
    // while a socket of that worker has sends under way.
    [[nodiscard]] std::optional<std::size_t> lent_worker_still_busy() const noexcept;

    // Whether any caller's loop holds a place on the ring. The watch reads it after it
    // marks itself asleep, a loop wakes it after its try_take: one sees the other.
    [[nodiscard]] bool has_loops() const noexcept;

    // The calling thread's index in this ring when it is one of its workers.
    [[nodiscard]] std::optional<std::size_t> current_index() const noexcept;

    // Asio keeps freed coroutine frames and handler blocks for reuse in the thread info of
    // the thread that frees them. A caller's loop borrows one of these for its wait and
    // gives it back at the end, so what one wait freed serves the next wait of any caller;
    // what they keep is freed with the ring.
    using ThreadInfo = boost::asio::detail::thread_info_base;
    [[nodiscard]] std::unique_ptr<ThreadInfo> lend_thread_info();
    void give_back(std::unique_ptr<ThreadInfo> info) noexcept;

    // Unique over the process's lifetime: a thread's memory of a ring never matches a
    // later ring made at the same address.
    [[nodiscard]] std::uint64_t id() const noexcept { return id_; }

private:
    friend class StallWatch;
    friend class LoopPlace;

    const std::vector<boost::asio::any_io_executor> workers_;
    // Each worker's executor when it is an io_context's own (null otherwise), inside
    // workers_: an executor of that type is compared as itself, not type-erased.
    const std::vector<const void*> own_;
    std::atomic<std::size_t> next_{0};
    const std::uint64_t id_;
    const std::size_t loops_per_worker_;
    // The loops on each worker.
    const std::unique_ptr<std::atomic<std::size_t>[]> loops_;
    // The sockets bound to each worker.
    const std::unique_ptr<std::atomic<std::size_t>[]> sockets_;
    // The sockets of each worker with sends under way. Signed: the marks of two spells may
    // cross, an idle one landing before the busy one of the spell it ends.
    const std::unique_ptr<std::atomic<std::ptrdiff_t>[]> busy_sockets_;
    // At most one for each loop that ran at the same time as others. Every caller lends
    // and gives back one per wait: a thread first tries the slot it gave its last one to,
    // a cache line of its own, so callers share neither a lock nor a line while there are
    // no more of them than slots; the rest wait in the list.
    static constexpr std::size_t kInfoSlots = 16;
    struct alignas(64) InfoSlot {
        std::atomic<ThreadInfo*> info{nullptr};
    };
    const std::unique_ptr<InfoSlot[]> info_slots_;
    std::atomic<std::size_t> listed_infos_{0};
    std::mutex idle_infos_mutex_;
    std::vector<std::unique_ptr<ThreadInfo>> idle_infos_;
    // The watch over the workers, if any (set and cleared by the watch itself).
    std::atomic<StallWatch*> watch_{nullptr};
};

// Makes `ring` the ring of `context`, one of its workers' contexts.
void attach_worker_ring(boost::asio::execution_context& context, std::shared_ptr<WorkerRing> ring);

// The ring `context` is a worker's context of; null when it belongs to none.
[[nodiscard]] std::shared_ptr<WorkerRing> worker_ring_of(boost::asio::execution_context& context);

// Marks the calling thread, for the rest of its life, as worker `index` of `ring` (the
// thread that runs that worker's context). The ring must outlive the thread.
void mark_worker_thread(const WorkerRing& ring, std::size_t index) noexcept;

// Remembers, for the calling thread's next for_caller() on `ring`, that this thread's
// caller's loop spawned its work on worker `index` last.
void remember_serving_worker(const WorkerRing& ring, std::size_t index) noexcept;

// Remembers, for the calling thread's next loop made to lend on `ring`, that its last one
// was lent to worker `index`; forget_lent_worker() that it was not lent.
void remember_lent_worker(const WorkerRing& ring, std::size_t index) noexcept;
void forget_lent_worker() noexcept;

// A socket's mark on the worker it is bound to: busy from the first send of a spell to the
// end of its last. Nothing when the worker belongs to no ring.
class SocketBusyMark {
public:
    SocketBusyMark() noexcept = default;
    explicit SocketBusyMark(const boost::asio::any_io_executor& home);
    void busy() const noexcept {
        if (ring_) ring_->mark_socket_busy(index_);
    }
    void idle() const noexcept {
        if (ring_) ring_->mark_socket_idle(index_);
    }

private:
    std::shared_ptr<WorkerRing> ring_;
    std::size_t index_ = 0;
};

// The next worker of the ring that `ex`'s context belongs to; when it belongs to none, the
// executor beneath `ex`'s strands, log context and caller's loop (caller_loop.hpp): what
// is bound to it outlives them.
[[nodiscard]] boost::asio::any_io_executor next_worker(const boost::asio::any_io_executor& ex);

// A socket's place on the worker it is bound to, given back when this goes.
class SocketPlace {
public:
    SocketPlace() noexcept = default;
    SocketPlace(std::shared_ptr<WorkerRing> ring, std::size_t index) noexcept : ring_(std::move(ring)), index_(index) {}
    SocketPlace(SocketPlace&& other) noexcept = default;
    SocketPlace& operator=(SocketPlace&& other) noexcept {
        if (this != &other) {
            release();
            ring_ = std::move(other.ring_);
            index_ = other.index_;
        }
        return *this;
    }
    SocketPlace(const SocketPlace&) = delete;
    SocketPlace& operator=(const SocketPlace&) = delete;
    ~SocketPlace() { release(); }

private:
    void release() noexcept {
        if (auto ring = std::move(ring_)) ring->release_socket(index_);
    }
    std::shared_ptr<WorkerRing> ring_;
    std::size_t index_ = 0;
};

// Where a socket is bound that outlives `ex`'s strands, log context and caller's loop: a
// worker of the ring that `ex`'s context belongs to (take_socket_place), with its place
// there; when the context belongs to no ring, the executor beneath them, with no place.
struct SocketWorker {
    boost::asio::any_io_executor executor;
    SocketPlace place;
};
[[nodiscard]] SocketWorker bind_socket_worker(const boost::asio::any_io_executor& ex);

// Watches the workers of a ring for one stuck in a long step. A worker's context runs on
// its one thread, so a step that holds the thread holds up everything else bound there:
// another connection's socket and timers, the tasks queued behind it. The watch reads how
// long the workers' threads were awake now and then, a busy one's more often; a worker that
// was awake all along gets a probe posted, and when the probe has not run a few
// milliseconds later the watch's own thread runs that worker's context beside the long
// step, until the worker's own thread runs a probe again or stands still (it is back in
// its context, waiting). What must run a step at a time is on a strand (every task is,
// task.hpp), so it stays serial while two threads run a context. An idle worker is never
// woken by the watch.
//
// Only the workers a caller's loop or a socket is bound to are read while they look idle.
// The watch sleeps once no caller's loop holds a place on the ring and no worker was busy
// for a few looks; a caller's loop taking a place wakes it (LoopPlace), so an idle
// provider costs nothing. What starts on a worker outside a command (the pool's monitor
// and keep-alive timers, the refresh of key availability) runs short steps: a small write
// or read, a reconnect's handshake; it does not wake the watch.
class StallWatch {
public:
    struct Timings {
        // How often the workers are looked at while none looks busy.
        std::chrono::milliseconds period{20};
        // How often the workers that looked busy are looked at, and how long a probe may
        // wait on a worker awake all along before the watch steps in.
        std::chrono::milliseconds probe_wait{4};
        // How long the watch runs a stuck worker's context before it looks again.
        std::chrono::milliseconds slice{2};
    };

    // contexts[i] is the context of ring.at(i); the ring must outlive the watch.
    StallWatch(WorkerRing& ring, std::vector<boost::asio::io_context*> contexts)
        : StallWatch(ring, std::move(contexts), Timings{}) {}
    StallWatch(WorkerRing& ring, std::vector<boost::asio::io_context*> contexts, Timings timings);
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;
    // Stops the watch; the contexts must outlive its thread.
    ~StallWatch();

    // On worker `index`'s own thread, before it runs its context: its thread is the one read.
    void attach(std::size_t index) noexcept;
    // Starts the watch's thread, which runs `enter` first and `leave` last. Throws
    // std::system_error when no thread can be made.
    void start(std::function<void()> enter = {}, std::function<void()> leave = {});
    // Ends the watch's thread; a context it runs is left at the end of the slice.
    void stop() noexcept;
    // How many times the watch stepped in so far.
    [[nodiscard]] std::size_t rescues() const noexcept { return rescues_.load(std::memory_order_relaxed); }
    // Whether the watch's thread sleeps until a caller's loop takes a place on the ring.
    [[nodiscard]] bool asleep() const noexcept { return asleep_.load(std::memory_order_relaxed); }
    // Returns once the watch's thread has gone to sleep (it may be woken again at once).
    void wait_asleep() const noexcept {
        while (!asleep_.load(std::memory_order_acquire)) asleep_.wait(false, std::memory_order_acquire);
    }
    // From any thread after a place was taken on the ring: wakes the watch if it sleeps. A
    // load alone while it is awake.
    void wake() noexcept {
        if (asleep_.load(std::memory_order_seq_cst)) wake_up();
    }

    struct Worker;

private:
    void run();
    // Reads how long the workers were awake (with `slow`, every worker; else those that
    // looked busy), posts and checks probes; how long to wait before the next look.
    std::chrono::milliseconds look(bool slow);
    void post_probe(Worker& w, std::chrono::steady_clock::time_point now);
    void wake_up() noexcept;

    WorkerRing& ring_;
    const Timings timings_;
    const std::shared_ptr<std::vector<Worker>> workers_;
    std::atomic<std::size_t> rescues_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    // Set by the watch's thread under mutex_ before it sleeps; cleared under mutex_.
    std::atomic<bool> asleep_{false};
    std::thread thread_;
};

// A caller's loop's place on a ring: which worker its spawned tasks start on, and the loop
// counted there (try_take/release). Made with the loop, which has its thread's last worker's
// place when it has room.
class LoopPlace {
public:
    LoopPlace(std::shared_ptr<WorkerRing> ring, const boost::asio::any_io_executor& runtime) noexcept;
    LoopPlace(const LoopPlace&) = delete;
    LoopPlace& operator=(const LoopPlace&) = delete;

    // From any thread, as a completion is handed to the loop: the worker it came from.
    void note_completion() noexcept;
    // On the loop's thread before each turn: the loop moves to the worker that handed it a
    // completion last, where its commands are served, when that worker has room, and the
    // worker the last turn's requests went to (follow_worker) is forgotten.
    void begin_turn() noexcept;
    // Where a task spawned from the loop starts: the worker taken, else `runtime`.
    [[nodiscard]] boost::asio::any_io_executor spawn_target(const boost::asio::any_io_executor& runtime) const noexcept;
    // On the loop's thread when it ends: the thread's next loop starts where this one was,
    // and the place is given back. Once.
    void leave() noexcept;
    // The ring the loop's runtime executor is a worker of; null when none.
    [[nodiscard]] const std::shared_ptr<WorkerRing>& ring() const noexcept { return ring_; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::shared_ptr<WorkerRing> ring_;
    // The worker that handed the loop a completion last; the worker taken (written on the
    // loop's thread only).
    std::atomic<std::size_t> served_{kNone};
    std::atomic<std::size_t> taken_{kNone};
};

// The executor a task spawned from `ex` runs on (task.hpp): from a caller's loop over a
// ring, a roaming strand (roaming_executor.hpp) starting where the loop's tasks start; else
// a new strand over the executor beneath `ex`'s strands, log context and caller's loop.
[[nodiscard]] boost::asio::any_io_executor place_task(const boost::asio::any_io_executor& ex);

// For a task on `task_ex` whose start a caller's loop held to the end of its turn: the
// worker its launch runs on, the task moved there first; the worker a request of that turn
// went to (follow_worker) when there was one. Nothing when the task roams on no ring: it
// launches from the loop's thread.
[[nodiscard]] std::optional<boost::asio::any_io_executor> place_held_start(const boost::asio::any_io_executor& task_ex);

// Called by a coroutine running on `ex` before it hands a request to a connection whose
// socket is served by `home` (a worker of a ring) and has no send under way. A task of a
// roaming executor on another worker of that ring is moved there: true, and the coroutine
// must then yield once through its executor (its next step runs on `home`). On the caller's
// loop this thread runs now, the tasks whose start the loop holds in this turn start on
// `home`, the worker a request of the turn goes to, woken for it anyway. Otherwise nothing.
[[nodiscard]] bool follow_worker(const boost::asio::any_io_executor& ex, const boost::asio::any_io_executor& home);

// The same before a request to a socket served by `home` that has a send under way. A
// caller's loop made to lend, running on its thread now, is lent to `home` (caller_loop.hpp):
// true, and the coroutine must then yield once through its executor. Otherwise nothing.
[[nodiscard]] bool follow_busy_worker(const boost::asio::any_io_executor& ex, const boost::asio::any_io_executor& home);

// Whether `ex` never runs two handlers at once: a strand, a caller's loop, a worker of a
// ring (one thread per context; but while the watch runs a stuck worker's context, only the
// strands on it stay serial: no coroutine of the library runs on a bare worker), or a log
// context over one of them. Work that only ever completes through such an executor needs
// no strand of its own.
[[nodiscard]] bool runs_serially(const boost::asio::any_io_executor& ex);

}  // namespace velmora::async
