/*
 * Pins down the texts and the retry answers of the connection errors on three levels: certificate
 * file and client identity errors, the error of one connection attempt, and the connect step's
 * error that can wrap an attempt's error. The errors are built by hand and no connection is
 * opened. A wrapped attempt decides whether the connect step counts the failure and may be
 * retried, so the expectations of the last test build on those of the one before it.
 */
#include "tls/server_connection_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::tls {
namespace server_connection_error_test {

using FK = CertificateFileError::Kind;
using IK = ClientIdentityError::Kind;
using SK = ServerConnectionError::Kind;

// The debug form is the kind's name, followed by the quoted text in parentheses where the kind
// keeps one, as in TempFile("x").
struct PlainCase {
    std::string display;
    std::string debug;
};

void expect_prints(const core::Error& e, const PlainCase& c) {
    // The trace names the error at fault, since a failure in this shared helper would otherwise
    // point at the same lines for each caller.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
    EXPECT_EQ(e.source(), nullptr);
}

TEST(ServerConnectionErrors, FileAndIdentityTexts) {
    expect_prints(CertificateFileError(FK::TempDirectory, "disk full"),
                  {"Failed to create temp directory to hold the certificates. disk full", "TempDirectory(\"disk full\")"});
    expect_prints(CertificateFileError(FK::TempFile, "x"), {"Failed to create temp certificate file. x", "TempFile(\"x\")"});
    expect_prints(CertificateFileError(FK::WriteFile, "x"),
                  {"Failed to write string to temp certificate file. x", "WriteFile(\"x\")"});

    // The load failures print no OpenSSL text, even when given one.
    expect_prints(ClientIdentityError(IK::PrivateKeyLoad), {"Failed to load PEM formatted private key bytes.", "PrivateKeyLoad"});
    expect_prints(ClientIdentityError(IK::PrivateKeyLoad, "bad decrypt"),
                  {"Failed to load PEM formatted private key bytes.", "PrivateKeyLoad"});
    expect_prints(ClientIdentityError(IK::CertificateLoad, "no start line"),
                  {"Failed to load PEM formatted certificate string.", "CertificateLoad"});
    expect_prints(ClientIdentityError(IK::Pkcs12Creation, "key mismatch"),
                  {"Failed to create pkcs12 certificate. Error: key mismatch", "Pkcs12Creation(\"key mismatch\")"});
    // Unlike the load failures, the pkcs12 kinds print their text. With none given, the display
    // still ends in "Error: ".
    expect_prints(ClientIdentityError(IK::Pkcs12Serialization),
                  {"Failed to serialize pkcs12 certificate to DER encoding. Error: ", "Pkcs12Serialization(\"\")"});
}

// Configuration faults end the attempts: they neither count nor retry. A failed handshake,
// a server certificate the trust refuses among them, counts and is attempted again.
// Nothing here reports a source.
TEST(ServerConnectionErrors, EveryKindPrintsItsTextAndSaysWhetherToGoOn) {
    struct Case {
        ServerConnectionError error;
        std::string display;
        std::string debug;
        // The one flag from which three answers follow. InvalidClientCert has true: attempts stop,
        // with no metric and no retry. ConnectionTimeout has false: attempts go on, and the
        // failure is counted and retryable.
        bool stops;
    };
    // Failures to initialise TLS or to write the CA file arise locally, yet they do not stop the
    // attempts. The CA file error lends its display unchanged and is nested in the debug form, but
    // it is not offered as a source.
    const std::vector<Case> cases = {
        {ServerConnectionError::tcp_server_connection("HSM x with Error y"),
         "Failed to establish Tcp connection to server. HSM x with Error y", "TcpServerConnection(\"HSM x with Error y\")", false},
        {ServerConnectionError::tls_server_connection(), "Tls connection to the server failed to establish.",
         "TlsServerConnection", false},
        {ServerConnectionError(SK::InvalidClientCert), "Invalid Client Certificate/Key provided for server connection.",
         "InvalidClientCert", true},
        {ServerConnectionError(SK::InvalidCACertificate), "Invalid CA Certificate provided for server connection.",
         "InvalidCACertificate", true},
        {ServerConnectionError(SK::InvalidNetworkMapping), "Invalid network mapping configuration provided.",
         "InvalidNetworkMapping", true},
        {ServerConnectionError::client_ssl_initialization("Failed to build connection context."),
         "TLS Initialization Failed. Reason: \"Failed to build connection context.\".",
         "ClientSSLInitialization(\"Failed to build connection context.\")", false},
        {ServerConnectionError(SK::ConnectionTimeout), "Timeout trying to establish connection with the server.",
         "ConnectionTimeout", false},
        {ServerConnectionError::client_ca_cert_processing(CertificateFileError(FK::WriteFile, "x")),
         "Failed to write string to temp certificate file. x", "ClientCaCertProcessing(WriteFile(\"x\"))", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.stops_attempts(), c.stops);
        EXPECT_EQ(c.error.should_track_error_metric(), !c.stops);
        EXPECT_EQ(c.error.is_retryable(), !c.stops);
        EXPECT_EQ(c.error.source(), nullptr);
        const core::InnerErrorBox box(c.error);
        EXPECT_EQ(box->is_retryable(), !c.stops) << "a boxed copy answers the same";
    }
    // `text()` gives the bare text, without the sentence that `display()` puts before it.
    EXPECT_EQ(ServerConnectionError::tcp_server_connection("t").text(), "t");
}

// The connect step's error: the last attempt's error is its source and answers for it.
TEST(ServerConnectionErrors, ConnectionSetupCarriesTheAttemptsError) {
    const auto timeout = ConnectionSetupError::connection_internal(ServerConnectionError(SK::ConnectionTimeout));
    EXPECT_EQ(timeout.display(),
              "Failed to establish connection with the server. Timeout trying to establish connection with the server.");
    EXPECT_EQ(timeout.debug(), "ConnectionInternal(ConnectionTimeout)");
    EXPECT_TRUE(timeout.is_connection_internal());
    ASSERT_NE(timeout.server_error(), nullptr);
    EXPECT_EQ(timeout.server_error()->kind(), SK::ConnectionTimeout);
    // Both accessors point at the same wrapped object, not at copies of it.
    EXPECT_EQ(timeout.source(), timeout.server_error());
    EXPECT_TRUE(timeout.should_track_error_metric());
    EXPECT_TRUE(timeout.is_retryable());

    const auto refused = ConnectionSetupError::connection_internal(ServerConnectionError::tls_server_connection());
    EXPECT_TRUE(refused.should_track_error_metric());
    EXPECT_TRUE(refused.is_retryable());
    // Same wrapper kind as the two above, opposite answers: they come from the attempt's error
    // inside.
    const auto bad_identity = ConnectionSetupError::connection_internal(ServerConnectionError(SK::InvalidClientCert));
    EXPECT_FALSE(bad_identity.should_track_error_metric());
    EXPECT_FALSE(bad_identity.is_retryable());
    const core::InnerErrorBox box(refused);
    ASSERT_NE(box->source(), nullptr) << "a boxed copy keeps its source";
    // The source is compared by its debug text, because the box holds a copy.
    EXPECT_EQ(box->source()->debug(), "TlsServerConnection");

    // Nothing is wrapped here, so the error answers for itself. It is the one case in which the
    // two answers part: the failure is counted but not retried.
    const auto gave_up = ConnectionSetupError::connection_failure_after_retry();
    EXPECT_EQ(gave_up.display(), "Failed to establish connection with the server after retries.");
    EXPECT_EQ(gave_up.debug(), "ConnectionFailureAfterRetry");
    EXPECT_FALSE(gave_up.is_connection_internal());
    EXPECT_EQ(gave_up.server_error(), nullptr);
    EXPECT_EQ(gave_up.source(), nullptr);
    EXPECT_TRUE(gave_up.should_track_error_metric());
    EXPECT_FALSE(gave_up.is_retryable());
}

}  // namespace server_connection_error_test
}  // namespace velmora::tls
