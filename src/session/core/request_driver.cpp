#include "session/core/request_driver.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "connection/throttled_send.hpp"
#include "core/firmware_error.hpp"
#include "core/return_codes.hpp"
#include "e2e/e2e_send.hpp"
#include "platform/log.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using config::RetryAction;
using connection::HsmConnection;
using connection::SendResult;
using platform::LogLevel;

namespace {

constexpr std::uint8_t kDriverLastAttempt = 255;

// The request leaves only through a connected record: without one, nothing was sent.
// No limit: the connection's own.
asio::awaitable<SendOutcome> driver_send_with_limit(HsmConnection& connection, marshaling::HsmRequest request,
                                                    std::optional<std::chrono::nanoseconds> limit) {
    auto connected = co_await connection.get_server_connection();
    if (!connected) co_return SendOutcome{std::unexpected(std::move(connected.error())), false};
    auto servers = connection::ConnectedHsm::e2e_servers(std::move(*connected));
    // Named: GCC 12 destroys a co_await result inside a braced initialiser twice.
    SendResult result = co_await e2e::send_crypto_e2e_request(std::move(servers), std::move(request),
                                                              limit.value_or(connection.request_time_limit()));
    co_return SendOutcome{std::move(result), true};
}

// The same for an answer that holds plaintext or key material: the channel opens it
// straight into secret memory.
asio::awaitable<SecretSendOutcome> driver_send_secret_with_limit(HsmConnection& connection,
                                                                 marshaling::HsmRequest request,
                                                                 std::optional<std::chrono::nanoseconds> limit) {
    auto connected = co_await connection.get_server_connection();
    if (!connected) co_return SecretSendOutcome{std::unexpected(std::move(connected.error())), false};
    auto servers = connection::ConnectedHsm::e2e_servers(std::move(*connected));
    connection::SecretSendResult result = co_await e2e::send_crypto_e2e_request_with_secret_response(
        std::move(servers), std::move(request), limit.value_or(connection.request_time_limit()));
    co_return SecretSendOutcome{std::move(result), true};
}

asio::awaitable<SendOutcome> driver_send_over_e2e(HsmConnection& connection, marshaling::HsmRequest request) {
    co_return co_await driver_send_with_limit(connection, std::move(request), std::nullopt);
}

asio::awaitable<SecretSendOutcome> driver_send_secret_over_e2e(HsmConnection& connection,
                                                               marshaling::HsmRequest request) {
    co_return co_await driver_send_secret_with_limit(connection, std::move(request), std::nullopt);
}

asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> driver_choose(const BreltonSessionInternal& session,
                                                                                   const RequestTarget& target) {
    if (const auto* one = std::get_if<OneKey>(&target)) co_return co_await choose_connection_for_key(session, one->key);
    if (const auto* two = std::get_if<TwoKeys>(&target)) {
        co_return co_await choose_connection(session, two->first, two->second);
    }
    co_return co_await get_available_hsm_connections(session);
}

void driver_log_retry(RetryAction action, const HsmConnection& connection, const std::string& wait, std::uint8_t attempt) {
    const std::string address = connection.display();
    switch (action) {
        case RetryAction::Throttled:
            platform::log(LogLevel::warn, kSessionLogTarget,
                          "Throttling request on {} and waiting {} for retry #{}. For more information, refer to the "
                          "Tarsel Velmora user guide's troubleshooting section on receiving messages indicating an HSM "
                          "is throttled.",
                          address, wait, attempt);
            break;
        case RetryAction::ConnectionError:
            platform::log(LogLevel::warn, kSessionLogTarget, "Request failed due to connection error on {} waiting {} for retry #{}",
                          address, wait, attempt);
            break;
        case RetryAction::E2eResponseProcessing:
            platform::log(LogLevel::warn, kSessionLogTarget,
                          "Request failed due to E2E response processing error on {} waiting {} for retry #{}", address,
                          wait, attempt);
            break;
        case RetryAction::E2eServerError:
            platform::log(LogLevel::warn, kSessionLogTarget,
                          "Request failed due to E2E server error on {} waiting {} for retry #{}", address, wait, attempt);
            break;
    }
}

// The persistent key of a one-key request whose answer says the HSM lacks it. An
// unsuitable key (InvalidKey) is there, and so is a key the HSM refuses this user
// (RET_KEY_ACCESS_DENIED): neither counts.
template <class Result>
PersistentHsmKey* driver_key_reported_absent(const RequestTarget& target, const Result& result) {
    const auto* one = std::get_if<OneKey>(&target);
    if (one == nullptr || !result) return nullptr;
    const auto* persistent = one->key.persistent();
    if (persistent == nullptr) return nullptr;
    const auto status = core::map_firmware_error(result->header.status);
    if (status) return nullptr;
    const auto kind = status.error().kind();
    if (kind != core::FirmwareErrorKind::InvalidObject && kind != core::FirmwareErrorKind::KeyNotFound) return nullptr;
    if (result->header.status == static_cast<std::uint32_t>(core::RetCode::RET_KEY_ACCESS_DENIED)) return nullptr;
    return persistent->get();
}

template <class Response>
driver_detail::LoopOutcome<Response> driver_finish(std::expected<Response, core::HsmConnectionError> result,
                                                   ConnectionRef connection) {
    if (result) return AnsweredBy<Response>{std::move(*result), std::move(connection)};
    return std::move(result.error());
}

// One attempt by the send of the answer's form.
template <class Response>
auto driver_send(const DriverIo& io, HsmConnection& connection, marshaling::HsmRequest request) {
    if constexpr (std::is_same_v<Response, marshaling::SecretHsmResponse>) {
        return io.send_secret(connection, std::move(request));
    } else {
        return io.send(connection, std::move(request));
    }
}

}  // namespace

const DriverIo& default_driver_io() {
    static const DriverIo io{driver_send_over_e2e, driver_send_secret_over_e2e, connection::sleep_for};
    return io;
}

DriverIo driver_io_with_time_limit(std::chrono::nanoseconds limit) {
    return DriverIo{[limit](HsmConnection& connection, marshaling::HsmRequest request) {
                        return driver_send_with_limit(connection, std::move(request), limit);
                    },
                    [limit](HsmConnection& connection, marshaling::HsmRequest request) {
                        return driver_send_secret_with_limit(connection, std::move(request), limit);
                    },
                    connection::sleep_for};
}

std::string retry_wait_text(std::chrono::nanoseconds wait) {
    return fmt::format("{}ms", wait.count() / 1'000'000);
}

bool retry_permitted(RetryAction action, RequestSafety safety, bool handed_over) noexcept {
    switch (action) {
        case RetryAction::Throttled:
        case RetryAction::E2eServerError: return true;
        case RetryAction::ConnectionError:
            return !handed_over || safety == RequestSafety::Repeatable;
        case RetryAction::E2eResponseProcessing: return safety == RequestSafety::Repeatable;
    }
    return false;
}

namespace driver_detail {

template <class Response>
asio::awaitable<LoopOutcome<Response>> run_loop(const BreltonSessionInternal& session, const RequestTarget& target,
                                                RequestSafety safety, ErasedMaker maker, const DriverIo& io) {
    // The answer of a node that lacked the key, kept while the other holders are tried.
    std::optional<AnsweredBy<Response>> lacking_answer;
    for (std::uint8_t attempt = 1;;) {
        platform::log(LogLevel::trace, kSessionLogTarget, "Getting a connection to the HSM (attempt {})", attempt);
        auto chosen = co_await driver_choose(session, target);
        if (!chosen) {
            if (lacking_answer) co_return std::move(*lacking_answer);
            co_return std::move(chosen.error());
        }
        ConnectionRef connection = std::move(*chosen);

        platform::log(LogLevel::trace, kSessionLogTarget, "Generating a request packet to send over e2e");
        auto request = co_await maker(connection);
        if (!request) co_return MakerFailed{};

        if (platform::log_enabled(LogLevel::debug)) {
            platform::log(LogLevel::debug, kSessionLogTarget, "Sending request over e2e to connection: {}",
                          connection->display());
        }
        SendOutcomeOf<std::expected<Response, core::HsmConnectionError>> sent =
            co_await driver_send<Response>(io, *connection, std::move(*request));

        // The record said this node holds the key and the node says it does not: the node
        // leaves the record and the request goes to another holder. The HSM did nothing
        // with a key it lacks, so even a request that may not be repeated is safe to send
        // again; each such turn removes a node, so the turns end. It is no retry: no wait,
        // no error metric, no attempt counted.
        if (auto* absent = driver_key_reported_absent(target, sent.result)) {
            const auto node = co_await connection->read_node_id();
            if (node && absent->available_nodes.erase(*node)) {
                platform::log(LogLevel::info, kSessionLogTarget,
                              "Key {} is not on {}; node {} dropped from its available nodes", absent->handle(),
                              connection->display(), *node);
                lacking_answer.emplace(AnsweredBy<Response>{std::move(*sent.result), std::move(connection)});
                continue;
            }
        }

        const dispatcher::RetryStrategy* strategy = session.retry_strategy.get();
        if (strategy == nullptr) {
            platform::log(LogLevel::trace, kSessionLogTarget, "No retries configured");
            co_return driver_finish(std::move(sent.result), std::move(connection));
        }
        platform::log(LogLevel::trace, kSessionLogTarget, "Determining if response should be retried");
        const auto action = connection::get_retry_action(sent.result);
        if (!action) co_return driver_finish(std::move(sent.result), std::move(connection));
        if (!retry_permitted(*action, safety, sent.handed_over)) {
            // Only connection failures are refused, so the result is an error here.
            platform::log(LogLevel::debug, kSessionLogTarget, "Request will not be retried due to connection error: {}",
                          sent.result ? std::string() : sent.result.error().display());
            co_return driver_finish(std::move(sent.result), std::move(connection));
        }

        platform::log(LogLevel::trace, kSessionLogTarget, "Calculating duration to wait before retry");
        const auto wait = strategy->retry_wait_for_attempt(attempt);
        if (!wait) {
            platform::log(LogLevel::warn, kSessionLogTarget,
                          "Retries exhausted after {} attempt(s) due to {} on {}. Will not retry further.", attempt,
                          config::retry_action_name(*action), connection->display());
            co_return driver_finish(std::move(sent.result), std::move(connection));
        }

        if (platform::log_enabled(LogLevel::trace)) {
            platform::log(LogLevel::trace, kSessionLogTarget, "Tracking an error metric on {}", connection->display());
        }
        if (auto metrics = co_await connection->get_connection_metrics()) {
            co_await (*metrics)->add_error_metric();
        } else {
            platform::log(LogLevel::debug, kSessionLogTarget, "Failed to fetch metrics with error: {}",
                          metrics.error().debug());
        }

        driver_log_retry(*action, *connection, retry_wait_text(*wait), attempt);
        co_await io.sleep(*wait);
        if (attempt == kDriverLastAttempt) {
            platform::log(LogLevel::warn, kSessionLogTarget, "Max retry #{} reached. Will not retry further.", attempt);
            co_return driver_finish(std::move(sent.result), std::move(connection));
        }
        ++attempt;
    }
}

template asio::awaitable<LoopOutcome<marshaling::HsmResponse>> run_loop<marshaling::HsmResponse>(
    const BreltonSessionInternal&, const RequestTarget&, RequestSafety, ErasedMaker, const DriverIo&);
template asio::awaitable<LoopOutcome<marshaling::SecretHsmResponse>> run_loop<marshaling::SecretHsmResponse>(
    const BreltonSessionInternal&, const RequestTarget&, RequestSafety, ErasedMaker, const DriverIo&);

}  // namespace driver_detail

}  // namespace velmora::session
