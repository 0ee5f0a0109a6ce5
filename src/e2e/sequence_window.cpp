#include "e2e/sequence_window.hpp"

#include <limits>

#include <fmt/format.h>

namespace velmora::e2e {

std::string SequenceWindowError::display() const {
    switch (kind_) {
        case Kind::HigherThanMaximum:
            return fmt::format("Sequence number {} is higher than maximum {}.", sequence_, bound_);
        case Kind::LowerThanMinimum:
            return fmt::format("Sequence number {} is lower than minimum {}.", sequence_, bound_);
        case Kind::AlreadyProcessed:
            return fmt::format("Sequence number {} has already been processed.", sequence_);
    }
    return {};
}

std::string SequenceWindowError::debug() const {
    switch (kind_) {
        case Kind::HigherThanMaximum:
            return fmt::format("HigherThanMaximum({}, {})", sequence_, bound_);
        case Kind::LowerThanMinimum:
            return fmt::format("LowerThanMinimum({}, {})", sequence_, bound_);
        case Kind::AlreadyProcessed:
            return fmt::format("AlreadyProcessed({})", sequence_);
    }
    return {};
}

std::expected<void, SequenceWindowError> SequenceWindow::check(std::uint64_t s) const {
    if (s >= minimum_ && s - minimum_ >= kMaxAhead) {
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t maximum = minimum_ > max - kMaxAhead ? max : minimum_ + kMaxAhead;
        return std::unexpected(SequenceWindowError::higher_than_maximum(s, maximum));
    }
    if (s < minimum_) return std::unexpected(SequenceWindowError::lower_than_minimum(s, minimum_));
    if (s - minimum_ < kSlots && processed_[s % kSlots]) {
        return std::unexpected(SequenceWindowError::already_processed(s));
    }
    return {};
}

std::expected<void, SequenceWindowError> SequenceWindow::accept(std::uint64_t s) {
    if (auto allowed = check(s); !allowed) return allowed;
    mark_processed(s);
    return {};
}

bool SequenceWindow::mark_processed(std::uint64_t s) {
    if (s < minimum_) return false;
    if (s - minimum_ >= kSlots) {
        const std::uint64_t new_minimum = s - (kSlots - 1);
        if (new_minimum - minimum_ >= kSlots) {
            processed_.fill(false);
        } else {
            // The numbers minimum_ .. new_minimum - 1 leave the window.
            for (std::uint64_t n = minimum_; n < new_minimum; ++n) processed_[n % kSlots] = false;
        }
        minimum_ = new_minimum;
    }
    processed_[s % kSlots] = true;
    return true;
}

}  // namespace velmora::e2e
