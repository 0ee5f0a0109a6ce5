/*
 * Checks how DispatcherStrategy numbers requests, matches answers to them and hands on the answers
 * nobody waits for. An accepted request gets the next id, which is written into its packet as
 * inconnid, and an answer is normally matched by that id. Some message types are tracked instead:
 * one request at a time, its answer found by message type. Such a type stays taken until its
 * answer is routed or the request is marked done or forgotten, and a second request is refused
 * meanwhile. The fixture holds the receiving end of the out-of-band channel, so a test can read
 * from it or close it.
 */
#include "dispatcher/dispatcher_strategy.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::dispatcher {
namespace dispatcher_strategy_test {

using test_support::IsError;

using marshaling::MessageHeader;
using SK = DispatcherStrategyError::Kind;

// Leaves in_len at 0 although a payload may follow: new_hsm_request brings the two into line, as
// dispatch_packet would refuse a mismatch. The result is dereferenced unchecked, so the arguments
// must be ones new_hsm_request accepts.
HsmRequest request(std::uint8_t msg_type, Bytes payload = {}) {
    MessageHeader h{};
    h.msg_type = msg_type;
    h.inconnid = marshaling::kUnassignedInconnid;
    return *marshaling::new_hsm_request(h, {}, std::move(payload));
}

// Lays out bytes as they would arrive, header first and payload behind it. Unlike request(), it
// has to set in_len itself.
Bytes response_packet(std::uint8_t msg_type, std::uint64_t inconnid, Bytes payload = {}) {
    MessageHeader h{};
    h.msg_type = msg_type;
    h.inconnid = inconnid;
    // The cast keeps the low 16 bits, so the header tells the truth only for payloads below 65536
    // bytes.
    h.in_len = static_cast<std::uint16_t>(payload.size());
    Bytes out(marshaling::kHeaderSize);
    h.write_to(std::span<std::uint8_t, marshaling::kHeaderSize>(out.data(), marshaling::kHeaderSize));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

class Strategy : public ::testing::Test {
protected:
    // The sender goes to the strategy and the receiver stays with the fixture. Both members are
    // optionals because the pair exists only once the body runs.
    Strategy() {
        auto [tx, rx] = async::make_channel<HsmResponse>();
        strategy_.emplace(std::move(tx));
        oob_.emplace(std::move(rx));
    }
    std::optional<DispatcherStrategy> strategy_;
    // Resetting it drops the receiver, which makes forward_out_of_band fail with Disconnected.
    std::optional<async::Receiver<HsmResponse>> oob_;
};

TEST_F(Strategy, IdentifiersAreWrittenIntoThePacketAndNeverReused) {
    auto first = strategy_->dispatch_packet(request(0x57, {9, 9}));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->unique_id, 1u);
    ASSERT_EQ(first->packet.size(), marshaling::kHeaderSize + 2);
    // inconnid at bytes 32..39, little-endian; the payload follows the header.
    EXPECT_EQ(first->packet[32], 1);
    EXPECT_EQ(first->packet[39], 0);
    // The header takes 56 bytes, 0 to 55, so this is the first byte of the payload {9, 9}.
    EXPECT_EQ(first->packet[56], 9);

    ASSERT_TRUE(strategy_->dispatch_packet(request(3)).has_value());                      // id 2
    EXPECT_THAT(strategy_->dispatch_packet(request(3)).error(), IsError(SK::RequestInProgress));  // id 3, refused
    EXPECT_EQ(strategy_->dispatch_packet(request(0x57))->unique_id, 4u) << "a refused request uses up its id";

    // A request whose in_len does not match is refused before it takes an id.
    auto bad = request(0x57, {1, 2, 3});
    // The payload has 3 bytes, so the header now announces one too few.
    bad.header_mut().in_len = 2;
    auto refused = strategy_->dispatch_packet(std::move(bad));
    ASSERT_THAT(refused, IsError(SK::InvalidRequestPayloadLen));
    // Ids 1 to 4 are used up, the refused id 3 among them. 5 is still next, so the bad request
    // took none.
    EXPECT_EQ(strategy_->next_unique_id(), 5u);
}

TEST_F(Strategy, TrackedTypesAreMatchedByTheirAnswerType) {
    struct Case {
        std::uint8_t request;
        std::uint8_t answer;
    };
    // Only type 3 is answered by its own type. For the others the answer type is the one tracked:
    // a request of type 75 is looked up under 74.
    for (const Case c : {Case{3, 3}, Case{67, 68}, Case{69, 71}, Case{75, 74}}) {
        SCOPED_TRACE(int{c.request});
        auto sent = strategy_->dispatch_packet(request(c.request));
        ASSERT_TRUE(sent.has_value());
        auto second = strategy_->dispatch_packet(request(c.request));
        ASSERT_FALSE(second.has_value());
        // The refusal names the answer type, so a second request of type 75 reports 74.
        EXPECT_EQ(second.error().display(),
                  fmt::format("Request with this message type is active on the HSM. Message type: \"{}\".", c.answer));

        // The answer type finds the request whatever inconnid it carries, 0 included.
        auto routed = strategy_->route_response_to_waiter(response_packet(c.answer, 0));
        ASSERT_TRUE(routed.has_value());
        EXPECT_EQ(routed->matched_id, sent->unique_id);
        // Routing the answer frees the type by itself, without a call of mark_request_done.
        EXPECT_FALSE(strategy_->is_tracked(c.answer));
        EXPECT_TRUE(strategy_->dispatch_packet(request(c.request)).has_value()) << "the type is free again";
        // Ends the request sent on the line above, whose id is one below the next, so that no case
        // leaves a type taken.
        strategy_->mark_request_done(strategy_->next_unique_id() - 1);
    }
}

TEST_F(Strategy, MarkRequestDoneFreesOnlyItsOwnType) {
    auto keep_alive = strategy_->dispatch_packet(request(3));
    auto init = strategy_->dispatch_packet(request(75));
    strategy_->mark_request_done(keep_alive->unique_id);
    EXPECT_FALSE(strategy_->is_tracked(3));
    // The request went out as type 75 but is tracked as 74, the type of its answer.
    EXPECT_TRUE(strategy_->is_tracked(74));
    strategy_->mark_request_done(12345);  // unknown ids are ignored
    EXPECT_TRUE(strategy_->is_tracked(74));
    EXPECT_TRUE(strategy_->forget_request(init->unique_id));
    EXPECT_FALSE(strategy_->is_tracked(74));
}

TEST_F(Strategy, UnmatchedAnswersGoOutOfBand) {
    test_support::LogCapture logs;
    // No request with id 77 was sent. An inconnid other than 0 is reported as the match all the
    // same, so it is for the caller to find out whether someone waits for it.
    auto by_id = strategy_->route_response_to_waiter(response_packet(0x57, 77, {1}));
    ASSERT_TRUE(by_id.has_value());
    EXPECT_EQ(by_id->matched_id, 77u);

    // With inconnid 0 and a type that is not tracked there is nothing to match by. The response
    // comes back whole, for the caller to forward.
    auto unmatched = strategy_->route_response_to_waiter(response_packet(0x55, 0, {5}));
    ASSERT_TRUE(unmatched.has_value());
    EXPECT_FALSE(unmatched->matched_id.has_value());
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "UX000: Discarding HSM response because it does not match a pending request."));
    ASSERT_TRUE(strategy_->forward_out_of_band(std::move(unmatched->response)).has_value());
    auto queued = oob_->try_recv();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->payload, Bytes{5});

    oob_.reset();  // the handler is gone
    auto refused = strategy_->forward_out_of_band(HsmResponse{});
    ASSERT_THAT(refused, IsError(SK::Disconnected));
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to send out of band message to HsmConnection. Error: "));
}

TEST_F(Strategy, PacketsThatCannotBeSplitAreRefused) {
    Bytes packet = response_packet(0x57, 1, {1, 2, 3});
    packet.pop_back();  // one byte short of what the header announces
    // The header announces 3 payload bytes and 2 are left, so the packet is refused before any
    // matching.
    auto routed = strategy_->route_response_to_waiter(packet);
    ASSERT_THAT(routed, IsError(SK::SliceToStructFailed));
}

TEST_F(Strategy, OfTwoConcurrentRequestsOfATrackedTypeExactlyOneIsAccepted) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> accepted{0};
        // Holds the threads back until all four are started, so that their calls overlap as far as
        // possible.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        // 0 marks a thread that was refused, which works because ids start at 1. Each thread
        // writes only its own element, and they are read after the join, so no lock is needed.
        std::vector<std::uint64_t> ids(4);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) {
                }
                if (auto r = strategy_->dispatch_packet(request(69))) {
                    ++accepted;
                    ids[static_cast<std::size_t>(t)] = r->unique_id;
                }
            });
        }
        go = true;
        for (auto& th : threads) th.join();
        ASSERT_EQ(accepted.load(), 1) << "round " << round;
        // Frees the type for the next round, which would otherwise see no request accepted.
        for (auto id : ids)
            if (id != 0) strategy_->mark_request_done(id);
    }
}

}  // namespace dispatcher_strategy_test
}  // namespace velmora::dispatcher
