/*
 * Exercises the calculators that tell a caller how many signature bytes to expect, using stub key
 * checks in place of an HSM. Each table row builds a fresh calculator, asks it one question
 * through ask or ask_sent, and lists the answer and the log lines that go with it. Counters shared
 * with the stubs show whether a key check was run, which pins down the order of the length test
 * and the key test. The last test keeps one calculator for several questions to show that the
 * check's result is reused.
 */
#include "session/mechanisms/sign/ec/ec_lengths.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/operation_error_blocks.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/records/tests/length_calculator_cases.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace ec_lengths_test {

using namespace length_calculator_cases;
using test_support::LogCapture;
using test_support::run_sync;

// Key checks: a prime length, or a refusal; `runs` counts how often the check ran.
awaitable<std::expected<std::uint16_t, EcdsaSignError>> prime_check(std::uint16_t prime, std::shared_ptr<int> runs) {
    // An awaitable's body starts only when it is awaited, so the counter moves when the check
    // really runs, not when it is created. The shared pointer is held by value in the coroutine
    // frame, which keeps the counter alive until then.
    ++*runs;
    co_return prime;
}

awaitable<std::expected<std::uint16_t, EcdsaSignError>> refused_check(std::shared_ptr<int> runs) {
    ++*runs;
    co_return std::unexpected(core::to_operation_error<EcdsaSignError>(
        core::KeyUsageError(core::KeyUsageErrorKind::KeyFunctionNotPermitted)));
}

// The counter made here is thrown away; tests that care about the number of runs pass their own to
// refused or prime_check.
EcSignKeyCheck prime(std::uint16_t p) { return EcSignKeyCheck(prime_check(p, std::make_shared<int>(0))); }
EcSignKeyCheck refused(std::shared_ptr<int> runs = std::make_shared<int>(0)) {
    return EcSignKeyCheck(refused_check(std::move(runs)));
}
const std::string kRefused = "KeyUsage(KeyFunctionNotPermitted)";

// The answer is r and s together, each as long as the prime: 32 gives 64, and 66 gives 132. A
// piece that is not final yields 0. The refused rows show a difference between calculators: the
// with-digest one reports the refusal even when not final, while the no-digest one, asked about
// sent data, leaves the key alone until the final call.
TEST(LengthCalculators, EcSignaturesAreTwiceThePrimeLength) {
    // The input length stays at 32 throughout, since these rows vary only the key check and
    // is_final.
    const auto ecdsa = [](EcSignKeyCheck check, bool is_final) {
        return ask(std::make_unique<EcdsaSignWithDigestExpectedLengthCalculator>(std::move(check)), 32, is_final);
    };
    // Handed to a single row, the one asking about sent data before the end, so the count at the
    // bottom speaks for that row alone.
    const auto runs = std::make_shared<int>(0);
    expect_cases({
        {"ecdsa p-256", [=] { return ecdsa(prime(32), true); }, ok(64),
         {"trace|Expected signature length: 64, is_final: true"}},
        {"ecdsa p-521", [=] { return ecdsa(prime(66), true); }, ok(132),
         {"trace|Expected signature length: 132, is_final: true"}},
        {"ecdsa not final", [=] { return ecdsa(prime(32), false); }, ok(0),
         {"trace|Expected signature length: 0, is_final: false"}},
        {"ecdsa with a refused key", [=] { return ecdsa(refused(), true); }, fails(kRefused), {}},
        {"ecdsa with a refused key, not final", [=] { return ecdsa(refused(), false); }, fails(kRefused), {}},
        {"ed25519ph", [] { return ask(std::make_unique<EddsaSignWithDigestExpectedLengthCalculator>(prime(32)), 64, true); },
         ok(64), {"trace|Expected signature length: 64, is_final: true"}},
        {"ecdsa without digest, final", [] {
             return ask_sent(std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(prime(66), 64, pending(10)),
                             true);
         },
         ok(132), {"trace|is_final: true and expected signature length: 132"}},
        {"ecdsa without digest, not final, the check never runs", [=] {
             return ask_sent(std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(refused(runs), 64, pending(0)),
                             false);
         },
         ok(0), {"trace|is_final: false and expected signature length: 0"}},
        {"ecdsa without digest, final, refused", [] {
             return ask_sent(std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(refused(), 64, pending(0)),
                             true);
         },
         fails(kRefused), {}},
    });
    // A count of 0 shows the check was never awaited. The row's result of 0 bytes would not be
    // enough to tell that the refusal had been skipped instead of ignored.
    EXPECT_EQ(*runs, 0);
}

// The digest is counted against its limit before the key is asked.
TEST(LengthCalculators, EcdsaWithoutDigestCountsWhatIsHeld) {
    // Held and new bytes are added before the comparison with 64: 10 + 54 = 64 passes and 10 + 55
    // = 65 is refused. The overflow row adds kMax - 1 to 2 held bytes, where a total that wrapped
    // round would look small enough to pass; it must be refused too, and it lists no log line
    // because there is no total to print.
    const auto ecdsa = [](EcSignKeyCheck check, std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(std::move(check), 64, pending(held)),
                   input, is_final);
    };
    // Both rows that exceed the limit share this counter and use a refusing key. If the key were
    // asked first, they would fail with the key's error instead of DataLenRange.
    const auto runs = std::make_shared<int>(0);
    expect_cases({
        {"ecdsa without digest, per piece", [=] { return ecdsa(prime(32), 0, 10, true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"10 held, 54 more", [=] { return ecdsa(prime(32), 10, 54, true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"p-521, not final", [=] { return ecdsa(prime(66), 10, 54, false); }, ok(0),
         {"trace|is_final: false and expected signature length: 0"}},
        {"10 held, 55 more", [=] { return ecdsa(refused(runs), 10, 55, true); }, kDataLenRange,
         {"error|Data length 65 for operation is larger than expected 64"}},
        {"total overflows", [=] { return ecdsa(refused(runs), 2, kMax - 1, true); }, kDataLenRange, {}},
        {"refused key, not final", [=] { return ecdsa(refused(), 0, 10, false); }, fails(kRefused), {}},
    });
    // Neither oversized row reached the key check, so a caller with too much data learns of the
    // length first, whatever the state of the key.
    EXPECT_EQ(*runs, 0);
}

// ECDSA's digest and Ed25519ph's hash share one rule; each record keeps its own name and
// log target.
TEST(LengthCalculators, NoDigestSignCalculatorsKeepTheirNamesAndTargets) {
    using Make = std::function<std::unique_ptr<EcSignWithNoDigestExpectedLength>(EcSignKeyCheck, PendingBuffer)>;
    // Make hides the concrete type behind the common base, so both calculators go through the same
    // questions and differ only in the expected debug text and log target.
    const struct {
        const char* name;
        Make make;
        std::string debug;
        std::string target;
    } rows[] = {
        {"ecdsa",
         [](EcSignKeyCheck check, PendingBuffer held) {
             return std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(std::move(check), 64, std::move(held));
         },
         "EcdsaSignWithNoDigestExpectedLengthCalculator { validate_ec_key_for_sign_and_get_prime_length_future: "
         "SharableMaybeDoneFuture, maximum_input_length: 64, pending_data: 10 bytes }",
         "velmora_provider::ark1::session::ecdsa::sign"},
        {"ed25519ph",
         [](EcSignKeyCheck check, PendingBuffer held) {
             return std::make_unique<EddsaSignWithNoDigestExpectedLengthCalculator>(std::move(check), 64, std::move(held));
         },
         "EddsaSignWithNoDigestExpectedLengthCalculator { validate_ec_key_for_sign_and_get_prime_length_future: "
         "SharableMaybeDoneFuture, maximum_input_length: 64, pending_data: 10 bytes }",
         "velmora_provider::ark1::session::eddsa::sign"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The debug text gives the number of held bytes, not their content, and names the key
        // check without running it or printing its result.
        EXPECT_EQ(row.make(prime(32), pending(10))->debug(), row.debug);
        // Opened after the debug check and anew for each row, so the list compared below holds
        // just the lines of the three questions that follow.
        LogCapture log;
        // The three questions sit at the limit in different ways: 10 held plus 54 new makes
        // exactly 64, 10 plus 55 goes one over, and 64 already held with nothing new is still
        // accepted.
        EXPECT_EQ(run_sync(ask(row.make(prime(32), pending(10)), 54, true)), ok(64));
        EXPECT_EQ(run_sync(ask(row.make(prime(32), pending(10)), 55, true)), kDataLenRange);
        EXPECT_EQ(run_sync(ask_sent(row.make(prime(32), pending(64)), true)), ok(64));
        // Comparing the whole list also fixes the order and rules out extra lines. The success
        // lines carry the calculator's own target, but the length error comes from a common one,
        // so it is the same in both rows.
        EXPECT_EQ(log.records(),
                  (std::vector<test_support::LogRecord>{
                      {spdlog::level::trace, row.target, "is_final: true and expected signature length: 64"},
                      {spdlog::level::err, "velmora_provider::ark1::session::common",
                       "Data length 65 for operation is larger than expected 64"},
                      {spdlog::level::trace, row.target, "is_final: true and expected signature length: 64"}}));
    }
}

// For a further piece the key is asked even when the answer is 0, so a refused key shows up early.
// For data already sent, a question that is not final gets 0 without asking. The limit is on the
// total: 15000 + 1000 = 16000 passes, and one byte more is refused.
TEST(LengthCalculators, PureEddsaSignNeedsTheKeyForEveryAnswer) {
    const auto eddsa = [](EcSignKeyCheck check, std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<PureEddsaSignExpectedLengthCalculator>(std::move(check), pending(held)), input,
                   is_final);
    };
    // Always 100 bytes held, well under the limit, so that only the key check and is_final can
    // change the outcome.
    const auto eddsa_sent = [](EcSignKeyCheck check, bool is_final) {
        return ask_sent(std::make_unique<PureEddsaSignExpectedLengthCalculator>(std::move(check), pending(100)),
                        is_final);
    };
    const auto runs = std::make_shared<int>(0);
    expect_cases({
        {"ed25519 final", [=] { return eddsa(prime(32), 100, 60, true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"not final", [=] { return eddsa(prime(32), 100, 60, false); }, ok(0),
         {"trace|is_final: false and expected signature length: 0"}},
        {"16000 in total", [=] { return eddsa(prime(32), 15000, 1000, true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"16001 in total", [=] { return eddsa(prime(32), 15000, 1001, true); }, kDataLenRange,
         {"error|Data length 16001 for operation is larger than expected 16000"}},
        {"total overflows", [=] { return eddsa(prime(32), 2, kMax - 1, true); }, kDataLenRange, {}},
        {"refused key, not final", [=] { return eddsa(refused(), 0, 10, false); }, fails(kRefused), {}},
        {"sent data, final", [=] { return eddsa_sent(prime(32), true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"sent data, not final, refused key never asked", [=] { return eddsa_sent(refused(runs), false); }, ok(0),
         {"trace|is_final: false and expected signature length: 0"}},
        {"sent data, final, refused key", [=] { return eddsa_sent(refused(), true); }, fails(kRefused), {}},
    });
    // Covers the one row given this counter: sent data, not final. The refused key there must be
    // left unasked, not asked and then ignored.
    EXPECT_EQ(*runs, 0);
}

// A check is a single coroutine and can be awaited only once, so its result has to be remembered
// for later questions. All three questions here need a correct answer from one run.
TEST(LengthCalculators, OneKeyCheckServesEveryQuestion) {
    const auto runs = std::make_shared<int>(0);
    // A prime length of 57 gives 2 * 57 = 114, which could not come from a fixed Ed25519 length of
    // 64. The value must therefore have come from this check.
    const EcSignKeyCheck check(prime_check(57, runs));
    PureEddsaSignExpectedLengthCalculator calculator(check, pending(0));
    // The lambda captures nothing and takes the calculator as a parameter, because captures would
    // live in the temporary lambda and not in the coroutine frame. The reference stays valid since
    // run_sync finishes before the calculator goes out of scope.
    const auto answers = run_sync([](PureEddsaSignExpectedLengthCalculator& c) -> awaitable<std::vector<Outcome>> {
        std::vector<Outcome> out;
        out.push_back(outcome_of(co_await c.expected_output_length(10, false)));
        out.push_back(outcome_of(co_await c.expected_output_length(10, true)));
        out.push_back(outcome_of(co_await c.expected_output_length_for_sent_data(true)));
        co_return out;
    }(calculator));
    EXPECT_EQ(answers, (std::vector<Outcome>{ok(0), ok(114), ok(114)}));
    // The first question, though not final, already runs the check; the other two reuse its
    // result, so the count stays at 1.
    EXPECT_EQ(*runs, 1);
}

}  // namespace ec_lengths_test
}  // namespace velmora::session
