// The digest step of signing and verifying with a digest, over the real digest task and
// over hand-made channels that play a misbehaving or vanished one.

#include "session/mechanisms/sign/sign_verify_with_digest.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "session/core/digest_errors.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace sign_verify_with_digest_test {

using boost::asio::awaitable;
using core::DigestMechanism;
using Kind = session::DigestStreamErrorKind;
using test_support::IsError;
using test_support::LogCapture;
using test_support::run_sync;

// These constants are whole captured entries, with the level, a bar and then the message, because
// the table test compares complete log lines and not fragments.
constexpr std::string_view kSentLine = "trace|Sent data to be digested to ARK1 digest operation";
constexpr std::string_view kReceivedLine = "trace|Received digested data from ARK1 digest operation";

// One-shot reference digest, computed apart from the streamed one. The buffer starts at OpenSSL's
// largest digest size and is cut to the reported length, 32 bytes for SHA-256, so that comparing
// vectors compares digest bytes only.
StreamBytes sha256(const StreamBytes& message) {
    StreamBytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &length, EVP_sha256(), nullptr), 1);
    out.resize(length);
    return out;
}

// The empty middle piece checks that an update without bytes still makes its round trip and does
// not disturb the digest.
std::vector<StreamBytes> split_pieces() { return {StreamBytes{'a', 'b'}, StreamBytes{}, StreamBytes{'c', 'd', 'e'}}; }

// The digest task is spawned on the awaiting coroutine's own executor, so the same run_sync call
// drives both sides.
awaitable<std::shared_ptr<DigestStreams>> started(DigestMechanism m = DigestMechanism::DigestSha256) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return std::make_shared<DigestStreams>(spawn_digest_task(executor, m));
}

TEST(SignVerifyWithDigest, TheDigestCoversEveryPieceInOrder) {
    LogCapture log;
    const auto digest = run_sync([]() -> awaitable<std::expected<StreamBytes, DigestStreamError>> {
        // No initializer lists in coroutine frames: GCC 12 miscompiles them.
        const std::vector<StreamBytes> pieces = split_pieces();
        auto streams = co_await started();
        for (const StreamBytes& piece : pieces) EXPECT_TRUE((co_await update_digest(streams, piece)).has_value());
        co_return co_await finalize_digest(streams);
    }());
    // An expected holding an error compares unequal to a digest, so this line also fails when
    // finalize returns an error.
    EXPECT_EQ(digest, sha256({'a', 'b', 'c', 'd', 'e'}));
    // The same five bytes with the pieces swapped, "cdeab" instead of "abcde", must give another
    // digest.
    EXPECT_NE(digest, sha256({'c', 'd', 'e', 'a', 'b'}));
    // Three updates account for three lines of each sort, so the empty piece is expected to be
    // sent and answered like the others.
    EXPECT_EQ(log.count(spdlog::level::trace, "Sent data to be digested"), 3u);
    EXPECT_EQ(log.count(spdlog::level::trace, "Received digested data"), 3u);
}

TEST(SignVerifyWithDigest, NoPieceIsTheDigestOfTheEmptyMessage) {
    const auto digest = run_sync([]() -> awaitable<std::expected<StreamBytes, DigestStreamError>> {
        auto streams = co_await started();
        co_return co_await finalize_digest(streams);
    }());
    EXPECT_EQ(digest, sha256({}));
}

TEST(SignVerifyWithDigest, FinishedStreamsAreNotInitialized) {
    const std::string text = "Digest streams are not initialized for use";
    // The text is a parameter and not a capture: parameters are stored in the coroutine frame,
    // while captures stay in the lambda object.
    run_sync([](std::string text) -> awaitable<void> {
        auto streams = co_await started();
        // The first finalize must succeed and use up the streams. The later calls go through the
        // same shared pointer and must find them uninitialized.
        EXPECT_TRUE((co_await finalize_digest(streams)).has_value());
        EXPECT_THAT(co_await finalize_digest(streams), IsError(Kind::NotInitialized, text));
        EXPECT_THAT(co_await update_digest(streams, StreamBytes(1, 1)), IsError(Kind::NotInitialized, text));
        // Streams built without a pair must give the same error as streams that were used up.
        auto never = std::make_shared<DigestStreams>(std::nullopt);
        EXPECT_THAT(co_await update_digest(never, StreamBytes(1, 1)), IsError(Kind::NotInitialized, text));
    }(text));
}

// A stand-in digest task: what it left in the answer channel, and whether its ends are
// still there.
struct Script {
    // Queued before the call under test starts, so it finds them waiting.
    std::vector<DigestAnswer> answers;
    bool data_taken = true;      // false: the task no longer receives
    // Open with nothing queued would leave the call waiting without end, so the cases that set
    // this also queue an answer.
    bool answers_open = false;   // true: the task could still answer
};

struct Call {
    std::string name;
    Script script;
    bool finalize;  // otherwise one update
    Kind kind;
    std::string text;
    // The exact log expected, in order; empty means that the call must write nothing.
    std::vector<std::string> lines;
};

// Gives nullopt on success and "debug|display" on failure, so one comparison checks both
// renderings of the error.
awaitable<std::optional<std::string>> run_call(Call c) {
    auto [data_sender, data_receiver] = async::make_channel<StreamBytes>();
    auto [answer_sender, answer_receiver] = async::make_channel<DigestAnswer>();
    for (auto& a : c.script.answers) EXPECT_TRUE(answer_sender.send(std::move(a)).has_value());
    std::optional<async::Receiver<StreamBytes>> kept_data;
    // Either kept_data holds the receiver until the coroutine ends, or the block below destroys
    // the live one, which makes the task look gone. When it is kept, the block destroys only a
    // moved-from handle. The answer sender is treated the same way.
    if (c.script.data_taken) kept_data.emplace(std::move(data_receiver));
    { auto dropped = std::move(data_receiver); }
    std::optional<async::Sender<DigestAnswer>> kept_answers;
    if (c.script.answers_open) kept_answers.emplace(std::move(answer_sender));
    { auto dropped = std::move(answer_sender); }
    auto streams = std::make_shared<DigestStreams>(DigestStreamPair{std::move(data_sender), std::move(answer_receiver)});
    std::optional<std::string> failure;
    if (c.finalize) {
        auto r = co_await finalize_digest(streams);
        if (!r) failure = r.error().debug() + "|" + r.error().display();
    } else {
        auto r = co_await update_digest(streams, StreamBytes(1, 9));
        if (!r) failure = r.error().debug() + "|" + r.error().display();
        // A failed update leaves the pair in place.
        EXPECT_TRUE(streams->pair.has_value());
    }
    co_return failure;
}

TEST(SignVerifyWithDigest, WhatTheDigestTaskAnswersDecidesTheOutcome) {
    const DigestAnswer generic = std::unexpected(DigestError(DigestErrorKind::GenericError, {core::Field::text("x")}));
    // An empty optional is a success without a digest. Finalize must reject it, just as update
    // must reject the filled one below.
    const DigestAnswer empty_ok = std::optional<StreamBytes>();
    const DigestAnswer digest_ok = std::optional<StreamBytes>(StreamBytes{1, 2});
    // An update with no receiver fails before its sent line is logged. Finalize with no receiver
    // is still expected to report the ended answers, not a dropped output stream.
    const std::vector<Call> calls = {
        {"update: the task has ended", {{}, false, false}, false, Kind::OutputStreamDrop,
         "Digest output stream is unexpectedly dropped", {}},
        {"update: the answers ended", {{}, true, false}, false, Kind::InputStreamDrop,
         "Digest input stream is unexpectedly dropped", {std::string(kSentLine)}},
        {"update: a digest error", {{generic}, true, true}, false, Kind::Digest, "Generic Digest Failure: 'x'",
         {std::string(kSentLine)}},
        {"update: a digest during the data", {{digest_ok}, true, true}, false, Kind::DigestedDataReceivedDuringUpdate,
         "Did not expect to receive digested data during update operation",
         {std::string(kSentLine), std::string(kReceivedLine)}},
        {"finalize: the answers ended", {{}, false, false}, true, Kind::InputStreamDrop,
         "Digest input stream is unexpectedly dropped", {}},
        {"finalize: a digest error", {{generic}, true, true}, true, Kind::Digest, "Generic Digest Failure: 'x'", {}},
        {"finalize: no digest", {{empty_ok}, true, true}, true, Kind::DigestedDataRetrievalFailure,
         "Did not receive digested data during final operation", {}},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The case is passed by value, so run_call can move the answers out while the expectations
        // in c stay whole.
        const auto failure = run_sync(run_call(c));
        const std::string name(session::DigestStreamError(c.kind).name());
        // A digest error shows its inner error in the debug text, while the other kinds show their
        // bare name. The generic case thus reads Digest(GenericError("x"))|Generic Digest Failure:
        // 'x'.
        const std::string debug = c.kind == Kind::Digest ? "Digest(GenericError(\"x\"))" : name;
        // A nullopt is unequal to any string, so an unexpected success fails here too.
        EXPECT_EQ(failure, debug + "|" + c.text);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

}  // namespace sign_verify_with_digest_test
}  // namespace velmora::session
