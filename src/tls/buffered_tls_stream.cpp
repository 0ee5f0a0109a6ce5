#include "tls/buffered_tls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tls/as_continuation.hpp"

namespace velmora::tls {

namespace asio = boost::asio;
using detail::kTuple;

namespace {
// The stream's writes: their completion continues the coroutine that started them, so a
// write that completes at once wakes no idle worker. Reads complete as any operation does:
// a read that finds the next answers already there hands the reader to another worker
// while this one resumes the callers it has just answered.
constexpr detail::AsContinuation<std::decay_t<decltype(kTuple)>> kContinuing{kTuple};
}  // namespace

BufferedTlsStream::BufferedTlsStream(TlsSocket socket, std::size_t write_capacity)
    : socket_(std::make_unique<TlsSocket>(std::move(socket))),
      read_buffer_(kReadBufferSize),  // zero-filled when the layer is made
      write_capacity_(write_capacity) {
    write_buffer_.reserve(write_capacity_);
}

void BufferedTlsStream::consume(std::size_t n) noexcept {
    read_begin_ += std::min(n, read_end_ - read_begin_);
    if (read_begin_ == read_end_) read_begin_ = read_end_ = 0;
}

asio::mutable_buffer BufferedTlsStream::fill_room() noexcept {
    if (read_begin_ > 0 && read_end_ == read_buffer_.size()) {
        // Room only at the front: move what is left there.
        std::memmove(read_buffer_.data(), read_buffer_.data() + read_begin_, read_end_ - read_begin_);
        read_end_ -= read_begin_;
        read_begin_ = 0;
    }
    return asio::buffer(read_buffer_.data() + read_end_, read_buffer_.size() - read_end_);
}

asio::awaitable<ErrorCode> BufferedTlsStream::async_fill() {
    auto [ec, n] = co_await socket_->async_read_some(fill_room(), kTuple);
    filled(n);
    co_return ec;
}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> BufferedTlsStream::async_read_some(asio::mutable_buffer out) {
    if (out.size() == 0) co_return std::tuple{ErrorCode{}, std::size_t{0}};
    if (read_begin_ == read_end_) {
        if (out.size() >= read_buffer_.size()) co_return co_await socket_->async_read_some(out, kTuple);
        if (ErrorCode ec = co_await async_fill(); ec && read_begin_ == read_end_) co_return std::tuple{ec, std::size_t{0}};
    }
    const std::size_t n = std::min(out.size(), read_end_ - read_begin_);
    std::memcpy(out.data(), read_buffer_.data() + read_begin_, n);
    consume(n);
    co_return std::tuple{ErrorCode{}, n};
}

WriteRoute write_route(std::size_t buffered, std::size_t size, std::size_t capacity) noexcept {
    if (size < capacity && buffered + size <= capacity) return WriteRoute::Buffer;
    if (buffered == 0) return WriteRoute::Direct;
    return size < capacity ? WriteRoute::FlushThenBuffer : WriteRoute::FlushThenDirect;
}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> BufferedTlsStream::async_write(std::span<const std::uint8_t> data) {
    const WriteRoute route = write_route(write_buffer_.size(), data.size(), write_capacity_);
    // Straight out: the write is the TLS connection's own, with no coroutine of this stream around it.
    if (route == WriteRoute::Direct) return asio::async_write(*socket_, asio::buffer(data.data(), data.size()), kContinuing);
    return buffered_write(data, route);
}

bool BufferedTlsStream::try_buffer(std::span<const std::uint8_t> data) {
    if (write_route(write_buffer_.size(), data.size(), write_capacity_) != WriteRoute::Buffer) return false;
    write_buffer_.insert(write_buffer_.end(), data.begin(), data.end());
    return true;
}

std::tuple<ErrorCode, std::size_t> BufferedTlsStream::try_write(std::span<const std::uint8_t> data) {
    std::size_t sent = 0;
    if (write_route(write_buffer_.size(), data.size(), write_capacity_) != WriteRoute::Direct) return {ErrorCode{}, sent};
    // As the asynchronous write does: calls until all is sent, each sending what follows
    // the last; one that must wait for the socket leaves the rest to async_write.
    while (sent < data.size()) {
        auto step = socket_->try_write_some(asio::buffer(data.data() + sent, data.size() - sent));
        if (!step) break;
        const auto [ec, n] = *step;
        sent += n;
        if (ec) return {ec, sent};
        if (n == 0) break;
    }
    return {ErrorCode{}, sent};
}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> BufferedTlsStream::buffered_write(std::span<const std::uint8_t> data,
                                                                                     WriteRoute route) {
    if (route == WriteRoute::Buffer) {
        write_buffer_.insert(write_buffer_.end(), data.begin(), data.end());
        co_return std::tuple{ErrorCode{}, data.size()};
    }
    if (ErrorCode ec = co_await async_flush()) co_return std::tuple{ec, std::size_t{0}};
    if (route == WriteRoute::FlushThenBuffer) {
        write_buffer_.assign(data.begin(), data.end());
        co_return std::tuple{ErrorCode{}, data.size()};
    }
    co_return co_await asio::async_write(*socket_, asio::buffer(data.data(), data.size()), kContinuing);
}

asio::awaitable<ErrorCode> BufferedTlsStream::async_flush() {
    if (write_buffer_.empty()) co_return ErrorCode{};
    auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(write_buffer_), kContinuing);
    write_buffer_.erase(write_buffer_.begin(), write_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return ec;
}

}  // namespace velmora::tls
