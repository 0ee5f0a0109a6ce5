#pragma once
// The outer TLS connection to one HSM: an OpenSSL connection driven straight over the TCP
// socket. Records go out with one send each from inside the OpenSSL call; what arrives is
// read by the socket's own asynchronous read into an input buffer the connection reads
// from (a wait for readability instead would cost the reactor an epoll_ctl each time), so the
// socket's events run where its operations run; a read that drained the socket leaves the next
// one to wait for the reactor rather than receive nothing first (async/draining_socket.hpp).
// Past the handshake, a read or a write is a plain step, one call into the connection that
// says what it waits for; the caller waits for that (async_wait) and makes the step again.
// Modes, error codes, end-of-stream and cancellation are those the callers have always had
// from Asio's own TLS stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

#include "async/draining_socket.hpp"

namespace velmora::tls {

using ErrorCode = boost::system::error_code;

// What a step of a read or a write does next: nothing (Complete: its error and count are
// final), or it waits for the socket's next bytes or for room to send, and is then made again.
enum class TlsNext : std::uint8_t { Complete, ReadInput, AwaitWritable };

struct TlsStep {
    ErrorCode ec;
    std::size_t bytes = 0;
    TlsNext next = TlsNext::Complete;
    friend bool operator==(const TlsStep&, const TlsStep&) = default;
};

class TlsSocket;

namespace detail {

// One call's outcome: its return value, SSL_get_error's answer, the oldest entry of the
// error queue, and the first failure of the socket during the call (a send that failed
// leaves the record as sent, the way a write behind a memory buffer would have, and the
// operation reports the socket's error).
[[nodiscard]] TlsStep decide_step(int result, int ssl_error, unsigned long first_error,
                                  const ErrorCode& transport_error) noexcept;

// The end of the stream as reported: a socket that ended before the peer's close_notify,
// or with bytes left unread, ended the stream short.
[[nodiscard]] ErrorCode end_of_stream_error(const ErrorCode& ec, bool unread_input, bool received_shutdown) noexcept;

// The socket as the OpenSSL connection's transport; its address stays put when the
// stream moves.
struct Transport {
    // One record and its framing.
    static constexpr std::size_t kInputSize = 17 * 1024;

    int fd = -1;
    std::vector<unsigned char> input = std::vector<unsigned char>(kInputSize);
    std::size_t input_begin = 0;
    std::size_t input_end = 0;
    ErrorCode error;  // the first failure of the socket in the current call
};

// The socket's read for ReadInput: what it brought becomes the connection's input, and a
// failure is reported as a read reports it.
template <class Handler>
struct InputArrival {
    TlsSocket* socket;
    Handler handler;
    void operator()(ErrorCode ec, std::size_t n);
    friend bool asio_handler_is_continuation(InputArrival* h) {
        return boost_asio_handler_cont_helpers::is_continuation(h->handler);
    }
};

}  // namespace detail

class TlsSocket {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;
    using handshake_type = boost::asio::ssl::stream_base::handshake_type;

    // Takes the socket (or what makes one: an executor or execution context).
    template <class Arg>
    TlsSocket(Arg&& arg, boost::asio::ssl::context& context)
        : socket_(std::forward<Arg>(arg)), ssl_(make_ssl(context.native_handle(), transport_.get())) {}
    TlsSocket(TlsSocket&& other) noexcept;
    TlsSocket& operator=(TlsSocket&& other) noexcept;
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;
    ~TlsSocket();

    [[nodiscard]] executor_type get_executor() noexcept { return socket_.get_executor(); }
    [[nodiscard]] SSL* native_handle() noexcept { return ssl_; }
    [[nodiscard]] next_layer_type& next_layer() noexcept { return socket_; }
    [[nodiscard]] lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

    template <class Token>
    auto async_handshake(handshake_type type, Token&& token) {
        return boost::asio::async_compose<Token, void(ErrorCode)>(Handshake{*this, type}, token, socket_);
    }

    // One call into the OpenSSL connection each. Complete: the error (an end of the stream
    // already told apart from a cut-off one) and the count. ReadInput or AwaitWritable:
    // nothing to account for yet; async_wait for it, then make the same call again (a write
    // with the same bytes: the connection may hold part of them in a record it has made).
    [[nodiscard]] TlsStep read(boost::asio::mutable_buffer data);
    [[nodiscard]] TlsStep write(boost::asio::const_buffer data);

    // Waits for what a step asked for, completing with void(ErrorCode). ReadInput: the
    // socket's own read of its next bytes into the connection's input, its failure reported
    // as a read reports it. AwaitWritable: room to send.
    template <class Token>
    auto async_wait(TlsNext what, Token&& token) {
        return boost::asio::async_initiate<Token, void(ErrorCode)>(WaitInitiation{this}, token, what);
    }

private:
    static SSL* make_ssl(SSL_CTX* context, detail::Transport* transport);

    template <class Handler>
    friend struct detail::InputArrival;

    TlsStep perform(int (*call)(SSL*, void*, int), void* data, int length);
    // The error a step or a wait completes with.
    ErrorCode finish(const ErrorCode& ec) noexcept;
    // A step as read and write report it: a completed one with that error, and no count
    // beside an error.
    TlsStep settled(TlsStep r) noexcept;
    // With no byte to decrypt anywhere, an established connection its peer has not closed
    // could only ask for input.
    [[nodiscard]] bool awaits_input() const noexcept;
    void input_arrived(std::size_t n) noexcept {
        transport_->input_begin = 0;
        transport_->input_end = n;
    }
    [[nodiscard]] boost::asio::mutable_buffer input_room() noexcept {
        return boost::asio::buffer(transport_->input);
    }

    struct WaitInitiation {
        TlsSocket* s;
        template <class Handler>
        void operator()(Handler&& handler, TlsNext what) const {
            if (what == TlsNext::AwaitWritable) {
                s->socket_.async_wait(boost::asio::socket_base::wait_write, std::forward<Handler>(handler));
            } else {
                s->socket_.async_read_draining(s->input_room(),
                                               detail::InputArrival<std::decay_t<Handler>>{s, std::forward<Handler>(handler)});
            }
        }
    };

    // Calls into the OpenSSL connection until the handshake is done, reading input or
    // waiting for room to send between calls. A result found at once completes through the
    // socket's executor, never inside the initiating call.
    struct Handshake {
        enum class State : std::uint8_t { Starting, ReadingInput, AwaitingWritable, Posting };

        TlsSocket& s;
        handshake_type type;
        State state = State::Starting;
        ErrorCode result_ec{};

        template <class Self>
        void operator()(Self& self) {
            step(self, true);
        }

        template <class Self>
        void operator()(Self& self, ErrorCode ec, std::size_t n = 0) {
            switch (state) {
                case State::Posting:
                    return self.complete(result_ec);
                case State::ReadingInput:
                    s.input_arrived(n);
                    break;
                case State::AwaitingWritable:
                case State::Starting:
                    break;
            }
            if (ec) return self.complete(s.finish(ec));
            if (self.cancelled() != boost::asio::cancellation_type::none) {
                return self.complete(boost::asio::error::operation_aborted);
            }
            step(self, false);
        }

        template <class Self>
        void step(Self& self, bool initiating) {
            const TlsStep r = s.handshake_step(type);
            switch (r.next) {
                case TlsNext::ReadInput:
                    state = State::ReadingInput;
                    s.socket_.async_read_some(s.input_room(), std::move(self));
                    return;
                case TlsNext::AwaitWritable:
                    state = State::AwaitingWritable;
                    s.socket_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
                    return;
                case TlsNext::Complete:
                    break;
            }
            const ErrorCode ec = s.finish(r.ec);
            if (!initiating) return self.complete(ec);
            // An empty read of a stream socket completes at once, queued as the socket's
            // own completions are.
            state = State::Posting;
            result_ec = ec;
            s.socket_.async_read_some(boost::asio::mutable_buffer(), std::move(self));
        }
    };
    TlsStep handshake_step(handshake_type type);

    async::DrainingSocket socket_;
    std::unique_ptr<detail::Transport> transport_ = std::make_unique<detail::Transport>();
    SSL* ssl_;
};

template <class Handler>
void detail::InputArrival<Handler>::operator()(ErrorCode ec, std::size_t n) {
    socket->input_arrived(n);
    if (ec) ec = socket->finish(ec);
    std::move(handler)(ec);
}

}  // namespace velmora::tls

// The wrapped handler keeps the executor, allocator and cancellation slot of the one it wraps.
template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, velmora::tls::detail::InputArrival<Handler>, Default>
    : Associator<Handler, Default> {
    static typename Associator<Handler, Default>::type get(const velmora::tls::detail::InputArrival<Handler>& h) noexcept {
        return Associator<Handler, Default>::get(h.handler);
    }
    static auto get(const velmora::tls::detail::InputArrival<Handler>& h, const Default& d) noexcept
        -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
        return Associator<Handler, Default>::get(h.handler, d);
    }
};
