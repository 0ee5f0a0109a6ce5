#include "dispatcher/dispatcher_error.hpp"

#include <array>
#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::dispatcher {

namespace {

constexpr std::string_view kTarget = "velmora_provider_common::dispatcher::dispatcher_error";

// ---- DispatcherStrategyError ----

struct StrategyRow {
    const char* name;
    const char* text;  // "{}" takes the payload in quoted form
    bool has_text;
};
constexpr std::array<StrategyRow, 5> kStrategyRows{{
    {"RequestInProgress", "Request with this message type is active on the HSM. Message type: {}.", true},
    {"InvalidRequestPayloadLen", "Invalid length of the request payload: {}.", true},
    {"SliceToStructFailed", "Slice cannot be converted to C structure.", false},
    {"StructToSliceFailed", "C structure could not be converted into byte slice.", false},
    {"Disconnected", "Dispatcher Strategy is disconnected.", false},
}};

// ---- DispatcherInternalError ----

enum class Payload : std::uint8_t { None, Text, QuotedText, TextAndStrategy, Strategy, Channel };
enum class Track : std::uint8_t { No, Yes, ByStrategy };
struct InternalRow {
    const char* name;
    const char* text;
    Payload payload;
    Track track;
    bool disconnect;  // the socket is finished; is_retryable is its negation
};
using K = DispatcherInternalError::Kind;
constexpr std::array<InternalRow, 13> kInternalRows{{
    {"RequestProcessingFailed", "Failed to successfully handle the request: {}. Error: {}", Payload::TextAndStrategy, Track::No, false},
    {"RegisterRequest", "Request Registration Error.", Payload::None, Track::Yes, false},
    {"Disconnected", "Dispatcher is disconnected. Error: {}", Payload::QuotedText, Track::No, true},
    {"IoOperationOtherError", "IO Operation Failed: {}.", Payload::QuotedText, Track::Yes, true},
    {"IoOperationWouldBlock", "IO Operation would block even though set to non-blocking: {}.", Payload::QuotedText, Track::Yes, false},
    // Invalid data leaves the stream at an unknown position: the socket is finished.
    {"IoOperationInvalidData", "IO Operation received invalid data: {}.", Payload::QuotedText, Track::Yes, true},
    {"IoOperationInterrupted", "IO Operation was interrupted: {}.", Payload::QuotedText, Track::Yes, false},
    {"IoOperationTimedOut", "IO Operation timed out: {}.", Payload::QuotedText, Track::Yes, false},
    {"ChannelReceiveError", "Receive Channel Error. Error: {}", Payload::Channel, Track::No, false},
    {"ReaderClosed", "General error received from reader task.", Payload::None, Track::Yes, true},
    {"StrategyDisconnected", "Dispatcher strategy disconnected. Error: {}", Payload::Strategy, Track::ByStrategy, true},
    {"PayloadReadTimeout", "Timeout trying to read payload of the request", Payload::None, Track::Yes, true},
    {"ResponseReceiveTimeout", "Timeout trying to receive response from server", Payload::None, Track::Yes, false},
}};

const InternalRow& row(K k) { return kInternalRows[static_cast<std::size_t>(k)]; }

}  // namespace

std::string DispatcherStrategyError::display() const {
    const auto& r = kStrategyRows[static_cast<std::size_t>(kind_)];
    return r.has_text ? fmt::format(fmt::runtime(r.text), utils::debug_str(text_)) : std::string(r.text);
}

std::string DispatcherStrategyError::debug() const {
    const auto& r = kStrategyRows[static_cast<std::size_t>(kind_)];
    return r.has_text ? utils::debug_variant(r.name, text_) : std::string(r.name);
}

DispatcherInternalError DispatcherInternalError::request_processing_failed(DispatcherStrategyError e, std::string text) {
    DispatcherInternalError out(Kind::RequestProcessingFailed, std::move(text));
    out.strategy_ = std::move(e);
    return out;
}

DispatcherInternalError DispatcherInternalError::strategy_disconnected(DispatcherStrategyError e) {
    DispatcherInternalError out(Kind::StrategyDisconnected);
    out.strategy_ = std::move(e);
    return out;
}

DispatcherInternalError DispatcherInternalError::channel_receive_error(std::string_view description) {
    DispatcherInternalError out(Kind::ChannelReceiveError);
    out.channel_failure_ = std::make_shared<const std::string>(description);
    return out;
}

std::string DispatcherInternalError::display() const {
    const InternalRow& r = row(kind_);
    switch (r.payload) {
        case Payload::None:
            return r.text;
        case Payload::Text:
            return fmt::format(fmt::runtime(r.text), text_);
        case Payload::QuotedText:
            return fmt::format(fmt::runtime(r.text), utils::debug_str(text_));
        case Payload::TextAndStrategy:
            return fmt::format(fmt::runtime(r.text), text_, strategy_ ? strategy_->display() : std::string());
        case Payload::Strategy:
            return fmt::format(fmt::runtime(r.text), strategy_ ? strategy_->display() : std::string());
        case Payload::Channel:
            return fmt::format(fmt::runtime(r.text), channel_failure_ ? *channel_failure_ : std::string("channel closed"));
    }
    return {};
}

std::string DispatcherInternalError::debug() const {
    const InternalRow& r = row(kind_);
    const std::string strategy = strategy_ ? strategy_->debug() : std::string();
    switch (r.payload) {
        case Payload::None:
            return r.name;
        case Payload::Text:
        case Payload::QuotedText:
            return utils::debug_variant(r.name, text_);
        case Payload::TextAndStrategy:
            return utils::DebugTuple(r.name).field(text_).field_raw(strategy).finish();
        case Payload::Strategy:
            return utils::DebugTuple(r.name).field_raw(strategy).finish();
        case Payload::Channel:
            return utils::DebugTuple(r.name).field_raw("RecvError").finish();
    }
    return {};
}

bool DispatcherInternalError::should_track_error_metric() const noexcept {
    switch (row(kind_).track) {
        case Track::No:
            return false;
        case Track::Yes:
            return true;
        case Track::ByStrategy:
            return strategy_ && (strategy_->kind() == DispatcherStrategyError::Kind::SliceToStructFailed ||
                                 strategy_->kind() == DispatcherStrategyError::Kind::StructToSliceFailed);
    }
    return true;
}

bool DispatcherInternalError::is_retryable() const noexcept { return !dispatcher_error_is_disconnect(*this); }

bool dispatcher_error_is_disconnect(const DispatcherInternalError& e) noexcept { return row(e.kind()).disconnect; }

// ---- DispatcherError ----

std::string DispatcherError::display() const {
    switch (kind_) {
        case Kind::SendFailure:
            return fmt::format("Failed to send request to the Server. Error: {}", text_);
        case Kind::ReceiveFailure:
            return fmt::format("Failed to receive response. Error: {}", inner_ ? (*inner_)->display() : std::string());
        case Kind::RequestTimeout:
            return fmt::format("Timeout trying to handle the request. Error: {}", inner_ ? (*inner_)->display() : std::string());
        case Kind::Disconnected:
            return fmt::format("Server is disconnected. Error: {}", text_);
    }
    return {};
}

std::string DispatcherError::debug() const {
    switch (kind_) {
        case Kind::SendFailure:
            return utils::debug_variant("SendFailure", text_);
        case Kind::ReceiveFailure:
            return utils::DebugTuple("ReceiveFailure").field_raw(inner_ ? (*inner_)->debug() : "").finish();
        case Kind::RequestTimeout:
            return utils::DebugTuple("RequestTimeout").field_raw(inner_ ? (*inner_)->debug() : "").finish();
        case Kind::Disconnected:
            return utils::debug_variant("Disconnected", text_);
    }
    return {};
}

bool DispatcherError::should_track_error_metric() const noexcept {
    if (inner_) return (*inner_)->should_track_error_metric();
    return true;
}

bool DispatcherError::is_retryable() const noexcept {
    if (inner_) return (*inner_)->is_retryable();
    return kind_ == Kind::SendFailure;
}

// ---- Conversions ----

IoErrorKind io_error_kind(const boost::system::error_code& ec) noexcept {
    namespace error = boost::asio::error;
    if (ec == error::eof || ec == boost::asio::ssl::error::stream_truncated) return IoErrorKind::UnexpectedEof;
    if (ec.category() == error::get_ssl_category()) return IoErrorKind::Other;
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        switch (ec.value()) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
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
            default:
                return IoErrorKind::Disconnect;
        }
    }
    return IoErrorKind::Disconnect;
}

DispatcherInternalError dispatcher_error_from_io_error(const boost::system::error_code& ec, std::string_view context) {
    std::string message = fmt::format("{}. Internal Error: {}", context, ec.message());
    platform::log(platform::LogLevel::err, kTarget, "Error in Dispatcher: {} ", message);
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
            return DispatcherInternalError::disconnected("HSM actively closed the connection.");
        case IoErrorKind::Other:
            return DispatcherInternalError(K::IoOperationOtherError, std::move(message));
        case IoErrorKind::Disconnect:
            break;
    }
    return DispatcherInternalError::disconnected(std::move(message));
}

DispatcherError dispatcher_error_from_internal_error(DispatcherInternalError e) {
    switch (e.kind()) {
        case K::RequestProcessingFailed:
            return DispatcherError::send_failure(e.text());
        case K::RegisterRequest:
            return DispatcherError::send_failure("Dispatcher unable to register new request.");
        case K::Disconnected:
        case K::IoOperationOtherError:
        case K::IoOperationInvalidData:
            return DispatcherError::disconnected(fmt::format("Tls disconnected. Reason: {}", e.text()));
        case K::IoOperationWouldBlock:
        case K::IoOperationInterrupted:
        case K::IoOperationTimedOut:
            return DispatcherError::send_failure(fmt::format("Socket error. Reason: {}", e.text()));
        case K::ChannelReceiveError:
            return DispatcherError::receive_failure(core::InnerErrorBox(std::move(e)));
        case K::ReaderClosed:
            return DispatcherError::disconnected("Dispatcher reader task is closed.");
        case K::StrategyDisconnected:
            return DispatcherError::disconnected(fmt::format("Dispatcher strategy disconnected. Reason: {}",
                                                             e.strategy_error() ? e.strategy_error()->debug() : ""));
        case K::PayloadReadTimeout:
        case K::ResponseReceiveTimeout:
            return DispatcherError::request_timeout(core::InnerErrorBox(std::move(e)));
    }
    return DispatcherError::disconnected(e.display());
}

}  // namespace velmora::dispatcher
