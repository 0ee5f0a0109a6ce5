#pragma once
// What the expected-length calculator tests of every family share: an answer as a value,
// a pending buffer of a given length, and a table of questions with the log lines each
// one writes.

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "session/records/message_streams.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session::length_calculator_cases {

using boost::asio::awaitable;

inline constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// A size, or the debug form of the error answered instead.
struct Outcome {
    std::optional<std::size_t> length;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

inline void PrintTo(const Outcome& o, std::ostream* os) {
    if (o.length) {
        *os << *o.length;
    } else {
        *os << "error " << o.error;
    }
}

inline Outcome ok(std::size_t n) { return {n, {}}; }
inline Outcome fails(std::string debug) { return {std::nullopt, std::move(debug)}; }
inline const Outcome kDataLenRange = fails("Data(DataLenRange)");

template <class Err>
Outcome outcome_of(const std::expected<std::size_t, Err>& r) {
    if (r) return ok(*r);
    return fails(r.error().debug());
}

inline PendingBuffer pending(std::size_t n) {
    auto buffer = make_pending_buffer();
    buffer->bytes.assign(n, 0xAB);
    return buffer;
}

template <class Calc>
awaitable<Outcome> ask(std::unique_ptr<Calc> calc, std::size_t input_length, bool is_final) {
    co_return outcome_of(co_await calc->expected_output_length(input_length, is_final));
}

template <class Calc>
awaitable<Outcome> ask_sent(std::unique_ptr<Calc> calc, bool is_final) {
    co_return outcome_of(co_await calc->expected_output_length_for_sent_data(is_final));
}

struct Case {
    std::string name;
    std::function<awaitable<Outcome>()> query;
    Outcome expected;
    std::vector<std::string> lines;  // every record, "level|message"
};

inline void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture log;
        EXPECT_EQ(test_support::run_sync(c.query()), c.expected);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

}  // namespace velmora::session::length_calculator_cases
