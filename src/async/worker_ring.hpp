#pragma once
// The workers of a runtime that runs one io_context per thread, handed out in turn: a
// piece of long-lived work (a connection with its socket and tasks) is bound to one of
// them and stays on that thread, and the pieces spread over the workers.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace velmora::async {

class WorkerRing {
public:
    explicit WorkerRing(std::vector<boost::asio::any_io_executor> workers) : workers_(std::move(workers)) {}

    // The next worker's executor, round robin.
    [[nodiscard]] boost::asio::any_io_executor next() noexcept {
        return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
    }
    [[nodiscard]] std::size_t size() const noexcept { return workers_.size(); }

private:
    const std::vector<boost::asio::any_io_executor> workers_;
    std::atomic<std::size_t> next_{0};
};

// Makes `ring` the ring of `context`, one of its workers' contexts.
void attach_worker_ring(boost::asio::execution_context& context, std::shared_ptr<WorkerRing> ring);

// The next worker of the ring that `ex`'s context belongs to; when it belongs to none, the
// executor beneath `ex`'s strands, log context and caller's loop (caller_loop.hpp): what
// is bound to it outlives them.
[[nodiscard]] boost::asio::any_io_executor next_worker(const boost::asio::any_io_executor& ex);

// Whether `ex` never runs two handlers at once: a strand, a caller's loop, a worker of a
// ring (one thread per context), or a log context over one of them. Work that only ever
// completes through such an executor needs no strand of its own.
[[nodiscard]] bool runs_serially(const boost::asio::any_io_executor& ex);

}  // namespace velmora::async
