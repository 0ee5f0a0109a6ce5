#include "async/log_context.hpp"

#include "async/context_executor.hpp"

namespace velmora::async {

namespace {
thread_local const TaskLogContext* t_current = nullptr;
}

namespace detail {
LogContextScope::LogContextScope(const TaskLogContext* ctx) noexcept : previous_(t_current) { t_current = ctx; }
LogContextScope::~LogContextScope() { t_current = previous_; }
}  // namespace detail

const TaskLogContext* current_log_context() noexcept { return t_current; }

TaskHandle spawn_with_log_context(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body) {
    std::optional<TaskLogContext> copy;
    if (const TaskLogContext* current = current_log_context()) copy = *current;
    return spawn_with_log_context(ex, std::move(copy), std::move(body));
}

TaskHandle spawn_with_log_context(const boost::asio::any_io_executor& ex, std::optional<TaskLogContext> context,
                                  boost::asio::awaitable<void> body) {
    if (!context) return spawn(ex, std::move(body));
    auto shared = std::make_shared<const TaskLogContext>(std::move(*context));
    boost::asio::any_io_executor wrapped(detail::LogContextExecutor(task_executor(ex), std::move(shared)));
    return spawn_on_executor(wrapped, std::move(body));
}

}  // namespace velmora::async
