#pragma once
// The outer TLS stream to one HSM with a buffer on top: reads are served from a
// 512,000-byte read buffer refilled by one read of the TLS connection; writes that fit
// the write buffer wait there until a flush or a later write needs the room, larger
// ones go straight to the TLS connection. Each of its steps does what it can now and
// says what it waits for; the caller waits for that (async_wait) and makes the step again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/worker_ring.hpp"
#include "tls/tls_socket.hpp"

namespace velmora::tls {

namespace detail {
// Completion token of the layer's coroutines: failures come back as error codes.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
}  // namespace detail

// How a write goes out, given what the write buffer holds already: into the buffer when it
// fits beside that; else the buffer is flushed first, if it holds anything, and the data
// then waits in the emptied buffer if shorter than its capacity, or goes straight out.
enum class WriteRoute { Buffer, FlushThenBuffer, FlushThenDirect, Direct };
[[nodiscard]] WriteRoute write_route(std::size_t buffered, std::size_t size, std::size_t capacity) noexcept;

class BufferedTlsStream {
public:
    static constexpr std::size_t kReadBufferSize = 512'000;

    BufferedTlsStream(TlsSocket socket, std::size_t write_capacity);
    BufferedTlsStream(BufferedTlsStream&&) noexcept = default;
    BufferedTlsStream& operator=(BufferedTlsStream&&) noexcept = default;
    BufferedTlsStream(const BufferedTlsStream&) = delete;
    BufferedTlsStream& operator=(const BufferedTlsStream&) = delete;
    ~BufferedTlsStream() = default;

    // One read of the TLS connection appended to the read buffer (no room: nothing, at once).
    [[nodiscard]] TlsStep fill();
    // The room the next fill reads into (what is left moves to the front when only the
    // front has room), and what a read into it gave.
    [[nodiscard]] boost::asio::mutable_buffer fill_room() noexcept;
    void filled(std::size_t n) noexcept { read_end_ += n; }
    [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept {
        return {read_buffer_.data() + read_begin_, read_end_ - read_begin_};
    }
    void consume(std::size_t n) noexcept;

    // Takes what it can of `data` now, on its route: into the write buffer, or (after what
    // the buffer holds) to the TLS connection. The count is of `data`'s bytes taken; after
    // a wait, make the step again with the rest. Nothing is flushed that the route does not
    // flush, and a buffer whose flush had to wait is sent whole before anything joins it.
    [[nodiscard]] TlsStep write(std::span<const std::uint8_t> data);
    // Sends what the write buffer holds, as far as the connection takes it now.
    [[nodiscard]] TlsStep flush();

    // Waits for what a step asked for: void(ErrorCode), the TLS connection's own wait.
    template <class Token>
    auto async_wait(TlsNext what, Token&& token) {
        return socket_->async_wait(what, std::forward<Token>(token));
    }

    [[nodiscard]] std::size_t pending_write() const noexcept { return write_buffer_.size() - flushed_; }
    [[nodiscard]] std::size_t write_capacity() const noexcept { return write_capacity_; }

    [[nodiscard]] TlsSocket& tls() noexcept { return *socket_; }

    // The socket's place on the worker it is bound to, kept while the stream lives.
    void keep_place(async::SocketPlace place) noexcept { place_ = std::move(place); }

private:
    // Sends `data` to the TLS connection, as far as it takes it now.
    [[nodiscard]] TlsStep send(std::span<const std::uint8_t> data);

    async::SocketPlace place_;  // given back after the socket is closed
    std::unique_ptr<TlsSocket> socket_;  // stable address for operations in flight
    std::vector<std::uint8_t> read_buffer_;
    std::size_t read_begin_ = 0;
    std::size_t read_end_ = 0;
    std::size_t write_capacity_;
    std::vector<std::uint8_t> write_buffer_;
    std::size_t flushed_ = 0;  // of write_buffer_, sent already by the flush under way
    bool flushing_ = false;    // a flush had to wait: it ends before anything joins the buffer
};

}  // namespace velmora::tls
