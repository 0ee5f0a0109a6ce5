/*
 * Runs short scripts of pushes, takes and closes against a WriteQueue on one thread and compares
 * each result as text. The rule behind most scripts is the wake: a waiting take that finds the
 * queue empty makes the next push report WakeWriter, once. The second test checks the flag by
 * which take tells the writer whether more packets are queued behind the one it got.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/dispatcher.hpp"

namespace velmora::dispatcher {
namespace write_queue_test {

// One operation on the queue and what it must give: "push 1" -> "queued" / "wake" /
// "closed"; "take" or "peek" (without waiting) -> "item 1" / "empty" / "closed";
// "close" -> the ids still queued, e.g. "left 2 3".
struct Op {
    std::string op;
    std::string result;
};

// Turns one scripted operation into a call on the queue and its result into the text the tables
// hold.
std::string run(WriteQueue& q, const std::string& op) {
    if (op.rfind("push ", 0) == 0) {
        const std::uint64_t id = std::stoull(op.substr(5));
        switch (q.push(WriteItem{{static_cast<std::uint8_t>(id)}, id})) {
            case WriteQueue::Pushed::Queued: return "queued";
            case WriteQueue::Pushed::WakeWriter: return "wake";
            case WriteQueue::Pushed::Closed: return "closed";
        }
    }
    if (op == "take" || op == "peek") {
        WriteItem item;
        // Both words remove the packet they find. They differ in the second argument: with true,
        // an empty result also asks for a wake, and the call still returns at once.
        switch (q.take(item, op == "take")) {
            case WriteQueue::Taken::Item: return "item " + std::to_string(item.unique_id);
            case WriteQueue::Taken::Empty: return "empty";
            case WriteQueue::Taken::Closed: return "closed";
        }
    }
    if (op == "close") {
        std::string out = "left";
        for (const WriteItem& item : q.close()) out += " " + std::to_string(item.unique_id);
        return out;
    }
    // Matches no expected result, so a misspelt operation fails its step.
    return "?";
}

TEST(WriteQueue, SequencesGiveTheirResults) {
    struct Case {
        const char* name;
        std::vector<Op> ops;
    };
    // In the wake case the first take finds nothing and asks for a wake, push 1 uses it up, and
    // push 2 is merely queued. Once both packets are taken, another empty take asks again, so push
    // 3 wakes the writer.
    const std::vector<Case> cases = {
        {"packets come out in the order they were queued",
         {{"push 1", "queued"}, {"push 2", "queued"}, {"take", "item 1"}, {"take", "item 2"}, {"peek", "empty"}}},
        {"only the first packet after the writer waited wakes it",
         {{"take", "empty"}, {"push 1", "wake"}, {"push 2", "queued"}, {"take", "item 1"}, {"take", "item 2"},
          {"take", "empty"}, {"push 3", "wake"}}},
        {"a look without waiting asks for no wake",
         {{"peek", "empty"}, {"push 1", "queued"}}},
        {"the room of an emptied queue is used again from the front",
         {{"push 1", "queued"}, {"take", "item 1"}, {"peek", "empty"}, {"push 2", "queued"}, {"push 3", "queued"},
          {"take", "item 2"}, {"take", "item 3"}}},
        {"closing gives back what is still queued and refuses more",
         {{"push 1", "queued"}, {"push 2", "queued"}, {"push 3", "queued"}, {"take", "item 1"}, {"close", "left 2 3"},
          {"push 4", "closed"}, {"take", "closed"}, {"peek", "closed"}, {"close", "left"}}},
        {"a writer that waited is not woken once the queue is closed",
         {{"take", "empty"}, {"close", "left"}, {"push 1", "closed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own queue, because a pending wake or a close would carry over into
        // the next one.
        WriteQueue q;
        for (std::size_t i = 0; i < c.ops.size(); ++i) {
            SCOPED_TRACE(c.ops[i].op);
            EXPECT_EQ(run(q, c.ops[i].op), c.ops[i].result);
        }
    }
}

// What the writer learns with each packet it takes: whether others wait behind it, so that
// it does not look at the queue again only to find it empty.
TEST(WriteQueue, TakenPacketsTellWhetherOthersWaitBehind) {
    struct Case {
        const char* name;
        std::uint64_t pushed;
        std::vector<bool> more;  // for each take, in order
    };
    const std::vector<Case> cases = {
        {"a lone packet has none behind it", 1, {false}},
        {"each but the last has one behind it", 3, {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag must be the same whether or not the take asks for a wake.
        for (const bool wait : {true, false}) {
            SCOPED_TRACE(wait ? "take" : "peek");
            WriteQueue q;
            for (std::uint64_t id = 1; id <= c.pushed; ++id)
                (void)q.push(WriteItem{{static_cast<std::uint8_t>(id)}, id});
            for (std::size_t i = 0; i < c.more.size(); ++i) {
                WriteItem item;
                // Starts as the opposite of the expected value, so a take that leaves the flag
                // unwritten fails the check.
                bool more = !c.more[i];
                ASSERT_EQ(q.take(item, wait, &more), WriteQueue::Taken::Item);
                EXPECT_EQ(item.unique_id, i + 1);
                EXPECT_EQ(more, c.more[i]) << "take " << i;
            }
            WriteItem none;
            // With all pushed packets taken the queue must be empty, which also shows that no
            // packet was handed out without being removed.
            EXPECT_EQ(q.take(none, false), WriteQueue::Taken::Empty);
        }
    }
}

}  // namespace write_queue_test
}  // namespace velmora::dispatcher
