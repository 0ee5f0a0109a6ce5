/*
 * Holds the wording and the metric and retry answers of the dispatcher's errors as tables, and
 * turns one error into the next as it travels outward. A socket's error code is classified by
 * io_error_kind, wrapped with its text by dispatcher_error_from_io_error, and becomes the sender's
 * error in dispatcher_error_from_internal_error. The constructors decide which payload fields a
 * kind keeps, and those fields have to fit the placeholders in its row. No mutable state is shared
 * between the functions.
 */
#include "dispatcher/dispatcher_error.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>

#include "core/error_payload.hpp"
#include "platform/log.hpp"

namespace velmora::dispatcher {

using core::Row;
using core::rows_complete;

namespace {

constexpr std::string_view kDispatcherErrorTarget = "velmora_provider_common::dispatcher::dispatcher_error";

// The strategy's errors are asked only whether they count (through StrategyDisconnected);
// the variants carrying them decide retrying themselves.
namespace dispatcher_strategy_rows {
using Kind = DispatcherStrategyErrorKind;
// The last two columns are the metric answer and the retry answer, in that order:
// SliceToStructFailed is counted but not retried.
constexpr Row kRows[] = {
    VELMORA_ROW(RequestInProgress, "Request with this message type is active on the HSM. Message type: {:?}.", No, No),
    VELMORA_ROW(InvalidRequestPayloadLen, "Invalid length of the request payload: {:?}.", No, No),
    VELMORA_ROW(SliceToStructFailed, "Slice cannot be converted to C structure.", Yes, No),
    VELMORA_ROW(StructToSliceFailed, "C structure could not be converted into byte slice.", Yes, No),
    VELMORA_ROW(Disconnected, "Dispatcher Strategy is disconnected.", No, No),
};
// The argument is the last member of the enum. A kind appended after it has to be named here as
// well as given a row.
static_assert(rows_complete<Kind::Disconnected>(kRows));
}  // namespace dispatcher_strategy_rows

// Only the variants that finish the socket say No to retrying, so the retry column
// also answers dispatcher_error_is_disconnect.
namespace dispatcher_internal_rows {
using Kind = DispatcherInternalErrorKind;
// Payload passes the question to the carried error: StrategyDisconnected holding a strategy
// Disconnected is not counted, while one holding StructToSliceFailed is.
constexpr Row kRows[] = {
    VELMORA_ROW(RequestProcessingFailed, "Failed to successfully handle the request: {}. Error: {}", No, Yes),
    VELMORA_ROW(RegisterRequest, "Request Registration Error.", Yes, Yes),
    VELMORA_ROW(Disconnected, "Dispatcher is disconnected. Error: {:?}", No, No),
    VELMORA_ROW(IoOperationOtherError, "IO Operation Failed: {:?}.", Yes, No),
    VELMORA_ROW(IoOperationWouldBlock, "IO Operation would block even though set to non-blocking: {:?}.", Yes, Yes),
    // Invalid data leaves the stream at an unknown position: the socket is finished.
    VELMORA_ROW(IoOperationInvalidData, "IO Operation received invalid data: {:?}.", Yes, No),
    VELMORA_ROW(IoOperationInterrupted, "IO Operation was interrupted: {:?}.", Yes, Yes),
    VELMORA_ROW(IoOperationTimedOut, "IO Operation timed out: {:?}.", Yes, Yes),
    VELMORA_ROW(ChannelReceiveError, "Receive Channel Error. Error: {}", No, Yes),
    VELMORA_ROW(ReaderClosed, "General error received from reader task.", Yes, No),
    VELMORA_ROW(StrategyDisconnected, "Dispatcher strategy disconnected. Error: {}", Payload, No),
    VELMORA_ROW(PayloadReadTimeout, "Timeout trying to read payload of the request", Yes, No),
    VELMORA_ROW(ResponseReceiveTimeout, "Timeout trying to receive response from server", Yes, Yes),
};
static_assert(rows_complete<Kind::ResponseReceiveTimeout>(kRows));
}  // namespace dispatcher_internal_rows

// A boxed error answers for ReceiveFailure and RequestTimeout.
namespace dispatcher_send_rows {
using Kind = DispatcherErrorKind;
// SendFailure and Disconnected are both counted and differ only in retrying, so the choice between
// them in the conversion below decides whether the sender may try again.
constexpr Row kRows[] = {
    VELMORA_ROW(SendFailure, "Failed to send request to the Server. Error: {}", Yes, Yes),
    VELMORA_ROW(ReceiveFailure, "Failed to receive response. Error: {}", Payload, Payload),
    VELMORA_ROW(RequestTimeout, "Timeout trying to handle the request. Error: {}", Payload, Payload),
    VELMORA_ROW(Disconnected, "Server is disconnected. Error: {}", Yes, No),
};
static_assert(rows_complete<Kind::Disconnected>(kRows));
}  // namespace dispatcher_send_rows

// Returns the first text field, so a payload with several fields must put its own text first. The
// reference points into the given fields and lives only as long as they do.
const std::string& dispatcher_error_text(const core::Fields& fields) noexcept {
    // Static, so that a reference can be returned even when there is no text field.
    static const std::string none;
    for (const auto& f : fields) {
        if (const auto* text = f.as_text()) return *text;
    }
    return none;
}

// Prints the description, and RecvError in debug form.
core::Field channel_failure(std::string_view description) {
    return core::Field::rendered(std::string(description), "RecvError");
}

// Builds the fields for the constructor that takes only a kind and a text. Kinds whose row prints
// no text drop it, and ChannelReceiveError replaces it with a fixed description.
core::Fields internal_text_payload(DispatcherInternalErrorKind kind, std::string text) {
    using K = DispatcherInternalErrorKind;
    // There is no default, so that a compiler can warn when a new kind is not placed in either
    // group.
    switch (kind) {
        case K::RequestProcessingFailed:
        case K::Disconnected:
        case K::IoOperationOtherError:
        case K::IoOperationWouldBlock:
        case K::IoOperationInvalidData:
        case K::IoOperationInterrupted:
        case K::IoOperationTimedOut:
            return {core::Field::text(std::move(text))};
        case K::ChannelReceiveError:
            return {channel_failure("channel closed")};
        case K::RegisterRequest:
        case K::ReaderClosed:
        case K::StrategyDisconnected:
        case K::PayloadReadTimeout:
        case K::ResponseReceiveTimeout:
            break;
    }
    return {};
}

// Keeps the text only for the two kinds whose rows have a placeholder; for the others it is
// dropped.
core::Fields strategy_text_payload(DispatcherStrategyErrorKind kind, std::string text) {
    if (kind == DispatcherStrategyErrorKind::RequestInProgress ||
        kind == DispatcherStrategyErrorKind::InvalidRequestPayloadLen) {
        return {core::Field::text(std::move(text))};
    }
    return {};
}

}  // namespace

std::span<const Row> DispatcherStrategyError::table() noexcept { return dispatcher_strategy_rows::kRows; }
std::span<const Row> DispatcherInternalError::table() noexcept { return dispatcher_internal_rows::kRows; }
std::span<const Row> DispatcherError::table() noexcept { return dispatcher_send_rows::kRows; }

DispatcherStrategyError::DispatcherStrategyError(Kind kind, std::string text)
    : PlainCatalogError(kind, strategy_text_payload(kind, std::move(text))) {}

const std::string& DispatcherStrategyError::text() const noexcept { return dispatcher_error_text(fields()); }

DispatcherInternalError::DispatcherInternalError(Kind kind, std::string text)
    : CatalogError(kind, internal_text_payload(kind, std::move(text))) {}

DispatcherInternalError DispatcherInternalError::request_processing_failed(DispatcherStrategyError e, std::string text) {
    // The text comes before the strategy error because the row prints them in that order. Passing
    // Fields selects the private constructor, which stores them as given instead of filtering by
    // kind.
    return DispatcherInternalError(Kind::RequestProcessingFailed,
                                   core::Fields{core::Field::text(std::move(text)), core::Field::value(std::move(e))});
}

DispatcherInternalError DispatcherInternalError::strategy_disconnected(DispatcherStrategyError e) {
    // The stored strategy error is what strategy_error() finds later, and what answers the metric
    // question for this kind.
    return DispatcherInternalError(Kind::StrategyDisconnected, core::Fields{core::Field::value(std::move(e))});
}

DispatcherInternalError DispatcherInternalError::channel_receive_error(std::string_view description) {
    return DispatcherInternalError(Kind::ChannelReceiveError, core::Fields{channel_failure(description)});
}

const std::string& DispatcherInternalError::text() const noexcept { return dispatcher_error_text(fields()); }

// PayloadReadTimeout has No in the retry column and gives true, while ResponseReceiveTimeout has
// Yes and gives false. Changing a retry answer therefore also changes which errors end the socket.
bool dispatcher_error_is_disconnect(const DispatcherInternalError& e) noexcept { return !e.is_retryable(); }

const std::string& DispatcherError::text() const noexcept { return dispatcher_error_text(fields()); }

// ---- Conversions ----

IoErrorKind io_error_kind(const boost::system::error_code& ec) noexcept {
    namespace error = boost::asio::error;
    // Tested before the categories: eof belongs to a category of asio's own and would otherwise
    // fall through to the final Disconnect.
    if (ec == error::eof || ec == boost::asio::ssl::error::stream_truncated) return IoErrorKind::UnexpectedEof;
    if (ec.category() == error::get_ssl_category()) return IoErrorKind::Other;
    // The errno names below have their meaning only in these categories; the same number in
    // another category is a different error.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        switch (ec.value()) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            // Where both names have the same value, a second label would be a duplicate case and
            // would not compile.
            case EWOULDBLOCK:
#endif
                return IoErrorKind::WouldBlock;
            case ETIMEDOUT:
                return IoErrorKind::TimedOut;
            case EINTR:
                return IoErrorKind::Interrupted;
            case EBADMSG:
            case EILSEQ:
                return IoErrorKind::InvalidData;
            // Takes in resets and broken pipes, and also a cancelled operation. A code with value
            // 0 ends here too, so call this only after a failure.
            default:
                return IoErrorKind::Disconnect;
        }
    }
    return IoErrorKind::Disconnect;
}

// Logs before classifying, so even retryable failures such as EINTR leave an error record.
DispatcherInternalError dispatcher_error_from_io_error(const boost::system::error_code& ec, std::string_view context) {
    using K = DispatcherInternalErrorKind;
    std::string message = fmt::format("{}. Internal Error: {}", context, ec.message());
    platform::log(platform::LogLevel::err, kDispatcherErrorTarget, "Error in Dispatcher: {} ", message);
    switch (io_error_kind(ec)) {
        case IoErrorKind::WouldBlock:
            return DispatcherInternalError(K::IoOperationWouldBlock, std::move(message));
        case IoErrorKind::InvalidData:
            return DispatcherInternalError(K::IoOperationInvalidData, std::move(message));
        case IoErrorKind::TimedOut:
            return DispatcherInternalError(K::IoOperationTimedOut, std::move(message));
        case IoErrorKind::Interrupted:
            return DispatcherInternalError(K::IoOperationInterrupted, std::move(message));
        case IoErrorKind::UnexpectedEof:
            // The built message is not used here. The error carries this fixed sentence, and the
            // system's own text is found only in the log.
            return DispatcherInternalError::disconnected("HSM actively closed the connection.");
        case IoErrorKind::Other:
            return DispatcherInternalError(K::IoOperationOtherError, std::move(message));
        case IoErrorKind::Disconnect:
            break;
    }
    return DispatcherInternalError::disconnected(std::move(message));
}

// Takes the error by value because some branches move it whole into a box, while the others copy
// only its text into a new sentence.
DispatcherError dispatcher_error_from_internal_error(DispatcherInternalError e) {
    using K = DispatcherInternalErrorKind;
    switch (e.kind()) {
        case K::RequestProcessingFailed:
            // Only the text goes on; the strategy error stored beside it is left behind.
            return DispatcherError::send_failure(e.text());
        case K::RegisterRequest:
            return DispatcherError::send_failure("Dispatcher unable to register new request.");
        case K::Disconnected:
        case K::IoOperationOtherError:
        case K::IoOperationInvalidData:
            // After a closed connection the text reads "Tls disconnected. Reason: HSM actively
            // closed the connection."
            return DispatcherError::disconnected(fmt::format("Tls disconnected. Reason: {}", e.text()));
        case K::IoOperationWouldBlock:
        case K::IoOperationInterrupted:
        case K::IoOperationTimedOut:
            // These three leave the socket usable, so they become the retryable SendFailure.
            return DispatcherError::send_failure(fmt::format("Socket error. Reason: {}", e.text()));
        case K::ChannelReceiveError:
            // Boxed rather than turned into text, so that the inner row still answers: a closed
            // channel is not counted but may be retried.
            return DispatcherError::receive_failure(core::InnerErrorBox(std::move(e)));
        case K::ReaderClosed:
            return DispatcherError::disconnected("Dispatcher reader task is closed.");
        case K::StrategyDisconnected:
            // The pointer is null when the error was made from the kind alone, which stores no
            // strategy error; the reason is then blank.
            return DispatcherError::disconnected(fmt::format("Dispatcher strategy disconnected. Reason: {}",
                                                             e.strategy_error() ? e.strategy_error()->debug() : ""));
        case K::PayloadReadTimeout:
        case K::ResponseReceiveTimeout:
            // The box keeps the two timeouts apart: both are counted, but only
            // ResponseReceiveTimeout may be retried.
            return DispatcherError::request_timeout(core::InnerErrorBox(std::move(e)));
    }
    // Reached only by a value outside the enum. The error has not been moved from on this path, so
    // it can still be displayed.
    return DispatcherError::disconnected(e.display());
}

}  // namespace velmora::dispatcher
