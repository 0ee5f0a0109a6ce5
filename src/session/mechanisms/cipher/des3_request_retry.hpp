#pragma once
// The retries of Triple-DES attempts: an attempt the retry decision would repeat is run
// again, on a connection chosen afresh, after the wait the session's strategy gives, until
// the strategy stops or the 255th attempt has failed. The attempt machine's policy of a
// caller's whole attempts decides each step and its lines; this loop performs them.

#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "connection/attempt_machine.hpp"
#include "marshaling/packet.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/des3_usage_retry.hpp"

namespace velmora::session {

template <class Err, class Out = marshaling::Bytes>
using Des3AttemptFn = std::function<boost::asio::awaitable<Des3Attempt<Err, Out>>()>;

template <class Err, class Out = marshaling::Bytes>
[[nodiscard]] boost::asio::awaitable<std::expected<Out, Err>> des3_request_with_retry(
    const BreltonSessionInternal& session, Des3AttemptFn<Err, Out> attempt_once, DriverIo io) {
    using Kind = connection::AttemptAction::Kind;
    connection::AttemptMachine machine = connection::AttemptMachine::for_attempts(kDes3LogTarget);
    std::optional<std::expected<Out, Err>> last;
    const dispatcher::RetryStrategy* strategy = nullptr;
    connection::AttemptAction action = machine.start();
    for (;;) {
        dispatcher::write_lines(action.lines);
        switch (action.kind) {
            case Kind::Send: {
                last.reset();
                Des3Attempt<Err, Out> outcome = co_await attempt_once();
                strategy = session.retry_strategy.get();
                const bool succeeded = outcome.first.has_value();
                last.emplace(std::move(outcome.first));
                action = machine.next(connection::attempt_event::Ran{succeeded, outcome.second, strategy != nullptr});
                break;
            }
            case Kind::ComputeWait:
                action = machine.next(connection::attempt_event::WaitComputed{strategy->retry_wait_for_attempt(action.attempt)});
                break;
            case Kind::Sleep:
                co_await connection::retry_sleep(io, action.wait);
                action = machine.next(connection::attempt_event::Slept{});
                break;
            default: co_return std::move(*last);  // Finish: the last attempt's result
        }
    }
}

}  // namespace velmora::session
