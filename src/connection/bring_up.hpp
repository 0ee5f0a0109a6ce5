#pragma once
// Bring-up of one HSM: the management connection with its server-properties exchange,
// end-to-end session, authorisation and out-of-band task; unless the HSM is configured
// for a single connection, the cryptographic connection, paired with the management one
// by the HSM, with its own end-to-end session authorised through the management
// connection; finally the partition information. Steps run one after the other; the
// first failure is logged ("CC000") and ends the bring-up, releasing everything it made.
// The order and the failure lines are BringUpFsm's (bring_up_fsm.hpp).

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "codec/setup_commands.hpp"
#include "connection/connected_hsm.hpp"
#include "connection/connection_settings.hpp"
#include "connection/hsm_info.hpp"
#include "connection/out_of_band.hpp"
#include "connection/server_properties.hpp"
#include "core/client_info.hpp"
#include "core/device_errors.hpp"
#include "dispatcher/connect.hpp"
#include "tls/server_connection_error.hpp"
#include "tls/tls_settings.hpp"

namespace velmora::connection {

// Time limits of a bring-up: fixed in production, shortened by tests.
struct BringUpTimings {
    // Each request's wait for its answer.
    std::chrono::nanoseconds request_limit = kBringUpRequestLimit;
    // Connect attempts of each TLS connection (4 attempts of 20 seconds).
    tls::ConnectSchedule connect_schedule{};
    dispatcher::DispatcherTimings dispatcher{};
};

// What one bring-up works from. The referenced objects must outlive the call.
struct BringUpInputs {
    const OutOfBandSetup& out_of_band_setup;
    const TlsFileOptions& connection_settings;
    const DefaultTlsMaterial& default_tls;
    const tls::AddressTranslation& network_settings;
    HsmInfo hsm_info;
    core::ClientInfo client_info;
    // Kept by both dispatchers; raised when one of them finds its socket gone.
    dispatcher::HealthNotifier pool_notifier;
    bool single_connection = false;
};

// Connect failures box the connect error as InitializationError.
[[nodiscard]] core::HsmConnectionError hsm_connection_error_from_connect_error(const tls::ConnectionSetupError& error);
// A partition information request that could not be built: InitializationError.
[[nodiscard]] core::HsmConnectionError hsm_connection_error_from_partition_info_error(
    const codec::GetPartitionInfoRequestError& error);

// Starts the out-of-band task on `guard`'s connection unless one was started there
// before (then the receiver and handler are released at once). The task runs detached,
// with the caller's log context. True when it was started.
bool start_out_of_band_task(OnceGuard& guard, const boost::asio::any_io_executor& executor, HsmInfo hsm_info,
                            OutOfBandReceiver receiver, std::unique_ptr<ClusterMessageHandler> handler);

[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const ConnectedHsm>, core::HsmConnectionError>>
establish_hsm_connection(BringUpInputs inputs, BringUpTimings timings = {});

}  // namespace velmora::connection
