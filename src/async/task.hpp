#pragma once
// Spawned tasks and their handles.
//
//   TaskHandle t = spawn(ex, run_writer(...));  // starts at once on its own strand; from a
//                                               // caller's loop, once the loop's turn ends
//   ...
//   // destroying `t` cancels the task; t.detach() lets it run to its end instead
//
// Layers start their tasks through spawn_with_log_context (log_context.hpp), which
// builds on spawn() and carries the caller's log context into the task.
//
// spawn() runs the body on a strand of its own over the given executor's execution
// context (a strand passed in is unwrapped, not shared), so a task never runs on two
// threads at once and can be cancelled safely from any thread. Which strand and worker is
// the ring's rule (place_task, worker_ring.hpp): a task spawned from a caller's loop onto a
// ring of workers gets a roaming executor (roaming_executor.hpp), a strand too, but able to
// move between the ring's workers.
//
// Cancellation goes through Asio's per-operation cancellation (a terminal signal
// delivered on the task's strand): the operation the task is suspended in ends with
// operation_aborted, the exception unwinds the coroutine and its destructors release
// what it held. A coroutine frame is never destroyed from outside.
//
// No exception is lost: an exception that escapes the body is logged at error level
// (target "velmora_async::task"), unless it is the operation_aborted that a
// cancellation through the handle caused.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmora::async {

namespace detail {
class TaskState;
}

// How a task ended.
enum class TaskExit {
    Completed,  // the body returned
    Cancelled,  // the body ended with operation_aborted after cancel()
    Failed,     // the body threw (the exception was logged)
};

// Owns a spawned task: releasing the handle cancels the task unless detach() was
// called. Move-only. Thread safety: one handle is used by one thread at a time;
// cancel() may race the task's own end safely. Like every Asio object bound to an
// io_context (it holds the task's strand), a handle must be released or detached
// before that io_context is destroyed.
class [[nodiscard]] TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& o) noexcept;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle();

    // Requests terminal cancellation; no effect once the task has ended.
    void cancel();
    // Lets the task run to its end; the handle becomes empty.
    void detach() noexcept;
    // Whether the task has ended (always false for an empty handle).
    [[nodiscard]] bool is_finished() const;
    // Waits for the task's end without cancelling it. The handle must not be empty.
    [[nodiscard]] boost::asio::awaitable<TaskExit> join() const;
    [[nodiscard]] bool valid() const noexcept { return s_ != nullptr; }

private:
    friend TaskHandle spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
    friend TaskHandle spawn_on_executor(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<detail::TaskState> s_;
};

// Starts `body` as a new task on its own strand over `ex`'s execution context.
[[nodiscard]] TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

// As spawn(), but on `ex` exactly as given (the caller vouches that it serialises the
// task, e.g. a strand). Building block of spawn_with_log_context.
[[nodiscard]] TaskHandle spawn_on_executor(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

// The executor spawn() uses for `ex`: a new strand over its underlying executor.
[[nodiscard]] boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& ex);

}  // namespace velmora::async
