#pragma once
// The one loop every HSM request takes: it performs the attempt machine's actions, either
// for a session (a connection its caller chooses anew for every attempt) or on one given
// connection (sent again only while that HSM answers that it is throttled). Every send is a
// cell of one table, by the channel it travels on and what of it is secret; an answer that
// holds plaintext or key material is decrypted straight into secret memory. No lock of the
// connection is held while sending or waiting: every send takes the connected record anew,
// so a reconnection between attempts takes effect at the next.
//
// Below the loop, the connection's own sends that management and key-store operations use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "connection/attempt_machine.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/retry_action.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::connection {

// The cell of the table of sends a request's attempts go by: which of a node's two
// connections it travels on (the plain ones carry no session handle and bypass the
// end-to-end layer), and what of it is secret (nothing, its payload, or its answer).
enum class CommandChannel : std::uint8_t { Management, Cryptographic, PlainManagement, PlainCryptographic };
enum class Secrecy : std::uint8_t { None, Request, Answer };
struct SendRoute {
    CommandChannel channel = CommandChannel::Cryptographic;
    Secrecy secrecy = Secrecy::None;
};

// An answer, plain or in secret memory, and the connection that gave it (none on one given
// connection).
template <class Response>
struct AnsweredBy {
    Response response;
    std::shared_ptr<HsmConnection> connection;
};

// One send's outcome, and whether the request may have left for the HSM (false only when
// the connection had no connected record to send on).
template <class Result>
struct SendOutcomeOf {
    Result result;
    bool handed_over = true;
};
using SendOutcome = SendOutcomeOf<SendResult>;
using SecretSendOutcome = SendOutcomeOf<SecretSendResult>;

// The loop's contact with the world: by default the table's sends, with the connection's
// own request limit, and the runtime's timer. `time_limit` is the limit of a command the HSM
// takes long over (key-pair generation). A script's `send` or `send_secret` stands for the
// cryptographic end-to-end send of its answer form, its `sleep` for the timer. A plain value,
// cheap to keep beside a stream.
struct DriverIo {
    struct Script {
        std::function<boost::asio::awaitable<SendOutcome>(HsmConnection&, marshaling::HsmRequest)> send;
        std::function<boost::asio::awaitable<SecretSendOutcome>(HsmConnection&, marshaling::HsmRequest)> send_secret;
        std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
    };
    std::shared_ptr<const Script> script{};
    std::optional<std::chrono::nanoseconds> time_limit{};

    [[nodiscard]] static DriverIo scripted(Script script) { return {std::make_shared<const Script>(std::move(script))}; }
};
[[nodiscard]] const DriverIo& default_driver_io();

// The runtime's timer; the wait between two attempts, by the script's sleep where it has one.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait);
[[nodiscard]] boost::asio::awaitable<void> retry_sleep(const DriverIo& io, std::chrono::nanoseconds wait);

// An attempt's request, plain or laid out in secret memory.
using AttemptRequest = std::variant<std::monostate, marshaling::HsmRequest, marshaling::SecretHsmRequest>;

// A session's choice of the connection for each attempt, kept above this layer.
class ConnectionChooser {
public:
    // The connection for the next attempt (`first`: for the first); null when the choice
    // failed, whose error the chooser keeps.
    [[nodiscard]] virtual boost::asio::awaitable<std::shared_ptr<HsmConnection>> choose(bool first) = 0;

protected:
    ~ConnectionChooser() = default;
};

// What the loop asks of its caller, which keeps the failures of these steps in its own
// frame: the step before each request on the attempt's connection (none when null), and
// the attempt's request into `out` (left empty when it failed).
struct RequestSteps {
    void* caller = nullptr;
    boost::asio::awaitable<bool> (*prepare)(void* caller, HsmConnection&) = nullptr;
    void (*make)(void* caller, HsmConnection&, AttemptRequest& out) = nullptr;
    SendRoute route{};
};

struct ChoiceFailed {};
struct MakeFailed {};
template <class Response>
using LoopOutcome = std::variant<AnsweredBy<Response>, ChoiceFailed, MakeFailed, core::HsmConnectionError>;

// To the connections a session's chooser gives, or to one given connection.
struct LoopTarget {
    ConnectionChooser* chooser = nullptr;
    HsmConnection* given = nullptr;
};

// The machine of a request of `route` on one given connection through `io`: a plain
// channel's request goes once; a first send that found nothing connected ends it, but for a
// secret answer or the caller's own contact.
[[nodiscard]] AttemptMachine given_connection_machine(bool prepares, SendRoute route, const DriverIo& io);

// Performs `machine` (a session's, or one given connection's) with `strategy`'s waits. For
// both answer forms, HsmResponse and SecretHsmResponse.
template <class Response>
[[nodiscard]] boost::asio::awaitable<LoopOutcome<Response>> run_request_loop(AttemptMachine machine, LoopTarget target,
                                                                             const dispatcher::RetryStrategy* strategy,
                                                                             const RequestSteps& steps,
                                                                             const DriverIo& io);

// One send from the table's cell for `route`; `handed_over` is cleared when the connection
// had no connected record to send on. `keep`: the request stays for another attempt.
template <class Response>
[[nodiscard]] boost::asio::awaitable<std::expected<Response, core::HsmConnectionError>> send_attempt(
    SendRoute route, const DriverIo& io, HsmConnection& connection, AttemptRequest& request, bool keep,
    bool& handed_over);

// Sent again while the HSM answers that it is throttled, on the management connection or on
// the cryptographic one; the request carries its session handle, and a secret payload (the
// login's) is laid out anew in secret memory for every attempt.
[[nodiscard]] boost::asio::awaitable<SendResult> send_with_throttling_retry(HsmConnection& connection,
                                                                            AttemptRequest request);
[[nodiscard]] boost::asio::awaitable<SendResult> send_crypto_with_throttling_retry(HsmConnection& connection,
                                                                                   AttemptRequest request);
// One end-to-end attempt on the cryptographic connection: with the connection's time limit
// or the caller's (slow commands such as key-pair generation); with a secret payload; with
// an answer decrypted straight into secret memory.
[[nodiscard]] boost::asio::awaitable<SendResult> send_request(HsmConnection& connection, marshaling::HsmRequest request);
[[nodiscard]] boost::asio::awaitable<SendResult> send_request_with_timeout(HsmConnection& connection,
                                                                           marshaling::HsmRequest request,
                                                                           std::chrono::nanoseconds limit);
[[nodiscard]] boost::asio::awaitable<SendResult> send_secret_request(HsmConnection& connection,
                                                                     marshaling::SecretHsmRequest request);
[[nodiscard]] boost::asio::awaitable<SecretSendResult> send_request_with_secret_response(HsmConnection& connection,
                                                                                        marshaling::HsmRequest request);
// One plain attempt through a dispatcher of the connection: no end-to-end channel, no
// session-handle check, no metric; the second form on the connected record the caller took.
[[nodiscard]] boost::asio::awaitable<SendResult> send_without_e2e(HsmConnection& connection,
                                                                  marshaling::HsmRequest request);
[[nodiscard]] boost::asio::awaitable<SendResult> send_plain(std::shared_ptr<const ConnectedHsm> connected,
                                                            CommandChannel channel, marshaling::HsmRequest request,
                                                            std::chrono::nanoseconds limit);

}  // namespace velmora::connection
