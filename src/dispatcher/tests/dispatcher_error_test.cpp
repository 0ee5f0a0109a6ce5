/*
 * Checks the dispatcher's error types: which kind an I/O failure becomes, what the caller finally
 * sees of it, and the texts and answers the errors give. An error travels one way, from an error
 * code to a DispatcherInternalError and from there to a DispatcherError, with
 * dispatcher_error_from_io_error and dispatcher_error_from_internal_error as the two steps. Some
 * conversions keep just a text, others keep the inner error whole, and the answers about retrying
 * and metrics then depend on that inner error. The tables run row by row under a trace that names
 * the row. Texts are compared literally, so a change of wording, even of a doubled full stop,
 * fails here.
 */
#include "dispatcher/dispatcher_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::dispatcher {
namespace dispatcher_error_test {

using test_support::IsError;

using IK = DispatcherInternalError::Kind;
using DK = DispatcherError::Kind;
namespace asio_error = boost::asio::error;

// The system category belongs to the value: an error_code compares equal only when number and
// category both match, so the same errno in another category would be a different error to the
// conversion.
boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// An I/O failure of the socket, through both conversions, ends as what the caller sees.
TEST(DispatcherErrors, IoFailureChain) {
    // OpenSSL packs library and reason into one number, which has a meaning only together with
    // Asio's ssl category. No row with a kind of its own covers it, so it shows where any such
    // failure of the library ends: IoOperationOtherError, treated as a lost connection.
    const boost::system::error_code tls_failure(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC),
                                                asio_error::get_ssl_category());
    // One row follows one error code through both conversions, with the result expected after
    // each.
    struct Case {
        const char* name;
        boost::system::error_code ec;
        IK internal;
        // Also settles the retry answer, since the loop expects is_retryable() to be its opposite:
        // a timed-out read may be tried again, a reset connection may not.
        bool disconnect;
        // Disconnected in the rows where disconnect is true and SendFailure in the others, so the
        // two columns must be changed together.
        DK outer;
        // Only a start is compared. The rows stop at "Internal Error: " or earlier, which leaves
        // the error code's own message unchecked.
        std::string outer_prefix;  // start of DispatcherError::display()
    };
    // Both ways a stream can end, eof and a truncated TLS stream, get a fixed reason, while the
    // other rows keep the caller's text. Its doubled full stop arises because "Failed to read
    // packet." brings its own before ". Internal Error: " is added. Invalid data and a TLS failure
    // count as disconnects although no peer closed anything, so they read "Tls disconnected" and
    // not "Socket error".
    const std::vector<Case> cases = {
        {"end of stream", asio_error::eof, IK::Disconnected, true, DK::Disconnected,
         "Server is disconnected. Error: Tls disconnected. Reason: HSM actively closed the connection."},
        {"TLS stream truncated", boost::asio::ssl::error::stream_truncated, IK::Disconnected, true, DK::Disconnected,
         "Server is disconnected. Error: Tls disconnected. Reason: HSM actively closed the connection."},
        {"connection reset", errno_code(ECONNRESET), IK::Disconnected, true, DK::Disconnected,
         "Server is disconnected. Error: Tls disconnected. Reason: Failed to read packet.. Internal Error: "},
        {"broken pipe", errno_code(EPIPE), IK::Disconnected, true, DK::Disconnected,
         "Server is disconnected. Error: Tls disconnected. Reason: Failed to read packet.. Internal Error: "},
        {"timed out", errno_code(ETIMEDOUT), IK::IoOperationTimedOut, false, DK::SendFailure,
         "Failed to send request to the Server. Error: Socket error. Reason: Failed to read packet.. Internal Error: "},
        {"interrupted", errno_code(EINTR), IK::IoOperationInterrupted, false, DK::SendFailure,
         "Failed to send request to the Server. Error: Socket error. Reason: Failed to read packet.."},
        {"would block", errno_code(EAGAIN), IK::IoOperationWouldBlock, false, DK::SendFailure,
         "Failed to send request to the Server. Error: Socket error. Reason: Failed to read packet.."},
        {"invalid data", errno_code(EBADMSG), IK::IoOperationInvalidData, true, DK::Disconnected,
         "Server is disconnected. Error: Tls disconnected. Reason: Failed to read packet.."},
        {"TLS library failure", tls_failure, IK::IoOperationOtherError, true, DK::Disconnected,
         "Server is disconnected. Error: Tls disconnected. Reason: Failed to read packet.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row and before the conversion, so that the count below takes in this
        // row's lines and no others.
        test_support::LogCapture logs;
        const DispatcherInternalError internal = dispatcher_error_from_io_error(c.ec, "Failed to read packet.");
        EXPECT_THAT(internal, IsError(c.internal));
        EXPECT_EQ(dispatcher_error_is_disconnect(internal), c.disconnect);
        EXPECT_EQ(internal.is_retryable(), !c.disconnect);
        // The conversion itself writes this line, exactly once and at level err for each row. That
        // includes the stream ends, whose display gives a fixed reason where the others give the
        // caller's text. The count is taken before the second conversion runs, so it speaks for
        // the first one alone.
        EXPECT_EQ(logs.count(spdlog::level::err, "Error in Dispatcher: Failed to read packet.. Internal Error: "), 1u);
        const DispatcherError outer = dispatcher_error_from_internal_error(internal);
        EXPECT_THAT(outer, IsError(c.outer));
        // rfind with position 0 can match only at the very start, so this is a test for a prefix;
        // a text that begins otherwise gives npos, not 0.
        EXPECT_EQ(outer.display().rfind(c.outer_prefix, 0), 0u) << outer.display();
    }
}

// Follows texts with quotes and nested errors through display(), debug() and the conversion to the
// outer error, which treat them differently.
TEST(DispatcherErrors, QuotedTextsAndDebugForms) {
    // The text ends in x "y" to show both treatments. The internal display puts the text in quotes
    // and escapes those inside, giving x \"y\", whereas the conversion takes the raw text, so the
    // outer display shows x "y" without backslashes.
    const auto timed_out = DispatcherInternalError(IK::IoOperationTimedOut, "Write to socket failed.. Internal Error: x \"y\"");
    EXPECT_EQ(timed_out.display(), "IO Operation timed out: \"Write to socket failed.. Internal Error: x \\\"y\\\"\".");
    EXPECT_EQ(dispatcher_error_from_internal_error(timed_out).display(),
              "Failed to send request to the Server. Error: Socket error. Reason: Write to socket failed.. Internal Error: x \"y\"");

    // The outer text names the strategy error by its debug form, "Disconnected". Its display form
    // would have read "Dispatcher Strategy is disconnected.", as the internal error's own display
    // does.
    const auto strategy = DispatcherInternalError::strategy_disconnected(
        DispatcherStrategyError(DispatcherStrategyError::Kind::Disconnected));
    EXPECT_EQ(dispatcher_error_from_internal_error(strategy).text(),
              "Dispatcher strategy disconnected. Reason: Disconnected");

    // Holds two things, the caller's text and the strategy error. The display joins both, with the
    // strategy error's full display at the end, so the quotes around 74 come from the inner error.
    const auto in_progress = DispatcherInternalError::request_processing_failed(
        DispatcherStrategyError::request_in_progress(74), "Failed to append unique_id to packet.");
    EXPECT_EQ(in_progress.display(),
              "Failed to successfully handle the request: Failed to append unique_id to packet.. Error: Request with this "
              "message type is active on the HSM. Message type: \"74\".");
    // The text comes first and the strategy error second. The number stands in quotes because
    // request_in_progress keeps it as text.
    EXPECT_EQ(in_progress.debug(), "RequestProcessingFailed(\"Failed to append unique_id to packet.\", RequestInProgress(\"74\"))");
    // Only the text survives the conversion.
    EXPECT_EQ(dispatcher_error_from_internal_error(in_progress).display(),
              "Failed to send request to the Server. Error: Failed to append unique_id to packet.");

    // Unlike the send failure above, a timeout keeps the internal error itself, so its debug form
    // shows the inner kind and its display ends in the inner display.
    const auto timeout = dispatcher_error_from_internal_error(DispatcherInternalError(IK::ResponseReceiveTimeout));
    EXPECT_EQ(timeout.debug(), "RequestTimeout(ResponseReceiveTimeout)");
    EXPECT_EQ(timeout.display(), "Timeout trying to handle the request. Error: Timeout trying to receive response from server");
}

// Checks the two answers on outer errors, most of them reached by conversion, so that the row also
// fixes which inner error is asked.
TEST(DispatcherErrors, MetricAndRetryAnswers) {
    struct Case {
        const char* name;
        DispatcherError error;
        bool track;
        bool retry;
    };
    // The first two rows are both request timeouts and differ only in the error they hold, yet one
    // may be retried and the other may not. The outer kind alone therefore does not decide. The
    // receive failure likewise takes both answers from its ChannelReceiveError: not counted, but
    // retryable.
    const std::vector<Case> cases = {
        {"timeout holding ResponseReceiveTimeout",
         dispatcher_error_from_internal_error(DispatcherInternalError(IK::ResponseReceiveTimeout)), true, true},
        {"timeout holding PayloadReadTimeout",
         dispatcher_error_from_internal_error(DispatcherInternalError(IK::PayloadReadTimeout)), true, false},
        {"receive failure holding ChannelReceiveError",
         dispatcher_error_from_internal_error(DispatcherInternalError::channel_receive_error()), false, true},
        {"send failure", DispatcherError::send_failure("x"), true, true},
        {"disconnected", DispatcherError::disconnected("x"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.should_track_error_metric(), c.track);
        EXPECT_EQ(c.error.is_retryable(), c.retry);
        // A boxed copy answers the same.
        const core::InnerErrorBox box(c.error);
        EXPECT_EQ(box->is_retryable(), c.retry);
    }
    using SK = DispatcherStrategyError::Kind;
    // StrategyDisconnected passes the metric question on to the strategy error it holds: a failed
    // conversion is counted, a plain disconnect is not.
    EXPECT_TRUE(DispatcherInternalError::strategy_disconnected(DispatcherStrategyError(SK::SliceToStructFailed))
                    .should_track_error_metric());
    EXPECT_FALSE(DispatcherInternalError::strategy_disconnected(DispatcherStrategyError(SK::Disconnected))
                     .should_track_error_metric());
}

// Every kind of the three types: its text, debug form and answers. None reports a source.
TEST(DispatcherErrors, EveryKindPrintsItsText) {
    using SK = DispatcherStrategyError::Kind;
    // The debug form doubles as the trace name of a row, which works because it differs in each.
    struct StrategyCase {
        DispatcherStrategyError error;
        std::string display;
        std::string debug;
    };
    // Kinds that carry a text show it in quotes in both forms. The others print a fixed sentence,
    // and their debug form is the bare name of the kind.
    const std::vector<StrategyCase> strategy_cases = {
        {DispatcherStrategyError::request_in_progress(74),
         "Request with this message type is active on the HSM. Message type: \"74\".", "RequestInProgress(\"74\")"},
        {DispatcherStrategyError(SK::InvalidRequestPayloadLen, "9000 > 8192"),
         "Invalid length of the request payload: \"9000 > 8192\".", "InvalidRequestPayloadLen(\"9000 > 8192\")"},
        {DispatcherStrategyError(SK::SliceToStructFailed), "Slice cannot be converted to C structure.", "SliceToStructFailed"},
        {DispatcherStrategyError(SK::StructToSliceFailed), "C structure could not be converted into byte slice.",
         "StructToSliceFailed"},
        {DispatcherStrategyError(SK::Disconnected), "Dispatcher Strategy is disconnected.", "Disconnected"},
    };
    for (const auto& c : strategy_cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.source(), nullptr);
    }
    // Equality takes in the kind and the text. request_in_progress(74) equals the kind built with
    // "74", so the number is stored in decimal; 75 differs by text, and the last pair, which has
    // no text, differs by kind.
    EXPECT_EQ(DispatcherStrategyError::request_in_progress(74), DispatcherStrategyError(SK::RequestInProgress, "74"));
    EXPECT_FALSE(DispatcherStrategyError::request_in_progress(74) == DispatcherStrategyError::request_in_progress(75));
    EXPECT_FALSE(DispatcherStrategyError(SK::SliceToStructFailed) == DispatcherStrategyError(SK::StructToSliceFailed));

    struct Case {
        // Boxed so that one table can hold internal and outer errors alike and ask them through
        // the same interface.
        core::InnerErrorBox error;
        std::string display;
        std::string debug;
        bool track;
        bool retry;
    };
    // Similar names do not share answers: the internal Disconnected is left out of the metric, the
    // outer one is counted. ChannelReceiveError shows its text in display(), while the debug form
    // stays RecvError whatever the text. StrategyDisconnected is not retryable in either row, but
    // its metric answer changes with the strategy error inside.
    const std::vector<Case> cases = {
        {DispatcherInternalError::request_processing_failed(DispatcherStrategyError(SK::StructToSliceFailed), "Packing failed."),
         "Failed to successfully handle the request: Packing failed.. Error: C structure could not be converted into byte "
         "slice.",
         "RequestProcessingFailed(\"Packing failed.\", StructToSliceFailed)", false, true},
        {DispatcherInternalError(IK::RegisterRequest), "Request Registration Error.", "RegisterRequest", true, true},
        {DispatcherInternalError::disconnected("gone"), "Dispatcher is disconnected. Error: \"gone\"", "Disconnected(\"gone\")",
         false, false},
        {DispatcherInternalError(IK::IoOperationOtherError, "t"), "IO Operation Failed: \"t\".", "IoOperationOtherError(\"t\")",
         true, false},
        {DispatcherInternalError(IK::IoOperationWouldBlock, "t"),
         "IO Operation would block even though set to non-blocking: \"t\".", "IoOperationWouldBlock(\"t\")", true, true},
        {DispatcherInternalError(IK::IoOperationInvalidData, "t"), "IO Operation received invalid data: \"t\".",
         "IoOperationInvalidData(\"t\")", true, false},
        {DispatcherInternalError(IK::IoOperationInterrupted, "t"), "IO Operation was interrupted: \"t\".",
         "IoOperationInterrupted(\"t\")", true, true},
        {DispatcherInternalError(IK::IoOperationTimedOut, "t"), "IO Operation timed out: \"t\".", "IoOperationTimedOut(\"t\")",
         true, true},
        {DispatcherInternalError::channel_receive_error(), "Receive Channel Error. Error: channel closed",
         "ChannelReceiveError(RecvError)", false, true},
        {DispatcherInternalError::channel_receive_error("sender dropped"), "Receive Channel Error. Error: sender dropped",
         "ChannelReceiveError(RecvError)", false, true},
        {DispatcherInternalError(IK::ReaderClosed), "General error received from reader task.", "ReaderClosed", true, false},
        {DispatcherInternalError::strategy_disconnected(DispatcherStrategyError(SK::Disconnected)),
         "Dispatcher strategy disconnected. Error: Dispatcher Strategy is disconnected.", "StrategyDisconnected(Disconnected)",
         false, false},
        {DispatcherInternalError::strategy_disconnected(DispatcherStrategyError(SK::StructToSliceFailed)),
         "Dispatcher strategy disconnected. Error: C structure could not be converted into byte slice.",
         "StrategyDisconnected(StructToSliceFailed)", true, false},
        {DispatcherInternalError(IK::PayloadReadTimeout), "Timeout trying to read payload of the request", "PayloadReadTimeout",
         true, false},
        {DispatcherInternalError(IK::ResponseReceiveTimeout), "Timeout trying to receive response from server",
         "ResponseReceiveTimeout", true, true},
        {DispatcherError::send_failure("x"), "Failed to send request to the Server. Error: x", "SendFailure(\"x\")", true, true},
        {DispatcherError::disconnected("x"), "Server is disconnected. Error: x", "Disconnected(\"x\")", true, false},
        {DispatcherError::receive_failure(DispatcherInternalError::channel_receive_error()),
         "Failed to receive response. Error: Receive Channel Error. Error: channel closed",
         "ReceiveFailure(ChannelReceiveError(RecvError))", false, true},
        {DispatcherError::request_timeout(DispatcherInternalError(IK::PayloadReadTimeout)),
         "Timeout trying to handle the request. Error: Timeout trying to read payload of the request",
         "RequestTimeout(PayloadReadTimeout)", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error->display(), c.display);
        EXPECT_EQ(c.error->debug(), c.debug);
        EXPECT_EQ(c.error->should_track_error_metric(), c.track);
        EXPECT_EQ(c.error->is_retryable(), c.retry);
        // Holds even for errors that wrap another one. The wrapped error is reached through
        // strategy_error() or inner(), so code that walks source() finds nothing.
        EXPECT_EQ(c.error->source(), nullptr);
    }

    // The accessors the conversions read.
    const auto failed = DispatcherInternalError::request_processing_failed(DispatcherStrategyError::request_in_progress(7), "p");
    EXPECT_EQ(failed.text(), "p");
    // An ASSERT, because the next line dereferences the result. A kind that holds no strategy
    // error, such as ReaderClosed, gives an empty one.
    ASSERT_TRUE(failed.strategy_error());
    EXPECT_EQ(failed.strategy_error()->text(), "7");
    EXPECT_FALSE(DispatcherInternalError(IK::ReaderClosed).strategy_error());
    EXPECT_EQ(DispatcherError::send_failure("x").text(), "x");
    // A send failure has only its text, so inner() is null and callers must test it before use. A
    // request timeout, below, does hold an inner error.
    EXPECT_EQ(DispatcherError::send_failure("x").inner(), nullptr);
    const auto timeout = DispatcherError::request_timeout(DispatcherInternalError(IK::PayloadReadTimeout));
    ASSERT_NE(timeout.inner(), nullptr);
    EXPECT_EQ(timeout.inner()->debug(), "PayloadReadTimeout");
}

}  // namespace dispatcher_error_test
}  // namespace velmora::dispatcher
