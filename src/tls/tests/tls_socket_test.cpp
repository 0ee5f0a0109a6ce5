#include "tls/tls_socket.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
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
using detail::TlsNext;
using detail::TlsStep;
using tcp = asio::ip::tcp;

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

    // The server's bytes, then a read of the client's: what it gave.
    struct ReadResult {
        ErrorCode ec;
        std::string data;
    };
    ReadResult client_read(std::size_t room) {
        std::optional<ReadResult> got;
        auto buffer = std::make_shared<std::string>(room, '\0');
        client_->async_read_some(asio::buffer(*buffer), [&, buffer](ErrorCode ec, std::size_t n) {
            got = ReadResult{ec, buffer->substr(0, n)};
        });
        run();
        EXPECT_TRUE(got.has_value());
        return got.value_or(ReadResult{});
    }
    // The same read taken apart, as the dispatcher's reader drives it: the socket's read
    // while the connection awaits input, then a call into the connection.
    ReadResult client_driven_read(std::size_t room) {
        std::string buffer(room, '\0');
        for (;;) {
            if (!client_->awaits_input()) {
                const TlsStep step = client_->read_now(asio::buffer(buffer));
                if (step.next == TlsNext::Complete) return ReadResult{step.ec, buffer.substr(0, step.bytes)};
                EXPECT_EQ(step.next, TlsNext::ReadInput);
                if (step.next != TlsNext::ReadInput) return {};
            }
            std::optional<std::pair<ErrorCode, std::size_t>> input;
            client_->async_read_input([&](ErrorCode ec, std::size_t n) { input.emplace(ec, n); });
            run();
            EXPECT_TRUE(input.has_value());
            if (!input) return {};
            if (input->first) return ReadResult{client_->read_failed(input->first), ""};
            client_->input_arrived(input->second);
        }
    }
    void server_write(const std::string& data) {
        std::optional<ErrorCode> done;
        asio::async_write(*server_, asio::buffer(data), [&](ErrorCode ec, std::size_t) { done = ec; });
        run();
        ASSERT_TRUE(done.has_value());
        ASSERT_FALSE(*done) << done->message();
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

// The reader's way of reading, a piece at a time, gets the bytes and the ends of the
// stream that the operation gets.
TEST_F(TlsSocketPair, AReadDrivenPieceByPieceEndsAsTheOperationDoes) {
    for (const StreamEnd& c : stream_ends()) {
        SCOPED_TRACE(c.name);
        connect();
        EXPECT_TRUE(client_->awaits_input());
        if (!c.reset) {
            server_write("last words");
            EXPECT_EQ(client_driven_read(4).data, "last");
            EXPECT_FALSE(client_->awaits_input()) << "the rest of the record waits in the connection";
            EXPECT_EQ(client_driven_read(64).data, " words");
            EXPECT_TRUE(client_->awaits_input());
        }
        ASSERT_NO_FATAL_FAILURE(end_server_stream(c));
        const ReadResult end = client_driven_read(64);
        EXPECT_EQ(end.ec, c.reported) << end.ec.message();
        EXPECT_EQ(end.data, "");
        if (c.close_notify) {
            EXPECT_FALSE(client_->awaits_input()) << "after close_notify the connection answers itself";
        }
    }
}

// A read that finds its bytes already in the connection still completes through the
// io_context, never inside the call that starts it.
TEST_F(TlsSocketPair, AReadAnsweredAtOnceCompletesOutsideTheStartingCall) {
    server_write("ab");
    EXPECT_EQ(client_read(1).data, "a");
    std::optional<ReadResult> got;
    char byte = 0;
    client_->async_read_some(asio::buffer(&byte, 1), [&](ErrorCode ec, std::size_t n) {
        got = ReadResult{ec, std::string(&byte, n)};
    });
    EXPECT_FALSE(got.has_value());
    run();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->ec);
    EXPECT_EQ(got->data, "b");
}

// A cancelled read ends with operation_aborted and leaves the stream usable: the next
// read gets what the peer sends afterwards.
TEST_F(TlsSocketPair, ACancelledReadEndsAbortedAndLosesNothing) {
    asio::cancellation_signal cancel;
    std::optional<ReadResult> aborted;
    std::string room(16, '\0');
    client_->async_read_some(asio::buffer(room), asio::bind_cancellation_slot(cancel.slot(), [&](ErrorCode ec, std::size_t n) {
                                 aborted = ReadResult{ec, room.substr(0, n)};
                             }));
    io_.restart();
    io_.poll();
    ASSERT_FALSE(aborted.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    run();
    ASSERT_TRUE(aborted.has_value());
    EXPECT_EQ(aborted->ec, asio::error::operation_aborted);
    EXPECT_EQ(aborted->data, "");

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

    // The record leaves from within the call, the forged one behind it. Once the server's
    // side holds nothing unacknowledged, both wait in the client's socket, and the client
    // takes them in one read.
    const std::string sent = "ab";
    std::optional<ErrorCode> written;
    asio::async_write(*server_, asio::buffer(sent), [&](ErrorCode ec, std::size_t) { written = ec; });
    asio::write(server_->next_layer(), asio::buffer(forged));
    for (int unacknowledged = 1; unacknowledged != 0;) {
        ASSERT_EQ(::ioctl(server_->next_layer().native_handle(), TIOCOUTQ, &unacknowledged), 0);
    }

    // The call that starts the read finds no input yet and waits for the socket.
    leave_entry();
    std::optional<ReadResult> first;
    char byte = 0;
    client_->async_read_some(asio::buffer(&byte, 1), [&](ErrorCode ec, std::size_t n) {
        first = ReadResult{ec, std::string(&byte, n)};
    });
    run();
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(*written) << written->message();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->ec) << first->ec.message();
    EXPECT_EQ(first->data, "a");

    leave_entry();
    EXPECT_EQ(client_read(1).data, "b");

    // The forged record is already in the client's input: the call that starts this read fails on it.
    leave_entry();
    const ReadResult failed = client_read(64);
    EXPECT_EQ(failed.ec, openssl_code(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC)))
        << failed.ec.message();
    ERR_clear_error();
}

// Writes larger than the socket takes at once wait for room and arrive whole, in order.
TEST_F(TlsSocketPair, LargeWritesWaitForRoomAndArriveWhole) {
    const int small = 4096;
    ASSERT_EQ(::setsockopt(client_->next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<std::uint8_t> sent(1 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::vector<std::uint8_t> received(sent.size());
    std::optional<ErrorCode> write_ec, read_ec;
    std::size_t written = 0;
    asio::async_write(*client_, asio::buffer(sent), [&](ErrorCode ec, std::size_t n) {
        write_ec = ec;
        written = n;
        if (ec) server_->next_layer().close();  // the read then ends too
    });
    asio::async_read(*server_, asio::buffer(received), [&](ErrorCode ec, std::size_t) { read_ec = ec; });
    run();
    ASSERT_TRUE(write_ec && read_ec);
    EXPECT_FALSE(*write_ec) << write_ec->message();
    EXPECT_FALSE(*read_ec) << read_ec->message();
    EXPECT_EQ(written, sent.size());
    EXPECT_TRUE(received == sent);
}

// The writer's short cut: what the socket takes now is written inside the call, with no
// completion to wait for; once the socket is full the call stops without an error, and an
// asynchronous write of what is left sends it after the rest, so the peer reads it all in
// order.
TEST_F(TlsSocketPair, AWriteMadeAtOnceSendsWhatTheSocketTakesAndLeavesTheRest) {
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

        const auto [ec, at_once] = stream.try_write(sent);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_GT(at_once, 0U);
        EXPECT_EQ(at_once == sent.size(), c.all_at_once) << at_once;
        EXPECT_EQ(stream.pending_write(), 0U);

        std::optional<ErrorCode> rest_ec, read_ec;
        std::size_t rest = 0;
        if (at_once < sent.size()) {
            asio::co_spawn(io_, stream.async_write(std::span(sent).subspan(at_once)),
                           [&](std::exception_ptr, std::tuple<ErrorCode, std::size_t> done) {
                               std::tie(rest_ec, rest) = done;
                           });
        }
        std::vector<std::uint8_t> received(sent.size());
        asio::async_read(*server_, asio::buffer(received), [&](ErrorCode e, std::size_t) { read_ec = e; });
        run();
        ASSERT_TRUE(read_ec.has_value());
        EXPECT_FALSE(*read_ec) << read_ec->message();
        if (at_once < sent.size()) {
            ASSERT_TRUE(rest_ec.has_value());
            EXPECT_FALSE(*rest_ec) << rest_ec->message();
            EXPECT_EQ(at_once + rest, sent.size());
        }
        EXPECT_TRUE(received == sent);
    }
}

}  // namespace tls_socket_test
}  // namespace velmora::tls
