#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "async/worker_ring.hpp"

namespace velmora::async {
namespace stall_watch_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using IoStrand = asio::strand<asio::io_context::executor_type>;

// Two workers, each running a context of its own on its thread, and the watch over them;
// while a command runs, its caller's loop has a place on worker 0, as in the library.
class TwoWorkers {
public:
    explicit TwoWorkers(bool command = true) : ring_(ring()), watch_(*ring_, {contexts_[0].get(), contexts_[1].get()}) {
        for (std::size_t i = 0; i < 2; ++i) {
            guards_.emplace_back(contexts_[i]->get_executor());
            std::promise<std::thread::id> attached;
            auto id = attached.get_future();
            threads_.emplace_back([this, i, attached = std::move(attached)]() mutable {
                watch_.attach(i);
                attached.set_value(std::this_thread::get_id());
                contexts_[i]->run();
            });
            ids_.push_back(id.get());
        }
        watch_.start();
        if (command) start_command();
    }
    TwoWorkers(const TwoWorkers&) = delete;
    TwoWorkers& operator=(const TwoWorkers&) = delete;
    ~TwoWorkers() {
        if (command_) command_->leave();
        watch_.stop();
        guards_.clear();
        for (auto& t : threads_) t.join();
    }

    [[nodiscard]] asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    [[nodiscard]] std::thread::id id(std::size_t i) const { return ids_[i]; }
    [[nodiscard]] const StallWatch& watch() const { return watch_; }
    // A caller's loop takes its place on worker 0.
    void start_command() { command_.emplace(ring_, ring_->at(0)); }

private:
    std::shared_ptr<WorkerRing> ring() {
        std::vector<asio::any_io_executor> executors;
        for (int i = 0; i < 2; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            executors.push_back(contexts_.back()->get_executor());
        }
        return std::make_shared<WorkerRing>(std::move(executors));
    }

    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::shared_ptr<WorkerRing> ring_;
    StallWatch watch_;
    std::optional<LoopPlace> command_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ids_;
};

// What the long step saw, and what ran beside it.
struct Outcome {
    bool other_ran_first = false;   // the other work ran before the step ended
    Clock::duration late{};         // how much later than due the other work ran
    Clock::duration step{};         // how long the step ran
    bool own_strand_waited = false; // the step's own strand's next handler ran after it
};

// The longest a step spins, far beyond what the watch needs on a busy machine.
constexpr auto kStepLimit = 20s;

// Worker 0 runs one step of CPU on a strand; meanwhile `start_other` starts another
// connection's work bound to worker 0, which calls its argument when it has run and says
// when it was due. The step spins until that work has run (or kStepLimit).
Outcome run_beside_long_step(
    TwoWorkers& workers, const std::function<Clock::time_point(TwoWorkers&, std::function<void()>)>& start_other) {
    IoStrand step_strand(workers.context(0).get_executor());
    std::atomic<bool> other_done{false};
    std::atomic<bool> step_ended{false};
    std::promise<void> step_started;
    std::promise<Clock::duration> step_done;
    std::promise<Clock::time_point> other_ran;
    std::promise<bool> own_strand_after;

    asio::post(step_strand, [&] {
        const auto begin = Clock::now();
        step_started.set_value();
        while (!other_done.load(std::memory_order_acquire) && Clock::now() - begin < kStepLimit) {
        }
        step_ended.store(true, std::memory_order_release);
        step_done.set_value(Clock::now() - begin);
    });
    step_started.get_future().wait();
    asio::post(step_strand, [&] { own_strand_after.set_value(step_ended.load(std::memory_order_acquire)); });
    const Clock::time_point due = start_other(workers, [&] {
        other_ran.set_value(Clock::now());
        other_done.store(true, std::memory_order_release);
    });

    auto ran = other_ran.get_future();
    auto step = step_done.get_future();
    auto own = own_strand_after.get_future();
    Outcome out;
    out.step = step.get();
    out.other_ran_first = ran.wait_for(0s) == std::future_status::ready;
    if (out.other_ran_first) out.late = ran.get() - due;
    out.own_strand_waited = own.get();
    EXPECT_GE(workers.watch().rescues(), 1u);
    return out;
}

TEST(StallWatch, OtherWorkOfAWorkerRunsWhileOneStepHoldsItsThread) {
    struct Case {
        const char* name;
        std::function<Clock::time_point(TwoWorkers&, std::function<void()>)> start;
    };
    const std::vector<Case> cases = {
        {"another connection's 10 ms timer",
         [](TwoWorkers& w, std::function<void()> done) {
             auto timer = std::make_shared<asio::steady_timer>(IoStrand(w.context(0).get_executor()), 10ms);
             const auto due = timer->expiry();
             timer->async_wait([timer, done = std::move(done)](boost::system::error_code) { done(); });
             return due;
         }},
        {"a handler queued behind the step",
         [](TwoWorkers& w, std::function<void()> done) {
             const auto due = Clock::now();
             asio::post(IoStrand(w.context(0).get_executor()), std::move(done));
             return due;
         }},
        {"another connection's socket read",
         [](TwoWorkers& w, std::function<void()> done) {
             auto reader = std::make_shared<asio::local::stream_protocol::socket>(w.context(0));
             auto writer = std::make_shared<asio::local::stream_protocol::socket>(w.context(1));
             asio::local::connect_pair(*reader, *writer);
             auto byte = std::make_shared<char>(0);
             asio::async_read(*reader, asio::buffer(byte.get(), 1),
                              asio::bind_executor(IoStrand(w.context(0).get_executor()),
                                                  [reader, writer, byte, done = std::move(done)](
                                                      boost::system::error_code, std::size_t) { done(); }));
             const auto due = Clock::now();
             asio::write(*writer, asio::buffer("x", 1));
             return due;
         }},
    };
    for (const auto& c : cases) {
        TwoWorkers workers;
        const Outcome out = run_beside_long_step(workers, c.start);
        EXPECT_TRUE(out.other_ran_first) << c.name << ": held up for the whole step of "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(out.step).count()
                                         << " ms";
        // The step is the watch's own measure: what it lets run beside it must run well
        // before a step of one second would end.
        EXPECT_LT(out.late, out.step) << c.name;
        EXPECT_TRUE(out.own_strand_waited) << c.name << ": the step's strand ran a second handler beside it";
        std::printf("[ stall    ] %s ran %lld ms late\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(out.late).count()));
    }
}

// Once the step is over the worker's own thread runs its context again, and the watch,
// which never woke an idle worker, goes back to watching.
TEST(StallWatch, TheWorkersOwnThreadTakesOverOnceTheStepEnds) {
    TwoWorkers workers;
    std::atomic<bool> go_on{false};
    std::promise<void> started;
    asio::post(workers.context(0), [&] {
        started.set_value();
        while (!go_on.load(std::memory_order_acquire)) {
        }
    });
    started.get_future().wait();
    // A handler run beside the step tells the watch has stepped in.
    std::promise<std::thread::id> beside;
    asio::post(workers.context(0), [&] { beside.set_value(std::this_thread::get_id()); });
    const auto beside_id = beside.get_future().get();
    EXPECT_NE(beside_id, workers.id(0));
    go_on.store(true, std::memory_order_release);

    // Asked again until the answer comes from the worker's own thread.
    bool own = false;
    for (int i = 0; i < 10'000 && !own; ++i) {
        std::promise<std::thread::id> where;
        auto seen = where.get_future();
        asio::post(workers.context(0), [&] { where.set_value(std::this_thread::get_id()); });
        own = seen.get() == workers.id(0);
    }
    EXPECT_TRUE(own);
}

// With no command under way the watch's thread falls asleep once the workers look idle, and
// the next command's loop wakes it: a long step of that command is still stepped in on.
TEST(StallWatch, SleepsWhileNoCommandRunsAndACommandWakesIt) {
    TwoWorkers workers(false);
    workers.watch().wait_asleep();
    workers.start_command();
    EXPECT_FALSE(workers.watch().asleep());
    const Outcome out = run_beside_long_step(workers, [](TwoWorkers& w, std::function<void()> done) {
        const auto due = Clock::now();
        asio::post(IoStrand(w.context(0).get_executor()), std::move(done));
        return due;
    });
    EXPECT_TRUE(out.other_ran_first);
    EXPECT_TRUE(out.own_strand_waited);
}

}  // namespace stall_watch_test
}  // namespace velmora::async
