#include "common/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "async/worker_ring.hpp"
#include "common/logging.hpp"
#include "platform/log.hpp"
#include "platform/read_mostly_lock.hpp"

namespace velmora::common {

namespace {

using spdlog::level::level_enum;

constexpr std::string_view kCommonTarget = "velmora_sdk_common";
constexpr std::string_view kEventLoopTarget = "velmora_sdk_common::event_loop";
constexpr std::string_view kWindowsRuntimeTarget = "velmora_sdk_common::windows_common::context::windows_runtime";

thread_local bool tls_runtime_worker = false;

// The process that started the runtime in the slot (0 while the slot is empty) and this
// process, refreshed in a forked child: a child sees them differ without asking the system.
std::atomic<pid_t> g_runtime_process{0};
std::atomic<pid_t> g_this_process{0};

void note_this_process() noexcept { g_this_process.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

namespace detail {

class AsyncRuntime {
public:
    AsyncRuntime() = default;
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // One io_context per thread: what a worker starts (a connection's socket and tasks, their
    // timers) stays on that worker, and a step handed from one task to the next wakes no other
    // thread. A watch (async/worker_ring.hpp) runs a worker's context while one long step
    // holds that worker's thread.
    std::error_code start(std::size_t threads) {
        std::vector<boost::asio::any_io_executor> executors;
        for (std::size_t i = 0; i < threads; ++i) {
            auto& worker = workers_.emplace_back(std::make_unique<Worker>());
            executors.push_back(worker->io.get_executor());
        }
        ring_ = std::make_shared<async::WorkerRing>(std::move(executors));
        std::vector<boost::asio::io_context*> contexts;
        for (auto& worker : workers_) {
            async::attach_worker_ring(worker->io, ring_);
            contexts.push_back(&worker->io);
        }
        watch_ = std::make_unique<async::StallWatch>(*ring_, std::move(contexts));
        try {
            for (std::size_t i = 0; i < workers_.size(); ++i)
                workers_[i]->thread = std::thread(
                    [w = workers_[i].get(), ring = ring_.get(), watch = watch_.get(), i] { run_worker(*w, *ring, *watch, i); });
            // Not a worker of its own: it runs a worker's context only while that worker's
            // thread is held by one long step.
            watch_->start(&enter_runtime_thread,
                          [] { platform::log(level_enum::debug, kEventLoopTarget, "Velmora Worker thread stopped"); });
        } catch (const std::system_error& e) {
            shutdown();
            return e.code();
        }
        return {};
    }

    // Drops every task without completing it and waits, without a time limit, for
    // every thread to end.
    void shutdown() {
        // First, so that no thread but the workers' own runs their contexts from here on.
        if (watch_) watch_->stop();
        for (auto& worker : workers_) {
            worker->work.reset();
            worker->io.stop();
        }
        for (auto& worker : workers_) {
            if (worker->thread.joinable()) worker->thread.join();
        }
        // Every context drops its work before any is destroyed: a dropped frame of one
        // worker may still hold a socket or a strand of another. A dropped step may also
        // hand work to a worker that has dropped its own already, where it would wait
        // until that context is destroyed, after the ones before it: the drop is repeated,
        // once for each worker such hand-ons can pass through.
        for (std::size_t pass = 0; pass < workers_.size(); ++pass) {
            for (auto& worker : workers_) worker->io.drop_work();
        }
        workers_.clear();
        watch_.reset();
        ring_.reset();
    }

    ~AsyncRuntime() {
        try {
            shutdown();
        } catch (...) {
        }
    }

    // The worker a blocking call's spawned work starts on: the one that served the calling
    // thread's last call, where its commands are likely to come back from again, while it
    // has room; else one that other callers' loops share (async/worker_ring.hpp).
    [[nodiscard]] boost::asio::any_io_executor executor() { return ring_->for_caller(); }
    [[nodiscard]] std::size_t thread_count() const noexcept { return workers_.size(); }

    int claims = 0;  // guarded by the lifecycle mutex

private:
    // Exposes the context's shutdown, which destroys its pending work.
    class WorkerContext : public boost::asio::io_context {
    public:
        WorkerContext() : io_context(1) {}
        void drop_work() { shutdown(); }
    };

    struct Worker {
        WorkerContext io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };

    // Every thread of the runtime is named alike, counts as a runtime thread and logs its start.
    static void enter_runtime_thread() {
        pthread_setname_np(pthread_self(), kWorkerThreadName);
        tls_runtime_worker = true;
        platform::log(level_enum::debug, kEventLoopTarget, "Velmora Worker thread started");
    }

    static void run_worker(Worker& worker, const async::WorkerRing& ring, async::StallWatch& watch, std::size_t index) {
        async::mark_worker_thread(ring, index);
        watch.attach(index);
        enter_runtime_thread();
        worker.io.run();
        platform::log(level_enum::debug, kEventLoopTarget, "Velmora Worker thread stopped");
    }

    std::vector<std::unique_ptr<Worker>> workers_;
    std::shared_ptr<async::WorkerRing> ring_;
    std::unique_ptr<async::StallWatch> watch_;
};

}  // namespace detail

namespace {

// The process-wide state. Never destroyed: runtime threads may outlive static
// destruction at exit.
struct RuntimeState {
    // A finalisation is never starved by a stream of blocking calls, and the calls of
    // many threads at once share no line they write.
    platform::ReadMostlyLock slot_lock;
    std::shared_ptr<detail::AsyncRuntime> slot;  // guarded by slot_lock
    // Orders creation, claims and finalisation: held by create_runtime and by the whole
    // finalisation, so a finalisation decides and completes before a start can look.
    std::mutex lifecycle;

    static RuntimeState& get() {
        static RuntimeState* state = new RuntimeState();
        return *state;
    }
};

// Finalisation runs in a destructor, where an exception ends the host: a step that
// throws (a log line or the stop marker finding no memory) is left out and the rest goes on.
template <class Step>
void finalization_step(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// Releases one claim; when it was the last and the runtime is still the slot's,
// stops logging and shuts the runtime down.
void finalize_runtime(std::shared_ptr<detail::AsyncRuntime>& runtime) noexcept {
    RuntimeState& state = RuntimeState::get();
    std::lock_guard lifecycle(state.lifecycle);
    if (!runtime) return;
    if (--runtime->claims > 0) {
        runtime.reset();
        return;
    }
    if (detail::runtime_of_other_process()) {
        // A forked child's copy, which the slot keeps: the threads and the log thread it
        // would stop and join are the parent's.
        runtime.reset();
        return;
    }
    finalization_step([] { platform::log(level_enum::debug, kCommonTarget, "Finalizing Runtime"); });
    finalization_step([] { stop_logging(); });
    std::shared_ptr<detail::AsyncRuntime> taken;
    {
        std::unique_lock write(state.slot_lock);
        if (state.slot == runtime) {
            taken = std::move(state.slot);
            g_runtime_process.store(0, std::memory_order_relaxed);
        }
        runtime.reset();
        // Shut down while still holding the lock; a blocking entry that arrives meanwhile
        // then finds the slot empty.
        if (taken) finalization_step([&] { taken->shutdown(); });
        taken.reset();
    }
}

}  // namespace

// ---- errors -----------------------------------------------------------------------------------

std::string EventLoopError::display() const {
    switch (kind_) {
        case Kind::NotInitialized: return "Async Runtime is not initialized";
        case Kind::OnRuntimeThread: return "Cannot block on the asynchronous runtime from one of its own threads";
        case Kind::OtherProcess: return "Async Runtime belongs to the parent process";
    }
    return {};
}

std::string EventLoopError::debug() const {
    switch (kind_) {
        case Kind::NotInitialized: return "NotInitialized";
        case Kind::OnRuntimeThread: return "OnRuntimeThread";
        case Kind::OtherProcess: return "OtherProcess";
    }
    return {};
}

// ---- claims and creation ------------------------------------------------------------------

RuntimeClaim::RuntimeClaim(std::shared_ptr<detail::AsyncRuntime> runtime) noexcept : runtime_(std::move(runtime)) {
    // The caller holds the lifecycle mutex.
    ++runtime_->claims;
}

RuntimeClaim& RuntimeClaim::operator=(RuntimeClaim&& o) noexcept {
    if (this != &o) {
        RuntimeClaim dropped(std::move(*this));
        runtime_ = std::move(o.runtime_);
    }
    return *this;
}

RuntimeClaim::~RuntimeClaim() {
    if (!runtime_) return;
    // A start that ends without an owner leaves its runtime installed.
    std::lock_guard lifecycle(RuntimeState::get().lifecycle);
    --runtime_->claims;
}

bool on_runtime_thread() noexcept { return tls_runtime_worker; }

std::expected<RuntimeClaim, std::error_code> create_runtime() {
    RuntimeState& state = RuntimeState::get();
    std::lock_guard lifecycle(state.lifecycle);
    std::unique_lock write(state.slot_lock);
    if (state.slot) {
        platform::log(level_enum::info, kEventLoopTarget, "Async runtime already initialized");
        return RuntimeClaim(state.slot);
    }
    static std::once_flag watch_forks;
    std::call_once(watch_forks, [] {
        note_this_process();
        (void)::pthread_atfork(nullptr, nullptr, note_this_process);
    });
    auto runtime = std::make_shared<detail::AsyncRuntime>();
    const unsigned n = std::thread::hardware_concurrency();
    if (auto ec = runtime->start(n == 0 ? 1 : n)) return std::unexpected(ec);
    state.slot = runtime;
    g_runtime_process.store(g_this_process.load(std::memory_order_relaxed), std::memory_order_release);
    return RuntimeClaim(std::move(runtime));
}

std::expected<StartedConfig, ConfigFileError> initialize_runtime(std::string_view text) {
    platform::log(level_enum::debug, kCommonTarget, "Initializing Runtime");
    // The library installs its sink when it is loaded; a program that links it directly gets
    // it here, before any worker can read the default logger while it is replaced.
    install_log_sink();
    auto claim = create_runtime();
    if (!claim) {
        write_to_stderr(fmt::format("Failed to initialize the Boost.Asio runtime: {}\n", claim.error().message()));
        return std::unexpected(ConfigFileError::initialization());
    }
    platform::log(level_enum::debug, kCommonTarget, "Initialized the runtime");
    auto sdk = SdkConfig::create(text);
    if (!sdk) return std::unexpected(sdk.error());
    if (auto logging = configure_logging(sdk->config().logging); !logging) return std::unexpected(logging.error());
    return StartedConfig{std::move(*sdk), std::move(*claim)};
}

std::expected<StartedConfig, ConfigFileError> init_configuration(std::filesystem::path default_path) {
    platform::log(level_enum::debug, kCommonTarget, "Initializing Configuration");
    std::filesystem::path read_from;
    auto text = read_config_file(std::move(default_path), &read_from);
    if (!text) return std::unexpected(text.error());
    auto started = initialize_runtime(*text);
    if (started) started->config_file = std::move(read_from);
    return started;
}

// ---- WindowsRuntime --------------------------------------------------------------------------

std::expected<std::shared_ptr<WindowsRuntime>, ConfigurationInitError> WindowsRuntime::create(StartedConfig started) {
    auto& clusters = started.sdk.config().clusters;
    if (clusters.empty()) return std::unexpected(ConfigurationInitError::no_cluster_configuration());
    if (clusters.size() > 1) return std::unexpected(ConfigurationInitError::multiple_cluster_configurations());
    config::VelmoraCluster cluster = std::move(clusters.front());
    return std::shared_ptr<WindowsRuntime>(
        new WindowsRuntime(std::move(cluster), std::move(started.claim), std::move(started.config_file)));
}

WindowsRuntime::~WindowsRuntime() {
    finalization_step([] {
        platform::log(level_enum::debug, kWindowsRuntimeTarget, "All WindowsRuntime references dropped, finalizing runtime.");
    });
    assert(!on_runtime_thread() && "the runtime cannot be finalised from one of its own threads");
    finalize_runtime(claim_.runtime_);
}

// ---- blocking entry ------------------------------------------------------------------------

namespace detail {

RuntimeReadGuard::RuntimeReadGuard() {
    RuntimeState& state = RuntimeState::get();
    state.slot_lock.lock_shared();
    runtime_ = state.slot.get();
}

RuntimeReadGuard::~RuntimeReadGuard() {
    RuntimeState::get().slot_lock.unlock_shared();
}

std::optional<boost::asio::any_io_executor> RuntimeReadGuard::executor() const {
    if (!runtime_) return std::nullopt;
    return runtime_->executor();
}

void log_not_initialized() {
    platform::log(level_enum::err, kEventLoopTarget, "Tried to block but the asynchronous Runtime was not initialized");
}

bool runtime_of_other_process() noexcept {
    const pid_t started_by = g_runtime_process.load(std::memory_order_acquire);
    return started_by != 0 && started_by != g_this_process.load(std::memory_order_relaxed);
}

void log_other_process() {
    platform::log(level_enum::err, kEventLoopTarget,
                  "Tried to block but the asynchronous Runtime belongs to the parent process {}; this forked process {} "
                  "cannot use it",
                  g_runtime_process.load(std::memory_order_relaxed), g_this_process.load(std::memory_order_relaxed));
}

}  // namespace detail

namespace testing {

std::size_t runtime_thread_count() {
    RuntimeState& state = RuntimeState::get();
    std::shared_lock read(state.slot_lock);
    return state.slot ? state.slot->thread_count() : 0;
}

}  // namespace testing

}  // namespace velmora::common
