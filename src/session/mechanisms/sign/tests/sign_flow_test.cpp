// The signing families' shared flow over a scripted family: which road an operation ends
// by (approval refused, set-up failed, a refused piece, the caller gone, the signature
// failed or made) and what that road does to its approval and to the session's; and the
// limit on the input a stream holds, and when the key check runs.

#include "session/mechanisms/sign/sign_flow.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "async/once_result.hpp"
#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/core/quorum_services.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/tests/quorum_fake.hpp"
#include "session/records/session_utils.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace sign_flow_test {

using boost::asio::awaitable;
using fixtures::bytes;
using fixtures::QuorumFake;
using fixtures::SessionFixture;
using test_support::LogCapture;

template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError>(e);
}

// A family that deletes the approval of a failed operation, or one that leaves it.
template <bool Deletes>
struct Family : SignFamilyDefaults<EcdsaSignSetupError, EcdsaSignError, StreamBytes> {
    static constexpr SignApprovalTexts kApproval{
        .log_target = "sign_flow_test",
        .delete_failed = "failed, token kept: ",
        .consume_failed = "used, token kept: ",
    };
    static constexpr bool kDeletesFailedApproval = Deletes;
};

class NoLength final : public ExpectedLengthCalculator<EcdsaSignError> {
public:
    [[nodiscard]] std::string debug() const override { return "NoLength"; }
    [[nodiscard]] awaitable<std::expected<std::size_t, EcdsaSignError>> expected_output_length(std::size_t,
                                                                                             bool) override {
        co_return std::size_t{0};
    }
};

// What the family's own steps do, and how often the flow ran them.
struct Script {
    bool body_fails = false;
    bool sign_fails = false;
    test_support::Counter bodies;
    test_support::Counter signs;
};

awaitable<std::expected<StreamBytes, EcdsaSignError>> scripted_sign(Script* script) {
    script->signs.add();
    if (script->sign_fails) {
        co_return std::unexpected(core::to_operation_error<EcdsaSignError>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    co_return bytes(4, 0x5A);
}

// A piece longer than four bytes is refused.
awaitable<std::expected<void, EcdsaSignError>> scripted_update(StreamBytes piece) {
    if (piece.size() > 4) {
        co_return std::unexpected(core::to_operation_error<EcdsaSignError>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    co_return std::expected<void, EcdsaSignError>{};
}

template <class F>
awaitable<std::expected<SignStreams<F>, EcdsaSignSetupError>> scripted_body(SignClosing<F> closing, Script* script) {
    script->bodies.add();
    if (script->body_fails) {
        co_return std::unexpected(core::to_operation_error<EcdsaSignSetupError>(
            core::KeyUsageError(core::KeyUsageErrorKind::KeyFunctionNotPermitted)));
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return closing.streams(SignOpening<F>{std::make_unique<NoLength>(),
                                             [](StreamBytes piece) { return scripted_update(std::move(piece)); },
                                             [script] { return scripted_sign(script); }},
                              executor);
}

core::QuorumApproval approval() { return core::QuorumApproval{secret_alloc::SecretVec::copy_of(bytes(8, 0xA0)), {}}; }

struct Call {
    bool with_approval = true;
    StreamBytes piece = bytes(4);
    bool drop_receiver = false;  // the caller leaves before the input ends
};

// The set-up's shape, then the result's ("ok" for the signature).
struct Outcome {
    std::string setup;
    std::string result;
};

template <class F>
awaitable<Outcome> run_flow(std::shared_ptr<SessionState> session, Call call, QuorumSteps steps, Script* script) {
    std::optional<core::QuorumApproval> given;
    if (call.with_approval) given = approval();
    SignApproval flow_approval(std::move(given), std::move(steps));
    auto streams = co_await open_sign_flow<F>(std::move(session), std::move(flow_approval), &scripted_body<F>, script);
    if (!streams) co_return Outcome{shape_of(streams.error()), ""};
    if (call.drop_receiver) streams->result_receiver.close();
    EXPECT_TRUE(streams->data_sender.send(std::move(call.piece)).has_value());
    { auto ended = std::move(streams->data_sender); }
    if (call.drop_receiver) co_return Outcome{"ok", "gone"};
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return Outcome{"ok", "no result"};
    if (!*result) co_return Outcome{"ok", shape_of(result->error())};
    EXPECT_EQ(**result, bytes(4, 0x5A));
    co_return Outcome{"ok", "ok"};
}

class SignFlowTest : public ::testing::Test {
protected:
    template <class F>
    Outcome run(Call call, QuorumFake& quorum, Script& script) {
        auto out = fx_.run(run_flow<F>(session_, std::move(call), quorum.steps(), &script));
        // Whatever road it took, the operation has ended once it lets go of its steps.
        EXPECT_TRUE(quorum.released.wait_for_at_least(1));
        return out;
    }

    SessionFixture fx_{{"hsm-a"}, {}, {5}};
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
};

// Each road an operation ends by, for a family that deletes a failed operation's approval
// and for one that leaves it: the approval is made once, before the family's set-up, and
// its token goes at most once; the session forgets its key-use approval with the token.
TEST_F(SignFlowTest, TheApprovalIsSettledOnEveryRoad) {
    const struct {
        const char* what;
        bool deletes = true;
        Call call;
        bool approve_fails = false;
        bool delete_fails = false;
        bool body_fails = false;
        bool sign_fails = false;
        std::string setup = "ok";
        std::string result = "ok";
        std::size_t bodies = 1;
        std::size_t signs = 1;
        std::size_t approvals = 1;
        std::size_t deletions = 1;
        std::string warn = {};
    } cases[] = {
        {"no approval, signed", true, {false}, false, false, false, false, "ok", "ok", 1, 1, 0, 0},
        {"no approval, the signature fails", true, {false}, false, false, false, true, "ok", "Data/DataLenRange", 1, 1,
         0, 0},
        {"no approval, a refused piece", true, {false, bytes(5)}, false, false, false, false, "ok", "Data/DataLenRange",
         1, 0, 0, 0},
        {"no approval, the caller gone", true, {false, bytes(4), true}, false, false, false, false, "ok", "gone", 1, 1,
         0, 0},
        {"approval refused: the family's set-up never runs", true, {}, true, false, false, false,
         "Provider/InternalError", "", 0, 0, 1, 0},
        {"approved, the set-up fails", true, {}, false, false, true, false, "KeyUsage/KeyFunctionNotPermitted", "", 1,
         0, 1, 1},
        {"approved, a refused piece", true, {true, bytes(5)}, false, false, false, false, "ok", "Data/DataLenRange", 1,
         0, 1, 1},
        {"approved, the caller gone", true, {true, bytes(4), true}, false, false, false, false, "ok", "gone", 1, 1, 1,
         1},
        {"approved, the signature fails", true, {}, false, false, false, true, "ok", "Data/DataLenRange", 1, 1, 1, 1},
        {"approved and signed", true, {}, false, false, false, false, "ok", "ok", 1, 1, 1, 1},
        {"signed, the token kept: the signature is given up, the token not deleted again", true, {}, false, true,
         false, false, "ok", "Provider/InternalError", 1, 1, 1, 1, "used, token kept: "},
        {"failed, the token kept", true, {}, false, true, false, true, "ok", "Data/DataLenRange", 1, 1, 1, 1,
         "failed, token kept: "},
        {"leaving: approved, the set-up fails", false, {}, false, false, true, false,
         "KeyUsage/KeyFunctionNotPermitted", "", 1, 0, 1, 0},
        {"leaving: approved, a refused piece", false, {true, bytes(5)}, false, false, false, false, "ok",
         "Data/DataLenRange", 1, 0, 1, 0},
        {"leaving: approved, the signature fails", false, {}, false, false, false, true, "ok", "Data/DataLenRange", 1,
         1, 1, 0},
        {"leaving: approved and signed", false, {}, false, false, false, false, "ok", "ok", 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto& tracker = session_->internal().approved_quorum_token_tracker;
        tracker.insert(kUseKeyQuorumService, approval());
        QuorumFake quorum;
        quorum.approve_fails = c.approve_fails;
        quorum.delete_fails = c.delete_fails;
        Script script;
        script.body_fails = c.body_fails;
        script.sign_fails = c.sign_fails;
        const auto out = c.deletes ? run<Family<true>>(c.call, quorum, script) : run<Family<false>>(c.call, quorum, script);
        EXPECT_EQ(out.setup, c.setup);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(script.bodies.value(), c.bodies);
        if (c.result != "gone") {
            EXPECT_EQ(script.signs.value(), c.signs);
        }
        EXPECT_EQ(quorum.approvals.value(), c.approvals);
        EXPECT_EQ(quorum.deletions.value(), c.deletions);
        for (const auto& token : quorum.deleted_tokens) EXPECT_EQ(token, bytes(8, 0xA0));
        // The key-use approval goes exactly when the operation's token was sent for deletion.
        EXPECT_EQ(!tracker.get(kUseKeyQuorumService).has_value(), c.deletions == 1);
        EXPECT_EQ(log.count(spdlog::level::warn, "failed, token kept: "), c.warn == "failed, token kept: " ? 1u : 0u);
        EXPECT_EQ(log.count(spdlog::level::warn, "used, token kept: "), c.warn == "used, token kept: " ? 1u : 0u);
    }
}

// Steps given to a stream without an approval stay with it until its task ends; a stream
// given neither an approval nor steps signs all the same.
TEST_F(SignFlowTest, StepsStayWithTheStreamUntilItEnds) {
    const struct {
        const char* what;
        bool with_steps;
    } cases[] = {{"steps, no approval", true}, {"neither steps nor an approval", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        QuorumFake quorum;
        SignApproval given(std::nullopt, c.with_steps ? quorum.steps() : QuorumSteps{});
        auto streams =
            fx_.run(open_sign_flow<Family<true>>(session_, std::move(given), &scripted_body<Family<true>>, &script));
        ASSERT_TRUE(streams.has_value());
        EXPECT_EQ(quorum.released.value(), 0u) << "kept while the input is open";
        EXPECT_TRUE(streams->data_sender.send(bytes(4)).has_value());
        { auto ended = std::move(streams->data_sender); }
        auto result = fx_.run(streams->result_receiver.recv());
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->has_value());
        EXPECT_EQ(script.signs.value(), 1u);
        if (c.with_steps) {
            EXPECT_TRUE(quorum.released.wait_for_at_least(1));
        }
    }
}

awaitable<std::string> append_then_take(PendingBuffer pending, StreamBytes piece, SignInputLimit limit,
                                        std::size_t* held) {
    auto appended = co_await append_sign_input<EcdsaSignError>(pending, std::move(piece), limit);
    auto lock = co_await pending->lock.write();
    *held = take_sign_input(*pending, std::move(lock)).size();
    co_return appended ? "ok" : shape_of(appended.error());
}

// A piece is kept only while the input stays within the limit, the limit itself included;
// a refused one leaves what was held, and the family's check says why it refused.
TEST_F(SignFlowTest, APieceIsKeptOnlyWithinTheLimit) {
    const struct {
        const char* what;
        SignInputLimit limit;
        std::size_t before;
        std::size_t piece;
        std::string answer;
        std::size_t after;
        std::size_t error_lines;
    } cases[] = {
        {"within", {8, nullptr}, 3, 4, "ok", 7, 0},
        {"up to the limit", {8, nullptr}, 4, 4, "ok", 8, 0},
        {"beyond, silently", {8, nullptr}, 4, 5, "Data/DataLenRange", 4, 0},
        {"beyond, said by the check", {8, check_data_length}, 4, 5, "Data/DataLenRange", 4, 1},
        {"up to the limit, by the check", {8, check_data_length}, 0, 8, "ok", 8, 0},
        {"an empty piece at the limit", {0, check_data_length}, 0, 0, "ok", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto pending = make_pending_buffer();
        pending->bytes = bytes(c.before);
        std::size_t held = 0;
        EXPECT_EQ(fx_.run(append_then_take(pending, bytes(c.piece), c.limit, &held)), c.answer);
        EXPECT_EQ(held, c.after);
        EXPECT_TRUE(pending->bytes.empty());
        EXPECT_EQ(log.count(spdlog::level::err, "larger than expected"), c.error_lines);
    }
}

awaitable<void> take_when_free(PendingBuffer pending, StreamBytes* taken, test_support::Counter* done) {
    auto lock = co_await pending->lock.write();
    *taken = take_sign_input(*pending, std::move(lock));
    done->add();
}

awaitable<void> start_take(PendingBuffer pending, StreamBytes* taken, test_support::Counter* done) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, take_when_free(std::move(pending), taken, done), boost::asio::detached);
}

// The input is taken only under its lock, and then all of it: a take waits while someone
// else holds the lock, leaving the buffer as it was, and the lock is free again after it.
TEST_F(SignFlowTest, TheInputIsTakenWholeOnlyUnderItsLock) {
    auto pending = make_pending_buffer();
    pending->bytes = bytes(3);
    StreamBytes taken;
    test_support::Counter done;
    {
        auto held = pending->lock.try_write();
        ASSERT_TRUE(held);
        fx_.run(start_take(pending, &taken, &done));
        EXPECT_EQ(done.value(), 0u);
        EXPECT_EQ(pending->bytes.size(), 3u) << "left as it was";
    }
    ASSERT_TRUE(done.wait_for_at_least(1));
    EXPECT_EQ(taken, bytes(3));
    EXPECT_TRUE(pending->bytes.empty());
    EXPECT_TRUE(pending->lock.try_write()) << "released by the take";
}

awaitable<StreamBytes> append_all_then_take(PendingBuffer pending, std::vector<StreamBytes> pieces) {
    for (auto& piece : pieces) {
        auto appended = co_await append_sign_input<EcdsaSignError>(pending, std::move(piece), {64, nullptr});
        EXPECT_TRUE(appended.has_value());
    }
    auto lock = co_await pending->lock.write();
    co_return take_sign_input(*pending, std::move(lock));
}

// Pieces are held in the order they came; a piece into an empty buffer is held as it came,
// its own storage with no copy.
TEST_F(SignFlowTest, PiecesAreHeldInOrderAndTheFirstWithoutACopy) {
    const struct {
        const char* what;
        std::vector<StreamBytes> pieces;
        StreamBytes held;
        bool first_storage_kept;
    } cases[] = {
        {"one piece", {{1, 2, 3}}, {1, 2, 3}, true},
        {"pieces after the first", {{1, 2}, {3}, {4, 5}}, {1, 2, 3, 4, 5}, false},
        {"an empty first piece", {{}, {7, 8}}, {7, 8}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pending = make_pending_buffer();
        auto pieces = c.pieces;
        const std::uint8_t* first = pieces.front().data();
        const auto held = fx_.run(append_all_then_take(pending, std::move(pieces)));
        EXPECT_EQ(held, c.held);
        if (c.first_storage_kept) {
            EXPECT_EQ(held.data(), first);
        }
    }
}

// A signer that takes four bytes at most and signs what it is given as it stands, keeping
// each input it signed.
struct RecordingSigner {
    using Output = StreamBytes;
    using Error = EcdsaSignError;
    std::vector<StreamBytes>* signed_inputs;
    [[nodiscard]] SignInputLimit input_limit() const { return {4, nullptr}; }
    awaitable<std::expected<StreamBytes, EcdsaSignError>> sign(StreamBytes input) {
        signed_inputs->push_back(input);
        co_return input;
    }
};

// A family whose gathered input stays in its buffer while it is signed.
struct KeepsInput : Family<true> {
    static constexpr bool kSignsUnderInputLock = true;
};

template <class F>
awaitable<std::expected<SignStreams<F>, EcdsaSignSetupError>> gathered_body(
    SignClosing<F> closing, std::shared_ptr<GatheredSign<RecordingSigner>> stream) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return closing.streams(gathered_opening<F>(stream, std::make_unique<NoLength>()), executor);
}

template <class F>
awaitable<std::string> sign_gathered_pieces(std::shared_ptr<SessionState> session,
                                            std::shared_ptr<GatheredSign<RecordingSigner>> stream,
                                            std::vector<StreamBytes> pieces) {
    auto streams = co_await open_sign_flow<F>(std::move(session), SignApproval(std::nullopt, {}), &gathered_body<F>,
                                              std::move(stream));
    if (!streams) co_return shape_of(streams.error());
    for (auto& piece : pieces) EXPECT_TRUE(streams->data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return "no result";
    co_return *result ? "ok" : shape_of(result->error());
}

awaitable<std::string> sign_whole(RecordingSigner& signer, StreamBytes input) {
    auto result = co_await sign_whole_input(signer, std::move(input));
    co_return result ? "ok" : shape_of(result.error());
}

// One signer, run by the stream over the pieces a caller sends and by the one-shot runner
// over the same input whole: the same result, the same input signed, nothing signed beyond
// the limit; a family that signs under the input's lock keeps it in the stream's buffer.
TEST_F(SignFlowTest, OneSignerRunsGatheredOrWhole) {
    const struct {
        const char* what;
        std::vector<StreamBytes> pieces;
        bool keeps_input;
        std::string result;
        std::size_t signs;
    } cases[] = {
        {"one piece", {bytes(4)}, false, "ok", 1},
        {"two pieces are one input", {bytes(2, 1), bytes(2, 3)}, false, "ok", 1},
        {"kept while signed", {bytes(2, 1), bytes(2, 3)}, true, "ok", 1},
        {"beyond the limit nothing is signed", {bytes(5)}, false, "Data/DataLenRange", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamBytes whole;
        for (const auto& piece : c.pieces) whole.insert(whole.end(), piece.begin(), piece.end());
        std::vector<StreamBytes> gathered_signed;
        auto stream = std::make_shared<GatheredSign<RecordingSigner>>(RecordingSigner{&gathered_signed});
        const std::string gathered =
            c.keeps_input ? fx_.run(sign_gathered_pieces<KeepsInput>(session_, stream, c.pieces))
                          : fx_.run(sign_gathered_pieces<Family<true>>(session_, stream, c.pieces));
        std::vector<StreamBytes> whole_signed;
        RecordingSigner signer{&whole_signed};
        EXPECT_EQ(fx_.run(sign_whole(signer, whole)), c.result);
        EXPECT_EQ(gathered, c.result);
        EXPECT_EQ(whole_signed.size(), c.signs);
        EXPECT_EQ(gathered_signed, whole_signed);
        if (c.signs > 0) {
            EXPECT_EQ(whole_signed.front(), whole);
            EXPECT_EQ(stream->pending.bytes, c.keeps_input ? whole : StreamBytes{});
        }
    }
}

using KeyCheck = async::SharableMaybeDoneFuture<std::expected<int, EcdsaSignError>>;

awaitable<std::expected<int, EcdsaSignError>> counted_check(test_support::Counter* runs) {
    runs->add();
    co_return 7;
}

EcdsaSignSetupError provider_gone(const GetHsmConnectionError&) {
    return core::to_operation_error<EcdsaSignSetupError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

awaitable<std::string> check_at_init(std::shared_ptr<SessionState> session, KeyCheck check) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto awaited = key_check_at_init<EcdsaSignSetupError>(session->internal(), check, provider_gone, executor);
    if (!awaited) co_return shape_of(awaited.error());
    co_return *awaited ? "awaited" : "in the background";
}

awaitable<std::expected<int, EcdsaSignError>> answer_of(KeyCheck check) {
    auto polled = co_await check.poll();
    co_return key_check_answer<EcdsaSignError>(std::move(polled));
}

// With the cluster's check at set-up the caller awaits the check; without, it runs in the
// background with nobody waiting for it; with the provider gone, the family's conversion
// says so.
TEST(SignFlowKeyCheck, AtSetUpOrInTheBackground) {
    const struct {
        const char* what;
        bool at_init;
        bool provider_gone;
        std::string answer;
        std::size_t runs;  // before anybody else asks for the answer
    } cases[] = {
        {"at set-up", true, false, "awaited", 0},
        {"in the background", false, false, "in the background", 1},
        {"the provider gone", true, true, "Device/Disconnected", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionFixture fx{{"hsm-a"}, [&](config::VelmoraCluster& e) {
                              e.cluster.options.emplace().validate_key_at_init = c.at_init;
                          }};
        auto session = fx.session_with(nullptr);
        if (c.provider_gone) fx.provider.reset();
        test_support::Counter runs;
        KeyCheck check(counted_check(&runs));
        EXPECT_EQ(fx.run(check_at_init(session, check)), c.answer);
        if (c.runs > 0) {
            EXPECT_TRUE(runs.wait_for_at_least(c.runs));
        }
        EXPECT_EQ(runs.value(), c.runs);
        // Whoever asks next gets the one answer; the check never runs twice.
        EXPECT_EQ(fx.run(answer_of(check)), 7);
        EXPECT_EQ(runs.value(), 1u);
    }
}

using SetupCheck = std::optional<std::expected<int, EcdsaSignError>>;

EcdsaSignSetupError refused_at_set_up(EcdsaSignError) {
    return core::to_operation_error<EcdsaSignSetupError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyTypeInconsistent));
}

// The check's answer as the caller reads it: its value, its own failure as the caller's
// conversion makes it, or, for a check given up half-way, a failed function.
TEST(SignFlowKeyCheck, TheAnswerOfEveryEnd) {
    const struct {
        const char* what;
        SetupCheck polled;
        std::string answer;
    } cases[] = {
        {"passed", std::expected<int, EcdsaSignError>(7), "7"},
        {"failed", std::unexpected(core::to_operation_error<EcdsaSignError>(core::DataError(core::DataErrorKind::DataLenRange))),
         "KeyUsage/KeyTypeInconsistent"},
        {"given up", std::nullopt, "Provider/FunctionFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = key_check_answer<EcdsaSignSetupError>(c.polled, refused_at_set_up);
        EXPECT_EQ(answer ? std::to_string(*answer) : shape_of(answer.error()), c.answer);
        // Without a conversion the check's own failure is the answer.
        const auto same = key_check_answer<EcdsaSignError>(c.polled);
        if (c.polled && !*c.polled) {
            EXPECT_EQ(shape_of(same.error()), "Data/DataLenRange");
        }
    }
}

}  // namespace sign_flow_test
}  // namespace velmora::session
