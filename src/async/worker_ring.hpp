#pragma once
// The workers of a runtime that runs one io_context per thread, handed out in turn: a
// piece of long-lived work (a connection with its socket and tasks) is bound to one of
// them and stays on that thread, and the pieces spread over the workers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution_context.hpp>

namespace velmora::async {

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
    // waking a second thread that has gone cold; more sockets still spread over the workers.
    static constexpr std::size_t kSocketsPerWorker = 2;
    // The worker a new socket is bound to, its place taken: the first worker with fewer than
    // kSocketsPerWorker sockets, else the one with the fewest. release_socket() gives the
    // place back when the socket is gone.
    [[nodiscard]] std::size_t take_socket_place() noexcept;
    void release_socket(std::size_t index) noexcept;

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

// Whether `ex` never runs two handlers at once: a strand, a caller's loop, a worker of a
// ring (one thread per context), or a log context over one of them. Work that only ever
// completes through such an executor needs no strand of its own.
[[nodiscard]] bool runs_serially(const boost::asio::any_io_executor& ex);

}  // namespace velmora::async
