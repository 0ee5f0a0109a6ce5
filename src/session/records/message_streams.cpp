/*
 * Reads and extends the shared pending buffer under its lock, each guard being held until its
 * function ends.
 */
#include "session/records/message_streams.hpp"

#include <fmt/format.h>

namespace velmora::session {

boost::asio::awaitable<std::size_t> pending_length(PendingBuffer buffer) {
    auto guard = co_await buffer->lock.read();
    co_return buffer->bytes.size();
}

// The coroutine keeps its own share of the buffer but only a reference to the piece, which must
// outlive the co_await.
boost::asio::awaitable<void> append_pending(PendingBuffer buffer, const StreamBytes& piece) {
    auto guard = co_await buffer->lock.write();
    buffer->bytes.insert(buffer->bytes.end(), piece.begin(), piece.end());
}

std::string pending_debug(const PendingBuffer& buffer) {
    // Only the length: the buffer may hold plaintext.
    auto guard = buffer->lock.try_read();
    if (!guard) return "<locked>";
    return fmt::format("{} bytes", buffer->bytes.size());
}

}  // namespace velmora::session
