#include "connection/keep_alive_request.hpp"

#include <array>
#include <exception>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/strand_run.hpp"
#include "codec/response_checks.hpp"
#include "connection/authorize_session.hpp"
#include "e2e/e2e_errors.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

namespace {

namespace asio = boost::asio;
using platform::LogLevel;
using ProbeResult = std::expected<void, KeepAliveFailure>;

asio::awaitable<ProbeResult> probe(std::shared_ptr<const ConnectedHsm> connected, const HsmServerConnection* server,
                                   std::chrono::nanoseconds limit) {
    const std::string hsm = connected->hsm_info().debug();
    platform::log(LogLevel::trace, kHsmConnectionLogTarget, "Sending keep alive to server {}", hsm);
    auto answer = co_await server->dispatcher->send_dispatched_request(keep_alive_request(), limit);
    if (!answer) co_return std::unexpected(KeepAliveFailure(e2e::hsm_connection_error_from_dispatcher_error(answer.error())));
    platform::log(LogLevel::trace, kHsmConnectionLogTarget, "Received keep alive response from HSM {}", hsm);
    if (auto other = codec::describe_message_type(*answer)) {
        connected->metrics()->add_error_metric();
        co_return std::unexpected(KeepAliveFailure::wrong_message_type(std::move(*other)));
    }
    co_return ProbeResult{};
}

// Cancels the other probe as soon as one fails.
struct FirstFailure {
    asio::cancellation_type_t operator()(const std::exception_ptr& e, const ProbeResult& r) const noexcept {
        return (e || !r) ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
};

}  // namespace

std::string KeepAliveFailure::display() const { return error_ ? error_->display() : text_; }

std::string KeepAliveFailure::debug() const { return error_ ? error_->debug() : fmt::format("{:?}", text_); }

marshaling::HsmRequest keep_alive_request() {
    marshaling::MessageHeader header{};
    header.msg_type = kKeepAliveMsgType;
    return marshaling::HsmRequest(header, {}, {});
}

namespace {

// Both probes of a separate pair, on the caller's strand (see send_keep_alive).
asio::awaitable<ProbeResult> probe_both(std::shared_ptr<const ConnectedHsm> connected, std::chrono::nanoseconds limit,
                                        asio::cancellation_slot caller) {
    const ServerConnectionSet& set = connected->connections();
    auto executor = co_await asio::this_coro::executor;
    auto [order, management_exception, management, crypto_exception, crypto] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, probe(connected, &set.management(), limit), asio::deferred),
            asio::co_spawn(executor, async::started_later(probe(connected, &set.cryptographic(), limit)), asio::deferred))
            .async_wait(FirstFailure{}, asio::bind_cancellation_slot(caller, asio::use_awaitable));

    // The first probe to end in failure decides; the one it abandoned ends after it.
    for (const std::size_t index : order) {
        const std::exception_ptr& exception = index == 0 ? management_exception : crypto_exception;
        ProbeResult& result = index == 0 ? management : crypto;
        if (exception) std::rethrow_exception(exception);  // the attempt itself was cancelled
        if (!result) co_return std::move(result);
    }
    co_return ProbeResult{};
}

}  // namespace

asio::awaitable<std::expected<void, KeepAliveFailure>> send_keep_alive(std::shared_ptr<const ConnectedHsm> connected,
                                                                       std::chrono::nanoseconds limit) {
    const ServerConnectionSet& set = connected->connections();
    if (set.is_single()) co_return co_await probe(connected, &set.management(), limit);
    // The two probes' group must not see them end on two threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto forward = co_await async::forward_cancellation(strand);
    co_return co_await asio::co_spawn(strand, probe_both(std::move(connected), limit, forward->slot()),
                                      async::without_spawn_forward());
}

void keep_alive_clear_pending(const ConnectedHsm& connected) {
    const auto cleared = [] { return dispatcher::DispatcherInternalError::disconnected("All pending messages cleared"); };
    const ServerConnectionSet& set = connected.connections();
    set.management().dispatcher->close_all_active_requests(cleared());
    if (!set.is_single()) set.cryptographic().dispatcher->close_all_active_requests(cleared());
}

asio::awaitable<std::expected<void, std::string>> ConnectedHsmKeepAlive::keep_alive() {
    auto attempt = co_await send_keep_alive(connected_, limit_);
    if (!attempt) co_return std::unexpected(attempt.error().display());
    co_return std::expected<void, std::string>{};
}

}  // namespace velmora::connection
