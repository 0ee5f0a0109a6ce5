#pragma once
// Task-scoped log context.
//
// Asio has no task-local storage, so a task's log context travels with the task
// explicitly: spawn_with_log_context captures the context in force in the calling task
// and gives the new task an executor that installs a copy of it on the worker thread
// around every step of the task (each resumption, and the destruction of its
// coroutine frames, also at shutdown). The log formatter reads it with
// current_log_context() on whatever thread the record is written.
//
// The slot of a task is either absent (no context: records take "id" and
// "cluster_name" from their own fields) or holds a TaskLogContext, which is either the
// empty context or a record {cluster_name, id}.
//
// Every task of the system is started through spawn_with_log_context.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task.hpp"

namespace velmora::async {

struct TaskLogContext {
    struct Record {
        std::string cluster_name;
        std::uint64_t id = 0;
        bool operator==(const Record&) const = default;
    };
    std::optional<Record> record;  // nullopt: the empty context

    [[nodiscard]] static TaskLogContext empty() { return {}; }
    [[nodiscard]] static TaskLogContext with(std::string cluster_name, std::uint64_t id) {
        return TaskLogContext{Record{std::move(cluster_name), id}};
    }
    bool operator==(const TaskLogContext&) const = default;
};

// The context installed on this thread for the task being run, or nullptr when the
// slot is absent. Valid until the current handler returns; copy it to keep it.
[[nodiscard]] const TaskLogContext* current_log_context() noexcept;

// Spawns `body` as a task (see spawn() in task.hpp). When the calling code runs with a
// context installed, the task runs with a copy of it; otherwise it is spawned plainly.
// Returns the task's handle: keep it, or detach() it to let the task run on its own.
[[nodiscard]] TaskHandle spawn_with_log_context(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

// Spawns `body` with `context` installed (nullopt: plainly). For the root of a chain
// of tasks whose records should carry a context.
[[nodiscard]] TaskHandle spawn_with_log_context(const boost::asio::any_io_executor& ex,
                                                std::optional<TaskLogContext> context,
                                                boost::asio::awaitable<void> body);

}  // namespace velmora::async
