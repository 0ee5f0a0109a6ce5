#include "connection/bring_up.hpp"

#include <span>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/channel.hpp"
#include "async/log_context.hpp"
#include "connection/authorize_session.hpp"
#include "e2e/e2e_errors.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

namespace {

using platform::LogLevel;
using Kind = core::HsmConnectionErrorKind;
using Result = std::expected<std::shared_ptr<const ConnectedHsm>, core::HsmConnectionError>;

// Offsets in the partition information record (bytes 16 onward of the answer's record).
constexpr std::size_t kPartitionValueOffset = 36 - 16;
constexpr std::size_t kFipsStateOffset = 64 - 16;
constexpr std::size_t kPartitionNameLength = 16;

template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
    platform::log(LogLevel::trace, kHsmConnectionLogTarget, format, std::forward<Args>(args)...);
}

// One "CC000" line: the HSM in its debug form, then the failure's text.
void log_failure(std::string_view what, const HsmInfo& hsm, const core::Error& error) {
    platform::log(LogLevel::err, kHsmConnectionLogTarget, "CC000: {}", fmt::format(fmt::runtime(what), hsm.debug(), error.display()));
}

std::uint64_t be64_at(const codec::PartitionInfo& info, std::size_t off) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | info[off + i];
    return v;
}

struct OpenedConnection {
    std::shared_ptr<dispatcher::Dispatcher> dispatcher;
    std::shared_ptr<DispatcherSetupSender> sender;
};

boost::asio::awaitable<std::expected<OpenedConnection, tls::ConnectionSetupError>> open_connection(
    const ServerConnectionConfig& config, const BringUpInputs& inputs, dispatcher::OutOfBandSink sink,
    const BringUpTimings& timings) {
    const dispatcher::ServerConnectionInputs connection{config.tls, inputs.network_settings, inputs.hsm_info.address()};
    auto opened = co_await dispatcher::tls_connect_with_timeout(connection, std::move(sink), inputs.pool_notifier,
                                                                timings.connect_schedule, timings.dispatcher);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::shared_ptr<dispatcher::Dispatcher> d(std::move(*opened));
    auto sender = std::make_shared<DispatcherSetupSender>(d);
    co_return OpenedConnection{std::move(d), std::move(sender)};
}

HsmServerConnection server_connection(OpenedConnection opened, e2e::E2eNegotiation negotiated) {
    HsmServerConnection c;
    c.dispatcher = std::move(opened.dispatcher);
    c.e2e = std::make_shared<e2e::ServerConnection>(
        e2e::ServerConnection{std::move(opened.sender), std::move(negotiated.channel), negotiated.e2e_session_handle});
    return c;
}

struct PartitionFacts {
    std::uint64_t value = 0;
    std::uint32_t fips_state = 0;
};

boost::asio::awaitable<std::expected<PartitionFacts, core::HsmConnectionError>> read_partition_info(
    const HsmServerConnection& management, e2e::HsmConnectionMetrics& metrics, const codec::ServerDetails& details,
    std::chrono::nanoseconds limit) {
    trace("Creating GetPartitionInfo request");
    auto request = codec::create_get_partition_info_request(
        management.session_handle(), std::span<const std::uint8_t>(details).first(kPartitionNameLength));
    if (!request) co_return std::unexpected(hsm_connection_error_from_partition_info_error(request.error()));
    trace("Invoking GetPartitionInfo on HSM");
    auto response = co_await send_on_server_connection(management, metrics, limit, std::move(*request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    trace("Processing GetPartitionInfo response");
    auto info = codec::process_get_partition_info_response(std::move(*response));
    if (!info) co_return std::unexpected(core::HsmConnectionError::boxing(Kind::InitializationError, std::move(info.error())));
    co_return PartitionFacts{be64_at(*info, kPartitionValueOffset), (*info)[kFipsStateOffset]};
}

}  // namespace

core::HsmConnectionError hsm_connection_error_from_connect_error(const tls::ConnectionSetupError& error) {
    return core::HsmConnectionError::boxing(Kind::InitializationError, error);
}

core::HsmConnectionError hsm_connection_error_from_partition_info_error(const codec::GetPartitionInfoRequestError& error) {
    return core::HsmConnectionError::boxing(Kind::InitializationError, error);
}

bool start_out_of_band_task(OnceGuard& guard, const boost::asio::any_io_executor& executor, HsmInfo hsm_info,
                            OutOfBandReceiver receiver, std::unique_ptr<ClusterMessageHandler> handler) {
    if (!guard.try_fire()) return false;
    async::spawn_with_log_context(executor,
                                  process_out_of_band_messages(std::move(hsm_info), std::move(receiver), std::move(handler)))
        .detach();
    return true;
}

boost::asio::awaitable<Result> establish_hsm_connection(BringUpInputs inputs, BringUpTimings timings) {
    const HsmInfo& hsm = inputs.hsm_info;
    const std::chrono::nanoseconds limit = timings.request_limit;

    // 1. Settings, out-of-band channel, metrics.
    const ServerConnectionConfig config = build_connection_settings(inputs.connection_settings, inputs.default_tls);
    auto [out_of_band_tx, out_of_band_rx] = async::make_channel<marshaling::HsmResponse>();
    auto metrics = std::make_shared<e2e::HsmConnectionMetrics>();

    // 2. Management connection; its dispatcher gets a clone of the out-of-band sender.
    auto management_opened = co_await open_connection(config, inputs, out_of_band_tx, timings);
    if (!management_opened) {
        log_failure("Failed to establish the management connection to HSM {}: {}", hsm, management_opened.error());
        co_return std::unexpected(hsm_connection_error_from_connect_error(management_opened.error()));
    }

    // 3. Server properties.
    auto properties = co_await exchange_server_properties(*management_opened->sender, inputs.client_info, limit);
    if (!properties) {
        log_failure("Version handshake on the management connection to HSM {} failed: {}", hsm, properties.error());
        co_return std::unexpected(hsm_connection_error_from_server_properties_error(properties.error()));
    }
    const std::uint32_t init_value = properties->app_initialize.app_handle;

    // 4. End-to-end session of the management connection.
    auto management_e2e = co_await e2e::negotiate_e2e_session(*management_opened->sender, config.e2e, init_value,
                                                              e2e::ConnectionKind::Management);
    if (!management_e2e) {
        log_failure("End-to-end handshake on the management connection to HSM {} failed: {}", hsm, management_e2e.error());
        co_return std::unexpected(e2e::hsm_connection_error_from_e2e_error(management_e2e.error()));
    }
    HsmServerConnection management = server_connection(std::move(*management_opened), std::move(*management_e2e));

    // 5. Its authorisation.
    if (auto authorized = co_await authorize_session(management, *metrics, management.session_handle(), limit);
        !authorized) {
        log_failure("Failed to authorize the management session on HSM {}: {}", hsm, authorized.error());
        co_return std::unexpected(std::move(authorized.error()));
    }

    // 6. Out-of-band task, once per management connection.
    start_out_of_band_task(*management.out_of_band_guard, co_await boost::asio::this_coro::executor, hsm,
                           std::move(out_of_band_rx), inputs.out_of_band_setup.make_handler());

    // 7-11. Connections: the management one alone, or with a cryptographic one.
    std::optional<ServerConnectionSet> connections;
    if (inputs.single_connection) {
        connections.emplace(ServerConnectionSet::Single{management});
    } else {
        // The cryptographic connection's dispatcher takes the bring-up's own sender.
        auto crypto_opened = co_await open_connection(config, inputs, std::move(out_of_band_tx), timings);
        if (!crypto_opened) {
            log_failure("Failed to establish the cryptographic connection to HSM {}: {}", hsm, crypto_opened.error());
            co_return std::unexpected(hsm_connection_error_from_connect_error(crypto_opened.error()));
        }
        if (auto paired = co_await exchange_crypto_server_info(*crypto_opened->sender,
                                                               codec::server_details_tail(properties->server_info), limit);
            !paired) {
            log_failure("Cryptographic connection handshake failed to correlate with the management connection on HSM {}: {}",
                        hsm, paired.error());
            co_return std::unexpected(hsm_connection_error_from_server_properties_error(paired.error()));
        }
        auto crypto_e2e = co_await e2e::negotiate_e2e_session(*crypto_opened->sender, config.e2e, init_value,
                                                              e2e::ConnectionKind::Cryptographic);
        if (!crypto_e2e) {
            log_failure("End-to-end handshake on the cryptographic connection to HSM {} failed: {}", hsm, crypto_e2e.error());
            co_return std::unexpected(e2e::hsm_connection_error_from_e2e_error(crypto_e2e.error()));
        }
        HsmServerConnection cryptographic = server_connection(std::move(*crypto_opened), std::move(*crypto_e2e));
        // Authorised through the management connection's session.
        if (auto authorized = co_await authorize_session(management, *metrics, cryptographic.session_handle(), limit);
            !authorized) {
            log_failure("Failed to authorize the cryptographic session on HSM {}: {}", hsm, authorized.error());
            co_return std::unexpected(std::move(authorized.error()));
        }
        connections.emplace(ServerConnectionSet::Separate{management, std::move(cryptographic)});
    }

    // 12. Partition information, on the management connection.
    auto partition = co_await read_partition_info(management, *metrics, properties->server_info, limit);
    if (!partition) {
        log_failure("Failed to retrieve partition info from HSM {}: {}", hsm, partition.error());
        co_return std::unexpected(std::move(partition.error()));
    }

    // 13. The record.
    co_return std::make_shared<const ConnectedHsm>(hsm, std::move(metrics), properties->server_info,
                                                   properties->app_initialize, std::move(*connections), partition->value,
                                                   partition->fips_state);
}

}  // namespace velmora::connection
