/*
 * Drives SequenceWindow through check, accept and its slot calls, and compares each answer and the
 * minimum left behind with values worked out by hand. The steps of a scenario share one window, so
 * an expectation depends on the numbers accepted before it. The figures pin down two bounds:
 * accepting n far enough ahead raises the minimum to n - 127, and a number that reaches minimum +
 * 1024 is refused.
 */
#include "e2e/sequence_window.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmora::e2e {
namespace sequence_window_test {

using K = SequenceWindowError::Kind;

struct Step {
    std::uint64_t sequence;
    std::optional<SequenceWindowError> refusal;  // nothing: accepted
    // Compared after accepted and refused steps alike, so a refusal that moved the window would
    // show up here.
    std::uint64_t minimum_after;
};

struct Scenario {
    const char* name;
    std::vector<std::uint64_t> prior;  // accepted first
    std::vector<Step> steps;
};

// Each scenario runs from a fresh window; the prior numbers must all be accepted.
TEST(SequenceWindow, AcceptsAndRefusesAsTheRuleSays) {
    using E = SequenceWindowError;
    // For example, 200 - 127 = 73 is above the starting minimum 1, so the window moves there,
    // while 128 - 127 = 1 leaves it in place. Errors name the bound in force before the step: a
    // fresh window refuses 1025 against maximum 1025, so the maximum itself is already out of
    // reach.
    const std::vector<Scenario> scenarios{
        {"fresh window bounds", {},
         {{0, E::lower_than_minimum(0, 1), 1}, {1025, E::higher_than_maximum(1025, 1025), 1}, {1, {}, 1}}},
        {"out of order then duplicate", {},
         {{3, {}, 1}, {1, {}, 1}, {2, {}, 1}, {2, E::already_processed(2), 1}}},
        {"1024 is the farthest accepted", {},
         {{1024, {}, 897}, {897, {}, 897}, {1023, {}, 897}, {896, E::lower_than_minimum(896, 897), 897}}},
        {"moving clears only what leaves", {5, 30},
         {{150, {}, 23}, {30, E::already_processed(30), 23}, {5, E::lower_than_minimum(5, 23), 23}}},
        {"200 from 1", {},
         {{200, {}, 73}, {50, E::lower_than_minimum(50, 73), 73}, {73, {}, 73}}},
        {"128 stays, 129 moves by one", {1},
         {{128, {}, 1}, {129, {}, 2}, {128, E::already_processed(128), 2}, {1, E::lower_than_minimum(1, 2), 2}}},
        {"wrap from 100 to 1000", {227},
         {{1000, {}, 873}, {873, {}, 873}, {1000, E::already_processed(1000), 873}}},
        {"refusal changes nothing", {10},
         {{2000, E::higher_than_maximum(2000, 1025), 1}, {10, E::already_processed(10), 1}, {11, {}, 1}}},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        SequenceWindow w;
        for (auto p : sc.prior) ASSERT_TRUE(w.accept(p));
        for (const auto& st : sc.steps) {
            SCOPED_TRACE(st.sequence);
            // The check alone gives the same answer and marks nothing.
            const auto before = w.minimum_sequence();
            // A check that marked the number would make the second round, or the accept below,
            // fail as already processed.
            for (int twice = 0; twice < 2; ++twice) {
                auto checked = w.check(st.sequence);
                EXPECT_EQ(checked.has_value(), !st.refusal.has_value());
                // error() may be read only when the result holds one; a disagreement has already
                // been reported by the line above.
                if (st.refusal && !checked) {
                    EXPECT_EQ(checked.error(), *st.refusal);
                }
            }
            EXPECT_EQ(w.minimum_sequence(), before);
            auto r = w.accept(st.sequence);
            if (st.refusal) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), *st.refusal);
            } else {
                EXPECT_TRUE(r) << r.error().display();
            }
            EXPECT_EQ(w.minimum_sequence(), st.minimum_after);
        }
    }
}

TEST(SequenceWindow, MovingClearsExactlyTheSlotsThatLeave) {
    SequenceWindow w;
    for (std::uint64_t n : {5, 30, 100}) ASSERT_TRUE(w.accept(n));
    ASSERT_TRUE(w.accept(150));  // minimum 23: 5 leaves, 30 and 100 stay
    EXPECT_FALSE(w.slot_set(5));
    EXPECT_TRUE(w.slot_set(30));
    EXPECT_TRUE(w.slot_set(100));
    EXPECT_TRUE(w.slot_set(150));
    // 22 lies just below the minimum of 23, so it cannot be marked and the minimum must not move
    // back for it.
    EXPECT_FALSE(w.mark_processed(22));
    EXPECT_EQ(w.minimum_sequence(), 23U);
}

TEST(SequenceWindow, ErrorTexts) {
    EXPECT_EQ(SequenceWindowError::higher_than_maximum(1025, 1025).display(),
              "Sequence number 1025 is higher than maximum 1025.");
    EXPECT_EQ(SequenceWindowError::lower_than_minimum(50, 73).display(), "Sequence number 50 is lower than minimum 73.");
    EXPECT_EQ(SequenceWindowError::already_processed(7).display(), "Sequence number 7 has already been processed.");
}

}  // namespace sequence_window_test
}  // namespace velmora::e2e
