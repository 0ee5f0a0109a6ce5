#include "async/worker_ring.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "async/caller_loop.hpp"
#include "async/context_executor.hpp"
#include "async/remembered_services.hpp"
#include "async/roaming_executor.hpp"

namespace velmora::async {

namespace asio = boost::asio;

namespace {

class RingService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit RingService(asio::execution_context& ctx) : service(ctx) {}
    ~RingService() override { generation().fetch_add(1, std::memory_order_release); }
    // Set before the context runs anything; contexts of no ring keep none.
    std::shared_ptr<WorkerRing> ring;

    // The service of `ctx`, null when it has none. The last few a thread found are
    // remembered, so a caller's loop rarely takes the context's service lock; a service's
    // destruction invalidates every remembered one (a later context may reuse the address).
    static RingService* find(asio::execution_context& ctx) {
        thread_local detail::RememberedServices<RingService> remembered;
        const std::uint64_t now = generation().load(std::memory_order_acquire);
        if (RingService* known = remembered.find(ctx, now)) return known;
        if (!asio::has_service<RingService>(ctx)) return nullptr;
        RingService& found = asio::use_service<RingService>(ctx);
        remembered.remember(ctx, found);
        return &found;
    }

private:
    static std::atomic<std::uint64_t>& generation() {
        static std::atomic<std::uint64_t> g{0};
        return g;
    }
    void shutdown() override {}
};

asio::execution_context::id RingService::id;

std::atomic<std::uint64_t> g_ring_ids{0};

using IoExecutor = asio::io_context::executor_type;

std::vector<const void*> own_executors(const std::vector<asio::any_io_executor>& workers) {
    std::vector<const void*> out;
    out.reserve(workers.size());
    for (const auto& w : workers) out.push_back(w.target<IoExecutor>());
    return out;
}

// Set once on each worker thread before it runs anything.
thread_local const WorkerRing* t_worker_ring = nullptr;
thread_local std::size_t t_worker_index = 0;

// The worker that served the thread's last caller's loop; ring ids start at 1.
thread_local std::uint64_t t_served_ring = 0;
thread_local std::size_t t_served_index = 0;

// The executor beneath `ex`'s strands, log context and caller's loop.
asio::any_io_executor base_of(const asio::any_io_executor& ex) {
    if (const auto* caller = ex.target<CallerExecutor>()) return base_of(caller->runtime());
    if (const auto* wrapped = ex.target<detail::LogContextExecutor>()) return base_of(wrapped->inner());
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return base_of(strand->get_inner_executor());
    if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->get_inner_executor();
    if (const auto* roaming = ex.target<detail::RoamingExecutor>()) return roaming->current();
    return ex;
}

}  // namespace

WorkerRing::WorkerRing(std::vector<asio::any_io_executor> workers, std::size_t loops_per_worker)
    : workers_(std::move(workers)),
      own_(own_executors(workers_)),
      id_(g_ring_ids.fetch_add(1, std::memory_order_relaxed) + 1),
      loops_per_worker_(loops_per_worker == 0 ? 1 : loops_per_worker),
      loops_(std::make_unique<std::atomic<std::size_t>[]>(workers_.size())),
      sockets_(std::make_unique<std::atomic<std::size_t>[]>(workers_.size())),
      info_slots_(std::make_unique<InfoSlot[]>(kInfoSlots)) {}

WorkerRing::~WorkerRing() {
    for (std::size_t i = 0; i < kInfoSlots; ++i) delete info_slots_[i].info.exchange(nullptr, std::memory_order_acquire);
}

asio::any_io_executor WorkerRing::for_caller() noexcept {
    if (t_served_ring == id_ && t_served_index < workers_.size() &&
        loops_[t_served_index].load(std::memory_order_relaxed) < loops_per_worker_)
        return workers_[t_served_index];
    for (std::size_t i = workers_.size(); i-- > 0;) {
        if (loops_[i].load(std::memory_order_relaxed) < loops_per_worker_) return workers_[i];
    }
    return next();
}

bool WorkerRing::try_take(std::size_t index) noexcept {
    std::size_t seen = loops_[index].load(std::memory_order_relaxed);
    while (seen < loops_per_worker_) {
        if (loops_[index].compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void WorkerRing::release(std::size_t index) noexcept { loops_[index].fetch_sub(1, std::memory_order_relaxed); }

std::size_t WorkerRing::take_socket_place() noexcept {
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        std::size_t seen = sockets_[i].load(std::memory_order_relaxed);
        while (seen < kSocketsPerWorker) {
            if (sockets_[i].compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return i;
        }
    }
    std::size_t fewest = 0;
    for (std::size_t i = 1; i < workers_.size(); ++i) {
        if (sockets_[i].load(std::memory_order_relaxed) < sockets_[fewest].load(std::memory_order_relaxed)) fewest = i;
    }
    sockets_[fewest].fetch_add(1, std::memory_order_relaxed);
    return fewest;
}

void WorkerRing::release_socket(std::size_t index) noexcept { sockets_[index].fetch_sub(1, std::memory_order_relaxed); }

std::optional<std::size_t> WorkerRing::index_of(const asio::any_io_executor& ex) const noexcept {
    // Executors of two types are never equal.
    if (const auto* io = ex.target<IoExecutor>()) {
        for (std::size_t i = 0; i < own_.size(); ++i) {
            if (own_[i] != nullptr && *static_cast<const IoExecutor*>(own_[i]) == *io) return i;
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (workers_[i] == ex) return i;
    }
    return std::nullopt;
}

namespace {
// The slot the calling thread gave its last thread info to; threads start spread out.
std::size_t& home_info_slot() noexcept {
    static std::atomic<std::size_t> threads{0};
    thread_local std::size_t slot = threads.fetch_add(1, std::memory_order_relaxed);
    return slot;
}
}  // namespace

std::unique_ptr<WorkerRing::ThreadInfo> WorkerRing::lend_thread_info() {
    const std::size_t home = home_info_slot();
    for (std::size_t k = 0; k < kInfoSlots; ++k) {
        auto& slot = info_slots_[(home + k) % kInfoSlots].info;
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (ThreadInfo* info = slot.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<ThreadInfo>(info);
    }
    if (listed_infos_.load(std::memory_order_relaxed) != 0) {
        std::lock_guard lock(idle_infos_mutex_);
        if (!idle_infos_.empty()) {
            auto info = std::move(idle_infos_.back());
            idle_infos_.pop_back();
            listed_infos_.store(idle_infos_.size(), std::memory_order_relaxed);
            return info;
        }
    }
    return std::make_unique<ThreadInfo>();
}

void WorkerRing::give_back(std::unique_ptr<ThreadInfo> info) noexcept {
    std::size_t& home = home_info_slot();
    for (std::size_t k = 0; k < kInfoSlots; ++k) {
        const std::size_t at = (home + k) % kInfoSlots;
        ThreadInfo* empty = nullptr;
        if (info_slots_[at].info.load(std::memory_order_relaxed) != nullptr) continue;
        if (info_slots_[at].info.compare_exchange_strong(empty, info.get(), std::memory_order_release,
                                                         std::memory_order_relaxed)) {
            (void)info.release();
            home = at;
            return;
        }
    }
    std::lock_guard lock(idle_infos_mutex_);
    try {
        idle_infos_.push_back(std::move(info));
        listed_infos_.store(idle_infos_.size(), std::memory_order_relaxed);
    } catch (...) {
        // Without room it is freed here, with what it keeps.
    }
}

std::optional<std::size_t> WorkerRing::current_index() const noexcept {
    if (t_worker_ring != this) return std::nullopt;
    return t_worker_index;
}

void mark_worker_thread(const WorkerRing& ring, std::size_t index) noexcept {
    t_worker_ring = &ring;
    t_worker_index = index;
}

void remember_serving_worker(const WorkerRing& ring, std::size_t index) noexcept {
    t_served_ring = ring.id();
    t_served_index = index;
}

std::shared_ptr<WorkerRing> worker_ring_of(asio::execution_context& context) {
    const RingService* service = RingService::find(context);
    return service != nullptr ? service->ring : nullptr;
}

void attach_worker_ring(asio::execution_context& context, std::shared_ptr<WorkerRing> ring) {
    asio::use_service<RingService>(context).ring = std::move(ring);
}

namespace {
// The ring of the context beneath `ex`'s strands, log context and caller's loop, if any.
std::shared_ptr<WorkerRing> ring_beneath(const asio::any_io_executor& runtime) {
    asio::execution_context& context = asio::query(runtime, asio::execution::context);
    if (!asio::has_service<RingService>(context)) return nullptr;
    return asio::use_service<RingService>(context).ring;
}
}  // namespace

asio::any_io_executor next_worker(const asio::any_io_executor& ex) {
    asio::any_io_executor runtime = base_of(ex);
    const auto ring = ring_beneath(runtime);
    return ring ? ring->next() : runtime;
}

SocketWorker bind_socket_worker(const asio::any_io_executor& ex) {
    asio::any_io_executor runtime = base_of(ex);
    auto ring = ring_beneath(runtime);
    if (!ring) return {std::move(runtime), {}};
    const std::size_t index = ring->take_socket_place();
    return {ring->at(index), SocketPlace(std::move(ring), index)};
}

bool runs_serially(const asio::any_io_executor& ex) {
    if (ex.target<CallerExecutor>() != nullptr) return true;
    if (const auto* wrapped = ex.target<detail::LogContextExecutor>()) return runs_serially(wrapped->inner());
    if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr) return true;
    if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return true;
    if (ex.target<detail::RoamingExecutor>() != nullptr) return true;
    if (!ex) return false;
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    return asio::has_service<RingService>(context) && asio::use_service<RingService>(context).ring != nullptr;
}

}  // namespace velmora::async
