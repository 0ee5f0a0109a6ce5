#pragma once
// The simulated HSM: a loopback TLS server that requires client certificates, reads
// requests (56-byte header, then the in_len bytes the header announces), hands each to
// the handler registered for its message type and opcode, and writes the answer with
// the request's identifier echoed. Keep-alive (message type 3) is answered out of the
// box. Later layers teach it commands by registering handlers.
//
// It shares only the header type and constants with the client: its parsing follows
// the request layouts, its answers the response layouts.
//
// Fault injection (set_faults) changes how answers go out: delay, random extra delay
// (answers in random order), silence, a throttling status, a connection reset half-way
// through an answer, an answer that announces more bytes than it carries. A handler's
// reply may also reset its own connection instead of answering (SimReply::reset_connection).
// The answers to one command can be kept back until the test releases them (hold_answers).
//
//   sim::HsmSimulator hsm(sim::HsmSimulator::Options::from(pki));
//   hsm.on(0x57, 0x21C, [](const sim::SimRequest& r) { return sim::SimReply::ok(bytes); });
//   connect to 127.0.0.1:hsm.port()

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "marshaling/message_header.hpp"
#include "sim/test_pki.hpp"
#include "support/wait.hpp"

namespace velmora::sim {

using Bytes = std::vector<std::uint8_t>;

// The command inside an end-to-end record, read from its packet data.
struct InnerCommand {
    std::uint32_t session = 0;
    std::uint16_t cls = 0;
    std::uint16_t opcode = 0;
    std::uint16_t param_a = 0;
    std::uint16_t param_b = 0;
    std::uint16_t out_total = 0;
    std::uint16_t in_total = 0;
    std::uint8_t flags = 0;
    Bytes data;  // the input data of both fragments, joined
};

// One request as the simulated HSM received it.
struct SimRequest {
    marshaling::MessageHeader header;
    Bytes body;  // the in_len bytes after the header: extended header (if any) and payload
    std::uint64_t connection = 0;  // which accepted connection (1, 2, ...)
    // The command of an end-to-end record, read once by the end-to-end layer; nothing for
    // a plain request or a record whose packet data does not add up.
    std::optional<InnerCommand> command;

    // The payload after the 20-byte extended header, when srv_flag says one is attached.
    [[nodiscard]] std::span<const std::uint8_t> payload() const;
};

// An answer. Unset fields take the request's values (message type, opcode, identifier,
// session handle).
struct SimReply {
    std::uint32_t status = 0;
    Bytes payload;
    std::optional<std::uint8_t> msg_type;
    std::optional<std::uint16_t> out_len;
    std::optional<std::uint64_t> inconnid;
    std::uint16_t weights = 0;         // management (low byte) and symmetric (high byte)
    std::uint8_t asymm_weight = 0;     // byte 0x36
    std::chrono::microseconds delay{0};  // this answer only, on top of the fault delay
    // Instead of answering, reset the connection the request came on (RST, after any
    // delay): a drop the client sees only once its request was received.
    bool reset_connection = false;
    // Runs just before the answer is written, after any delay (the end-to-end layer
    // seals the answer here, so its record numbers follow the order answers leave in).
    std::function<void(SimReply&)> finish;

    [[nodiscard]] static SimReply ok(Bytes payload = {}) {
        SimReply r;
        r.payload = std::move(payload);
        return r;
    }
    [[nodiscard]] static SimReply with_status(std::uint32_t status) {
        SimReply r;
        r.status = status;
        return r;
    }
};

// Returns the answer, or nothing to stay silent.
using Handler = std::function<std::optional<SimReply>(const SimRequest&)>;

// A layer between the wire and the handlers (the end-to-end session): it sees every
// request first and either answers it itself or calls `next` (the handler lookup) with
// the request it unwrapped, then wraps that answer. Nothing: stay silent.
using RequestLayer = std::function<std::optional<SimReply>(const SimRequest& request, const Handler& next)>;

// The bits of a session handle that a command carries.
inline constexpr std::uint32_t kSessionHandleBits = 0x3FFFFFFF;

// Status of a request that no handler knows (FunctionFailed).
inline constexpr std::uint32_t kUnhandledCommandStatus = 0x30000080;
// Status of a throttled request.
inline constexpr std::uint32_t kThrottledStatus = 187;
inline constexpr std::uint8_t kKeepAliveMsgType = 3;

struct Faults {
    std::chrono::milliseconds delay{0};             // every answer waits this long
    std::chrono::milliseconds max_random_delay{0};  // plus a random extra up to this
    bool silent = false;                            // answer nothing at all
    std::set<std::uint8_t> silent_types;            // answer nothing for these message types
    std::optional<std::uint32_t> throttle_status;   // every request but keep-alive gets this status
    bool reset_mid_answer = false;                  // the next answer stops half-way and the connection is reset
    bool truncate_answers = false;                  // answers carry fewer payload bytes than announced
    bool stall_handshake = false;                   // new connections are accepted but the TLS handshake never answered
    bool hold_half_closed = false;                  // a connection the client stops sending on stays open
    bool reset_new_connections = false;             // new connections are accepted and reset at once
};

class HsmSimulator {
public:
    struct Options {
        std::string server_cert_pem;
        std::string server_key_pem;
        std::vector<std::string> client_ca_pems;  // trusted issuers of client certificates
        bool require_client_cert = true;
        int threads = 1;
        std::optional<int> max_tls_version;  // e.g. TLS1_1_VERSION; the lowest allowed follows it down
        std::uint32_t seed = 12345;          // random delays
        bool record_headers = true;          // keep every request header for received_headers()
        std::string bind_address = "127.0.0.1";  // an IPv4 or IPv6 literal
        std::uint16_t port = 0;                   // 0: any free port
        // Asked in the TLS handshake about the client's own certificate (PEM) once its chain
        // verified: false refuses the handshake, as an HSM enforcing mTLS refuses a client
        // no registered trust anchor signed. None: every verified client is admitted.
        std::function<bool(const std::string& client_cert_pem)> admit_client;
        // Run first on each of the node's own threads (a test's set-up for the threads that
        // stand in for the HSM).
        std::function<void()> on_thread_start;

        // Server certificate "Velmora" and client CA of the test PKI.
        [[nodiscard]] static Options from(const TestPki& pki);
    };

    explicit HsmSimulator(Options options);
    ~HsmSimulator();
    HsmSimulator(const HsmSimulator&) = delete;
    HsmSimulator& operator=(const HsmSimulator&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;

    // Takes the node down: the listener closes (connects are refused) and every open
    // connection is reset. Handlers, faults and counters stay.
    void stop();
    // Listens again on the same address and port.
    void restart();
    [[nodiscard]] bool listening() const noexcept;

    // Handler for one message type and opcode; replaces an earlier one.
    void on(std::uint8_t msg_type, std::uint16_t opcode, Handler handler);
    // Handler for every opcode of a message type (the exact form wins).
    void on_message_type(std::uint8_t msg_type, Handler handler);
    // The handler on() installed for `msg_type` and `opcode` (empty: none), e.g. to look
    // at a command before handing it on.
    [[nodiscard]] Handler handler(std::uint8_t msg_type, std::uint16_t opcode) const;

    // Installs the layer every later request passes through (replaces an earlier one).
    void set_request_layer(RequestLayer layer);

    void set_faults(Faults faults);
    [[nodiscard]] Faults faults() const;

    // Answers to the command `msg_type` and `opcode` (as the handlers see it, also inside
    // an end-to-end record) are kept back until release_held_answers(), as a node that
    // is slow on that command; everything else is answered meanwhile.
    void hold_answers(std::uint8_t msg_type, std::uint16_t opcode);
    // Sends the answers kept back, in the order they were made, and keeps back no more.
    void release_held_answers();
    [[nodiscard]] std::size_t held_answers() const;

    // Sends an unsolicited message (identifier 0) on every open connection.
    void push_out_of_band(SimReply message, std::uint8_t msg_type);
    // The same on the one connection `connection` (as SimRequest::connection names it);
    // nothing when that connection is closed.
    void push_out_of_band_on(std::uint64_t connection, SimReply message, std::uint8_t msg_type);
    // Resets every open connection (RST, nothing more is sent).
    void reset_all_connections();

    [[nodiscard]] std::size_t connections_accepted() const noexcept;
    [[nodiscard]] std::size_t handshakes_completed() const noexcept;
    // Connections on which reading ended: the client closed, reset or half-closed it.
    [[nodiscard]] std::size_t reads_ended() const noexcept;
    [[nodiscard]] std::size_t requests_received() const noexcept;
    [[nodiscard]] std::size_t unhandled_requests() const noexcept;
    [[nodiscard]] std::vector<marshaling::MessageHeader> received_headers() const;

    // Waits until `done` holds, asked again each time a connection is accepted, a read
    // ends or a request has been handled; false once `limit` passed first.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = test_support::kSafetyLimit) const;
    // The counters above that a test can wait on.
    enum class Counter { ConnectionsAccepted, ReadsEnded, RequestsReceived };
    // Blocks until `counter` has reached `n` (woken by each change, never polling), or
    // until `limit` has passed; true when it was reached.
    [[nodiscard]] bool wait_for(Counter counter, std::size_t n, std::chrono::milliseconds limit) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
[[nodiscard]] std::uint16_t refusing_port();

}  // namespace velmora::sim
