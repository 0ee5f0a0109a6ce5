#include "e2e/record_numbers.hpp"

namespace velmora::e2e {

std::optional<std::uint64_t> OutstandingRecords::take() {
    if (!has_room()) return std::nullopt;
    const std::uint64_t n = next_++;
    outstanding_[n % kLimit] = true;
    ++count_;
    return n;
}

bool OutstandingRecords::release(std::uint64_t number) {
    // Every outstanding number lies in [oldest_, next_), which spans fewer than kLimit.
    if (number < oldest_ || number >= next_ || !outstanding_[number % kLimit]) return false;
    outstanding_[number % kLimit] = false;
    --count_;
    if (number != oldest_) return false;
    while (oldest_ < next_ && !outstanding_[oldest_ % kLimit]) ++oldest_;
    return true;
}

}  // namespace velmora::e2e
