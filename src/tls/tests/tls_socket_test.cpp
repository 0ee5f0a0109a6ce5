#include "tls/tls_socket.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "sim/test_pki.hpp"
#include "tls/buffered_tls_stream.hpp"

namespace velmora::tls {
namespace tls_socket_test {

namespace asio = boost::asio;
namespace ssl_error = boost::asio::ssl::error;
using tcp = asio::ip::tcp;
using detail::kTuple;

ErrorCode openssl_code(unsigned long e) { return ErrorCode(static_cast<int>(e), asio::error::get_ssl_category()); }
ErrorCode system_code(int e) { return ErrorCode(e, asio::error::get_system_category()); }

// What one call into the connection leads to, as Asio's own stream reported it: the
// callers turn these codes into texts and decisions.
TEST(TlsStep, FollowsTheOutcomeOfOneCall) {
    const unsigned long verify_failed = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
    struct Case {
        const char* name;
        int result;
        int ssl_error;
        unsigned long first_error;
        ErrorCode transport;
        TlsStep step;
    };
    const Case cases[] = {
        {"a record's bytes", 120, SSL_ERROR_NONE, 0, {}, {{}, 120, TlsNext::Complete}},
        {"no input yet", -1, SSL_ERROR_WANT_READ, 0, {}, {{}, 0, TlsNext::ReadInput}},
        {"no room to send", -1, SSL_ERROR_WANT_WRITE, 0, {}, {{}, 0, TlsNext::AwaitWritable}},
        {"refused: the oldest queued error", -1, SSL_ERROR_SSL, verify_failed, {}, {openssl_code(verify_failed)}},
        {"refused while a send failed: the refusal", -1, SSL_ERROR_SSL, verify_failed, system_code(EPIPE),
         {openssl_code(verify_failed)}},
        {"a system failure with nothing queued", -1, SSL_ERROR_SYSCALL, 0, {}, {ssl_error::unspecified_system_error}},
        {"a system failure with a queued error", -1, SSL_ERROR_SYSCALL, verify_failed, {}, {openssl_code(verify_failed)}},
        {"a read whose reply could not be sent: the send's error, no bytes", 50, SSL_ERROR_NONE, 0, system_code(EPIPE),
         {system_code(EPIPE)}},
        {"a handshake whose flight could not be sent", -1, SSL_ERROR_WANT_READ, 0, system_code(ECONNRESET),
         {system_code(ECONNRESET)}},
        {"the peer's close_notify", 0, SSL_ERROR_ZERO_RETURN, 0, {}, {asio::error::eof}},
        {"anything else", -1, SSL_ERROR_WANT_X509_LOOKUP, 0, {}, {ssl_error::unexpected_result}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TlsStep step = detail::decide_step(c.result, c.ssl_error, c.first_error, c.transport);
        EXPECT_EQ(step.ec, c.step.ec) << step.ec.message();
        EXPECT_EQ(step.bytes, c.step.bytes);
        EXPECT_EQ(step.next, c.step.next);
    }
}

TEST(TlsStep, EndOfStreamIsCleanOnlyAfterCloseNotifyWithNothingUnread) {
    struct Case {
        const char* name;
        ErrorCode ec;
        bool unread;
        bool received_shutdown;
        ErrorCode reported;
    };
    const ErrorCode truncated = ssl_error::stream_truncated;
    const Case cases[] = {
        {"after close_notify", asio::error::eof, false, true, asio::error::eof},
        {"before close_notify", asio::error::eof, false, false, truncated},
        {"with bytes unread behind close_notify", asio::error::eof, true, true, truncated},
        {"a reset passes as it is", system_code(ECONNRESET), false, false, system_code(ECONNRESET)},
        {"cancellation passes as it is", asio::error::operation_aborted, true, false, asio::error::operation_aborted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::end_of_stream_error(c.ec, c.unread, c.received_shutdown), c.reported);
    }
}

// How the peer may end the stream, and what a read on the client then reports.
struct StreamEnd {
    const char* name;
    bool close_notify;
    bool reset;
    ErrorCode reported;
};

std::span<const StreamEnd> stream_ends() {
    static const StreamEnd ends[] = {
        {"close_notify, then the socket closed", true, false, asio::error::eof},
        {"the socket closed without close_notify", false, false, ssl_error::stream_truncated},
        {"the socket reset", false, true, asio::error::connection_reset},
    };
    return ends;
}

// Drivers of the steps, as the dispatcher's loops drive them: the step, and between steps
// the wait it asks for.
asio::awaitable<TlsStep> read_some(TlsSocket& socket, asio::mutable_buffer room) {
    TlsStep step = socket.read(room);
    while (step.next != TlsNext::Complete) {
        auto [ec] = co_await socket.async_wait(step.next, kTuple);
        if (ec) co_return TlsStep{ec};
        step = socket.read(room);
    }
    co_return step;
}

asio::awaitable<TlsStep> read_exactly(TlsSocket& socket, asio::mutable_buffer room) {
    std::size_t got = 0;
    while (got < room.size()) {
        const TlsStep step = co_await read_some(socket, room + got);
        got += step.bytes;
        if (step.ec) co_return TlsStep{step.ec, got};
    }
    co_return TlsStep{{}, got};
}

// Writes all of `data`: each step sends what follows the last.
asio::awaitable<TlsStep> write_all(TlsSocket& socket, asio::const_buffer data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const TlsStep step = socket.write(data + sent);
        sent += step.bytes;
        if (step.ec) co_return TlsStep{step.ec, sent};
        if (step.next == TlsNext::Complete) continue;
        auto [ec] = co_await socket.async_wait(step.next, kTuple);
        if (ec) co_return TlsStep{ec, sent};
    }
    co_return TlsStep{{}, sent};
}

// The same for a buffered stream's step that asked for `wait`: the wait, then `step(taken)`
// (the step for what is left past the `taken` bytes it has taken since), until it is done.
// Type-erased: a lambda's type has no linkage, and these frames hold the step.
using StreamStep = std::function<TlsStep(std::size_t taken)>;

asio::awaitable<TlsStep> resume(BufferedTlsStream& stream, TlsNext wait, StreamStep step) {
    std::size_t taken = 0;
    while (wait != TlsNext::Complete) {
        auto [ec] = co_await stream.async_wait(wait, kTuple);
        if (ec) co_return TlsStep{ec, taken};
        const TlsStep r = step(taken);
        taken += r.bytes;
        if (r.ec) co_return TlsStep{r.ec, taken};
        wait = r.next;
    }
    co_return TlsStep{{}, taken};
}

asio::awaitable<TlsStep> drive(BufferedTlsStream& stream, StreamStep step) {
    const TlsStep first = step(0);
    if (first.ec) co_return first;
    const StreamStep rest_of = [&step, &first](std::size_t taken) { return step(first.bytes + taken); };
    TlsStep rest = co_await resume(stream, first.next, rest_of);
    rest.bytes += first.bytes;
    co_return rest;
}

// Both ends of one connection on a single-threaded io_context: each phase runs until
// nothing is left to do.
class TlsSocketPair : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new sim::TestPki(sim::TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        client_ctx_.add_certificate_authority(asio::buffer(pki_->ca.cert_pem()));
        client_ctx_.set_verify_mode(asio::ssl::verify_peer);
        server_ctx_.use_certificate_chain(asio::buffer(pki_->server.cert_pem));
        server_ctx_.use_private_key(asio::buffer(pki_->server.key_pem), asio::ssl::context::pem);
        connect();
    }

    // A fresh connection, handshake done.
    void connect() {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket a(io_);
        tcp::socket b(io_);
        ErrorCode connect_ec, accept_ec;
        a.async_connect(acceptor.local_endpoint(), [&](ErrorCode ec) { connect_ec = ec; });
        acceptor.async_accept(b, [&](ErrorCode ec) { accept_ec = ec; });
        run();
        ASSERT_FALSE(connect_ec) << connect_ec.message();
        ASSERT_FALSE(accept_ec) << accept_ec.message();
        client_.emplace(std::move(a), client_ctx_);
        server_.emplace(std::move(b), server_ctx_);
        ASSERT_EQ(SSL_set1_host(client_->native_handle(), "Velmora"), 1);

        std::optional<ErrorCode> client_hs, server_hs;
        client_->async_handshake(asio::ssl::stream_base::client, [&](ErrorCode ec) { client_hs = ec; });
        server_->async_handshake(asio::ssl::stream_base::server, [&](ErrorCode ec) { server_hs = ec; });
        run();
        ASSERT_TRUE(client_hs && server_hs);
        ASSERT_FALSE(*client_hs) << client_hs->message();
        ASSERT_FALSE(*server_hs) << server_hs->message();
    }

    void run() {
        io_.restart();
        io_.run();
    }

    // Runs the io_context until `op` has ended (and other work meanwhile): what it gave.
    template <class T>
    std::optional<T> complete(asio::awaitable<T> op) {
        std::optional<T> out;
        asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T r) {
            EXPECT_FALSE(e);
            out.emplace(std::move(r));
        });
        io_.restart();
        while (!out && io_.run_one() > 0) {
        }
        EXPECT_TRUE(out.has_value());
        return out;
    }

    // A read of the client's, driven to its end: what it gave.
    struct ReadResult {
        ErrorCode ec;
        std::string data;
    };
    ReadResult client_read(std::size_t room) {
        std::string buffer(room, '\0');
        const TlsStep step = complete(read_some(*client_, asio::buffer(buffer))).value_or(TlsStep{});
        return ReadResult{step.ec, buffer.substr(0, step.bytes)};
    }
    void server_write(const std::string& data) {
        const auto done = complete(write_all(*server_, asio::buffer(data)));
        ASSERT_TRUE(done.has_value());
        ASSERT_FALSE(done->ec) << done->ec.message();
        ASSERT_EQ(done->bytes, data.size());
    }

    // The server ends the stream as `end` says.
    void end_server_stream(const StreamEnd& end) {
        if (end.close_notify) {
            ASSERT_EQ(SSL_shutdown(server_->native_handle()), 0);
        }
        if (end.reset) {
            const ::linger abort_on_close{1, 0};
            ASSERT_EQ(::setsockopt(server_->next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                                   sizeof abort_on_close),
                      0);
        }
        server_->next_layer().close();
    }

    static sim::TestPki* pki_;
    asio::io_context io_;
    asio::ssl::context client_ctx_{asio::ssl::context::tls_client};
    asio::ssl::context server_ctx_{asio::ssl::context::tls_server};
    std::optional<TlsSocket> client_;
    std::optional<TlsSocket> server_;
};

sim::TestPki* TlsSocketPair::pki_ = nullptr;

TEST_F(TlsSocketPair, ReportsHowThePeerEndedTheStream) {
    for (const StreamEnd& c : stream_ends()) {
        SCOPED_TRACE(c.name);
        connect();
        if (!c.reset) {
            server_write("last words");
            EXPECT_EQ(client_read(64).data, "last words");
        }
        ASSERT_NO_FATAL_FAILURE(end_server_stream(c));
        const ReadResult end = client_read(64);
        EXPECT_EQ(end.ec, c.reported) << end.ec.message();
        EXPECT_EQ(end.data, "");
    }
}

// Read a piece at a time, the connection gives the same bytes and ends of the stream: what
// is left of a record comes at once from the step, a step with nothing there asks for input,
// and after close_notify the connection answers a step itself.
TEST_F(TlsSocketPair, AReadInPiecesGetsTheSameBytesAndEnds) {
    for (const StreamEnd& c : stream_ends()) {
        SCOPED_TRACE(c.name);
        connect();
        std::string room(64, '\0');
        EXPECT_EQ(client_->read(asio::buffer(room)), (TlsStep{{}, 0, TlsNext::ReadInput})) << "nothing has come yet";
        if (!c.reset) {
            server_write("last words");
            EXPECT_EQ(client_read(4).data, "last");
            const TlsStep rest = client_->read(asio::buffer(room));
            EXPECT_EQ(rest, (TlsStep{{}, 6, TlsNext::Complete})) << "the rest of the record waits in the connection";
            EXPECT_EQ(room.substr(0, rest.bytes), " words");
            EXPECT_EQ(client_->read(asio::buffer(room)).next, TlsNext::ReadInput);
        }
        ASSERT_NO_FATAL_FAILURE(end_server_stream(c));
        const ReadResult end = client_read(64);
        EXPECT_EQ(end.ec, c.reported) << end.ec.message();
        EXPECT_EQ(end.data, "");
        if (c.close_notify) {
            EXPECT_EQ(client_->read(asio::buffer(room)), (TlsStep{asio::error::eof}))
                << "after close_notify the connection answers itself";
        }
    }
}

// A cancelled wait for input ends with operation_aborted and leaves the stream usable: the
// next read gets what the peer sends afterwards.
TEST_F(TlsSocketPair, ACancelledWaitEndsAbortedAndLosesNothing) {
    // What the server sent after the handshake is taken first, so the wait finds nothing.
    server_write("before");
    EXPECT_EQ(client_read(16).data, "before");
    std::string room(16, '\0');
    ASSERT_EQ(client_->read(asio::buffer(room)).next, TlsNext::ReadInput);
    asio::cancellation_signal cancel;
    std::optional<ErrorCode> aborted;
    client_->async_wait(TlsNext::ReadInput, asio::bind_cancellation_slot(cancel.slot(), [&](ErrorCode ec) { aborted = ec; }));
    io_.restart();
    io_.poll();
    ASSERT_FALSE(aborted.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    run();
    ASSERT_TRUE(aborted.has_value());
    EXPECT_EQ(*aborted, asio::error::operation_aborted);

    server_write("after");
    EXPECT_EQ(client_read(16).data, "after");
}

// An entry that other work left on the thread's error queue is not the connection's: a read
// still waits for its bytes, and a record that fails reports its own reason, not the entry.
TEST_F(TlsSocketPair, AnEntryLeftOnTheThreadsErrorQueueIsNotTheConnectionsFailure) {
    // What X509_STORE_add_cert leaves behind for a certificate the store already has.
    const auto leave_entry = [] { ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE); };
    // An application data record whose tag cannot verify.
    std::vector<std::uint8_t> forged = {23, 3, 3, 0, 32};
    forged.resize(forged.size() + 32, 0x5a);

    // The record leaves from within the step, the forged one behind it. Once the server's
    // side holds nothing unacknowledged, both wait in the client's socket, and the client
    // takes them in one read.
    const std::string sent = "ab";
    EXPECT_EQ(server_->write(asio::buffer(sent)), (TlsStep{{}, sent.size()}));
    asio::write(server_->next_layer(), asio::buffer(forged));
    for (int unacknowledged = 1; unacknowledged != 0;) {
        ASSERT_EQ(::ioctl(server_->next_layer().native_handle(), TIOCOUTQ, &unacknowledged), 0);
    }

    // The first step finds no input yet and waits for the socket.
    leave_entry();
    const ReadResult first = client_read(1);
    EXPECT_FALSE(first.ec) << first.ec.message();
    EXPECT_EQ(first.data, "a");

    leave_entry();
    EXPECT_EQ(client_read(1).data, "b");

    // The forged record is already in the client's input: the first step fails on it.
    leave_entry();
    const ReadResult failed = client_read(64);
    EXPECT_EQ(failed.ec, openssl_code(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC)))
        << failed.ec.message();
    ERR_clear_error();
}

// Bytes behind close_notify end the stream short, also when the connection has already
// taken them from the socket's input along with the records before them.
TEST_F(TlsSocketPair, BytesBehindCloseNotifyEndTheStreamShort) {
    server_write("last words");
    ASSERT_EQ(SSL_shutdown(server_->native_handle()), 0);
    const std::vector<std::uint8_t> trailing = {23, 3, 3, 0, 8, 1, 2};
    asio::write(server_->next_layer(), asio::buffer(trailing));
    for (int unacknowledged = 1; unacknowledged != 0;) {
        ASSERT_EQ(::ioctl(server_->next_layer().native_handle(), TIOCOUTQ, &unacknowledged), 0);
    }

    EXPECT_EQ(client_read(64).data, "last words");
    const ReadResult end = client_read(64);
    EXPECT_EQ(end.ec, ssl_error::stream_truncated) << end.ec.message();
    EXPECT_EQ(end.data, "");
}

// Writes larger than the socket takes at once wait for room and arrive whole, in order.
TEST_F(TlsSocketPair, LargeWritesWaitForRoomAndArriveWhole) {
    const int small = 4096;
    ASSERT_EQ(::setsockopt(client_->next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<std::uint8_t> sent(1 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::vector<std::uint8_t> received(sent.size());
    std::optional<TlsStep> written, read;
    asio::co_spawn(io_, write_all(*client_, asio::buffer(sent)), [&](std::exception_ptr, TlsStep r) {
        written = r;
        if (r.ec) server_->next_layer().close();  // the read then ends too
    });
    asio::co_spawn(io_, read_exactly(*server_, asio::buffer(received)), [&](std::exception_ptr, TlsStep r) { read = r; });
    run();
    ASSERT_TRUE(written && read);
    EXPECT_FALSE(written->ec) << written->ec.message();
    EXPECT_FALSE(read->ec) << read->ec.message();
    EXPECT_EQ(written->bytes, sent.size());
    EXPECT_TRUE(received == sent);
}

// A write step sends what the socket takes now, inside the call; once the socket is full the
// step asks to wait, and after the wait the steps for what is left send it once, behind the
// rest, so the peer reads it all in order.
TEST_F(TlsSocketPair, AWriteStepSendsWhatTheSocketTakesAndTheRestAfterItsWait) {
    struct Case {
        const char* name;
        std::size_t size;
        bool all_at_once;
    };
    const Case cases[] = {
        {"a packet the socket takes whole", 300, true},
        {"more than the socket's room", 1 << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        const int small = 4096;
        ASSERT_EQ(::setsockopt(client_->next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        BufferedTlsStream stream(std::move(*client_), 56);
        client_.reset();
        std::vector<std::uint8_t> sent(c.size);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

        const TlsStep first = stream.write(sent);
        ASSERT_FALSE(first.ec) << first.ec.message();
        EXPECT_GT(first.bytes, 0U);
        EXPECT_EQ(first.bytes == sent.size(), c.all_at_once) << first.bytes;
        EXPECT_EQ(first.next == TlsNext::Complete, c.all_at_once);
        EXPECT_EQ(stream.pending_write(), 0U);

        std::optional<TlsStep> rest, read;
        if (first.next != TlsNext::Complete) {
            const auto rest_of = [&](std::size_t taken) { return stream.write(std::span(sent).subspan(first.bytes + taken)); };
            asio::co_spawn(io_, resume(stream, first.next, rest_of), [&](std::exception_ptr, TlsStep r) { rest = r; });
        }
        std::vector<std::uint8_t> received(sent.size());
        asio::co_spawn(io_, read_exactly(*server_, asio::buffer(received)), [&](std::exception_ptr, TlsStep r) { read = r; });
        run();
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->ec) << read->ec.message();
        if (first.next != TlsNext::Complete) {
            ASSERT_TRUE(rest.has_value());
            EXPECT_FALSE(rest->ec) << rest->ec.message();
            EXPECT_EQ(first.bytes + rest->bytes, sent.size());
        }
        EXPECT_TRUE(received == sent);
    }
}

// The buffered stream's steps in a row: what waits in the write buffer after each, and what
// the peer reads in the end (every byte once, in the order written).
TEST_F(TlsSocketPair, BufferedStreamStepsKeepTheOrderOfTheBytes) {
    enum class Op { Write, Flush, FlushStepOnly };
    struct Step {
        Op op;
        std::size_t size;     // of a write
        std::size_t pending;  // in the write buffer afterwards (after a flush step alone: some)
    };
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<Step> steps;
    };
    constexpr std::size_t kLarge = 1 << 20;
    const Case cases[] = {
        {"short writes wait in the buffer until the flush", 56, {{Op::Write, 10, 10}, {Op::Write, 20, 30}, {Op::Flush, 0, 0}}},
        {"a short write past the room sends the buffer first and waits alone",
         56,
         {{Op::Write, 50, 50}, {Op::Write, 10, 10}, {Op::Flush, 0, 0}}},
        {"a large write behind buffered bytes sends them first", 56, {{Op::Write, 10, 10}, {Op::Write, kLarge, 0}}},
        {"a flush that had to wait is sent whole before a write joins the buffer",
         2 * kLarge,
         {{Op::Write, kLarge, kLarge}, {Op::FlushStepOnly, 0, 0}, {Op::Write, 10, 10}, {Op::Flush, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        const int small = 4096;
        ASSERT_EQ(::setsockopt(client_->next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        BufferedTlsStream stream(std::move(*client_), c.capacity);
        client_.reset();
        std::vector<std::uint8_t> sent;
        for (const Step& s : c.steps) {
            for (std::size_t i = 0; i < s.size; ++i) sent.push_back(static_cast<std::uint8_t>(sent.size() * 7 + sent.size() / 251));
        }
        std::vector<std::uint8_t> received(sent.size());
        std::optional<TlsStep> read;
        asio::co_spawn(io_, read_exactly(*server_, asio::buffer(received)), [&](std::exception_ptr, TlsStep r) { read = r; });

        std::size_t offset = 0;
        for (const Step& s : c.steps) {
            if (s.op == Op::FlushStepOnly) {
                const TlsStep part = stream.flush();
                ASSERT_FALSE(part.ec) << part.ec.message();
                ASSERT_NE(part.next, TlsNext::Complete) << "the socket took the whole buffer at once";
                EXPECT_GT(stream.pending_write(), 0U);
                continue;
            } else if (s.op == Op::Flush) {
                const auto done = complete(drive(stream, [&](std::size_t) { return stream.flush(); }));
                ASSERT_TRUE(done.has_value());
                EXPECT_FALSE(done->ec) << done->ec.message();
            } else {
                const std::span<const std::uint8_t> data = std::span(sent).subspan(offset, s.size);
                const auto done = complete(drive(stream, [&](std::size_t taken) { return stream.write(data.subspan(taken)); }));
                ASSERT_TRUE(done.has_value());
                EXPECT_FALSE(done->ec) << done->ec.message();
                EXPECT_EQ(done->bytes, s.size);
                offset += s.size;
            }
            EXPECT_EQ(stream.pending_write(), s.pending);
        }
        run();
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->ec) << read->ec.message();
        EXPECT_TRUE(received == sent);
    }
}

}  // namespace tls_socket_test
}  // namespace velmora::tls
