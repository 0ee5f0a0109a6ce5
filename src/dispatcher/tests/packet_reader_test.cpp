#include "dispatcher/packet_reader.hpp"

#include <gtest/gtest.h>

#include "dispatcher/keep_alive.hpp"

namespace velmora::dispatcher {
namespace packet_reader_test {

using marshaling::MessageHeader;
using marshaling::kHeaderSize;
using Progress = PacketReader::Progress;

std::vector<std::uint8_t> packet(std::uint64_t id, std::size_t payload) {
    MessageHeader h{};
    h.inconnid = id;
    h.in_len = static_cast<std::uint16_t>(payload);
    std::vector<std::uint8_t> out(kHeaderSize);
    h.write_to(std::span<std::uint8_t, kHeaderSize>(out.data(), kHeaderSize));
    for (std::size_t i = 0; i < payload; ++i) out.push_back(static_cast<std::uint8_t>(id + i));
    return out;
}

// However the socket splits the stream, the same packets come out.
TEST(PacketReader, CutsTheStreamIntoPacketsWhateverTheChunking) {
    const std::vector<std::vector<std::uint8_t>> packets = {packet(1, 0), packet(2, 5), packet(3, 300), packet(4, 65535)};
    std::vector<std::uint8_t> stream;
    for (const auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());

    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{56}, std::size_t{57}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        PacketReader reader;
        std::vector<std::vector<std::uint8_t>> out;
        int header_events = 0;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            std::span<const std::uint8_t> input(stream.data() + pos, std::min(chunk, stream.size() - pos));
            while (!input.empty()) {
                auto progress = reader.consume(input);
                ASSERT_TRUE(progress.has_value());
                if (*progress == Progress::HeaderComplete) {
                    ++header_events;
                    EXPECT_TRUE(reader.reading_payload());
                    EXPECT_TRUE(reader.mid_packet());
                }
                if (*progress == Progress::PacketComplete) out.push_back(reader.take_packet());
            }
        }
        EXPECT_EQ(out, packets);
        EXPECT_EQ(header_events, 3) << "a header without payload completes its packet at once";
        EXPECT_FALSE(reader.mid_packet());
    }
}

TEST(PacketReader, MidPacketFromTheFirstByte) {
    PacketReader reader;
    EXPECT_FALSE(reader.mid_packet());
    const auto p = packet(9, 4);
    std::span<const std::uint8_t> one(p.data(), 1);
    EXPECT_EQ(reader.consume(one).value(), Progress::NeedMore);
    EXPECT_TRUE(reader.mid_packet());
    EXPECT_FALSE(reader.reading_payload());
}

TEST(SocketVerdicts, OnlyTransientFailuresAtAPacketBoundaryAreRetried) {
    using IK = DispatcherInternalError::Kind;
    struct Case {
        IK kind;
        bool transient;  // at a packet boundary
    };
    const std::vector<Case> cases = {
        {IK::IoOperationTimedOut, true},     {IK::IoOperationInterrupted, true}, {IK::IoOperationWouldBlock, true},
        {IK::IoOperationInvalidData, false}, {IK::Disconnected, false},          {IK::IoOperationOtherError, false},
        {IK::PayloadReadTimeout, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(DispatcherInternalError(c.kind).debug());
        const DispatcherInternalError e(c.kind, "x");
        const auto boundary = c.transient ? SocketVerdict::Continue : SocketVerdict::Close;
        EXPECT_EQ(read_failure_verdict(e, false), boundary);
        EXPECT_EQ(read_failure_verdict(e, true), SocketVerdict::Close);
        EXPECT_EQ(write_failure_verdict(e, 0), boundary);
        EXPECT_EQ(write_failure_verdict(e, 1), SocketVerdict::Close);
    }
}

// The worker's decisions on a virtual clock against a silent HSM: a tick every period
// seconds, each attempt failing `attempt` seconds after it started. The tick that reads
// the third failure still sends its attempt, then gives up.
TEST(KeepAliveSchedule, SilentHsmGetsOneMoreAttemptOnTheTickThatGivesUp) {
    struct Case {
        const char* name;
        int period;
        int attempt;
        int attempts_sent;
        int gave_up_at;
    };
    const std::vector<Case> cases = {
        {"attempts end before the next tick", 3, 2, 4, 9},
        {"attempts outlast a tick, which is skipped", 3, 4, 4, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeepAliveSchedule schedule(3);
        std::uint64_t failures = 0;
        std::optional<int> attempt_ends;  // second at which the attempt in flight fails
        std::optional<int> gave_up;
        int sent = 0;
        for (int t = 0; t <= 60 && !gave_up; ++t) {
            if (attempt_ends && *attempt_ends == t) {
                ++failures;
                attempt_ends.reset();
            }
            if (t % c.period != 0) continue;
            const auto tick = schedule.on_tick(failures, attempt_ends.has_value());
            if (tick.start_attempt) {
                ++sent;
                attempt_ends = t + c.attempt;
            }
            if (tick.give_up) gave_up = t;
        }
        EXPECT_EQ(sent, c.attempts_sent);
        EXPECT_EQ(gave_up, c.gave_up_at);
    }
}

TEST(KeepAliveSchedule, AttemptsNeverOverlapAndMissedTicksAreSkipped) {
    const KeepAliveSchedule schedule(3);
    EXPECT_FALSE(schedule.on_tick(0, true).start_attempt);
    EXPECT_FALSE(schedule.on_tick(2, true).start_attempt);
    EXPECT_FALSE(schedule.on_tick(2, true).give_up);
    EXPECT_TRUE(schedule.on_tick(2, false).start_attempt);
    EXPECT_FALSE(schedule.on_tick(2, false).give_up);
    EXPECT_TRUE(schedule.on_tick(3, true).give_up) << "an attempt in flight does not hold off giving up";
    // Fired 10 s late: the next tick is one period after the late one, not a catch-up.
    const auto due = std::chrono::steady_clock::time_point{} + std::chrono::seconds(3);
    const auto fired = due + std::chrono::seconds(10);
    EXPECT_EQ(KeepAliveSchedule::next_tick(fired, std::chrono::seconds(3)), fired + std::chrono::seconds(3));
}

}  // namespace packet_reader_test
}  // namespace velmora::dispatcher
