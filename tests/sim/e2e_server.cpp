/*
 * Plays the HSM's side of an encrypted session per connection, keyed by connection number in one
 * State that the request layer shares. A connection must send its initialisation first, then
 * handshake steps until the TLS handshake completes and yields a record layer, and then records.
 * For a record, the command is opened, parsed and passed to the inner handler, and a finish
 * callback seals the handler's answer later. One mutex guards sessions, faults and counters, and
 * it is released while records are opened or sealed and while handlers run.
 */
#include "sim/e2e_server.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "e2e/record_layer.hpp"
#include "e2e/sequence_window.hpp"

namespace velmora::sim {

namespace {

constexpr std::uint8_t kInitType = 75;
constexpr std::uint8_t kInitAnswerType = 74;
constexpr std::uint8_t kHelloType = 67;
constexpr std::uint8_t kHelloAnswerType = 68;
constexpr std::uint8_t kKeyExchangeType = 69;
constexpr std::uint8_t kKeyExchangeAnswerType = 71;
constexpr std::uint8_t kE2eHandshakeMsg = 1;
constexpr std::uint8_t kE2eRecordMsg = 2;
constexpr std::size_t kExtendedHeader = 20;
constexpr std::size_t kPacketHeader = 28;
// Offsets in packet data follow from each other: the first fragment's data fills 56 to 8927, so
// the second fragment starts at 56 + 8872 = 8928, and its own data follows a 32-byte header at
// 8960.
constexpr std::size_t kInnerHeader = 56;
constexpr std::size_t kFragmentData = 8872;
constexpr std::size_t kSecondFragment = 8928;
constexpr std::size_t kSecondHeader = 32;
constexpr std::size_t kSecondData = 8960;

// These readers check no length themselves, so each caller has to compare the buffer's size with
// the offset first.
std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t off) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[off + i];
    return v;
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t off) {
    return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) | b[off + 3];
}
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}
// Only the length in a record's packet header is read in this byte order; the sequence number
// beside it and the fields of the packet data are big-endian.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t off) {
    return std::uint32_t{b[off]} | (std::uint32_t{b[off + 1]} << 8) | (std::uint32_t{b[off + 2]} << 16) |
           (std::uint32_t{b[off + 3]} << 24);
}
void put_be16(Bytes& b, std::size_t off, std::uint16_t v) {
    b[off] = static_cast<std::uint8_t>(v >> 8);
    b[off + 1] = static_cast<std::uint8_t>(v);
}

// Prints OpenSSL's queued errors before throwing, because the exception text names just the step
// that failed.
void check(bool ok, const char* what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(std::string("simulated e2e server: ") + what);
    }
}

struct CtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};

// Takes everything OpenSSL has written so far and leaves the buffer empty, so the next call
// returns only newer bytes. An empty buffer gives an empty result without a read.
Bytes drain(BIO* bio) {
    Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
    if (!out.empty()) BIO_read(bio, out.data(), static_cast<int>(out.size()));
    return out;
}

SimReply reply_of_type(std::uint8_t type, Bytes payload) {
    SimReply r = SimReply::ok(std::move(payload));
    r.msg_type = type;
    return r;
}

}  // namespace

// The size test comes first because the fixed header fields are then read without further checks.
// The declared total, not the packet's size, decides whether a second fragment is expected.
std::optional<InnerCommand> parse_inner_command(std::span<const std::uint8_t> p) {
    if (p.size() < kInnerHeader || be32(p, 0x10) != 0xFFFFFFFF) return std::nullopt;
    InnerCommand c;
    c.flags = p[0x1F];
    c.session = be32(p, 0x20);
    c.cls = be16(p, 0x24);
    c.out_total = be16(p, 0x26);
    c.opcode = be16(p, 0x28);
    c.param_a = be16(p, 0x2A);
    c.param_b = be16(p, 0x2C);
    c.in_total = be16(p, 0x2E);
    const std::size_t first = be16(p, 0x16);
    if (first > kFragmentData || kInnerHeader + first > p.size()) return std::nullopt;
    c.data.assign(p.begin() + kInnerHeader, p.begin() + static_cast<std::ptrdiff_t>(kInnerHeader + first));
    // For a total of 9000 bytes the first fragment can carry 8872 and the second the other 128, so
    // the packet needs at least 8960 + 128 = 9088 bytes. The second header is read only after the
    // packet is known to reach its end.
    if (c.in_total > kFragmentData) {
        if (p.size() < kSecondData || be16(p, kSecondFragment + 0x14) != 0x0100) return std::nullopt;
        const std::size_t second = be16(p, kSecondFragment + 0x16);
        if (kSecondData + second > p.size()) return std::nullopt;
        c.data.insert(c.data.end(), p.begin() + kSecondData, p.begin() + static_cast<std::ptrdiff_t>(kSecondData + second));
    }
    // Catches fragment lengths that fit the packet but do not sum to the declared total.
    if (c.data.size() != c.in_total) return std::nullopt;
    return c;
}

// Lays out an answer as the mirror of what parse_inner_command reads: 9000 bytes of data give a
// zero-filled packet of 9088 bytes, with lengths 8872 and 128 in the two fragment headers.
Bytes inner_answer(std::uint32_t status, std::span<const std::uint8_t> data) {
    const bool two = data.size() > kFragmentData;
    Bytes out(two ? kSecondData + (data.size() - kFragmentData) : kInnerHeader + data.size(), 0);
    out[0x10] = out[0x11] = out[0x12] = out[0x13] = 0xFF;
    put_be16(out, 0x16, static_cast<std::uint16_t>(std::min(data.size(), kFragmentData)));
    out[0x18] = static_cast<std::uint8_t>(status >> 24);
    out[0x19] = static_cast<std::uint8_t>(status >> 16);
    out[0x1A] = static_cast<std::uint8_t>(status >> 8);
    out[0x1B] = static_cast<std::uint8_t>(status);
    const std::size_t first = std::min(data.size(), kFragmentData);
    std::copy_n(data.begin(), first, out.begin() + kInnerHeader);
    if (two) {
        // Copied after the status and marker are in place, so the second header repeats them; its
        // own sequence field and length are then written over the copy.
        std::copy_n(out.begin(), kSecondHeader, out.begin() + kSecondFragment);
        out[kSecondFragment + 0x14] = 0x01;
        out[kSecondFragment + 0x15] = 0x00;
        put_be16(out, kSecondFragment + 0x16, static_cast<std::uint16_t>(data.size() - kFragmentData));
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(first), data.end(), out.begin() + kSecondData);
    }
    return out;
}

// A client certificate is asked for but stays optional, since require_client_certificate keeps its
// default of false: a client without one still completes the handshake.
E2eServer::Options E2eServer::Options::from(const TestPki& pki) {
    Options o;
    o.server_cert_pem = pki.server.cert_pem;
    o.server_key_pem = pki.server.key_pem;
    o.client_ca_pem = pki.ca.cert_pem();
    return o;
}

// Held by shared pointer because the installed layer and pending finish callbacks may outlive the
// E2eServer object; each keeps its own reference.
struct E2eServer::State : std::enable_shared_from_this<E2eServer::State> {
    struct Session {
        std::unique_ptr<SSL, SslFree> ssl;
        // Both buffers belong to ssl once SSL_set_bio has taken them, and SSL_free releases them,
        // so they are not freed separately.
        BIO* in = nullptr;
        BIO* out = nullptr;
        // Shared so that records open and seal outside the state's lock.
        std::shared_ptr<const e2e::RecordLayer> records;
        e2e::SequenceWindow opened;  // the client's record numbers, each opened once
        std::uint64_t write_sequence = 1;  // of the next answer sealed; 0 was the server's Finished
        // The payload last sent, record number included, kept for the replay fault; empty until a
        // first answer is sealed.
        Bytes previous_answer;
        std::uint32_t handle = 0;  // the HSM session this connection's commands must name
    };

    Options options;
    std::unique_ptr<SSL_CTX, CtxFree> ctx;

    // Guards the members declared below it. The options and the context are set up in the
    // constructor and not reassigned afterwards.
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, Session> sessions;  // by connection
    AnswerFaults faults;
    std::chrono::milliseconds max_delay{0};
    // A fixed seed makes the same order of draws give the same delays in every run.
    std::mt19937 rng{4711};
    std::vector<InitRequest> inits;
    std::size_t handshakes = 0;
    bool last_presented = false;
    std::string last_cipher;
    std::size_t opened = 0;
    std::size_t refused = 0;
    std::vector<std::uint64_t> request_sequences;
    std::vector<std::uint64_t> answer_sequences;

    explicit State(Options o) : options(std::move(o)) {
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        check(ctx != nullptr, "context");
        // A version cap also lowers the floor to TLS 1.0; with the floor left at 1.2, a cap of 1.1
        // would leave no version to negotiate.
        SSL_CTX_set_min_proto_version(ctx.get(), options.max_tls_version ? TLS1_VERSION : TLS1_2_VERSION);
        if (options.max_tls_version) SSL_CTX_set_max_proto_version(ctx.get(), *options.max_tls_version);
        // OpenSSL 3 refuses versions below TLS 1.2 at its default security level, so a cap under
        // 1.2 needs level 0 to work at all.
        if (options.max_tls_version && *options.max_tls_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);
        check(SSL_CTX_set_cipher_list(ctx.get(), options.cipher_list.c_str()) == 1, "cipher list");
        // The buffer reads the string in place without copying it, so the string must stay
        // unchanged until the BIO is freed.
        BIO* cb = BIO_new_mem_buf(options.server_cert_pem.data(), static_cast<int>(options.server_cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO* kb = BIO_new_mem_buf(options.server_key_pem.data(), static_cast<int>(options.server_key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        // The certificate is set before the key so that OpenSSL also rejects a key that does not
        // belong to it. The context takes its own references, which is why both local ones are
        // freed below.
        check(cert && key && SSL_CTX_use_certificate(ctx.get(), cert) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1,
              "server identity");
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!options.client_ca_pem.empty()) {
            BIO* ab = BIO_new_mem_buf(options.client_ca_pem.data(), static_cast<int>(options.client_ca_pem.size()));
            X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
            BIO_free(ab);
            check(ca != nullptr, "client CA");
            // The store is what client certificates are verified against; the client CA list below
            // only tells the client which issuers are accepted. Both are needed, and neither takes
            // over the local reference.
            check(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca) == 1, "client CA store");
            check(SSL_CTX_add_client_CA(ctx.get(), ca) == 1, "client CA list");
            X509_free(ca);
            // SSL_VERIFY_PEER alone accepts a client that sends no certificate, but still fails
            // the handshake for one whose certificate does not verify.
            SSL_CTX_set_verify(ctx.get(),
                               SSL_VERIFY_PEER | (options.require_client_certificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                               nullptr);
        }
    }

    // Starts a session for the connection. A repeated initialisation replaces the old session, so
    // the handshake, the record numbers and the replay window all begin afresh.
    std::optional<SimReply> init(const SimRequest& req) {
        std::lock_guard lock(mutex);
        inits.push_back({req.connection, req.body});
        Session s;
        s.ssl.reset(SSL_new(ctx.get()));
        s.in = BIO_new(BIO_s_mem());
        s.out = BIO_new(BIO_s_mem());
        // An empty input buffer then reads as "try again" instead of end of file, so a handshake
        // waiting for the client's next step is not taken for a closed connection.
        BIO_set_mem_eof_return(s.in, -1);
        SSL_set_bio(s.ssl.get(), s.in, s.out);
        SSL_set_accept_state(s.ssl.get());
        // The request was already added to inits, hence the minus one: with the default options
        // the first session gets 0x2A and the third 0x2A + 2 * 0x10 = 0x4A.
        const std::uint32_t h =
            options.e2e_session_handle + options.e2e_session_handle_step * static_cast<std::uint32_t>(inits.size() - 1);
        s.handle = h;
        sessions[req.connection] = std::move(s);
        // The handle goes out low byte first, while parse_inner_command reads the session field of
        // a command high byte first.
        return reply_of_type(kInitAnswerType, Bytes{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                                                    static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 24)});
    }

    // Feeds one relayed step to OpenSSL and returns whatever it wrote. Both handshake message
    // types come here and differ only in the type of the answer.
    std::optional<SimReply> handshake_step(const SimRequest& req, std::uint8_t answer_type) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(req.connection);
        // A step is refused before initialisation and again once records exist, so a finished
        // session cannot be renegotiated. Refusals in this method do not go through refuse() and
        // are not in its count.
        if (it == sessions.end() || it->second.records) return SimReply::with_status(kE2eRecordRefusedStatus);
        Session& s = it->second;
        BIO_write(s.in, req.body.data(), static_cast<int>(req.body.size()));
        ERR_clear_error();
        const int r = SSL_do_handshake(s.ssl.get());
        // Drained before the result is examined, since a finished, a continuing and a failed
        // handshake can each leave bytes for the client.
        Bytes flight = drain(s.out);
        if (r == 1) {
            // The layer is taken from the session only once the handshake is complete. Setting
            // records is also what marks the session as ready for record().
            auto layer = e2e::RecordLayer::from_session(s.ssl.get(), e2e::RecordRole::Server);
            if (!layer) return SimReply::with_status(kE2eRecordRefusedStatus);
            s.records = std::make_shared<const e2e::RecordLayer>(std::move(*layer));
            ++handshakes;
            // The get0 form lends the certificate without adding a reference, so there is nothing
            // to free.
            last_presented = SSL_get0_peer_certificate(s.ssl.get()) != nullptr;
            last_cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(s.ssl.get()));
        } else if (flight.empty()) {
            return SimReply::with_status(kE2eRecordRefusedStatus);
        }
        // A failed handshake answers with its alert, as a TLS server does.
        return reply_of_type(answer_type, std::move(flight));
    }

    // Checks the record's number and length under the lock, opens it and calls the handler without
    // the lock, then prepares a reply whose payload is filled in by seal_answer.
    std::optional<SimReply> record(const SimRequest& req, const Handler& next) {
        const bool ext = (req.header.srv_flag & marshaling::kSrvFlagExtendedHeader) != 0 && req.body.size() >= kExtendedHeader;
        const std::span<const std::uint8_t> body(req.body);
        const auto ext_bytes = body.first(ext ? kExtendedHeader : 0);
        const auto rest = body.subspan(ext_bytes.size());
        std::shared_ptr<const e2e::RecordLayer> records;
        std::uint64_t sequence = 0;
        std::uint32_t own_handle = 0;
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(req.connection);
            // The size test must stay first, because the reads below rely on a full 28-byte packet
            // header.
            if (rest.size() < kPacketHeader || it == sessions.end() || !it->second.records) return refuse();
            sequence = be64(rest, 0);
            // A fragment of 100 bytes makes rest 128 bytes long and the field must say 100. A
            // mismatch is refused before the number is logged or used up.
            if (le32(rest, 16) != rest.size() - kPacketHeader) return refuse();
            request_sequences.push_back(sequence);
            Session& s = it->second;
            // The number is claimed under the lock and before opening, so two threads carrying the
            // same one cannot both go on. A record that then fails to open has still used its
            // number.
            if (!s.opened.accept(sequence)) return refuse();  // a replayed or stale command
            // The copied pointer keeps the layer alive even if a new initialisation replaces the
            // session while the record is being opened.
            records = s.records;
            own_handle = s.handle;
        }
        // The record is opened outside the lock: the layer serves any number of threads.
        const auto fragment = rest.subspan(kPacketHeader);
        // The fragment arrives without its TLS record header, so the five bytes are rebuilt:
        // application data, version 1.2, then the length, which for 300 bytes is 0x01 0x2C.
        Bytes rec{23, 0x03, 0x03, static_cast<std::uint8_t>(fragment.size() >> 8), static_cast<std::uint8_t>(fragment.size())};
        rec.insert(rec.end(), fragment.begin(), fragment.end());
        auto pt = records->open(sequence, rec);
        {
            // Taken again for the counters alone; refuse() relies on its caller holding the lock.
            std::lock_guard lock(mutex);
            if (!pt) return refuse();
            ++opened;
        }
        Bytes plaintext = std::move(*pt);

        SimRequest inner{req.header, Bytes(ext_bytes.begin(), ext_bytes.end()), req.connection, std::nullopt};
        inner.body.insert(inner.body.end(), plaintext.begin(), plaintext.end());
        // The length now covers the extended header plus the opened data: 20 + 200 bytes give 220.
        inner.header.in_len = static_cast<std::uint16_t>(inner.body.size());
        // Every command is read here once; the handlers take it as read.
        inner.command = parse_inner_command(plaintext);
        std::optional<SimReply> answer;
        // Only the bits in kSessionHandleBits are compared. Packet data that did not parse has no
        // handle to check and goes to the handler with command empty.
        if (inner.command && (inner.command->session & kSessionHandleBits) != (own_handle & kSessionHandleBits)) {
            // Each connection's commands run in its own session only.
            answer = SimReply::with_status(kInvalidSessionStatus);
        } else {
            // Called without the mutex, so a handler may itself call the E2eServer's methods
            // without deadlocking.
            answer = next(inner);
        }
        // Neither this return nor the reset below reaches the fault exchange, so injected faults
        // stay pending for a later answer.
        if (!answer) return std::nullopt;
        if (answer->reset_connection) {
            // Nothing is sealed: the record number stays unused, as when the HSM drops the line.
            SimReply out;
            out.reset_connection = true;
            out.delay = answer->delay;
            return out;
        }

        // The outer status stays ok even when the handler reports an error; its status travels
        // inside the sealed packet.
        SimReply out = SimReply::ok();
        out.msg_type = answer->msg_type;
        out.weights = answer->weights;
        out.asymm_weight = answer->asymm_weight;
        out.delay = answer->delay;
        AnswerFaults f;
        {
            std::lock_guard lock(mutex);
            // Reading and clearing in one locked step gives the pending faults to exactly one
            // answer, chosen when the handler returns rather than when the answer leaves.
            f = std::exchange(faults, AnswerFaults{});
            if (max_delay.count() > 0) {
                // Added to the handler's own delay, both ends included: a delay of 5 ms with a
                // maximum of 20 gives 5 to 25 ms.
                out.delay += std::chrono::milliseconds(std::uniform_int_distribution<long>(0, max_delay.count())(rng));
            }
        }
        // Sealed when it leaves, under the session's next write number, as a TLS server
        // seals: nothing ties it to the number of the command it answers.
        out.finish = [self = shared_from_this(), connection = req.connection, f,
                      packet = inner_answer(answer->status, answer->payload)](SimReply& r) {
            self->seal_answer(connection, packet, f, r);
        };
        return out;
    }

    // Takes the number under the lock, seals without it, then locks again to store the result. On
    // failure the whole prepared reply is replaced by a refusal.
    void seal_answer(std::uint64_t connection, const Bytes& packet, const AnswerFaults& f, SimReply& r) {
        std::shared_ptr<const e2e::RecordLayer> records;
        std::uint64_t sequence = 0;
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(connection);
            if (it == sessions.end() || !it->second.records) {
                r = refuse();
                return;
            }
            records = it->second.records;
            // A forced number leaves the counter alone: with the counter at 5 and a fault naming
            // 3, this answer is sealed as 3 and the next one as 5.
            sequence = f.sequence ? *f.sequence : it->second.write_sequence++;
        }
        auto sealed = records->seal(sequence, 23, packet);
        std::lock_guard lock(mutex);
        auto it = sessions.find(connection);
        // The session may have been initialised again during sealing. Comparing the layer pointers
        // detects that, so a record under old keys is not sent or stored in the new session.
        if (!sealed || it == sessions.end() || it->second.records != records) {
            r = refuse();
            return;
        }
        Session& s = it->second;
        // Flipped after sealing, so the record no longer matches its authentication tag.
        if (f.corrupt) sealed->at(sealed->size() / 2) ^= 0x01;
        // The five-byte record header is dropped and the number appended high byte first, so 258
        // ends in 0x01 0x02. In a command the number stands in front of the record instead.
        Bytes payload(sealed->begin() + 5, sealed->end());
        for (int i = 7; i >= 0; --i) payload.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
        // The replayed payload carries its old number too. The record just sealed is discarded and
        // its number goes unlogged, though a counter value it used stays spent. With no earlier
        // answer the fault has no effect.
        if (f.replay_previous && !s.previous_answer.empty()) {
            payload = s.previous_answer;
        } else {
            answer_sequences.push_back(sequence);
        }
        s.previous_answer = payload;
        r.payload = std::move(payload);
    }

    // The caller must hold the mutex: the counter is changed here without locking, and locking
    // here would deadlock the callers that already do.
    SimReply refuse() {
        ++refused;
        return SimReply::with_status(kE2eRecordRefusedStatus);
    }

    // Routes by the header's e2e_msg. Whatever is neither a known handshake type nor a record goes
    // to the next handler unchanged, so plain commands still work with the layer installed.
    std::optional<SimReply> handle(const SimRequest& req, const Handler& next) {
        if (req.header.e2e_msg == kE2eHandshakeMsg) {
            switch (req.header.msg_type) {
                case kInitType:
                    return init(req);
                case kHelloType:
                    return handshake_step(req, kHelloAnswerType);
                case kKeyExchangeType:
                    return handshake_step(req, kKeyExchangeAnswerType);
                default:
                    break;
            }
        }
        if (req.header.e2e_msg == kE2eRecordMsg) return record(req, next);
        return next(req);
    }
};

E2eServer::E2eServer(Options options) : state_(std::make_shared<State>(std::move(options))) {}
E2eServer::~E2eServer() = default;

void E2eServer::install(HsmSimulator& hsm) { hsm.set_request_layer(layer()); }

// The lambda holds the state itself rather than this object, so a copy of the layer keeps working
// after the E2eServer is destroyed.
RequestLayer E2eServer::layer() const {
    return [state = state_](const SimRequest& req, const Handler& next) { return state->handle(req, next); };
}

// Replaces the pending set rather than merging: injecting corrupt and then a sequence before any
// answer leaves only the sequence.
void E2eServer::inject(AnswerFaults faults) {
    std::lock_guard lock(state_->mutex);
    state_->faults = faults;
}

// Zero turns the delays off. Answers already prepared keep the delay they were given.
void E2eServer::set_random_answer_delay(std::chrono::milliseconds max) {
    std::lock_guard lock(state_->mutex);
    state_->max_delay = max;
}

std::vector<E2eServer::InitRequest> E2eServer::init_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->inits;
}
std::size_t E2eServer::handshakes_completed() const {
    std::lock_guard lock(state_->mutex);
    return state_->handshakes;
}
bool E2eServer::last_client_presented_certificate() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_presented;
}
std::string E2eServer::last_cipher() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_cipher;
}
// Counts records that decrypted, including those whose command was then turned down for naming
// another session.
std::size_t E2eServer::records_opened() const {
    std::lock_guard lock(state_->mutex);
    return state_->opened;
}
// Covers commands refused on arrival as well as answers that could not be sealed.
std::size_t E2eServer::records_refused() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
}
// Includes the numbers of replayed commands, which are logged before the window check.
std::vector<std::uint64_t> E2eServer::request_sequences() const {
    std::lock_guard lock(state_->mutex);
    return state_->request_sequences;
}
// Forced numbers are listed as sealed; an answer replaced by a replay is left out.
std::vector<std::uint64_t> E2eServer::answer_sequences() const {
    std::lock_guard lock(state_->mutex);
    return state_->answer_sequences;
}

}  // namespace velmora::sim
