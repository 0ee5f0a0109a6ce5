#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "async/draining_socket.hpp"

namespace velmora::async {
namespace draining_socket_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A draining reader and its plain peer over loopback, driven on the test's thread.
struct Pair {
    asio::io_context io;
    DrainingSocket reader{io};
    tcp::socket peer{io};

    Pair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        reader.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
    }

    void send(std::string_view bytes) { asio::write(peer, asio::buffer(bytes.data(), bytes.size())); }

    struct Read {
        std::optional<boost::system::error_code> ec;
        std::string bytes;
    };
    // Starts a read of at most `room` bytes into `out`.
    void start(Read& out, std::size_t room, asio::cancellation_slot slot = {}) {
        out = {};
        out.bytes.resize(room);
        reader.async_read_draining(asio::buffer(out.bytes),
                                   asio::bind_cancellation_slot(slot, [&out](boost::system::error_code ec, std::size_t n) {
                                       out.ec = ec;
                                       out.bytes.resize(n);
                                   }));
    }
    // Runs handlers until `r` completed; a read that never completes fails rather than hangs.
    void finish(Read& r) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!r.ec && std::chrono::steady_clock::now() < limit) {
            io.restart();
            io.run_one_for(std::chrono::seconds(1));
        }
        ASSERT_TRUE(r.ec) << "the read never completed";
    }
    // Runs what is ready now, the reactor's poll included, without waiting.
    void settle() {
        io.restart();
        io.poll();
    }
    // Blocks until the reader's socket holds the end of the peer's stream (or a reset).
    void wait_for_the_end() {
        pollfd watched{reader.native_handle(), POLLRDHUP, 0};
        while ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) ASSERT_GE(::poll(&watched, 1, -1), 0);
    }
};

TEST(DrainingSocketTest, AReadThatDrainedTheSocketStillGetsTheNextBytes) {
    // A read that took all there was is followed by bytes sent before or after the next read
    // starts: either way the next read completes with them, and nothing before them.
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "bytes sent before the next read" : "bytes sent after the next read");
        Pair p;
        Pair::Read r;
        p.send("ab");
        p.start(r, 8);
        p.finish(r);
        ASSERT_EQ(*r.ec, boost::system::error_code());
        EXPECT_EQ(r.bytes, "ab");

        if (before) p.send("cd");
        p.start(r, 8);
        p.settle();
        if (!before) {
            EXPECT_FALSE(r.ec) << "completed with nothing to read";
            p.send("cd");
        }
        p.finish(r);
        ASSERT_EQ(*r.ec, boost::system::error_code());
        EXPECT_EQ(r.bytes, "cd");
    }
}

TEST(DrainingSocketTest, AFullReadLeavesTheRestForTheNextOneAtOnce) {
    Pair p;
    Pair::Read r;
    p.send("0123456789");
    for (const std::string_view want : {"0123", "4567", "89"}) {
        p.start(r, 4);
        p.finish(r);
        ASSERT_EQ(*r.ec, boost::system::error_code());
        EXPECT_EQ(r.bytes, want);
    }
}

TEST(DrainingSocketTest, TheEndOfTheStreamAndACancelledReadAreReportedAsAsioReportsThem) {
    {
        Pair p;
        Pair::Read r;
        p.send("x");
        p.start(r, 8);
        p.finish(r);
        p.peer.close();
        p.start(r, 8);
        p.finish(r);
        EXPECT_EQ(*r.ec, asio::error::eof);
        EXPECT_TRUE(r.bytes.empty());
    }
    {
        // A waiting read cut short by its slot ends aborted; the socket reads on afterwards.
        Pair p;
        Pair::Read r;
        asio::cancellation_signal cut;
        p.start(r, 8, cut.slot());
        p.settle();
        ASSERT_FALSE(r.ec);
        cut.emit(asio::cancellation_type::terminal);
        p.finish(r);
        EXPECT_EQ(*r.ec, asio::error::operation_aborted);

        p.send("after");
        p.start(r, 8);
        p.finish(r);
        ASSERT_EQ(*r.ec, boost::system::error_code());
        EXPECT_EQ(r.bytes, "after");
    }
}

// The end of the stream or a reset right behind the last bytes needs a receive of its own,
// and the reactor may already have taken its report, with the bytes', before the read that
// takes them began, or as that read waited: the read gets the bytes, and the next one the end,
// at once.
TEST(DrainingSocketTest, AnEndRightBehindTheLastBytesReachesTheNextRead) {
    struct Case {
        const char* name;
        bool reset;
        bool report_taken_before_the_read;
        boost::system::error_code end;
    };
    const Case cases[] = {
        {"closed, its report taken before the read", false, true, asio::error::eof},
        {"closed while the read waits", false, false, asio::error::eof},
        {"reset, its report taken before the read", true, true, asio::error::connection_reset},
        {"reset while the read waits", true, false, asio::error::connection_reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        Pair::Read r;
        const auto end_the_peer = [&] {
            p.send("ab");
            if (c.reset) p.peer.set_option(tcp::socket::linger(true, 0));
            p.peer.close();
            p.wait_for_the_end();
        };
        if (c.report_taken_before_the_read) {
            end_the_peer();
            // Work to do, so that the poll takes the reactor's report with no read waiting.
            auto work = asio::make_work_guard(p.io);
            p.settle();
            p.start(r, 8);
        } else {
            p.start(r, 8);
            p.settle();
            ASSERT_FALSE(r.ec) << "completed with nothing to read";
            end_the_peer();
        }
        p.finish(r);
        ASSERT_EQ(*r.ec, boost::system::error_code());
        EXPECT_EQ(r.bytes, "ab");

        p.start(r, 8);
        p.settle();
        ASSERT_TRUE(r.ec) << "the end was lost";
        EXPECT_EQ(*r.ec, c.end);
        EXPECT_TRUE(r.bytes.empty());
    }
}

}  // namespace draining_socket_test
}  // namespace velmora::async
