#include "dispatcher/writer_fsm.hpp"

#include "dispatcher/log_targets.hpp"
#include "dispatcher/packet_reader.hpp"

namespace velmora::dispatcher {

namespace {
using detail::kWriterTarget;
using platform::LogLevel;
using WriterKind = WriterAction::Kind;
}  // namespace

// As the reader's: handled where the caller holds it, and made where the caller takes it.
WriterAction WriterFsm::next(WriterEvent&& event) {
    WriterAction out = exited_ ? exit() : std::visit([this](auto& e) { return on(e); }, event);
    // Most events log nothing: an empty list is not moved, which costs as much as a short one.
    if (!lines_.empty()) {
        out.lines = std::move(lines_);
        lines_.clear();
    }
    return out;
}

void WriterFsm::log(LogLevel level, LogText text) { lines_.push_back(LogLine{level, kWriterTarget, std::move(text)}); }

WriterAction WriterFsm::on(writer_event::Queued& e) {
    const bool first = batch_.empty();
    batch_bytes_ += e.item.packet.size();
    batch_.push_back(std::move(e.item));
    // Packets that callers ready to run queue meanwhile go out in the same write. A packet
    // whose send is the only one under way has nobody to wait for: the turn would cost a
    // pass through the executor per request and gather nothing.
    if (first && e.others_sending) return WriterAction{.kind = WriterKind::LetCallersQueue};
    // With nothing queued behind it, another look at the queue would only find it empty.
    if (!e.more_queued) return write_batch();
    return batch_bytes_ < kMaxWriteBatch ? WriterAction{.kind = WriterKind::TakeQueued} : write_batch();
}

WriterAction WriterFsm::on(writer_event::CallersQueued&) {
    return batch_bytes_ < kMaxWriteBatch ? WriterAction{.kind = WriterKind::TakeQueued} : write_batch();
}

WriterAction WriterFsm::on(writer_event::QueueEmpty&) {
    if (batch_.empty()) return WriterAction{.kind = WriterKind::WaitForPacket};
    return write_batch();
}

WriterAction WriterFsm::on(writer_event::QueueClosed&) {
    if (!batch_.empty()) return write_batch();
    log(LogLevel::debug, "Writer task exited as all connected streams were dropped.");
    return exit();
}

WriterAction WriterFsm::on(writer_event::Written& e) {
    written_ = e.written;
    if (e.ec) return write_failed(e.ec);
    // Packets never stay in the write buffer: a short one is sent at once.
    if (e.left_in_buffer > 0) return WriterAction{.kind = WriterKind::Flush};
    return batch_done();
}

WriterAction WriterFsm::on(writer_event::Flushed& e) {
    if (e.ec) return write_failed(e.ec);
    return batch_done();
}

WriterAction WriterFsm::on(writer_event::RequestsFailed&) { return batch_done(); }

WriterAction WriterFsm::on(writer_event::Cancelled&) { return exit(); }

WriterAction WriterFsm::write_batch() {
    std::span<const std::uint8_t> bytes = batch_.front().packet;
    if (batch_.size() > 1) {
        joined_.clear();
        joined_.reserve(batch_bytes_);
        for (const auto& item : batch_) joined_.insert(joined_.end(), item.packet.begin(), item.packet.end());
        bytes = joined_;
    }
    return WriterAction{.kind = WriterKind::Write, .bytes = bytes};
}

WriterAction WriterFsm::batch_done() {
    batch_.clear();
    batch_bytes_ = 0;
    written_ = 0;
    if (socket_closed_) {
        log(LogLevel::debug, "Exiting from the writer task.");
        return exit();
    }
    return WriterAction{.kind = WriterKind::WaitForPacket};
}

WriterAction WriterFsm::write_failed(const boost::system::error_code& ec) {
    log(LogLevel::err, fmt::format("Failed write to socket. Error: {}", ec.message()));
    DispatcherInternalError error = dispatcher_error_from_io_error(ec, "Write to socket failed.");
    // The callers of the packets not wholly written learn of it at once, not at their
    // time limits.
    std::vector<std::uint64_t> ids;
    std::size_t end = 0;
    for (const auto& item : batch_) {
        end += item.packet.size();
        if (end > written_) ids.push_back(item.unique_id);
    }
    // Past the first written byte the peer would read garbage: the socket is finished.
    socket_closed_ = write_failure_verdict(error, written_) == SocketVerdict::Close;
    return WriterAction{.kind = WriterKind::FailRequests, .unique_ids = std::move(ids), .error = std::move(error),
                        .close_socket = socket_closed_};
}

WriterAction WriterFsm::exit() {
    exited_ = true;
    return WriterAction{.kind = WriterKind::Exit,
                        .error = DispatcherInternalError::disconnected("Send to socket write task failed.")};
}

}  // namespace velmora::dispatcher
