#include "tls/tls_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/detail/throw_error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velmora::tls {

namespace asio = boost::asio;
using detail::Transport;

namespace {

Transport& transport_of(BIO* bio) { return *static_cast<Transport*>(BIO_get_data(bio)); }

// A record goes out in one send from inside the OpenSSL call. A failed send counts as
// sent: the operation reports the socket's error, and the connection is left as it would
// be behind a memory buffer whose bytes never reached the socket.
int transport_write(BIO* bio, const char* data, int length) {
    Transport& t = transport_of(bio);
    BIO_clear_retry_flags(bio);
    if (t.error) return length;
    for (;;) {
        const ssize_t n = ::send(t.fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
            return -1;
        }
        t.error = ErrorCode(errno, asio::error::get_system_category());
        return length;
    }
}

// Serves what the socket's last read brought; when it is used up the connection waits
// for the operation to read more (an end or a failure of the socket is the operation's
// to report, the connection never sees one).
int transport_read(BIO* bio, char* out, int length) {
    Transport& t = transport_of(bio);
    BIO_clear_retry_flags(bio);
    const std::size_t have = t.input_end - t.input_begin;
    if (have == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const std::size_t n = std::min(have, static_cast<std::size_t>(length));
    std::memcpy(out, t.input.data() + t.input_begin, n);
    t.input_begin += n;
    return static_cast<int>(n);
}

long transport_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return static_cast<long>(transport_of(bio).input_end - transport_of(bio).input_begin);
        default:
            return 0;
    }
}

const BIO_METHOD* transport_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora socket transport");
        if (m != nullptr) {
            BIO_meth_set_write(m, transport_write);
            BIO_meth_set_read(m, transport_read);
            BIO_meth_set_ctrl(m, transport_ctrl);
        }
        return m;
    }();
    return method;
}

[[noreturn]] void throw_openssl_failure() {
    const ErrorCode ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    asio::detail::throw_error(ec, "engine");
    __builtin_unreachable();
}

int connect_call(SSL* ssl, void*, int) { return SSL_connect(ssl); }
int accept_call(SSL* ssl, void*, int) { return SSL_accept(ssl); }
int read_call(SSL* ssl, void* data, int length) { return SSL_read(ssl, data, length); }
int write_call(SSL* ssl, void* data, int length) { return SSL_write(ssl, data, length); }

int clamp_length(std::size_t n) { return n < INT_MAX ? static_cast<int>(n) : INT_MAX; }

}  // namespace

namespace detail {

TlsStep decide_step(int result, int ssl_error, unsigned long first_error, const ErrorCode& transport_error) noexcept {
    if (ssl_error == SSL_ERROR_SSL) return {ErrorCode(static_cast<int>(first_error), asio::error::get_ssl_category())};
    if (ssl_error == SSL_ERROR_SYSCALL) {
        if (first_error == 0) return {asio::ssl::error::unspecified_system_error};
        return {ErrorCode(static_cast<int>(first_error), asio::error::get_ssl_category())};
    }
    if (transport_error) return {transport_error};
    const std::size_t bytes = result > 0 ? static_cast<std::size_t>(result) : 0;
    switch (ssl_error) {
        case SSL_ERROR_WANT_WRITE:
            return {{}, bytes, TlsNext::AwaitWritable};
        case SSL_ERROR_WANT_READ:
            return {{}, bytes, TlsNext::ReadInput};
        case SSL_ERROR_ZERO_RETURN:
            return {asio::error::eof};
        case SSL_ERROR_NONE:
            return {{}, bytes};
        default:
            return {asio::ssl::error::unexpected_result};
    }
}

ErrorCode end_of_stream_error(const ErrorCode& ec, bool unread_input, bool received_shutdown) noexcept {
    if (ec != asio::error::eof) return ec;
    if (unread_input || !received_shutdown) return asio::ssl::error::stream_truncated;
    return ec;
}

}  // namespace detail

SSL* TlsSocket::make_ssl(SSL_CTX* context, Transport* transport) {
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) throw_openssl_failure();
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record is taken from the input in one read rather than its header and then its body:
    // what follows it waits in the connection, which awaits_input and finish count.
    SSL_set_read_ahead(ssl, 1);
    BIO* bio = transport_method() != nullptr ? BIO_new(transport_method()) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        throw_openssl_failure();
    }
    BIO_set_data(bio, transport);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

TlsSocket::TlsSocket(TlsSocket&& other) noexcept
    : socket_(std::move(other.socket_)),
      transport_(std::move(other.transport_)),
      ssl_(std::exchange(other.ssl_, nullptr)) {}

TlsSocket& TlsSocket::operator=(TlsSocket&& other) noexcept {
    if (this != &other) {
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = std::exchange(other.ssl_, nullptr);
        transport_ = std::move(other.transport_);
        socket_ = std::move(other.socket_);
    }
    return *this;
}

TlsSocket::~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsStep TlsSocket::perform(int (*call)(SSL*, void*, int), void* data, int length) {
    Transport& t = *transport_;
    t.fd = socket_.native_handle();
    t.error = {};
    // Only a queue that holds something needs clearing for SSL_get_error to read this call's
    // outcome: an entry left by earlier work on this thread would pass for this call's failure.
    // ERR_set_mark answers whether it holds anything for less than a peek (it does not look
    // at the entries); the mark it puts on one that does goes with the clear.
    if (ERR_set_mark() != 0) ERR_clear_error();
    const int result = call(ssl_, data, length);
    const int ssl_error = SSL_get_error(ssl_, result);
    // The queue holds this call's failure only when SSL_get_error answers one of these two.
    const bool queued = ssl_error == SSL_ERROR_SSL || ssl_error == SSL_ERROR_SYSCALL;
    const unsigned long first_error = queued ? ERR_get_error() : 0;
    return detail::decide_step(result, ssl_error, first_error, t.error);
}

TlsStep TlsSocket::handshake_step(handshake_type type) {
    return perform(type == asio::ssl::stream_base::client ? connect_call : accept_call, nullptr, 0);
}

TlsStep TlsSocket::read(asio::mutable_buffer data) {
    if (data.size() == 0) return {};
    // The read after each answer waits for the next without a call into OpenSSL first.
    if (awaits_input()) return {{}, 0, TlsNext::ReadInput};
    return settled(perform(read_call, data.data(), clamp_length(data.size())));
}

bool TlsSocket::awaits_input() const noexcept {
    const Transport& t = *transport_;
    return t.input_begin == t.input_end && SSL_has_pending(ssl_) == 0 && SSL_is_init_finished(ssl_) == 1 &&
           (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0;
}

TlsStep TlsSocket::write(asio::const_buffer data) {
    if (data.size() == 0) return {};
    return settled(perform(write_call, const_cast<void*>(data.data()), clamp_length(data.size())));
}

TlsStep TlsSocket::settled(TlsStep r) noexcept {
    // A step that succeeded has no end of the stream to tell apart.
    if (r.next == TlsNext::Complete && r.ec) {
        r.ec = finish(r.ec);
        if (r.ec) r.bytes = 0;
    }
    return r;
}

ErrorCode TlsSocket::finish(const ErrorCode& ec) noexcept {
    if (ec != asio::error::eof) return ec;
    const bool unread = transport_->input_begin != transport_->input_end || SSL_has_pending(ssl_) != 0;
    return detail::end_of_stream_error(ec, unread, (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0);
}

}  // namespace velmora::tls
