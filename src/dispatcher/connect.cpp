#include "dispatcher/connect.hpp"

#include "tls/outer_connection.hpp"

namespace velmora::dispatcher {

boost::asio::awaitable<std::expected<std::unique_ptr<Dispatcher>, tls::ConnectionSetupError>> tls_connect_with_timeout(
    ServerConnectionInputs inputs, OutOfBandSink out_of_band_sink, HealthNotifier notifier, tls::ConnectSchedule schedule,
    DispatcherTimings timings) {
    auto stream =
        co_await tls::connect_with_time_limit(inputs.tls, inputs.translation, inputs.hsm, inputs.write_capacity, schedule);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // The socket task runs on the worker the socket belongs to, so its reads and writes
    // complete on the thread that waits for them.
    const auto executor = stream->tls().get_executor();
    co_return Dispatcher::start(executor, std::move(*stream), std::move(out_of_band_sink), std::move(notifier), timings);
}

}  // namespace velmora::dispatcher
