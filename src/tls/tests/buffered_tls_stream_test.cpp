#include "tls/buffered_tls_stream.hpp"

#include <gtest/gtest.h>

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

}  // namespace buffered_tls_stream_test
}  // namespace velmora::tls
