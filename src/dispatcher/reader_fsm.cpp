#include "dispatcher/reader_fsm.hpp"

#include "dispatcher/log_targets.hpp"

namespace velmora::dispatcher {

namespace {
using detail::kReaderTarget;
using detail::kUtilsTarget;
using platform::LogLevel;
using ReaderKind = ReaderAction::Kind;
}  // namespace

// The event is handled where the caller holds it: the driver feeds one per step of every
// packet, and a copy of its variant costs as much as a short step. One object is returned
// on every path, so that the action is made where the caller takes it, not moved there.
ReaderAction ReaderFsm::next(ReaderEvent&& event) {
    ReaderAction out = closing_ ? ReaderAction{.kind = ReaderKind::Close, .error = *closing_}
                                : std::visit([this](auto& e) { return on(e); }, event);
    // Most events log nothing: an empty list is not moved, which costs as much as a short one.
    if (!lines_.empty()) {
        out.lines = std::move(lines_);
        lines_.clear();
    }
    return out;
}

void ReaderFsm::log(LogLevel level, std::string_view target, LogText text) {
    lines_.push_back(LogLine{level, target, std::move(text)});
}

// Each way out makes its action once: the packet, the end of the socket, or a read within
// the limit of a header that may have completed meanwhile.
ReaderAction ReaderFsm::on(reader_event::Buffered& e) {
    std::span<const std::uint8_t> input = e.bytes;
    while (!input.empty()) {
        auto progress = packets_.consume(input);
        if (!progress) {
            // A failure that leaves the socket usable is only logged: the input goes on.
            ReaderAction failed = read_failure(std::move(progress.error()));
            if (failed.kind == ReaderKind::Close) {
                failed.consumed = e.bytes.size() - input.size();
                return failed;
            }
        } else if (*progress == PacketReader::Progress::HeaderComplete) {
            payload_deadline_ = e.now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(payload_read_limit_);
        } else if (*progress == PacketReader::Progress::PacketComplete) {
            payload_deadline_.reset();
            drained_ = input.empty();
            log(LogLevel::trace, kReaderTarget, "Processing new packet received from remote.");
            return ReaderAction{.kind = ReaderKind::RoutePacket,
                                .consumed = e.bytes.size() - input.size(),
                                .packet = packets_.packet()};
        }
    }
    return ReaderAction{.kind = ReaderKind::Read, .consumed = e.bytes.size(), .payload_deadline = payload_deadline_};
}

ReaderAction ReaderFsm::on(reader_event::ReadFailed& e) {
    return read_failure(dispatcher_error_from_io_error(e.ec, "Failed to read packet."));
}

ReaderAction ReaderFsm::on(reader_event::PayloadTimedOut&) {
    return read_failure(DispatcherInternalError(DispatcherInternalError::Kind::PayloadReadTimeout));
}

ReaderAction ReaderFsm::on(reader_event::Routed& e) {
    if (!e.routed) return processing_failure(DispatcherInternalError::strategy_disconnected(std::move(e.routed.error())));
    if (e.routed->matched_id) {
        return ReaderAction{.kind = ReaderKind::WakeWaiter, .unique_id = *e.routed->matched_id,
                            .response = std::move(e.routed->response)};
    }
    return unclaimed(std::move(e.routed->response));
}

ReaderAction ReaderFsm::on(reader_event::WaiterWoken&) { return after_packet(); }

ReaderAction ReaderFsm::on(reader_event::CallerGone&) {
    log(LogLevel::info, kUtilsTarget, "Could not process HSM Response; Caller unavailable");
    return after_packet();
}

ReaderAction ReaderFsm::on(reader_event::NoWaiter& e) { return unclaimed(std::move(e.response)); }

ReaderAction ReaderFsm::on(reader_event::Forwarded& e) {
    if (e.result) return after_packet();
    log(LogLevel::err, kUtilsTarget,
        fmt::format("Dispatcher strategy failed to handle out of band message. Error: {}", e.result.error().debug()));
    return processing_failure(DispatcherInternalError::strategy_disconnected(std::move(e.result.error())));
}

// Only the reader fills the stream: when the packet took the last buffered byte, looking
// at the buffer again would find nothing, so the next read starts at once.
ReaderAction ReaderFsm::after_packet() const {
    return drained_ ? read_more() : ReaderAction{.kind = ReaderKind::ProcessBuffered};
}

ReaderAction ReaderFsm::read_more() const { return ReaderAction{.kind = ReaderKind::Read, .payload_deadline = payload_deadline_}; }

ReaderAction ReaderFsm::read_failure(DispatcherInternalError error) {
    log(LogLevel::err, kReaderTarget, fmt::format("Failed to read response from socket. Error: {}", error.display()));
    // Past the first byte of a packet the stream position is lost: never resume there.
    if (read_failure_verdict(error, packets_.mid_packet()) == SocketVerdict::Close) {
        return close(std::move(error), true);
    }
    return read_more();
}

ReaderAction ReaderFsm::processing_failure(DispatcherInternalError error) {
    log(LogLevel::err, kReaderTarget,
        fmt::format("Failed to process packet received from remote. Error: {}", error.display()));
    return close(std::move(error), false);
}

ReaderAction ReaderFsm::close(DispatcherInternalError error, bool raise_notifier) {
    closing_ = error;
    return ReaderAction{.kind = ReaderKind::Close, .error = std::move(error), .raise_notifier = raise_notifier};
}

// A response no waiting request claims goes to the out-of-band handler.
ReaderAction ReaderFsm::unclaimed(HsmResponse response) {
    log(LogLevel::trace, kUtilsTarget, "Unhandled Server response found in the dispatcher.");
    return ReaderAction{.kind = ReaderKind::ForwardOutOfBand, .response = std::move(response)};
}

}  // namespace velmora::dispatcher
