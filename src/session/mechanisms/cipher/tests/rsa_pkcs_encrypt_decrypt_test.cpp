// RSA PKCS#1 v1.5 encryption and decryption over scripted HSM answers: what each answer
// becomes in both directions (one uniform error for a decryption the ciphertext may have
// failed, with one log line that names no cause; other refusals keep their class), the length rules on both sides of the HSM,
// the pieces of a stream and its answers, and the key check at set-up.

#include "session/mechanisms/cipher/rsa_pkcs_encrypt_decrypt.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/rsa_commands.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace rsa_pkcs_encrypt_decrypt_test {

using boost::asio::awaitable;
using fixtures::bytes;
using fixtures::output_answer;
using fixtures::probe_answer;
using fixtures::error_lines;
using fixtures::answer;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using test_support::LogCapture;

// Runs the two final steps, the piece check and the whole streams against answers scripted in a
// ScriptedIo, then compares results, recorded requests and log lines with tables of expected
// values. Results are compared as short texts from shape_of, so one string column can hold success
// and different error classes. A test scripts its answers first, opens a LogCapture, runs the
// coroutine through the session fixture, and then reads requests and lines. The final-step helpers
// bypass the stream; drive feeds a complete stream and collects its answers into a StreamRun.
// Tests that need other cluster options build their own fixture instead of using the shared one.
constexpr std::uint64_t kHandle = 0x21234;  // a session key: no availability refresh
const std::string kDecryptFirmwareLine = "Rsa pkcs decrypt operation received firmware error: ";
const std::string kEncryptFirmwareLine = "Rsa pkcs encrypt operation received firmware error: ";

// The text is the class and kind joined by a slash, as in "Data/DataInvalid". A whole expected can
// be passed too: a length of 501 comes back as "ok:501", while an error reads as it would alone.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(e);
}

// What a stream came to: its set-up, an answer per piece and the final one ("ok" or the
// error's shape), and the output.
struct StreamRun {
    // Keeps "ok" unless drive finds that the set-up failed; in that case the other two fields stay
    // empty.
    std::string setup = "ok";
    std::vector<std::string> answers;
    // Filled just when an answer was "ok:out", so an empty optional tells a stream without output
    // from one whose output has no bytes.
    std::optional<StreamBytes> output;
};

// Decryption yields a SecretVec and encryption plain StreamBytes. The branch is picked at compile
// time because as_slice has to exist just for the first type; both come out as StreamBytes that
// tests can compare.
template <class Out>
StreamBytes plain_bytes(const Out& out) {
    if constexpr (std::is_same_v<Out, secret_alloc::SecretVec>) {
        return StreamBytes(out.as_slice().begin(), out.as_slice().end());
    } else {
        return out;
    }
}

template <class Out>
awaitable<StreamRun> drive(std::expected<RsaPkcsCipherStreams<Out>, RsaPkcsCipherSetupError> streams,
                           std::vector<StreamBytes> pieces, bool drop_receiver) {
    // A failed set-up returns at once: there is no sender to feed and no receiver to read.
    StreamRun run;
    if (!streams) {
        run.setup = shape_of(streams.error());
        co_return run;
    }
    // Closed before the first piece goes out, so the stream has no reader from its very beginning.
    if (drop_receiver) streams->result_receiver.close();
    // All pieces are queued before an answer is read. The result of send is dropped because cases
    // judge a stream by its answers. The block after the loop moves the sender into a local that
    // dies there, which marks the end of the message; while the sender lived, the stream could
    // still expect more pieces and the receive loop below could wait without end.
    for (auto& piece : pieces) (void)streams->data_sender.send(std::move(piece));
    { auto ended = std::move(streams->data_sender); }
    // With the receiver closed there is nothing to collect, so the run goes back with setup "ok"
    // and no answers. The stream's own work may still be going on at this point.
    if (drop_receiver) co_return run;
    // Three layers are peeled off: an empty item ends the loop, an error inside it is a refusal,
    // and a value without content acknowledges a piece. A value with content is the output,
    // reached by the third dereference.
    while (auto item = co_await streams->result_receiver.recv()) {
        if (!*item) {
            run.answers.push_back(shape_of(item->error()));
        } else if (!(**item).has_value()) {
            run.answers.push_back("ok");
        } else {
            run.answers.push_back("ok:out");
            run.output = plain_bytes(***item);
        }
    }
    co_return run;
}

// The session, key and pieces are held by value in the coroutine frame, but io is a reference and
// must outlive the run. Callers pass it in the same expression that runs the coroutine.
awaitable<StreamRun> decrypt_stream(std::shared_ptr<BreltonSession> s, HsmKey key, std::vector<StreamBytes> pieces,
                                    const DriverIo& io, bool drop_receiver = false) {
    auto streams = co_await rsa_pkcs_decrypt(s, key, io);
    co_return co_await drive(std::move(streams), std::move(pieces), drop_receiver);
}

awaitable<StreamRun> encrypt_stream(std::shared_ptr<BreltonSession> s, HsmKey key, std::vector<StreamBytes> pieces,
                                    const DriverIo& io) {
    auto streams = co_await rsa_pkcs_encrypt(s, key, io);
    co_return co_await drive(std::move(streams), std::move(pieces), false);
}

// Holds the two-member fixture, the scripted HSM and a session without a retry policy, which the
// tests below share. Googletest builds a new instance per test, so counters and scripts carry over
// between the cases of one table but not between tests.
class RsaPkcsCipherTest : public ::testing::Test {
protected:
    HsmKey key() { return create_ephemeral_key(kHandle, fx_.member("hsm-a"), std::nullopt); }

    // Puts the message straight into the pending buffer and calls the final step. No piece check
    // runs, so lengths that a stream would refuse early, such as 65536 bytes, can reach the
    // request builder.
    std::expected<secret_alloc::SecretVec, RsaPkcsCipherError> decrypt_final(StreamBytes message, RsaPkcsModulus modulus) {
        auto pending = make_pending_buffer();
        pending->bytes = std::move(message);
        return fx_.run(rsa_pkcs_decrypt_final(session_, key(), pending, modulus, io_.io()));
    }
    std::expected<StreamBytes, RsaPkcsCipherError> encrypt_final(StreamBytes message, RsaPkcsModulus modulus) {
        auto pending = make_pending_buffer();
        pending->bytes = std::move(message);
        return fx_.run(rsa_pkcs_encrypt_final(session_, key(), pending, modulus, io_.io()));
    }
    // The codec's request for the message on the session of hsm-a.
    StreamBytes codec_payload(bool decrypt, const StreamBytes& message, std::size_t output_size) {
        const auto session_handle = fx_.member("hsm-a")->get_session_handle();
        // EXPECT_TRUE records a failure but does not stop, and ASSERT_TRUE cannot be used in a
        // function that returns a value. The return below keeps the empty handle from being
        // dereferenced.
        EXPECT_TRUE(session_handle.has_value());
        if (!session_handle) return {};
        if (decrypt) {
            auto built = codec::create_rsa_pkcs_decrypt_request(*session_handle, kHandle, message, output_size);
            EXPECT_TRUE(built.has_value());
            return built ? StreamBytes(built->payload().begin(), built->payload().end()) : StreamBytes{};
        }
        auto built = codec::create_rsa_pkcs_encrypt_request(*session_handle, kHandle, message, output_size);
        EXPECT_TRUE(built.has_value());
        return built ? StreamBytes(built->payload().begin(), built->payload().end()) : StreamBytes{};
    }
    // Copies the payloads in the order the requests were recorded, so two sends can be compared
    // byte by byte after the script has ended.
    std::vector<StreamBytes> sent_payloads() const {
        std::vector<StreamBytes> out;
        for (const auto& r : io_.requests()) out.emplace_back(r.payload().begin(), r.payload().end());
        return out;
    }

    // Must stay declared before session_, whose initializer calls fx_; members are initialized in
    // declaration order.
    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    ScriptedIo io_;
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
};

// Every refusal the ciphertext may have caused is the one uniform error; its line is the
// same whatever the HSM said.
TEST_F(RsaPkcsCipherTest, DecryptAnswers) {
    // The flag says that the length came from the key check. A modulus of 256 bytes leaves 256 -
    // 11 = 245 for the plaintext, which is why an answer of 245 bytes passes and one of 246 is
    // refused.
    const RsaPkcsModulus modulus{256, true};
    const std::string uniform_line =
        kDecryptFirmwareLine + core::DataError(core::DataErrorKind::DataInvalid).display();
    // An answer with status 0 can still end in the uniform error, when its output is too long or
    // cannot be read. Such failures must look the same as refusals by the HSM, in the returned
    // error and in the log.
    const struct {
        const char* what;
        marshaling::HsmResponse response;
        std::string shape;
        std::string line;  // the one ERROR line; empty: none
        // How far the error count of hsm-a must rise in this case. The uniform failures leave it
        // at 0, so a bad ciphertext does not count against the HSM.
        std::size_t charged = 0;
    } cases[] = {
        {"plaintext of modulus less 11", output_answer(bytes(245)), "ok", ""},
        {"plaintext of one byte more", output_answer(bytes(246)), "Data/DataInvalid", uniform_line},
        {"length beyond the answer", answer(0, {0x00, 0x10, 0x01}), "Data/DataInvalid", uniform_line},
        {"no length at all", answer(0, {0x01}), "Data/DataInvalid", uniform_line},
        {"invalid length", answer(183, {0x00, 0xF5}), "Data/DataInvalid", uniform_line},
        {"invalid input data", answer(129), "Data/DataInvalid", uniform_line},
        {"invalid input data, other code", answer(173), "Data/DataInvalid", uniform_line},
        {"function failed", answer(192), "Data/DataInvalid", uniform_line},
        // Refusals no ciphertext causes keep their class and count against the HSM as theirs.
        {"bad arguments", answer(130), "Provider/InternalError",
         kDecryptFirmwareLine + core::map_firmware_error(130).error().display()},
        {"internal error", answer(131), "Provider/InternalError",
         kDecryptFirmwareLine + core::map_firmware_error(131).error().display(), 1},
        {"throttled, no retries", answer(187), "Device/Throttled",
         kDecryptFirmwareLine + core::FirmwareError(core::FirmwareErrorKind::Throttled).display(), 1},
        {"not permitted", answer(281), "KeyUsage/KeyFunctionNotPermitted",
         kDecryptFirmwareLine + core::FirmwareError(core::FirmwareErrorKind::KeyNotPermitted).display()},
        {"device failure", answer(152), "Device/DeviceError", kDecryptFirmwareLine, 1},
        {"not logged in", answer(160), "Authentication/UserNotLoggedIn", kDecryptFirmwareLine},
        {"invalid object", answer(168), "KeyUsage/KeyHandleInvalid", kDecryptFirmwareLine},
        {"key not found", answer(198), "KeyUsage/KeyHandleInvalid", kDecryptFirmwareLine},
        {"key size", answer(177), "KeyUsage/KeySizeRange", kDecryptFirmwareLine},
        {"key type", answer(280), "KeyUsage/KeyTypeInconsistent", kDecryptFirmwareLine},
    };
    // Gathers the complete line lists of the uniform failures. Equal lists collapse in the set, so
    // one differing character in any of them would show up as a second element.
    std::set<std::vector<std::string>> uniform_logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Scripting also starts the record of requests afresh: the check below expects exactly 1
        // in each round of the loop.
        io_.script({ScriptedIo::reply(c.response)});
        // The count keeps growing over the cases because they share one fixture, so the rise is
        // measured and not the total.
        const auto before = fx_.errors_on("hsm-a");
        LogCapture log;
        auto plain = decrypt_final(bytes(256), modulus);
        EXPECT_EQ(plain ? "ok" : shape_of(plain.error()), c.shape);
        EXPECT_EQ(io_.requests().size(), 1U);
        EXPECT_EQ(fx_.errors_on("hsm-a") - before, c.charged);
        const auto lines = error_lines(log);
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // Has to be an ASSERT, since front() on an empty vector is undefined. A failure here
            // ends the test and skips the remaining cases.
            ASSERT_EQ(lines.size(), 1U);
            // A prefix match, because some rows give just the beginning of the line and leave the
            // text after it open.
            EXPECT_TRUE(lines.front().starts_with(c.line)) << lines.front();
        }
        if (c.line == uniform_line) {
            // The prefix match above would accept a cause appended to the line. For the uniform
            // error nothing may follow, so the complete line is compared.
            EXPECT_EQ(lines.front(), uniform_line);
            uniform_logs.insert(lines);
        }
        if (plain) {
            EXPECT_EQ(StreamBytes(plain->as_slice().begin(), plain->as_slice().end()), bytes(245));
        }
    }
    // Exactly one also demands that at least one uniform case ran; an empty set would fail too.
    EXPECT_EQ(uniform_logs.size(), 1U) << "every uniform failure logs the same";
}

TEST_F(RsaPkcsCipherTest, EncryptAnswers) {
    // With a reported modulus, a shorter ciphertext is filled with zeros on the left: 255 bytes
    // become 256 with one zero in front, 254 with two. Without one, 512 is just an upper limit, so
    // 255 bytes stay 255 and 513 are refused. Unlike decryption, refusals such as 129 and 192 keep
    // separate shapes here.
    const struct {
        const char* what;
        marshaling::HsmResponse response;
        RsaPkcsModulus modulus;
        std::string shape;
        StreamBytes output;
        // Errors found in an answer of status 0, such as 257 bytes or an unreadable output, are
        // returned without an ERROR line; refusals by the HSM log one.
        std::string line;  // the start of the one ERROR line; empty: none
    } cases[] = {
        {"modulus length", output_answer(bytes(256)), {256, true}, "ok", bytes(256), ""},
        {"leading zero dropped", output_answer(bytes(255)), {256, true}, "ok",
         [] { auto out = bytes(255); out.insert(out.begin(), 0); return out; }(), ""},
        {"two leading zeros dropped", output_answer(bytes(254)), {256, true}, "ok",
         [] { auto out = bytes(254); out.insert(out.begin(), 2, 0); return out; }(), ""},
        {"longer than the modulus", output_answer(bytes(257)), {256, true}, "Provider/InternalError", {}, ""},
        {"no reported modulus: as it came", output_answer(bytes(255)), {512, false}, "ok", bytes(255), ""},
        {"no reported modulus: above the ceiling", output_answer(bytes(513)), {512, false}, "Provider/InternalError",
         {}, ""},
        {"unreadable", answer(0, {0x01, 0x00, 0x01}), {256, true}, "Provider/InternalError", {}, ""},
        {"invalid length", answer(183, {0x01, 0x00}), {256, true}, "Data/DataLenRange", {}, kEncryptFirmwareLine},
        {"invalid input data", answer(129), {256, true}, "Data/DataInvalid", {}, kEncryptFirmwareLine},
        {"function failed", answer(192), {256, true}, "Provider/FunctionFailed", {}, kEncryptFirmwareLine},
        {"bad arguments", answer(130), {256, true}, "Provider/InternalError", {},
         kEncryptFirmwareLine + "Invalid arguments were passed"},
        {"not permitted", answer(281), {256, true}, "KeyUsage/KeyFunctionNotPermitted", {}, kEncryptFirmwareLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::reply(c.response)});
        LogCapture log;
        auto ciphertext = encrypt_final(bytes(100), c.modulus);
        EXPECT_EQ(ciphertext ? "ok" : shape_of(ciphertext.error()), c.shape);
        if (ciphertext) {
            EXPECT_EQ(*ciphertext, c.output);
        }
        const auto lines = error_lines(log);
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_TRUE(lines.front().starts_with(c.line)) << lines.front();
        }
    }
    // The table compares just the shape, which several causes share. This checks the text too,
    // which has to name both lengths, 257 and 256.
    io_.script({ScriptedIo::reply(output_answer(bytes(257)))});
    auto too_long = encrypt_final(bytes(100), {256, true});
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().display(), "Ciphertext of 257 bytes is longer than the modulus length 256.");
}

TEST_F(RsaPkcsCipherTest, WhatIsSentAndWhatIsNot) {
    // Sorts refusals by where they happen. An empty message is refused for decryption without a
    // log line but sent for encryption, while the length of 65536 fails in building the request
    // and logs that.
    const struct {
        const char* what;
        bool decrypt;
        std::size_t message;
        std::size_t modulus;
        std::string shape;
        bool sent;
        std::vector<std::string> lines;  // the starts of the ERROR lines
    } cases[] = {
        {"decrypt", true, 256, 256, "ok", true, {}},
        {"decrypt nothing", true, 0, 256, "Data/DataLenRange", false, {}},
        {"encrypt nothing", false, 0, 256, "ok", true, {}},
        // The vendor builder refuses so short a ciphertext.
        {"16-byte ciphertext", true, 16, 128, "Provider/InternalError", false,
         {"ark1_api_sys call failed with response code: ", "HsmRequestFfiError: FfiUnhandledRc("}},
        {"65536 bytes", true, 65536, 512, "Data/DataLenRange", false, {"Failed to create RSA decrypt request: "}},
        {"65536 bytes to encrypt", false, 65536, 512, "Data/DataLenRange", false,
         {"Failed to create RSA encrypt request: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The scripted answer would succeed if it were reached, for example 256 - 11 = 245 bytes
        // for a decryption. A refusal in these cases therefore comes from before the HSM.
        const StreamBytes answer_bytes = c.decrypt ? bytes(c.modulus - 11) : bytes(c.modulus);
        io_.script({ScriptedIo::reply(output_answer(answer_bytes))});
        LogCapture log;
        const RsaPkcsModulus modulus{c.modulus, true};
        std::string shape;
        if (c.decrypt) {
            auto out = decrypt_final(bytes(c.message), modulus);
            shape = out ? "ok" : shape_of(out.error());
        } else {
            auto out = encrypt_final(bytes(c.message), modulus);
            shape = out ? "ok" : shape_of(out.error());
        }
        EXPECT_EQ(shape, c.shape);
        if (c.sent) {
            // Comparing with a one-element list checks the number of requests and their content
            // together. The expected payload is built with the modulus length as output size, so a
            // different size in the request would show.
            EXPECT_EQ(sent_payloads(), std::vector<StreamBytes>{codec_payload(c.decrypt, bytes(c.message), c.modulus)});
        } else {
            EXPECT_TRUE(io_.requests().empty());
        }
        const auto lines = error_lines(log);
        // The counts must match before the loop, which indexes both lists by the size of the
        // first.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    }
}

TEST_F(RsaPkcsCipherTest, ARetrySendsTheSameMessageAgain) {
    // Needs its own session with a retry policy, since the shared one has none. The first attempt
    // ends in a dropped connection and the second gets the 245-byte plaintext.
    auto s = fx_.session_with(std::make_unique<fixtures::FixedRetry>(2));
    io_.script({ScriptedIo::fail(fixtures::dropped()), ScriptedIo::reply(output_answer(bytes(245)))});
    auto pending = make_pending_buffer();
    pending->bytes = bytes(256);
    auto plain = fx_.run(rsa_pkcs_decrypt_final(s, key(), pending, {256, true}, io_.io()));
    ASSERT_TRUE(plain.has_value());
    const auto sent = sent_payloads();
    ASSERT_EQ(sent.size(), 2U);
    // The buffer is emptied when the message is taken, so the second attempt cannot read it from
    // there again. Equal payloads show that the message was kept for the retry.
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_TRUE(pending->bytes.empty()) << "the message was taken once";
}

TEST_F(RsaPkcsCipherTest, APieceIsCheckedBeforeItIsKept) {
    // A refused piece leaves the buffer as it was: with 100 held, 18 more would make 118 > 117 and
    // are dropped, after which 17 still fit and bring it to 117. At this level the refusal ends
    // nothing; that is left to the stream.
    const struct {
        const char* what;
        RsaPkcsDirection direction;
        std::vector<std::size_t> pieces;
        std::vector<std::string> shapes;
        std::size_t held;
        std::vector<std::string> lines;
    } cases[] = {
        {"117 of 117", RsaPkcsDirection::Encrypt, {100, 17}, {"ok", "ok"}, 117, {}},
        {"118 of 117", RsaPkcsDirection::Encrypt, {100, 18, 17}, {"ok", "Data/DataLenRange", "ok"}, 117,
         {"Data length 118 for encrypt operation is larger than expected 117"}},
        {"513 of 512", RsaPkcsDirection::Decrypt, {513}, {"Data/DataLenRange"}, 0,
         {"Data length 513 for decrypt operation is larger than expected 512"}},
        {"empty pieces", RsaPkcsDirection::Decrypt, {0, 0}, {"ok", "ok"}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An encryption limit of 117 is a 128-byte modulus less 11. Decryption uses 512 without a
        // deduction, because its input is ciphertext.
        const std::size_t maximum = c.direction == RsaPkcsDirection::Encrypt ? 117 : 512;
        // One buffer per case, kept over its pieces, because the check adds the new length to what
        // is already held.
        auto pending = make_pending_buffer();
        LogCapture log;
        std::vector<std::string> shapes;
        for (std::size_t n : c.pieces) {
            auto updated = fx_.run(append_data_with_length_check(pending, bytes(n), maximum, c.direction));
            shapes.push_back(updated ? "ok" : shape_of(updated.error()));
        }
        EXPECT_EQ(shapes, c.shapes);
        EXPECT_EQ(pending->bytes.size(), c.held);
        EXPECT_EQ(error_lines(log), c.lines);
    }
}

// A stream: an answer per piece, then the output; the first refused piece ends it.
TEST_F(RsaPkcsCipherTest, StreamsAnswerEachPieceThenTheOutput) {
    // Answers the key check with a modulus of 256 bytes, which sets the limits for the stream: 245
    // bytes in for encryption, 256 for decryption.
    const auto probe = ScriptedIo::reply(probe_answer(256));
    // Three pieces of 100, 100 and 45 fill the 245 bytes exactly. In the last row 200 + 100 = 300
    // exceeds them, so the second piece is refused and the third gets no answer at all.
    const struct {
        const char* what;
        bool decrypt;
        std::vector<std::size_t> pieces;
        std::vector<std::string> answers;
        std::size_t requests;  // the key check's included
    } cases[] = {
        {"decrypt in two pieces", true, {128, 128}, {"ok", "ok", "ok:out"}, 2},
        {"decrypt nothing", true, {}, {"Data/DataLenRange"}, 1},
        {"encrypt in three pieces", false, {100, 100, 45}, {"ok", "ok", "ok", "ok:out"}, 2},
        {"encrypt nothing", false, {}, {"ok:out"}, 2},
        // The refusal is the stream's last answer: what was kept is never sent.
        {"a piece too many", false, {200, 100, 1}, {"ok", "Data/DataLenRange"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StreamBytes output = c.decrypt ? bytes(245) : bytes(256);
        // The second answer is scripted even for cases that should stop after the key check, so a
        // wrongly sent message shows up in the request count.
        io_.script({probe, ScriptedIo::reply(output_answer(output))});
        std::vector<StreamBytes> pieces;
        for (std::size_t n : c.pieces) pieces.push_back(bytes(n));
        StreamRun run;
        if (c.decrypt) {
            run = fx_.run(decrypt_stream(session_, key(), std::move(pieces), io_.io()));
        } else {
            run = fx_.run(encrypt_stream(session_, key(), std::move(pieces), io_.io()));
        }
        EXPECT_EQ(run.setup, "ok");
        EXPECT_EQ(run.answers, c.answers);
        EXPECT_EQ(io_.requests().size(), c.requests);
        if (run.output) {
            EXPECT_EQ(*run.output, output);
        }
    }
}

TEST_F(RsaPkcsCipherTest, SetUpChecksTheKeyWhenTheClusterAsks) {
    // The limits depend on whether the key was checked: a probe answer of 256 gives 245 or 256 as
    // final length, while without a check the ceiling of 512 gives 501 or 512.
    const struct {
        const char* what;
        bool at_init;
        bool decrypt;
        std::vector<ScriptedIo::Step> script;
        std::string setup;
        // Zero means that no length is expected, either because the set-up fails or because the
        // calculator itself has to refuse.
        std::size_t final_length;  // the calculator's answer for the longest message, final
        std::size_t requests;
    } cases[] = {
        {"decrypt, 2048 bits", true, true, {ScriptedIo::reply(probe_answer(256))}, "ok", 245, 1},
        {"encrypt, 2048 bits", true, false, {ScriptedIo::reply(probe_answer(256))}, "ok", 256, 1},
        {"decrypt, unchecked", false, true, {}, "ok", 501, 0},
        {"encrypt, unchecked", false, false, {}, "ok", 512, 0},
        {"decrypt refused", true, true, {ScriptedIo::reply(answer(281))}, "KeyUsage/KeyFunctionNotPermitted", 0, 1},
        {"encrypt refused", true, false, {ScriptedIo::reply(answer(281))}, "KeyUsage/KeyFunctionNotPermitted", 0, 1},
        {"encrypt, modulus 10", true, false, {ScriptedIo::reply(probe_answer(10))}, "InternalError", 0, 1},
        {"decrypt, modulus 10", true, true, {ScriptedIo::reply(probe_answer(10))}, "ok", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The option is part of the cluster configuration from which the fixture is built, so each
        // case needs a new fixture, session and key.
        SessionFixture fx({"hsm-a", "hsm-b"},
                          [&c](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = c.at_init; },
                          {5, 7});
        auto s = fx.session_with(nullptr);
        ScriptedIo io;
        // Unchecked cases get one spare answer in place of an empty script. The expected request
        // count of 0 shows that it stays unused.
        io.script(c.script.empty() ? std::vector<ScriptedIo::Step>{ScriptedIo::reply(answer(0))} : c.script);
        const auto k = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
        LogCapture log;
        std::string setup;
        std::expected<std::size_t, RsaPkcsCipherError> length = 0;
        if (c.decrypt) {
            auto streams = fx.run(rsa_pkcs_decrypt(s, k, io.io()));
            setup = streams ? "ok" : shape_of(streams.error());
            if (streams) {
                // Picks the longest ciphertext to announce: 245 + 11 = 256 for the checked key, 10
                // for the modulus of 10, and 512 when nothing was checked.
                const std::size_t longest = c.at_init ? (c.final_length == 0 ? 10 : c.final_length + 11) : 512;
                length = fx.run(streams->request_expected_length(longest, true));
            }
        } else {
            auto streams = fx.run(rsa_pkcs_encrypt(s, k, io.io()));
            setup = streams ? "ok" : shape_of(streams.error());
            // Encryption refuses a modulus of 10 at set-up, since it is smaller than the 11 bytes
            // of padding. Decryption with the same modulus sets up and refuses later, when a
            // length is asked for.
            if (!streams && c.setup == "InternalError") {
                EXPECT_EQ(streams.error().display(), "Modulus length too small for RSA PKCS operation: 10.");
            }
            // Announces the longest plaintext, 256 - 11 = 245 or 512 - 11 = 501. The unsigned
            // subtraction cannot wrap, because the encryption rows with a final length of 0 fail
            // at set-up and do not get here.
            if (streams) length = fx.run(streams->request_expected_length(c.final_length - 11, true));
        }
        EXPECT_EQ(setup, c.setup);
        EXPECT_EQ(io.requests().size(), c.requests);
        if (setup == "ok" && c.final_length != 0) {
            EXPECT_EQ(length.value_or(0), c.final_length);
        } else if (setup == "ok") {
            // A decryption under a modulus of 10 has no room for any plaintext.
            EXPECT_EQ(shape_of(length), "Data/DataLenRange");
        }
        // The line is expected with the check switched off as well, where no request was sent, so
        // it is no proof that the HSM was asked.
        if (setup == "ok") {
            const std::string word = c.decrypt ? "Decrypt" : "Encrypt";
            EXPECT_EQ(log.count(spdlog::level::trace, "Key can be used for RSA " + word + ". Modulus size retrieved."),
                      1U);
        }
    }
}

TEST_F(RsaPkcsCipherTest, CalculatorsCountWhatIsHeldAndWhatIsAnnounced) {
    // Without the key check no modulus is known and the 512-byte ceiling applies to the lengths
    // below.
    SessionFixture fx({"hsm-a", "hsm-b"}, [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; },
                      {5, 7});
    auto s = fx.session_with(nullptr);
    ScriptedIo io;
    io.script({ScriptedIo::reply(answer(0))});
    const auto k = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
    auto streams = fx.run(rsa_pkcs_decrypt(s, k, io.io()));
    ASSERT_TRUE(streams.has_value());
    // Opened after the set-up, so the counts at the end cover just the calculator calls.
    LogCapture log;
    // No piece has been sent, so the announced length counts alone. As the final call, 512 bytes
    // give 512 - 11 = 501; as an update they give 0, because output comes at the end. The limit
    // holds for updates too, and SIZE_MAX must be refused and not wrap round to a small sum.
    EXPECT_EQ(shape_of(fx.run(streams->request_expected_length(512, true))), "ok:501");
    EXPECT_EQ(shape_of(fx.run(streams->request_expected_length(512, false))), "ok:0");
    EXPECT_EQ(shape_of(fx.run(streams->request_expected_length(513, true))), "Data/DataLenRange");
    EXPECT_EQ(shape_of(fx.run(streams->request_expected_length(SIZE_MAX, false))), "Data/DataLenRange");
    EXPECT_EQ(log.count(spdlog::level::trace, "Expected data length: 501, Expected Input Length: 512, is_final: true"), 1U);
    EXPECT_EQ(log.count(spdlog::level::err, "Data length 513 for decrypt operation is larger than expected 512"), 1U);
    EXPECT_TRUE(io.requests().empty());
}

TEST_F(RsaPkcsCipherTest, AProviderGoneRefusesTheSetUp) {
    // Uses a session of its own, because the next line takes the provider connection out of it.
    auto s = fx_.session_with(nullptr);
    s->internal().provider_connection.reset();
    auto streams = fx_.run(rsa_pkcs_decrypt(s, key(), io_.io()));
    ASSERT_FALSE(streams.has_value());
    EXPECT_EQ(shape_of(streams.error()), "Device/Disconnected");
}

TEST_F(RsaPkcsCipherTest, ACallerGoneBeforeTheEndGetsNothingSent) {
    io_.script({ScriptedIo::reply(probe_answer(256)), ScriptedIo::reply(output_answer(bytes(245)))});
    LogCapture log;
    auto run = fx_.run(decrypt_stream(session_, key(), {bytes(256)}, io_.io(), true));
    // The stream goes on after drive has returned, so the test waits for its warning before it
    // counts requests. Counting earlier could miss a message sent late.
    EXPECT_TRUE(log.wait_for(spdlog::level::warn, "UX000: Unable to process update: "));
    EXPECT_EQ(io_.requests().size(), 1U) << "only the key check";
}

// The final step sends through its own copy of the set-up's sends: the caller's may be
// gone by the time the message ends.
TEST(RsaPkcsCipherStreams, TheFinalStepKeepsTheSetUpsSends) {
    // With the key check off the set-up sends nothing, so a request counted below belongs to the
    // final step.
    SessionFixture fx({"hsm-a", "hsm-b"}, [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; }, {5, 7});
    auto s = fx.session_with(nullptr);
    const auto k = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
    // A refusal is enough here, since the test looks at which sends were used and not at the
    // result. Both directions share the script.
    const std::vector<ScriptedIo::Step> refused = {ScriptedIo::reply(answer(129))};
    // The lambda captures the session and key by reference, which holds because the helper is done
    // with it when this statement ends.
    const auto decrypt = fixtures::requests_after_setup_sends_replaced(
        fx, [&](const DriverIo& io) { return rsa_pkcs_decrypt(s, k, io); }, {bytes(256)}, refused);
    EXPECT_EQ(decrypt, std::make_pair(std::size_t{1}, std::size_t{0})) << "decrypt";
    const auto encrypt = fixtures::requests_after_setup_sends_replaced(
        fx, [&](const DriverIo& io) { return rsa_pkcs_encrypt(s, k, io); }, {bytes(16)}, refused);
    EXPECT_EQ(encrypt, std::make_pair(std::size_t{1}, std::size_t{0})) << "encrypt";
}

}  // namespace rsa_pkcs_encrypt_decrypt_test
}  // namespace velmora::session
