#pragma once
// The decisions of a socket's writer, without I/O: it takes queued packets, joins those
// ready at the same time into one write (each packet whole and in order), pushes short
// writes out of the stream's write buffer, and on a failed write names the requests
// that learn of it at once and decides whether the socket is finished. The writer task
// performs each action and feeds what came of it back.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/system/error_code.hpp>

#include "dispatcher/dispatcher_error.hpp"
#include "dispatcher/log_line.hpp"
#include "marshaling/packet.hpp"

namespace velmora::dispatcher {

// One assembled packet on its way to the writer.
struct WriteItem {
    marshaling::Bytes packet;
    std::uint64_t unique_id = 0;
};

namespace writer_event {

// A packet taken from the queue. `others_sending`: sends other than this packet's were under
// way when it was taken, so their callers may queue packets any moment. `more_queued`:
// packets were queued behind it (true where that is not known).
struct Queued {
    WriteItem item;
    bool others_sending = true;
    bool more_queued = true;
};
// The queue holds nothing more for now.
struct QueueEmpty {};
// The queue is closed: every sender is gone.
struct QueueClosed {};
// The callers that were ready to run have had their turn.
struct CallersQueued {};
// The write of Write ended; `left_in_buffer` bytes of it wait in the stream's write buffer.
struct Written {
    boost::system::error_code ec;
    std::size_t written = 0;
    std::size_t left_in_buffer = 0;
};
struct Flushed {
    boost::system::error_code ec;
};
// The requests of FailRequests were told, and the socket marked finished when asked.
struct RequestsFailed {};
// The writer task is being cancelled.
struct Cancelled {};

}  // namespace writer_event

using WriterEvent = std::variant<writer_event::Queued, writer_event::QueueEmpty, writer_event::QueueClosed,
                                 writer_event::CallersQueued, writer_event::Written, writer_event::Flushed,
                                 writer_event::RequestsFailed, writer_event::Cancelled>;

struct WriterAction {
    enum class Kind {
        WaitForPacket,   // wait for the next queued packet (Queued or QueueClosed)
        LetCallersQueue, // let the callers ready to run queue theirs first (CallersQueued); only when
                         // other sends are under way
        TakeQueued,      // take a packet if one is queued, without waiting (Queued or QueueEmpty); not the
                         // answer to a packet with nothing queued behind it
        Write,           // write `bytes` (Written)
        Flush,           // push the stream's write buffer out (Flushed)
        FailRequests,    // fail the waiters of `unique_ids` with `error`; when `close_socket`, mark the
                         // writer unhealthy and report it (RequestsFailed)
        Exit,            // close the queue, fail every request still queued with `error`; the task ends
    };

    Kind kind = Kind::WaitForPacket;
    std::span<const std::uint8_t> bytes{};  // held by the writer until its next event
    std::vector<std::uint64_t> unique_ids{};
    std::optional<DispatcherInternalError> error{};
    bool close_socket = false;
    LogLines lines{};  // to write before the action, in order
};

class WriterFsm {
public:
    // Bytes of queued packets joined into one write at most.
    static constexpr std::size_t kMaxWriteBatch = 64 * 1024;

    // The first action: wait for a packet.
    [[nodiscard]] static WriterAction start() { return WriterAction{.kind = WriterAction::Kind::WaitForPacket}; }
    // Takes the next event; after Exit every event gives Exit again.
    [[nodiscard]] WriterAction next(WriterEvent&& event);
    [[nodiscard]] WriterAction next(const WriterEvent& event) { return next(WriterEvent(event)); }

    [[nodiscard]] bool exited() const noexcept { return exited_; }

private:
    WriterAction on(writer_event::Queued& e);
    WriterAction on(writer_event::QueueEmpty& e);
    WriterAction on(writer_event::QueueClosed& e);
    WriterAction on(writer_event::CallersQueued& e);
    WriterAction on(writer_event::Written& e);
    WriterAction on(writer_event::Flushed& e);
    WriterAction on(writer_event::RequestsFailed& e);
    WriterAction on(writer_event::Cancelled& e);

    WriterAction write_batch();
    WriterAction batch_done();
    WriterAction write_failed(const boost::system::error_code& ec);
    WriterAction exit();
    void log(platform::LogLevel level, LogText text);

    std::vector<WriteItem> batch_;
    std::size_t batch_bytes_ = 0;
    marshaling::Bytes joined_;
    std::size_t written_ = 0;
    bool socket_closed_ = false;
    bool exited_ = false;
    LogLines lines_;  // of the event being handled
};

}  // namespace velmora::dispatcher
