#pragma once
// Errors of the per-socket dispatcher: what its strategy reports, the working error of
// the send path and the socket tasks, and the one error that leaves the dispatcher.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

#include "core/inner_error.hpp"

namespace velmora::dispatcher {

class DispatcherStrategyError final : public core::Error {
public:
    enum class Kind : std::uint8_t {
        RequestInProgress,        // text: the tracked response message type in decimal
        InvalidRequestPayloadLen, // text
        SliceToStructFailed,
        StructToSliceFailed,
        Disconnected,
    };

    explicit DispatcherStrategyError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    static DispatcherStrategyError request_in_progress(std::uint32_t response_type) {
        return DispatcherStrategyError(Kind::RequestInProgress, std::to_string(response_type));
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    friend bool operator==(const DispatcherStrategyError& a, const DispatcherStrategyError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    Kind kind_;
    std::string text_;
};

// Kinds of I/O failure the socket tasks tell apart.
enum class IoErrorKind : std::uint8_t {
    WouldBlock,
    InvalidData,
    TimedOut,
    Interrupted,
    UnexpectedEof,
    Other,       // failures made by code rather than the system (TLS library errors among them)
    Disconnect,  // everything else: reset, aborted, broken pipe, not connected, ...
};

[[nodiscard]] IoErrorKind io_error_kind(const boost::system::error_code& ec) noexcept;

// The working error of the send path and of the reader and writer tasks; copyable, so
// one value can fail every pending request.
class DispatcherInternalError final : public core::VelmoraInnerError {
public:
    enum class Kind : std::uint8_t {
        RequestProcessingFailed,  // text, strategy error
        RegisterRequest,
        Disconnected,             // text
        IoOperationOtherError,    // text
        IoOperationWouldBlock,    // text
        IoOperationInvalidData,   // text
        IoOperationInterrupted,   // text
        IoOperationTimedOut,      // text
        ChannelReceiveError,      // shared description of the channel failure
        ReaderClosed,
        StrategyDisconnected,     // strategy error
        PayloadReadTimeout,
        ResponseReceiveTimeout,
    };

    explicit DispatcherInternalError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    static DispatcherInternalError request_processing_failed(DispatcherStrategyError e, std::string text);
    static DispatcherInternalError strategy_disconnected(DispatcherStrategyError e);
    static DispatcherInternalError channel_receive_error(std::string_view description = "channel closed");
    static DispatcherInternalError disconnected(std::string text) { return DispatcherInternalError(Kind::Disconnected, std::move(text)); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] const std::optional<DispatcherStrategyError>& strategy_error() const noexcept { return strategy_; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override;
    [[nodiscard]] bool is_retryable() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<DispatcherInternalError>(*this);
    }

private:
    Kind kind_;
    std::string text_;
    std::optional<DispatcherStrategyError> strategy_;
    std::shared_ptr<const std::string> channel_failure_;
};

// The name the error catalogue of the connection layers knows this type by.
using DispatcherTaskError = DispatcherInternalError;

// The error of every dispatcher send.
class DispatcherError final : public core::VelmoraInnerError {
public:
    enum class Kind : std::uint8_t { SendFailure, ReceiveFailure, RequestTimeout, Disconnected };

    static DispatcherError send_failure(std::string text) { return DispatcherError(Kind::SendFailure, std::move(text)); }
    static DispatcherError disconnected(std::string text) { return DispatcherError(Kind::Disconnected, std::move(text)); }
    static DispatcherError receive_failure(core::InnerErrorBox inner) { return DispatcherError(Kind::ReceiveFailure, std::move(inner)); }
    static DispatcherError request_timeout(core::InnerErrorBox inner) { return DispatcherError(Kind::RequestTimeout, std::move(inner)); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // The boxed error of ReceiveFailure and RequestTimeout.
    [[nodiscard]] const core::VelmoraInnerError* inner() const noexcept { return inner_ ? &inner_->get() : nullptr; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override;
    [[nodiscard]] bool is_retryable() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<DispatcherError>(*this);
    }

private:
    DispatcherError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    DispatcherError(Kind kind, core::InnerErrorBox inner) : kind_(kind), inner_(std::move(inner)) {}

    Kind kind_;
    std::string text_;
    std::optional<core::InnerErrorBox> inner_;
};

// "{context}. Internal Error: {io text}", logged at ERROR, then classified by kind.
[[nodiscard]] DispatcherInternalError dispatcher_error_from_io_error(const boost::system::error_code& ec, std::string_view context);

// True when the socket is finished: Disconnected, IoOperationOtherError,
// IoOperationInvalidData, ReaderClosed, StrategyDisconnected, PayloadReadTimeout.
[[nodiscard]] bool dispatcher_error_is_disconnect(const DispatcherInternalError& e) noexcept;

[[nodiscard]] DispatcherError dispatcher_error_from_internal_error(DispatcherInternalError e);

}  // namespace velmora::dispatcher
