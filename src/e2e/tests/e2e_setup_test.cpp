// Set-up pieces without a TLS peer: the initialisation command, the relay's refusals,
// the certificate decision table, and the error conversions of the channel.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "e2e/e2e_channel.hpp"
#include "e2e/length_validation.hpp"
#include "e2e/log_targets.hpp"
#include "sim/test_pki.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::e2e {
namespace e2e_setup_test {

using marshaling::Bytes;
using test_support::IsError;
using test_support::run_sync;

// The function has external linkage, and the test's own namespace keeps it apart from the function
// of the same name in the round-trip test. The set of keys is generated on first use and then
// shared by the tests here.
const sim::TestPki& pki() {
    static const sim::TestPki p = sim::TestPki::generate();
    return p;
}

// Answers each request with the next scripted outcome and keeps what it was sent.
class ScriptedSender final : public RequestSender {
public:
    // One entry per expected request, in order. Each is used once, and it may look at the request
    // before deciding on the outcome.
    std::deque<std::function<DispatchResult(const HsmRequest&)>> script;
    std::vector<HsmRequest> sent;

    boost::asio::awaitable<DispatchResult> send_dispatched_request(HsmRequest request, std::chrono::nanoseconds) override {
        // The request is recorded before the script is consulted, so one that arrives after the
        // script has run out still appears in the list. The timeout argument is ignored.
        sent.push_back(request);
        // A script that is too short ends the exchange with a disconnection error; calling front()
        // on an empty deque would be undefined behaviour.
        if (script.empty()) co_return std::unexpected(dispatcher::DispatcherError::disconnected("script ended"));
        // The entry is moved out before pop_front() destroys it, and the local then lives in the
        // coroutine frame until it has been called.
        auto next = std::move(script.front());
        script.pop_front();
        co_return next(request);
    }
};

// Builds a plain outer answer with nothing sealed; header fields other than type and status keep
// their defaults.
HsmResponse answer(std::uint8_t msg_type, Bytes payload, std::uint32_t status = 0) {
    HsmResponse r;
    r.header.msg_type = msg_type;
    r.header.status = status;
    r.payload = std::move(payload);
    return r;
}

// The answer is captured by value, so the closure outlives the argument and can be copied into
// several scripts, each copy giving the same reply.
auto replying(HsmResponse r) {
    return [r](const HsmRequest&) { return DispatchResult(r); };
}

TEST(E2eInitRequest, Layout) {
    for (auto [kind, kind_byte] : {std::pair{ConnectionKind::Management, 1}, std::pair{ConnectionKind::Cryptographic, 0}}) {
        // The handle is written lowest byte first, so 0x01020304 becomes 04 03 02 01. The kind
        // byte and three zeros fill the payload up to eight bytes, which is the in_len checked
        // below.
        const auto r = create_e2e_init_request(0x01020304, kind);
        EXPECT_EQ(Bytes(r.payload().begin(), r.payload().end()),
                  (Bytes{0x04, 0x03, 0x02, 0x01, static_cast<std::uint8_t>(kind_byte), 0, 0, 0}));
        EXPECT_TRUE(r.extended_header().empty());
        // All 56 header bytes are compared, so a field set by mistake anywhere else fails the test
        // as well.
        Bytes expected(56, 0);
        expected[0x10] = 8;     // in_len
        expected[0x30] = 75;    // msg_type
        expected[0x34] = 1;     // e2e_msg: initialisation and both handshake steps
        const auto got = r.header().to_bytes();
        EXPECT_EQ(Bytes(got.begin(), got.end()), expected);
    }
}

TEST(E2eInitResponse, HandleOrRefusal) {
    // A case with a handle expects success and leaves kind unused; one without expects a refusal
    // of that kind.
    struct Case {
        HsmResponse response;
        std::optional<std::uint32_t> handle;
        E2eErrorKind kind;
        const char* log;
    };
    // The handle is the first four payload bytes, lowest first: 2A 00 00 00 is 42, and the two
    // trailing 9s are ignored. Three bytes are too few, and type 73 or a non-zero status is
    // refused even though the payload would parse.
    const std::vector<Case> cases{
        {answer(74, {0x2A, 0, 0, 0, 9, 9}), 42, {}, nullptr},
        {answer(74, {0x2A, 0, 0}), std::nullopt, E2eErrorKind::E2eInitializeFailed,
         "Invalid hsm response payload length received. Payload length: 3. Minimum expected: 4"},
        {answer(73, {0x2A, 0, 0, 0}), std::nullopt, E2eErrorKind::E2eInitializeResponseFailed,
         "Received invalid response from the dispatcher."},
        {answer(74, {0x2A, 0, 0, 0}, 0x81), std::nullopt, E2eErrorKind::E2eInitializeResponseFailed, nullptr},
    };
    for (const auto& c : cases) {
        test_support::LogCapture logs;
        auto r = parse_e2e_init_response(c.response);
        if (c.handle) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.handle);
            // The remaining checks concern refusals, so a successful case stops here.
            continue;
        }
        EXPECT_THAT(r, IsError(c.kind));
        if (c.log) {
            EXPECT_TRUE(logs.contains(spdlog::level::err, c.log));
        } else {
            EXPECT_TRUE(logs.records().empty() || !logs.contains(spdlog::level::err, ""));
        }
    }
}

// Gives each relay test a CA file on disk, a configuration that points to it and a sender with no
// script. The negotiation therefore runs without a network.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running side by side out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("velmora-relay-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        config_.hsm_ca_file = (dir_ / "ca.pem").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a negotiation can read it.
        std::ofstream(config_.hsm_ca_file) << pki().ca.cert_pem();
    }
    // gtest runs this even when an assertion ended the test early, so the directory does not stay
    // behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::expected<E2eNegotiation, E2eError> negotiate() {
        // The coroutine is driven to its end here. The sender and configuration are fixture
        // members and so outlive it.
        return run_sync(negotiate_e2e_session(sender_, config_, 7, ConnectionKind::Management));
    }

    std::filesystem::path dir_;
    E2eTlsConfig config_;
    ScriptedSender sender_;
};

TEST_F(RelayTest, StepRefusals) {
    // The script holds only the replies needed to reach the refusal; the display is the beginning
    // of the expected text.
    struct Case {
        const char* name;
        std::vector<std::function<DispatchResult(const HsmRequest&)>> script;
        std::string display;
    };
    // A valid initialisation answer with handle 1 carries the negotiation on to the hellos. The
    // dispatcher failure case leaves it out, since it has to fail on the very first request.
    const auto init_ok = replying(answer(74, {1, 0, 0, 0}));
    const std::vector<Case> cases{
        {"HSM error on the hellos", {init_ok, replying(answer(68, {}, 0x81))},
         "E2E handshake step. Response type failed: 67. Reason: HSM returned an error during E2E handshake."},
        {"wrong answer type", {init_ok, replying(answer(70, {1}))},
         "E2E handshake step. Response type failed: 67. Reason: Invalid message type received from the dispatcher. "
         "received: 70, expected: 68"},
        {"dispatcher failure on the initialisation",
         {[](const HsmRequest&) { return DispatchResult(std::unexpected(dispatcher::DispatcherError::send_failure("gone"))); }},
         "Failed to send request to the Server. Error: gone"},
        {"answer that is no TLS", {init_ok, replying(answer(68, Bytes(40, 0x42)))}, "TLS negotiation failed. Internal error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sender drops unused replies and recorded requests of the previous case, which
        // would otherwise answer this one.
        sender_ = ScriptedSender{};
        for (const auto& s : c.script) sender_.script.push_back(s);
        auto r = negotiate();
        ASSERT_FALSE(r);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It is needed because the TLS failure ends in text that the table does not spell
        // out.
        EXPECT_EQ(r.error().display().rfind(c.display, 0), 0U) << r.error().display();
    }
}

TEST_F(RelayTest, ClientFlightsGoOutWholeInTheirStepTypes) {
    sender_.script.push_back(replying(answer(74, {1, 0, 0, 0})));
    // The refusal stops the negotiation right after the first client flight, which is all this
    // test looks at.
    sender_.script.push_back(replying(answer(68, {}, 0x81)));
    ASSERT_FALSE(negotiate());
    // Two requests are expected: the initialisation at index 0 and the hello at index 1. The size
    // is asserted first because the next line indexes the vector.
    ASSERT_EQ(sender_.sent.size(), 2U);
    const auto& hello = sender_.sent[1];
    // Type 67 is the request whose answer must be of type 68, as the refusal texts above show.
    EXPECT_EQ(hello.header().msg_type, 67);
    EXPECT_EQ(hello.header().e2e_msg, 1);
    EXPECT_EQ(hello.header().in_len, hello.payload().size());
    // A whole ClientHello record: handshake type, TLS record length matching what follows.
    ASSERT_GE(hello.payload().size(), 5U);
    EXPECT_EQ(hello.payload()[0], kRecordTypeHandshake);
    // The record length is in bytes 3 and 4, high byte first. Length bytes 01 02 mean 258, so the
    // payload would have to be 263 bytes with the header; a split flight or trailing bytes would
    // break the equality.
    EXPECT_EQ(static_cast<std::size_t>((hello.payload()[3] << 8) | hello.payload()[4]) + 5, hello.payload().size());
}

// ---- Certificate decisions ----

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};

std::unique_ptr<X509, X509Free> cert_of(const std::string& pem) {
    // A memory BIO reads from the string's own buffer without copying it, so the string must stay
    // alive until the certificate has been parsed.
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // This yields null when the text does not parse, and the returned pointer is then empty.
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return std::unique_ptr<X509, X509Free>(x);
}

TEST(VerifyClusterCertificate, DecisionTable) {
    // One authority issues all three certificates; they differ in name and signature digest, and
    // the digest is what separates the two weak-digest cases.
    sim::CertificateAuthority ca("Decision CA", sim::KeyKind::Rsa2048);
    const auto spec = [](const char* name, sim::SignDigest digest) {
        sim::CertSpec s;
        s.common_name = name;
        s.digest = digest;
        return s;
    };
    // These pointers own the certificates, while the table keeps only raw pointers, so they have
    // to outlive it.
    auto sha1 = cert_of(ca.issue(spec("sha1", sim::SignDigest::Sha1)).cert_pem);
    auto md5 = cert_of(ca.issue(spec("md5", sim::SignDigest::Md5)).cert_pem);
    auto plain = cert_of(ca.issue(spec("plain", sim::SignDigest::Sha256)).cert_pem);

    // The error and depth are put into the context beforehand, and preverify is the verdict handed
    // to the callback. Both the returned value and the error code left behind are checked.
    struct Case {
        const char* name;
        X509* cert;
        int error;
        int depth;
        CertificateRelaxations relax;
        bool preverify;
        bool result;
        int error_after;
    };
    const CertificateRelaxations none{};
    // As the table shows, the first flag lets an invalid purpose or CA through and the second a CA
    // key that is too small.
    const CertificateRelaxations bc{true, false};
    const CertificateRelaxations ks{false, true};
    // Accepted rows end with X509_V_OK and refused ones keep their code, except that a missing
    // certificate gets its own code. Depth matters for small CA keys: with the second flag set,
    // depth 1 is accepted and depth 0, the leaf, is refused.
    const std::vector<Case> cases{
        {"no error keeps the verdict", plain.get(), X509_V_OK, 0, none, true, true, X509_V_OK},
        {"no error keeps a refusal", plain.get(), X509_V_OK, 0, none, false, false, X509_V_OK},
        {"expired always accepted", plain.get(), X509_V_ERR_CERT_HAS_EXPIRED, 0, none, false, true, X509_V_OK},
        {"weak SHA-1 accepted", sha1.get(), X509_V_ERR_CA_MD_TOO_WEAK, 0, none, false, true, X509_V_OK},
        {"weak MD5 passes through", md5.get(), X509_V_ERR_CA_MD_TOO_WEAK, 0, none, false, false, X509_V_ERR_CA_MD_TOO_WEAK},
        {"invalid purpose refused", plain.get(), X509_V_ERR_INVALID_PURPOSE, 0, none, false, false, X509_V_ERR_INVALID_PURPOSE},
        {"invalid purpose relaxed", plain.get(), X509_V_ERR_INVALID_PURPOSE, 0, bc, false, true, X509_V_OK},
        {"invalid CA relaxed", plain.get(), X509_V_ERR_INVALID_CA, 1, bc, false, true, X509_V_OK},
        {"invalid CA refused", plain.get(), X509_V_ERR_INVALID_CA, 1, ks, false, false, X509_V_ERR_INVALID_CA},
        {"small CA key relaxed above the leaf", plain.get(), X509_V_ERR_CA_KEY_TOO_SMALL, 1, ks, false, true, X509_V_OK},
        {"small CA key at the leaf", plain.get(), X509_V_ERR_CA_KEY_TOO_SMALL, 0, ks, false, false, X509_V_ERR_CA_KEY_TOO_SMALL},
        {"small CA key not relaxed", plain.get(), X509_V_ERR_CA_KEY_TOO_SMALL, 1, bc, false, false, X509_V_ERR_CA_KEY_TOO_SMALL},
        {"small leaf key never relaxed", plain.get(), X509_V_ERR_EE_KEY_TOO_SMALL, 0, ks, false, false, X509_V_ERR_EE_KEY_TOO_SMALL},
        {"no certificate rejected", nullptr, X509_V_ERR_CERT_HAS_EXPIRED, 0, none, true, false, X509_V_ERR_APPLICATION_VERIFICATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X509_STORE* store = X509_STORE_new();
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        // No chain is verified; the context only carries the fields that the callback reads.
        // Initialising resets those fields, so the setters have to come afterwards.
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, plain.get(), nullptr), 1);
        // The context does not take ownership of this certificate.
        X509_STORE_CTX_set_current_cert(ctx, c.cert);
        X509_STORE_CTX_set_error(ctx, c.error);
        X509_STORE_CTX_set_error_depth(ctx, c.depth);
        test_support::LogCapture logs;
        EXPECT_EQ(verify_cluster_certificate_with(c.relax, c.preverify, ctx), c.result);
        // The code matters besides the return value, because OpenSSL reports it as the
        // verification result: an accepted certificate must not leave an old error behind.
        EXPECT_EQ(X509_STORE_CTX_get_error(ctx), c.error_after);
        // The line is expected only for a real error on an existing certificate, so the plain
        // refusal without an error and the null certificate are left out.
        if (c.error != X509_V_OK && !c.result && c.cert != nullptr) {
            EXPECT_TRUE(logs.contains(spdlog::level::err, fmt::format("Certificate verification error with error code {} and depth {}",
                                                                      c.error, c.depth)));
        }
        // The context refers to the store, so it is released first.
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }
}

// ---- Conversions ----

TEST(E2eConversions, ConnectorAndWindowErrors) {
    using CK = OpensslConnectorErrorKind;
    using core::Field;
    // The display names only the path; the second field, the cause, does not appear in it.
    EXPECT_EQ(e2e_error_from_connector_error(OpensslConnectorError(CK::CertFile, {Field::text("C:\\ca.pem"), Field::text("x")})).display(),
              "Invalid Certificate Authority file location: C:\\ca.pem.");
    EXPECT_EQ(e2e_error_from_connector_error(OpensslConnectorError(CK::Internal, {Field::text("X")})).display(),
              "TLS negotiation failed. Internal error: X.");
    EXPECT_EQ(e2e_error_from_connector_error(OpensslConnectorError(CK::InvalidFutureState)).display(),
              "TLS negotiation failed. Internal error: Invalid future state found when negotiating E2E.");
    // An unsuitable TLS version counts as an error in the metrics but is not worth retrying.
    const auto version = e2e_error_from_connector_error(
        OpensslConnectorError(CK::MaxTlsVersion, {Field::rendered("SslVersion(771)", "SslVersion(771)"), Field::text("e")}));
    EXPECT_THAT(version, IsError(E2eErrorKind::InvalidTlsVersion));
    EXPECT_TRUE(version.should_track_error_metric());
    EXPECT_FALSE(version.is_retryable());

    // Capture starts only now, so the empty-log check below concerns the replay conversion alone.
    test_support::LogCapture logs;
    const auto replay = sequence_error_to_e2e_error(SequenceWindowError::already_processed(7));
    EXPECT_EQ(replay.display(),
              "E2E connection to the HSM is disconnected. Error: Unordered sequence number handling failed. Error: "
              "Sequence number 7 has already been processed.");
    // This has to be checked before the next conversion, which does write an error line.
    EXPECT_TRUE(logs.records().empty());
    // A number below the window gives the general decryption error, and the figures 50 and 73 are
    // found only in the log. A replay, in contrast, names its number in the error itself.
    const auto low = sequence_error_to_e2e_error(SequenceWindowError::lower_than_minimum(50, 73));
    EXPECT_THAT(low, IsError(E2eErrorKind::DecryptFailed));
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Sequence number 50 is lower than minimum 73."));
}

TEST(E2eConversions, RecordTypeCheck) {
    test_support::LogCapture logs;
    // In TLS, 23 is application data and 22 is a handshake record.
    EXPECT_TRUE(ensure_application_data_record(23));
    auto r = ensure_application_data_record(22);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "E2E connection to the HSM is disconnected. Error: Expected application data record: APPLICATION_DATA, "
              "Instead found record of type: 22.");
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Found non application record during encryption."));
}

TEST(E2eConversions, DispatcherErrorsBecomeConnectionErrors) {
    using DE = dispatcher::DispatcherError;
    using HK = HsmConnectionErrorKind;
    // The same timeout is used twice: on its own it stays a timeout, but wrapped in a receive
    // failure it becomes a failure to send. The outermost kind decides.
    const auto timeout = DE::request_timeout(dispatcher::DispatcherInternalError(dispatcher::DispatcherInternalError::Kind::ResponseReceiveTimeout));
    struct Case {
        DE error;
        HK kind;
    };
    const std::vector<Case> cases{{DE::send_failure("x"), HK::FailedToSend},
                                  {DE::receive_failure(timeout), HK::FailedToSend},
                                  {timeout, HK::Timeout},
                                  {DE::disconnected("Reader was dropped."), HK::Disconnected}};
    for (const auto& c : cases) {
        test_support::LogCapture logs;
        const auto converted = hsm_connection_error_from_dispatcher_error(c.error);
        SCOPED_TRACE(c.error.display());
        if (c.kind == HK::Disconnected) {
            // The error shows a fixed text, while the dispatcher's own message goes to the log.
            EXPECT_THAT(converted, IsError(c.kind, "HSM is disconnected"));
            EXPECT_TRUE(logs.contains(spdlog::level::err, "Disconnected with server. Message: Reader was dropped."));
        } else {
            EXPECT_THAT(converted, IsError(c.kind));
        }
        if (c.kind == HK::Timeout) {
            // The converted timeout must keep the metric decision of the error it came from.
            EXPECT_EQ(converted.should_track_error_metric(), c.error.should_track_error_metric());
        }
    }
}

// The refusals of the layer are logged under the module that refuses.
TEST(E2eConversions, RefusalLinesNameTheirModule) {
    // Each closure triggers one refusal and discards the result, since only the log lines matter
    // here.
    struct Case {
        const char* name;
        std::function<void()> refuse;
        std::string_view target;
    };
    const std::vector<Case> cases{
        {"init answer of another type", [] { (void)parse_e2e_init_response(answer(73, {0x2A, 0, 0, 0})); },
         kE2eChannelLogTarget},
        {"record type", [] { (void)ensure_application_data_record(22); }, kE2eRecordLogTarget},
        {"window", [] { (void)sequence_error_to_e2e_error(SequenceWindowError::lower_than_minimum(0, 1)); },
         kE2eErrorLogTarget},
        {"answer not unframed",
         [] { (void)e2e_error_from_response_error(codec::E2eResponseError::invalid_response_buffer()); },
         kE2eChannelErrorLogTarget},
        {"unknown return value",
         [] {
             marshaling::MessageHeader h{};
             // 540 is among the statuses that the metric test below expects to be reported as
             // unmatched.
             h.status = 540;
             (void)should_track_error_response(h);
         },
         kHsmConnectionInternalLogTarget},
        {"data length", [] { (void)validate_data_length(1, 0); }, kLengthValidationLogTarget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        c.refuse();
        const auto records = logs.records();
        // Without this check an empty log would pass, as the loop after it would have nothing to
        // compare. That loop looks at every line, so an extra one from another module fails too.
        ASSERT_FALSE(records.empty());
        for (const auto& r : records) EXPECT_EQ(r.target, c.target) << r.message;
    }
}

TEST(ResponseMetric, WhichAnswersCountAsErrors) {
    struct Case {
        std::uint32_t status;
        std::uint8_t msg_type;
        bool error;
        bool warns;
    };
    // The message type matters as well as the status: 300 counts as an error under 0x57 but not
    // under 0x59. Statuses that match no known value, such as 540, are not counted and produce a
    // warning instead.
    for (const Case c : {Case{0, 0x57, false, false}, Case{183, 0x57, false, false}, Case{187, 0x56, false, false},
                         Case{300, 0x57, true, false}, Case{300, 0x59, false, false}, Case{1515, 0x58, true, false},
                         Case{540, 0x57, false, true}, Case{1512, 0x57, false, true}, Case{0x30000080, 0x57, false, true}}) {
        SCOPED_TRACE(c.status);
        test_support::LogCapture logs;
        marshaling::MessageHeader h{};
        h.status = c.status;
        h.msg_type = c.msg_type;
        EXPECT_EQ(should_track_error_response(h), c.error);
        // The comparison works both ways, so a recognised status must not produce the warning
        // either.
        EXPECT_EQ(logs.contains(spdlog::level::warn,
                                fmt::format("Failed to match {} to an HSMReturnValue. Failing open.", c.status)),
                  c.warns);
    }
}

}  // namespace e2e_setup_test
}  // namespace velmora::e2e
