#pragma once
// The process-wide asynchronous runtime and its blocking entry.
//
// The runtime (one "Velmora Worker" thread per logical processor, each running an
// io_context of its own) lives in a process-wide slot guarded by a writer-preferring
// read-write lock: every blocking entry holds the read side for its whole wait, creation
// and finalisation take the write side. The runtime is started by a provider start and shut down when
// the last WindowsRuntime that uses it is released.
//
// Each start claims the runtime it created or found; finalisation shuts the runtime
// down only when no other start or WindowsRuntime still claims it, so a start that
// fails and releases its runtime can never shut down the runtime a concurrent start
// has just taken over.

#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>

#include "async/caller_loop.hpp"
#include "common/config_file.hpp"
#include "config/config_model.hpp"
#include "core/inner_error.hpp"

namespace velmora::common {

inline constexpr const char* kWorkerThreadName = "Velmora Worker";

class EventLoopError final : public core::VelmoraInnerError {
public:
    enum class Kind {
        NotInitialized,  // the slot was empty: the future was not run
        OnRuntimeThread, // called on a runtime thread, where waiting would deadlock
        OtherProcess,    // called in a forked child of the process whose runtime is in the slot
    };
    explicit EventLoopError(Kind kind) noexcept : kind_(kind) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<EventLoopError>(*this);
    }
    bool operator==(const EventLoopError&) const = default;

private:
    Kind kind_;
};

namespace detail {
class AsyncRuntime;
}  // namespace detail

// One start's claim on the runtime in the slot. Releasing a claim never shuts the
// runtime down by itself; see WindowsRuntime.
class RuntimeClaim {
public:
    RuntimeClaim(RuntimeClaim&& o) noexcept : runtime_(std::move(o.runtime_)) {}
    RuntimeClaim& operator=(RuntimeClaim&& o) noexcept;
    RuntimeClaim(const RuntimeClaim&) = delete;
    RuntimeClaim& operator=(const RuntimeClaim&) = delete;
    ~RuntimeClaim();

private:
    friend std::expected<RuntimeClaim, std::error_code> create_runtime();
    friend class WindowsRuntime;
    explicit RuntimeClaim(std::shared_ptr<detail::AsyncRuntime> runtime) noexcept;

    std::shared_ptr<detail::AsyncRuntime> runtime_;
};

// Installs a runtime in the slot when it is empty (logging that one is already there
// otherwise) and claims the runtime in the slot.
[[nodiscard]] std::expected<RuntimeClaim, std::error_code> create_runtime();

// The parsed configuration together with the claim of the start that produced it.
struct StartedConfig {
    SdkConfig sdk;
    RuntimeClaim claim;
    // The file the configuration was read from; empty when it came as text.
    std::filesystem::path config_file = {};
};

// The runtime part of a start: creates (or reuses) the runtime, parses the text and
// applies its logging section.
[[nodiscard]] std::expected<StartedConfig, ConfigFileError> initialize_runtime(std::string_view text);

// A whole start: reads the configuration file and initialises the runtime.
[[nodiscard]] std::expected<StartedConfig, ConfigFileError> init_configuration(std::filesystem::path default_path);

// The shared owner of the runtime: holds the single cluster's configuration. Releasing
// the last strong reference finalises the runtime (stops logging, shuts the runtime
// down and waits for its threads) unless another start still claims it.
class WindowsRuntime {
public:
    [[nodiscard]] static std::expected<std::shared_ptr<WindowsRuntime>, ConfigurationInitError> create(StartedConfig started);

    WindowsRuntime(const WindowsRuntime&) = delete;
    WindowsRuntime& operator=(const WindowsRuntime&) = delete;
    ~WindowsRuntime();

    [[nodiscard]] const config::VelmoraCluster& cluster() const noexcept { return cluster_; }
    // The folder of the configuration file, where the deployment keeps what goes with it.
    [[nodiscard]] std::filesystem::path config_directory() const { return config_file_.parent_path(); }

private:
    WindowsRuntime(config::VelmoraCluster cluster, RuntimeClaim claim, std::filesystem::path config_file)
        : cluster_(std::move(cluster)), claim_(std::move(claim)), config_file_(std::move(config_file)) {}

    config::VelmoraCluster cluster_;
    RuntimeClaim claim_;
    std::filesystem::path config_file_;
};

// Whether the calling thread is one of the runtime's workers.
[[nodiscard]] bool on_runtime_thread() noexcept;

namespace detail {

// Read access to the slot for the duration of one blocking wait.
class RuntimeReadGuard {
public:
    RuntimeReadGuard();
    RuntimeReadGuard(const RuntimeReadGuard&) = delete;
    RuntimeReadGuard& operator=(const RuntimeReadGuard&) = delete;
    ~RuntimeReadGuard();
    // The runtime's executor; nothing when the slot is empty.
    [[nodiscard]] std::optional<boost::asio::any_io_executor> executor() const;

private:
    // The slot's own: it cannot change while the read side is held.
    AsyncRuntime* runtime_ = nullptr;
};

void log_not_initialized();

// Whether the runtime in the slot was started by another process: this one is a forked
// child, which has none of the runtime's threads. Two atomic loads, no system call.
[[nodiscard]] bool runtime_of_other_process() noexcept;
void log_other_process();

// The output of an awaitable<T>: T.
template <class Future>
struct FutureOutput;
template <class T>
struct FutureOutput<boost::asio::awaitable<T>> {
    using type = T;
};

}  // namespace detail

// The output of the future that calling a `Make` returns.
template <class Make>
using MadeOutput = typename detail::FutureOutput<std::invoke_result_t<Make&>>::type;

// Runs the future that `make` returns to completion on the calling thread and returns its
// output, or NotInitialized without making it when there is no runtime. The calling thread runs
// a loop of its own (async/caller_loop.hpp) that resumes the future whenever a completion
// comes back from the runtime's workers; the tasks the future spawns and its socket and
// timer events run on the workers. `make` is called once the loop runs: the future's frame
// then comes from the blocks Asio keeps for reuse there, as every frame it awaits does, not
// from the heap of a thread outside any of its contexts. Holds the slot's read side for the
// whole wait, so a finalisation waits for it. An exception thrown by `make` or the future
// travels on to the caller.
// Must be called on a caller's thread, never on a runtime thread nor from inside a future
// another block_on runs (OnRuntimeThread). In a forked child of a process whose runtime
// had started, OtherProcess without running it: the slot holds the parent's runtime, whose
// threads the child does not have, and the slot's lock may be held by a parent's thread.
// With LoopLending::ToBusySocket the future may continue on the worker of a busy socket it
// sends on, or run there from its start while the socket its thread's last such future was
// lent to stays busy; the calling thread waits for its end (async/caller_loop.hpp).
template <class Make, class T = MadeOutput<Make>>
[[nodiscard]] std::expected<T, EventLoopError> block_on(Make&& make,
                                                        async::LoopLending lending = async::LoopLending::Never) {
    if (on_runtime_thread() || async::in_caller_loop())
        return std::unexpected(EventLoopError(EventLoopError::Kind::OnRuntimeThread));
    if (detail::runtime_of_other_process()) {
        detail::log_other_process();
        return std::unexpected(EventLoopError(EventLoopError::Kind::OtherProcess));
    }
    detail::RuntimeReadGuard guard;
    auto executor = guard.executor();
    if (!executor) {
        detail::log_not_initialized();
        return std::unexpected(EventLoopError(EventLoopError::Kind::NotInitialized));
    }
    async::CallerLoop loop(std::move(*executor), lending);
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        loop.run([&] {
            boost::asio::co_spawn(loop.executor(), make(),
                                  boost::asio::bind_executor(loop.completion_executor(), [&](std::exception_ptr e) {
                                      failure = std::move(e);
                                      loop.stop();
                                  }));
        });
        if (failure) std::rethrow_exception(failure);
        return {};
    } else {
        std::optional<T> output;
        loop.run([&] {
            boost::asio::co_spawn(loop.executor(), make(),
                                  boost::asio::bind_executor(loop.completion_executor(), [&](std::exception_ptr e, T value) {
                                      if (e) {
                                          failure = std::move(e);
                                      } else {
                                          output.emplace(std::move(value));
                                      }
                                      loop.stop();
                                  }));
        });
        if (failure) std::rethrow_exception(failure);
        return std::move(*output);
    }
}

namespace testing {
// Number of threads of the runtime in the slot; 0 when the slot is empty.
[[nodiscard]] std::size_t runtime_thread_count();
}  // namespace testing

}  // namespace velmora::common
