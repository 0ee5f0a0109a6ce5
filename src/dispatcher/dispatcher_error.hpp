#pragma once
// Errors of the per-socket dispatcher: what its strategy reports, the working error of
// the send path and the socket tasks, and the one error that leaves the dispatcher.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

#include "core/error_catalog.hpp"

namespace velmora::dispatcher {

enum class DispatcherStrategyErrorKind : std::uint8_t {
    RequestInProgress,         // text: the tracked response message type in decimal
    InvalidRequestPayloadLen,  // text
    SliceToStructFailed,
    StructToSliceFailed,
    Disconnected,
};

// What the strategy reports. A plain error carried by the internal error's variants;
// it says whether the StrategyDisconnected variant that carries it counts.
class DispatcherStrategyError final
    : public core::PlainCatalogError<DispatcherStrategyError, DispatcherStrategyErrorKind> {
public:
    // The text is kept by the variants that print one.
    explicit DispatcherStrategyError(Kind kind, std::string text = {});
    static DispatcherStrategyError request_in_progress(std::uint32_t response_type) {
        return DispatcherStrategyError(Kind::RequestInProgress, std::to_string(response_type));
    }

    [[nodiscard]] const std::string& text() const noexcept;
    [[nodiscard]] bool should_track_error_metric() const noexcept { return answer(row().metric, fields(), true); }
    [[nodiscard]] bool is_retryable() const noexcept { return answer(row().retryable, fields(), false); }
    friend bool operator==(const DispatcherStrategyError& a, const DispatcherStrategyError& b) {
        return a.kind() == b.kind() && a.text() == b.text();
    }
    [[nodiscard]] static std::span<const core::Row> table() noexcept;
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

enum class DispatcherInternalErrorKind : std::uint8_t {
    RequestProcessingFailed,  // text, strategy error
    RegisterRequest,
    Disconnected,             // text
    IoOperationOtherError,    // text
    IoOperationWouldBlock,    // text
    IoOperationInvalidData,   // text
    IoOperationInterrupted,   // text
    IoOperationTimedOut,      // text
    ChannelReceiveError,      // description of the channel failure
    ReaderClosed,
    StrategyDisconnected,     // strategy error
    PayloadReadTimeout,
    ResponseReceiveTimeout,
};

// The working error of the send path and of the reader and writer tasks; copyable, so
// one value can fail every pending request.
class DispatcherInternalError final : public core::CatalogError<DispatcherInternalError, DispatcherInternalErrorKind> {
public:
    // A variant whose payload is at most its text; the variants without text keep none.
    explicit DispatcherInternalError(Kind kind, std::string text = {});
    static DispatcherInternalError request_processing_failed(DispatcherStrategyError e, std::string text);
    static DispatcherInternalError strategy_disconnected(DispatcherStrategyError e);
    static DispatcherInternalError channel_receive_error(std::string_view description = "channel closed");
    static DispatcherInternalError disconnected(std::string text) { return DispatcherInternalError(Kind::Disconnected, std::move(text)); }

    [[nodiscard]] const std::string& text() const noexcept;
    [[nodiscard]] const DispatcherStrategyError* strategy_error() const noexcept {
        return payload_as<DispatcherStrategyError>();
    }
    [[nodiscard]] static std::span<const core::Row> table() noexcept;

private:
    DispatcherInternalError(Kind kind, core::Fields fields) : CatalogError(kind, std::move(fields)) {}
};

// The name the error catalogue of the connection layers knows this type by.
using DispatcherTaskError = DispatcherInternalError;

enum class DispatcherErrorKind : std::uint8_t { SendFailure, ReceiveFailure, RequestTimeout, Disconnected };

// The error of every dispatcher send.
class DispatcherError final : public core::CatalogError<DispatcherError, DispatcherErrorKind> {
public:
    static DispatcherError send_failure(std::string text) { return DispatcherError(Kind::SendFailure, std::move(text)); }
    static DispatcherError disconnected(std::string text) { return DispatcherError(Kind::Disconnected, std::move(text)); }
    static DispatcherError receive_failure(core::InnerErrorBox inner) { return DispatcherError(Kind::ReceiveFailure, std::move(inner)); }
    static DispatcherError request_timeout(core::InnerErrorBox inner) { return DispatcherError(Kind::RequestTimeout, std::move(inner)); }

    [[nodiscard]] const std::string& text() const noexcept;
    // The boxed error of ReceiveFailure and RequestTimeout.
    [[nodiscard]] const core::VelmoraInnerError* inner() const noexcept { return payload_error(); }
    [[nodiscard]] static std::span<const core::Row> table() noexcept;

private:
    DispatcherError(Kind kind, std::string text) : CatalogError(kind, {core::Field::text(std::move(text))}) {}
    DispatcherError(Kind kind, core::InnerErrorBox inner) : CatalogError(kind, {core::Field::value(std::move(inner))}) {}
};

// "{context}. Internal Error: {io text}", logged at ERROR, then classified by kind.
[[nodiscard]] DispatcherInternalError dispatcher_error_from_io_error(const boost::system::error_code& ec, std::string_view context);

// True when the socket is finished: Disconnected, IoOperationOtherError,
// IoOperationInvalidData, ReaderClosed, StrategyDisconnected, PayloadReadTimeout.
[[nodiscard]] bool dispatcher_error_is_disconnect(const DispatcherInternalError& e) noexcept;

[[nodiscard]] DispatcherError dispatcher_error_from_internal_error(DispatcherInternalError e);

}  // namespace velmora::dispatcher
