// RSA-OAEP encryption and decryption over scripted HSM answers: the parameter rule and the
// key check at set-up, the length rules before and after the HSM, what each HSM answer
// becomes in both directions and what is sent.

#include "session/mechanisms/cipher/rsa_oaep_encrypt_decrypt.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/rsa_commands.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace rsa_oaep_encrypt_decrypt_test {

using boost::asio::awaitable;
using core::HashAlgorithm;
using fixtures::bytes;
using fixtures::output_answer;
using fixtures::probe_answer;
using fixtures::error_lines;
using fixtures::answer;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using test_support::LogCapture;

constexpr std::uint64_t kHandle = 0x21234;  // a session key: no availability refresh
// Expected as an ERROR line when the two hashes differ. The error returned to the caller has a
// different text, tested separately below.
const std::string kMgfLine =
    "BP000: Hash algorithm and mask generation function are not allowed to use different algorithms with ARK1.";

// Gives errors as text such as Data/DataLenRange, so one table column can hold both successes and
// failures.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(e);
}

// `setup` keeps its "ok" unless the set-up fails, and then the other members stay empty because no
// stream exists.
struct OaepRun {
    std::string setup = "ok";
    std::string final_length;  // the calculator's answer for a final query of `asked` bytes
    std::vector<std::string> answers;
    std::optional<StreamBytes> output;
};

// Takes the finished set-up result, so one body serves both directions: `Out` is a SecretVec for
// decryption and plain bytes for encryption.
template <class Out>
awaitable<OaepRun> drive(std::expected<RsaOaepStreams<Out>, RsaOaepSetupError> streams, std::vector<StreamBytes> pieces,
                         std::size_t asked) {
    OaepRun run;
    if (!streams) {
        run.setup = shape_of(streams.error());
        co_return run;
    }
    // Asked while the buffer is still empty, so `asked` alone is held against the limit, whatever
    // the pieces add up to later.
    auto length = co_await streams->request_expected_length(asked, true);
    run.final_length = length ? std::to_string(*length) : shape_of(length.error());
    // Send results are ignored since a refused piece ends the stream while others may still be
    // waiting. Once all are sent the sender is destroyed, and that end of input starts the final
    // step.
    for (auto& piece : pieces) (void)streams->data_sender.send(std::move(piece));
    { auto ended = std::move(streams->data_sender); }
    // No item ends the loop, an error is a refusal, an empty value accepts a piece, and a filled
    // one is the output of the final step.
    while (auto item = co_await streams->result_receiver.recv()) {
        if (!*item) {
            run.answers.push_back(shape_of(item->error()));
        } else if (!(**item).has_value()) {
            run.answers.push_back("ok");
        } else {
            run.answers.push_back("ok:out");
            const auto& out = ***item;
            // A SecretVec has to be copied out through its slice; the other type can be assigned
            // as it is. The choice must be made at compile time because each branch compiles for
            // only one of the types.
            if constexpr (std::is_same_v<Out, secret_alloc::SecretVec>) {
                run.output = StreamBytes(out.as_slice().begin(), out.as_slice().end());
            } else {
                run.output = out;
            }
        }
    }
    co_return run;
}

// One row covers a whole operation. `script` lists the HSM answers in the order they are used, the
// key check's first if there is one, and `pieces` holds only lengths because the content does not
// affect these rules.
struct StreamCase {
    const char* what;
    bool decrypt;
    bool at_init;
    HashAlgorithm oaep;
    HashAlgorithm mgf1;
    std::vector<ScriptedIo::Step> script;
    std::vector<std::size_t> pieces;
    // Independent of `pieces`: a row may ask about 500 bytes and then send 446.
    std::size_t asked;
    std::string setup;
    std::string final_length;
    std::vector<std::string> answers;
    std::size_t requests;          // the key check's included
    // Compared as a whole list, so an extra or repeated line fails the row just as a lost one
    // does.
    std::vector<std::string> lines;  // the ERROR lines
};

// Set-up, calculator and stream in one: what each case is answered and what reached an HSM.
TEST(RsaOaepStreams, SetUpLengthsAndAnswers) {
    const auto probe = [](std::uint16_t m) { return ScriptedIo::reply(probe_answer(m)); };
    const auto out = [](std::size_t n) { return ScriptedIo::reply(output_answer(bytes(n))); };
    // Pieces of 400 and 47 bytes make 447, one more than SHA-256 leaves of a 512-byte modulus.
    const std::string over446 = "Data length 447 for this operation is larger than expected 446";
    // OAEP takes two hash lengths and two bytes off the modulus: 512 - 66 = 446 for SHA-256, 256 -
    // 42 = 214 for SHA-1 and 256 - 130 = 126 for SHA-512. The length query for encryption holds
    // the asked size to the modulus instead, so 500 is answered with 512 although a plaintext of
    // 447 is refused. With 128 or 64 bytes SHA-512 leaves no room: encryption fails at set-up,
    // decryption at the length query and again after the HSM has answered, hence its two equal
    // lines.
    const StreamCase cases[] = {
        {"different hashes, decrypt", true, true, HashAlgorithm::Sha256, HashAlgorithm::Sha1, {}, {}, 0,
         "UnsupportedMaskGenerationFunctionForDigest", "", {}, 0, {kMgfLine}},
        {"different hashes, encrypt", false, false, HashAlgorithm::Sha1, HashAlgorithm::Sha512, {}, {}, 0,
         "UnsupportedMaskGenerationFunctionForDigest", "", {}, 0, {kMgfLine}},
        {"unchecked, encrypt 400 and 46", false, false, HashAlgorithm::Sha256, HashAlgorithm::Sha256, {out(512)},
         {400, 46}, 500, "ok", "512", {"ok", "ok", "ok:out"}, 1, {}},
        {"unchecked, encrypt one byte too many", false, false, HashAlgorithm::Sha256, HashAlgorithm::Sha256, {},
         {400, 47}, 513, "ok", "Data/DataLenRange", {"ok", "Data/DataLenRange"}, 0,
         {"Data length 513 for this operation is larger than expected 512", over446}},
        {"unchecked, decrypt", true, false, HashAlgorithm::Sha256, HashAlgorithm::Sha256, {out(446)}, {256, 256}, 512,
         "ok", "446", {"ok", "ok", "ok:out"}, 1, {}},
        {"checked 256, decrypt", true, true, HashAlgorithm::Sha1, HashAlgorithm::Sha1, {probe(256), out(214)}, {256},
         256, "ok", "214", {"ok", "ok:out"}, 2, {}},
        {"checked 256, decrypt one byte more", true, true, HashAlgorithm::Sha1, HashAlgorithm::Sha1, {probe(256)},
         {256, 1}, 257, "ok", "Data/DataLenRange", {"ok", "Data/DataLenRange"}, 1,
         // The length question is refused without a line; the piece past the modulus is logged.
         {"Data length 257 for this operation is larger than expected 256"}},
        {"checked 256, encrypt SHA-512 126", false, true, HashAlgorithm::Sha512, HashAlgorithm::Sha512,
         {probe(256), out(256)}, {126}, 126, "ok", "256", {"ok", "ok:out"}, 2, {}},
        {"checked 256, encrypt SHA-512 127", false, true, HashAlgorithm::Sha512, HashAlgorithm::Sha512, {probe(256)},
         {127}, 127, "ok", "256", {"Data/DataLenRange"}, 1,
         {"Data length 127 for this operation is larger than expected 126"}},
        {"checked 128, encrypt SHA-512", false, true, HashAlgorithm::Sha512, HashAlgorithm::Sha512, {probe(128)}, {}, 0,
         "KeyUsage/KeySizeRange", "", {}, 1, {}},
        {"checked 64, decrypt SHA-512", true, true, HashAlgorithm::Sha512, HashAlgorithm::Sha512, {probe(64), out(10)}, {}, 64,
         "ok", "Provider/FunctionFailed", {"Provider/FunctionFailed"}, 2,
         {"UX000: Could not subtract space for hash from rsa modulus byte size.",
          "UX000: Could not subtract space for hash from rsa modulus byte size."}},
        {"key check refused", true, true, HashAlgorithm::Sha256, HashAlgorithm::Sha256,
         {ScriptedIo::reply(answer(281))}, {}, 0, "KeyUsage/KeyFunctionNotPermitted", "", {}, 1,
         {"The key used does not support the requested operation."}},
        {"nothing to decrypt is still sent", true, false, HashAlgorithm::Sha256, HashAlgorithm::Sha256,
         {ScriptedIo::reply(answer(129))}, {}, 0, "ok", "446", {"Data/DataInvalid"}, 1,
         {"Input data or parameter is not valid for this operation. Internal error code: 0x00000081"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each row, as the time of the key check is part of the cluster's
        // options and a session should not carry anything over from the row before.
        SessionFixture fx({"hsm-a", "hsm-b"},
                          [&c](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = c.at_init; },
                          {5, 7});
        auto s = fx.session_with(nullptr);
        ScriptedIo io;
        io.script(c.script);
        const auto k = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
        std::vector<StreamBytes> pieces;
        for (std::size_t n : c.pieces) pieces.push_back(bytes(n));
        // Created before set-up because the hash rule and the key check already log there.
        LogCapture log;
        OaepRun run;
        // The two directions return streams of different types, so set-up and drive stay together
        // inside each branch and only the common OaepRun leaves it.
        if (c.decrypt) {
            run = fx.run([&]() -> awaitable<OaepRun> {
                auto streams = co_await rsa_pkcs_oaep_decrypt(s, k, c.oaep, c.mgf1, io.io());
                co_return co_await drive(std::move(streams), std::move(pieces), c.asked);
            }());
        } else {
            run = fx.run([&]() -> awaitable<OaepRun> {
                auto streams = co_await rsa_pkcs_oaep_encrypt(s, k, c.oaep, c.mgf1, io.io());
                co_return co_await drive(std::move(streams), std::move(pieces), c.asked);
            }());
        }
        // Only the beginning is compared, so a row can name the kind of refusal and leave out any
        // text that follows it.
        EXPECT_EQ(run.setup.substr(0, c.setup.size()), c.setup);
        if (run.setup == "ok") {
            EXPECT_EQ(run.final_length, c.final_length);
        }
        EXPECT_EQ(run.answers, c.answers);
        EXPECT_EQ(io.requests().size(), c.requests);
        EXPECT_EQ(error_lines(log), c.lines);
    }
}

TEST(RsaOaepStreams, TheMaskHashComesFirstInTheRefusal) {
    SessionFixture fx({"hsm-a"});
    auto s = fx.session_with(nullptr);
    ScriptedIo io;
    const auto k = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
    // The arguments are digest first, then mask hash, while the text names them the other way
    // round; two different hashes make a swap visible. No answer is scripted because the refusal
    // comes before any request.
    auto streams = fx.run(rsa_pkcs_oaep_decrypt(s, k, HashAlgorithm::Sha256, HashAlgorithm::Sha1, io.io()));
    ASSERT_FALSE(streams.has_value());
    EXPECT_EQ(streams.error().display(), "Cannot specify Sha1 Mask Generation Function for Sha256 Digest algorithm");
}

// Calls the final steps directly on a filled buffer, without streams or set-up, so the modulus
// length is whatever the test passes in and no key check uses up an answer.
class RsaOaepFinalTest : public ::testing::Test {
protected:
    HsmKey key() { return create_ephemeral_key(kHandle, fx_.member("hsm-a"), std::nullopt); }
    std::string run_decrypt(StreamBytes message, std::uint64_t modulus, HashAlgorithm hash, StreamBytes* plain = nullptr) {
        auto pending = make_pending_buffer();
        // Stands in for the pieces a stream would have collected. The final step takes the bytes
        // out of the buffer, so each call gets a new one.
        pending->bytes = std::move(message);
        auto out = fx_.run(rsa_oaep_decrypt_final(session_, key(), pending, modulus, hash, io_.io()));
        // Written only on success; after a failure the caller's vector is as it was before.
        if (out && plain) *plain = StreamBytes(out->as_slice().begin(), out->as_slice().end());
        return out ? "ok" : shape_of(out.error());
    }
    std::string run_encrypt(StreamBytes message, std::uint64_t modulus, HashAlgorithm hash, StreamBytes* cipher = nullptr) {
        auto pending = make_pending_buffer();
        pending->bytes = std::move(message);
        auto out = fx_.run(rsa_oaep_encrypt_final(session_, key(), pending, modulus, hash, io_.io()));
        if (out && cipher) *cipher = *out;
        return out ? "ok" : shape_of(out.error());
    }

    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    ScriptedIo io_;
    // Has to stay below `fx_`: members are initialised in the order of declaration, and this
    // initialiser calls it.
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
};

struct AnswerCase {
    const char* what;
    // `charged` further down is the number of errors this answer adds to the count kept for hsm-a.
    marshaling::HsmResponse response;
    std::string shape;
    bool logged;  // one ERROR line with the firmware error's text
    std::size_t charged = 0;
};

TEST_F(RsaOaepFinalTest, DecryptAnswers) {
    // For a 256-byte modulus and SHA-256 the bound is 256 - 66 = 190. The answer 00 10 01
    // announces 16 bytes but brings one, and a lone 01 is too short for the two-byte length. Such
    // unreadable answers are charged to the HSM, as are statuses 152 and 192; refusals of the
    // input, key or login are not.
    const AnswerCase cases[] = {
        {"plaintext at the bound", output_answer(bytes(190)), "ok", false},
        {"plaintext one byte longer", output_answer(bytes(191)), "Data/DataLenRange", false},
        {"length beyond the answer", answer(0, {0x00, 0x10, 0x01}), "Provider/InternalError", false, 1},
        {"no length at all", answer(0, {0x01}), "Provider/InternalError", false, 1},
        {"invalid input data", answer(129), "Data/DataInvalid", true},
        {"not permitted", answer(281), "KeyUsage/KeyFunctionNotPermitted", true},
        {"device failure", answer(152), "Device/DeviceError", true, 1},
        {"not logged in", answer(160), "Authentication/UserNotLoggedIn", true},
        {"invalid object", answer(168), "KeyUsage/KeyHandleInvalid", true},
        {"key type", answer(280), "KeyUsage/KeyTypeInconsistent", true},
        {"key not found is not mapped", answer(198), "Provider/InternalError", true},
        {"key size is not mapped", answer(177), "Provider/InternalError", true},
        {"function failed", answer(192), "Provider/InternalError", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::reply(c.response)});
        // The fixture is shared by all rows and its error count keeps growing, so each row looks
        // at the difference.
        const auto before = fx_.errors_on("hsm-a");
        LogCapture log;
        StreamBytes plain;
        EXPECT_EQ(run_decrypt(bytes(256), 256, HashAlgorithm::Sha256, &plain), c.shape);
        EXPECT_EQ(fx_.errors_on("hsm-a") - before, c.charged);
        const auto lines = error_lines(log);
        if (c.logged) {
            // The expected line comes from the mapping of the same status, so the test does not
            // repeat the firmware texts.
            const auto status = core::map_firmware_error(c.response.header.status);
            ASSERT_FALSE(status.has_value());
            EXPECT_EQ(lines, std::vector<std::string>{status.error().display()});
        } else if (c.shape == "Data/DataLenRange") {
            // This row has `logged` unset because its line is about the length of the output, not
            // a firmware error: the HSM itself answered with success.
            EXPECT_EQ(lines, std::vector<std::string>{"Data length 191 for this operation is larger than expected 190"});
        } else {
            EXPECT_TRUE(lines.empty());
        }
        if (c.shape == "ok") {
            EXPECT_EQ(plain, bytes(190));
        }
    }
    // A modulus with no room for OAEP: the answer's plaintext is refused, the HSM not charged.
    io_.script({ScriptedIo::reply(output_answer(bytes(10)))});
    const auto before = fx_.errors_on("hsm-a");
    LogCapture log;
    // SHA-512 needs 130 bytes and the modulus has 64, so the subtraction has no valid result. The
    // error appears only after a good answer, since the bound is worked out when the output is
    // checked.
    EXPECT_EQ(run_decrypt(bytes(64), 64, HashAlgorithm::Sha512), "Provider/FunctionFailed");
    EXPECT_EQ(fx_.errors_on("hsm-a"), before);
    EXPECT_EQ(error_lines(log),
              std::vector<std::string>{"UX000: Could not subtract space for hash from rsa modulus byte size."});
}

TEST_F(RsaOaepFinalTest, EncryptAnswers) {
    // Two statuses differ from decryption: 177 becomes KeySizeRange and 198 KeyHandleInvalid,
    // where decryption reports an internal error for both. Status 192 is an internal error in both
    // directions, but here it writes no line. The output length is not held to the modulus, so 255
    // bytes pass unchanged.
    const AnswerCase cases[] = {
        {"modulus length", output_answer(bytes(256)), "ok", false},
        {"shorter than the modulus, unchanged", output_answer(bytes(255)), "ok", false},
        {"unreadable", answer(0, {0x01, 0x00, 0x01}), "Provider/InternalError", false, 1},
        {"invalid input data", answer(129), "Data/DataInvalid", true},
        {"not logged in", answer(160), "Authentication/UserNotLoggedIn", true},
        {"not permitted", answer(281), "KeyUsage/KeyFunctionNotPermitted", true},
        {"key size", answer(177), "KeyUsage/KeySizeRange", true},
        {"key not found", answer(198), "KeyUsage/KeyHandleInvalid", true},
        {"key type", answer(280), "KeyUsage/KeyTypeInconsistent", true},
        {"device failure", answer(152), "Device/DeviceError", true, 1},
        {"function failed: unmapped, not logged", answer(192), "Provider/InternalError", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::reply(c.response)});
        const auto before = fx_.errors_on("hsm-a");
        LogCapture log;
        StreamBytes cipher;
        EXPECT_EQ(run_encrypt(bytes(100), 256, HashAlgorithm::Sha256, &cipher), c.shape);
        EXPECT_EQ(fx_.errors_on("hsm-a") - before, c.charged);
        const auto lines = error_lines(log);
        if (c.logged) {
            const auto status = core::map_firmware_error(c.response.header.status);
            ASSERT_FALSE(status.has_value());
            EXPECT_EQ(lines, std::vector<std::string>{status.error().display()});
        } else {
            EXPECT_TRUE(lines.empty());
        }
        if (c.shape == "ok") {
            const auto payload = c.response.payload;
            // The first two payload bytes are the length, 01 00 for 256 or 00 FF for 255, and do
            // not belong to the ciphertext.
            EXPECT_EQ(cipher, StreamBytes(payload.begin() + 2, payload.end()));
        }
    }
    // Although status 192 is not logged for encryption, its firmware text is not lost: the
    // internal error handed back displays it.
    io_.script({ScriptedIo::reply(answer(192))});
    auto pending = make_pending_buffer();
    auto unmapped = fx_.run(rsa_oaep_encrypt_final(session_, key(), pending, 256, HashAlgorithm::Sha1, io_.io()));
    ASSERT_FALSE(unmapped.has_value());
    const auto status = core::map_firmware_error(192);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(unmapped.error().display(), status.error().display());
}

// The request is the codec's, from the attempt's own copy: a retry sends the same bytes.
TEST_F(RsaOaepFinalTest, WhatIsSent) {
    const auto session_handle = fx_.member("hsm-a")->get_session_handle();
    ASSERT_TRUE(session_handle.has_value());
    // The shared session is built without a retry strategy, so the retry needs a session of its
    // own.
    auto s = fx_.session_with(std::make_unique<fixtures::FixedRetry>(2));
    // The first attempt is dropped after its request has been recorded, and the second one
    // succeeds; both requests can then be compared.
    io_.script({ScriptedIo::fail(fixtures::dropped()), ScriptedIo::reply(output_answer(bytes(100)))});
    auto pending = make_pending_buffer();
    pending->bytes = bytes(256);
    auto plain = fx_.run(rsa_oaep_decrypt_final(s, key(), pending, 256, HashAlgorithm::Sha384, io_.io()));
    ASSERT_TRUE(plain.has_value());
    // The buffer is emptied by the final step, so the second attempt cannot have read it again and
    // must have used bytes kept outside it.
    EXPECT_TRUE(pending->bytes.empty());
    // Key handle first, then session handle: the raw RSA builder takes these two the other way
    // round.
    auto expected = codec::create_rsa_oaep_decrypt_request(kHandle, *session_handle, bytes(256), HashAlgorithm::Sha384);
    ASSERT_TRUE(expected.has_value());
    const StreamBytes expected_payload(expected->payload().begin(), expected->payload().end());
    ASSERT_EQ(io_.requests().size(), 2U);
    const auto payload_of = [](const auto& r) { return StreamBytes(r.payload().begin(), r.payload().end()); };
    EXPECT_EQ(payload_of(io_.requests()[0]), payload_of(io_.requests()[1]));

    ScriptedIo once;
    once.script({ScriptedIo::reply(output_answer(bytes(100)))});
    // Filled again because the run before took the bytes. The same holds for each later use of
    // this buffer.
    pending->bytes = bytes(256);
    ASSERT_TRUE(fx_.run(rsa_oaep_decrypt_final(session_, key(), pending, 256, HashAlgorithm::Sha384, once.io())));
    ASSERT_EQ(once.requests().size(), 1U);
    EXPECT_EQ(payload_of(once.requests()[0]), expected_payload);

    ScriptedIo io;
    io.script({ScriptedIo::reply(output_answer(bytes(512)))});
    pending->bytes = bytes(40);
    auto cipher = fx_.run(rsa_oaep_encrypt_final(session_, key(), pending, 512, HashAlgorithm::Sha1, io.io()));
    ASSERT_TRUE(cipher.has_value());
    // The encryption builder also takes the modulus length, which has to match the 512 given to
    // the final step.
    auto encrypt = codec::create_rsa_oaep_encrypt_request(kHandle, *session_handle, bytes(40), HashAlgorithm::Sha1, 512);
    ASSERT_TRUE(encrypt.has_value());
    ASSERT_EQ(io.requests().size(), 1U);
    EXPECT_EQ(payload_of(io.requests()[0]), StreamBytes(encrypt->payload().begin(), encrypt->payload().end()));

    // The codec's refusal of a plaintext of 65536 bytes is a length error; nothing is sent.
    ScriptedIo none;
    // One more than the 65535 a two-byte length can hold, so the request cannot be built. The line
    // expected below is the one about that conversion, not the one about the OAEP bound.
    pending->bytes = bytes(65536);
    LogCapture log;
    auto refused = fx_.run(rsa_oaep_encrypt_final(session_, key(), pending, 512, HashAlgorithm::Sha1, none.io()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(shape_of(refused.error()), "Data/DataLenRange");
    EXPECT_TRUE(none.requests().empty());
    EXPECT_EQ(error_lines(log), std::vector<std::string>{"Failed to convert plaintext length 65536 into u16"});
}

TEST_F(RsaOaepFinalTest, DecryptLogsTheLengthHeldBeforeEachPiece) {
    // The key check is off, so the single scripted answer goes to the ciphertext and the limit is
    // 512, which leaves room for 100 + 156 bytes.
    SessionFixture fx({"hsm-a"}, [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; });
    auto s = fx.session_with(nullptr);
    ScriptedIo io;
    io.script({ScriptedIo::reply(output_answer(bytes(10)))});
    const auto k = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
    LogCapture log;
    std::vector<StreamBytes> pieces{bytes(100), bytes(156)};
    const auto run = fx.run([&]() -> awaitable<OaepRun> {
        auto streams = co_await rsa_pkcs_oaep_decrypt(s, k, HashAlgorithm::Sha256, HashAlgorithm::Sha256, io.io());
        co_return co_await drive(std::move(streams), std::move(pieces), 0);
    }());
    EXPECT_EQ(run.answers, (std::vector<std::string>{"ok", "ok", "ok:out"}));
    // The line gives the length before the piece is added: 0 for the first piece and 100 for the
    // second.
    EXPECT_EQ(log.count(spdlog::level::debug, "RSA PKCS OAEP decryption: cipher text data length is: 0"), 1U);
    EXPECT_EQ(log.count(spdlog::level::debug, "RSA PKCS OAEP decryption: cipher text data length is: 100"), 1U);
    EXPECT_EQ(log.count(spdlog::level::debug, "Streams are ready for RSA PKCS OAEP Decrypt"), 1U);
}

// The final step sends through its own copy of the set-up's sends: the caller's may be
// gone by the time the message ends.
TEST(RsaOaepStreams, TheFinalStepKeepsTheSetUpsSends) {
    // Without a key check the final step sends the only request, so the counts below concern that
    // step alone.
    SessionFixture fx({"hsm-a", "hsm-b"}, [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; }, {5, 7});
    auto s = fx.session_with(nullptr);
    const auto k = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
    // A refusal is enough here, since the test looks at which sends the request used and not at
    // its result.
    const std::vector<ScriptedIo::Step> refused = {ScriptedIo::reply(answer(129))};
    const auto decrypt = fixtures::requests_after_setup_sends_replaced(
        fx, [&](const DriverIo& io) { return rsa_pkcs_oaep_decrypt(s, k, HashAlgorithm::Sha256, HashAlgorithm::Sha256, io); },
        {bytes(256)}, refused);
    // One request through the sends given at set-up and none through those put in their place. A
    // final step that kept a reference to the caller's sends would use the replacements.
    EXPECT_EQ(decrypt, std::make_pair(std::size_t{1}, std::size_t{0})) << "decrypt";
    const auto encrypt = fixtures::requests_after_setup_sends_replaced(
        fx, [&](const DriverIo& io) { return rsa_pkcs_oaep_encrypt(s, k, HashAlgorithm::Sha256, HashAlgorithm::Sha256, io); },
        {bytes(16)}, refused);
    EXPECT_EQ(encrypt, std::make_pair(std::size_t{1}, std::size_t{0})) << "encrypt";
}

}  // namespace rsa_oaep_encrypt_decrypt_test
}  // namespace velmora::session
