#include "session/mechanisms/cipher/cipher_flow.hpp"

namespace velmora::session {

boost::asio::awaitable<StreamBytes> take_cipher_input(const PendingBuffer& pending) {
    const auto guard = co_await pending->lock.write();
    co_return std::exchange(pending->bytes, StreamBytes{});
}

}  // namespace velmora::session
