#include "async/roaming_executor.hpp"

#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "async/caller_loop.hpp"
#include "async/context_executor.hpp"
#include "async/worker_ring.hpp"

namespace velmora::async {

namespace asio = boost::asio;

namespace detail {

// As small as a strand over a worker's own executor, which an any_io_executor holds
// without a heap block.
static_assert(sizeof(asio::strand<RoamingExecutor>) <= sizeof(asio::strand<asio::io_context::executor_type>));

RoamingExecutor::RoamingExecutor(std::shared_ptr<WorkerRing> ring, std::size_t index)
    : bits_(reinterpret_cast<std::uintptr_t>(new RoamState(std::move(ring), index))) {}

RoamingExecutor::RoamingExecutor(const RoamingExecutor& o) noexcept : bits_(o.bits_) {
    state()->refs.fetch_add(1, std::memory_order_relaxed);
}

RoamingExecutor::RoamingExecutor(RoamingExecutor&& o) noexcept : bits_(o.bits_) {
    // A moved-from executor keeps its state: it may still be copied or destroyed.
    state()->refs.fetch_add(1, std::memory_order_relaxed);
}

RoamingExecutor& RoamingExecutor::operator=(const RoamingExecutor& o) noexcept {
    if (this != &o) {
        o.state()->refs.fetch_add(1, std::memory_order_relaxed);
        release();
        bits_ = o.bits_;
    }
    return *this;
}

RoamingExecutor& RoamingExecutor::operator=(RoamingExecutor&& o) noexcept { return *this = o; }

RoamingExecutor::~RoamingExecutor() { release(); }

void RoamingExecutor::release() noexcept {
    RoamState* s = state();
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

asio::any_io_executor RoamingExecutor::current() const noexcept { return state()->ring->at(index()); }

asio::execution_context& RoamingExecutor::query(asio::execution::context_t) const noexcept {
    return asio::query(state()->ring->at(index()), asio::execution::context);
}

std::optional<RoamingExecutor> roaming_of(const asio::any_io_executor& ex) noexcept {
    if (const auto* wrapped = ex.target<LogContextExecutor>()) return roaming_of(wrapped->inner());
    if (const auto* strand = ex.target<asio::strand<RoamingExecutor>>()) return strand->get_inner_executor();
    return std::nullopt;
}

}  // namespace detail

asio::any_io_executor make_roaming_strand(std::shared_ptr<WorkerRing> ring, std::size_t index) {
    return asio::make_strand(detail::RoamingExecutor(std::move(ring), index));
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
