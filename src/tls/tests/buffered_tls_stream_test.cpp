/*
 * Checks the buffering of the TLS stream without any network. The choice of write route is tested
 * as a plain function of three sizes; the other tests build a stream over a socket that was never
 * connected. There a write can succeed only by staying in the buffer, and an error shows that it
 * went on to the connection. For the read side the test plays the socket itself, putting bytes
 * into the room the stream offers. Each case gets a new stream, so no bytes carry over between
 * cases.
 */
#include "tls/buffered_tls_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>

namespace velmora::tls {
namespace buffered_tls_stream_test {

TEST(WriteRoute, FollowsWhatTheBufferHoldsAndTheDataSize) {
    struct Case {
        const char* name;
        std::size_t buffered;
        std::size_t size;
        std::size_t capacity;
        WriteRoute route;
    };
    // Two comparisons explain the rows. A size of at least the capacity goes direct, even when it
    // would just fit: 56 into an empty 56. A smaller one is buffered if it fits behind what is
    // held: 46 + 10 = 56 does, 50 + 10 = 60 does not and needs a flush first.
    const Case cases[] = {
        {"a short write into an empty buffer waits there", 0, 10, 56, WriteRoute::Buffer},
        {"a short write that fills the buffer exactly waits there", 46, 10, 56, WriteRoute::Buffer},
        {"a write as large as the buffer never waits in it", 0, 56, 56, WriteRoute::Direct},
        {"a packet larger than the buffer goes straight out", 0, 72, 56, WriteRoute::Direct},
        {"without a buffer every write goes straight out", 0, 1, 0, WriteRoute::Direct},
        {"a short write past the room left flushes first", 50, 10, 56, WriteRoute::FlushThenBuffer},
        {"a large write behind buffered bytes flushes them first", 10, 72, 56, WriteRoute::FlushThenDirect},
        {"a write as large as the buffer behind buffered bytes never waits in it", 10, 56, 56, WriteRoute::FlushThenDirect},
        {"an empty write waits with what is buffered", 20, 0, 56, WriteRoute::Buffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_route(c.buffered, c.size, c.capacity), c.route);
    }
}

// Only a write that waits in the write buffer is done without the connection: it is taken
// whole at once. Any other goes to the connection (after what the buffer holds) and, the
// connection being none here, fails with nothing of it buffered.
TEST(BufferedTlsStream, OnlyAWriteThatWaitsInTheBufferIsDoneWithoutTheConnection) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t before;  // bytes buffered already
        std::size_t size;
        bool buffered;
    };
    const Case cases[] = {
        {"a short write into an empty buffer", 56, 0, 10, true},
        {"a short write that fills the buffer exactly", 56, 46, 10, true},
        {"a short write past the room left", 56, 50, 10, false},
        {"a write as large as the buffer", 56, 0, 56, false},
        {"a write larger than the buffer behind buffered bytes", 56, 10, 72, false},
        {"any write without a buffer", 0, 0, 1, false},
    };
    // The io_context is never run: write() returns its result at once.
    boost::asio::io_context io;
    boost::asio::ssl::context ssl(boost::asio::ssl::context::tls_client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferedTlsStream stream(TlsSocket(io, ssl), c.capacity);
        // The setup write must itself stay in the buffer, so a nonzero "before" has to be smaller
        // than the capacity.
        if (c.before > 0) {
            ASSERT_EQ(stream.write(std::vector<std::uint8_t>(c.before, 1)), (TlsStep{{}, c.before}));
        }
        const std::vector<std::uint8_t> data(c.size, 2);
        const TlsStep step = stream.write(data);
        if (c.buffered) {
            EXPECT_EQ(step, (TlsStep{{}, c.size}));
        } else {
            EXPECT_TRUE(step.ec) << "the step went to the connection, which has no socket";
            EXPECT_EQ(step.bytes, 0U);
        }
        // A failed write must leave the earlier bytes in place: with 50 held and 10 refused, 50
        // are still pending. A buffered one adds up, 46 + 10 = 56.
        EXPECT_EQ(stream.pending_write(), c.before + (c.buffered ? c.size : 0));
    }
    // The failed writes may leave entries in the thread's OpenSSL error queue, which later tests
    // on this thread would otherwise find.
    ERR_clear_error();
}

// The reader's room: behind what is buffered, and when only the front has room, what is
// left moves there first, keeping its bytes. No connection is needed.
TEST(BufferedTlsStream, FillRoomFollowsWhatIsBuffered) {
    constexpr std::size_t kSize = BufferedTlsStream::kReadBufferSize;
    struct Case {
        const char* name;
        std::size_t filled;    // bytes a read gave
        std::size_t consumed;  // of which the reader took
        std::size_t buffered;  // left afterwards
        std::size_t room;      // room the next read gets
    };
    // Space freed at the front is not offered while there is room behind: with 100 read and 40
    // taken, 60 remain but the room is kSize - 100, not kSize - 60. Only with the end reached are
    // the remaining bytes moved, which turns the 1000 taken into 1000 of room.
    const Case cases[] = {
        {"nothing read yet", 0, 0, 0, kSize},
        {"part read, nothing taken", 100, 0, 100, kSize - 100},
        {"part read, part taken: the room stays behind", 100, 40, 60, kSize - 100},
        {"everything taken: the buffer starts over", 100, 100, 0, kSize},
        {"full, nothing taken: no room", kSize, 0, kSize, 0},
        {"full, part taken: what is left moves to the front", kSize, 1000, kSize - 1000, 1000},
    };
    boost::asio::io_context io;
    boost::asio::ssl::context ssl(boost::asio::ssl::context::tls_client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferedTlsStream stream(TlsSocket(io, ssl), 0);
        const auto first = stream.fill_room();
        ASSERT_EQ(first.size(), kSize);
        auto* bytes = static_cast<std::uint8_t*>(first.data());
        // The pattern repeats every 251 bytes, so a wrong move shows up: after 1000 bytes are
        // taken the first one left must be 1000 % 251 = 247, not 0.
        for (std::size_t i = 0; i < c.filled; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
        stream.filled(c.filled);
        stream.consume(c.consumed);
        // This call may move the held bytes, so buffered() is read only after it; a view taken
        // earlier could point at the old place.
        const auto room = stream.fill_room();
        EXPECT_EQ(room.size(), c.room);
        const auto held = stream.buffered();
        ASSERT_EQ(held.size(), c.buffered);
        for (std::size_t i = 0; i < held.size(); ++i) {
            ASSERT_EQ(held[i], static_cast<std::uint8_t>((c.consumed + i) % 251)) << "byte " << i;
        }
        // The room must start exactly where the held bytes end, or the next read would leave a gap
        // or overwrite them. This holds for an empty room too.
        EXPECT_EQ(static_cast<const std::uint8_t*>(room.data()), held.data() + held.size());
    }
}

}  // namespace buffered_tls_stream_test
}  // namespace velmora::tls
