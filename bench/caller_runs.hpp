#pragma once
// Runs `callers` concurrent request loops per benchmark iteration and keeps each kind's
// requests per second, timed around the loops alone, for the ratio printed at the end,
// and the process's CPU time and context switches per request over the same windows.
// The two kinds of a ratio run one after the other, so a busy moment of the machine would
// land on one kind only: by default every benchmark repeats, in shuffled order, and the
// figures add up all repetitions.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/join.hpp"
#include "process_usage.hpp"

namespace velmora::bench {

inline constexpr int kRequestsPerIteration = 4096;

class CallerRuns {
public:
    // `make_op(n)` is one caller making n requests; it answers how many succeeded. Failed
    // requests are counted, not hidden.
    template <class Runtime, class MakeOp>
    void run(benchmark::State& state, Runtime& rt, const char* kind, MakeOp make_op) {
        using namespace std::chrono_literals;
        const int callers = static_cast<int>(state.range(0));
        const int per_caller = kRequestsPerIteration / callers;
        std::int64_t done = 0;
        std::chrono::steady_clock::duration spent{};
        ProcessUsage used;
        for (auto _ : state) {
            std::vector<boost::asio::awaitable<int>> ops;
            for (int c = 0; c < callers; ++c) ops.push_back(make_op(per_caller));
            const auto usage_before = ProcessUsage::now();
            const auto start = std::chrono::steady_clock::now();
            const auto results = rt.run(async::join_all(std::move(ops)), 120s);
            spent += std::chrono::steady_clock::now() - start;
            used += ProcessUsage::now() - usage_before;
            for (int r : results) done += r;
        }
        const auto failed = static_cast<std::int64_t>(state.iterations()) * per_caller * callers - done;
        state.counters["failed"] = static_cast<double>(failed);
        state.SetItemsProcessed(done);
        state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
        state.counters["cpu_us_per_req"] = used.cpu_us_per(done);
        state.counters["cs_per_req"] = used.switches_per(done);
        std::lock_guard lock(mutex_);
        auto& total = totals_[{kind, callers}];
        total.done += done;
        total.seconds += std::chrono::duration<double>(spent).count();
        total.used += used;
    }

    // Requests per second of `kind` with `callers`, or nothing when that run was filtered out.
    [[nodiscard]] std::optional<double> per_second(const std::string& kind, int callers) const {
        std::lock_guard lock(mutex_);
        const auto it = totals_.find({kind, callers});
        if (it == totals_.end() || it->second.seconds <= 0) return std::nullopt;
        return static_cast<double>(it->second.done) / it->second.seconds;
    }

    // The process's CPU microseconds and context switches per request of `kind` with `callers`.
    [[nodiscard]] std::optional<std::pair<double, double>> usage_per_request(const std::string& kind, int callers) const {
        std::lock_guard lock(mutex_);
        const auto it = totals_.find({kind, callers});
        if (it == totals_.end() || it->second.done <= 0) return std::nullopt;
        return std::pair{it->second.used.cpu_us_per(it->second.done), it->second.used.switches_per(it->second.done)};
    }

private:
    struct Total {
        std::int64_t done = 0;
        double seconds = 0;
        ProcessUsage used;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, Total> totals_;
};

// The command line with shuffled repetitions added, unless the caller chose their own.
// The strings live as long as the returned vector.
class InterleavedArgs {
public:
    InterleavedArgs(int argc, char** argv) {
        bool chosen = false;
        for (int i = 0; i < argc; ++i) {
            const std::string_view arg(argv[i]);
            chosen = chosen || arg.starts_with("--benchmark_repetitions") ||
                     arg.starts_with("--benchmark_enable_random_interleaving");
            args_.push_back(argv[i]);
        }
        if (!chosen) {
            args_.push_back(repetitions_.data());
            args_.push_back(interleaving_.data());
        }
        count_ = static_cast<int>(args_.size());
        args_.push_back(nullptr);
    }
    // The benchmark library removes the flags it reads, through these two.
    int* argc() { return &count_; }
    char** argv() { return args_.data(); }

private:
    std::string repetitions_ = "--benchmark_repetitions=5";
    std::string interleaving_ = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args_;
    int count_ = 0;
};

}  // namespace velmora::bench
