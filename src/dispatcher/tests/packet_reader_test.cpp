/*
 * Drives PacketReader with hand-built packets and checks the packets, progress values and
 * mid-packet state it reports, then checks the verdicts drawn from socket failures. The reader
 * tests get their bytes from packet(), which lays a header and a predictable payload one after the
 * other. consume() takes the unread span by reference and is called until that span is empty, so
 * one chunk may yield several progress values.
 */
#include "dispatcher/packet_reader.hpp"

#include <gtest/gtest.h>

namespace velmora::dispatcher {
namespace packet_reader_test {

using marshaling::MessageHeader;
using marshaling::kHeaderSize;
using Progress = PacketReader::Progress;

// Payload bytes count up from the id and wrap at 256, so packet(2, 5) carries 2, 3, 4, 5, 6. The
// length field has 16 bits, which makes 65535 the largest payload it can describe.
std::vector<std::uint8_t> packet(std::uint64_t id, std::size_t payload) {
    MessageHeader h{};
    h.inconnid = id;
    h.in_len = static_cast<std::uint16_t>(payload);
    // The buffer has its full header size before write_to fills it through a fixed-size span; the
    // payload is appended behind.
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

    // Chunks of 56 and 57 bytes end exactly at the first header and one byte past it.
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
                // Copied at once, because the next consume() goes on to the following packet with
                // the same reader.
                if (*progress == Progress::PacketComplete) out.emplace_back(reader.packet().begin(), reader.packet().end());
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
        // The kind matters only at a boundary: IoOperationTimedOut gives Continue for false and 0,
        // but Close for true and 1.
        EXPECT_EQ(read_failure_verdict(e, false), boundary);
        EXPECT_EQ(read_failure_verdict(e, true), SocketVerdict::Close);
        EXPECT_EQ(write_failure_verdict(e, 0), boundary);
        EXPECT_EQ(write_failure_verdict(e, 1), SocketVerdict::Close);
    }
}

}  // namespace packet_reader_test
}  // namespace velmora::dispatcher
