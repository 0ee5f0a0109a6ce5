// The cipher families' shared flow over a scripted family: which steps a set-up takes and in
// what order (its parameter rules, the key check the cluster asks for, the opening), the
// lines it writes on the way, and the two kinds of stream it opens (one that holds its input
// back, one whose pieces may release output), each also ended early by a refused piece or
// by a caller who left; and the input a stream holds back.

#include "session/mechanisms/cipher/cipher_flow.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/operation_error_blocks.hpp"
#include "session/mechanisms/cipher/rsa_pkcs_cipher_streams.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace cipher_flow_test {

using boost::asio::awaitable;
using fixtures::bytes;
using fixtures::SessionFixture;
using test_support::LogCapture;

using Setup = RsaPkcsCipherSetupError;
using Err = RsaPkcsCipherError;

constexpr std::string_view kTarget = "cipher_flow_test";
constexpr std::string_view kReadyTarget = "cipher_flow_test::ready";

template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::KeyUsageError,
                                     core::MechanismError>(e);
}

class NoLength final : public ExpectedLengthCalculator<Err> {
public:
    [[nodiscard]] std::string debug() const override { return "NoLength"; }
    [[nodiscard]] awaitable<std::expected<std::size_t, Err>> expected_output_length(std::size_t, bool) override {
        co_return std::size_t{0};
    }
};

// What the family's own steps answer, and what the flow made them do.
struct Script {
    bool refuse_parameters = false;
    bool refuse_key = false;
    bool refuse_open = false;
    std::vector<std::string> steps;
    std::optional<std::uint16_t> checked;  // what the opening was told the key check reported
    test_support::Counter finals;
};

awaitable<std::expected<std::uint16_t, KeyValidationError>> scripted_check(Script* script) {
    script->steps.push_back("check");
    if (script->refuse_key) {
        co_return std::unexpected(core::to_operation_error<KeyValidationError>(
            core::KeyUsageError(core::KeyUsageErrorKind::KeyFunctionNotPermitted)));
    }
    co_return std::uint16_t{256};
}

// The whole input the stream kept.
template <class Answer>
awaitable<Answer> scripted_final(Script* script, PendingBuffer pending) {
    script->finals.add();
    co_return co_await take_cipher_input(pending);
}

// At most four bytes are held.
bool fits_four(std::size_t total, std::size_t most) { return total <= most; }

template <bool PieceOutput>
struct Family {
    using SetupError = Setup;
    using Error = Err;
    using Output = StreamBytes;
    using Streams = CipherStreams<StreamBytes, Err>;
    using Result = Streams;
    using Checked = std::uint16_t;
    static constexpr bool kPieceOutput = PieceOutput;
    static constexpr CipherSetupSteps kSetup{
        .target = kTarget, .key_checked = "key checked", .ready = "ready", .ready_target = kReadyTarget};

    Script* script = nullptr;

    [[nodiscard]] std::expected<void, Setup> check_parameters() const {
        script->steps.push_back("parameters");
        if (!script->refuse_parameters) return {};
        return std::unexpected(
            core::to_operation_error<Setup>(core::MechanismError(core::MechanismErrorKind::MechanismParamInvalid)));
    }
    awaitable<std::expected<std::uint16_t, KeyValidationError>> check(const BreltonSessionInternal&, const HsmKey&,
                                                                      const CipherSetupFacts<Checked>&,
                                                                      const DriverIo&) const {
        return scripted_check(script);
    }
    static std::expected<Checked, Setup> check_answer(std::expected<std::uint16_t, KeyValidationError> answer) {
        return cipher_check_answer<Setup, Checked>(std::move(answer));
    }
    std::expected<CipherOpening<Family>, Setup> open(std::shared_ptr<SessionState>, HsmKey,
                                                     CipherSetupFacts<Checked> facts, const DriverIo&) const {
        script->steps.push_back("open");
        script->checked = facts.checked;
        if (script->refuse_open) {
            return std::unexpected(core::to_operation_error<Setup>(core::KeyUsageError(core::KeyUsageErrorKind::KeySizeRange)));
        }
        using Answer = std::conditional_t<PieceOutput, std::expected<std::optional<StreamBytes>, Err>,
                                          std::expected<void, Err>>;
        using FinalAnswer = std::conditional_t<PieceOutput, std::expected<std::optional<StreamBytes>, Err>,
                                               std::expected<StreamBytes, Err>>;
        auto pending = make_pending_buffer();
        CipherOpening<Family> opened;
        opened.calculator = std::make_unique<NoLength>();
        opened.update = [pending](StreamBytes piece) {
            return append_cipher_input<Answer>(pending, std::move(piece), CipherInputLimit{4, &fits_four});
        };
        opened.final_step = [script = script, pending] { return scripted_final<FinalAnswer>(script, pending); };
        return opened;
    }
};

// The set-up's shape and the lines it wrote on the flow's targets.
struct SetupRun {
    std::string setup = "ok";
    std::vector<std::string> lines;
};

std::vector<std::string> flow_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.target == kTarget || r.target == kReadyTarget) {
            out.push_back(std::string(test_support::level_name(r.level)) + " " + r.target + ": " + r.message);
        }
    }
    return out;
}

// The set-up alone: the streams it opened are dropped at once.
template <bool PieceOutput>
awaitable<std::string> set_up(std::shared_ptr<SessionState> session, HsmKey key, Script* script) {
    auto streams = co_await open_cipher_flow(Family<PieceOutput>{script}, std::move(session), std::move(key),
                                             default_driver_io());
    co_return streams ? std::string("ok") : shape_of(streams.error());
}

// What a stream came to: an answer per piece and the final one ("ok", "ok:<n>" for output of
// n bytes, or the error's shape), and whether a send after the last answer was taken.
struct StreamRun {
    std::vector<std::string> answers;
    bool late_send_taken = false;
};

template <bool PieceOutput>
awaitable<StreamRun> stream(std::shared_ptr<SessionState> session, HsmKey key, Script* script,
                            std::vector<StreamBytes> pieces, bool drop_receiver) {
    StreamRun run;
    auto streams = co_await open_cipher_flow(Family<PieceOutput>{script}, std::move(session), std::move(key),
                                             default_driver_io());
    if (!streams) {
        run.answers.push_back("setup " + shape_of(streams.error()));
        co_return run;
    }
    if (drop_receiver) streams->result_receiver.close();
    for (auto& piece : pieces) (void)streams->data_sender.send(std::move(piece));
    if (drop_receiver) co_return run;
    // One answer per piece; a refusal is the last one, and the input is not ended before it.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto item = co_await streams->result_receiver.recv();
        if (!item) co_return run;
        if (!*item) {
            run.answers.push_back(shape_of(item->error()));
            run.late_send_taken = streams->data_sender.send(bytes(1)).has_value();
            co_return run;
        }
        run.answers.push_back(**item ? "ok:" + std::to_string((**item)->size()) : "ok");
    }
    { auto ended = std::move(streams->data_sender); }
    while (auto item = co_await streams->result_receiver.recv()) {
        if (!*item) {
            run.answers.push_back(shape_of(item->error()));
        } else {
            run.answers.push_back(**item ? "ok:" + std::to_string((**item)->size()) : "ok");
        }
    }
    co_return run;
}

class CipherFlowTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kHandle = 0x21234;  // a session key: no availability refresh
    HsmKey key(SessionFixture& fx) { return create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt); }

    SessionFixture checking_{{"hsm-a"}};
    SessionFixture unchecked_{{"hsm-a"}, [](config::VelmoraCluster& e) {
                                  e.cluster.options.emplace().validate_key_at_init = false;
                              }};
};

// Each road of a set-up: what it asked of the family, in order, and what it wrote. The key
// check runs only when the cluster asks for it, and its answer reaches the opening; nothing
// is asked past a refusal, and the ready line comes only with what was opened.
TEST_F(CipherFlowTest, SetUpRoads) {
    const std::string checked_line = "trace cipher_flow_test: key checked";
    const std::string ready_line = "debug cipher_flow_test::ready: ready";
    const struct {
        const char* what;
        bool at_init;
        bool refuse_parameters, refuse_key, refuse_open;
        std::vector<std::string> steps;
        std::string setup;
        std::optional<std::uint16_t> checked;
        std::vector<std::string> lines;
    } cases[] = {
        {"opened after the key check", true, false, false, false, {"parameters", "check", "open"}, "ok", 256,
         {checked_line, ready_line}},
        {"opened without a key check", false, false, false, false, {"parameters", "open"}, "ok", std::nullopt,
         {ready_line}},
        {"parameters refused", true, true, false, false, {"parameters"}, "Mechanism/MechanismParamInvalid",
         std::nullopt, {}},
        {"key refused", true, false, true, false, {"parameters", "check"}, "KeyUsage/KeyFunctionNotPermitted",
         std::nullopt, {}},
        {"opening refused", true, false, false, true, {"parameters", "check", "open"}, "KeyUsage/KeySizeRange", 256,
         {checked_line}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionFixture& fx = c.at_init ? checking_ : unchecked_;
        for (const bool piece_output : {false, true}) {
            SCOPED_TRACE(piece_output ? "pieces with output" : "input held back");
            Script script;
            script.refuse_parameters = c.refuse_parameters;
            script.refuse_key = c.refuse_key;
            script.refuse_open = c.refuse_open;
            LogCapture log;
            auto session = fx.session_with(nullptr);
            const std::string setup = piece_output ? fx.run(set_up<true>(session, key(fx), &script))
                                                   : fx.run(set_up<false>(session, key(fx), &script));
            EXPECT_EQ(setup, c.setup);
            EXPECT_EQ(script.steps, c.steps);
            EXPECT_EQ(script.checked, c.checked);
            EXPECT_EQ(flow_lines(log), c.lines);
            EXPECT_EQ(script.finals.value(), 0U);
        }
    }
}

// A stream of either kind: a piece per answer, then the final step on what was kept; a
// refused piece is the last answer and the final step never runs; a caller who left before
// the input ended gets no final step either. Where pieces may release output, the input is
// closed before the refusal is answered.
TEST_F(CipherFlowTest, StreamRoads) {
    const struct {
        const char* what;
        bool piece_output;
        std::vector<StreamBytes> pieces;
        bool drop_receiver;
        std::vector<std::string> answers;
        std::size_t finals;
        bool late_send_refused;
    } cases[] = {
        {"held back, ended", false, {bytes(3), bytes(1)}, false, {"ok", "ok", "ok:4"}, 1, false},
        {"held back, no piece", false, {}, false, {"ok:0"}, 1, false},
        {"held back, refused piece", false, {bytes(3), bytes(2)}, false, {"ok", "Data/DataLenRange"}, 0, false},
        {"held back, caller gone", false, {bytes(3)}, true, {}, 0, false},
        {"with output, ended", true, {bytes(3), bytes(1)}, false, {"ok", "ok", "ok:4"}, 1, false},
        {"with output, refused piece", true, {bytes(5), bytes(1)}, false, {"Data/DataLenRange"}, 0, true},
        {"with output, caller gone", true, {bytes(3)}, true, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        auto session = checking_.session_with(nullptr);
        auto run = c.piece_output
                       ? checking_.run(stream<true>(session, key(checking_), &script, c.pieces, c.drop_receiver))
                       : checking_.run(stream<false>(session, key(checking_), &script, c.pieces, c.drop_receiver));
        EXPECT_EQ(run.answers, c.answers);
        if (c.late_send_refused) {
            EXPECT_FALSE(run.late_send_taken);
        }
        if (c.finals > 0) {
            EXPECT_TRUE(script.finals.wait_for_at_least(c.finals));
        } else {
            // A stream that ended early has no final step to run.
            EXPECT_EQ(script.finals.value(), 0U);
        }
    }
}

// The input a stream holds back: a piece that would pass the limit is refused and not kept,
// the family's lines see what was held before and after a kept piece, and the take empties it.
TEST(CipherInput, RefusedPieceIsNotKept) {
    static std::vector<std::string> lines;
    lines.clear();
    const CipherInputLimit limit{4, &fits_four, [] { lines.push_back("entered"); },
                                 [](std::size_t held, std::size_t total) {
                                     lines.push_back("kept " + std::to_string(held) + "->" + std::to_string(total));
                                 }};
    SessionFixture fx;
    auto pending = make_pending_buffer();
    const struct {
        std::size_t piece;
        std::string answer;
        std::size_t held;
    } steps[] = {{3, "ok", 3}, {2, "Data/DataLenRange", 3}, {1, "ok", 4}, {1, "Data/DataLenRange", 4}, {0, "ok", 4}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.piece);
        auto answer = fx.run(append_cipher_input<std::expected<void, Err>>(pending, bytes(s.piece), limit));
        EXPECT_EQ(answer ? "ok" : shape_of(answer.error()), s.answer);
        EXPECT_EQ(pending->bytes.size(), s.held);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"entered", "kept 0->3", "entered", "entered", "kept 3->4", "entered",
                                               "entered", "kept 4->4"}));
    EXPECT_EQ(fx.run(take_cipher_input(pending)).size(), 4U);
    EXPECT_TRUE(pending->bytes.empty());
}

}  // namespace cipher_flow_test
}  // namespace velmora::session
