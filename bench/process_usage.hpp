#pragma once
// This process's CPU time (user and system, every thread) and context switches (voluntary
// and involuntary), from getrusage: taken before and after a measured window, their
// difference divided by the requests made in it is what each request cost the process.
// The system part alone tells time in the kernel (wake-ups, sockets) from time in the
// process's own code.

#include <sys/resource.h>

#include <cstdint>

namespace velmora::bench {

struct ProcessUsage {
    double cpu_us = 0;
    double system_us = 0;  // the part of cpu_us spent in the kernel
    std::int64_t context_switches = 0;

    [[nodiscard]] static ProcessUsage now() {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        const auto us = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
        };
        return {us(u.ru_utime) + us(u.ru_stime), us(u.ru_stime), static_cast<std::int64_t>(u.ru_nvcsw) + u.ru_nivcsw};
    }

    ProcessUsage& operator+=(const ProcessUsage& other) {
        cpu_us += other.cpu_us;
        system_us += other.system_us;
        context_switches += other.context_switches;
        return *this;
    }
    [[nodiscard]] friend ProcessUsage operator-(const ProcessUsage& after, const ProcessUsage& before) {
        return {after.cpu_us - before.cpu_us, after.system_us - before.system_us,
                after.context_switches - before.context_switches};
    }

    // Per request, over `requests` (none made: zero).
    [[nodiscard]] double cpu_us_per(std::int64_t requests) const {
        return requests > 0 ? cpu_us / static_cast<double>(requests) : 0.0;
    }
    [[nodiscard]] double system_us_per(std::int64_t requests) const {
        return requests > 0 ? system_us / static_cast<double>(requests) : 0.0;
    }
    [[nodiscard]] double switches_per(std::int64_t requests) const {
        return requests > 0 ? static_cast<double>(context_switches) / static_cast<double>(requests) : 0.0;
    }
};

}  // namespace velmora::bench
