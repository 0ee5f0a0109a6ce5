#pragma once
// Runs `callers` concurrent request loops per benchmark iteration and keeps each kind's
// requests per second, timed around the loops alone, for the ratio printed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/join.hpp"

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
        for (auto _ : state) {
            std::vector<boost::asio::awaitable<int>> ops;
            for (int c = 0; c < callers; ++c) ops.push_back(make_op(per_caller));
            const auto start = std::chrono::steady_clock::now();
            const auto results = rt.run(async::join_all(std::move(ops)), 120s);
            spent += std::chrono::steady_clock::now() - start;
            for (int r : results) done += r;
        }
        const auto failed = static_cast<std::int64_t>(state.iterations()) * per_caller * callers - done;
        state.counters["failed"] = static_cast<double>(failed);
        state.SetItemsProcessed(done);
        state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
        std::lock_guard lock(mutex_);
        per_second_[{kind, callers}] = static_cast<double>(done) / std::chrono::duration<double>(spent).count();
    }

    // Requests per second of `kind` with `callers`, or nothing when that run was filtered out.
    [[nodiscard]] const double* per_second(const std::string& kind, int callers) const {
        std::lock_guard lock(mutex_);
        const auto it = per_second_.find({kind, callers});
        return it == per_second_.end() ? nullptr : &it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, double> per_second_;
};

}  // namespace velmora::bench
