#pragma once
// One connection's end-to-end channel: its set-up (initialisation command, then the
// inner TLS handshake relayed in two HSM commands) and the round trip of every command
// through it afterwards.
//
// Round trip: the request takes the next record number at once, seals its packet data as
// that record and frames it; the command travels; the answer is unframed and opened under
// the number the HSM sealed it under (its own, named behind the record), and only then,
// under the channel lock, does that number pass the window and get marked. Through a
// dispatcher this is done as its reader takes the answer off the socket, in the order the
// HSM sent the answers, so a caller that runs late does not find its number left behind by
// the window. The lock covers the bookkeeping of numbers alone: sealing and opening run
// beside each other. Through a dispatcher, senders take their numbers and queue their
// requests one at a time, so the HSM gets the records in the order of their numbers. A
// request never waits for another's answer: a slow or lost answer holds up no one.
// Answers may come back in any order; a bad answer fails only its own request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "codec/e2e_commands.hpp"
#include "dispatcher/dispatcher.hpp"
#include "e2e/connection_metrics.hpp"
#include "e2e/e2e_errors.hpp"
#include "e2e/inner_tls_client.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::e2e {

using marshaling::HsmRequest;
using marshaling::HsmResponse;
using DispatchResult = std::expected<HsmResponse, dispatcher::DispatcherError>;

// What the channel needs of its connection's dispatcher.
class RequestSender {
public:
    virtual ~RequestSender() = default;
    [[nodiscard]] virtual boost::asio::awaitable<DispatchResult> send_dispatched_request(
        HsmRequest request, std::chrono::nanoseconds limit) = 0;
    // The worker serving the socket while nothing is in flight on it, if known.
    [[nodiscard]] virtual const boost::asio::any_io_executor* idle_home() const { return nullptr; }
    // The worker serving the socket while a send is in flight on it, if known.
    [[nodiscard]] virtual const boost::asio::any_io_executor* busy_home() const { return nullptr; }
    // The dispatcher itself, when the sender is one: a round trip then registers and queues
    // its request with plain calls and waits once, with no coroutine of the sender's.
    [[nodiscard]] virtual dispatcher::Dispatcher* direct() const noexcept { return nullptr; }
};

// The dispatcher of a connected socket as the channel's sender.
class DispatcherRequestSender final : public RequestSender {
public:
    explicit DispatcherRequestSender(std::shared_ptr<dispatcher::Dispatcher> d) : dispatcher_(std::move(d)) {}
    [[nodiscard]] boost::asio::awaitable<DispatchResult> send_dispatched_request(
        HsmRequest request, std::chrono::nanoseconds limit) override;
    [[nodiscard]] dispatcher::Dispatcher& dispatcher() const noexcept { return *dispatcher_; }
    [[nodiscard]] const boost::asio::any_io_executor* idle_home() const override { return dispatcher_->idle_home(); }
    [[nodiscard]] const boost::asio::any_io_executor* busy_home() const override { return dispatcher_->busy_home(); }
    [[nodiscard]] dispatcher::Dispatcher* direct() const noexcept override { return dispatcher_.get(); }

private:
    std::shared_ptr<dispatcher::Dispatcher> dispatcher_;
};

// ---- Set-up ----

inline constexpr std::uint8_t kE2eInitRequestType = 75;
inline constexpr std::uint8_t kE2eInitResponseType = 74;
inline constexpr std::uint8_t kHelloRequestType = 67;
inline constexpr std::uint8_t kHelloResponseType = 68;
inline constexpr std::uint8_t kKeyExchangeRequestType = 69;
inline constexpr std::uint8_t kKeyExchangeResponseType = 71;
inline constexpr std::chrono::seconds kE2eSetupRequestLimit{20};

enum class ConnectionKind : std::uint8_t { Cryptographic = 0, Management = 1 };

// What a test sees of the round trips' sends on a channel; unset, nothing is called.
class SendTurnProbe {
public:
    virtual ~SendTurnProbe() = default;
    // A round trip has taken `number` and not yet queued its request.
    virtual void number_taken(std::uint64_t number) = 0;
    // A round trip waits while another takes its number and queues its request.
    virtual void turn_busy() = 0;
};

// The established session and its bookkeeping; shared by every round trip of a connection.
class E2eChannel {
public:
    explicit E2eChannel(E2eConnector connector) : connector_(std::move(connector)) {}
    E2eChannel(const E2eChannel&) = delete;
    E2eChannel& operator=(const E2eChannel&) = delete;

    // A sender's turn, held from taking its number until its request is queued, so that the
    // socket carries the records in the order of their numbers: a sender run late would
    // otherwise find its record below the HSM's window. Only senders take it, never the
    // answers' path; nothing under it waits or wakes the writer.
    [[nodiscard]] std::unique_lock<std::mutex> send_turn();
    // The next write number, at once.
    [[nodiscard]] std::uint64_t take_record_number();
    // The window's decision on an answer's number, without marking it.
    [[nodiscard]] std::expected<void, SequenceWindowError> check_read_sequence_number(std::uint64_t sequence);
    // The window's decision; an accepted number is marked.
    [[nodiscard]] std::expected<void, SequenceWindowError> set_read_sequence_number(std::uint64_t sequence);
    // Safe to use from any thread: sealing and opening change nothing of it.
    [[nodiscard]] const RecordLayer& records() const noexcept { return connector_.records(); }
    // The bookkeeping; only while no round trip runs on the channel.
    [[nodiscard]] const E2eConnector& connector() const noexcept { return connector_; }
    // For tests only; set while no round trip runs on the channel.
    void set_send_turn_probe(SendTurnProbe* probe) noexcept { probe_ = probe; }
    [[nodiscard]] SendTurnProbe* send_turn_probe() const noexcept { return probe_; }

private:
    SendTurnProbe* probe_ = nullptr;
    std::mutex send_turn_;  // taken before mutex_, never after it
    std::mutex mutex_;  // held for a few steps of bookkeeping, never across a suspension
    E2eConnector connector_;
};

struct E2eNegotiation {
    std::shared_ptr<E2eChannel> channel;
    std::uint32_t e2e_session_handle = 0;
};

// Payload: session handle (little-endian), the connection kind, three zero bytes;
// header zero but in_len 8, msg_type 75 and e2e_msg 1.
[[nodiscard]] HsmRequest create_e2e_init_request(std::uint32_t session_handle, ConnectionKind kind);
// The E2E session handle of the answer.
[[nodiscard]] std::expected<std::uint32_t, E2eError> parse_e2e_init_response(HsmResponse response);

// Sends one client flight as a handshake step and gives the HSM's flight back.
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::Bytes, E2eError>> relay_handshake_step(
    RequestSender& sender, marshaling::Bytes flight, std::uint8_t request_type, std::uint8_t response_type);

// The whole set-up of one connection's channel: initialisation, then the handshake in
// exactly two relayed steps. Nothing survives a failure.
[[nodiscard]] boost::asio::awaitable<std::expected<E2eNegotiation, E2eError>> negotiate_e2e_session(
    RequestSender& sender, const E2eTlsConfig& config, std::uint32_t session_handle, ConnectionKind kind);

// ---- Round trip ----

// A framed command and the record number it was sealed under.
struct SealedRequest {
    HsmRequest request;
    std::uint64_t number = 0;
};

// Seals the formatted command's packet data as the record of `number` and frames it.
[[nodiscard]] std::expected<SealedRequest, E2eError> encrypt_e2e_request(const E2eChannel& channel,
                                                                         std::uint64_t number,
                                                                         const marshaling::RequestPacket& formatted,
                                                                         codec::FragmentLengths lengths);
// Unframes and opens an answer; the inner status, out_len and data replace the outer ones.
[[nodiscard]] std::expected<HsmResponse, E2eError> decrypt_e2e_response(E2eChannel& channel, HsmResponse response);
// The same with the plaintext and the data kept in secret memory.
[[nodiscard]] std::expected<marshaling::SecretHsmResponse, E2eError> decrypt_e2e_response_secret(E2eChannel& channel,
                                                                                               HsmResponse response);

// One server connection as the round trip sees it.
struct ServerConnection {
    std::shared_ptr<RequestSender> sender;  // the socket's dispatcher, as the channel sends through it
    std::shared_ptr<E2eChannel> e2e_channel;
    std::uint32_t e2e_session_handle = 0;
};

struct ConnectedServers;

// A request laid out by a sender that hands it over whole: the round trip keeps it in its
// own frame, with `connected` (which holds the server connection and the metrics the round
// trip is given), and counts itself among the requests in flight while it runs, so the
// sender needs no frame of its own around it.
template <class Prepared>
struct HandedOverRequest {
    std::shared_ptr<const ConnectedServers> connected;
    Prepared prepared;
};

// Encrypt, send, record the answer's metric, decrypt.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_e2e_request(
    std::chrono::nanoseconds limit, const marshaling::RequestPacket& formatted, codec::FragmentLengths lengths,
    ServerConnection& connection, HsmConnectionMetrics& metrics);
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_e2e_request_with_secret_response(std::chrono::nanoseconds limit, const marshaling::RequestPacket& formatted,
                                      codec::FragmentLengths lengths, ServerConnection& connection,
                                      HsmConnectionMetrics& metrics);
// The same for a request handed over whole.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_e2e_request(
    std::chrono::nanoseconds limit, HandedOverRequest<codec::PreparedE2eRequest> request, ServerConnection& connection,
    HsmConnectionMetrics& metrics);
[[nodiscard]] boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_e2e_request(
    std::chrono::nanoseconds limit, HandedOverRequest<codec::PreparedSecretE2eRequest> request,
    ServerConnection& connection, HsmConnectionMetrics& metrics);
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::SecretHsmResponse, HsmConnectionError>>
send_e2e_request_with_secret_response(std::chrono::nanoseconds limit,
                                      HandedOverRequest<codec::PreparedE2eRequest> request,
                                      ServerConnection& connection, HsmConnectionMetrics& metrics);

}  // namespace velmora::e2e
