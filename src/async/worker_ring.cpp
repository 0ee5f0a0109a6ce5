#include "async/worker_ring.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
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
// Where this thread's last loop made to lend was lent, on the ring of that id (none: 0).
thread_local std::uint64_t t_lent_ring = 0;
thread_local std::size_t t_lent_index = 0;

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
      busy_sockets_(std::make_unique<std::atomic<std::ptrdiff_t>[]>(workers_.size())),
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
        // Sequentially consistent with the watch's falling asleep (has_loops): either the
        // watch sees this place, or the wake that follows sees the watch asleep.
        if (loops_[index].compare_exchange_weak(seen, seen + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool WorkerRing::has_loops() const noexcept {
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (loops_[i].load(std::memory_order_seq_cst) != 0) return true;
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

std::optional<std::size_t> WorkerRing::lent_worker_still_busy() const noexcept {
    if (t_lent_ring != id_ || t_lent_index >= workers_.size()) return std::nullopt;
    if (!has_busy_socket(t_lent_index)) return std::nullopt;
    return t_lent_index;
}

void remember_lent_worker(const WorkerRing& ring, std::size_t index) noexcept {
    t_lent_ring = ring.id();
    t_lent_index = index;
}

void forget_lent_worker() noexcept { t_lent_ring = 0; }

SocketBusyMark::SocketBusyMark(const asio::any_io_executor& home) {
    auto ring = worker_ring_of(asio::query(home, asio::execution::context));
    if (!ring) return;
    if (const auto index = ring->index_of(home)) {
        ring_ = std::move(ring);
        index_ = *index;
    }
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

// ---- the stall watch ------------------------------------------------------------------------

struct StallWatch::Worker {
    explicit Worker(asio::io_context* c) : context(c) {}
    Worker(Worker&& o) noexcept : context(o.context), schedstat(std::exchange(o.schedstat, -1)) {}

    // idle: not busy at the last look. suspect: busy at a slow look, so looked at often.
    // probing: awake all along since, with a probe posted. rescuing: the watch runs its context.
    enum class State { idle, suspect, probing, rescuing };

    ~Worker() {
        if (schedstat >= 0) ::close(schedstat);
    }

    asio::io_context* const context;
    // Set by the worker's thread once, before it runs the context: where the time its
    // thread ran or waited to run is read, else its CPU clock.
    std::atomic<bool> attached{false};
    int schedstat = -1;
    clockid_t clock{};
    // The last probe the worker's own thread ran.
    std::atomic<std::uint64_t> probe_seen{0};
    // The watch's thread only.
    std::int64_t last_awake = 0;
    std::chrono::steady_clock::time_point last_at{};
    std::uint64_t probe_sent = 0;
    std::chrono::steady_clock::time_point probe_at{};
    State state = State::idle;
};

namespace {

// The watched worker the calling thread is, if any.
thread_local const StallWatch::Worker* t_watched = nullptr;

// How long the worker's thread has not slept: the time it ran and the time it waited for a
// processor, so that a thread held by a long step counts as busy on a loaded machine too
// (its CPU time alone, where the scheduler does not tell).
std::int64_t awake_ns(const StallWatch::Worker& w) noexcept {
    if (w.schedstat >= 0) {
        char text[96];
        const ssize_t n = ::pread(w.schedstat, text, sizeof text - 1, 0);
        if (n > 0) {
            // "<ran> <waited> <slices>", in nanoseconds.
            std::int64_t sum = 0;
            std::int64_t number = 0;
            int numbers = 0;
            for (ssize_t i = 0; i < n && numbers < 2; ++i) {
                const char c = text[i];
                if (c >= '0' && c <= '9') {
                    number = number * 10 + (c - '0');
                } else {
                    sum += number;
                    number = 0;
                    ++numbers;
                }
            }
            if (numbers == 2) return sum;
        }
    }
    timespec ts{};
    if (::clock_gettime(w.clock, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A worker is looked at often once its thread was awake this share of the time, and is
// probed once it was awake nearly all of it.
constexpr double kBusyShare = 0.75;
constexpr double kFlatOutShare = 0.9;

}  // namespace

StallWatch::StallWatch(WorkerRing& ring, std::vector<asio::io_context*> contexts, Timings timings)
    : ring_(ring), timings_(timings), workers_(std::make_shared<std::vector<Worker>>()) {
    workers_->reserve(contexts.size());
    for (auto* c : contexts) workers_->emplace_back(c);
    ring_.watch_.store(this, std::memory_order_release);
}

StallWatch::~StallWatch() {
    stop();
    ring_.watch_.store(nullptr, std::memory_order_release);
}

void StallWatch::wake_up() noexcept {
    {
        std::lock_guard lock(mutex_);
        asleep_.store(false, std::memory_order_relaxed);
    }
    wake_.notify_all();
}

void StallWatch::attach(std::size_t index) noexcept {
    Worker& w = (*workers_)[index];
    if (::pthread_getcpuclockid(::pthread_self(), &w.clock) != 0) return;
    const std::string path = "/proc/self/task/" + std::to_string(::gettid()) + "/schedstat";
    w.schedstat = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    t_watched = &w;
    w.attached.store(true, std::memory_order_release);
}

void StallWatch::start(std::function<void()> enter, std::function<void()> leave) {
    thread_ = std::thread([this, enter = std::move(enter), leave = std::move(leave)] {
        if (enter) enter();
        run();
        if (leave) leave();
    });
}

void StallWatch::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StallWatch::post_probe(Worker& w, std::chrono::steady_clock::time_point now) {
    w.probe_sent += 1;
    w.probe_at = now;
    // Only the worker's own thread answers it.
    asio::post(*w.context, [workers = workers_, at = &w, n = w.probe_sent] {
        if (t_watched == at) at->probe_seen.store(n, std::memory_order_release);
    });
}

std::chrono::milliseconds StallWatch::look(bool slow) {
    using State = Worker::State;
    const auto now = std::chrono::steady_clock::now();
    bool watching = false;
    for (std::size_t i = 0; i < workers_->size(); ++i) {
        Worker& w = (*workers_)[i];
        // Between slow looks only the workers that looked busy are read; at a slow look the
        // idle ones only while work is bound to them (else their reading is dropped, and the
        // next one is a first reading).
        if (w.state == State::idle && (!slow || !ring_.has_bound_work(i))) {
            if (slow) w.last_at = {};
            continue;
        }
        if (!w.attached.load(std::memory_order_acquire)) continue;
        const std::int64_t awake = awake_ns(w);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - w.last_at).count();
        const double share = w.last_at == std::chrono::steady_clock::time_point{} || elapsed <= 0
                                 ? 0.0
                                 : static_cast<double>(awake - w.last_awake) / static_cast<double>(elapsed);
        w.last_awake = awake;
        w.last_at = now;
        switch (w.state) {
            case State::rescuing:
                // Its own thread ran a probe (it is back in its context) or stands still (it
                // waits there while the watch runs the reactor): a handler posted from here
                // wakes it to take over. Else another probe, which the watch may run itself.
                if (w.probe_seen.load(std::memory_order_acquire) >= w.probe_sent || share < kBusyShare) {
                    w.state = State::idle;
                    asio::post(*w.context, [] {});
                } else {
                    post_probe(w, now);
                }
                break;
            case State::probing:
                if (w.probe_seen.load(std::memory_order_acquire) >= w.probe_sent) {
                    w.state = share < kBusyShare ? State::idle : State::suspect;
                } else if (share >= kFlatOutShare && now - w.probe_at >= timings_.probe_wait) {
                    w.state = State::rescuing;
                    rescues_.fetch_add(1, std::memory_order_relaxed);
                }
                break;
            case State::suspect:
                if (share < kBusyShare) {
                    w.state = State::idle;
                } else if (share >= kFlatOutShare) {
                    // Posted to a thread that runs anyway: it wakes nobody.
                    w.state = State::probing;
                    post_probe(w, now);
                }
                break;
            case State::idle:
                if (share >= kBusyShare) w.state = State::suspect;
                break;
        }
        watching = watching || w.state != State::idle;
    }
    return watching ? timings_.probe_wait : timings_.period;
}

namespace {
// How many slow looks in a row see every worker idle before the watch may sleep.
constexpr int kIdleLooksBeforeSleep = 3;
}  // namespace

void StallWatch::run() {
    std::unique_lock lock(mutex_);
    // The first reading, which the next look compares with.
    auto wait = look(true);
    auto next_slow = std::chrono::steady_clock::now() + timings_.period;
    bool rescuing = false;
    int idle_looks = 0;
    while (!stopping_) {
        if (idle_looks >= kIdleLooksBeforeSleep) {
            idle_looks = 0;
            asleep_.store(true, std::memory_order_seq_cst);
            if (ring_.has_loops()) {
                asleep_.store(false, std::memory_order_relaxed);
            } else {
                asleep_.notify_all();
                wake_.wait(lock, [&] { return stopping_ || !asleep_.load(std::memory_order_relaxed); });
                if (stopping_) break;
                // Fresh readings: the last ones are as old as the sleep.
                lock.unlock();
                wait = look(true);
                next_slow = std::chrono::steady_clock::now() + timings_.period;
                lock.lock();
                continue;
            }
        }
        if (!rescuing && wake_.wait_for(lock, wait, [&] { return stopping_; })) break;
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        const bool slow = now >= next_slow;
        if (slow) next_slow = now + timings_.period;
        wait = look(slow);
        const bool watching = std::any_of(workers_->begin(), workers_->end(),
                                          [](const Worker& w) { return w.state != Worker::State::idle; });
        if (watching) {
            idle_looks = 0;
        } else if (slow) {
            ++idle_looks;
        }
        rescuing = false;
        for (Worker& w : *workers_) {
            if (w.state != Worker::State::rescuing) continue;
            if (w.context->stopped()) {
                w.state = Worker::State::idle;
                continue;
            }
            rescuing = true;
            w.context->run_for(timings_.slice);
        }
        lock.lock();
    }
}

// ---- the loops' places, the tasks' start and their moves ------------------------------------

namespace {
// The worker a request of the current turn of the thread's caller's loop went to, and its ring.
thread_local const WorkerRing* t_handed_ring = nullptr;
thread_local std::size_t t_handed_index = 0;
}  // namespace

LoopPlace::LoopPlace(std::shared_ptr<WorkerRing> ring, const asio::any_io_executor& runtime) noexcept
    : ring_(std::move(ring)) {
    if (!ring_) return;
    if (const auto index = ring_->index_of(runtime); index && ring_->try_take(*index)) {
        taken_.store(*index, std::memory_order_relaxed);
        // A command starts: it may run a long step. A loop that finds no room finds the
        // others' loops, which keep the watch awake.
        if (StallWatch* watch = ring_->watch_.load(std::memory_order_acquire)) watch->wake();
    }
}

void LoopPlace::note_completion() noexcept {
    if (!ring_) return;
    if (const auto index = ring_->current_index()) served_.store(*index, std::memory_order_relaxed);
}

void LoopPlace::begin_turn() noexcept {
    t_handed_ring = nullptr;
    if (!ring_) return;
    const std::size_t served = served_.load(std::memory_order_relaxed);
    const std::size_t taken = taken_.load(std::memory_order_relaxed);
    if (served == kNone || served == taken || !ring_->try_take(served)) return;
    if (taken != kNone) ring_->release(taken);
    taken_.store(served, std::memory_order_relaxed);
}

asio::any_io_executor LoopPlace::spawn_target(const asio::any_io_executor& runtime) const noexcept {
    const std::size_t taken = taken_.load(std::memory_order_relaxed);
    return taken == kNone ? runtime : ring_->at(taken);
}

void LoopPlace::leave() noexcept {
    const std::size_t taken = taken_.exchange(kNone, std::memory_order_relaxed);
    if (taken == kNone) return;
    remember_serving_worker(*ring_, taken);
    ring_->release(taken);
}

namespace {
// Whether `ex` is the executor of the caller's loop this thread runs now; if so, notes
// `home` for the tasks the loop starts at the end of the turn.
bool note_hand_off(const asio::any_io_executor& ex, const asio::any_io_executor& home) noexcept {
    const auto* caller = caller_executor_of(ex);
    if (caller == nullptr) return false;
    const detail::CallerQueue* queue = detail::running_queue();
    if (queue == nullptr || !caller->serves(*queue) || !queue->ring()) return true;
    if (const auto index = queue->ring()->index_of(home)) {
        t_handed_ring = queue->ring().get();
        t_handed_index = *index;
    }
    return true;
}
}  // namespace

bool follow_worker(const asio::any_io_executor& ex, const asio::any_io_executor& home) {
    if (note_hand_off(ex, home)) return false;
    const auto roaming = detail::roaming_of(ex);
    if (!roaming) return false;
    const auto index = roaming->ring().index_of(home);
    if (!index || *index == roaming->index()) return false;
    roaming->move_to(*index);
    return true;
}

bool follow_busy_worker(const asio::any_io_executor& ex, const asio::any_io_executor& home) {
    const auto* caller = caller_executor_of(ex);
    if (caller == nullptr || !caller->ring()) return false;
    const auto index = caller->ring()->index_of(home);
    return index && caller->lend_to(*index);
}

namespace {

using ContinuingIoExecutor =
    std::decay_t<decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::relationship.continuation))>;

// The executor a task's own strand is built over: strands and context wrappers are
// peeled off, so a task spawned from inside another never shares its strand, and a task
// spawned from a caller's loop runs on the runtime worker the loop's tasks start on.
asio::any_io_executor underlying(const asio::any_io_executor& ex) {
    if (const auto* caller = ex.target<CallerExecutor>()) return underlying(caller->spawn_target());
    if (const auto* wrapped = ex.target<detail::LogContextExecutor>()) return underlying(wrapped->inner());
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
        return underlying(strand->get_inner_executor());
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
    if (const auto* strand = ex.target<asio::strand<ContinuingIoExecutor>>()) return strand->get_inner_executor();
    if (const auto* roaming = ex.target<detail::RoamingExecutor>()) return roaming->current();
    return ex;
}

}  // namespace

asio::any_io_executor place_task(const asio::any_io_executor& ex) {
    // From a caller's loop onto a worker of a ring: a strand that may move between the
    // ring's workers.
    if (const auto* caller = caller_executor_of(ex)) {
        if (const auto& ring = caller->ring()) {
            if (const auto index = ring->index_of(caller->spawn_target())) return make_roaming_strand(ring, *index);
        }
    }
    auto base = underlying(ex);
    // A strand over the context's own executor fits inside an any_io_executor, so copying the
    // task's executor and preferring work tracking on it allocate nothing.
    if (const auto* io = base.target<IoExecutor>()) return asio::make_strand(*io);
    if (const auto* io = base.target<ContinuingIoExecutor>()) return asio::make_strand(*io);
    return asio::make_strand(base);
}

std::optional<asio::any_io_executor> place_held_start(const asio::any_io_executor& task_ex) {
    const auto roaming = detail::roaming_of(task_ex);
    if (!roaming) return std::nullopt;
    // Where a request of the turn went, if anywhere: that worker is awake for it.
    if (t_handed_ring == &roaming->ring()) roaming->move_to(t_handed_index);
    return roaming->current();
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
