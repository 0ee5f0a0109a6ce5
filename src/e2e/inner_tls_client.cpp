/*
 * Builds a TLS 1.2 client context and runs the inner handshake over memory buffers, leaving the
 * caller to carry the bytes. build_e2e_connector loads the trust anchors and the client credential
 * and installs the verification callback, which finds its relaxation flags through the context's
 * extra data. InnerTlsHandshake::start makes a session from that context, advance() and feed()
 * then alternate until a step reports completion, and finish() turns the session into the
 * E2eConnector that keeps the record layer and the numbers. OpenSSL reports through a per-thread
 * error queue, so the places where it is cleared and drained are part of the logic.
 */
#include "e2e/inner_tls_client.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "e2e/log_targets.hpp"
#include "platform/file_read.hpp"
#include "platform/log.hpp"
#include "tls/client_identity.hpp"
#include "tls/openssl_error_queue.hpp"
#include "tls/openssl_ptr.hpp"
#include "utils/format.hpp"

namespace velmora::e2e {

using platform::LogLevel;

namespace {

using core::Field;
using K = OpensslConnectorErrorKind;

// AEAD suites of TLS 1.2 with forward secrecy: the record layer keeps its own numbers,
// which only these suites allow.
constexpr const char* kCipherList =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL:!PSK:!SRP:!aDSS";
// The library's default groups without the hybrid post-quantum ones; libraries that do
// not know these names keep their own defaults.
constexpr const char* kGroups = "DEFAULT:-SecP256r1MLKEM768:-X25519MLKEM768:-SecP384r1MLKEM1024";
constexpr std::string_view kEncryptedKeyLog = "Fail to read the pem file. Reason: pem file is encrypted";

// Empties the thread's error queue into text, so call it once per failure and keep the result: a
// second call finds nothing of the first.
std::string reasons() { return tls::OpensslErrorQueue::drain().display(); }

OpensslConnectorError internal(std::string text) {
    return OpensslConnectorError(K::Internal, {Field::text(std::move(text))});
}

// TLS1_2_VERSION is 0x0303, so its field reads "SslVersion(771)".
Field version_field(int version) {
    const std::string v = fmt::format("SslVersion({})", version);
    return Field::rendered(v, v);
}

// The relaxations, reached from the context through its extra data.
int relaxations_index() {
    // The static is initialised once, even with several threads, so all contexts share one index.
    // An index per context would leave the verification callback looking in the wrong slot.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The context stores the bare pointer and frees nothing, so it must point at storage that outlives
// the context, hence the static table. The table's order must match the index: with the
// basic-constraints flag alone it is 2 + 0 = 2, the entry {true, false}.
const CertificateRelaxations* relaxation_slot(CertificateRelaxations r) {
    static const std::array<CertificateRelaxations, 4> kAll{{{false, false}, {false, true}, {true, false}, {true, true}}};
    return &kAll[(r.disable_basic_constraints_validation ? 2 : 0) + (r.disable_ca_key_size_validation ? 1 : 0)];
}

// Every certificate of a PEM text, in order; running out of PEM blocks is the end.
std::expected<std::vector<tls::X509Ptr>, std::string> read_certificates(std::string_view pem) {
    std::vector<tls::X509Ptr> out;
    // The BIO reads the caller's text in place without copying it, so the text must stay alive
    // until the loop is done.
    tls::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::unexpected(reasons());
    // An error left from earlier work would otherwise be taken for this loop's by the peek after
    // it.
    ERR_clear_error();
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        out.emplace_back(cert);
    }
    // A null certificate means either the end or a broken block, and the queue tells which. With
    // two good blocks, the third read leaves PEM_R_NO_START_LINE and both are returned. A damaged
    // second block leaves another error, and the first certificate is dropped with it. Text with
    // no certificate gives an empty vector, not an error.
    const unsigned long err = ERR_peek_last_error();
    if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
        return std::unexpected(reasons());
    }
    ERR_clear_error();
    return out;
}

// A CA file is a few certificates; far larger is not one.
constexpr std::size_t kMaxCaFileSize = std::size_t{1} << 20;

// The whole CA file: a regular file within the bound, so a FIFO or a device named by
// the configuration neither blocks the connection nor fills memory. On failure, why.
std::expected<std::string, std::string> read_ca_file(const std::string& path) {
    using Kind = platform::FileReadError::Kind;
    auto read = platform::read_regular_file<std::string>(AT_FDCWD, path, {.max_size = kMaxCaFileSize});
    if (read) return std::move(*read);
    switch (read.error().kind) {
        case Kind::Os: return std::unexpected(std::string(std::strerror(read.error().os_error)));
        case Kind::NulInPath: return std::unexpected(std::string("its path contains a NUL byte"));
        case Kind::Directory:
        case Kind::NotRegular: return std::unexpected(std::string("it is not a regular file"));
        case Kind::RefusedMode: break;
        case Kind::TooLarge: return std::unexpected(fmt::format("it is larger than {} bytes", kMaxCaFileSize));
    }
    return std::unexpected(std::string(std::strerror(read.error().os_error)));
}

// Resetting the stored error matters as much as returning true: it would otherwise remain as the
// result of the verification although the chain was let through.
bool accept(X509_STORE_CTX* store) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return true;
}

// Replaces whatever error was recorded, so the handshake fails with an application verification
// error rather than OpenSSL's own finding.
bool reject(X509_STORE_CTX* store) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return false;
}

// Leaves OpenSSL's verdict and its recorded error as they are, adding just the log line.
bool pass_through(bool preverify, int error, int depth) {
    platform::log(LogLevel::err, kOpensslConnectorLogTarget,
                  "Certificate verification error with error code {} and depth {}: {}", error, depth,
                  X509_verify_cert_error_string(error));
    return preverify;
}

}  // namespace

// OpenSSL calls this, through the callback below, as it walks the chain and for problems it meets;
// the result says whether to go on. Expiry and SHA-1 signatures on CA certificates are let through
// whatever the relaxations say. The flags are consulted afterwards, and what none of these cases
// takes keeps OpenSSL's verdict.
bool verify_cluster_certificate_with(CertificateRelaxations relaxations, bool preverify, X509_STORE_CTX* store) {
    const int depth = X509_STORE_CTX_get_error_depth(store);
    platform::log(LogLevel::debug, kOpensslConnectorLogTarget,
                  "Certificate verification callback with verify result from OpenSSL: {}, at depth: {}", preverify,
                  depth);
    if (X509_STORE_CTX_get_current_cert(store) == nullptr) {
        platform::log(LogLevel::err, kOpensslConnectorLogTarget,
                      "UX000: HSM failed to provide a certificate for validation");
        return reject(store);
    }
    const int error = X509_STORE_CTX_get_error(store);
    switch (error) {
        case X509_V_OK:
            return preverify;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            platform::log(LogLevel::debug, kOpensslConnectorLogTarget, "Cluster certificate has expired. Ignoring.");
            return accept(store);
        case X509_V_ERR_CA_MD_TOO_WEAK: {
            platform::log(LogLevel::debug, kOpensslConnectorLogTarget,
                          "Openssl found weak cluster certificate during certificate verification");
            X509* cert = X509_STORE_CTX_get_current_cert(store);
            if (cert == nullptr) {
                platform::log(LogLevel::err, kOpensslConnectorLogTarget,
                              "UX000: HSM failed to provide a certificate for validation");
                return reject(store);
            }
            const int sig_nid = X509_get_signature_nid(cert);
            const char* name = OBJ_nid2ln(sig_nid);
            platform::log(LogLevel::debug, kOpensslConnectorLogTarget, "Cluster certificate's algorithm is {}",
                          name != nullptr ? name : "unknown");
            int digest = NID_undef;
            int pkey = NID_undef;
            // Splits the signature algorithm into digest and key type: sha1WithRSAEncryption gives
            // NID_sha1 and is accepted below, while md5WithRSAEncryption gives NID_md5 and keeps
            // OpenSSL's refusal.
            if (OBJ_find_sigid_algs(sig_nid, &digest, &pkey) != 1) {
                platform::log(LogLevel::err, kOpensslConnectorLogTarget,
                              "UX000: HSM failed to provide a certificate with valid signature_algorithms");
                return reject(store);
            }
            const char* digest_name = OBJ_nid2ln(digest);
            if (digest == NID_sha1) {
                platform::log(LogLevel::debug, kOpensslConnectorLogTarget,
                              "Allowing the use of weak cluster certificate using algorithm {}", digest_name);
                return accept(store);
            }
            platform::log(LogLevel::debug, kOpensslConnectorLogTarget,
                          "Not allowing the use of weak cluster certificate using algorithm {}",
                          digest_name != nullptr ? digest_name : "unknown");
            return pass_through(preverify, error, depth);
        }
        default:
            break;
    }
    if (relaxations.disable_basic_constraints_validation) {
        if (error == X509_V_ERR_INVALID_PURPOSE) {
            platform::log(LogLevel::debug, kOpensslConnectorLogTarget, "Unsuitable certificate purpose. Ignoring.");
            return accept(store);
        }
        if (error == X509_V_ERR_INVALID_CA) {
            platform::log(LogLevel::debug, kOpensslConnectorLogTarget, "Invalid CA certificate. Ignoring.");
            return accept(store);
        }
    }
    // Depth 0 is the server's own certificate, so the flag covers the certificates above it: a
    // small key at depth 1 passes, one at depth 0 does not.
    if (relaxations.disable_ca_key_size_validation && error == X509_V_ERR_CA_KEY_TOO_SMALL && depth != 0) {
        platform::log(LogLevel::debug, kOpensslConnectorLogTarget,
                      "CA certificate at depth {} failed OpenSSL minimum key size check. Ignoring.", depth);
        return accept(store);
    }
    return pass_through(preverify, error, depth);
}

int verify_cluster_certificate(int preverify, X509_STORE_CTX* store) {
    CertificateRelaxations relaxations;
    // The callback's signature has no room for user data, so the way to the flags goes from the
    // store context to the session and from there to its context. If a link is missing, the
    // default-constructed relaxations apply.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
        if (const auto* r = static_cast<const CertificateRelaxations*>(
                SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), relaxations_index()))) {
            relaxations = *r;
        }
    }
    return verify_cluster_certificate_with(relaxations, preverify != 0, store) ? 1 : 0;
}

std::expected<void, OpensslConnectorError> add_client_credential(SSL_CTX* ctx, const E2eClientCredential& credential) {
    auto chain = read_certificates(credential.certificate_chain_pem);
    if (!chain) return std::unexpected(internal(chain.error()));
    if (!chain->empty()) {
        // The first certificate in the PEM text must be the client's own; those after it are sent
        // as its chain.
        if (SSL_CTX_use_certificate(ctx, (*chain)[0].get()) != 1) return std::unexpected(internal(reasons()));
        platform::log(LogLevel::trace, kOpensslConnectorLogTarget,
                      "Client certificate for mTLS is added successfully.");
        for (std::size_t i = 1; i < chain->size(); ++i) {
            // The context takes ownership of an extra chain certificate.
            if (SSL_CTX_add_extra_chain_cert(ctx, (*chain)[i].get()) != 1) return std::unexpected(internal(reasons()));
            // Given up only after the add succeeded; on failure the vector still owns the
            // certificate and frees it.
            static_cast<void>((*chain)[i].release());
            platform::log(LogLevel::trace, kOpensslConnectorLogTarget,
                          "Extra client certificate chain for mTLS is added successfully.");
        }
    }
    // The key the credential shares with every other context presenting it.
    const std::shared_ptr<const tls::ClientKey> key =
        credential.key ? credential.key : tls::ClientKey::decode(credential.private_key_pem);
    // A failed decode still yields an object, with a null key and the reason in failure(), so the
    // key is what has to be tested.
    if (key->key() == nullptr) {
        if (key->failure().encrypted) platform::log(LogLevel::err, kOpensslConnectorLogTarget, "{}", kEncryptedKeyLog);
        return std::unexpected(internal(key->failure().reasons));
    }
    // Comes after the certificate on purpose: OpenSSL then checks that the two belong together and
    // reports a mismatch here.
    if (SSL_CTX_use_PrivateKey(ctx, key->key()) != 1) return std::unexpected(internal(reasons()));
    platform::log(LogLevel::trace, kOpensslConnectorLogTarget, "Client private key for mTLS is added successfully.");
    return {};
}

std::expected<SslCtxPtr, OpensslConnectorError> build_e2e_connector(
    const std::string& ca_file, CertificateRelaxations relaxations,
    const std::optional<E2eClientCredential>& credential) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::unexpected(internal(reasons()));
    // Record buffers the session gives back (SSL_MODE_RELEASE_BUFFERS) are wiped first.
    SSL_CTX_set_options(ctx.get(), (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_CLEANSE_PLAINTEXT);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                    SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1) return std::unexpected(internal(reasons()));

    // TLS 1.2 exactly: the explicit record numbering relies on its record layer.
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return std::unexpected(OpensslConnectorError(K::MinTlsVersion, {version_field(TLS1_2_VERSION), Field::text(reasons())}));
    }
    if (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return std::unexpected(OpensslConnectorError(K::MaxTlsVersion, {version_field(TLS1_2_VERSION), Field::text(reasons())}));
    }
    if (SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1) {
        // A refused list is no failure, but draining the queue is still needed, or this error
        // would show up in the reasons of a later one.
        const std::string why = reasons();
        platform::log(LogLevel::debug, kOpensslConnectorLogTarget,
                      "Key-exchange group list refused by the TLS library, keeping its defaults: {}", why);
    }

    auto pem = read_ca_file(ca_file);
    if (!pem) {
        // The error that reaches the caller names only the path: the reason is told here.
        platform::log(LogLevel::err, kOpensslConnectorLogTarget, "HSM CA file {} cannot be used: {}", utils::debug_str(ca_file),
                      pem.error());
        return std::unexpected(OpensslConnectorError(K::CertFile, {Field::text(ca_file), Field::text(pem.error())}));
    }
    auto anchors = read_certificates(*pem);
    if (!anchors) {
        return std::unexpected(OpensslConnectorError(K::CertFile, {Field::text(ca_file), Field::text(anchors.error())}));
    }
    // Until the context takes it over, the store is a bare pointer, so a failure in the loop has
    // to free it by hand. Adding a certificate takes a reference of its own, which lets the vector
    // release its copies afterwards.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return std::unexpected(internal(reasons()));
    for (const auto& cert : *anchors) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            X509_STORE_free(store);
            return std::unexpected(internal(reasons()));
        }
        platform::log(LogLevel::trace, kOpensslConnectorLogTarget,
                      "Added new trust anchor from chain into certificate store builder");
    }
    SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns the store now

    // The const is cast away just to fit OpenSSL's signature; the callback reads the entry back as
    // const, and it must stay unmodified because contexts share it.
    SSL_CTX_set_ex_data(ctx.get(), relaxations_index(), const_cast<CertificateRelaxations*>(relaxation_slot(relaxations)));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, verify_cluster_certificate);
    // Lets the handshake go on with a server that does not announce secure renegotiation.
    SSL_CTX_set_options(ctx.get(), SSL_OP_LEGACY_SERVER_CONNECT);
    if (credential) {
        if (auto added = add_client_credential(ctx.get(), *credential); !added) return std::unexpected(added.error());
    }
    platform::log(LogLevel::trace, kOpensslConnectorLogTarget, "SslConnector built successfully.");
    return ctx;
}

// ---- E2eConnector ----

std::uint64_t E2eConnector::get_write_sequence_number() const { return next_write_; }

// With next_write_ at 5 the caller gets 5 and 6 is left for the next. A number is used up even if
// sealing or sending then fails, which leaves a gap instead of two records under one number. There
// is no lock here: calls must be serialised by the owner.
std::uint64_t E2eConnector::take_write_sequence_number() {
    const std::uint64_t n = next_write_++;
    platform::log(LogLevel::trace, kE2eConnectorLogTarget, "Received write sequence number as: {}", n);
    return n;
}

// Passing reserves nothing: another answer with the same number may be accepted in between, so the
// result of set_read_sequence_number is the one that counts.
std::expected<void, SequenceWindowError> E2eConnector::check_read_sequence_number(std::uint64_t sequence) const {
    return window_.check(sequence);
}

std::expected<void, SequenceWindowError> E2eConnector::set_read_sequence_number(std::uint64_t sequence) {
    if (auto accepted = window_.accept(sequence); !accepted) return accepted;
    platform::log(LogLevel::trace, kE2eConnectorLogTarget, "Setting sequence number to {}", sequence);
    return {};
}

// ---- InnerTlsHandshake ----

std::expected<InnerTlsHandshake, OpensslConnectorError> InnerTlsHandshake::start(SslCtxPtr ctx) {
    platform::log(LogLevel::trace, kNegotiateLogTarget, "Start E2E negotiation using openssl connector");
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) return std::unexpected(internal(reasons()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
        // One of the two may have been created; BIO_free takes a null pointer, so both can be
        // passed without a test.
        BIO_free(in);
        BIO_free(out);
        return std::unexpected(internal(reasons()));
    }
    // Reads from an empty buffer ask for more instead of reporting the end.
    BIO_set_mem_eof_return(in, -1);
    // The session owns both buffers from here on. The pointers kept in the handshake object are
    // borrowed and must not be freed or used after the session is gone.
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    return InnerTlsHandshake(std::move(ctx), std::move(ssl), in, out);
}

// Runs the handshake as far as the bytes fed so far allow. In a full TLS 1.2 handshake the first
// call yields the ClientHello, the second, after the server's flight, yields the key exchange and
// Finished, and the third, after the server's Finished, reports completion.
std::expected<InnerTlsHandshake::Progress, OpensslConnectorError> InnerTlsHandshake::advance() {
    if (started_)
        platform::log(LogLevel::trace, kNegotiateLogTarget, "Continuing E2E Handshake with openssl connector");
    started_ = true;
    // SSL_get_error also looks at the thread's queue, so a stale entry could turn a plain wait for
    // more bytes into a failure.
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    Progress progress;
    // The output is collected before the result is judged, because a handshake waiting for the
    // server has usually just written the flight the server needs.
    const auto pending = static_cast<std::size_t>(BIO_ctrl_pending(out_));
    progress.flight.resize(pending);
    if (pending != 0 && BIO_read(out_, progress.flight.data(), static_cast<int>(pending)) != static_cast<int>(pending)) {
        return std::unexpected(internal(reasons()));
    }
    if (r == 1) {
        progress.complete = true;
        platform::log(LogLevel::trace, kNegotiateLogTarget, "E2E Negotiation Complete");
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
        platform::log(LogLevel::trace, kNegotiateLogTarget,
                      "Successfully negotiated inner TLS (E2E) connection: version={}, cipher={}",
                      SSL_get_version(ssl_.get()), cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "unknown");
        return progress;
    }
    // Waiting is the normal outcome between flights: the caller sends the flight, feeds the reply
    // and calls again.
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        platform::log(LogLevel::trace, kNegotiateLogTarget, "E2E Handshake still in progress. WouldBlock");
        platform::log(LogLevel::trace, kNegotiateLogTarget, "E2E Negotiation pending");
        return progress;
    }
    const std::string why = reasons();
    platform::log(LogLevel::trace, kNegotiateLogTarget, "E2E Handshake error. Error: {}", why);
    return std::unexpected(internal(why));
}

// The bytes just wait in the input buffer until the next advance() reads them. A short write
// counts as failure, and the length must fit in an int.
bool InnerTlsHandshake::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    return BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// Call it once advance() has reported completion, since nothing here checks that: the record layer
// is derived from the finished session, in the client's role.
std::expected<E2eConnector, OpensslConnectorError> InnerTlsHandshake::finish() {
    auto records = RecordLayer::from_session(ssl_.get(), RecordRole::Client);
    if (!records) return std::unexpected(internal(records.error().display()));
    return E2eConnector(std::move(*records));
}

}  // namespace velmora::e2e
