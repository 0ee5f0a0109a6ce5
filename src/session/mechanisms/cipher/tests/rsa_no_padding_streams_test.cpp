// Raw RSA with the public key (encryption) and with the private key (a raw signature and a
// decryption) over scripted HSM answers; all three run one table: with and without the key
// check at set-up, the check runs before the data is sent and a refused key gets none; data
// longer than the modulus, or data whose piece was refused, is never sent; the output is the
// HSM's whole answer and is refused when longer than the modulus.

#include "session/mechanisms/cipher/rsa_no_padding_decrypt.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_encrypt.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_sign.hpp"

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
namespace rsa_no_padding_streams_test {

using boost::asio::awaitable;
using fixtures::bytes;
using fixtures::answer;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using Step = ScriptedIo::Step;

constexpr std::uint64_t kHandle = 0x21234;  // a session key: no availability refresh
constexpr std::uint16_t kKeyNotPermitted = 281;

template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(e);
}

// The key check's "result size" answer.
Step probe(std::uint16_t modulus) {
    return ScriptedIo::reply(
        answer(183, {static_cast<std::uint8_t>(modulus >> 8), static_cast<std::uint8_t>(modulus & 0xFF)}));
}
// The answer: the whole payload is the output.
Step cipher(const StreamBytes& out) { return ScriptedIo::reply(answer(0, out)); }

// The key's `Modulus` attribute read before the data is sent.
Step modulus_is(const StreamBytes& value) {
    StreamBytes payload(16, 0);
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(value.size() >> shift));
    payload.insert(payload.end(), value.begin(), value.end());
    return ScriptedIo::reply(answer(0, std::move(payload)));
}
const StreamBytes kModulus(256, 0xFF);
Step modulus() { return modulus_is(kModulus); }

struct Run {
    std::string setup = "ok";
    std::vector<std::string> answers;
    std::optional<StreamBytes> output;
    std::string final_length;  // the calculator's answer for 1 byte more, final flag set
};

// The three operations share their streams and their answers; only the command differs.
enum class RawOp { PublicEncrypt, PrivateEncrypt, PrivateDecrypt };

std::string op_name(RawOp op) {
    switch (op) {
        case RawOp::PublicEncrypt: return " (public-key encryption)";
        case RawOp::PrivateEncrypt: return " (private-key encryption)";
        case RawOp::PrivateDecrypt: return " (private-key decryption)";
    }
    return {};
}

StreamBytes plain_bytes(const StreamBytes& out) { return out; }
StreamBytes plain_bytes(const secret_alloc::SecretVec& out) {
    const auto slice = out.as_slice();
    return StreamBytes(slice.begin(), slice.end());
}

template <class Streams>
awaitable<Run> collect(Streams streams, std::vector<StreamBytes> pieces) {
    Run run;
    if (!streams) {
        run.setup = shape_of(streams.error());
        co_return run;
    }
    auto length = co_await streams->request_expected_length(0, true);
    run.final_length = length ? std::to_string(*length) : shape_of(length.error());
    for (auto& piece : pieces) (void)streams->data_sender.send(std::move(piece));
    { auto ended = std::move(streams->data_sender); }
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

awaitable<Run> drive(RawOp op, std::shared_ptr<BreltonSession> s, HsmKey key, std::vector<StreamBytes> pieces,
                     const DriverIo& io) {
    if (op == RawOp::PublicEncrypt) {
        auto streams = co_await rsa_no_padding_public_key_encrypt(s, key, io);
        co_return co_await collect(std::move(streams), std::move(pieces));
    }
    if (op == RawOp::PrivateDecrypt) {
        auto streams = co_await rsa_no_padding_private_key_decrypt(s, key, io);
        co_return co_await collect(std::move(streams), std::move(pieces));
    }
    auto streams = co_await rsa_no_padding_private_key_encrypt(s, key, io);
    co_return co_await collect(std::move(streams), std::move(pieces));
}

// The two methods that take a caller's modulus.
awaitable<Run> drive_with_modulus(RawOp op, std::shared_ptr<BreltonSession> s, HsmKey key,
                                  std::optional<StreamBytes> modulus, std::vector<StreamBytes> pieces,
                                  const DriverIo& io) {
    if (op == RawOp::PublicEncrypt) {
        auto streams = co_await rsa_no_padding_public_key_encrypt_with_modulus(s, key, std::move(modulus), io);
        co_return co_await collect(std::move(streams), std::move(pieces));
    }
    auto streams = co_await rsa_no_padding_private_key_encrypt_with_modulus(s, key, std::move(modulus), io);
    co_return co_await collect(std::move(streams), std::move(pieces));
}

struct Case {
    std::string name;
    bool at_init;
    std::vector<std::size_t> pieces;
    std::vector<Step> script;
    std::string setup;
    std::vector<std::string> answers;
    std::size_t requests;
    std::optional<std::size_t> output;  // the length of the output delivered
    bool provider_gone = false;
};

const std::string kLenRange = "Data/DataLenRange";

std::vector<Case> cases() {
    // Pieces of one row start at 0, 1, 2...: after an empty piece, a 256-byte one is 01 02 .. FF 00.
    const StreamBytes data = bytes(256, 1);
    StreamBytes below_the_data = data;  // 01 .. FE 00
    below_the_data[254] = 0xFE;
    StreamBytes data_plus_one = data;  // 01 .. FF 01
    data_plus_one.back() = 1;
    return {
        {"CheckedAtSetUp", true, {200, 56}, {probe(256), modulus(), cipher(bytes(256, 9))}, "ok", {"ok", "ok", "ok:out"}, 3,
         256},
        {"CheckedAtTheEnd", false, {256}, {probe(256), modulus(), cipher(bytes(256, 9))}, "ok", {"ok", "ok:out"}, 3, 256},
        {"ShortOutputIsReturnedAsItIs", true, {256}, {probe(256), modulus(), cipher(bytes(3))}, "ok", {"ok", "ok:out"}, 3,
         3},
        {"NoDataIsTheHsmsToJudge", true, {}, {probe(256), modulus(), cipher({})}, "ok", {"ok:out"}, 3, 0},
        {"KeyRefusedAtSetUp", true, {256}, {ScriptedIo::reply(answer(kKeyNotPermitted))},
         "KeyUsage/KeyFunctionNotPermitted", {}, 1, std::nullopt},
        // The key check runs first; a refused key gets no data.
        {"KeyRefusedAtTheEnd", false, {256}, {ScriptedIo::reply(answer(kKeyNotPermitted)), cipher(bytes(256))}, "ok",
         {"ok", "KeyUsage/KeyFunctionNotPermitted"}, 1, std::nullopt},
        {"PlainSuccessOfTheCheck", false, {256}, {ScriptedIo::reply(answer(0)), cipher(bytes(256))}, "ok",
         {"ok", "Provider/InternalError"}, 1, std::nullopt},
        // Accepted under the 512 ceiling, longer than the modulus the check then reports.
        {"LongerThanTheModulusIsNotSent", false, {257}, {probe(256), cipher(bytes(256))}, "ok", {"ok", kLenRange}, 1,
         std::nullopt},
        {"PieceOverTheModulus", true, {257}, {probe(256)}, "ok", {kLenRange}, 1, std::nullopt},
        // One refused piece ends the operation: its refusal is the last answer and nothing is sent,
        // not even a piece that would have fitted.
        {"RefusedPieceIsFinal", true, {200, 100, 56}, {probe(256), cipher(bytes(256))}, "ok", {"ok", kLenRange}, 1,
         std::nullopt},
        {"OverTheUncheckedCeiling", false, {512, 1}, {probe(512), cipher(bytes(512))}, "ok", {"ok", kLenRange}, 0,
         std::nullopt},
        {"OutputLongerThanTheModulus", true, {256}, {probe(256), modulus(), cipher(bytes(257))}, "ok",
         {"ok", "Provider/InternalError"}, 3, std::nullopt},
        {"HsmRefusesTheKey", true, {256}, {probe(256), modulus(), ScriptedIo::reply(answer(kKeyNotPermitted))}, "ok",
         {"ok", "KeyUsage/KeyFunctionNotPermitted"}, 3, std::nullopt},
        // The data is held below the key's modulus as a number, leading zeros aside.
        {"DataEqualToTheModulus", true, {0, 256}, {probe(256), modulus_is(data), cipher(bytes(256))}, "ok",
         {"ok", "ok", kLenRange}, 2, std::nullopt},
        {"DataAboveTheModulus", true, {0, 256}, {probe(256), modulus_is(below_the_data), cipher(bytes(256))}, "ok",
         {"ok", "ok", kLenRange}, 2, std::nullopt},
        {"DataOneBelowTheModulus", true, {0, 256}, {probe(256), modulus_is(data_plus_one), cipher(bytes(256))}, "ok",
         {"ok", "ok", "ok:out"}, 3, 256},
        // 00 01 .. FF against 01 02 .. 00: compared as numbers.
        {"DataWithALeadingZeroBelowTheModulus", true, {256}, {probe(256), modulus_is(data), cipher(bytes(256))}, "ok",
         {"ok", "ok:out"}, 3, 256},
        {"ModulusNotReadable", true, {256}, {probe(256), ScriptedIo::reply(answer(160))}, "ok",
         {"ok", "Authentication/UserNotLoggedIn"}, 2, std::nullopt},
        {"ModulusAttributeRefused", true, {256}, {probe(256), ScriptedIo::reply(answer(175))}, "ok",
         {"ok", "Provider/FunctionFailed"}, 2, std::nullopt},
        // The cluster's switches are read even when no check would run; quietly refused.
        {"ProviderGoneAtSetUp", false, {256}, {}, "Device/Disconnected", {}, 0, std::nullopt, true},
    };
}

TEST(RsaNoPaddingStreams, ScriptedAnswers) {
    for (const auto op : {RawOp::PublicEncrypt, RawOp::PrivateEncrypt, RawOp::PrivateDecrypt})
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name + op_name(op));
        SessionFixture fx({"hsm-a", "hsm-b"},
                          [&c](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = c.at_init; },
                          {5, 7});
        auto s = fx.session_with(nullptr);
        if (c.provider_gone) s->internal().provider_connection.reset();
        ScriptedIo io;
        io.script(c.script);
        const auto key = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
        test_support::LogCapture log;
        std::vector<StreamBytes> pieces;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) pieces.push_back(bytes(c.pieces[i], static_cast<std::uint8_t>(i)));
        const auto run = fx.run(drive(op, s, key, pieces, io.io()));
        EXPECT_EQ(run.setup, c.setup);
        EXPECT_EQ(run.answers, c.answers);
        EXPECT_EQ(io.requests().size(), c.requests);
        if (run.setup == "ok") {
            EXPECT_EQ(run.final_length, c.at_init ? "256" : "512");
        }
        if (c.provider_gone) {
            EXPECT_FALSE(log.any_at("error"));
        }
        EXPECT_EQ(run.output.has_value(), c.output.has_value());
        if (run.output && c.output) {
            EXPECT_EQ(run.output->size(), *c.output);
        }
        // What was sent: the key check, the modulus read, then the data exactly as collected
        // (for encryption with its answer sized by the check).
        const auto requests = io.requests();
        if (requests.size() == 3) {
            StreamBytes data;
            for (const auto& p : pieces) data.insert(data.end(), p.begin(), p.end());
            const auto session_handle = fx.member("hsm-a")->get_session_handle();
            ASSERT_TRUE(session_handle.has_value());
            std::optional<marshaling::HsmRequest> built;
            if (op == RawOp::PublicEncrypt) {
                auto request = codec::create_rsa_no_padding_encrypt_request(*session_handle, kHandle, data, 256);
                if (request) built = std::move(*request);
            } else if (op == RawOp::PrivateEncrypt) {
                auto request = codec::create_rsa_no_padding_sign_request(*session_handle, kHandle, data);
                if (request) built = std::move(*request);
            } else {
                auto request = codec::create_rsa_no_padding_private_decrypt_request(*session_handle, kHandle, data);
                if (request) built = std::move(*request);
            }
            ASSERT_TRUE(built.has_value());
            EXPECT_EQ(StreamBytes(requests[2].payload().begin(), requests[2].payload().end()),
                      StreamBytes(built->payload().begin(), built->payload().end()));
        }
    }
}

// A caller's modulus is compared with the key's as a number; it never stands in for it.
TEST(RsaNoPaddingStreams, CallersModulus) {
    struct Row {
        std::string name;
        std::optional<StreamBytes> modulus;
        std::vector<std::string> answers;
        std::size_t requests;
        std::size_t mismatch_lines;
    };
    StreamBytes with_leading_zero(1, 0);
    with_leading_zero.insert(with_leading_zero.end(), kModulus.begin(), kModulus.end());
    StreamBytes other = kModulus;
    other.back() = 0xFE;
    const std::vector<Row> rows = {
        {"None", std::nullopt, {"ok", "ok:out"}, 3, 0},
        {"Equal", kModulus, {"ok", "ok:out"}, 3, 0},
        {"EqualWithALeadingZero", with_leading_zero, {"ok", "ok:out"}, 3, 0},
        {"Different", other, {"ok", "Provider/FunctionFailed"}, 2, 1},
        {"Empty", StreamBytes{}, {"ok", "Provider/FunctionFailed"}, 2, 1},
    };
    for (const auto op : {RawOp::PublicEncrypt, RawOp::PrivateEncrypt})
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + op_name(op));
        SessionFixture fx({"hsm-a", "hsm-b"}, [](config::VelmoraCluster& e) { e.cluster.options.emplace(); }, {5, 7});
        auto s = fx.session_with(nullptr);
        ScriptedIo io;
        io.script({probe(256), modulus(), cipher(bytes(256, 9))});
        const auto key = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
        test_support::LogCapture log;
        const auto run = fx.run(drive_with_modulus(op, s, key, row.modulus, {bytes(256, 1)}, io.io()));
        EXPECT_EQ(run.setup, "ok");
        EXPECT_EQ(run.answers, row.answers);
        EXPECT_EQ(io.requests().size(), row.requests);
        EXPECT_EQ(log.count(spdlog::level::err, "The supplied modulus does not match the key's modulus."),
                  row.mismatch_lines);
    }
}

TEST(RsaNoPaddingStreams, PlaintextIsTheWholeAnswer) {
    const auto out = rsa_no_padding_private_decrypt_output(fixtures::secret_answer(0, bytes(256, 7)), 256);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(plain_bytes(*out), bytes(256, 7));
    const auto longer = rsa_no_padding_private_decrypt_output(fixtures::secret_answer(0, bytes(257)), 256);
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error().display(), "Output of 257 bytes is longer than the modulus length 256.");
    test_support::LogCapture log;
    const auto refused = rsa_no_padding_private_decrypt_output(fixtures::secret_answer(kKeyNotPermitted), 256);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(shape_of(refused.error()), "KeyUsage/KeyFunctionNotPermitted");
    EXPECT_EQ(log.count(spdlog::level::err, "Operation failed on the HSM. Error: "), 1U);
}

// The final step (here its key check, the first thing it sends) goes through its own copy
// of the set-up's sends: the caller's may be gone by the time the data ends.
TEST(RsaNoPaddingStreams, TheFinalStepKeepsTheSetUpsSends) {
    SessionFixture fx({"hsm-a", "hsm-b"}, [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; }, {5, 7});
    auto s = fx.session_with(nullptr);
    const auto k = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
    const std::vector<ScriptedIo::Step> refused = {ScriptedIo::reply(answer(kKeyNotPermitted))};
    const auto decrypt = fixtures::requests_after_setup_sends_replaced(
        fx, [&](const DriverIo& io) { return rsa_no_padding_private_key_decrypt(s, k, io); }, {bytes(256)}, refused);
    EXPECT_EQ(decrypt, std::make_pair(std::size_t{1}, std::size_t{0})) << "private-key decryption";
    const auto sign = fixtures::requests_after_setup_sends_replaced(
        fx, [&](const DriverIo& io) { return rsa_no_padding_private_key_encrypt(s, k, io); }, {bytes(256)}, refused);
    EXPECT_EQ(sign, std::make_pair(std::size_t{1}, std::size_t{0})) << "private-key encryption";
}

}  // namespace rsa_no_padding_streams_test
}  // namespace velmora::session
