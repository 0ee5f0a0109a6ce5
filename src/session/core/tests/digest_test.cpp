// The session's digest task: every piece is answered, the end brings the digest, and
// however the message is split the digest equals OpenSSL's one-shot digest.

#include "session/core/digest.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "session/tests/digest_reference.hpp"

#include "session/binding/brelton_session.hpp"
#include "session/core/digest_errors.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace digest_test {

using boost::asio::awaitable;
using core::DigestMechanism;
using test_support::LogCapture;

using testing_reference::md_of;

// Computes the reference digest in one OpenSSL call. The buffer starts at the largest digest size
// and is cut to the length OpenSSL reports, because vectors compare by size as well as by content.
// A failed call is only recorded, so the caller still gets a value back.
StreamBytes one_shot(DigestMechanism m, const StreamBytes& message) {
    StreamBytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &length, md_of(m), nullptr), 1);
    out.resize(length);
    return out;
}

// Byte i is i * 31 + 7 cut to eight bits: 7, 38, 69, and at i = 9 the sum 286 becomes 30. As 31 is
// odd, the pattern repeats only after 256 bytes, so neighbouring pieces that are lost or swapped
// change the message.
StreamBytes message_of(std::size_t n) {
    StreamBytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return out;
}

// Ways of cutting a message into pieces.
enum class Split { Whole, Pieces63, UnevenWithEmpties };

// Joined in order, the pieces give the message back. For an empty message Whole yields one empty
// piece, while the other two ways yield no piece at all, so both forms of "nothing" are tried.
std::vector<StreamBytes> split(const StreamBytes& message, Split how) {
    if (how == Split::Whole) return {message};
    std::vector<StreamBytes> out;
    static constexpr std::size_t kUneven[] = {1, 0, 64, 1000, 0, 3, 55};
    std::size_t at = 0;
    // The loop ends on the bytes used, not on the entries, so a zero entry adds an empty piece
    // without progress and no empty piece follows the last byte. With the uneven sizes 56 bytes
    // become pieces of 1, 0 and 55.
    for (std::size_t i = 0; at < message.size(); ++i) {
        // 63 is one less than the 64-byte block of SHA-1, SHA-224 and SHA-256, so piece ends drift
        // across block ends. 1000 bytes become fifteen pieces of 63 and a last one of 55.
        const std::size_t want = how == Split::Pieces63 ? 63 : kUneven[i % std::size(kUneven)];
        const std::size_t n = std::min(want, message.size() - at);
        out.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(at),
                         message.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

// Sends every piece, ends the input and collects the answers: the empty Oks, then the
// digest, then the channel's end.
struct Collected {
    std::size_t empty_oks = 0;
    // Faults are gathered as text and judged by the caller, since the fatal gtest assertions
    // return from the function and cannot be used in a coroutine.
    std::vector<std::string> unexpected;
    // Filled only when the digest comes as the very last answer.
    std::optional<StreamBytes> digest;
};

// The pieces are taken by value because the coroutine starts later than the call and must own them
// until they are sent.
awaitable<Collected> digest_pieces(DigestMechanism m, std::vector<StreamBytes> pieces) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto pair = spawn_digest_task(executor, m);
    const std::size_t count = pieces.size();
    // Every piece is queued before the first answer is read. The sender is then moved into a scope
    // that ends at once: closing the channel is what tells the task to finish, and with the sender
    // still alive the digest would never come.
    for (auto& piece : pieces) EXPECT_TRUE(pair.data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(pair.data_sender); }
    Collected out;
    // One round more than there are pieces: with three pieces, rounds 0 to 2 expect an empty Ok
    // and round 3 the digest. An empty Ok in the last round raises empty_oks above the piece
    // count, which the caller's comparison catches.
    for (std::size_t i = 0; i <= count; ++i) {
        auto answer = co_await pair.result_receiver.recv();
        // An answer has three layers: nothing when the channel has ended, then an error or a
        // value, and in the value perhaps a digest. They must be tested in this order before the
        // innermost one is read.
        if (!answer || !*answer) {
            out.unexpected.push_back(answer ? (*answer).error().display() : "channel ended");
        } else if (!answer->value()) {
            ++out.empty_oks;
        } else if (i == count) {
            out.digest = std::move(*answer->value());
        } else {
            out.unexpected.push_back("a digest before the end");
        }
    }
    // Also shows that the task lets go of its sending end after the digest; otherwise this wait
    // would not finish.
    if (co_await pair.result_receiver.recv()) out.unexpected.push_back("an answer after the digest");
    co_return out;
}

TEST(DigestTask, AnySplitEqualsTheOneShotDigest) {
    for (const auto m : {DigestMechanism::DigestSha1, DigestMechanism::DigestSha224, DigestMechanism::DigestSha256,
                         DigestMechanism::DigestSha384, DigestMechanism::DigestSha512}) {
        // 55 and 56 lie on either side of a padding limit: with the marker byte and the 8-byte
        // length, 55 bytes just fill one 64-byte block, while 56 need a second one.
        for (const std::size_t size : {0, 1, 55, 56, 64, 1000, 100000}) {
            for (const auto how : {Split::Whole, Split::Pieces63, Split::UnevenWithEmpties}) {
                SCOPED_TRACE(::testing::Message() << core::name_of(m) << ", " << size << " bytes, split "
                                                << static_cast<int>(how));
                const auto message = message_of(size);
                auto pieces = split(message, how);
                // Must be read before the pieces are moved into the coroutine.
                const std::size_t count = pieces.size();
                const auto got = test_support::run_sync(digest_pieces(m, std::move(pieces)));
                EXPECT_THAT(got.unexpected, ::testing::IsEmpty());
                EXPECT_EQ(got.empty_oks, count);
                // Compares the optional itself, so a digest that never came fails the check
                // without being dereferenced.
                EXPECT_EQ(got.digest, one_shot(m, message));
            }
        }
    }
}

TEST(DigestTask, NothingSentIsTheDigestOfTheEmptyMessage) {
    LogCapture log;
    const auto got = test_support::run_sync(digest_pieces(DigestMechanism::DigestSha256, {}));
    ASSERT_TRUE(got.digest.has_value());
    static constexpr std::uint8_t kEmptySha256[] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                                    0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                                    0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    EXPECT_EQ(*got.digest, StreamBytes(std::begin(kEmptySha256), std::end(kEmptySha256)));
    // The match is exact: with no piece sent, the task goes straight to the final step and logs no
    // update.
    EXPECT_THAT(log.lines(), ::testing::ElementsAre("debug|No message anymore, going to call final closure"));
}

// Empty pieces take the same way as full ones: three sends give three Oks and three update lines,
// yet the digest is that of "abc" alone.
TEST(DigestTask, AnEmptyPieceIsAnsweredAndChangesNothing) {
    LogCapture log;
    const auto got = test_support::run_sync(digest_pieces(DigestMechanism::DigestSha1, {{}, {'a', 'b', 'c'}, {}}));
    EXPECT_EQ(got.empty_oks, 3u);
    EXPECT_EQ(got.digest, one_shot(DigestMechanism::DigestSha1, {'a', 'b', 'c'}));
    EXPECT_EQ(log.count(spdlog::level::debug, "Message received, going to call update closure"), 3u);
}

TEST(DigestTask, AGoneReceiverEndsTheTaskAtTheNextPiece) {
    LogCapture log;
    boost::asio::io_context ioc;
    // Runs until the task has ended; the sender stays with the test.
    auto sender = test_support::run(ioc, []() -> awaitable<std::optional<async::Sender<StreamBytes>>> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto pair = spawn_digest_task(executor, DigestMechanism::DigestSha384);
        { auto gone = std::move(pair.result_receiver); }
        // Succeeds although nobody can receive the answer: a send only needs the task's end of the
        // data channel, which is still open here.
        EXPECT_TRUE(pair.data_sender.send(StreamBytes(3, 1)).has_value());
        // Handing the sender out keeps the data channel open, so the end of input cannot be what
        // stops the task.
        co_return std::optional(std::move(pair.data_sender));
    }());
    // The task notices the gone receiver only when it tries to answer, so the update line comes
    // before the warning.
    EXPECT_THAT(log.lines(), ::testing::ElementsAre("debug|Message received, going to call update closure",
                                                  "warning|UX000: Unable to process update: channel closed"));
    ASSERT_TRUE(sender.has_value());
    // The ended task has dropped its receiving end, so a further piece is refused.
    EXPECT_FALSE(sender->send(StreamBytes{4}).has_value());
}

// Holds the session by shared pointer for the whole exchange. The error side carries only a
// refused start; a wrong answer later on becomes empty bytes, which cannot equal a real digest.
awaitable<std::expected<StreamBytes, session::DigestError>> digest_on(std::shared_ptr<BreltonSession> session) {
    auto started = co_await start_digest(session->internal(), DigestMechanism::DigestSha512);
    if (!started) co_return std::unexpected(started.error());
    EXPECT_TRUE(started->data_sender.send(StreamBytes(3, 'x')).has_value());
    { auto ended = std::move(started->data_sender); }
    auto first = co_await started->result_receiver.recv();
    // The single piece is answered by an empty Ok, which has to be taken off the channel before
    // the digest.
    EXPECT_TRUE(first && first->has_value() && !first->value().has_value());
    auto digest = co_await started->result_receiver.recv();
    if (!digest || !*digest || !digest->value()) co_return StreamBytes{};
    co_return std::move(*digest->value());
}

TEST(DigestTask, ASessionDigestsOnlyWhileSomeoneIsLoggedIn) {
    const std::string refused =
        "The desired action cannot be performed because the appropriate user (or an appropriate user) is not logged in.";
    fixtures::SessionFixture fx;
    auto session = fx.session(false);
    EXPECT_THAT(fx.run(digest_on(session)), test_support::IsError(session::DigestErrorKind::UserNotLoggedIn, refused));
    fx.log_in(codec::UserType::QX_CRYPTO_USER);
    EXPECT_EQ(fx.run(digest_on(session)), one_shot(DigestMechanism::DigestSha512, StreamBytes(3, 'x')));
    // A session without its provider connection is refused with the same kind and text as one
    // where nobody is logged in.
    session->internal().provider_connection.reset();
    EXPECT_THAT(fx.run(digest_on(session)), test_support::IsError(session::DigestErrorKind::UserNotLoggedIn, refused));
}

}  // namespace digest_test
}  // namespace velmora::session
