#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "dispatcher/socket_turn.hpp"

namespace velmora::dispatcher {
namespace socket_turn_test {

// One step on the turn and what it must give: "take read" (a read's completion; "read!"
// one that failed) -> "held" / "left"; "next" -> what came, in order ("timer wake"), or
// "free"; "leave caller" -> "free" / "to worker".
struct Step {
    std::string op;
    std::string result;
};

const std::map<std::string, Entry>& entries() {
    static const std::map<std::string, Entry> m{
        {"start", Entry::Started},     {"read", Entry::ReadWaited},        {"write", Entry::WriteWaited},
        {"timer", Entry::TimerFired},  {"lowered", Entry::DeadlinesLowered}, {"wake", Entry::WriterWoken},
        {"queued", Entry::CallersQueued}, {"cancel", Entry::Cancelled},     {"stop", Entry::Stopped},
    };
    return m;
}

std::string name_of(const Arrival& a) {
    for (const auto& [name, entry] : entries()) {
        if (entry == a.entry) return a.ec ? name + "!" : name;
    }
    return "?";
}

std::string run(SocketTurn& turn, const std::string& op) {
    if (op.rfind("take ", 0) == 0) {
        std::string name = op.substr(5);
        boost::system::error_code ec;
        if (name.back() == '!') {
            name.pop_back();
            ec = boost::asio::error::operation_aborted;
        }
        return turn.take({entries().at(name), ec}) ? "held" : "left";
    }
    if (op == "next") {
        std::string out;
        for (const Arrival& a : turn.next()) out += (out.empty() ? "" : " ") + name_of(a);
        return out.empty() ? "free" : out;
    }
    if (op == "leave caller") return turn.leave_caller() ? "free" : "to worker";
    return "unknown op " + op;
}

struct Case {
    std::string name;
    std::vector<Step> steps;
};

TEST(SocketTurnTest, OneHolderAtATimeAndWhatCameMeanwhileGoesToTheWorker) {
    const std::vector<Case> cases = {
        {"a free turn is taken and given back", {{"take start", "held"}, {"next", "free"}, {"take read", "held"}, {"next", "free"}}},
        // On the watch's thread, or from further up the holder's own stack.
        {"what comes while the worker holds it runs before it lets go, in order",
         {{"take read", "held"}, {"take timer", "left"}, {"take wake!", "left"}, {"next", "timer wake!"}, {"next", "free"}}},
        {"what comes while the worker runs what came waits for the next round",
         {{"take read", "held"}, {"take timer", "left"}, {"next", "timer"}, {"take write", "left"}, {"next", "write"},
          {"next", "free"}}},
        {"a caller's thread that wrote alone lets go", {{"take wake", "held"}, {"leave caller", "free"}, {"take read", "held"}}},
        {"a caller's thread leaves what came, and the turn, to the worker",
         {{"take wake", "held"}, {"take read", "left"}, {"leave caller", "to worker"}, {"take timer", "left"},
          {"next", "read timer"}, {"next", "free"}}},
        {"a caller's wake that finds the worker holding it waits for the worker",
         {{"take read", "held"}, {"take wake", "left"}, {"next", "wake"}, {"next", "free"}}},
        {"a stop handed over from a caller's thread waits for the holder",
         {{"take wake", "held"}, {"take stop", "left"}, {"leave caller", "to worker"}, {"next", "stop"}, {"next", "free"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketTurn turn;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(run(turn, c.steps[i].op), c.steps[i].result) << "step " << i << ": " << c.steps[i].op;
        }
    }
}

TEST(SocketTurnTest, ACallersThreadWritesOnlyARequestAloneOnItsSocket) {
    const std::vector<std::pair<std::size_t, bool>> cases = {{1, true}, {2, false}, {64, false}};
    for (const auto& [sends, writes] : cases) {
        EXPECT_EQ(SocketTurn::caller_writes(sends), writes) << sends << " sends under way";
    }
}

// Threads that arrive at once, as the worker, the watch and callers do: each arrival runs
// once, never beside another (the count is touched by the holder alone; a second holder
// would race on it under ThreadSanitizer and lose counts otherwise).
TEST(SocketTurnTest, ArrivalsFromManyThreadsRunOnceEachAndOneAtATime) {
    constexpr int kThreads = 4;
    constexpr int kArrivals = 2000;
    SocketTurn turn;
    int ran = 0;
    int holders = 0;
    bool overlapped = false;
    const auto hold = [&](std::size_t count) {
        overlapped = overlapped || ++holders != 1;
        ran += static_cast<int>(count);
        --holders;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kArrivals; ++i) {
                if (!turn.take({Entry::ReadWaited, {}})) continue;
                hold(1);
                for (auto arrived = turn.next(); !arrived.empty(); arrived = turn.next()) hold(arrived.size());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ran, kThreads * kArrivals);
    EXPECT_FALSE(overlapped);
}

}  // namespace socket_turn_test
}  // namespace velmora::dispatcher
