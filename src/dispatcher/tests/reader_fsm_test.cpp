/*
 * Feeds ReaderFsm events by hand and checks the action it answers with, so that no socket, timer
 * or waiter is involved. The first test runs a table of event sequences, each through one state
 * machine of its own, and compares actions, close errors and log lines. The second plays the
 * reader's loop: it keeps the buffer, drops what each action consumed and answers the action with
 * the next event. Time enters only through the at() values carried by Buffered events, which makes
 * the deadlines exact.
 */
#include "dispatcher/reader_fsm.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "dispatcher/tests/written_lines.hpp"
#include "dispatcher/tests/test_packets.hpp"

namespace velmora::dispatcher {
namespace reader_fsm_test {

using namespace std::chrono_literals;
using namespace reader_event;
using marshaling::kHeaderSize;
using Kind = ReaderAction::Kind;
using SK = DispatcherStrategyError::Kind;
using Bytes = std::vector<std::uint8_t>;

// The payload limit given to each state machine; a header completed at 10ms therefore gives a
// deadline of 110ms.
constexpr auto kLimit = 100ms;

using testing::at;
using testing::packet;

// Copies the half-open range from..to, so slice(b, 56, 58) holds two bytes. Nothing is checked:
// from must not exceed to, nor to the size of b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes joined(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The payload is the same for every id, so a test can rebuild the whole expected response from the
// id alone.
HsmResponse response(std::uint64_t id) {
    HsmResponse r;
    r.header.inconnid = id;
    r.payload = {1, 2, 3};
    return r;
}

// Wraps an errno value as the system error a socket call would report. End of stream is no errno
// value, so the table passes asio's own eof code instead.
boost::system::error_code sys(int e) { return {e, boost::system::system_category()}; }

// What one action must be. Fields that do not apply to the kind are left at their defaults.
struct Expect {
    Kind kind;
    // Compared for every kind, so the default also demands that actions such as WakeWaiter and
    // Close consume nothing.
    std::size_t consumed = 0;
    // Left empty, it demands a Read without a deadline, as between packets or inside a header.
    std::optional<TimePoint> deadline{};  // of Read
    std::uint64_t response_id = 0;      // of WakeWaiter (its unique id too) and ForwardOutOfBand
    // An empty text leaves the error of a first Close unchecked, though the action must still
    // carry one.
    std::string error{};                // debug text of Close
    bool notifies = true;               // a first Close tells the connection at once
};

struct EventAndAction {
    ReaderEvent event;
    Expect expect;
};

// A line that must be among those collected over the whole case. Lines not listed are not reported
// as failures, so an empty list checks nothing.
struct ExpectedLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Byte buffers of a case live here, so that Buffered events can point into them.
const Bytes kPacket7 = packet(7, 5);
const Bytes kEmpty3 = packet(3, 0);
// 58 and 59 bytes back to back: once the first packet is consumed, kSecondOfTwo is exactly what
// remains.
const Bytes kTwo = joined(packet(1, 2), packet(2, 3));
const Bytes kSecondOfTwo = packet(2, 3);
// The slices are built from kPacket7 while the program starts, in order of definition, so they
// must stay below it. Its 61 bytes are a 56-byte header and a payload of 5.
const Bytes kHeader7 = slice(kPacket7, 0, 56);
const Bytes kHeader7AndOne = slice(kPacket7, 0, 57);
// Two payload bytes here and three in kPayload7End follow kHeader7 without gap or overlap, so the
// three buffers together make one packet.
const Bytes kPayload7Start = slice(kPacket7, 56, 58);
const Bytes kPayload7End = slice(kPacket7, 58, 61);
const Bytes kHeader7Start = slice(kPacket7, 0, 20);
const Bytes kFirstByte7 = slice(kPacket7, 0, 1);

std::string closed_by(const DispatcherInternalError& e) { return e.debug(); }

TEST(ReaderFsm, EventSequencesGiveTheirActions) {
    struct Case {
        const char* name;
        std::vector<EventAndAction> steps;
        std::vector<ExpectedLine> logs;
    };
    const std::string payload_late = closed_by(DispatcherInternalError(DispatcherInternalError::Kind::PayloadReadTimeout));
    // Steps of a case share one state machine, so each builds on those before it. The payload
    // deadline shows this: the header completes at 10ms, and the Read at 20ms still carries 110ms,
    // so arriving bytes do not extend the limit. What follows an answered packet also depends on
    // the earlier Buffered event: 61 of 61 bytes consumed leads to Read, while 58 of 117 leads to
    // ProcessBuffered, since a second packet is waiting.
    const std::vector<Case> cases = {
        {"a whole packet in one read",
         {{Buffered{kPacket7, at(0ms)}, {Kind::RoutePacket, 61}}},
         {{spdlog::level::trace, "Processing new packet received from remote."}}},
        {"the payload's limit starts with its header",
         {{Buffered{kHeader7, at(10ms)}, {Kind::Read, 56, at(110ms)}},
          {Buffered{kPayload7Start, at(20ms)}, {Kind::Read, 2, at(110ms)}},
          {Buffered{kPayload7End, at(30ms)}, {Kind::RoutePacket, 3}}},
         {}},
        {"a header still incomplete has no limit",
         {{Buffered{kHeader7Start, at(0ms)}, {Kind::Read, 20}}},
         {}},
        {"a header without payload completes its packet",
         {{Buffered{kEmpty3, at(0ms)}, {Kind::RoutePacket, 56}}},
         {}},
        {"packets read together are routed one at a time",
         {{Buffered{kTwo, at(0ms)}, {Kind::RoutePacket, 58}},
          {Buffered{kSecondOfTwo, at(0ms)}, {Kind::RoutePacket, 59}}},
         {}},
        {"a payload past its limit finishes the socket",
         {{Buffered{kHeader7AndOne, at(0ms)}, {Kind::Read, 57, at(100ms)}},
          {PayloadTimedOut{}, {.kind = Kind::Close, .error = payload_late}}},
         {{spdlog::level::err, "Failed to read response from socket. Error: Timeout trying to read payload of the request"}}},
        {"a transient read failure between packets is retried",
         {{ReadFailed{sys(ETIMEDOUT)}, {Kind::Read}}},
         {{spdlog::level::err, "Failed to read response from socket. Error:"}}},
        {"a transient read failure inside a packet finishes the socket",
         {{Buffered{kFirstByte7, at(0ms)}, {Kind::Read, 1}},
          {ReadFailed{sys(EINTR)},
           {.kind = Kind::Close,
            .error = closed_by(DispatcherInternalError(DispatcherInternalError::Kind::IoOperationInterrupted,
                                                       "Failed to read packet.. Internal Error: " + sys(EINTR).message()))}}},
         {}},
        {"the HSM closing the connection finishes the socket",
         {{ReadFailed{boost::asio::error::eof},
           {.kind = Kind::Close, .error = closed_by(DispatcherInternalError::disconnected("HSM actively closed the connection."))}}},
         {}},
        {"a reset finishes the socket",
         {{ReadFailed{sys(ECONNRESET)},
           {.kind = Kind::Close,
            .error = closed_by(DispatcherInternalError::disconnected("Failed to read packet.. Internal Error: " +
                                                                     sys(ECONNRESET).message()))}}},
         {}},
        {"an answer wakes its waiter",
         {{Routed{RoutedResponse{response(7), 7}}, {.kind = Kind::WakeWaiter, .response_id = 7}},
          {WaiterWoken{}, {Kind::ProcessBuffered}}},
         {}},
        {"a caller no longer listening is no failure",
         {{Routed{RoutedResponse{response(7), 7}}, {.kind = Kind::WakeWaiter, .response_id = 7}},
          {CallerGone{}, {Kind::ProcessBuffered}}},
         {{spdlog::level::info, "Could not process HSM Response; Caller unavailable"}}},
        {"an answer nobody waits for any more goes out of band",
         {{Routed{RoutedResponse{response(9), 9}}, {.kind = Kind::WakeWaiter, .response_id = 9}},
          {NoWaiter{response(9)}, {.kind = Kind::ForwardOutOfBand, .response_id = 9}},
          {Forwarded{{}}, {Kind::ProcessBuffered}}},
         {{spdlog::level::trace, "Unhandled Server response found in the dispatcher."}}},
        {"an unsolicited message goes out of band",
         {{Routed{RoutedResponse{response(0), std::nullopt}}, {.kind = Kind::ForwardOutOfBand, .response_id = 0}},
          {Forwarded{{}}, {Kind::ProcessBuffered}}},
         {}},
        {"an out-of-band handler that is gone finishes the socket",
         {{Routed{RoutedResponse{response(0), std::nullopt}}, {.kind = Kind::ForwardOutOfBand}},
          {Forwarded{std::unexpected(DispatcherStrategyError(SK::Disconnected))},
           {.kind = Kind::Close,
            .error = closed_by(DispatcherInternalError::strategy_disconnected(DispatcherStrategyError(SK::Disconnected))),
            .notifies = false}}},
         {{spdlog::level::err, "Dispatcher strategy failed to handle out of band message. Error: Disconnected"},
          {spdlog::level::err, "Failed to process packet received from remote. Error:"}}},
        {"a packet the strategy cannot split finishes the socket",
         {{Routed{std::unexpected(DispatcherStrategyError(SK::SliceToStructFailed))},
           {.kind = Kind::Close,
            .error = closed_by(
                DispatcherInternalError::strategy_disconnected(DispatcherStrategyError(SK::SliceToStructFailed))),
            .notifies = false}}},
         {{spdlog::level::err, "Failed to process packet received from remote. Error:"}}},
        {"after a packet that took the last buffered byte, its waiter is followed by a read",
         {{Buffered{kPacket7, at(0ms)}, {Kind::RoutePacket, 61}},
          {Routed{RoutedResponse{response(7), 7}}, {.kind = Kind::WakeWaiter, .response_id = 7}},
          {WaiterWoken{}, {Kind::Read}}},
         {}},
        {"a packet still buffered behind an answered one is looked at before any read",
         {{Buffered{kTwo, at(0ms)}, {Kind::RoutePacket, 58}},
          {Routed{RoutedResponse{response(1), 1}}, {.kind = Kind::WakeWaiter, .response_id = 1}},
          {WaiterWoken{}, {Kind::ProcessBuffered}},
          {Buffered{kSecondOfTwo, at(0ms)}, {Kind::RoutePacket, 59}},
          {Routed{RoutedResponse{response(2), 2}}, {.kind = Kind::WakeWaiter, .response_id = 2}},
          {CallerGone{}, {Kind::Read}}},
         {}},
        {"after the last buffered packet went out of band, the next read starts",
         {{Buffered{kEmpty3, at(0ms)}, {Kind::RoutePacket, 56}},
          {Routed{RoutedResponse{response(0), std::nullopt}}, {.kind = Kind::ForwardOutOfBand, .response_id = 0}},
          {Forwarded{{}}, {Kind::Read}}},
         {}},
        {"a finished socket takes nothing more",
         {{ReadFailed{sys(ECONNRESET)}, {.kind = Kind::Close}},
          {Buffered{kPacket7, at(0ms)}, {.kind = Kind::Close}},
          {WaiterWoken{}, {.kind = Kind::Close}}},
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::WrittenLines written;
        ReaderFsm fsm(kLimit);
        // Error text of the latest Close, empty until there is one; it tells a first Close from a
        // repeated one.
        std::optional<std::string> closed_with;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Expect& want = c.steps[i].expect;
            const ReaderAction got = fsm.next(c.steps[i].event);
            written.add(got.lines);
            // Fatal on a mismatch, because the checks below read the fields that belong to the
            // wanted kind and later steps rely on this one.
            ASSERT_EQ(got.kind, want.kind);
            EXPECT_EQ(got.consumed, want.consumed);
            switch (want.kind) {
                case Kind::Read:
                    EXPECT_EQ(got.payload_deadline, want.deadline);
                    break;
                case Kind::WakeWaiter:
                    EXPECT_EQ(got.unique_id, want.response_id);
                    ASSERT_TRUE(got.response.has_value());
                    EXPECT_EQ(*got.response, response(want.response_id));
                    break;
                case Kind::ForwardOutOfBand:
                    ASSERT_TRUE(got.response.has_value());
                    EXPECT_EQ(got.response->header.inconnid, want.response_id);
                    break;
                case Kind::Close:
                    ASSERT_TRUE(got.error.has_value());
                    if (!want.error.empty()) {
                        EXPECT_EQ(got.error->debug(), want.error);
                    }
                    // Once closed, always with the same error.
                    if (closed_with) {
                        EXPECT_EQ(got.error->debug(), *closed_with);
                    } else {
                        // Only the first Close is held to the expected notifier flag: true for
                        // read failures and a late payload, false when the strategy failed.
                        EXPECT_EQ(got.raise_notifier, want.notifies);
                    }
                    closed_with = got.error->debug();
                    break;
                // Kind and consumed are all that is checked here; the routed bytes themselves are
                // compared in the chunking test.
                case Kind::RoutePacket:
                case Kind::ProcessBuffered:
                    break;
            }
        }
        // The state machine must report itself closed exactly when some step of the case gave a
        // Close.
        EXPECT_EQ(fsm.closed(), closed_with.has_value());
        for (const auto& line : c.logs) EXPECT_TRUE(written.contains(line.level, line.text)) << line.text;
    }
}

// The reader task's part played here: a stream buffer that the socket fills in chunks
// and the reader drains by what each action consumed. However the socket splits the
// stream, the same packets come out, each routed once.
TEST(ReaderFsm, RoutesTheSamePacketsWhateverTheChunking) {
    // The first packet has no payload and the fourth has the largest one, which spans many reads
    // at each chunk size but the last.
    const std::vector<Bytes> packets = {packet(1, 0), packet(2, 5), packet(3, 300), packet(4, 65535), packet(5, 1)};
    Bytes stream;
    for (const auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());

    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{56}, std::size_t{57}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        ReaderFsm fsm(kLimit);
        Bytes buffered;
        std::vector<Bytes> routed;
        std::size_t pos = 0;
        // A made-up first action that consumes nothing, so the loop begins by reading a chunk.
        ReaderAction action{.kind = Kind::Read};
        // Running out of stream is not enough to stop: the packets still buffered must be routed
        // and their waiters woken until the state machine asks for another read.
        while (pos < stream.size() || action.kind != Kind::Read) {
            // Consumed bytes go before the action is carried out, so that the next Buffered event
            // starts at the first byte not yet taken. Erasing later would show the state machine
            // the same bytes twice.
            buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(action.consumed));
            switch (action.kind) {
                case Kind::Read: {
                    // The last chunk may be shorter. It is never empty, since the loop ends when a
                    // Read comes with the stream used up.
                    const std::size_t n = std::min(chunk, stream.size() - pos);
                    buffered.insert(buffered.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                                    stream.begin() + static_cast<std::ptrdiff_t>(pos + n));
                    pos += n;
                    action = fsm.next(Buffered{buffered, at(0ms)});
                    break;
                }
                case Kind::RoutePacket:
                    // The consumed bytes have already left buffered at this point, so
                    // action.packet has to stay valid without them.
                    routed.emplace_back(action.packet.begin(), action.packet.end());
                    // The running count serves as both response id and unique id. Having a unique
                    // id sends the answer to a waiter, so the loop continues through WakeWaiter
                    // and not out of band.
                    action = fsm.next(Routed{RoutedResponse{response(routed.size()), routed.size()}});
                    break;
                case Kind::WakeWaiter:
                    action = fsm.next(WaiterWoken{});
                    break;
                case Kind::ProcessBuffered:
                    action = fsm.next(Buffered{buffered, at(0ms)});
                    break;
                // Every answer here has a waiter and no read fails, so neither action may come up.
                // FAIL also leaves the test, which keeps the loop from spinning on an action it
                // does not answer.
                case Kind::ForwardOutOfBand:
                case Kind::Close:
                    FAIL() << "unexpected action";
            }
        }
        EXPECT_EQ(routed, packets);
        EXPECT_TRUE(buffered.empty());
        // The closing Read waits for a new header, so the limit of the last payload must be gone
        // with its packet.
        EXPECT_FALSE(action.payload_deadline.has_value());
    }
}

}  // namespace reader_fsm_test
}  // namespace velmora::dispatcher
