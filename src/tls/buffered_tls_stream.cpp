/*
 * Moves bytes between a caller and one TLS connection in steps that return at once with a byte
 * count, an error and what to wait for. Incoming bytes lie between two offsets of a fixed buffer,
 * added at the end and consumed from the front. Outgoing data is routed by size, and a flush that
 * stopped half way resumes where it left off before newer data may follow.
 */
#include "tls/buffered_tls_stream.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::tls {

namespace asio = boost::asio;

BufferedTlsStream::BufferedTlsStream(TlsSocket socket, std::size_t write_capacity)
    : socket_(std::make_unique<TlsSocket>(std::move(socket))),
      read_buffer_(kReadBufferSize),  // zero-filled when the layer is made
      write_capacity_(write_capacity) {
    write_buffer_.reserve(write_capacity_);
}

void BufferedTlsStream::consume(std::size_t n) noexcept {
    // Asking for more than is buffered just empties the buffer.
    read_begin_ += std::min(n, read_end_ - read_begin_);
    // Rewinding once empty gives the next fill the whole buffer without moving bytes.
    if (read_begin_ == read_end_) read_begin_ = read_end_ = 0;
}

asio::mutable_buffer BufferedTlsStream::fill_room() noexcept {
    // With offsets 500,000 and 512,000, the last 12,000 bytes move to the front and leave 500,000
    // free. The move invalidates spans taken from buffered().
    if (read_begin_ > 0 && read_end_ == read_buffer_.size()) {
        // Room only at the front: move what is left there.
        std::memmove(read_buffer_.data(), read_buffer_.data() + read_begin_, read_end_ - read_begin_);
        read_end_ -= read_begin_;
        read_begin_ = 0;
    }
    return asio::buffer(read_buffer_.data() + read_end_, read_buffer_.size() - read_end_);
}

TlsStep BufferedTlsStream::fill() {
    const TlsStep r = socket_->read(fill_room());
    filled(r.bytes);
    return r;
}

WriteRoute write_route(std::size_t buffered, std::size_t size, std::size_t capacity) noexcept {
    // With capacity 100 and 60 buffered, 40 bytes join the buffer, 41 flush first and then wait
    // there, and 100 flush first and go out directly.
    if (size < capacity && buffered + size <= capacity) return WriteRoute::Buffer;
    if (buffered == 0) return WriteRoute::Direct;
    return size < capacity ? WriteRoute::FlushThenBuffer : WriteRoute::FlushThenDirect;
}

TlsStep BufferedTlsStream::send(std::span<const std::uint8_t> data) {
    // Each call sends what follows the last, until all is sent or the connection must wait.
    std::size_t sent = 0;
    while (sent < data.size()) {
        const TlsStep r = socket_->write(asio::buffer(data.data() + sent, data.size() - sent));
        sent += r.bytes;
        if (r.ec || r.next != TlsNext::Complete) return {r.ec, sent, r.next};
        // A call that took nothing without failing can only mean a full socket.
        if (r.bytes == 0) return {{}, sent, TlsNext::AwaitWritable};
    }
    return {{}, sent};
}

TlsStep BufferedTlsStream::flush() {
    const TlsStep r = send(std::span(write_buffer_).subspan(flushed_));
    flushed_ += r.bytes;
    // While this is set, write() flushes again before taking new data, which keeps the byte order.
    flushing_ = !r.ec && r.next != TlsNext::Complete;
    if (!r.ec && !flushing_) {
        write_buffer_.clear();
        flushed_ = 0;
    }
    return r;
}

TlsStep BufferedTlsStream::write(std::span<const std::uint8_t> data) {
    WriteRoute route = write_route(pending_write(), data.size(), write_capacity_);
    if (flushing_ || route == WriteRoute::FlushThenBuffer || route == WriteRoute::FlushThenDirect) {
        const TlsStep flushed = flush();
        // None of the caller's data was taken yet, so the count is 0 and the same data must be
        // offered again.
        if (flushed.ec || flushed.next != TlsNext::Complete) return {flushed.ec, 0, flushed.next};
        route = write_route(0, data.size(), write_capacity_);
    }
    if (route == WriteRoute::Buffer) {
        write_buffer_.insert(write_buffer_.end(), data.begin(), data.end());
        return {{}, data.size()};
    }
    return send(data);
}

}  // namespace velmora::tls
