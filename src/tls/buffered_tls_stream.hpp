#pragma once
// The outer TLS stream to one HSM with a buffer on top: reads are served from a
// 512,000-byte read buffer refilled by one read of the TLS connection; writes that fit
// the write buffer wait there until a flush or a later write needs the room, larger
// ones go straight to the TLS connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/worker_ring.hpp"
#include "tls/tls_socket.hpp"

namespace velmora::tls {

namespace detail {
// Completion token of the stream's coroutines: failures come back as error codes.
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

    // Copies buffered bytes; when none are buffered, refills with one read (a request
    // at least as large as the buffer reads directly into the caller's memory).
    [[nodiscard]] boost::asio::awaitable<std::tuple<ErrorCode, std::size_t>> async_read_some(boost::asio::mutable_buffer out);

    // Zero-copy reading: one read of the TLS connection appended to the read buffer.
    [[nodiscard]] boost::asio::awaitable<ErrorCode> async_fill();
    // The same read without a coroutine of this stream around it: the room to read into
    // (what is left moves to the front when only the front has room), then what the read
    // of the TLS connection into it gave.
    [[nodiscard]] boost::asio::mutable_buffer fill_room() noexcept;
    void filled(std::size_t n) noexcept { read_end_ += n; }
    [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept {
        return {read_buffer_.data() + read_begin_, read_end_ - read_begin_};
    }
    void consume(std::size_t n) noexcept;

    // Accepts all of `data` or fails; the count is what reached the TLS connection or the
    // write buffer before a failure. Nothing is flushed.
    [[nodiscard]] boost::asio::awaitable<std::tuple<ErrorCode, std::size_t>> async_write(std::span<const std::uint8_t> data);
    [[nodiscard]] boost::asio::awaitable<ErrorCode> async_flush();
    // What async_write does when the data waits in the write buffer (WriteRoute::Buffer),
    // done at once, with no coroutine around it; false, with nothing done, on any other route.
    [[nodiscard]] bool try_buffer(std::span<const std::uint8_t> data);
    // What async_write does when the data goes straight to the TLS connection
    // (WriteRoute::Direct), as far as the connection takes it now, with no coroutine around
    // it: the error and the count sent. Without an error, async_write sends what is left;
    // on any other route nothing is done (no error, nothing sent).
    [[nodiscard]] std::tuple<ErrorCode, std::size_t> try_write(std::span<const std::uint8_t> data);
    [[nodiscard]] std::size_t pending_write() const noexcept { return write_buffer_.size(); }
    [[nodiscard]] std::size_t write_capacity() const noexcept { return write_capacity_; }

    [[nodiscard]] TlsSocket& tls() noexcept { return *socket_; }

    // The socket's place on the worker it is bound to, kept while the stream lives.
    void keep_place(async::SocketPlace place) noexcept { place_ = std::move(place); }

private:
    // async_write once the write buffer is involved.
    [[nodiscard]] boost::asio::awaitable<std::tuple<ErrorCode, std::size_t>> buffered_write(std::span<const std::uint8_t> data,
                                                                                            WriteRoute route);

    async::SocketPlace place_;  // given back after the socket is closed
    std::unique_ptr<TlsSocket> socket_;  // stable address for operations in flight
    std::vector<std::uint8_t> read_buffer_;
    std::size_t read_begin_ = 0;
    std::size_t read_end_ = 0;
    std::size_t write_capacity_;
    std::vector<std::uint8_t> write_buffer_;
};

}  // namespace velmora::tls
