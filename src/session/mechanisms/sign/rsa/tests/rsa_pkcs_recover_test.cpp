// RSA PKCS#1 v1.5 sign-recover and verify-recover over scripted HSM answers: the length
// calculators, the pieces kept or refused (the first refusal sticks), the final requests
// and the answers they accept, the key probe at set-up, the throttled retries and the
// connection and session handle taken when the final request is sent.

#include "session/mechanisms/sign/rsa/rsa_pkcs_recover.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/connection_lifecycle.hpp"
#include "marshaling/secret_packet.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace rsa_pkcs_recover_test {

using boost::asio::awaitable;
using fixtures::bytes;
using fixtures::probe_answer;
using fixtures::answer;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using test_support::LogCapture;

// Results are compared as strings such as "Data/DataLenRange", so a table can hold expectations
// for the set-up error and the operation error, although these are different types.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(e);
}

// A PKCS#1 answer: the big-endian length, then the bytes.
marshaling::HsmResponse pkcs_answer(const StreamBytes& data) {
    // The length is written in two bytes, high byte first: 256 bytes of data start with 0x01 0x00
    // and 20 bytes with 0x00 0x14. Data longer than 65535 bytes would get a wrong prefix, because
    // the casts drop the higher bits.
    StreamBytes payload{static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size() & 0xFF)};
    payload.insert(payload.end(), data.begin(), data.end());
    return answer(0, payload);
}
constexpr std::uint32_t kThrottledStatus = 187;

// A named coroutine and not a lambda, because its parameters live in the coroutine's own frame. A
// coroutine lambda would reach its captures through the lambda object, which may be gone when it
// resumes.
awaitable<SendOutcome> scripted_plain(const ScriptedIo* io, connection::HsmConnection& c, marshaling::HsmRequest r) {
    co_return co_await io->io().script->send(c, std::move(r));
}
// The script knows only plain answers, so a success is converted to the secret form here.
// handed_over is passed on for failures as well as successes, so the sender sees the same flag as
// on the plain path.
awaitable<SecretSendOutcome> scripted_secret(const ScriptedIo* io, connection::HsmConnection& c,
                                             marshaling::HsmRequest r) {
    auto out = co_await io->io().script->send(c, std::move(r));
    if (!out.result) co_return SecretSendOutcome{std::unexpected(std::move(out.result.error())), out.handed_over};
    co_return SecretSendOutcome{marshaling::to_secret_response(std::move(*out.result)), out.handed_over};
}
// The verify-recover sends answered from the same script as the driver's; its retry waits
// go to the script too, which records them and returns at once (nothing sleeps).
RecoverIo recover_io(const ScriptedIo& io) {
    // The three functions keep a pointer to the ScriptedIo, so it must outlive the RecoverIo and
    // every stream still using it. The fixture member io_ does so for the whole test.
    return RecoverIo::scripted(
        {[p = &io](connection::HsmConnection& c, marshaling::HsmRequest r) { return scripted_plain(p, c, std::move(r)); },
         [p = &io](connection::HsmConnection& c, marshaling::HsmRequest r) { return scripted_secret(p, c, std::move(r)); },
         [p = &io](std::chrono::nanoseconds wait) { return p->record_wait(wait); }});
}

// What one stream came to: the set-up's shape, then one entry per result item ("ok" for
// an empty success, "out" for the output).
struct StreamRun {
    // Holds "ok" when the streams were opened. Otherwise it is the shape of the set-up error, and
    // the other members stay empty.
    std::string setup;
    std::vector<std::string> items;
    std::optional<StreamBytes> output;
    std::optional<std::size_t> final_length;  // the calculator's, asked before any piece
};

// Plays the whole life of a stream in a fixed order: ask for the final length, send the pieces,
// end the input, then collect the results. The caller compares the returned record, so a failed
// set-up is reported as data and does not stop the test.
awaitable<StreamRun> drive(std::expected<RsaPkcsRecoverStreams, RsaPkcsRecoverSetupError> streams,
                           std::vector<StreamBytes> pieces) {
    if (!streams) co_return StreamRun{shape_of(streams.error()), {}, std::nullopt, std::nullopt};
    StreamRun run{"ok", {}, std::nullopt, std::nullopt};
    // Asked with no further input and marked final, while the buffer is still empty, so the answer
    // depends only on the sizes found at set-up. A refusal leaves final_length without a value.
    if (auto n = co_await streams->request_expected_length(0, true)) run.final_length = *n;
    const std::size_t count = pieces.size();
    // Every piece is sent before the first result is read, so the channel must take them all
    // without a reader. Sending succeeds even for a piece that is refused, as the refusal arrives
    // later as a result item.
    for (auto& piece : pieces) EXPECT_TRUE(streams->data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(streams->data_sender); }
    // There is one item for each piece and one more for the end of the input, hence the <=. The
    // last one comes only because the sender was destroyed just above. With the input still open,
    // this loop would wait for it forever.
    for (std::size_t i = 0; i <= count; ++i) {
        auto item = co_await streams->result_receiver.recv();
        if (!item) {
            run.items.push_back("no item");
            break;
        }
        // The item has three layers: whether the channel gave anything, whether it is an error,
        // and whether a success carries output. Each dereference removes one layer, so the bytes
        // are reached with three.
        if (!*item) {
            run.items.push_back(shape_of(item->error()));
        } else if (**item) {
            run.items.push_back("out");
            run.output = std::move(***item);
        } else {
            run.items.push_back("ok");
        }
    }
    co_return run;
}

// The session, key and pieces are taken by value because the coroutine outlives the call that
// creates it. Moving them into the frame keeps them valid until the run ends.
awaitable<StreamRun> verify_stream(std::shared_ptr<BreltonSession> session, HsmKey key, std::vector<StreamBytes> pieces,
                                   RecoverIo io) {
    auto streams = co_await verify_recover(std::move(session), std::move(key), io);
    co_return co_await drive(std::move(streams), std::move(pieces));
}

// Unlike verify_stream, this takes the driver's io by reference. The object has to live until the
// coroutine has finished, which holds when the coroutine is created and run in one full
// expression.
awaitable<StreamRun> sign_stream(std::shared_ptr<BreltonSession> session, HsmKey key, std::vector<StreamBytes> pieces,
                                 const DriverIo& io) {
    auto streams = co_await sign_recover(std::move(session), std::move(key), io);
    co_return co_await drive(std::move(streams), std::move(pieces));
}

class RsaPkcsRecoverTest : public ::testing::Test {
protected:
    // The key is tied to hsm-a, so the requests made with it go to that HSM. This is why the tests
    // below can look at hsm-a alone when they count errors or compare addresses.
    HsmKey key() { return create_ephemeral_key(0x1234, fx_.member("hsm-a"), std::nullopt); }
    // Counts since the last script() call, and includes the probe at set-up as well as each
    // throttled attempt.
    std::size_t sends() const { return io_.requests().size(); }

    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    ScriptedIo io_;
    // Initialised from fx_, so it has to stay declared after it: members are constructed in the
    // order of their declaration.
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
};

// ---------------------------------------------------------------- calculators and pieces

TEST_F(RsaPkcsRecoverTest, CalculatorsCountTheBufferAgainstTheLimit) {
    // Added to one buffered byte, this wraps round to 0 in std::size_t. A plain sum would look
    // well within the limit, so the row passes only if the overflow itself is refused. No error
    // line is expected then.
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    // The limit applies to buffered plus new bytes: for sign 200 + 45 = 245 fits and 200 + 46 =
    // 246 does not. It holds for pieces that are not final too. The final flag only chooses
    // between 0 and the full output length, so 245 bytes in one piece still give 0 until the end.
    const struct {
        const char* what;
        bool verify;
        std::size_t buffered;
        std::size_t input;
        bool is_final;
        std::string shape;
        bool error_line = false;
    } cases[] = {
        {"sign, nothing yet", false, 0, 0, false, "ok:0"},
        {"sign, final of nothing", false, 0, 0, true, "ok:256"},
        {"sign, up to the limit", false, 200, 45, true, "ok:256"},
        {"sign, one past the limit, not final", false, 200, 46, false, "Data/DataLenRange", true},
        {"sign, a sum that overflows", false, 1, kHuge, true, "Data/DataLenRange"},
        {"sign, a whole input, not final", false, 0, 245, false, "ok:0"},
        {"verify, final of nothing", true, 0, 0, true, "ok:245"},
        {"verify, the modulus", true, 100, 156, true, "ok:245"},
        {"verify, past the modulus", true, 100, 157, false, "Data/DataLenRange", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pending = make_pending_buffer();
        // The buffer is shared with the calculator, so filling it here stands for pieces that
        // arrived earlier.
        pending->bytes = bytes(c.buffered);
        std::unique_ptr<ExpectedLengthCalculator<RsaPkcsRecoverError>> calculator;
        if (c.verify) {
            // Both calculators get the same numbers but use them the other way round. Here 256
            // bounds the input and 245 is the answer, while for sign 245 bounds the input and 256
            // is the answer.
            calculator = std::make_unique<RsaPkcsVerifyRecoverExpectedLengthCalculator>(256, 245, pending);
        } else {
            calculator = std::make_unique<RsaPkcsSignRecoverExpectedLengthCalculator>(256, 245, pending);
        }
        LogCapture log;
        const auto got = fx_.run(calculator->expected_output_length(c.input, c.is_final));
        EXPECT_EQ(test_support::error_shape<core::DataError>(got), c.shape);
        EXPECT_EQ(log.contains(spdlog::level::err, "for operation is larger than expected"), c.error_line);
        // Asking for a length is only a question. If it changed the buffer, a caller asking twice
        // would alter the data later sent to the HSM.
        EXPECT_EQ(pending->bytes.size(), c.buffered) << "a calculator never changes the buffer";
        // Asking for the length of the buffer as sent is not one of its rules.
        EXPECT_FALSE(fx_.run(calculator->expected_output_length_for_sent_data(true)).has_value());
    }
}

TEST_F(RsaPkcsRecoverTest, CalculatorsLogWhatTheyAnswer) {
    auto pending = make_pending_buffer();
    // 501 is 512 less the 11 bytes of padding, the same relation as 245 to 256 in the table above.
    RsaPkcsSignRecoverExpectedLengthCalculator sign(512, 501, pending);
    RsaPkcsVerifyRecoverExpectedLengthCalculator verify(512, 501, pending);
    LogCapture log;
    // One final and one non-final question, so that the log shows both kinds of answer: the full
    // 512 for sign and 0 for verify.
    ASSERT_TRUE(fx_.run(sign.expected_output_length(7, true)).has_value());
    ASSERT_TRUE(fx_.run(verify.expected_output_length(9, false)).has_value());
    EXPECT_TRUE(log.contains(spdlog::level::trace, "Expected signature length: 512, Expected Input Length: 7, is_final: true"));
    EXPECT_TRUE(
        log.contains(spdlog::level::trace, "Max expected plaintext length: 0, Expected Input Length: 9, is_final: false"));
    // The debug text gives the number of buffered bytes and not the bytes, so data waiting to be
    // signed does not reach a log through it.
    EXPECT_EQ(sign.debug(),
              "RsaPkcsSignRecoverExpectedLengthCalculator { private_key_modulus_size: 512, maximum_input_length: 501, "
              "pending_buffer: 0 bytes }");
    EXPECT_EQ(verify.debug(),
              "RsaPkcsVerifyRecoverExpectedLengthCalculator { maximum_input_length: 512, maximum_output_length: 501, "
              "pending_buffer: 0 bytes }");
}

TEST_F(RsaPkcsRecoverTest, APieceIsCheckedBeforeItIsKept) {
    // The third row shows that a refusal leaves no trace at this level: 100 is kept, 100 + 200 =
    // 300 is refused, and 100 + 145 = 245 then fits exactly. Making the first refusal stick is the
    // task of the stream, not of this function.
    const struct {
        const char* what;
        std::vector<std::size_t> pieces;
        std::vector<std::string> shapes;
        std::size_t held;
    } cases[] = {
        {"exactly the limit", {245}, {"ok"}, 245},
        {"one byte more is refused and not kept", {245, 1}, {"ok", "Data/DataLenRange"}, 245},
        {"a refused piece leaves the room it did not take", {100, 200, 145}, {"ok", "Data/DataLenRange", "ok"}, 245},
        {"empty pieces", {0, 0}, {"ok", "ok"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pending = make_pending_buffer();
        LogCapture log;
        std::vector<std::string> shapes;
        for (std::size_t n : c.pieces) {
            shapes.push_back(test_support::error_shape<core::DataError>(
                fx_.run(rsa_pkcs_recover_append_data(pending, bytes(n), 245))));
        }
        EXPECT_EQ(shapes, c.shapes);
        // The size held proves that a refused piece was not kept even in part.
        EXPECT_EQ(pending->bytes.size(), c.held);
    }
    LogCapture log;
    auto pending = make_pending_buffer();
    pending->bytes = bytes(245);
    // The error line names the total the buffer would have reached, 245 + 1 = 246, and not the
    // length of the piece.
    EXPECT_FALSE(fx_.run(rsa_pkcs_recover_append_data(pending, bytes(1), 245)).has_value());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Data length 246 for operation is larger than expected 245"));
}

// ---------------------------------------------------------------- verify-recover

// The first refused piece answers every later one and is the stream's result; the HSM is
// not asked for a signature it would never be given whole.
TEST_F(RsaPkcsRecoverTest, VerifyRecoverStreams) {
    // In the second row 200 fits in 256, 200 + 100 does not, and the last 10 would fit again but
    // is refused all the same. The fourth item is the end of the stream, which repeats the
    // refusal. In the last row the 128 bytes match the modulus, so the piece is taken and only the
    // building of the request fails.
    const struct {
        const char* what;
        std::uint16_t modulus;
        std::vector<std::size_t> pieces;
        std::vector<std::string> items;
        std::size_t sends;  // the probe included
        std::string error = {};
    } cases[] = {
        {"a signature in two pieces", 256, {128, 128}, {"ok", "ok", "out"}, 2},
        {"a refused piece refuses the rest", 256, {200, 100, 10}, {"ok", "Data/DataLenRange", "Data/DataLenRange",
                                                                   "Data/DataLenRange"}, 1},
        {"refused at once", 256, {257, 1}, {"Data/DataLenRange", "Data/DataLenRange", "Data/DataLenRange"}, 1},
        {"no signature at all", 256, {}, {"Data/DataLenRange"}, 1,
         "Failed to create RSA PKCS VerifyRecover request: Data buffer length 0 not supported"},
        {"a 1024-bit key's signature is below the command's least", 128, {128}, {"ok", "Data/DataLenRange"}, 1,
         "Failed to create RSA PKCS VerifyRecover request: Data buffer length 128 not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first step answers the probe and the second the final request. Rows that expect one
        // send must leave the second step unused.
        io_.script({ScriptedIo::reply(probe_answer(c.modulus)), ScriptedIo::reply(pkcs_answer(bytes(20)))});
        LogCapture log;
        std::vector<StreamBytes> pieces;
        for (std::size_t n : c.pieces) pieces.push_back(bytes(n));
        const auto run = fx_.run(verify_stream(session_, key(), std::move(pieces), recover_io(io_)));
        EXPECT_EQ(run.setup, "ok");
        EXPECT_EQ(run.items, c.items);
        EXPECT_EQ(sends(), c.sends);
        // The padding takes 11 bytes, so a modulus of 256 gives 245 and one of 128 gives 117. The
        // value was asked for before any piece, so it is right even in rows that end in a refusal.
        EXPECT_EQ(run.final_length, c.modulus - 11u);
        if (!c.error.empty()) {
            EXPECT_TRUE(log.contains(spdlog::level::err, c.error));
        }
        // Only the row that reaches the HSM has output. The items compared above already show
        // whether there should be any.
        if (run.output) {
            EXPECT_EQ(*run.output, bytes(20));
        }
    }
}

TEST_F(RsaPkcsRecoverTest, VerifyRecoverAnswers) {
    // With a modulus of 256 the longest message is 245 bytes, so 245 passes and 246 is an internal
    // error. The unreadable answer announces 0x0010 = 16 bytes but brings only two. Refusals over
    // the data or the key leave the HSM's error count alone, and so does the dropped connection.
    const struct {
        const char* what;
        ScriptedIo::Step step;
        std::string shape;
        std::size_t counted = 0;  // error timestamps added to the HSM
        std::string error = {};
    } cases[] = {
        {"recovered, as long as the padding allows", ScriptedIo::reply(pkcs_answer(bytes(245))), "ok"},
        {"longer than the padding allows", ScriptedIo::reply(pkcs_answer(bytes(246))), "Provider/InternalError", 1},
        // An internal error counts as what it holds counts.
        {"an unreadable answer", ScriptedIo::reply(answer(0, {0x00, 0x10, 1, 2})), "Provider/InternalError", 1},
        {"invalid input", ScriptedIo::reply(answer(129)), "Data/DataInvalid", 0,
         "Rsa Pkcs VerifyRecover operation received firmware error: "},
        {"the signature does not verify", ScriptedIo::reply(answer(239)), "Provider/InternalError", 1,
         "Rsa Pkcs VerifyRecover operation received firmware error: "},
        {"invalid length", ScriptedIo::reply(answer(183)), "Data/DataLenRange"},
        {"key not permitted", ScriptedIo::reply(answer(281)), "KeyUsage/KeyFunctionNotPermitted"},
        {"the connection dropped", ScriptedIo::fail(fixtures::dropped()), "Device/Disconnected", 0,
         "HSM is disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({c.step});
        // The buffer is filled by hand to call the request directly, without a stream or a probe.
        // The single scripted step is therefore the answer to the final request.
        auto pending = make_pending_buffer();
        pending->bytes = bytes(256);
        LogCapture log;
        // Errors from earlier rows remain on the HSM, so only the difference across this one call
        // is compared.
        const std::size_t errors_before = fx_.errors_on("hsm-a");
        auto got = fx_.run(rsa_pkcs_verify_recover_request(session_->internal(), key(), pending, 256, recover_io(io_)));
        EXPECT_EQ(got ? "ok" : shape_of(got.error()), c.shape);
        EXPECT_EQ(fx_.errors_on("hsm-a") - errors_before, c.counted);
        if (!c.error.empty()) {
            EXPECT_TRUE(log.contains(spdlog::level::err, c.error));
        }
        if (got) {
            // The answer comes back in a secret holder, so the bytes are copied out for the
            // comparison. Only the 245-byte row gets this far, which is why the length can be
            // fixed.
            const auto slice = got->as_slice();
            EXPECT_EQ(StreamBytes(slice.begin(), slice.end()), bytes(245));
        }
        EXPECT_EQ(pending->bytes, bytes(256)) << "the request leaves the buffer as it was";
    }
}

// Only a throttled answer is sent again, and always on the connection chosen for the send.
TEST_F(RsaPkcsRecoverTest, VerifyRecoverRetriesOnlyThrottledAnswers) {
    // Three sends and two warnings in the second row mean two retries: a warning is written before
    // each wait and none after the last attempt. The two transport failures are sent once, since
    // the script records a send even when it ends in an error.
    const struct {
        const char* what;
        std::vector<ScriptedIo::Step> script;
        std::string shape;
        std::size_t sends;
        std::size_t hl001;
        bool exhausted;
    } cases[] = {
        {"throttled once", {ScriptedIo::reply(answer(kThrottledStatus)), ScriptedIo::reply(pkcs_answer(bytes(3)))}, "ok",
         2, 1, false},
        {"throttled to the end", {ScriptedIo::reply(answer(kThrottledStatus))}, "Device/Throttled", 3, 2, true},
        {"a dropped connection is not sent again", {ScriptedIo::fail(fixtures::dropped())}, "Device/Disconnected", 1, 0,
         false},
        {"nor a garbled answer", {ScriptedIo::fail(fixtures::garbled())}, "Provider/InternalError", 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script(c.script);
        auto pending = make_pending_buffer();
        pending->bytes = bytes(256);
        LogCapture log;
        auto got = fx_.run(rsa_pkcs_verify_recover_request(session_->internal(), key(), pending, 256, recover_io(io_)));
        EXPECT_EQ(got ? "ok" : shape_of(got.error()), c.shape);
        EXPECT_EQ(sends(), c.sends);
        // The fixture has a second HSM, so a retry that chose its connection afresh could show up
        // here with another address.
        for (const auto& to : io_.sent_to()) EXPECT_EQ(to, "hsm-a:1792");
        EXPECT_EQ(log.count(spdlog::level::warn, "HL001: Throttling request and waiting"), c.hl001);
        // The closing warning belongs to running out of retries alone. A throttling that clears,
        // or a failure that is not retried, must not produce it.
        EXPECT_EQ(log.contains(spdlog::level::warn, "due to Throttled on hsm-a:1792. Will not retry further."),
                  c.exhausted);
    }
}

// The connection is re-established between the set-up and the end of the input: the
// request goes out with the session handle the connection has now.
TEST_F(RsaPkcsRecoverTest, VerifyRecoverTakesTheSessionHandleWhenItSends) {
    // The set-up consumes the first answer, and the second waits until the input ends. The
    // reconnect below happens between the two.
    io_.script({ScriptedIo::reply(probe_answer(256)), ScriptedIo::reply(pkcs_answer(bytes(4)))});
    auto streams = fx_.run(verify_recover(session_, key(), recover_io(io_)));
    ASSERT_TRUE(streams.has_value());
    ASSERT_EQ(sends(), 1u);
    // The handle of the first connection, recorded so that the change to 0x5B after the reconnect
    // can be seen.
    EXPECT_EQ(io_.requests()[0].session_handle(), 0x3Au);

    // The node id stays 5, so this is the same HSM coming back. Only the session handle is new.
    connection::testing::FakeRecordShape renewed;
    renewed.node_id = 5;
    renewed.crypto_handle = 0x5B;
    fx_.fx.backend->shape("hsm-a", renewed);
    ASSERT_TRUE(fx_.run(connection::reconnect(fx_.member("hsm-a"))).has_value());

    // The streams were opened before the reconnect. Had the set-up stored the handle, the request
    // built from this signature would still carry 0x3A.
    std::vector<StreamBytes> signature{bytes(256)};
    auto run = fx_.run(drive(std::move(streams), std::move(signature)));
    EXPECT_EQ(run.items, (std::vector<std::string>{"ok", "out"}));
    ASSERT_EQ(sends(), 2u);
    EXPECT_EQ(io_.requests()[1].session_handle(), 0x5Bu);
}

TEST_F(RsaPkcsRecoverTest, VerifyRecoverSetUp) {
    // The final length is the modulus less 11: 384 gives 373, and 11 gives 0, which is still
    // accepted. With 10 there is no room for the padding and the set-up fails. Without validation
    // nothing is asked of the HSM and 512 is assumed, giving 501.
    const struct {
        const char* what;
        bool at_init;
        std::vector<ScriptedIo::Step> script;
        std::string setup;
        std::optional<std::size_t> final_length;
        std::size_t sends;
        std::string error = {};
    } cases[] = {
        {"the probe names the modulus", true, {ScriptedIo::reply(probe_answer(384))}, "ok", 373, 1},
        {"the smallest modulus there is room in", true, {ScriptedIo::reply(probe_answer(11))}, "ok", 0, 1},
        {"a modulus too small", true, {ScriptedIo::reply(probe_answer(10))}, "Data/DataLenRange", std::nullopt, 1},
        {"the key may not verify", true, {ScriptedIo::reply(answer(281))}, "KeyUsage/KeyFunctionNotPermitted",
         std::nullopt, 1, "Rsa pkcs operation received firmware error: "},
        {"a plain success proves nothing", true, {ScriptedIo::reply(answer(0))}, "Provider/InternalError", std::nullopt,
         1},
        {"the connection dropped", true, {ScriptedIo::fail(fixtures::dropped())}, "Device/Disconnected", std::nullopt, 1,
         "Received hsm connection error for Rsa Pkcs operation. Error: "},
        {"throttled to the end", true, {ScriptedIo::reply(answer(kThrottledStatus))}, "Device/Throttled", std::nullopt,
         3},
        {"not checked: 512 and no probe", false, {}, "ok", 501, 0},
    };
    // A separate fixture, because validation at set-up is switched off through the cluster
    // configuration and the other rows need it on.
    SessionFixture unchecked{{"hsm-a", "hsm-b"},
                             [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; },
                             {5, 7}};
    auto unchecked_session = unchecked.session_with(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row without a script still gets an answer and still calls script(). This clears the
        // requests of the row before, so the expected count of 0 shows that no probe went out.
        io_.script(c.script.empty() ? std::vector<ScriptedIo::Step>{ScriptedIo::reply(answer(0))} : c.script);
        LogCapture log;
        StreamRun run;
        if (c.at_init) {
            auto streams = fx_.run(verify_recover(session_, key(), recover_io(io_)));
            // No pieces are given, so the stream ends with an empty signature. The request builder
            // refuses that length, and the sends counted below are those of the probe alone: one,
            // or three when it is throttled to the end.
            run = fx_.run(drive(std::move(streams), {}));
        } else {
            // The key must be tied to a member of the same fixture as the session. Opening and
            // driving the streams also stay with that fixture.
            auto k = create_ephemeral_key(0x1234, unchecked.member("hsm-a"), std::nullopt);
            auto streams = unchecked.run(verify_recover(unchecked_session, k, recover_io(io_)));
            run = unchecked.run(drive(std::move(streams), {}));
        }
        EXPECT_EQ(run.setup, c.setup);
        EXPECT_EQ(run.final_length, c.final_length);
        // An empty signature is refused before it is sent.
        EXPECT_EQ(sends(), c.sends);
        if (!c.error.empty()) {
            EXPECT_TRUE(log.contains(spdlog::level::err, c.error));
        }
        // The line is expected in the unchecked row as well, where the size is the assumed 512 and
        // not one read from the HSM.
        if (run.setup == "ok") {
            EXPECT_TRUE(log.contains(spdlog::level::trace, "Successfully retrieved the modulus size for VerifyRecover operation."));
        }
    }
}

// ---------------------------------------------------------------- sign-recover

TEST_F(RsaPkcsRecoverTest, TheSignatureIsTheModulusLength) {
    // With a checked modulus, a shorter signature is padded in front: 254 bytes get two zeros to
    // make 256. Unchecked, the modulus is only an assumption, so 256 bytes against 512 are
    // returned as they are. In both cases a signature longer than the modulus is an error.
    const struct {
        const char* what;
        std::size_t length;
        std::size_t modulus;
        bool checked;
        std::string shape;
        std::size_t out_length;
    } cases[] = {
        {"as long as the modulus", 256, 256, true, "ok", 256},
        {"a leading zero left out", 254, 256, true, "ok", 256},
        {"longer than the modulus", 257, 256, true, "Provider/InternalError", 0},
        {"modulus not checked: only the bound", 256, 512, false, "ok", 256},
        {"modulus not checked, longer", 513, 512, false, "Provider/InternalError", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto signature = bytes(c.length, 0x80);
        auto got = fit_signature_to_modulus(signature, c.modulus, c.checked);
        EXPECT_EQ(got ? "ok" : shape_of(got.error()), c.shape);
        if (!got) continue;
        ASSERT_EQ(got->size(), c.out_length);
        // For the 254-byte signature this is 2, and the two checks below cover the zeros in front
        // and the unchanged signature behind them. When nothing is padded it is 0 and the first
        // check compares empty ranges.
        const std::size_t pad = c.out_length - c.length;
        EXPECT_EQ(StreamBytes(got->begin(), got->begin() + static_cast<std::ptrdiff_t>(pad)), StreamBytes(pad, 0));
        EXPECT_EQ(StreamBytes(got->begin() + static_cast<std::ptrdiff_t>(pad), got->end()), signature);
    }
}

TEST_F(RsaPkcsRecoverTest, SignRecoverRequestAnswers) {
    // The request is called directly, without the stream's 245-byte limit, so 65536 bytes can
    // reach the request builder. It refuses them and nothing is sent. Empty data is allowed here,
    // unlike an empty signature in verify-recover.
    const struct {
        const char* what;
        std::size_t data_length;
        ScriptedIo::Step step;
        std::string shape;
        std::size_t sends;
        std::size_t counted = 0;
        std::string error = {};
    } cases[] = {
        {"signed", 245, ScriptedIo::reply(pkcs_answer(bytes(256))), "ok", 1},
        {"empty data is sent", 0, ScriptedIo::reply(pkcs_answer(bytes(256))), "ok", 1},
        {"a signature longer than the modulus", 10, ScriptedIo::reply(pkcs_answer(bytes(257))), "Provider/InternalError",
         1, 1},
        {"invalid length", 10, ScriptedIo::reply(answer(183)), "Data/DataLenRange", 1, 0,
         "Rsa pkcs SignRecover operation received firmware error: "},
        {"the key may not sign", 10, ScriptedIo::reply(answer(281)), "KeyUsage/KeyFunctionNotPermitted", 1},
        {"data the command cannot carry", 65536, ScriptedIo::reply(pkcs_answer(bytes(256))), "Data/DataLenRange", 0, 0,
         "Failed to create RSA sign request: Data buffer too large for Rsa Pkcs sign request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({c.step});
        auto pending = make_pending_buffer();
        pending->bytes = bytes(c.data_length);
        LogCapture log;
        const std::size_t errors_before = fx_.errors_on("hsm-a");
        // The modulus is given as 256 and as checked, so the answer of 257 bytes is refused, and
        // that failure is counted against the HSM. The scripted signatures of 256 bytes need no
        // padding.
        auto got = fx_.run(rsa_pkcs_sign_recover_request(session_->internal(), key(), pending, 256, true, io_.io()));
        EXPECT_EQ(got ? "ok" : shape_of(got.error()), c.shape);
        EXPECT_EQ(sends(), c.sends);
        EXPECT_EQ(fx_.errors_on("hsm-a") - errors_before, c.counted);
        if (!c.error.empty()) {
            EXPECT_TRUE(log.contains(spdlog::level::err, c.error));
        }
        if (got) {
            EXPECT_EQ(*got, bytes(256));
        }
        // A throttled attempt may be built again from this buffer, so sending must not empty it.
        EXPECT_EQ(pending->bytes.size(), c.data_length) << "the request leaves the buffer as it was";
    }
}

// The key check names the modulus; the data must leave room for the padding, and the first
// refusal is the stream's result without a signature being asked for.
TEST_F(RsaPkcsRecoverTest, SignRecoverStreams) {
    // The room for data is the modulus less 11: 100 + 145 = 245 just fits, while 246 does not. A
    // modulus of 11 opens the stream but leaves no room, so a single byte is refused. One of 10
    // fails the set-up, with an internal error here and not the DataLenRange that verify-recover
    // gives.
    const struct {
        const char* what;
        bool at_init;
        marshaling::HsmResponse probe;
        std::vector<std::size_t> pieces;
        std::string setup;
        std::vector<std::string> items;
        // Rows that were refused stop at 1, which is the key check. In the unchecked row the 1 is
        // the signing request itself.
        std::size_t sends;  // the key check included
        std::optional<std::size_t> final_length;
    } cases[] = {
        {"data in two pieces", true, probe_answer(256), {100, 145}, "ok", {"ok", "ok", "out"}, 2, 256},
        {"no data: an empty request is sent", true, probe_answer(256), {}, "ok", {"out"}, 2, 256},
        {"data too long is refused before sending", true, probe_answer(256), {246}, "ok",
         {"Data/DataLenRange", "Data/DataLenRange"}, 1, 256},
        {"a refused piece refuses the rest", true, probe_answer(256), {200, 100, 1}, "ok",
         {"ok", "Data/DataLenRange", "Data/DataLenRange", "Data/DataLenRange"}, 1, 256},
        {"the smallest modulus leaves no room", true, probe_answer(11), {1}, "ok",
         {"Data/DataLenRange", "Data/DataLenRange"}, 1, 11},
        {"a modulus too small", true, probe_answer(10), {1}, "Provider/InternalError", {}, 1, std::nullopt},
        {"the key may not sign", true, answer(281), {1}, "KeyUsage/KeyFunctionNotPermitted", {}, 1, std::nullopt},
        {"not checked: 512 and no probe", false, probe_answer(256), {501}, "ok", {"ok", "out"}, 1, 512},
    };
    SessionFixture unchecked{{"hsm-a", "hsm-b"},
                             [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; },
                             {5, 7}};
    auto unchecked_session = unchecked.session_with(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.at_init) {
            // The answers are consumed in order. With validation off there is no probe, so a probe
            // answer placed first would be taken for the signature.
            io_.script({ScriptedIo::reply(c.probe), ScriptedIo::reply(pkcs_answer(bytes(256)))});
        } else {
            io_.script({ScriptedIo::reply(pkcs_answer(bytes(256)))});
        }
        LogCapture log;
        std::vector<StreamBytes> pieces;
        for (std::size_t n : c.pieces) pieces.push_back(bytes(n));
        StreamRun run;
        if (c.at_init) {
            run = fx_.run(sign_stream(session_, key(), std::move(pieces), io_.io()));
        } else {
            auto k = create_ephemeral_key(0x1234, unchecked.member("hsm-a"), std::nullopt);
            // The modulus is assumed to be 512, which allows 501 bytes of data. The 256-byte
            // signature scripted above is then returned without padding, as the real modulus is
            // not known.
            run = unchecked.run(sign_stream(unchecked_session, k, std::move(pieces), io_.io()));
        }
        EXPECT_EQ(run.setup, c.setup);
        EXPECT_EQ(run.items, c.items);
        EXPECT_EQ(sends(), c.sends);
        // For sign-recover the final length is the modulus itself: 256 for a checked key, 11 for
        // the smallest one and 512 for the assumed size. A failed set-up has no value.
        EXPECT_EQ(run.final_length, c.final_length);
        if (run.output) {
            EXPECT_EQ(*run.output, bytes(256));
        }
        if (run.setup == "ok") {
            EXPECT_TRUE(log.contains(spdlog::level::trace, "Successfully retrieved the modulus size for SignRecover operation."));
        }
    }
}

// The streams table keeps only the shape of a set-up error. This test opens the stream directly to
// compare the text too, which must name the size that was refused.
TEST_F(RsaPkcsRecoverTest, SignRecoverRefusesAModulusTooSmallToPad) {
    io_.script({ScriptedIo::reply(probe_answer(10))});
    auto streams = fx_.run(sign_recover(session_, key(), io_.io()));
    ASSERT_FALSE(streams.has_value());
    EXPECT_EQ(shape_of(streams.error()), "Provider/InternalError");
    EXPECT_EQ(streams.error().display(), "Modulus length too small for the Rsa pkcs operation: 10.");
}

// A retried attempt builds its request anew from the same buffered bytes.
TEST_F(RsaPkcsRecoverTest, SignRecoverRetryBuildsTheSameRequest) {
    // One retry is allowed, which is just enough to get from the throttled answer to the
    // signature. The retry comes from the session's strategy and not from the call.
    auto session = fx_.session_with(std::make_unique<fixtures::FixedRetry>(1));
    io_.script({ScriptedIo::reply(answer(kThrottledStatus)), ScriptedIo::reply(pkcs_answer(bytes(256)))});
    auto pending = make_pending_buffer();
    pending->bytes = bytes(40);
    auto got = fx_.run(rsa_pkcs_sign_recover_request(session->internal(), key(), pending, 256, true, io_.io()));
    ASSERT_TRUE(got.has_value());
    const auto requests = io_.requests();
    // Checked with an assertion that stops the test, since both entries are indexed below.
    ASSERT_EQ(requests.size(), 2u);
    const auto first = requests[0].payload();
    const auto second = requests[1].payload();
    // Equal payloads show that the first attempt did not use up or change the buffered bytes. If
    // it had moved them out, the second request would have been built from an empty buffer and
    // signed different data.
    EXPECT_EQ(StreamBytes(first.begin(), first.end()), StreamBytes(second.begin(), second.end()));
}

}  // namespace rsa_pkcs_recover_test
}  // namespace velmora::session
