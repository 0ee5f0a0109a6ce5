#pragma once
// The keep-alive of one HSM connection: a probe request every period; after
// `max_attempts` failed probes in a row the connection is declared unhealthy, its health
// notifier raised and its pending requests failed. The decisions are KeepAliveFsm's;
// the worker here keeps the timer, starts the probes and does what the machine decides.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dispatcher/dispatcher.hpp"
#include "dispatcher/keep_alive_fsm.hpp"

namespace velmora::dispatcher {

// What the keep-alive needs of the connection it watches (the connected record of the
// HSM connection implements it).
class KeepAliveTarget {
public:
    virtual ~KeepAliveTarget() = default;
    // The connection's name in log records (the HSM's address text).
    [[nodiscard]] virtual std::string keep_alive_name() const = 0;
    // One keep-alive request with its own time limit; the error's text on failure.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> keep_alive() = 0;
    // Fails every request pending on the connection's dispatchers.
    virtual void clear_pending() = 0;
};

// The worker's body; the HSM connection spawns it (with its log context) once the
// connection is up. Its machine counts the failed probes since the last success; a probe
// still running when the worker ends runs to its end, but its outcome no longer counts.
[[nodiscard]] boost::asio::awaitable<void> keep_alive_worker(KeepAliveSettings settings,
                                                             std::weak_ptr<KeepAliveTarget> connection,
                                                             std::shared_ptr<std::atomic<bool>> health,
                                                             HealthNotifier notifier);

}  // namespace velmora::dispatcher
