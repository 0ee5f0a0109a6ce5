#include "dispatcher/keep_alive.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.hpp"
#include "async/log_context.hpp"
#include "dispatcher/log_targets.hpp"
#include "platform/log.hpp"

namespace velmora::dispatcher {

namespace asio = boost::asio;
using platform::LogLevel;
using Clock = std::chrono::steady_clock;

namespace {

using detail::kKeepAliveTarget;

using ProbeEnds = async::Sender<keep_alive_event::ProbeEnded>;

// One probe, on its own task: it may outlive the worker, whose machine counts its outcome.
asio::awaitable<void> keep_alive_probe(std::string name, std::shared_ptr<KeepAliveTarget> connection, ProbeEnds ends) {
    // The worker hears of the end however the probe ends, cancelled included.
    struct ReportEnd {
        const ProbeEnds& ends;
        keep_alive_event::ProbeEnded ended;
        ~ReportEnd() { (void)ends.send(ended); }
    } report{ends, {}};
    using Outcome = keep_alive_event::ProbeEnded::Outcome;
    auto result = co_await connection->keep_alive();
    if (!result) {
        report.ended.outcome = Outcome::Failed;
        platform::log(LogLevel::err, kKeepAliveTarget, "Keep-alive failed for {}. Internal Error: {}", name, result.error());
    } else {
        report.ended.outcome = Outcome::Succeeded;
        platform::log(LogLevel::trace, kKeepAliveTarget, "Keep-alive processed for {}", name);
    }
}

}  // namespace

asio::awaitable<void> keep_alive_worker(KeepAliveSettings settings, std::weak_ptr<KeepAliveTarget> connection,
                                        std::shared_ptr<std::atomic<bool>> health, HealthNotifier notifier) {
    KeepAliveFsm fsm(settings);
    std::optional<std::string> name;
    if (auto conn = connection.lock()) name = conn->keep_alive_name();
    KeepAliveAction action = fsm.next(keep_alive_event::Started{Clock::now(), std::move(name)});
    write_lines(action.lines);

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto [probe_ends, ended_probes] = async::make_channel<keep_alive_event::ProbeEnded>();
    for (;;) {
        switch (action.kind) {
            case KeepAliveAction::Kind::EndConnectionDropped:
                health->store(false);
                co_return;
            case KeepAliveAction::Kind::GiveUp: {
                health->store(false);
                if (notifier) notifier->notify_one();
                if (auto conn = connection.lock()) {
                    conn->clear_pending();
                } else {
                    platform::log(LogLevel::debug, kKeepAliveTarget,
                                  "Sender was already dropped when trying to clear pending requests for {}.",
                                  fsm.connection_name());
                }
                co_return;
            }
            case KeepAliveAction::Kind::WaitForTick:
            case KeepAliveAction::Kind::Nothing:
                break;
        }

        timer.expires_at(action.next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        while (auto ended = ended_probes.try_recv()) (void)fsm.next(*ended);

        auto conn = connection.lock();
        action = fsm.next(keep_alive_event::TickFired{Clock::now(), conn != nullptr});
        write_lines(action.lines);
        if (action.send_probe) {
            async::spawn_with_log_context(executor, keep_alive_probe(fsm.connection_name(), conn, probe_ends)).detach();
        }
    }
}

}  // namespace velmora::dispatcher
