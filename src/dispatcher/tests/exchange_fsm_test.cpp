/*
 * Feeds ExchangeFsm scripted events on a virtual clock and compares each step it returns, written
 * as a line of words, with the one expected. The machine joins a reader, a writer and one timer,
 * and the timer serves two limits: that of a payload still to come and the earliest deadline of
 * the request table. When it goes off, the machine decides from the time given whether to cut the
 * read, expire requests, do both or just arm it again. A case runs on a single machine, so a step
 * depends on the events before it and their order matters.
 */
#include "dispatcher/exchange_fsm.hpp"

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "dispatcher/tests/test_packets.hpp"

namespace velmora::dispatcher {
namespace exchange_fsm_test {

using namespace std::chrono_literals;
using namespace exchange_event;
using marshaling::kHeaderSize;
using Bytes = std::vector<std::uint8_t>;

// The time a payload may take, counted from the arrival of its header: a header at 10 ms arms the
// timer for 110 ms.
constexpr auto kLimit = 100ms;

using testing::at;
using testing::packet;

// Must stay above kHeader and kPayload, which are cut from it: globals of one source file are
// initialised in the order they are defined.
const Bytes kPacket = packet(7, 5);
const Bytes kHeader(kPacket.begin(), kPacket.begin() + kHeaderSize);
const Bytes kPayload(kPacket.begin() + kHeaderSize, kPacket.end());

// Counts from the clock's epoch, the zero of the virtual clock. TimePoint::max() stands for no
// deadline and is caught first, so that it does not print as a huge number.
std::string ms(TimePoint t) {
    if (t == TimePoint::max()) return "never";
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - TimePoint{}).count());
}

const char* kind_name(ReaderAction::Kind k) {
    using K = ReaderAction::Kind;
    // Has no default, so that a compiler can warn when a new kind is left out. The return below
    // serves values outside the enum.
    switch (k) {
        case K::Read: return "read";
        case K::ProcessBuffered: return "process";
        case K::RoutePacket: return "route";
        case K::WakeWaiter: return "wake";
        case K::ForwardOutOfBand: return "forward";
        case K::Close: return "close";
    }
    return "?";
}

const char* kind_name(WriterAction::Kind k) {
    using K = WriterAction::Kind;
    switch (k) {
        case K::WaitForPacket: return "wait-packet";
        case K::LetCallersQueue: return "let-queue";
        case K::TakeQueued: return "take";
        case K::Write: return "write";
        case K::Flush: return "flush";
        case K::FailRequests: return "fail";
        case K::Exit: return "exit";
    }
    return "?";
}

// A step in the order the driver performs it, e.g. "cut expire@10 read arm@110"; "-" for nothing.
std::string summary(const ExchangeStep& s) {
    std::string out;
    auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
    if (s.cut_read) add("cut");
    if (s.expire_requests) add("expire@" + ms(s.now));
    // Null when the step asks nothing of the reader, which is different from an action that tells
    // it to wait; the same goes for the writer.
    if (const auto* r = s.reader) {
        std::string word = kind_name(r->kind);
        // Only a close for an error shows a text, so "close" alone would mean a close without one.
        if (r->kind == ReaderAction::Kind::Close && r->error) word += "(" + r->error->display() + ")";
        add(word);
    }
    if (const auto* w = s.writer) add(kind_name(w->kind));
    if (s.arm_timer) add("arm@" + ms(*s.arm_timer));
    return out.empty() ? "-" : out;
}

// The time matters for a header without its payload, since the limit starts from it.
ReaderEvent buffered(const Bytes& b, std::chrono::milliseconds now) { return reader_event::Buffered{b, at(now)}; }
ReaderEvent read_failed(boost::system::error_code ec) { return reader_event::ReadFailed{ec}; }
WriterEvent queued(std::uint64_t id) { return writer_event::Queued{WriteItem{packet(id, 1), id}, false}; }

struct EventAndStep {
    ExchangeEvent event;
    std::string step;
};

// The timer is only ever moved earlier, and a later deadline is picked up when it goes off. Armed
// for 400, it ignores a deadline of 450; at 400 nothing is due, so the step is "arm@450", and the
// requests expire at 450. This spares a re-arm for each change, at the price of a timer that
// sometimes fires for nothing.
TEST(ExchangeFsm, EventSequencesGiveTheirSteps) {
    // The code with which Asio ends a cancelled operation. It looks the same whether the machine
    // asked for the cut or not, so the machine has to remember its own cut to report a payload
    // timeout rather than a read failure.
    const boost::system::error_code aborted = boost::asio::error::operation_aborted;
    const boost::system::error_code reset{ECONNRESET, boost::system::system_category()};
    const std::string late = "close(" + DispatcherInternalError(DispatcherInternalError::Kind::PayloadReadTimeout).display() + ")";
    struct Case {
        const char* name;
        std::vector<EventAndStep> steps;
    };
    // A cut does not settle the outcome, which comes with the next reader event: the payload may
    // have arrived after all and is then routed, or the read may have failed for another reason,
    // which is kept. In the row where the timer is late, the header's limit of 100 lies behind the
    // 80 already armed, so "read" comes without an arm; at 120 both limits have passed, and one
    // step both cuts and expires.
    const std::vector<Case> cases = {
        {"a whole packet needs no timer",
         {{buffered(kPacket, 0ms), "route"}}},
        {"a header arms the timer for its payload",
         {{buffered(kHeader, 10ms), "read arm@110"},
          {buffered(kPayload, 20ms), "route"},
          {TimerFired{at(110ms)}, "-"}}},
        {"a payload past its limit cuts the read, which ends as the time out",
         {{buffered(kHeader, 0ms), "read arm@100"},
          {TimerFired{at(100ms)}, "cut"},
          {read_failed(aborted), late}}},
        {"a read that ended by itself before its cut took effect counts as read",
         {{buffered(kHeader, 0ms), "read arm@100"},
          {TimerFired{at(100ms)}, "cut"},
          {buffered(kPayload, 100ms), "route"}}},
        {"a read cut off that failed otherwise keeps its own failure",
         {{buffered(kHeader, 0ms), "read arm@100"},
          {TimerFired{at(100ms)}, "cut"},
          {read_failed(reset), "close(" + dispatcher_error_from_io_error(reset, "Failed to read packet.").display() + ")"}}},
        {"an aborted read without a cut is a read failure",
         {{buffered(kHeader, 0ms), "read arm@100"},
          {read_failed(aborted), "close(" + dispatcher_error_from_io_error(aborted, "Failed to read packet.").display() + ")"}}},
        {"the table's deadlines arm the timer only ever earlier",
         {{DeadlinesArmed{at(500ms)}, "arm@500"},
          {DeadlinesArmed{at(300ms)}, "arm@300"},
          {TimerFired{at(300ms)}, "expire@300"},
          {DeadlinesArmed{at(400ms)}, "arm@400"},
          {DeadlinesArmed{at(450ms)}, "-"},
          {TimerFired{at(400ms)}, "arm@450"},
          {TimerFired{at(450ms)}, "expire@450"},
          {DeadlinesArmed{TimePoint::max()}, "-"}}},
        {"a timer gone off for a limit that no longer counts is armed again for the one that does",
         {{DeadlinesArmed{at(500ms)}, "arm@500"},
          {buffered(kHeader, 0ms), "read arm@100"},
          {buffered(kPayload, 50ms), "route"},
          {TimerFired{at(100ms)}, "arm@500"},
          {TimerFired{at(500ms)}, "expire@500"}}},
        {"both limits at once: the payload's first, then the table's",
         {{DeadlinesArmed{at(150ms)}, "arm@150"},
          {buffered(kHeader, 0ms), "read arm@100"},
          {TimerFired{at(100ms)}, "cut arm@150"},
          {read_failed(aborted), late},
          {TimerFired{at(150ms)}, "expire@150"}}},
        {"a timer late past both limits does both",
         {{DeadlinesArmed{at(80ms)}, "arm@80"},
          {buffered(kHeader, 0ms), "read"},
          {TimerFired{at(120ms)}, "cut expire@120"}}},
        {"the writer goes on beside a reader waiting for its payload",
         {{buffered(kHeader, 0ms), "read arm@100"},
          {queued(1), "take"},
          {writer_event::QueueEmpty{}, "write"},
          {writer_event::Written{{}, 57, 0}, "wait-packet"},
          {TimerFired{at(100ms)}, "cut"}}},
        {"cancelling ends the writer and then the machine takes nothing more",
         {{buffered(kHeader, 0ms), "read arm@100"},
          {Cancelled{}, "exit"},
          {TimerFired{at(100ms)}, "-"},
          {read_failed(aborted), "-"},
          {queued(2), "-"}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeFsm fsm(kLimit);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            // A copy, since the table is const and next() is handed an event to move from.
            ExchangeEvent event = c.steps[i].event;
            // The step is turned into text at once, before the machine takes another event.
            EXPECT_EQ(summary(fsm.next(std::move(event))), c.steps[i].step);
        }
    }
}

TEST(ExchangeFsm, TimerReportsWhatItIsArmedFor) {
    ExchangeFsm fsm(kLimit);
    EXPECT_EQ(fsm.timer(), TimePoint::max());
    (void)fsm.next(DeadlinesArmed{at(40ms)});
    // After this, timer() must fall back to max once the timer has fired, or the machine would
    // take it as still armed and arm no later deadline.
    EXPECT_EQ(fsm.timer(), at(40ms));
    (void)fsm.next(TimerFired{at(40ms)});
    EXPECT_EQ(fsm.timer(), TimePoint::max());
    EXPECT_FALSE(fsm.cancelled());
    (void)fsm.next(Cancelled{});
    EXPECT_TRUE(fsm.cancelled());
    // Cancelling also ends the writer when nothing was ever queued, so a driver need not send it
    // anything first.
    EXPECT_TRUE(fsm.writer_exited());
}

}  // namespace exchange_fsm_test
}  // namespace velmora::dispatcher
