#pragma once
// Opening one server connection of an HSM: the outer TLS connection under its time
// limit and retries, then a dispatcher with its socket task on the new socket.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dispatcher/dispatcher.hpp"
#include "tls/server_connection_error.hpp"
#include "tls/tls_settings.hpp"

namespace velmora::dispatcher {

// The connection inputs handed through to every attempt.
struct ServerConnectionInputs {
    const tls::ServerTlsConfig& tls;
    const tls::AddressTranslation& translation;
    tls::HsmAddress hsm;
    std::size_t write_capacity = tls::kDispatcherWriteCapacity;
};

// On success the out-of-band sink and the health notifier end up in the dispatcher and
// its task; on failure they are released (the last sink closing the out-of-band channel).
// The keep-alive is not started here.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<Dispatcher>, tls::ConnectionSetupError>>
tls_connect_with_timeout(ServerConnectionInputs inputs, OutOfBandSink out_of_band_sink, HealthNotifier notifier,
                         tls::ConnectSchedule schedule = {}, DispatcherTimings timings = {});

}  // namespace velmora::dispatcher
