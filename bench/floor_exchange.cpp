// See floor_exchange.hpp.

#include "floor_exchange.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace velmora::bench::exchange_floor {

namespace {

// Of these 56 bytes the code fills 12 in a request (caller, record length, wanted answer length,
// each big-endian) and 8 in an answer (caller, record length).
constexpr std::size_t kFrameHeader = 56;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kExplicitNonce = 8;
constexpr std::size_t kTag = 16;
// 5 + 8 + 16 = 29 bytes on top of the plaintext.
constexpr std::size_t kRecordOverhead = kRecordHeader + kExplicitNonce + kTag;
constexpr std::size_t kMaxPayload = 16384;
// The largest frame is 56 + 16384 + 29 = 16469 bytes, so a buffer holds three of them, and a full
// buffer whose complete frames have been consumed has room to reclaim at its front.
constexpr std::size_t kReadBuffer = 64 * 1024;

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// AES-256-GCM records under an explicit sequence number, as the end-to-end channel seals
// them: nonce = salt || sequence, additional data = sequence || type || version || length.
// Each context is keyed once; a record only sets its nonce.
class Gcm {
public:
    Gcm(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 4>& salt, bool seal)
        : ctx_(EVP_CIPHER_CTX_new()), salt_(salt) {
        const int ok = seal ? EVP_EncryptInit_ex2(ctx_, EVP_aes_256_gcm(), key.data(), nullptr, nullptr)
                            : EVP_DecryptInit_ex2(ctx_, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
        if (ctx_ == nullptr || ok != 1) throw std::runtime_error("AES-256-GCM context");
    }
    ~Gcm() { EVP_CIPHER_CTX_free(ctx_); }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;

    // Writes the record of `n` plaintext bytes (n + kRecordOverhead bytes) to `out`.
    bool seal(std::uint64_t sequence, const std::uint8_t* plain, std::size_t n, std::uint8_t* out) {
        out[0] = 23;
        out[1] = 3;
        out[2] = 3;
        // The length counts what follows the 5-byte header: 1000 plaintext bytes give 8 + 1000 +
        // 16 = 1024, written as 4, 0. The 16 bits suffice because callers keep n within
        // kMaxPayload.
        const auto body = static_cast<std::uint16_t>(kExplicitNonce + n + kTag);
        out[3] = static_cast<std::uint8_t>(body >> 8);
        out[4] = static_cast<std::uint8_t>(body);
        for (int i = 0; i < 8; ++i) out[kRecordHeader + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
        std::uint8_t nonce[12];
        std::uint8_t aad[13];
        // Reads the sequence back from the bytes just written, so it must follow the loop above.
        frame(out + kRecordHeader, n, nonce, aad);
        int len = 0;
        std::uint8_t* cipher = out + kRecordHeader + kExplicitNonce;
        // Null cipher and key keep the key schedule set in the constructor. The first update, with
        // no output buffer, feeds the additional data and has to come before the plaintext. GCM
        // ciphertext is as long as its plaintext, so the tag goes to cipher + n.
        return EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
               EVP_EncryptUpdate(ctx_, nullptr, &len, aad, sizeof aad) == 1 &&
               EVP_EncryptUpdate(ctx_, cipher, &len, plain, static_cast<int>(n)) == 1 &&
               EVP_EncryptFinal_ex(ctx_, cipher + len, &len) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTag, cipher + n) == 1;
    }

    // Opens the record of `size` bytes at `record` into `plain`; its plaintext length, or
    // nothing when it does not authenticate.
    std::optional<std::size_t> open(const std::uint8_t* record, std::size_t size, std::uint8_t* plain) {
        // The size check comes first: it keeps the subtraction below from wrapping and the fixed
        // offsets inside the record.
        if (size < kRecordOverhead || record[0] != 23) return std::nullopt;
        const std::size_t n = size - kRecordOverhead;
        std::uint8_t nonce[12];
        std::uint8_t aad[13];
        // The nonce is built from the sequence the record carries, so the opening side keeps no
        // counter and gaps in the numbering do not matter.
        frame(record + kRecordHeader, n, nonce, aad);
        // A copy, because the control call takes a pointer to non-const while the record is const.
        std::uint8_t tag[kTag];
        std::memcpy(tag, record + size - kTag, kTag);
        int len = 0;
        // Plaintext is written to `plain` before the final call compares the tag, so its contents
        // mean nothing unless a length is returned.
        const bool ok = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
                        EVP_DecryptUpdate(ctx_, nullptr, &len, aad, sizeof aad) == 1 &&
                        EVP_DecryptUpdate(ctx_, plain, &len, record + kRecordHeader + kExplicitNonce,
                                          static_cast<int>(n)) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
                        EVP_DecryptFinal_ex(ctx_, plain + len, &len) == 1;
        if (!ok) return std::nullopt;
        return n;
    }

private:
    // Shared by both directions so that they derive the same bytes. `n` is the plaintext length,
    // not the longer one in the record header; if the two sides disagreed on it, no record would
    // authenticate.
    void frame(const std::uint8_t* sequence, std::size_t n, std::uint8_t (&nonce)[12], std::uint8_t (&aad)[13]) const {
        std::memcpy(nonce, salt_.data(), 4);
        std::memcpy(nonce + 4, sequence, kExplicitNonce);
        std::memcpy(aad, sequence, kExplicitNonce);
        aad[8] = 23;
        aad[9] = 3;
        aad[10] = 3;
        aad[11] = static_cast<std::uint8_t>(n >> 8);
        aad[12] = static_cast<std::uint8_t>(n);
    }

    EVP_CIPHER_CTX* ctx_;
    std::array<std::uint8_t, 4> salt_;
};

// Turns off Nagle's algorithm, which could otherwise hold a small frame back until earlier data is
// acknowledged and distort the measured exchange.
void no_delay(int socket) {
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A self-signed P-256 certificate: the client does not check it, the handshake is not measured.
SSL_CTX* server_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (ctx == nullptr || key == nullptr || cert == nullptr) throw std::runtime_error("floor server TLS");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("floor"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) == 0 || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
        throw std::runtime_error("floor server TLS");
    }
    // Lets one read from the socket take several records that have already arrived.
    SSL_CTX_set_read_ahead(ctx, 1);
    // The context holds references of its own to both, so these calls drop only the local ones.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// Holds the next answer back until `interval` has passed since the one before; the thread
// spins, as a server busy with the request would.
class Pace {
public:
    // A null interval, like an interval of 0, leaves answers unpaced.
    explicit Pace(const std::atomic<std::uint64_t>* interval) : interval_(interval) {}
    // Whether answers are paced now.
    [[nodiscard]] bool on() const { return interval_ != nullptr && interval_->load(std::memory_order_relaxed) != 0; }
    // Call only while on() holds, since the interval is dereferenced here. With 1000 ns and the
    // last release at 5000, a call at 5400 spins until 6000, while a call at 7500 returns at once
    // and counts from 7500: idle time is not made up by a burst.
    void wait() {
        const auto now = std::chrono::steady_clock::now();
        const auto release = std::max(now, last_ + std::chrono::nanoseconds(interval_->load(std::memory_order_relaxed)));
        while (std::chrono::steady_clock::now() < release) {
        }
        // Stores the planned time, not the time the spin ended, so small overshoots do not add up
        // over many answers.
        last_ = release;
    }

private:
    const std::atomic<std::uint64_t>* interval_;
    std::chrono::steady_clock::time_point last_{};
};

// One connection, blocking: every request that has arrived is answered, each answer in a
// record and a write of its own, as an HSM sends the answers it finishes one after the other
// (answers joined in one record would spare the client a record per answer it must open);
// while paced, each once its time has come.
void serve_connection(SSL_CTX* ctx, int socket, const Keys& keys, Pace pace) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, socket);
    if (SSL_accept(ssl) == 1) {
        Gcm open(keys.request_key, keys.request_salt, false);
        Gcm seal(keys.answer_key, keys.answer_salt, true);
        std::vector<std::uint8_t> in(kReadBuffer);
        std::vector<std::uint8_t> out;
        const std::vector<std::uint8_t> answer(kMaxPayload, 0x5A);
        std::vector<std::uint8_t> plain(kMaxPayload);
        std::size_t begin = 0;
        std::size_t end = 0;
        std::uint64_t sequence = 0;
        for (bool up = true; up;) {
            const int n = SSL_read(ssl, in.data() + end, static_cast<int>(in.size() - end));
            if (n <= 0) break;
            end += static_cast<std::size_t>(n);
            while (end - begin >= kFrameHeader) {
                const std::uint8_t* h = in.data() + begin;
                const std::size_t record = get_be32(h + 4);
                const std::size_t wanted = get_be32(h + 8);
                // Checked before waiting for the body: a longer record might never fit the buffer,
                // and `plain` and `answer` hold only kMaxPayload bytes.
                if (record > kMaxPayload + kRecordOverhead || wanted > kMaxPayload) {
                    up = false;
                    break;
                }
                // The rest of this frame has not arrived; its bytes stay in place and the next
                // read appends to them.
                if (end - begin < kFrameHeader + record) break;
                if (!open.open(h + kFrameHeader, record, plain.data())) {
                    up = false;
                    break;
                }
                if (pace.on()) pace.wait();
                out.resize(kFrameHeader + wanted + kRecordOverhead);
                // Echoes the caller number, by which the client finds the slot this answer belongs
                // to.
                std::memcpy(out.data(), h, 4);
                put_be32(out.data() + 4, static_cast<std::uint32_t>(wanted + kRecordOverhead));
                if (!seal.seal(sequence++, answer.data(), wanted, out.data() + kFrameHeader) ||
                    SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) {
                    up = false;
                    break;
                }
                // Only now is the frame given up, as `h` points into the buffer until the answer
                // has been written.
                begin += kFrameHeader + record;
            }
            if (begin == end) begin = end = 0;
            // Moves the partial frame to the front, as the next SSL_read would otherwise have no
            // room. It cannot fill the buffer by itself, so space is gained each time.
            if (end == in.size()) {
                std::memmove(in.data(), in.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
        }
    }
    SSL_free(ssl);
    ::close(socket);
}

// One context for all connections, built on first use and kept for the life of the process. A
// static local is initialised once even when several threads arrive together.
SSL_CTX* client_context() {
    static SSL_CTX* const ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr || SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1) {
            throw std::runtime_error("floor client TLS");
        }
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        // One read takes what has arrived, not a record header and then its body.
        SSL_CTX_set_read_ahead(c, 1);
        // Partial writes let flush() drop what was accepted and go on. The moving buffer is needed
        // because out_ may grow, and so be reallocated, between a write that would block and its
        // retry.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return ctx;
}

// A slot goes from pending to done, by way of sleeping only if its caller got there before the
// answer. The waker thus knows whether a system call is needed.
constexpr std::uint32_t kPending = 0;
constexpr std::uint32_t kSleeping = 1;
constexpr std::uint32_t kDone = 2;

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

}  // namespace

// Each direction has a key and salt of its own, so requests and answers on a connection can both
// be numbered from 0 without using the same key and nonce together.
Keys Keys::make() {
    Keys k;
    if (RAND_bytes(k.request_key.data(), 32) != 1 || RAND_bytes(k.answer_key.data(), 32) != 1 ||
        RAND_bytes(k.request_salt.data(), 4) != 1 || RAND_bytes(k.answer_salt.data(), 4) != 1) {
        throw std::runtime_error("floor keys");
    }
    return k;
}

// The first call must come before the fork: the pointer and the shared mapping are then inherited,
// and a store in one process is seen in the other. A first call after it would give each process a
// mapping of its own.
std::atomic<std::uint64_t>& shared_answer_interval() {
    static std::atomic<std::uint64_t>* const interval = [] {
        void* p = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                         -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("floor pace: mmap");
        // An atomic built on a lock would keep that lock in each process's private memory and not
        // work across the two.
        static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
        return new (p) std::atomic<std::uint64_t>(0);
    }();
    return *interval;
}

Server serve(const Keys& keys, const std::atomic<std::uint64_t>* interval) {
    Server s;
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so bind lets the kernel choose a free one and getsockname reads it
    // back.
    if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener, 8) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("floor listener");
    }
    s.bound = ntohs(address.sin_port);
    // The context is created in the capture, on the calling thread, so a failure there throws out
    // of serve(). The detached thread copies the keys but keeps only the pointer to the interval,
    // which must outlive it.
    std::thread([ctx = server_context(), listener = s.listener, keys, interval] {
        for (;;) {
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            no_delay(c);
            // Connections are served one after another; the next one waits in the listen queue
            // until this one closes. Each starts with a fresh Pace.
            serve_connection(ctx, c, keys, Pace(interval));
        }
    }).detach();
    return s;
}

// The mirror of serve_connection: seals with the request key and opens with the answer key. Both
// are used by the I/O thread alone.
struct Connection::CipherContexts {
    Gcm seal;
    Gcm open;
};

// Returns null when connecting or the handshake fails; a failure to set up epoll in the
// constructor throws instead. On success the Connection owns the socket and the SSL object.
std::unique_ptr<Connection> Connection::open(std::uint16_t port, const Keys& keys, int callers) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    SSL* ssl = nullptr;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        no_delay(s);
        ssl = SSL_new(client_context());
        if (ssl != nullptr && (SSL_set_fd(ssl, s) != 1 || SSL_connect(ssl) != 1)) {
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    // Non-blocking only from here on: the handshake above ran on a blocking socket and so needed
    // no retry loop.
    if (ssl == nullptr || ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
        if (ssl != nullptr) SSL_free(ssl);
        ::close(s);
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(s, ssl, keys, callers));
}

Connection::Connection(int socket, SSL* ssl, const Keys& keys, int callers)
    : socket_(socket),
      ssl_(ssl),
      slots_(static_cast<std::size_t>(callers)),
      in_(kReadBuffer),
      request_(kMaxPayload, 0xA5),
      answer_(kMaxPayload),
      cipher_(new CipherContexts{{keys.request_key, keys.request_salt, true}, {keys.answer_key, keys.answer_salt, false}}) {
    // With one outstanding exchange per caller neither vector outgrows this, so queueing does not
    // allocate while the lock is held. The reserve covers both because run() swaps them.
    queue_.reserve(slots_.size());
    taken_.reserve(slots_.size());
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The eventfd is never read: edge-triggered, each write is an edge of its own.
    epoll_event wake{};
    wake.events = EPOLLIN | EPOLLET;
    wake.data.fd = wake_;
    epoll_event readable{};
    readable.events = EPOLLIN;
    readable.data.fd = socket_;
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket_, &readable) != 0) {
        throw std::runtime_error("floor epoll");
    }
    // Started last, since run() uses the members set up above at once.
    io_ = std::thread([this] { run(); });
}

// No caller may still be inside exchange(): run() stops once the queue is empty and does not
// finish slots whose answers are outstanding.
Connection::~Connection() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The thread uses the SSL object and all three descriptors, so it must have ended before they
    // are released.
    io_.join();
    SSL_free(ssl_);
    ::close(socket_);
    ::close(wake_);
    ::close(epoll_);
}

// Blocks until the I/O thread has finished the slot. `caller` must be below the count given to
// open(), and one number must not be used by two threads at a time, as the slot holds a single
// exchange.
bool Connection::exchange(int caller, ExchangeSizes sizes) {
    Slot& slot = slots_[static_cast<std::size_t>(caller)];
    slot.sizes = sizes;
    // Relaxed is enough: the I/O thread learns of this caller through the queue, and the mutex
    // publishes the slot's fields along with it.
    slot.state.store(kPending, std::memory_order_relaxed);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(caller);
        // The first caller to find the thread asleep clears the flag and takes on the wake-up. If
        // eight callers queue while it sleeps, one writes to the eventfd and seven skip the system
        // call.
        wake = asleep_;
        asleep_ = false;
    }
    if (wake) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    std::uint32_t expected = kPending;
    // If the exchange fails, the answer is already there and the caller does not sleep. Otherwise
    // it waits in a loop, because a futex wait can return early or find the word already changed.
    if (slot.state.compare_exchange_strong(expected, kSleeping)) {
        while (slot.state.load(std::memory_order_acquire) == kSleeping) futex(&slot.state, FUTEX_WAIT_PRIVATE, kSleeping);
    }
    return slot.ok;
}

// The result is stored before the state is published. From the exchange on the slot belongs to its
// caller, which may start anew, so the I/O thread must read nothing of it afterwards. A wake-up
// that arrives late only makes the waiting loop look again.
void Connection::finish(Slot& slot, bool ok) {
    slot.ok = ok;
    if (slot.state.exchange(kDone, std::memory_order_acq_rel) == kSleeping) futex(&slot.state, FUTEX_WAKE_PRIVATE, 1);
}

void Connection::run() {
    epoll_event events[4];
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                // Tested only with an empty queue, so requests queued before the stop are still
                // taken.
                if (stopping_) break;
                // Set under the same lock as the emptiness check. A caller either queued before it
                // and was seen, or comes after it and writes to the eventfd; that write ends
                // epoll_wait even if it comes before the wait begins.
                asleep_ = true;
            } else {
                taken_.swap(queue_);
            }
        }
        if (!taken_.empty()) {
            // Sealing runs outside the lock, so callers can queue meanwhile. The whole batch
            // gathers in out_ and goes out in one flush.
            for (const int caller : taken_) seal_request(caller);
            taken_.clear();
            if (!broken_ && !flush()) fail_all();
            // Looks at the queue again before sleeping, as more requests may have come in during
            // the flush.
            continue;
        }
        const int n = ::epoll_wait(epoll_, events, 4, -1);
        {
            std::lock_guard lock(mutex_);
            // After waking for the socket the loop checks the queue anyway, so callers arriving
            // now need not write to the eventfd.
            asleep_ = false;
        }
        // An interrupted wait returns -1 and skips the loop.
        for (int i = 0; i < n && !broken_; ++i) {
            if (events[i].data.fd != socket_) continue;
            if ((events[i].events & EPOLLOUT) != 0 && !flush()) fail_all();
            // Errors and hang-ups also go to read_answers(), where SSL_read takes any answers
            // still buffered and then reports the failure. The flag is tested again because the
            // flush may have just failed everything.
            if (!broken_ && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && !read_answers()) fail_all();
        }
    }
}

void Connection::seal_request(int caller) {
    Slot& slot = slots_[static_cast<std::size_t>(caller)];
    // After a failure this is where callers still queued, and those that come later, get their
    // false instead of waiting for good.
    if (broken_ || slot.sizes.request > kMaxPayload || slot.sizes.answer > kMaxPayload) {
        finish(slot, false);
        return;
    }
    const std::size_t record = slot.sizes.request + kRecordOverhead;
    const std::size_t at = out_.size();
    out_.resize(at + kFrameHeader + record);
    // Taken after the resize, which may have moved the buffer. A request of 100 bytes makes a
    // record of 129 and adds a frame of 185.
    std::uint8_t* frame = out_.data() + at;
    put_be32(frame, static_cast<std::uint32_t>(caller));
    put_be32(frame + 4, static_cast<std::uint32_t>(record));
    put_be32(frame + 8, static_cast<std::uint32_t>(slot.sizes.answer));
    if (!cipher_->seal.seal(sequence_++, request_.data(), slot.sizes.request, frame + kFrameHeader)) {
        // Removes the unfinished frame, so that the frames around it stay contiguous and only this
        // caller fails.
        out_.resize(at);
        finish(slot, false);
        return;
    }
    // Marks the slot as one that read_answers() may complete and fail_all() must release.
    slot.in_flight = true;
}

// True means that everything was written or that the rest waits for the socket to become writable;
// false means that the connection is lost.
bool Connection::flush() {
    while (!out_.empty()) {
        const int n = SSL_write(ssl_, out_.data(), static_cast<int>(out_.size()));
        if (n > 0) {
            // A write may take only part: of 20000 bytes one TLS record carries at most 16384,
            // leaving 3616 for the next round.
            out_.erase(out_.begin(), out_.begin() + n);
            continue;
        }
        if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return false;
        // Writability is watched only while output is left over. The registration is
        // level-triggered, so a socket with room to send would otherwise end every epoll_wait at
        // once.
        if (!want_write_) {
            epoll_event both{};
            both.events = EPOLLIN | EPOLLOUT;
            both.data.fd = socket_;
            if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, socket_, &both) != 0) return false;
            want_write_ = true;
        }
        return true;
    }
    if (want_write_) {
        epoll_event readable{};
        readable.events = EPOLLIN;
        readable.data.fd = socket_;
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, socket_, &readable) != 0) return false;
        want_write_ = false;
    }
    return true;
}

// Reads until nothing is left, finishing a slot for each complete frame. False means that the
// connection cannot go on, and run() then fails every slot in flight.
bool Connection::read_answers() {
    for (;;) {
        if (in_end_ == in_.size()) {
            if (in_begin_ == 0) return false;  // a frame larger than the buffer
            std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
            in_end_ -= in_begin_;
            in_begin_ = 0;
        }
        const int n = SSL_read(ssl_, in_.data() + in_end_, static_cast<int>(in_.size() - in_end_));
        if (n <= 0) {
            const int error = SSL_get_error(ssl_, n);
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
        in_end_ += static_cast<std::size_t>(n);
        while (in_end_ - in_begin_ >= kFrameHeader) {
            const std::uint8_t* h = in_.data() + in_begin_;
            const std::uint32_t caller = get_be32(h);
            const std::size_t record = get_be32(h + 4);
            // The range check must precede the slot lookup. An answer for a slot with nothing in
            // flight, such as a second one for the same request, counts as a broken stream.
            if (caller >= slots_.size() || !slots_[caller].in_flight || record > kMaxPayload + kRecordOverhead) {
                return false;
            }
            if (in_end_ - in_begin_ < kFrameHeader + record) break;
            Slot& slot = slots_[caller];
            // All callers share answer_, so each answer overwrites the one before; only its length
            // is compared with what was asked.
            const auto opened = cipher_->open.open(h + kFrameHeader, record, answer_.data());
            slot.in_flight = false;
            // A record that does not authenticate or has the wrong length fails its own caller
            // alone; the frame length is still known, so reading goes on. The size is read before
            // finish() hands the slot back.
            finish(slot, opened && *opened == slot.sizes.answer);
            in_begin_ += kFrameHeader + record;
        }
        if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
        // Level-triggered: what the socket still holds is reported again.
        if (SSL_has_pending(ssl_) == 0) return true;
    }
}

// Final for the connection: broken_ is not cleared again. The socket leaves epoll because its
// error state would be reported on every wait, while the eventfd stays so that later callers can
// still be woken for and refused.
void Connection::fail_all() {
    broken_ = true;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket_, nullptr);
    out_.clear();
    for (Slot& slot : slots_) {
        // Slots not in flight are idle, finished or still queued; the queued ones are failed by
        // seal_request() when taken.
        if (!slot.in_flight) continue;
        slot.in_flight = false;
        finish(slot, false);
    }
}

}  // namespace velmora::bench::exchange_floor
