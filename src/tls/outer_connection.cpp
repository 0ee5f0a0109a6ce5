/*
 * Opens TLS connections to an HSM. One coroutine makes a single attempt: it builds the context,
 * translates the address, resolves it, connects over TCP and performs the handshake. The other
 * runs that attempt under a time limit and repeats it with waits between tries. Ordinary failures
 * come back as values, while cancellation leaves as an exception. Log lines and TCP errors show
 * the HSM's configured address, not the translated one.
 */
#include "tls/outer_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "async/retry.hpp"
#include "async/timeout.hpp"
#include "async/worker_ring.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::tls {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kServerConnectionTarget = "velmora_provider_common::server_connection::common";
constexpr std::string_view kConnectTarget = "velmora_provider_common::dispatcher::utils";
using detail::kTuple;
using platform::LogLevel;

// An operation cut off by cancellation (the caller's time limit) unwinds the attempt
// instead of passing for one of its failures.
void rethrow_cancellation(const ErrorCode& ec) {
    // Must run after each await and before the general error test; in the other order an aborted
    // connect would be returned as a TCP failure.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

std::string io_error_text(const ErrorCode& ec) {
    // Only system errors carry an OS number: a refused connection on Linux reads "Connection
    // refused (os error 111)". Errors of other categories, such as a failed name lookup, give
    // their message alone.
    if (ec.category() == boost::system::system_category()) return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

std::string handshake_error_text(const ErrorCode& ec, SSL* ssl) {
    // The handshake error alone does not say why a certificate was refused; the verify result
    // does, for example 10 for an expired one. It is 0 when the handshake failed for a reason
    // other than verification.
    const long verify = SSL_get_verify_result(ssl);
    return fmt::format("Error {{ code: {}, cause: {}, verify_result: X509VerifyResult {{ code: {}, error: {} }} }}",
                       ec.value(), utils::debug_str(ec.message()), verify,
                       utils::debug_str(X509_verify_cert_error_string(verify)));
}

ServerConnectionError tcp_failure(const HsmAddress& hsm, std::string_view error_text) {
    return ServerConnectionError::tcp_server_connection(fmt::format("{} with Error {}", hsm.debug(), error_text));
}

}  // namespace

std::string HsmAddress::debug() const {
    return utils::DebugStruct("HSM").field("IP", ip).field("Port", port).finish();
}

// Both functions always return a value, so this translation can never end in
// InvalidNetworkMapping.
AddressTranslation AddressTranslation::passthrough() {
    return AddressTranslation{
        [](std::string_view host) { return std::optional<std::string>(std::string(host)); },
        [](std::string_view, std::uint16_t port) { return std::optional<std::uint16_t>(port); },
    };
}

asio::awaitable<std::expected<BufferedTlsStream, ServerConnectionError>> connect_tls_to_server(
    const ServerTlsConfig& tls, const AddressTranslation& translation, const HsmAddress& hsm, std::size_t write_capacity) {
    // Built before any network step, so a bad TLS configuration fails without opening a socket.
    auto context = create_server_connection_context(tls);
    if (!context) co_return std::unexpected(std::move(context.error()));
    platform::log(LogLevel::trace, kServerConnectionTarget, "Successfully created a context object for Tls connection to server.");
    platform::log(LogLevel::info, kServerConnectionTarget, "Initializing new connection: {}", hsm.debug());

    // An unset function leaves its part unchanged, while a set one that returns nothing ends the
    // attempt.
    const std::optional<std::string> host = translation.host ? translation.host(hsm.ip) : std::optional(hsm.ip);
    if (!host) co_return std::unexpected(ServerConnectionError(ServerConnectionError::Kind::InvalidNetworkMapping));
    // The port function receives the original host, not the translated one, so its mapping must be
    // keyed by the configured address.
    const std::optional<std::uint16_t> port = translation.port ? translation.port(hsm.ip, hsm.port) : std::optional(hsm.port);
    if (!port) co_return std::unexpected(ServerConnectionError(ServerConnectionError::Kind::InvalidNetworkMapping));

    // The socket outlives this call and is bound to one worker of the runtime.
    auto [executor, place] = async::bind_socket_worker(co_await asio::this_coro::executor);
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(*host, std::to_string(*port), kTuple);
    rethrow_cancellation(resolve_ec);
    if (resolve_ec) co_return std::unexpected(tcp_failure(hsm, io_error_text(resolve_ec)));
    // A lookup can succeed with no endpoints; caught here, it gets its own text instead of the
    // connect step's generic error.
    if (endpoints.empty()) co_return std::unexpected(tcp_failure(hsm, "could not resolve to any address"));

    tcp::socket socket(executor);
    // Tries the endpoints in turn until one accepts; if none does, the error is that of the last
    // one tried.
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    rethrow_cancellation(connect_ec);
    if (connect_ec) co_return std::unexpected(tcp_failure(hsm, io_error_text(connect_ec)));
    platform::log(LogLevel::trace, kServerConnectionTarget, "Successfully established TCP connection to {}", hsm.debug());
    platform::log(LogLevel::trace, kServerConnectionTarget, "Successfully created a TCP connection to the server.");

    TlsSocket stream(std::move(socket), *context);
    // Borrowed from the stream, so it may be used only until the stream is moved into the buffered
    // one below.
    SSL* ssl = stream.native_handle();
    const std::string server_name(kHsmServerName);
    // The same name for every HSM, whatever its address: sent as SNI and checked as a
    // host name in the certificate, without partial wildcards.
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 || SSL_set1_host(ssl, server_name.c_str()) != 1) {
        co_return std::unexpected(ServerConnectionError::client_ssl_initialization("Failed to build connection context."));
    }
    // The name settings must all precede the handshake, which sends the SNI in its first message
    // and checks the certificate against the expected host.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    rethrow_cancellation(handshake_ec);
    if (handshake_ec) {
        platform::log(LogLevel::err, kServerConnectionTarget, "Failed to negotiate TLS connection with the server. Error: {}",
                      handshake_error_text(handshake_ec, ssl));
        // The cause is only in the log line above; the returned error is given no details.
        co_return std::unexpected(ServerConnectionError::tls_server_connection());
    }
    platform::log(LogLevel::trace, kServerConnectionTarget, "Successfully negotiated TLS connection with server.");
    BufferedTlsStream buffered(std::move(stream), write_capacity);
    // Moved into the returned stream because a local would be destroyed when this coroutine ends,
    // while the socket is still in use.
    buffered.keep_place(std::move(place));
    platform::log(LogLevel::trace, kServerConnectionTarget, "Successfully established a secure TLS connection to the server.");
    co_return buffered;
}

// The configuration, translation and address are held by reference across every attempt, so the
// caller must keep them alive until this coroutine finishes.
asio::awaitable<std::expected<BufferedTlsStream, ConnectionSetupError>> connect_with_time_limit(
    const ServerTlsConfig& tls, const AddressTranslation& translation, const HsmAddress& hsm, std::size_t write_capacity,
    ConnectSchedule schedule) {
    // Type-erased: a lambda's type has no linkage, and this coroutine's frame holds them.
    const std::function<asio::awaitable<std::expected<BufferedTlsStream, ServerConnectionError>>()> attempt =
        [&]() -> asio::awaitable<std::expected<BufferedTlsStream, ServerConnectionError>> {
        // The limit covers lookup, connect and handshake together and starts afresh with each
        // attempt: three attempts that each run into a 5 s limit take 15 s plus the waits.
        auto result = co_await async::timeout(schedule.attempt_limit,
                                              connect_tls_to_server(tls, translation, hsm, write_capacity));
        // The outer result is empty only on a timeout; the inner one carries the attempt's own
        // success or error.
        if (!result) co_return std::unexpected(ServerConnectionError(ServerConnectionError::Kind::ConnectionTimeout));
        co_return std::move(*result);
    };
    const std::function<async::RetryDuration(std::uint32_t)> wait = [&schedule](std::uint32_t n) {
        const auto delay = async::exponential_wait(n, schedule.base_delay, schedule.max_delay);
        // The observer hears of the delay before the retry loop receives it.
        if (schedule.on_wait) schedule.on_wait(delay);
        return delay;
    };
    bool (*const retryable)(const ServerConnectionError&) = [](const ServerConnectionError& e) { return e.is_retryable(); };
    auto result = co_await async::retry_with_waits(std::string(kConnectOperation), schedule.retries, attempt, retryable, wait);
    if (!result) co_return std::unexpected(ConnectionSetupError::connection_internal(std::move(result.error())));
    platform::log(LogLevel::trace, kConnectTarget, "Created TLS connection with the server");
    co_return std::move(*result);
}

}  // namespace velmora::tls
