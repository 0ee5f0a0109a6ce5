#pragma once
// The floor under a signature: what this machine costs for the exchanges a signature makes,
// without any of this project's code. Each exchange goes over a TLS 1.3 connection to a
// trivial server in another process, its payload sealed and opened with AES-256-GCM as an
// end-to-end record; one I/O thread owns each socket on epoll (non-blocking OpenSSL), and a
// caller hands its request over to that thread and sleeps on a futex until the answer is
// handed back.
//
// On the wire: a 56-byte header (request number, record length, the answer's payload length)
// and a record (5-byte header, 8-byte explicit nonce, ciphertext, 16-byte tag), so that a
// payload of p bytes travels in p + 85 bytes of TLS plaintext. The heap blocks the floor takes
// are OpenSSL's own: its TLS 1.3 records take two each, sealed or opened.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace velmora::bench::exchange_floor {

// The sealed payloads of one exchange, in bytes.
struct ExchangeSizes {
    std::size_t request = 0;
    std::size_t answer = 0;
};

// The two exchanges of an ECDSA P-256 signature (the key probe, then the sign), sized as the
// main job's records are on the wire (TLS records of 168 and 232 bytes out, 202 and 266 in).
inline constexpr ExchangeSizes kProbe{61, 95};
inline constexpr ExchangeSizes kSign{125, 159};

// The keys and nonce salts both sides hold; made before the servers are forked.
struct Keys {
    std::array<std::uint8_t, 32> request_key{};
    std::array<std::uint8_t, 32> answer_key{};
    std::array<std::uint8_t, 4> request_salt{};
    std::array<std::uint8_t, 4> answer_salt{};
    [[nodiscard]] static Keys make();
};

// The shortest time between two answers on one of a server's connections, in nanoseconds
// (0: none), in memory the benchmark shares with the servers it forks, so that a floor row
// can be run at the pace at which the simulated HSMs answered: a client that waits longer
// for each answer sleeps and wakes more per signature. Made before the servers are forked.
[[nodiscard]] std::atomic<std::uint64_t>& shared_answer_interval();

// In the server's process: a TLS 1.3 listener on loopback whose thread serves one connection
// at a time, answering every request with a sealed answer of the length it asks for, each in
// a TLS record of its own, as an HSM answers; while `interval` is set, one request at a time,
// each answer sent once `interval` has passed since the one before (a server that takes that
// long per request).
struct Server {
    int listener = -1;
    std::uint16_t bound = 0;
    [[nodiscard]] std::uint16_t port() const { return bound; }
};
[[nodiscard]] Server serve(const Keys& keys, const std::atomic<std::uint64_t>* interval = nullptr);

// The client side of one connection: the socket, its TLS session and the I/O thread.
class Connection {
public:
    // Connects and completes the handshake; `callers` callers may use it, numbered from 0.
    // Nothing when the server does not answer.
    [[nodiscard]] static std::unique_ptr<Connection> open(std::uint16_t port, const Keys& keys, int callers);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // From caller `caller`'s thread: one exchange, handed to the I/O thread; returns once
    // its answer came back (true) or the connection failed (false). One at a time per caller.
    bool exchange(int caller, ExchangeSizes sizes);

private:
    // One caller's pending exchange: the caller sleeps on `state` until it is kDone.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> state{0};
        ExchangeSizes sizes;
        bool ok = false;
        bool in_flight = false;  // I/O thread only: written, its answer not yet read
    };

    Connection(int socket, SSL* ssl, const Keys& keys, int callers);
    void run();
    void seal_request(int caller);
    bool read_answers();
    bool flush();
    void finish(Slot& slot, bool ok);
    void fail_all();

    int socket_;
    SSL* ssl_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: a caller's request waits
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::vector<int> queue_;  // callers whose requests wait to be sealed and written
    bool asleep_ = false;     // the I/O thread waits, or is about to, in epoll_wait
    bool stopping_ = false;
    bool broken_ = false;     // I/O thread only
    std::vector<int> taken_;  // I/O thread only: the queue taken in one turn
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> in_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    std::vector<std::uint8_t> request_;  // what every request carries
    std::vector<std::uint8_t> answer_;   // where answers are opened
    std::uint64_t sequence_ = 0;
    struct CipherContexts;
    std::unique_ptr<CipherContexts> cipher_;
    bool want_write_ = false;
    std::thread io_;
};

}  // namespace velmora::bench::exchange_floor
