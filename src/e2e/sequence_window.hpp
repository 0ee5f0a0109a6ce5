#pragma once
// Which record sequence numbers of the peer may still be decrypted: each number at most
// once, none below the window and none far ahead of it. Answers arrive in any order, so
// the window remembers the last 128 numbers it accepted.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace velmora::e2e {

class SequenceWindowError {
public:
    enum class Kind : std::uint8_t { HigherThanMaximum, LowerThanMinimum, AlreadyProcessed };

    static SequenceWindowError higher_than_maximum(std::uint64_t sequence, std::uint64_t maximum) {
        return {Kind::HigherThanMaximum, sequence, maximum};
    }
    static SequenceWindowError lower_than_minimum(std::uint64_t sequence, std::uint64_t minimum) {
        return {Kind::LowerThanMinimum, sequence, minimum};
    }
    static SequenceWindowError already_processed(std::uint64_t sequence) {
        return {Kind::AlreadyProcessed, sequence, 0};
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint64_t sequence() const noexcept { return sequence_; }
    // The maximum or minimum that refused the number (0 for AlreadyProcessed).
    [[nodiscard]] std::uint64_t bound() const noexcept { return bound_; }
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const SequenceWindowError&, const SequenceWindowError&) = default;

private:
    SequenceWindowError(Kind k, std::uint64_t s, std::uint64_t b) : kind_(k), sequence_(s), bound_(b) {}
    Kind kind_;
    std::uint64_t sequence_;
    std::uint64_t bound_;
};

class SequenceWindow {
public:
    static constexpr std::size_t kSlots = 128;
    // A number this far above the minimum, or farther, is refused.
    static constexpr std::uint64_t kMaxAhead = 1024;
    // Record 0 of the peer's epoch is its Finished message, so data starts at 1.
    static constexpr std::uint64_t kInitialMinimum = 1;

    // Refuses a number that may not be decrypted; changes nothing either way.
    [[nodiscard]] std::expected<void, SequenceWindowError> check(std::uint64_t sequence) const;
    // Refuses a number that may not be decrypted, else marks it. A refusal changes nothing.
    [[nodiscard]] std::expected<void, SequenceWindowError> accept(std::uint64_t sequence);

    // Moves the window so that `sequence` fits, and marks it; false (nothing changed)
    // for a number below the minimum. Makes no check for an earlier use.
    bool mark_processed(std::uint64_t sequence);

    [[nodiscard]] std::uint64_t minimum_sequence() const noexcept { return minimum_; }
    // Whether the flag of the number's slot is set (meaningful inside the window).
    [[nodiscard]] bool slot_set(std::uint64_t sequence) const noexcept { return processed_[sequence % kSlots]; }

private:
    std::array<bool, kSlots> processed_{};
    std::uint64_t minimum_ = kInitialMinimum;
};

}  // namespace velmora::e2e
