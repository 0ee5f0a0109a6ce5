#pragma once
// The record numbers a channel has handed to requests that have not ended yet. An answer
// is opened under its request's number, and the window refuses a number once a number
// 128 above it has been accepted; so a new number is handed out only while it stays
// below the oldest one still outstanding plus the window's 128 flags. A request that
// waits longer than the others (a starved waiter, a slow answer) then holds the others
// back instead of falling out of the window.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "e2e/sequence_window.hpp"

namespace velmora::e2e {

class OutstandingRecords {
public:
    static constexpr std::uint64_t kLimit = SequenceWindow::kSlots;

    explicit OutstandingRecords(std::uint64_t first) : oldest_(first), next_(first) {}

    // The next number, now outstanding; nothing when it would lie kLimit or more above
    // the oldest outstanding number.
    [[nodiscard]] std::optional<std::uint64_t> take();
    // Ends a number's use; true when the oldest outstanding number moved on, i.e. when
    // this made room. A number not outstanding changes nothing.
    bool release(std::uint64_t number);

    [[nodiscard]] bool has_room() const noexcept { return next_ - oldest_ < kLimit; }
    // The number take() hands out next.
    [[nodiscard]] std::uint64_t next() const noexcept { return next_; }
    // The oldest number still outstanding, or next() when none is.
    [[nodiscard]] std::uint64_t oldest() const noexcept { return oldest_; }
    [[nodiscard]] std::size_t count() const noexcept { return count_; }

private:
    std::array<bool, kLimit> outstanding_{};
    std::uint64_t oldest_;
    std::uint64_t next_;
    std::size_t count_ = 0;
};

}  // namespace velmora::e2e
