#pragma once
// Table rows asking a boxed error the two classification questions.

#include <span>

#include <gtest/gtest.h>

#include "core/inner_error.hpp"

namespace velmora::core::testing {

struct AnswerCase {
    const char* what;
    InnerErrorBox error;
    bool counts;
    bool retryable;
};

inline void expect_answers(std::span<const AnswerCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.retryable);
    }
}

}  // namespace velmora::core::testing
