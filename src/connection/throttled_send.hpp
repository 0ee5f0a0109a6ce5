#pragma once
// The sends of one HSM connection that management and key-store operations use: an
// end-to-end request on the management or the cryptographic connection that is sent
// again, after the retry strategy's wait, while the HSM answers that it is throttled;
// the single end-to-end sends, with a secret request or a secret answer among them; and
// the plain send without the end-to-end channel.
//
// No lock of the connection is held while sending or waiting: every attempt takes the
// connected record anew, so a reconnection between attempts takes effect at the next.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection/attempt_machine.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/retry_action.hpp"
#include "dispatcher/standard_retry.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::connection {

using RetrySleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
// One attempt: the caller reads the connected record and sends; `handed_over` is cleared
// when there was no record to send on.
template <class Result>
using ThrottledAttempt = std::function<boost::asio::awaitable<Result>(bool& handed_over)>;

// Performs the attempt machine's policy for one given connection: `attempt` goes, and goes
// again after the strategy's wait while the HSM answers that it is throttled, at most 255
// times. `name` gives the connection's "{ip}:{port}" text for the lines. Without a strategy,
// or when the first attempt found no connected record, the first result stands. For a plain
// answer (SendResult) or one decrypted into secret memory (SecretSendResult).
template <class Result>
[[nodiscard]] boost::asio::awaitable<Result> send_while_throttled(const dispatcher::RetryStrategy* strategy,
                                                                  std::function<std::string()> name,
                                                                  ThrottledAttempt<Result> attempt, RetrySleep sleep);

// The runtime's timer.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait);

// On the management connection; the request must carry its session handle.
[[nodiscard]] boost::asio::awaitable<SendResult> send_with_throttling_retry(HsmConnection& connection,
                                                                            marshaling::HsmRequest request);
// On the cryptographic connection; the request must carry its session handle.
[[nodiscard]] boost::asio::awaitable<SendResult> send_crypto_with_throttling_retry(
    HsmConnection& connection, marshaling::HsmRequest request);
// On the management connection, for a command whose payload is secret (the login): every
// attempt lays the same request out again in secret memory.
[[nodiscard]] boost::asio::awaitable<SendResult> send_secret_with_throttling_retry(
    HsmConnection& connection, marshaling::SecretHsmRequest request);
// One end-to-end attempt on the cryptographic connection, for drivers that retry on their own.
[[nodiscard]] boost::asio::awaitable<SendResult> send_request(HsmConnection& connection,
                                                              marshaling::HsmRequest request);
// The same with the caller's time limit instead of the connection's (slow commands such as
// key-pair generation).
[[nodiscard]] boost::asio::awaitable<SendResult> send_request_with_timeout(HsmConnection& connection,
                                                                           marshaling::HsmRequest request,
                                                                           std::chrono::nanoseconds limit);
// One attempt of a command carrying key material; its payload never leaves secret memory.
[[nodiscard]] boost::asio::awaitable<SendResult> send_secret_request(HsmConnection& connection,
                                                                     marshaling::SecretHsmRequest request);
// One attempt whose answer holds key material: its data is decrypted straight into
// secret memory.
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, core::HsmConnectionError>>
send_request_with_secret_response(HsmConnection& connection, marshaling::HsmRequest request);
// One plain attempt through the cryptographic connection's dispatcher: no end-to-end
// channel, no session-handle check, no metric.
[[nodiscard]] boost::asio::awaitable<SendResult> send_without_e2e(HsmConnection& connection,
                                                                  marshaling::HsmRequest request);
// The same on the connected record the caller took.
[[nodiscard]] boost::asio::awaitable<SendResult> send_without_e2e(const HsmConnection& connection,
                                                                  std::shared_ptr<const ConnectedHsm> connected,
                                                                  marshaling::HsmRequest request);

}  // namespace velmora::connection
