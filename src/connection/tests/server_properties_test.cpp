/*
 * Drives the two setup exchanges against a scripted sender and checks the requests they emit, the
 * values they extract and the errors they report. The fake sender answers waited requests from a
 * queue and keeps every request, waited or not, in one list, so a test can compare both the order
 * of steps and the point at which an exchange stopped. Helpers build replies and big-endian
 * records whose bytes are easy to tell apart. Failures are checked twice, first as the exchange's
 * own error kind and then after conversion to a connection error, where the inner error must
 * survive.
 */
#include "connection/server_properties.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/tests/test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::connection {
namespace server_properties_test {

using test_support::IsError;

using testing::run_sync;

using namespace std::chrono_literals;
using dispatcher::DispatcherError;
using e2e::DispatchResult;
using marshaling::Bytes;
using marshaling::HsmRequest;
using marshaling::HsmResponse;

// Goes into the reply header, so a case can fail on status alone whatever its payload holds.
constexpr std::uint32_t kFailingStatus = 0x30000080;  // a known firmware failure

// Status defaults to 0, the success value, so a case names a status only when the header itself is
// to report failure.
HsmResponse answer(Bytes payload, std::uint32_t status = 0) {
    HsmResponse r;
    r.header.status = status;
    r.payload = std::move(payload);
    return r;
}

// Builds a zero-filled record and writes each value most significant byte first at its offset. For
// {4, 0x11223344}, i = 0 shifts by 24 and puts 0x11 at index 4, and i = 3 shifts by 0 and puts
// 0x44 at index 7. Each offset must leave four bytes before the end, because the index is not
// checked.
Bytes be32_record(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint32_t>> values) {
    Bytes out(size, 0);
    for (auto [off, v] : values) {
        for (int i = 0; i < 4; ++i) out[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
    return out;
}

// The bytes run from 0xA0 to 0xDF, all different and none zero, so a range read from the wrong
// offset or blanked out shows up in a comparison.
Bytes details_bytes() {
    Bytes d(64);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xA0 + i);
    return d;
}

// Answers waited requests from a script, in order, and records every request.
class FakeSender final : public SetupRequestSender {
public:
    // The limit means something only when waited is true; requests queued without waiting are
    // stored with zero.
    struct Sent {
        HsmRequest request;
        bool waited = false;
        std::chrono::nanoseconds limit{0};
    };

    // Consumed from the front, one entry per waited request. Requests sent without waiting take
    // none, so positions here count waited steps only.
    std::deque<DispatchResult> answers;
    // When set, every request sent without waiting fails with this error; waited requests are
    // unaffected.
    std::optional<DispatcherError> queue_failure;
    std::vector<Sent> sent;

    boost::asio::awaitable<DispatchResult> send_dispatched_request(HsmRequest request,
                                                                   std::chrono::nanoseconds limit) override {
        sent.push_back({request, true, limit});
        // An exhausted script yields an error rather than a hang or a crash, so an unexpected
        // extra request surfaces as a failed exchange.
        if (answers.empty()) co_return std::unexpected(DispatcherError::disconnected("no answer scripted"));
        DispatchResult next = std::move(answers.front());
        answers.pop_front();
        co_return next;
    }
    std::expected<void, DispatcherError> dispatch_request_without_wait(HsmRequest request) override {
        // Recorded before the failure is returned, so a request that could not be queued still
        // counts in the sent list.
        sent.push_back({request, false, 0ns});
        if (queue_failure) return std::unexpected(*queue_failure);
        return {};
    }
};

// The four answers of a management connection that works.
void script_success(FakeSender& s) {
    // Entry 0 answers the version offer, entry 1 the server information request and entry 2 the
    // initialisation. The version report between the first two is not waited for and so has no
    // entry. The last record leaves its word at offset 0 zero, which the exchange requires for
    // success.
    s.answers = {answer({3, 1}), answer(details_bytes()),
                 answer(be32_record(20, {{4, 0x11223344}, {16, 0x0A0B0C0D}}))};
}

core::ClientInfo client_info() { return core::build_client_info(core::ClientKind::Ksp, std::string("test-os")); }

TEST(ExchangeServerProperties, RunsTheFourStepsInOrderAndAcceptsAnyVersion) {
    // Must exist before the exchange runs, since the log lines are checked from what it captured.
    test_support::LogCapture logs;
    FakeSender sender;
    script_success(sender);
    // Extra bytes after the 64-byte record are ignored.
    Bytes long_details = details_bytes();
    long_details.resize(80, 0xEE);
    // Replaces only the server information answer, the second waited step.
    sender.answers[1] = answer(long_details);

    auto result = run_sync(exchange_server_properties(sender, client_info(), 7s));
    ASSERT_TRUE(result) << result.error().display();

    ASSERT_EQ(sender.sent.size(), 4U);
    // Message type and whether the step waits for its answer; the time limit is compared only for
    // steps that wait.
    const std::vector<std::pair<std::uint8_t, bool>> expected = {{10, true}, {0xAA, false}, {0xF4, true}, {0x56, true}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sender.sent[i].request.header().msg_type, expected[i].first) << i;
        EXPECT_EQ(sender.sent[i].waited, expected[i].second) << i;
        if (expected[i].second) {
            EXPECT_EQ(sender.sent[i].limit, 7s) << i;
        }
    }
    const auto offer = sender.sent[0].request.payload();
    // The client offers 2, 9 while the scripted server answers 3, 1, and the exchange still
    // succeeds.
    EXPECT_EQ(Bytes(offer.begin(), offer.end()), (Bytes{2, 9}));

    const Bytes given = details_bytes();
    Bytes kept = given;
    // The 32 bytes from offset 24, here 0xB8 to 0xD7, must appear only in the password key; the
    // retained details hold zeros in their place.
    std::fill(kept.begin() + 24, kept.begin() + 56, std::uint8_t{0});
    EXPECT_EQ(Bytes(result->server_info.details.begin(), result->server_info.details.end()), kept);
    const auto key = result->server_info.password_key.as_slice();
    EXPECT_EQ(Bytes(key.begin(), key.end()), Bytes(given.begin() + 24, given.begin() + 56));
    // The first member comes from offset 16 of the record and the second from offset 4, so swapped
    // reads would fail here.
    EXPECT_EQ(result->app_initialize, (codec::AppInitializeResult{0x0A0B0C0D, 0x11223344}));

    const auto records = logs.records();
    const auto info = std::find_if(records.begin(), records.end(), [](const test_support::LogRecord& r) {
        return r.level == spdlog::level::info && r.message.starts_with("Version handshake with server succeeded.");
    });
    ASSERT_NE(info, records.end());
    EXPECT_EQ(info->message, "Version handshake with server succeeded. Received version: ComponentVersion { major: 3, minor: 1 }");
    EXPECT_EQ(info->target, kServerPropertiesLogTarget);
    for (const char* line : {"Server version exchange succeeded", "Server information exchange succeeded",
                             "Application initialization with server succeeded"}) {
        EXPECT_EQ(logs.count(spdlog::level::trace, line), 1U) << line;
    }
}

TEST(ExchangeServerProperties, EachFailingStepStopsTheExchangeWithItsKind) {
    using PK = ServerPropertiesErrorKind;
    using HK = core::HsmConnectionErrorKind;
    const auto timeout = DispatcherError::request_timeout(core::FirmwareError(core::FirmwareErrorKind::InternalError));
    struct Case {
        const char* name;
        std::function<void(FakeSender&)> arrange;
        PK kind;
        HK converted;
        // Includes the failing request itself: a refused server information answer gives 3, for
        // offer, report and information request, with no initialisation sent.
        std::size_t requests_sent;
        // An empty text matches any string, so those cases check only that an inner error exists
        // and ends the outer message.
        const char* inner_text;  // part of the boxed error's text
    };
    // The initialisation case with 197 keeps a zero header status, so its failure comes from the
    // first word of the payload, stored as 00 00 00 C5.
    const Case cases[] = {
        {"version answer never came", [&](FakeSender& s) { s.answers[0] = std::unexpected(timeout); }, PK::VersionHandshake,
         HK::VersionHandshakeFailed, 1, "Timeout trying to handle the request."},
        {"version answer not two bytes", [](FakeSender& s) { s.answers[0] = answer({2, 9, 0}); }, PK::VersionHandshake,
         HK::VersionHandshakeFailed, 1, ""},
        {"version report not queued",
         [](FakeSender& s) { s.queue_failure = DispatcherError::disconnected("Send to socket write task failed."); },
         PK::VersionReport, HK::VersionHandshakeFailed, 2, "Send to socket write task failed."},
        {"server information short", [](FakeSender& s) { s.answers[1] = answer(Bytes(63, 0)); }, PK::ServerInformation,
         HK::ServerInfoRequestFailed, 3, "Length: 63. Expected: 64"},
        {"server information refused", [](FakeSender& s) { s.answers[1] = answer({}, kFailingStatus); },
         PK::ServerInformation, HK::ServerInfoRequestFailed, 3, ""},
        {"initialise status word not zero", [](FakeSender& s) { s.answers[2] = answer(be32_record(20, {{0, 197}})); },
         PK::Initialization, HK::InitializationError, 4, "Initialize Failed"},
        {"initialise answer never came", [&](FakeSender& s) { s.answers[2] = std::unexpected(timeout); },
         PK::Initialization, HK::InitializationError, 4, "Timeout trying to handle the request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSender sender;
        // Has to come before arrange, which overwrites answers by index and needs the entries to
        // exist.
        script_success(sender);
        c.arrange(sender);
        auto result = run_sync(exchange_server_properties(sender, client_info()));
        ASSERT_FALSE(result);
        const ServerPropertiesError& error = result.error();
        EXPECT_THAT(error, IsError(c.kind));
        EXPECT_EQ(sender.sent.size(), c.requests_sent);
        ASSERT_NE(error.source(), nullptr);
        const std::string inner = error.source()->display();
        EXPECT_NE(inner.find(c.inner_text), std::string::npos) << inner;
        EXPECT_TRUE(error.display().ends_with("Error: " + inner)) << error.display();

        // The conversion moves the boxed error, not the exchange's own error.
        const core::HsmConnectionError converted = hsm_connection_error_from_server_properties_error(error);
        EXPECT_THAT(converted, IsError(c.converted));
        ASSERT_NE(converted.source(), nullptr);
        EXPECT_EQ(converted.source()->display(), inner);
    }
}

TEST(ExchangeCryptoServerInfo, SendsTheCorrelationValueAndChecksOnlyTheStatus) {
    // Mixes zero bytes, 0xFF and values on both sides of 0x80, so truncation at a zero or a sign
    // mix-up would change the payload.
    const std::array<std::uint8_t, 8> correlation = {0xFF, 0x00, 0x7F, 0x80, 0x01, 0xFE, 0x00, 0x42};
    struct Case {
        const char* name;
        HsmResponse reply;
        bool ok;
    };
    // The failing case carries a full 64-byte details payload, which leaves the status as the only
    // reason to reject it.
    const Case cases[] = {
        {"success with no payload", answer({}), true},
        {"success with any payload", answer(Bytes(5, 1)), true},
        {"failing status", answer(details_bytes(), kFailingStatus), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSender sender;
        sender.answers = {c.reply};
        auto result = run_sync(exchange_crypto_server_info(sender, correlation, 3s));
        EXPECT_EQ(result.has_value(), c.ok);
        ASSERT_EQ(sender.sent.size(), 1U);
        const HsmRequest& sent = sender.sent[0].request;
        EXPECT_EQ(sent.header().msg_type, 0xF5);
        EXPECT_EQ(sender.sent[0].limit, 3s);
        // The request is 48 bytes: the eight correlation bytes first, then 40 zeros.
        Bytes expected(48, 0);
        std::copy(correlation.begin(), correlation.end(), expected.begin());
        EXPECT_EQ(Bytes(sent.payload().begin(), sent.payload().end()), expected);
        if (!result) {
            EXPECT_THAT(result.error(), IsError(ServerPropertiesErrorKind::ServerInformation));
            const auto converted = hsm_connection_error_from_server_properties_error(result.error());
            EXPECT_THAT(converted, IsError(core::HsmConnectionErrorKind::ServerInfoRequestFailed));
            // The firmware error must be the direct source of the converted error, not wrapped in
            // the exchange's own error type.
            EXPECT_NE(dynamic_cast<const core::FirmwareError*>(converted.source()), nullptr);
        }
    }
}

}  // namespace server_properties_test
}  // namespace velmora::connection
