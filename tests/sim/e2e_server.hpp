#pragma once
// The HSM's end of each connection's end-to-end session, for the simulated HSM: the
// initialisation command, a TLS 1.2 server over memory buffers fed by the two relayed
// handshake steps, then every record-carrying command opened by the number it names,
// handed to the inner handlers and answered with a record sealed as it leaves, under the
// session's own next write number (named behind the record), whatever number the command
// carried. Answers may be made to go out of order (random delays), and faults injected per
// answer.
//
//   sim::HsmSimulator hsm(...);
//   sim::E2eServer e2e(sim::E2eServer::Options::from(pki));
//   e2e.install(hsm);
//   hsm.on(0x57, 0x21C, handler);   // sees the opened packet data as its body

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/hsm_simulator.hpp"
#include "sim/test_pki.hpp"

namespace velmora::sim {

// Reads packet data; nothing when its fragment headers do not add up.
[[nodiscard]] std::optional<InnerCommand> parse_inner_command(std::span<const std::uint8_t> packet_data);
// Packet data of an answer: one fragment, or two when `data` exceeds one.
[[nodiscard]] Bytes inner_answer(std::uint32_t status, std::span<const std::uint8_t> data);

// Outer status of a record the HSM could not open or did not expect.
inline constexpr std::uint32_t kE2eRecordRefusedStatus = 0x30000080;
// Status of a command whose session handle is not that of the connection it came on
// (RET_INVALID_SESSION).
inline constexpr std::uint32_t kInvalidSessionStatus = 139;

class E2eServer {
public:
    struct Options {
        std::string server_cert_pem;
        std::string server_key_pem;
        // Issuer of client certificates; empty: none is asked for.
        std::string client_ca_pem;
        bool require_client_certificate = false;
        std::string cipher_list = "ECDHE+AESGCM:ECDHE+CHACHA20";
        std::optional<int> max_tls_version;
        std::uint32_t e2e_session_handle = 0x2A;
        // Added once per session set up before: each connection's session gets its own handle,
        // as on an HSM.
        std::uint32_t e2e_session_handle_step = 0x10;

        // Server certificate of the test PKI's CA, client certificates of the same CA asked for.
        [[nodiscard]] static Options from(const TestPki& pki);
    };

    // Faults of the next answers (each applies to one answer, then clears).
    struct AnswerFaults {
        std::optional<std::uint64_t> sequence;  // seal the next answer under this number
        bool corrupt = false;                   // flip a byte of the next answer's ciphertext
        bool replay_previous = false;           // answer the next command with the previous answer's record
    };

    explicit E2eServer(Options options);
    ~E2eServer();
    E2eServer(const E2eServer&) = delete;
    E2eServer& operator=(const E2eServer&) = delete;

    // Puts the session in front of the simulator's handlers. A command carried in a
    // record reaches them with its outer header (e2e_msg 2), as body its extended header
    // (if any) and the opened packet data, and the command read from it; their answer is
    // sealed in turn. A command naming another session than the connection's own is
    // answered with kInvalidSessionStatus and reaches no handler.
    void install(HsmSimulator& hsm);
    // The layer install() puts in front of the handlers, for a layer that wraps it.
    [[nodiscard]] RequestLayer layer() const;

    void inject(AnswerFaults faults);
    // Every answer to a record waits a random time up to `max`: answers leave out of order.
    void set_random_answer_delay(std::chrono::milliseconds max);

    struct InitRequest {
        std::uint64_t connection = 0;
        Bytes payload;
    };
    [[nodiscard]] std::vector<InitRequest> init_requests() const;
    [[nodiscard]] std::size_t handshakes_completed() const;
    // Whether the client presented a certificate in its latest completed handshake.
    [[nodiscard]] bool last_client_presented_certificate() const;
    [[nodiscard]] std::string last_cipher() const;
    [[nodiscard]] std::size_t records_opened() const;
    [[nodiscard]] std::size_t records_refused() const;
    // Record numbers of the client's commands, in arrival order.
    [[nodiscard]] std::vector<std::uint64_t> request_sequences() const;
    // Record numbers of the answers, in sealing order.
    [[nodiscard]] std::vector<std::uint64_t> answer_sequences() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
