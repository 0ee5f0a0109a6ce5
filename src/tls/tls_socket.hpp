#pragma once
// The outer TLS connection to one HSM: an OpenSSL connection driven straight over the TCP
// socket. Records go out with one send each from inside the OpenSSL call; what arrives is
// read by the socket's own asynchronous read into an input buffer the connection reads
// from (a wait for readability instead would cost the reactor an epoll_ctl each time, as
// much as the read it saves), so the socket's events run where its operations run.
// Modes, error codes, end-of-stream and cancellation are those the callers have always had
// from Asio's own TLS stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::tls {

using ErrorCode = boost::system::error_code;

namespace detail {

// What an operation does after one call into the OpenSSL connection.
enum class TlsNext : std::uint8_t { Complete, ReadInput, AwaitWritable };

struct TlsStep {
    ErrorCode ec;
    std::size_t bytes = 0;
    TlsNext next = TlsNext::Complete;
    friend bool operator==(const TlsStep&, const TlsStep&) = default;
};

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
        return boost::asio::async_compose<Token, void(ErrorCode)>(
            Operation<Handshake>{*this, Handshake{type}}, token, socket_);
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(ErrorCode, std::size_t)>(
            Operation<Read<MutableBufferSequence>>{*this, Read<MutableBufferSequence>{buffers}}, token, socket_);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(ErrorCode, std::size_t)>(
            Operation<Write<ConstBufferSequence>>{*this, Write<ConstBufferSequence>{buffers}}, token, socket_);
    }

    // One call into the OpenSSL connection for `data`, made now: the error and the count it
    // completed with, or nothing when it must wait for the socket first (an asynchronous write
    // of the same data then makes the call again).
    [[nodiscard]] std::optional<std::pair<ErrorCode, std::size_t>> try_write_some(boost::asio::const_buffer data);

    // A read taken apart, for a caller that drives it without an operation around it. While
    // awaits_input(), a call into the connection could only ask for the socket's next bytes:
    // async_read_input, then input_arrived with its count (or read_failed with its error).
    // read_now then makes one call for `data`. Complete: the error, as async_read_some
    // reports it, and the count. ReadInput: more input first. AwaitWritable: left to
    // async_read_some, which makes the call again.
    [[nodiscard]] bool awaits_input() const noexcept;
    [[nodiscard]] detail::TlsStep read_now(boost::asio::mutable_buffer data);
    template <class Token>
    auto async_read_input(Token&& token) {
        return socket_.async_read_some(input_room(), std::forward<Token>(token));
    }
    void input_arrived(std::size_t n) noexcept {
        transport_->input_begin = 0;
        transport_->input_end = n;
    }
    // The error a read ends with when the socket's read failed with `ec`.
    [[nodiscard]] ErrorCode read_failed(const ErrorCode& ec) noexcept { return finish(ec); }

private:
    static SSL* make_ssl(SSL_CTX* context, detail::Transport* transport);

    detail::TlsStep perform(int (*call)(SSL*, void*, int), void* data, int length);
    // One call into the OpenSSL connection each.
    detail::TlsStep handshake_step(handshake_type type);
    detail::TlsStep read_step(boost::asio::mutable_buffer data);
    detail::TlsStep write_step(boost::asio::const_buffer data);
    // The error an operation completes with.
    ErrorCode finish(const ErrorCode& ec) noexcept;
    [[nodiscard]] boost::asio::mutable_buffer input_room() noexcept {
        return boost::asio::buffer(transport_->input);
    }

    struct Handshake {
        handshake_type type;
        detail::TlsStep operator()(TlsSocket& s) const { return s.handshake_step(type); }
    };
    // A read fills the sequence's first buffer; a write sends its first buffer, or a
    // run of short ones gathered into one.
    template <class Sequence>
    struct Read {
        Sequence buffers;
        detail::TlsStep operator()(TlsSocket& s) const {
            return s.read_step(
                boost::asio::detail::buffer_sequence_adapter<boost::asio::mutable_buffer, Sequence>::first(buffers));
        }
    };
    template <class Sequence>
    struct Write {
        Sequence buffers;
        detail::TlsStep operator()(TlsSocket& s) const {
            using Adapter = boost::asio::detail::buffer_sequence_adapter<boost::asio::const_buffer, Sequence>;
            unsigned char storage[Adapter::linearisation_storage_size];
            return s.write_step(Adapter::linearise(buffers, boost::asio::buffer(storage)));
        }
    };

    // Calls into the OpenSSL connection until it is done, reading input or waiting for room
    // to send between calls. A result found at once completes through the socket's
    // executor, never inside the initiating call.
    template <class Call>
    struct Operation {
        enum class State : std::uint8_t { Starting, ReadingInput, AwaitingWritable, Posting };

        TlsSocket& s;
        Call call;
        State state = State::Starting;
        ErrorCode result_ec{};
        std::size_t result_bytes = 0;

        template <class Self>
        void operator()(Self& self) {
            step(self, true);
        }

        template <class Self>
        void operator()(Self& self, ErrorCode ec, std::size_t n = 0) {
            switch (state) {
                case State::Posting:
                    return complete(self, result_ec, result_bytes);
                case State::ReadingInput:
                    s.input_arrived(n);
                    break;
                case State::AwaitingWritable:
                case State::Starting:
                    break;
            }
            if (ec) return complete(self, s.finish(ec), 0);
            if (self.cancelled() != boost::asio::cancellation_type::none) {
                return complete(self, boost::asio::error::operation_aborted, 0);
            }
            step(self, false);
        }

        template <class Self>
        void step(Self& self, bool initiating) {
            const detail::TlsStep r = call(s);
            switch (r.next) {
                case detail::TlsNext::ReadInput:
                    state = State::ReadingInput;
                    s.socket_.async_read_some(s.input_room(), std::move(self));
                    return;
                case detail::TlsNext::AwaitWritable:
                    state = State::AwaitingWritable;
                    s.socket_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
                    return;
                case detail::TlsNext::Complete:
                    break;
            }
            const ErrorCode ec = s.finish(r.ec);
            const std::size_t bytes = ec ? 0 : r.bytes;
            if (!initiating) return complete(self, ec, bytes);
            // An empty read of a stream socket completes at once, queued as the socket's
            // own completions are.
            state = State::Posting;
            result_ec = ec;
            result_bytes = bytes;
            s.socket_.async_read_some(boost::asio::mutable_buffer(), std::move(self));
        }

        template <class Self>
        static void complete(Self& self, const ErrorCode& ec, std::size_t bytes) {
            if constexpr (std::is_same_v<Call, Handshake>) {
                (void)bytes;
                self.complete(ec);
            } else {
                self.complete(ec, bytes);
            }
        }
    };

    next_layer_type socket_;
    std::unique_ptr<detail::Transport> transport_ = std::make_unique<detail::Transport>();
    SSL* ssl_;
};

}  // namespace velmora::tls
