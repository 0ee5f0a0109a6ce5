#pragma once
// The sends of an HSM connection through its sockets' end-to-end channels: pick the
// socket, check the request's session handle, lay the command out, keep the count of
// requests in flight, and run the round trip.

#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "e2e/e2e_channel.hpp"

namespace velmora::e2e {

// The server connections of a connected HSM: one for both kinds of command, or a
// management and a cryptographic one; and the connection's metrics.
struct ConnectedServers {
    struct Separate {
        std::shared_ptr<ServerConnection> management;
        std::shared_ptr<ServerConnection> cryptographic;
    };
    std::variant<std::shared_ptr<ServerConnection>, Separate> servers;
    std::shared_ptr<HsmConnectionMetrics> metrics;

    [[nodiscard]] ServerConnection& management() const;
    [[nodiscard]] ServerConnection& cryptographic() const;
};

[[nodiscard]] boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_management_e2e_request(
    std::shared_ptr<const ConnectedServers> connected, HsmRequest request, std::chrono::nanoseconds limit);
[[nodiscard]] boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_crypto_e2e_request(
    std::shared_ptr<const ConnectedServers> connected, HsmRequest request, std::chrono::nanoseconds limit);
// The answer's data never leaves secret memory.
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_crypto_e2e_request_with_secret_response(std::shared_ptr<const ConnectedServers> connected, HsmRequest request,
                                             std::chrono::nanoseconds limit);
// The same on the management channel.
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_management_e2e_request_with_secret_response(std::shared_ptr<const ConnectedServers> connected, HsmRequest request,
                                                 std::chrono::nanoseconds limit);
// A command whose payload is secret: its packet data is laid out in secret memory too, so
// only the sealed record is ever held in ordinary memory. Taken by reference, so a sender
// that tries again formats the same request anew; it must outlive the send.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_management_e2e_secret_request(
    std::shared_ptr<const ConnectedServers> connected, const marshaling::SecretHsmRequest& request,
    std::chrono::nanoseconds limit);
[[nodiscard]] boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_crypto_e2e_secret_request(
    std::shared_ptr<const ConnectedServers> connected, const marshaling::SecretHsmRequest& request,
    std::chrono::nanoseconds limit);

}  // namespace velmora::e2e
