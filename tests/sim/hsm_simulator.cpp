/*
 * Runs a TLS server inside the test process that plays the HSM: it splits each connection's byte
 * stream into requests, gets an answer for each from registered handlers, and writes the answers
 * back. Each connection has a reader and a writer coroutine joined by a channel. Keep-alives are
 * answered on the reader's thread, other commands on one strand shared by all connections. An
 * answer passes through the faults set at that moment, which can drop, delay, cut or hold it,
 * before it is queued for the writer. Handlers, faults and held answers are shared under one
 * mutex, which is released before a handler runs.
 */
#include "sim/hsm_simulator.hpp"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/ssl.h>

#include "async/channel.hpp"
#include "async/join.hpp"
#include "async/task.hpp"

namespace velmora::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using marshaling::MessageHeader;
using marshaling::kHeaderSize;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes that precede the payload in a request body when the header's extended-header flag is set;
// SimRequest::payload() skips them.
constexpr std::size_t kExtendedHeaderSize = 20;

// One unit of work for a connection's writer. Resets travel through the same queue as answers, so
// a reset takes effect after the answers queued before it.
struct OutItem {
    Bytes bytes;
    bool reset_half_way = false;  // write half of `bytes`, then reset the connection
    bool reset_now = false;       // reset at once
};

// Shared by the reader, the writer, delayed answers and held answers; the socket closes at the
// latest when the last of them lets go. The id is the accept count, starting at 1.
struct Conn {
    Conn(tcp::socket s, asio::ssl::context& ctx, std::uint64_t id_)
        : stream(std::move(s), ctx), id(id_), channel(async::make_channel<OutItem>()) {}
    asio::ssl::stream<tcp::socket> stream;
    std::uint64_t id;
    // Any thread may queue through the sender; only the connection's writer takes items from the
    // receiver.
    std::pair<async::Sender<OutItem>, async::Receiver<OutItem>> channel;
    async::Sender<OutItem>& out() { return channel.first; }
};

void reset_socket(tcp::socket& s) {
    boost::system::error_code ignored;
    // Lingering with a zero timeout makes close() send a TCP reset and drop unsent data, where a
    // plain close would end the stream in order. Errors are ignored because the peer may already
    // be gone.
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
}

// The response layout: header with the request's identifier echoed, then the payload.
Bytes encode_reply(const MessageHeader& request, const SimReply& reply, bool truncate) {
    MessageHeader h{};
    h.status = reply.status;
    h.session_handle = request.session_handle;
    h.opcode = request.opcode;
    // A handler may override the message type and the identifier, which lets a test send an answer
    // that does not match its request; unset values echo the request.
    h.msg_type = reply.msg_type.value_or(request.msg_type);
    h.inconnid = reply.inconnid.value_or(request.inconnid);
    h.weights = reply.weights;
    // In an answer this header field carries the asymmetric weight, not the high part of a length.
    h.out_len_hi = reply.asymm_weight;
    h.e2e_msg = request.e2e_msg;
    Bytes payload = reply.payload;
    std::size_t announced = payload.size();
    if (truncate) {
        // The header announces the full length but only half the bytes follow, so the client waits
        // for the rest. A 40-byte payload is announced as 40 and sent as 20; an empty one is
        // announced as 16 and sent as 8 zero bytes, so that even an empty answer can be cut.
        announced = std::max<std::size_t>(announced, 16);
        payload.resize(announced / 2);
    }
    h.in_len = static_cast<std::uint16_t>(announced);
    // Follows the announced length unless the handler names another, so the two length fields can
    // be made to disagree.
    h.out_len = reply.out_len.value_or(static_cast<std::uint16_t>(announced));
    Bytes out(kHeaderSize);
    h.write_to(std::span<std::uint8_t, kHeaderSize>(out.data(), kHeaderSize));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Last step of every answer, whether sent at once, after a delay or on release from being held. A
// reply that asks for a reset sends no bytes and skips its finish hook.
void send_reply(const std::shared_ptr<Conn>& c, const MessageHeader& request, SimReply& reply, bool truncate,
                bool reset_half_way) {
    if (reply.reset_connection) {
        (void)c->out().send(OutItem{{}, false, true});
        return;
    }
    // The hook may still change the reply, so it has to run before encoding; for a delayed or held
    // answer that is when it goes out, not when the handler ran.
    if (reply.finish) reply.finish(reply);
    (void)c->out().send(OutItem{encode_reply(request, reply, truncate), reset_half_way, false});
}

// Set by the handler lookup when the answer it is making is one to keep back; read by
// the request handling on the same thread.
thread_local bool hold_this_answer = false;
// Packed as (type << 16) | opcode. It can differ from the command in the header that arrived,
// since a request layer may dispatch another request than the one it was given.
thread_local std::uint32_t held_command = 0;  // the command whose answer is to be kept back

}  // namespace

std::span<const std::uint8_t> SimRequest::payload() const {
    // A body shorter than the extended header is returned whole even when the flag is set: with 19
    // bytes the caller sees all 19, with 24 it sees the last 4.
    if ((header.srv_flag & marshaling::kSrvFlagExtendedHeader) != 0 && body.size() >= kExtendedHeaderSize) {
        return std::span<const std::uint8_t>(body).subspan(kExtendedHeaderSize);
    }
    return body;
}

HsmSimulator::Options HsmSimulator::Options::from(const TestPki& pki) {
    Options o;
    o.server_cert_pem = pki.server.cert_pem;
    o.server_key_pem = pki.server.key_pem;
    o.client_ca_pems = {pki.ca.cert_pem()};
    return o;
}

// All the simulator's state. The order of the members matters, because members are destroyed in
// reverse and the coroutines owned by the io context refer to the others.
struct HsmSimulator::Impl {
    // The generator behind the random delays takes its seed from the options, so a run with the
    // same seed draws the same sequence.
    explicit Impl(Options o) : options(std::move(o)), rng(options.seed) {}

    Options options;
    asio::ssl::context server_ctx{asio::ssl::context::tls_server};

    mutable std::mutex mutex;  // guards everything below except the counters
    // Type 0x56 with opcode 0xE2 has the key 0x5600E2. An entry here is preferred to one in
    // type_handlers.
    std::unordered_map<std::uint32_t, Handler> exact_handlers;  // (type << 16) | opcode
    std::unordered_map<std::uint8_t, Handler> type_handlers;
    RequestLayer request_layer;
    Faults faults;
    std::mt19937 rng;
    // Weak, so that this list does not keep a finished connection alive; broadcast() skips the
    // entries that have expired.
    std::vector<std::weak_ptr<Conn>> connections;
    std::vector<MessageHeader> headers;
    std::vector<async::TaskHandle> tasks;
    std::set<std::uint32_t> held_commands;  // (type << 16) | opcode
    struct Held {
        std::shared_ptr<Conn> conn;
        MessageHeader header;
        SimReply reply;
        bool truncate = false;
    };
    std::vector<Held> held;

    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> handshakes{0};
    std::atomic<std::size_t> reads_ended{0};
    std::atomic<std::size_t> requests{0};
    std::atomic<std::size_t> unhandled{0};
    // Wakes wait_until() after a counter or a handler's record changed.
    mutable std::mutex events_mutex;
    // Waiters use events_mutex, not the state mutex, so a condition may call accessors that lock
    // the state.
    mutable std::condition_variable events;
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};

    std::vector<std::thread> threads;
    // Declared last: destroyed first, while everything its coroutines use still exists.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    // Commands are worked on here, one at a time in the order they arrive. A command is
    // handed over on the thread that read it, which runs it next with no wake of another
    // thread; the node has a thread more than asked, so while a long command (a large key's
    // generation) is computed the connections' readers go on and a keep-alive is answered.
    // Released before `io` (the destructor resets it).
    std::optional<asio::strand<asio::io_context::executor_type>> command_strand{asio::make_strand(*io)};
    // The listener lives on this strand: stop() and restart() come from the test's thread.
    // Released before `io` (the destructor resets both).
    std::optional<asio::strand<asio::io_context::executor_type>> listener_strand{asio::make_strand(*io)};
    std::shared_ptr<tcp::acceptor> acceptor;  // guarded by listener_strand once running

    void changed() {
        // Taken once, so a waiter between its check and its wait cannot miss the wake-up.
        { std::lock_guard lock(events_mutex); }
        events.notify_all();
    }

    void keep(async::TaskHandle t) {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(t));
    }

    // Throttling comes first and reaches neither the layer nor a handler; keep-alives are exempt,
    // so a throttled node still looks alive. No value means that no answer is sent.
    std::optional<SimReply> answer_for(const SimRequest& req, const Faults& f) {
        if (f.throttle_status && req.header.msg_type != kKeepAliveMsgType) return SimReply::with_status(*f.throttle_status);
        RequestLayer layer;
        {
            std::lock_guard lock(mutex);
            // Copied out because the layer calls dispatch(), which locks the same non-recursive
            // mutex; calling it under the lock would deadlock.
            layer = request_layer;
        }
        if (layer) return layer(req, [this](const SimRequest& r) { return dispatch(r); });
        return dispatch(req);
    }

    // Tries the exact command, then the message type, then the built-in keep-alive answer;
    // anything else is counted as unhandled and refused. An empty exact handler still hides the
    // type's handler, because the type table is searched only when no exact entry exists.
    std::optional<SimReply> dispatch(const SimRequest& req) {
        const std::uint8_t type = req.header.msg_type;
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Marked before the handler runs; the handler does its work as usual and only its
            // answer is kept back by handle_request().
            if (held_commands.contains((std::uint32_t{type} << 16) | req.header.opcode)) {
                hold_this_answer = true;
                held_command = (std::uint32_t{type} << 16) | req.header.opcode;
            }
            if (auto it = exact_handlers.find((std::uint32_t{type} << 16) | req.header.opcode); it != exact_handlers.end()) {
                handler = it->second;
            } else if (auto t = type_handlers.find(type); t != type_handlers.end()) {
                handler = t->second;
            }
        }
        // Called without the lock, so a handler may take its time or call back into the simulator
        // to change handlers or faults.
        if (handler) return handler(req);
        if (type == kKeepAliveMsgType) return SimReply::ok();
        ++unhandled;
        return SimReply::with_status(kUnhandledCommandStatus);
    }

    // Runs on the command strand, or on the reader's thread for a keep-alive, so two calls can
    // overlap. The request is counted before anything can drop it, which lets a test wait for a
    // request that will get no answer.
    void handle_request(const std::shared_ptr<Conn>& conn, SimRequest req) {
        ++requests;
        changed();
        Faults f;
        std::chrono::milliseconds extra{0};
        bool reset_half_way = false;
        {
            std::lock_guard lock(mutex);
            if (options.record_headers) headers.push_back(req.header);
            // One copy serves the whole request, so a change of faults while the handler runs does
            // not apply half of the old set and half of the new.
            f = faults;
            if (f.max_random_delay.count() > 0) {
                // Both ends are included: a maximum of 10 gives 0 to 10 ms.
                extra = std::chrono::milliseconds(
                    std::uniform_int_distribution<long>(0, f.max_random_delay.count())(rng));
            }
        }
        if (f.silent || f.silent_types.contains(req.header.msg_type)) return;
        // A handler that returns no answer leaves the mark set, because the function returns
        // before clearing it; without this line the next request on the thread would be held by
        // mistake.
        hold_this_answer = false;
        std::optional<SimReply> reply = answer_for(req, f);
        if (!reply) return;
        if (std::exchange(hold_this_answer, false)) {
            bool kept = false;
            {
                std::lock_guard lock(mutex);
                // Released while the answer was made: it goes out as any other.
                if (held_commands.contains(held_command)) {
                    // Only the truncation fault is kept with the answer. Delays and the mid-answer
                    // reset are not applied to it, on holding or on release.
                    held.push_back({conn, req.header, std::move(*reply), f.truncate_answers});
                    kept = true;
                }
            }
            if (kept) {
                changed();
                return;
            }
        }
        if (f.reset_mid_answer && !reply->reset_connection) {
            std::lock_guard lock(mutex);
            // Read again under the lock: another connection's answer may have used up the fault
            // since the copy was taken, and only one answer may be cut.
            reset_half_way = faults.reset_mid_answer;
            faults.reset_mid_answer = false;  // one answer only
        }
        // The node's delay, the reply's own and the random one add up: 2 ms, 500 microseconds and
        // 1 ms give 3.5 ms.
        const auto delay = f.delay + reply->delay + extra;
        if (delay.count() == 0) {
            send_reply(conn, req.header, *reply, f.truncate_answers, reset_half_way);
            return;
        }
        // Captures nothing and takes all by value: a coroutine keeps its parameters in its own
        // frame, while captures would live in the lambda object, which is gone once this function
        // returns.
        auto delayed = [](std::shared_ptr<Conn> c, MessageHeader h, SimReply r, bool truncate, bool reset,
                          std::chrono::microseconds d) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, d);
            // This wait throws when it fails, so a cancelled delay sends nothing.
            co_await timer.async_wait(asio::use_awaitable);
            send_reply(c, h, r, truncate, reset);
        };
        // The wait happens off the command strand, so later commands go on meanwhile and may be
        // answered before this one.
        keep(async::spawn(io->get_executor(),
                          delayed(conn, req.header, std::move(*reply), f.truncate_answers, reset_half_way, delay)));
    }

    // Cuts the stream into requests. One read may bring part of a request or several, so bytes
    // gather in `pending` until a header and the in_len bytes it announces are there.
    asio::awaitable<void> reader(std::shared_ptr<Conn> conn) {
        Bytes pending;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(buf), kTuple);
            if (ec) {
                // Counts every end of reading, an orderly close by the client as well as an error.
                ++reads_ended;
                changed();
                bool hold = false;
                {
                    std::lock_guard lock(mutex);
                    hold = faults.hold_half_closed;
                }
                // Returning without closing the channel leaves the writer waiting in recv(), and
                // its reference keeps the socket open.
                if (hold) co_return;  // the writer keeps the connection open
                break;
            }
            pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            std::size_t used = 0;
            while (pending.size() - used >= kHeaderSize) {
                const auto header = MessageHeader::from_bytes(
                    std::span<const std::uint8_t, kHeaderSize>(pending.data() + used, kHeaderSize));
                const std::size_t need = kHeaderSize + header.in_len;
                // The body is incomplete: the header stays in `pending` and is parsed again after
                // the next read.
                if (pending.size() - used < need) break;
                // The body is copied, so the request stays valid when `pending` is trimmed below
                // or grows with the next read.
                SimRequest req{header,
                               Bytes(pending.begin() + static_cast<std::ptrdiff_t>(used + kHeaderSize),
                                     pending.begin() + static_cast<std::ptrdiff_t>(used + need)),
                               conn->id, std::nullopt};
                used += need;
                if (header.msg_type == kKeepAliveMsgType) {
                    // Handled here and not on the strand, where it would wait behind a long
                    // command.
                    handle_request(conn, std::move(req));
                    changed();
                } else {
                    asio::defer(*command_strand, [this, conn, req = std::move(req)]() mutable {
                        handle_request(conn, std::move(req));
                        changed();
                    });
                }
            }
            // Removed once for all requests of the read; `used` is 0 when none was complete, and
            // nothing is lost.
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        }
        // Ends the writer, which otherwise would wait for answers on a connection that no longer
        // reads.
        conn->channel.second.close();
    }

    // The only place that writes to the TLS stream after the handshake. A TLS stream allows one
    // write at a time, so answers from many threads must pass through the channel.
    asio::awaitable<void> writer(std::shared_ptr<Conn> conn) {
        auto& rx = conn->channel.second;
        Bytes batch;
        for (;;) {
            std::optional<OutItem> item = co_await rx.recv();
            if (!item) break;
            if (item->reset_now) {
                reset_socket(conn->stream.next_layer());
                break;
            }
            if (item->reset_half_way) {
                // The cut is made in the encoded answer, header included, and rounds down: of 33
                // bytes 16 are sent before the reset.
                co_await asio::async_write(conn->stream, asio::buffer(item->bytes.data(), item->bytes.size() / 2), kTuple);
                reset_socket(conn->stream.next_layer());
                break;
            }
            // Everything already queued goes out in one write.
            batch = std::move(item->bytes);
            bool reset_after = false;
            while (auto more = rx.try_recv()) {
                if (more->reset_now || more->reset_half_way) {
                    // Answers gathered before the reset are still written in full; the reset
                    // follows the write. Items queued after it are not sent.
                    reset_after = true;
                    if (more->reset_half_way) {
                        batch.insert(batch.end(), more->bytes.begin(),
                                     more->bytes.begin() + static_cast<std::ptrdiff_t>(more->bytes.size() / 2));
                    }
                    break;
                }
                batch.insert(batch.end(), more->bytes.begin(), more->bytes.end());
            }
            auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(batch), kTuple);
            if (ec) break;
            if (reset_after) {
                reset_socket(conn->stream.next_layer());
                break;
            }
        }
        // Handlers may still be producing answers for this connection; send_reply() ignores the
        // result of send(), so they need not know that the writer is gone.
        rx.close();
    }

    asio::awaitable<void> connection(std::shared_ptr<Conn> conn) {
        bool stall = false;
        bool reset = false;
        {
            // Read once per connection, before the handshake: setting these two faults later
            // leaves connections past this point as they are.
            std::lock_guard lock(mutex);
            stall = faults.stall_handshake;
            reset = faults.reset_new_connections;
        }
        if (reset) {
            reset_socket(conn->stream.next_layer());
            co_return;
        }
        if (stall) {
            // The TCP connection stays open but the handshake is never answered, so the client has
            // to run into its own timeout.
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await forever.async_wait(kTuple);
            co_return;
        }
        auto [ec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) co_return;
        ++handshakes;
        {
            std::lock_guard lock(mutex);
            // Checked under the lock stop() broadcasts under: a handshake that ends after
            // the node went down is not left open.
            if (stopped.load()) {
                reset_socket(conn->stream.next_layer());
                co_return;
            }
            // From here on broadcasts reach the connection; one still in its handshake is not in
            // the list.
            connections.push_back(conn);
        }
        std::vector<asio::awaitable<void>> loops;
        loops.push_back(reader(conn));
        loops.push_back(writer(conn));
        // Ends when both loops have ended, so the connection outlives whichever stops first.
        co_await async::join_all(std::move(loops));
    }

    // Owns its listener: after stop() a new loop and listener may start before this one
    // has seen its abort.
    asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener) {
        for (;;) {
            auto [ec, socket] = co_await listener->async_accept(kTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                // Any other accept error concerns a single connection attempt, and the node goes
                // on listening.
                continue;
            }
            // Sends small answers at once instead of letting TCP gather them, which would add
            // delays to the timings tests measure.
            socket.set_option(tcp::no_delay(true));
            // The incremented count is also the connection's id, the one push_out_of_band_on()
            // takes.
            const std::uint64_t id = ++accepted;
            changed();
            auto conn = std::make_shared<Conn>(std::move(socket), server_ctx, id);
            // Runs on the io context and not on the listener strand, so a slow handshake does not
            // hold up accepting.
            keep(async::spawn(io->get_executor(), connection(std::move(conn))));
        }
    }

    // Collects strong references under the lock and sends after releasing it. `make` is called for
    // each connection because sending consumes the item.
    void broadcast(const std::function<OutItem()>& make) {
        std::vector<std::shared_ptr<Conn>> live;
        {
            std::lock_guard lock(mutex);
            for (auto& w : connections)
                if (auto c = w.lock()) live.push_back(std::move(c));
        }
        for (auto& c : live) (void)c->out().send(make());
    }

    // Binds the listener and starts accepting; on the listener strand.
    void listen() {
        const tcp::endpoint endpoint(asio::ip::make_address(options.bind_address), port);
        acceptor = std::make_shared<tcp::acceptor>(*listener_strand, endpoint);  // reuse_address set
        // With port 0 the system picks a free one; storing it makes a later restart() listen where
        // clients already expect the node.
        if (port == 0) port = acceptor->local_endpoint().port();  // kept from then on
        keep(async::spawn_on_executor(*listener_strand, accept_loop(acceptor)));
    }

    // Runs `f` on the listener strand and waits for it; its exception is rethrown here.
    void on_listener(const std::function<void()>& f) {
        // `f` and the promise are captured by reference, which holds because the caller blocks
        // until they are done. Calling this from the listener strand would wait for itself
        // forever.
        std::promise<void> done;
        asio::post(*listener_strand, [&] {
            try {
                f();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        done.get_future().get();
    }
};

namespace {

void configure_server_context(asio::ssl::context& ctx, const HsmSimulator::Options& o) {
    // OpenSSL's own default, whatever the machine's settings: an HSM may present a key that
    // a careful client refuses.
    SSL_CTX_set_security_level(ctx.native_handle(), 1);
    ctx.use_certificate_chain(asio::buffer(o.server_cert_pem));
    ctx.use_private_key(asio::buffer(o.server_key_pem), asio::ssl::context::pem);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    for (const auto& pem : o.client_ca_pems) {
        // The memory BIO reads the string in place without copying it. Only the first certificate
        // of each PEM is taken, and text that does not parse is skipped.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (cert != nullptr) {
            // The store takes its own reference, so the one held here is released right after.
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
    }
    if (o.max_tls_version) {
        // Old protocol versions need the lowest security level to be offered at all.
        SSL_CTX_set_security_level(ctx.native_handle(), 0);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx.native_handle(), *o.max_tls_version);
        SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
    }
    // Asking for a certificate alone would let a client without one through; the second flag makes
    // that handshake fail. Without the requirement no certificate is asked for, and the admit hook
    // below has nothing to judge.
    ctx.set_verify_mode(o.require_client_cert ? (asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert)
                                              : asio::ssl::verify_none);
    if (o.admit_client) {
        ctx.set_verify_callback([admit = o.admit_client](bool preverified, asio::ssl::verify_context& verifying) {
            X509_STORE_CTX* store_ctx = verifying.native_handle();
            // OpenSSL calls this for each certificate of the chain; depth 0 is the client's own.
            // The hook is asked only about that one, and only after the normal checks passed, so
            // it can refuse a client but not admit one they rejected.
            if (!preverified || X509_STORE_CTX_get_error_depth(store_ctx) != 0) return preverified;
            std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
            if (!out || PEM_write_bio_X509(out.get(), X509_STORE_CTX_get_current_cert(store_ctx)) != 1) return false;
            char* data = nullptr;
            const long size = BIO_get_mem_data(out.get(), &data);
            // The bytes belong to the BIO, so they are copied into a string before the hook gets
            // them.
            if (admit(std::string(data, static_cast<std::size_t>(size)))) return true;
            // Gives the refusal a reason, which OpenSSL uses to choose the alert it sends to the
            // client.
            X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_UNTRUSTED);
            return false;
        });
    }
}

}  // namespace

// When this returns the port is bound and clients can connect. The TLS context is set up first
// because accepted connections use it at once.
HsmSimulator::HsmSimulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    configure_server_context(impl_->server_ctx, impl_->options);
    impl_->port = impl_->options.port;
    impl_->listen();  // nothing runs yet: no strand needed
    // One more than asked: the thread a long command keeps busy leaves one for the readers.
    for (int i = 0; i < std::max(1, impl_->options.threads) + 1; ++i) {
        impl_->threads.emplace_back([io = impl_->io.get(), start = impl_->options.on_thread_start] {
            if (start) start();
            // Keeps run() from returning when there is nothing to do, as after stop() with every
            // connection gone; restart() needs these threads.
            auto guard = asio::make_work_guard(*io);
            io->run();
        });
    }
}

HsmSimulator::~HsmSimulator() {
    // Threads finish the handler they are in and then leave run(), so after the joins nothing
    // touches the state and the order below is free of races.
    impl_->io->stop();
    for (auto& t : impl_->threads) t.join();
    // The command being worked on has ended; those still queued are dropped with `io`.
    impl_->command_strand.reset();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->tasks.clear();
        // A held answer keeps its connection, whose socket and timers belong to `io`.
        impl_->held.clear();
    }
    impl_->acceptor.reset();
    impl_->listener_strand.reset();
    // Last, since the strands, the acceptor and the held connections released above all refer to
    // it. This also destroys what is left of the coroutines.
    impl_->io.reset();
}

std::uint16_t HsmSimulator::port() const noexcept { return impl_->port; }

void HsmSimulator::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex before the broadcast: a handshake that completes later sees the flag
        // and resets itself, one that completed earlier is in the list and gets the reset below.
        impl_->stopped = true;
    }
    impl_->on_listener([this] {
        boost::system::error_code ignored;
        // Closing aborts the pending accept, which ends accept_loop(); the loop holds its own
        // reference, so dropping ours here is no problem.
        if (impl_->acceptor) impl_->acceptor->close(ignored);
        impl_->acceptor.reset();
    });
    reset_all_connections();
}

void HsmSimulator::restart() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = false;
    }
    impl_->on_listener([this] {
        // Does nothing when the node already listens. A failure to bind the port is thrown to the
        // caller through on_listener().
        if (!impl_->acceptor) impl_->listen();
    });
}

bool HsmSimulator::listening() const noexcept { return !impl_->stopped.load(); }

// Replaces an earlier handler for the same command; a request that already copied the old one
// still finishes with it.
void HsmSimulator::on(std::uint8_t msg_type, std::uint16_t opcode, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->exact_handlers[(std::uint32_t{msg_type} << 16) | opcode] = std::move(handler);
}

// Returns a copy of the exact entry only, empty when there is none; a handler for the whole
// message type is not reported.
Handler HsmSimulator::handler(std::uint8_t msg_type, std::uint16_t opcode) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->exact_handlers.find((std::uint32_t{msg_type} << 16) | opcode);
    return it == impl_->exact_handlers.end() ? Handler{} : it->second;
}

void HsmSimulator::set_request_layer(RequestLayer layer) {
    std::lock_guard lock(impl_->mutex);
    impl_->request_layer = std::move(layer);
}

void HsmSimulator::on_message_type(std::uint8_t msg_type, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->type_handlers[msg_type] = std::move(handler);
}

// Replaces the whole set, so a change to one fault starts from faults(). Setting reset_mid_answer
// again arms it for one more answer.
void HsmSimulator::set_faults(Faults faults) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults = std::move(faults);
}

Faults HsmSimulator::faults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->faults;
}

// Applies to requests dispatched from now on, until release_held_answers() clears the whole set.
void HsmSimulator::hold_answers(std::uint8_t msg_type, std::uint16_t opcode) {
    std::lock_guard lock(impl_->mutex);
    impl_->held_commands.insert((std::uint32_t{msg_type} << 16) | opcode);
}

void HsmSimulator::release_held_answers() {
    std::vector<Impl::Held> held;
    {
        std::lock_guard lock(impl_->mutex);
        // Cleared together with taking the answers, so an answer being made right now either is in
        // the list already or finds its command gone and goes out normally.
        impl_->held_commands.clear();
        held.swap(impl_->held);
    }
    // Sent from the node's own threads, as every other answer is.
    for (auto& h : held) {
        // Each answer is a separate job on several threads, so they may go out in another order
        // than they were held in.
        asio::post(*impl_->io, [h = std::move(h)]() mutable { send_reply(h.conn, h.header, h.reply, h.truncate, false); });
    }
}

std::size_t HsmSimulator::held_answers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->held.size();
}

// Sends a message no request asked for to every live connection. A zeroed header stands in for the
// request, so the identifier is 0 unless the message names one.
void HsmSimulator::push_out_of_band(SimReply message, std::uint8_t msg_type) {
    MessageHeader request{};
    request.msg_type = msg_type;
    message.inconnid = message.inconnid.value_or(0);
    const Bytes bytes = encode_reply(request, message, false);
    impl_->broadcast([&] { return OutItem{bytes, false, false}; });
}

void HsmSimulator::push_out_of_band_on(std::uint64_t connection, SimReply message, std::uint8_t msg_type) {
    MessageHeader request{};
    request.msg_type = msg_type;
    message.inconnid = message.inconnid.value_or(0);
    const Bytes bytes = encode_reply(request, message, false);
    std::shared_ptr<Conn> target;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& w : impl_->connections) {
            if (auto c = w.lock(); c && c->id == connection) target = std::move(c);
        }
    }
    // An unknown id, or a connection already gone, means nothing is sent and no error is reported.
    if (target) (void)target->out().send(OutItem{bytes, false, false});
}

void HsmSimulator::reset_all_connections() {
    // Only queues the resets: sockets may still be open on return, and answers queued earlier are
    // written first.
    impl_->broadcast([] { return OutItem{{}, false, true}; });
}

std::size_t HsmSimulator::connections_accepted() const noexcept { return impl_->accepted.load(); }
std::size_t HsmSimulator::handshakes_completed() const noexcept { return impl_->handshakes.load(); }
std::size_t HsmSimulator::reads_ended() const noexcept { return impl_->reads_ended.load(); }
std::size_t HsmSimulator::requests_received() const noexcept { return impl_->requests.load(); }
std::size_t HsmSimulator::unhandled_requests() const noexcept { return impl_->unhandled.load(); }

bool HsmSimulator::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->events_mutex);
    // The condition is checked at once and after each changed(), with events_mutex held, so it
    // must not itself do anything that calls changed(). Returns its last result, false when the
    // time runs out first.
    return impl_->events.wait_for(lock, limit, done);
}

bool HsmSimulator::wait_for(Counter counter, std::size_t n, std::chrono::milliseconds limit) const {
    const std::atomic<std::size_t>& value = counter == Counter::ConnectionsAccepted ? impl_->accepted
                                            : counter == Counter::ReadsEnded        ? impl_->reads_ended
                                                                                    : impl_->requests;
    // `n` is a total since the simulator was built, not an increase: with 3 requests already
    // received, waiting for 3 returns at once.
    return wait_until([&] { return value.load() >= n; }, limit);
}

std::vector<MessageHeader> HsmSimulator::received_headers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->headers;
}

// Binds a port the system picks, notes it and closes the listener, so that a connection to it is
// refused as long as nothing else takes the port.
std::uint16_t refusing_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = a.local_endpoint().port();
    a.close();
    return port;
}

}  // namespace velmora::sim
