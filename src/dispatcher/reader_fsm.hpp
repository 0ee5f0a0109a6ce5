#pragma once
// The decisions of a socket's reader, without I/O: it cuts the bytes the socket yields
// into packets, times the payload that follows each header, sends every packet to the
// request waiting for it or else to the out-of-band handler, and decides when the socket
// is finished. The reader task performs each action and feeds what came of it back.
//
//   ReaderFsm fsm(limit);
//   for (auto a = fsm.next(reader_event::Buffered{stream.buffered(), now}); ; a = fsm.next(...)) ...
//
// One packet at a time: the packet, its waiter and the out-of-band handler are dealt
// with before the next buffered byte is looked at.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/system/error_code.hpp>

#include "dispatcher/dispatcher_error.hpp"
#include "dispatcher/dispatcher_strategy.hpp"
#include "dispatcher/log_line.hpp"
#include "dispatcher/packet_reader.hpp"

namespace velmora::dispatcher {

namespace reader_event {

using TimePoint = std::chrono::steady_clock::time_point;

// The bytes the stream holds, oldest first, read at `now`.
struct Buffered {
    std::span<const std::uint8_t> bytes;
    TimePoint now;
};
// A read from the socket failed.
struct ReadFailed {
    boost::system::error_code ec;
};
// The payload of the current packet did not arrive within its limit.
struct PayloadTimedOut {};
// What the strategy made of the packet of RoutePacket.
struct Routed {
    std::expected<RoutedResponse, DispatcherStrategyError> routed;
};
// The waiter of WakeWaiter took the response.
struct WaiterWoken {};
// The waiter of WakeWaiter was there, but its caller no longer listens.
struct CallerGone {};
// Nobody waits for that identifier (the request timed out, or was sent without a waiter);
// the response comes back.
struct NoWaiter {
    HsmResponse response;
};
// The out-of-band handler took the response of ForwardOutOfBand, or is gone.
struct Forwarded {
    std::expected<void, DispatcherStrategyError> result;
};

}  // namespace reader_event

using ReaderEvent = std::variant<reader_event::Buffered, reader_event::ReadFailed, reader_event::PayloadTimedOut,
                                 reader_event::Routed, reader_event::WaiterWoken, reader_event::CallerGone,
                                 reader_event::NoWaiter, reader_event::Forwarded>;

struct ReaderAction {
    enum class Kind {
        Read,              // read more from the socket: within `payload_deadline` when set (Buffered,
                           // ReadFailed or PayloadTimedOut); also after a packet that took the last
                           // buffered byte, in place of ProcessBuffered
        ProcessBuffered,   // look at the buffered bytes again (Buffered)
        RoutePacket,       // ask the strategy what `packet` answers (Routed)
        WakeWaiter,        // hand `response` to the waiter of `unique_id` (WaiterWoken, CallerGone or NoWaiter)
        ForwardOutOfBand,  // hand `response` to the out-of-band handler (Forwarded)
        Close,             // the socket is finished: fail every pending request with `error`
    };

    Kind kind = Kind::Read;
    // Bytes of a Buffered event's input now held by the reader: the stream drops them.
    std::size_t consumed = 0;
    std::optional<reader_event::TimePoint> payload_deadline{};
    std::span<const std::uint8_t> packet{};  // held by the reader until its next event
    std::uint64_t unique_id = 0;
    std::optional<HsmResponse> response{};
    std::optional<DispatcherInternalError> error{};
    // Close after a failure of the socket itself: the connection hears of it at once. A
    // packet the reader could not process ends the socket without that signal.
    bool raise_notifier = false;
    LogLines lines{};  // to write before the action, in order
};

class ReaderFsm {
public:
    // `payload_read_limit`: how long a payload may take after its header (the header
    // itself has no limit).
    explicit ReaderFsm(std::chrono::nanoseconds payload_read_limit) : payload_read_limit_(payload_read_limit) {}

    // Takes the next event; after Close every event gives Close again.
    [[nodiscard]] ReaderAction next(ReaderEvent&& event);
    [[nodiscard]] ReaderAction next(const ReaderEvent& event) { return next(ReaderEvent(event)); }

    [[nodiscard]] bool closed() const noexcept { return closing_.has_value(); }

private:
    ReaderAction on(reader_event::Buffered& e);
    ReaderAction on(reader_event::ReadFailed& e);
    ReaderAction on(reader_event::PayloadTimedOut& e);
    ReaderAction on(reader_event::Routed& e);
    ReaderAction on(reader_event::WaiterWoken& e);
    ReaderAction on(reader_event::CallerGone& e);
    ReaderAction on(reader_event::NoWaiter& e);
    ReaderAction on(reader_event::Forwarded& e);

    ReaderAction read_more() const;
    // What follows a packet handed to its waiter or the out-of-band handler.
    ReaderAction after_packet() const;
    ReaderAction read_failure(DispatcherInternalError error);
    ReaderAction processing_failure(DispatcherInternalError error);
    ReaderAction close(DispatcherInternalError error, bool raise_notifier);
    ReaderAction unclaimed(HsmResponse response);
    void log(platform::LogLevel level, std::string_view target, LogText text);

    std::chrono::nanoseconds payload_read_limit_;
    PacketReader packets_;
    std::optional<reader_event::TimePoint> payload_deadline_;
    // The last packet completed took every byte its Buffered event held.
    bool drained_ = false;
    std::optional<DispatcherInternalError> closing_;
    LogLines lines_;  // of the event being handled
};

}  // namespace velmora::dispatcher
