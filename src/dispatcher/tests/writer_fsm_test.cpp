/*
 * Feeds WriterFsm events and checks the action it answers each with, without a socket or a queue.
 * Each event normally reports how the previous action went: Queued or QueueEmpty after TakeQueued,
 * CallersQueued after LetCallersQueue, Written after Write, Flushed after Flush, RequestsFailed
 * after FailRequests. The machine keeps the current batch between events, so the steps of a case
 * depend on their order and on sharing one instance.
 */
#include "dispatcher/writer_fsm.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "dispatcher/tests/written_lines.hpp"

namespace velmora::dispatcher {
namespace writer_fsm_test {

using namespace writer_event;
using Kind = WriterAction::Kind;
using Bytes = std::vector<std::uint8_t>;

// The system category makes message() give the platform's text for the errno value, such as
// "Broken pipe" for EPIPE, which the expected errors and log lines contain.
boost::system::error_code sys(int e) { return {e, boost::system::system_category()}; }

// A packet of `size` bytes, each the low byte of `id`.
WriteItem item(std::uint64_t id, std::size_t size) { return WriteItem{Bytes(size, static_cast<std::uint8_t>(id)), id}; }

// Joins the packets in the order given, with nothing between them, which is how a batch must
// appear in one write.
Bytes bytes_of(std::initializer_list<WriteItem> items) {
    Bytes out;
    for (const auto& i : items) out.insert(out.end(), i.packet.begin(), i.packet.end());
    return out;
}

// What one action must be. Fields that do not apply to the kind are left at their defaults.
struct Expect {
    Kind kind;
    Bytes bytes{};                     // of Write
    std::vector<std::uint64_t> ids{};  // of FailRequests
    // True in the cases where the failure ends the writer, false where it goes on to the next
    // packet.
    bool close_socket = false;         // of FailRequests
    // Left empty, the text is not compared, but the action must still carry an error.
    std::string error{};               // debug text of the error of FailRequests and Exit
};

struct EventAndAction {
    WriterEvent event;
    Expect expect;
};

struct ExpectedLine {
    spdlog::level::level_enum level;
    std::string text;
};

// The same error is expected of an exit after a failed write, a closed queue or a cancellation, so
// it does not tell which of them ended the writer.
const std::string kQueuedFailed = DispatcherInternalError::disconnected("Send to socket write task failed.").debug();

// A batch grows until the queue is empty or it holds at least 64 KiB (65536 bytes). With two
// packets of 40000 bytes, the first leaves room, so another is taken; the second brings the batch
// to 80000 and it is written at once, without waiting for QueueEmpty. The limit is tested after a
// packet is added, so packets are never split to fit.
TEST(WriterFsm, EventSequencesGiveTheirActions) {
    struct Case {
        const char* name;
        // After the packet, Queued says whether other sends are under way and whether more is
        // queued behind it; left out, both act as true. The first flag matters for the packet that
        // opens a batch, where true gives LetCallersQueue even at 64 KiB. The second, when false,
        // saves the take that would find the queue empty. Written holds the error, the bytes
        // written and the bytes still in the write buffer, which call for a Flush when not zero.
        std::vector<EventAndAction> steps;
        std::vector<ExpectedLine> logs;
    };
    // Built from message() because the wording of the system error belongs to the platform.
    const std::string timed_out =
        DispatcherInternalError(DispatcherInternalError::Kind::IoOperationTimedOut,
                                "Write to socket failed.. Internal Error: " + sys(ETIMEDOUT).message())
            .debug();
    // What a failed write does depends on the error and on how far it got. ETIMEDOUT with 0 bytes
    // out fails the whole batch, ids 1 and 2, and the writer waits for the next packet. EPIPE
    // after 40000 of 80000 bytes fails id 2 alone, since packet 1 ends exactly at byte 40000, and
    // the stream is then cut inside the batch, so the socket is closed and the writer exits.
    // ECONNRESET ends the writer even with 0 bytes out.
    const std::vector<Case> cases = {
        {"a packet alone is written as it is",
         {{Queued{item(1, 100)}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::TakeQueued}},
          {QueueEmpty{}, {Kind::Write, bytes_of({item(1, 100)})}},
          {Written{{}, 100, 0}, {Kind::WaitForPacket}}},
         {}},
        {"packets queued together go out in one write, in order",
         {{Queued{item(1, 10)}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::TakeQueued}},
          {Queued{item(2, 20)}, {Kind::TakeQueued}},
          {Queued{item(3, 30)}, {Kind::TakeQueued}},
          {QueueEmpty{}, {Kind::Write, bytes_of({item(1, 10), item(2, 20), item(3, 30)})}},
          {Written{{}, 60, 0}, {Kind::WaitForPacket}}},
         {}},
        {"a write takes packets up to 64 KiB, the last one whole",
         {{Queued{item(1, 40000)}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::TakeQueued}},
          {Queued{item(2, 40000)}, {Kind::Write, bytes_of({item(1, 40000), item(2, 40000)})}},
          {Written{{}, 80000, 0}, {Kind::WaitForPacket}}},
         {}},
        {"a packet of 64 KiB goes alone",
         {{Queued{item(1, 65536)}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::Write, bytes_of({item(1, 65536)})}}},
         {}},
        {"a packet whose send is the only one under way goes out without a turn for other callers",
         {{Queued{item(1, 100), false}, {Kind::TakeQueued}},
          {QueueEmpty{}, {Kind::Write, bytes_of({item(1, 100)})}},
          {Written{{}, 100, 0}, {Kind::WaitForPacket}}},
         {}},
        {"a lone send still takes along what was queued behind it",
         {{Queued{item(1, 10), false}, {Kind::TakeQueued}},
          {Queued{item(2, 20), true}, {Kind::TakeQueued}},
          {QueueEmpty{}, {Kind::Write, bytes_of({item(1, 10), item(2, 20)})}}},
         {}},
        {"a lone send with nothing queued behind it is written without another look at the queue",
         {{Queued{item(1, 100), false, false}, {Kind::Write, bytes_of({item(1, 100)})}},
          {Written{{}, 100, 0}, {Kind::WaitForPacket}}},
         {}},
        {"a send beside others still lets their callers queue first, with nothing queued yet",
         {{Queued{item(1, 10), true, false}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::TakeQueued}},
          {Queued{item(2, 20), true, true}, {Kind::TakeQueued}},
          {Queued{item(3, 30), true, false}, {Kind::Write, bytes_of({item(1, 10), item(2, 20), item(3, 30)})}},
          {Written{{}, 60, 0}, {Kind::WaitForPacket}}},
         {}},
        {"a lone packet of 64 KiB is written at once",
         {{Queued{item(1, 65536), false}, {Kind::Write, bytes_of({item(1, 65536)})}}},
         {}},
        {"what stays in the write buffer is flushed at once",
         {{Queued{item(1, 56)}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::TakeQueued}},
          {QueueEmpty{}, {Kind::Write, bytes_of({item(1, 56)})}},
          {Written{{}, 56, 56}, {Kind::Flush}},
          {Flushed{{}}, {Kind::WaitForPacket}}},
         {}},
        {"a transient failure before any byte fails the batch and the writer goes on",
         {{Queued{item(1, 10)}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::TakeQueued}},
          {Queued{item(2, 10)}, {Kind::TakeQueued}},
          {QueueEmpty{}, {Kind::Write, bytes_of({item(1, 10), item(2, 10)})}},
          {Written{sys(ETIMEDOUT), 0, 0}, {.kind = Kind::FailRequests, .ids = {1, 2}, .error = timed_out}},
          {RequestsFailed{}, {Kind::WaitForPacket}}},
         {{spdlog::level::err, "Failed write to socket. Error: " + sys(ETIMEDOUT).message()}}},
        {"a failure after some bytes fails the packets not wholly written and ends the writer",
         {{Queued{item(1, 40000)}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::TakeQueued}},
          {Queued{item(2, 40000)}, {Kind::Write, bytes_of({item(1, 40000), item(2, 40000)})}},
          {Written{sys(EPIPE), 40000, 0},
           {.kind = Kind::FailRequests,
            .ids = {2},
            .close_socket = true,
            .error = DispatcherInternalError::disconnected("Write to socket failed.. Internal Error: Broken pipe").debug()}},
          {RequestsFailed{}, {.kind = Kind::Exit, .error = kQueuedFailed}}},
         {{spdlog::level::err, "Failed write to socket. Error: Broken pipe"},
          {spdlog::level::debug, "Exiting from the writer task."}}},
        {"a disconnect before any byte ends the writer",
         {{Queued{item(1, 10)}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::TakeQueued}},
          {QueueEmpty{}, {Kind::Write, bytes_of({item(1, 10)})}},
          {Written{sys(ECONNRESET), 0, 0}, {.kind = Kind::FailRequests, .ids = {1}, .close_socket = true}},
          {RequestsFailed{}, {.kind = Kind::Exit, .error = kQueuedFailed}}},
         {}},
        {"a failed flush fails nobody (every packet was written whole) and ends the writer",
         {{Queued{item(1, 56)}, {Kind::LetCallersQueue}},
          {CallersQueued{}, {Kind::TakeQueued}},
          {QueueEmpty{}, {Kind::Write, bytes_of({item(1, 56)})}},
          {Written{{}, 56, 56}, {Kind::Flush}},
          {Flushed{sys(EPIPE)}, {.kind = Kind::FailRequests, .ids = {}, .close_socket = true}},
          {RequestsFailed{}, {.kind = Kind::Exit, .error = kQueuedFailed}}},
         {}},
        {"a closed queue ends the writer",
         {{QueueClosed{}, {.kind = Kind::Exit, .error = kQueuedFailed}}},
         {{spdlog::level::debug, "Writer task exited as all connected streams were dropped."}}},
        {"a cancelled writer ends, quietly",
         {{Queued{item(1, 10)}, {Kind::LetCallersQueue}},
          {Cancelled{}, {.kind = Kind::Exit, .error = kQueuedFailed}}},
         {}},
        {"an ended writer takes nothing more",
         {{QueueClosed{}, {.kind = Kind::Exit}},
          {Queued{item(1, 10)}, {.kind = Kind::Exit}},
          {Written{{}, 10, 0}, {.kind = Kind::Exit}}},
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The machine returns its log lines inside the actions, so they are gathered here over all
        // steps and checked once the case is done.
        testing::WrittenLines written;
        WriterFsm fsm;
        // The first action comes from a static function and needs no event, so the steps begin
        // with the answer to that wait.
        ASSERT_EQ(WriterFsm::start().kind, Kind::WaitForPacket);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Expect& want = c.steps[i].expect;
            const WriterAction got = fsm.next(c.steps[i].event);
            written.add(got.lines);
            // Stops at the first wrong kind: the fields read below belong to the expected kind,
            // and later events would reach a machine in another state.
            ASSERT_EQ(got.kind, want.kind);
            switch (want.kind) {
                case Kind::Write:
                    EXPECT_EQ(Bytes(got.bytes.begin(), got.bytes.end()), want.bytes);
                    break;
                case Kind::FailRequests:
                    // Compares order as well as content: the ids are expected in the order their
                    // packets were queued.
                    EXPECT_EQ(got.unique_ids, want.ids);
                    EXPECT_EQ(got.close_socket, want.close_socket);
                    // FailRequests carries an error just as Exit does, so it shares the checks
                    // below.
                    [[fallthrough]];
                case Kind::Exit:
                    // Must hold before the error is dereferenced for its text.
                    ASSERT_TRUE(got.error.has_value());
                    if (!want.error.empty()) {
                        EXPECT_EQ(got.error->debug(), want.error);
                    }
                    break;
                // These kinds carry nothing more to check. They are listed instead of using a
                // default, so that compilers which warn about unhandled enumerators point here
                // when a kind is added.
                case Kind::WaitForPacket:
                case Kind::LetCallersQueue:
                case Kind::TakeQueued:
                case Kind::Flush:
                    break;
            }
        }
        // Each listed line must be among those gathered; extra lines and their order are not
        // checked, so an empty list demands nothing.
        for (const auto& line : c.logs) EXPECT_TRUE(written.contains(line.level, line.text)) << line.text;
    }
}

// Batches follow one another: the next write holds only the next packets.
TEST(WriterFsm, EachBatchStartsAfresh) {
    // One machine serves both batches, because the test is about what it keeps from the first.
    WriterFsm fsm;
    EXPECT_EQ(fsm.next(Queued{item(1, 10)}).kind, Kind::LetCallersQueue);
    EXPECT_EQ(fsm.next(CallersQueued{}).kind, Kind::TakeQueued);
    EXPECT_EQ(fsm.next(QueueEmpty{}).kind, Kind::Write);
    // All 10 bytes are out and none are buffered, so the batch is over without a flush.
    EXPECT_EQ(fsm.next(Written{{}, 10, 0}).kind, Kind::WaitForPacket);
    // The turn for other callers is given again for each batch, not once for the life of the
    // writer.
    EXPECT_EQ(fsm.next(Queued{item(2, 20)}).kind, Kind::LetCallersQueue);
    EXPECT_EQ(fsm.next(CallersQueued{}).kind, Kind::TakeQueued);
    const WriterAction second = fsm.next(QueueEmpty{});
    ASSERT_EQ(second.kind, Kind::Write);
    // Exactly the 20 bytes of packet 2: the 10 bytes of the first batch must be gone from the
    // buffer.
    EXPECT_EQ(Bytes(second.bytes.begin(), second.bytes.end()), bytes_of({item(2, 20)}));
    // A failure now names only the packet of this batch.
    const WriterAction failed = fsm.next(Written{sys(ETIMEDOUT), 0, 0});
    // Id 1 was written whole in the earlier batch, so its request must not be failed now.
    EXPECT_EQ(failed.unique_ids, (std::vector<std::uint64_t>{2}));
    // A timeout before any byte went out leaves the stream intact, so the writer keeps running.
    EXPECT_FALSE(fsm.exited());
}

}  // namespace writer_fsm_test
}  // namespace velmora::dispatcher
