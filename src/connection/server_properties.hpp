#pragma once
// The plain exchanges a freshly opened TLS connection to an HSM runs before any
// end-to-end session exists on it: on the management connection the version handshake,
// the version report, the server information and the application initialisation; on
// the cryptographic connection the server information request that lets the HSM pair
// it with the management connection.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/setup_commands.hpp"
#include "core/client_info.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "dispatcher/dispatcher.hpp"
#include "e2e/e2e_channel.hpp"

namespace velmora::connection {

inline constexpr std::string_view kServerPropertiesLogTarget = "velmora_provider::ark1::hsm_connection::server_properties";

// Every request of a bring-up waits this long for its answer.
inline constexpr std::chrono::seconds kBringUpRequestLimit{20};

// One kind per failing part of the exchanges, each boxing the failing step's error.
VELMORA_CATALOG_ERROR(ServerPropertiesError, Initialization /* inner */, VersionHandshake /* inner */,
                      VersionReport /* inner */, ServerInformation /* inner */);

// The error the bring-up returns for a failed exchange; the boxed error moves over:
// Initialization -> InitializationError, VersionHandshake and VersionReport ->
// VersionHandshakeFailed, ServerInformation -> ServerInfoRequestFailed.
[[nodiscard]] core::HsmConnectionError hsm_connection_error_from_server_properties_error(
    const ServerPropertiesError& error);

// What the exchanges need of a connection's dispatcher: a request answered within a
// time limit, and one queued without any waiter.
class SetupRequestSender : public e2e::RequestSender {
public:
    [[nodiscard]] virtual std::expected<void, dispatcher::DispatcherError> dispatch_request_without_wait(
        marshaling::HsmRequest request) = 0;
};

// A connected socket's dispatcher as the sender of the set-up exchanges and of its
// end-to-end session.
class DispatcherSetupSender final : public SetupRequestSender {
public:
    explicit DispatcherSetupSender(std::shared_ptr<dispatcher::Dispatcher> d) : dispatcher_(std::move(d)) {}

    [[nodiscard]] boost::asio::awaitable<e2e::DispatchResult> send_dispatched_request(
        marshaling::HsmRequest request, std::chrono::nanoseconds limit) override;
    [[nodiscard]] std::expected<void, dispatcher::DispatcherError> dispatch_request_without_wait(
        marshaling::HsmRequest request) override;

    [[nodiscard]] const std::shared_ptr<dispatcher::Dispatcher>& dispatcher() const noexcept { return dispatcher_; }
    [[nodiscard]] const boost::asio::any_io_executor* idle_home() const override { return dispatcher_->idle_home(); }
    [[nodiscard]] const boost::asio::any_io_executor* busy_home() const override { return dispatcher_->busy_home(); }
    [[nodiscard]] dispatcher::Dispatcher* direct() const noexcept override { return dispatcher_.get(); }

private:
    std::shared_ptr<dispatcher::Dispatcher> dispatcher_;
};

// What the management connection's exchanges yield.
struct ServerProperties {
    // Bytes 0-15 name the partition, bytes 56-63 pair the cryptographic connection with
    // this one; the password encryption key is kept apart, in secret storage.
    codec::ServerInformation server_info;
    // (bytes 16-19, bytes 4-7) of the initialise answer.
    codec::AppInitializeResult app_initialize;
};

// Version handshake (offering 2.9, its answer awaited and logged, whatever it says),
// version report (queued without waiting), management server information, application
// initialisation; stops at the first failure.
[[nodiscard]] boost::asio::awaitable<std::expected<ServerProperties, ServerPropertiesError>> exchange_server_properties(
    SetupRequestSender& sender, const core::ClientInfo& client_info,
    std::chrono::nanoseconds request_limit = kBringUpRequestLimit);

// Sends `correlation` (bytes 56-63 of the management server information, as stored) on
// the cryptographic connection; only the answer's status is checked.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ServerPropertiesError>> exchange_crypto_server_info(
    e2e::RequestSender& sender, const std::array<std::uint8_t, 8>& correlation,
    std::chrono::nanoseconds request_limit = kBringUpRequestLimit);

}  // namespace velmora::connection
