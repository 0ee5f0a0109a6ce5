#include "async/task.hpp"

#include <exception>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "async/caller_loop.hpp"
#include "async/spare_block.hpp"
#include "async/worker_ring.hpp"
#include "async/wait_queue.hpp"
#include "platform/log.hpp"

namespace velmora::async {

namespace asio = boost::asio;

namespace detail {

class TaskState final : public WaitCore {
public:
    explicit TaskState(asio::any_io_executor ex) : executor(std::move(ex)) {}

    const asio::any_io_executor executor;
    // Its slot carries the task's cancellation; only emitted on the task's executor
    // and only before the task has finished.
    asio::cancellation_signal signal;
    bool cancel_requested = false;
    // False while a caller's loop holds the start back: a cancellation requested
    // meanwhile is emitted once the task is there to receive it.
    bool started = true;
    bool finished = false;
    TaskExit exit = TaskExit::Completed;
    WaitQueue joiners;

    void finish(const std::exception_ptr& e) {
        TaskExit how = TaskExit::Completed;
        if (e) {
            bool cancelled = false;
            {
                std::lock_guard lock(mutex);
                cancelled = cancel_requested;
            }
            how = cancelled && is_operation_aborted(e) ? TaskExit::Cancelled : TaskExit::Failed;
            if (how == TaskExit::Failed)
                platform::log(platform::LogLevel::err, "velmora_async::task",
                              "Spawned task ended with an exception: {}", describe(e));
        }
        detail::CoreLock lock(*this);
        finished = true;
        exit = how;
        joiners.wake_all();
    }

private:
    static bool is_operation_aborted(const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
            return err.code() == asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }

    static std::string describe(const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            return err.what();
        } catch (...) {
            return "unknown exception";
        }
    }
};

}  // namespace detail

namespace {

asio::awaitable<TaskExit> join_task(std::shared_ptr<detail::TaskState> s) {
    auto ended = [&] { return s->finished; };
    if (!detail::ready_now(*s, ended)) co_await detail::wait_until(*s, s->joiners, 0, ended);
    std::lock_guard lock(s->mutex);
    co_return s->exit;
}

// Emitted on the task's own executor, which also runs its completion: the check there
// cannot race the task's end. Posted, never run inline: a cancel from the task's own step
// (it releases its own handle) must wait for that step to suspend or end, as co_spawn
// throws a cancellation it finds as a body that never waited ends, past the task's end.
void emit_cancel(const std::shared_ptr<detail::TaskState>& s) {
    asio::post(s->executor, [s] {
        {
            std::lock_guard lock(s->mutex);
            if (s->finished) return;
        }
        s->signal.emit(asio::cancellation_type::terminal);
    });
}

void launch(const std::shared_ptr<detail::TaskState>& s, asio::awaitable<void> body) {
    const auto& ex = s->executor;
    // What the task posts to its executor (its strand's hand-offs, its end) is marked as a
    // continuation of the work at hand: from a worker it runs on that thread next instead of
    // waking an idle one, which costs more than most of those steps.
    const asio::any_io_executor start = asio::prefer(ex, asio::execution::relationship.continuation);
    asio::co_spawn(start, std::move(body),
                   asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) { s->finish(e); }));
    bool cancelled = false;
    {
        std::lock_guard lock(s->mutex);
        cancelled = !s->started && s->cancel_requested;
        s->started = true;
    }
    if (cancelled) emit_cancel(s);
}

}  // namespace

asio::any_io_executor task_executor(const asio::any_io_executor& ex) { return place_task(ex); }

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    auto task_ex = task_executor(ex);
    auto s = std::allocate_shared<detail::TaskState>(SpareBlockAllocator<detail::TaskState>(), task_ex);
    if (!holds_starts_for(ex)) {
        launch(s, std::move(body));
        return TaskHandle(std::move(s));
    }
    // Started by the caller's loop once it has run what it holds now: the task then finds
    // what the caller handed it meanwhile, in one wake of its worker.
    s->started = false;
    hold_start([s, body = std::move(body)]() mutable {
        // The launch runs on the task's worker, with the turn's other launches for that
        // worker: a launch from the loop's thread would hand each task's first step over,
        // and wake the worker, on its own.
        if (auto worker = place_held_start(s->executor)) {
            launch_on(*worker, [s = std::move(s), body = std::move(body)]() mutable { launch(s, std::move(body)); });
            return;
        }
        launch(s, std::move(body));
    });
    return TaskHandle(std::move(s));
}

TaskHandle spawn_on_executor(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    auto s = std::make_shared<detail::TaskState>(ex);
    launch(s, std::move(body));
    return TaskHandle(std::move(s));
}

TaskHandle& TaskHandle::operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
        cancel();
        s_ = std::move(o.s_);
    }
    return *this;
}

TaskHandle::~TaskHandle() { cancel(); }

void TaskHandle::cancel() {
    if (!s_) return;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->finished || s_->cancel_requested) return;
        s_->cancel_requested = true;
        // Its start emits it.
        if (!s_->started) return;
    }
    emit_cancel(s_);
}

void TaskHandle::detach() noexcept { s_.reset(); }

bool TaskHandle::is_finished() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    return s_->finished;
}

asio::awaitable<TaskExit> TaskHandle::join() const { return join_task(s_); }

}  // namespace velmora::async
