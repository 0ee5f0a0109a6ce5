/*
 * Drives a streaming operation through its channels: pieces sent into the data channel reach an
 * update step, the end of the input triggers a final step, and the outcome arrives on a result
 * channel. The steps are small coroutines that record what they saw in a shared object, which the
 * tests read after the event loop has run. Dropping a channel end is how a test signals the end of
 * input or a caller that went away. Notifiers fix the order where a check depends on how far the
 * task has come. The later tests cover verification messages and an extra step that runs after the
 * others.
 */
#include "session/records/streaming.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/notifier.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/mechanisms/cipher/cipher_lengths.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace streaming_test {

using boost::asio::awaitable;
using test_support::LogCapture;
using Result = std::expected<StreamBytes, AesCtrError>;

// These are whole log lines, level included, so the tests can compare the complete log in order.
constexpr std::string_view kPieceLine = "debug|Message received, going to call update closure";
constexpr std::string_view kEndLine = "debug|No message anymore, going to call final closure";

// The conversion turns the DataInvalid error into an AesCtrError of kind Data, which is what the
// failure tests expect to receive.
AesCtrError refused() { return core::to_operation_error<AesCtrError>(core::DataError(core::DataErrorKind::DataInvalid)); }

// What the steps of one stream saw; updates fail from piece `fail_at` on (1-based, 0: never).
struct Steps {
    std::size_t fail_at = 0;
    std::vector<StreamBytes> updated;
    int finals = 0;
    // The expected-length calculator made in open() shares this buffer, so bytes appended by the
    // update step show up in its answers.
    PendingBuffer pending = make_pending_buffer();
    // Signalled once per piece, after the piece is in the pending buffer.
    async::Notifier updated_one;
    bool hold_final = false;  // the final step waits for `release_final`
    async::Notifier final_started;
    async::Notifier release_final;
};

// A failing piece is recorded and appended before the error is returned, so the size of updated
// includes it. The shared pointer is a by-value parameter, which keeps the record alive in the
// coroutine's own frame.
awaitable<std::expected<void, AesCtrError>> steps_update(std::shared_ptr<Steps> steps, StreamBytes piece) {
    steps->updated.push_back(piece);
    // This has to come before the notification: a test woken by it asks for the expected length at
    // once and must find the piece counted.
    co_await append_pending(steps->pending, piece);
    steps->updated_one.notify_one();
    // The size is at least 1 here, so a fail_at of 0 matches no piece.
    if (steps->updated.size() == steps->fail_at) co_return std::unexpected(refused());
    co_return std::expected<void, AesCtrError>{};
}

awaitable<Result> steps_final(std::shared_ptr<Steps> steps) {
    ++steps->finals;
    // The start is signalled before the wait below. In the other order a test that waits for the
    // start before releasing the step would hang.
    steps->final_started.notify_one();
    if (steps->hold_final) co_await steps->release_final.notified();
    // The result is the concatenation of the pieces, so its content shows both their order and
    // that none is missing.
    co_return steps->pending->bytes;
}

// Both lambdas are plain functions that call a coroutine with the shared pointer as an argument,
// so the running coroutine does not depend on the lambda object.
MessageStreams<StreamBytes, AesCtrError> open(const boost::asio::any_io_executor& ex, const std::shared_ptr<Steps>& steps) {
    return open_message_streams<StreamBytes, AesCtrError>(
        ex, std::make_unique<AesCtrDecryptExpectedLength>(steps->pending),
        [steps](StreamBytes piece) { return steps_update(steps, std::move(piece)); },
        [steps] { return steps_final(steps); });
}

// Sends the pieces, ends the input and waits for the result; every send must succeed.
awaitable<std::optional<Result>> feed(std::shared_ptr<Steps> steps, std::vector<StreamBytes> pieces) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto streams = open(executor, steps);
    // The block after this loop destroys the sender, and that is what ends the input. The final
    // step waits for that end, so with healthy updates a receive while the sender is still held
    // would not finish.
    for (auto& piece : pieces) EXPECT_TRUE(streams.data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(streams.data_sender); }
    co_return co_await streams.result_receiver.recv();
}

// Piece i is i bytes of value i, for example 1, then 2 2, then 3 3 3. Both the order and the
// boundaries of the pieces can be read from the bytes.
std::vector<StreamBytes> pieces(std::size_t n) {
    std::vector<StreamBytes> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back(StreamBytes(i, static_cast<std::uint8_t>(i)));
    return out;
}

TEST(StreamingOperation, TheFinalStepRunsOnceAfterEveryPiece) {
    LogCapture log;
    auto steps = std::make_shared<Steps>();
    boost::asio::io_context ioc;
    const auto result = test_support::run(ioc, feed(steps, pieces(3)));  // until the task has ended
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, (StreamBytes{1, 2, 2, 3, 3, 3}));
    // Comparing piece by piece shows that the task neither joins nor splits what was sent.
    EXPECT_EQ(steps->updated, pieces(3));
    EXPECT_EQ(steps->finals, 1);
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(kPieceLine, kPieceLine, kPieceLine, kEndLine));
}

TEST(StreamingOperation, AnEmptyInputRunsOnlyTheFinalStep) {
    auto steps = std::make_shared<Steps>();
    boost::asio::io_context ioc;
    const auto result = test_support::run(ioc, feed(steps, {}));
    // The result has two layers: the outer optional is empty if the channel closed without an
    // answer, and the inner value tells success from an error.
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE((*result)->empty());
    EXPECT_EQ(steps->finals, 1);
}

TEST(StreamingOperation, TheFirstFailedUpdateIsTheResult) {
    struct Case {
        std::size_t fail_at;
        std::size_t updated;
    };
    // The cases fail on the first, a middle and the last of four pieces. In the last one nothing
    // is left to drain, and the final step still must not run.
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{4, 4}}) {
        SCOPED_TRACE(c.fail_at);
        LogCapture log;
        auto steps = std::make_shared<Steps>();
        steps->fail_at = c.fail_at;
        boost::asio::io_context ioc;
        const auto result = test_support::run(ioc, feed(steps, pieces(4)));
        ASSERT_TRUE(result.has_value());
        EXPECT_THAT(*result, test_support::IsError(AesCtrError::Kind::Data,
                                                   "The input data to the cryptographic operation was invalid."));
        EXPECT_EQ(steps->updated.size(), c.updated);  // later pieces were drained, not updated
        EXPECT_EQ(steps->finals, 0);
        // The piece line belongs to an update call, so with fail_at 2 there are two lines although
        // four pieces were sent.
        EXPECT_EQ(log.count(spdlog::level::debug, "Message received"), c.updated);
        EXPECT_FALSE(log.contains(spdlog::level::debug, "No message anymore"));
    }
}

// Both pieces are still updated, but with nobody to take the result the final step is skipped and
// a warning is logged.
TEST(StreamingOperation, AGoneReceiverNeverRunsTheFinalStep) {
    LogCapture log;
    auto steps = std::make_shared<Steps>();
    boost::asio::io_context ioc;
    // The shared pointer is a parameter, not a capture, so it is stored in the coroutine's frame.
    test_support::run(ioc, [](std::shared_ptr<Steps> steps) -> awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto streams = open(executor, steps);
        for (auto& piece : pieces(2)) EXPECT_TRUE(streams.data_sender.send(std::move(piece)).has_value());
        { auto gone = std::move(streams.result_receiver); }
        { auto ended = std::move(streams.data_sender); }
    }(steps));
    EXPECT_EQ(steps->updated.size(), 2u);
    EXPECT_EQ(steps->finals, 0);
    // The end line stands before the warning, so it marks the end of the input and is no proof
    // that the final step ran.
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(kPieceLine, kPieceLine, kEndLine,
                                                    "warning|UX000: Unable to finalize operation: channel closed"));
}

// Here the receiver disappears while the final step is already running. The step completes, its
// result cannot be delivered, and the same warning appears as when the step was skipped.
TEST(StreamingOperation, AReceiverGoneDuringTheFinalStepLosesOnlyTheResult) {
    LogCapture log;
    auto steps = std::make_shared<Steps>();
    // Without the hold the final step could finish and deliver before the receiver is dropped.
    steps->hold_final = true;
    boost::asio::io_context ioc;
    test_support::run(ioc, [](std::shared_ptr<Steps> steps) -> awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto streams = open(executor, steps);
        EXPECT_TRUE(streams.data_sender.send(StreamBytes(4, 4)).has_value());
        { auto ended = std::move(streams.data_sender); }
        // The input has to be ended first, since the final step does not start before that.
        co_await steps->final_started.notified();
        { auto gone = std::move(streams.result_receiver); }
        // The release comes after the receiver is gone, so the result is bound to meet a closed
        // channel.
        steps->release_final.notify_one();
    }(steps));
    EXPECT_EQ(steps->finals, 1);
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(kPieceLine, kEndLine,
                                                    "warning|UX000: Unable to finalize operation: channel closed"));
}

// Without the flag the answer is the held bytes plus the new ones, rounded down to whole blocks of
// 16. With the flag it is the full sum.
TEST(StreamingOperation, TheCalculatorSeesWhatTheTaskHolds) {
    auto steps = std::make_shared<Steps>();
    boost::asio::io_context ioc;
    test_support::run(ioc, [](std::shared_ptr<Steps> steps) -> awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto streams = open(executor, steps);
        // Nothing is held yet: 27 bytes contain one whole block, so 16.
        EXPECT_EQ(co_await streams.request_expected_length(27, false), 16u);
        EXPECT_TRUE(streams.data_sender.send(StreamBytes(5, 0)).has_value());
        // The pending buffer grows when the task runs the update step, not when the piece is sent,
        // so asking without this wait could still count zero held bytes.
        co_await steps->updated_one.notified();
        // 5 held and 27 new make 32, exactly two blocks; the same 27 bytes gave 16 before.
        EXPECT_EQ(co_await streams.request_expected_length(27, false), 32u);
        EXPECT_TRUE(streams.data_sender.send(StreamBytes(20, 0)).has_value());
        co_await steps->updated_one.notified();
        // 25 held and 7 new make 32 again. With the flag and no new bytes, the next line expects
        // the 25 held bytes unrounded.
        EXPECT_EQ(co_await streams.request_expected_length(7, false), 32u);
        EXPECT_EQ(co_await streams.request_expected_length(0, true), 25u);
        { auto ended = std::move(streams.data_sender); }
        const auto result = co_await streams.result_receiver.recv();
        // The final result has the 25 bytes that the last query promised.
        EXPECT_TRUE(result && result->has_value() && (*result)->size() == 25u);
    }(steps));
}

TEST(StreamingOperation, ASizeQueryInvolvesNeitherTheTaskNorItsSteps) {
    auto steps = std::make_shared<Steps>();
    boost::asio::io_context ioc;
    test_support::run(ioc, [](std::shared_ptr<Steps> steps) -> awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto streams = open(executor, steps);
        EXPECT_EQ(co_await streams.request_expected_length(100, true), 100u);
        // This calculator does not support the query for data already sent and answers with a
        // Provider error. The stream itself stays usable, as the end of the test shows.
        const auto sent = co_await streams.request_expected_length_for_sent_data(true);
        EXPECT_THAT(sent, test_support::IsError(AesCtrError::Kind::Provider, "not implemented"));
        EXPECT_TRUE(steps->updated.empty());
        EXPECT_EQ(steps->finals, 0);
        { auto ended = std::move(streams.data_sender); }
        (void)co_await streams.result_receiver.recv();
    }(steps));
    // Ending the input ran the final step once, so the queries neither triggered it early nor took
    // its place.
    EXPECT_EQ(steps->finals, 1);
}

// The form that answers every piece: the digest task runs on it.
TEST(StreamingOperation, EveryPieceIsAnsweredAndAFailureEndsTheStream) {
    using Answer = std::expected<std::optional<StreamBytes>, AesCtrError>;
    LogCapture log;
    auto steps = std::make_shared<Steps>();
    // The first piece succeeds and the second fails, which covers both kinds of answer in one
    // stream.
    steps->fail_at = 2;
    boost::asio::io_context ioc;
    test_support::run(ioc, [](std::shared_ptr<Steps> steps) -> awaitable<void> {
        auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
        // The results travel over a channel that can carry several values, because this form sends
        // one answer per piece.
        auto [result_sender, result_receiver] = async::make_channel<Answer>();
        // The executor first: GCC 12 mishandles temporaries in a full-expression that suspends.
        const auto executor = co_await boost::asio::this_coro::executor;
        async::spawn_with_log_context(
            executor,
            run_streaming_operation<StreamBytes, AesCtrError>(
                std::move(data_receiver), std::move(result_sender),
                [steps](StreamBytes piece) { return steps_update(steps, std::move(piece)); },
                [steps] { return steps_final(steps); }))
            .detach();
        EXPECT_TRUE(data_sender.send(StreamBytes(1, 1)).has_value());
        const auto first = co_await result_receiver.recv();
        // Three layers are checked: an answer arrived, it is no error, and it carries no bytes,
        // since the update step returns nothing on success.
        EXPECT_TRUE(first && first->has_value() && !first->value().has_value());
        EXPECT_TRUE(data_sender.send(StreamBytes(1, 2)).has_value());
        const auto second = co_await result_receiver.recv();
        EXPECT_TRUE(second.has_value());
        if (second) {
            EXPECT_THAT(*second, test_support::IsError(AesCtrError::Kind::Data));
        }
        EXPECT_FALSE((co_await result_receiver.recv()).has_value());  // the task has ended
        // The sender is still open on this side, but the task let go of its receiver when it
        // ended, so the send is refused. The single-result form drains later pieces instead.
        EXPECT_FALSE(data_sender.send(StreamBytes(1, 3)).has_value());
    }(steps));
    // A failure ends the stream without the final step, and the log below has no end line either.
    EXPECT_EQ(steps->finals, 0);
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(kPieceLine, kPieceLine));
}

// Verification input: data and signature pieces reach the update step as sent, and the
// after step runs once the task has ended, after the final step, on every road.
struct VerifySteps {
    std::size_t fail_at = 0;  // 1-based, 0: never
    std::vector<VerifyMessage> updated;
    std::vector<std::string> order;  // "update", "final", "after"
};

// Messages carry a kind beside their bytes here, and the result is a verdict. The calculator gets
// a buffer of its own, because these tests ask for no lengths.
MessageStreams<VerifyVerdict, AesCtrError, VerifyMessage> open_verify(const boost::asio::any_io_executor& ex,
                                                                      const std::shared_ptr<VerifySteps>& steps,
                                                                      std::shared_ptr<async::Notifier> after_ran) {
    // These lambdas are coroutines themselves and reach their captures through the lambda object.
    // Whoever runs them has to keep that object alive until the coroutine has ended.
    return open_message_streams<VerifyVerdict, AesCtrError, VerifyMessage>(
        ex, std::make_unique<AesCtrDecryptExpectedLength>(make_pending_buffer()),
        [steps](VerifyMessage message) -> awaitable<std::expected<void, AesCtrError>> {
            // The entry is written before the failure check, so a refused message counts as an
            // update in the recorded order.
            steps->order.emplace_back("update");
            steps->updated.push_back(std::move(message));
            if (steps->updated.size() == steps->fail_at) co_return std::unexpected(refused());
            co_return std::expected<void, AesCtrError>{};
        },
        [steps]() -> awaitable<std::expected<VerifyVerdict, AesCtrError>> {
            steps->order.emplace_back("final");
            co_return VerifyVerdict{0};
        },
        [steps, after_ran]() -> awaitable<void> {
            steps->order.emplace_back("after");
            // The signal follows the entry, so a test that wakes up finds "after" already in the
            // list.
            after_ran->notify_one();
            co_return;
        });
}

TEST(StreamingOperation, VerifyInputAndTheAfterStep) {
    using K = VerifyMessage::Kind;
    // Kinds alternate so that a mix-up would show, and the last message is empty: it must reach
    // the update step like the others and not be taken for the end of the input.
    const std::vector<VerifyMessage> input = {
        {K::Signature, {1}}, {K::Data, {2, 2}}, {K::Signature, {3}}, {K::Data, {}}};
    struct Case {
        std::string name;
        std::size_t fail_at;
        bool drop_receiver;
        std::vector<std::string> order;
        std::string result;  // "0", "error" or "none"
    };
    const std::vector<std::string> four_updates = {"update", "update", "update", "update"};
    // Appends the tail to the four updates, so the success case expects four times "update", then
    // "final" and "after".
    const auto then = [&](std::vector<std::string> tail) {
        auto out = four_updates;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    // The after step is the last entry on all three roads, while the final step appears only on
    // success. With fail_at 2 the third and fourth messages do not reach the update step.
    const Case cases[] = {
        {"success", 0, false, then({"final", "after"}), "0"},
        {"sticky update failure", 2, false, {"update", "update", "after"}, "error"},
        {"receiver gone", 0, true, then({"after"}), "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto steps = std::make_shared<VerifySteps>();
        steps->fail_at = c.fail_at;
        auto after_ran = std::make_shared<async::Notifier>();
        std::string result = "none";
        boost::asio::io_context ioc;
        // Captures by reference work here because the lambda object lives until the call to run
        // returns.
        test_support::run(ioc, [&]() -> awaitable<void> {
            const auto executor = co_await boost::asio::this_coro::executor;
            auto streams = open_verify(executor, steps, after_ran);
            for (const auto& message : input) EXPECT_TRUE(streams.data_sender.send(message).has_value());
            // The receiver has to go before the input ends, or the final step could still run.
            if (c.drop_receiver) {
                auto gone = std::move(streams.result_receiver);
            }
            { auto ended = std::move(streams.data_sender); }
            if (!c.drop_receiver) {
                const auto got = co_await streams.result_receiver.recv();
                if (got && got->has_value()) result = std::to_string(**got);
                if (got && !got->has_value()) result = "error";
            }
            // With a dropped receiver there is no result to wait for, so this signal tells that
            // the order is complete. After a failed update the signal was given before the result
            // arrived, so the notifier has to remember it.
            co_await after_ran->notified();
        }());
        EXPECT_EQ(steps->order, c.order);
        EXPECT_EQ(result, c.result);
        // The refused message counts as seen: fail_at 2 gives two messages, fail_at 0 gives all
        // four.
        const std::size_t seen = c.fail_at == 0 ? input.size() : c.fail_at;
        // The loop below indexes by this count, so a shorter list has to end the test here.
        ASSERT_EQ(steps->updated.size(), seen);
        for (std::size_t i = 0; i < seen; ++i) {
            EXPECT_EQ(steps->updated[i].kind, input[i].kind);
            EXPECT_EQ(steps->updated[i].bytes, input[i].bytes);
        }
    }
}

// A failed update is delivered only once the after step has ended, even while the caller
// still holds the input open: a caller that tries again at once meets nothing this stream
// left behind. The step runs once.
TEST(StreamingOperation, AFailedUpdateIsDeliveredAfterTheAfterStep) {
    struct Seen {
        std::vector<std::string> order;
        bool after_started = false;
        bool delivered = false;
        // Holds the after step open, which gives the test time to look whether the result slipped
        // out early.
        async::Notifier release_after;
    };
    auto seen = std::make_shared<Seen>();
    boost::asio::io_context ioc;
    auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
    auto [result_sender, result_receiver] = async::make_oneshot<Result>();
    async::spawn_with_log_context(
        ioc.get_executor(),
        run_streaming_operation<StreamBytes, AesCtrError>(
            std::move(data_receiver), std::move(result_sender),
            [seen](StreamBytes) -> awaitable<std::expected<void, AesCtrError>> {
                seen->order.emplace_back("update");
                co_return std::unexpected(refused());
            },
            [seen]() -> awaitable<Result> {
                // This entry is there to be missed: the order expected at the end has no "final".
                seen->order.emplace_back("final");
                co_return StreamBytes{};
            },
            [seen]() -> awaitable<void> {
                seen->order.emplace_back("after");
                seen->after_started = true;
                // The step stays suspended here until the test releases it, and the entry below
                // marks its real end.
                co_await seen->release_after.notified();
                seen->order.emplace_back("after ended");
            }))
        .detach();
    // The caller's side runs as a second coroutine on the same context, so a result delivered too
    // early would be recorded while the after step is still held.
    async::spawn_with_log_context(ioc.get_executor(),
                                  [](std::shared_ptr<Seen> seen, async::OneshotReceiver<Result> receiver) -> awaitable<void> {
                                      const auto got = co_await receiver.recv();
                                      EXPECT_TRUE(got && !got->has_value());
                                      seen->order.emplace_back("result");
                                      seen->delivered = true;
                                  }(seen, std::move(result_receiver)))
        .detach();
    ASSERT_TRUE(data_sender.send(StreamBytes(1, 1)).has_value());
    // Either event ends the wait, so a result that comes too early fails the expectations below
    // and does not leave the test waiting.
    ASSERT_TRUE(test_support::run_until(ioc, [&] { return seen->after_started || seen->delivered; }));
    EXPECT_TRUE(seen->after_started) << "the input is still open";
    EXPECT_FALSE(seen->delivered) << "delivered before the after step ended";
    // From here the step can finish; the result is expected although the data sender is still
    // held.
    seen->release_after.notify_one();
    ASSERT_TRUE(test_support::run_until(ioc, [&] { return seen->delivered; }));
    { auto ended = std::move(data_sender); }
    // The input ended only now, so running the context to its end also gives a second after step
    // or a late final step the chance to show up in the order.
    test_support::run_all(ioc);
    EXPECT_EQ(seen->order, (std::vector<std::string>{"update", "after", "after ended", "result"}));
}

}  // namespace streaming_test
}  // namespace velmora::session
