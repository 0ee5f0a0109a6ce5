// Raw RSA public-key decryption (a raw verification) over scripted HSM answers: the message
// and the signature arrive in any pieces and order, each held to the maximum on its own; the
// key check runs before the signature is sent and a refused key gets none; a signature longer
// than the modulus, or any refused piece, is never sent; the verdict is the HSM's output
// compared with the message byte for byte.

#include "session/mechanisms/cipher/rsa_no_padding_verify.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/rsa_commands.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace rsa_no_padding_verify_test {

using boost::asio::awaitable;
using fixtures::answer;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using Step = ScriptedIo::Step;
using Part = RawRsaVerifyPart;

constexpr std::uint64_t kHandle = 0x21234;  // a session key: no availability refresh
// A refused key gets this status whether it answers the key check or the signature itself; both
// come out as KeyFunctionNotPermitted.
constexpr std::uint16_t kKeyNotPermitted = 281;
// The meaning depends on the request it answers. For the key check it is the good answer, with the
// modulus length as payload, while a plain status 0 there is an internal error. For the signature
// it becomes SignatureDataLenRange.
constexpr std::uint16_t kResultSize = 183;

// Errors become text such as Data/DataLenRange, so a case can list them beside "ok" and the
// verdicts. SignatureError is among the types because a bad signature length is reported under
// that kind.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError, core::SignatureError>(e);
}

// Counts up from `first` and wraps after FF: bytes(256, 0x10) runs 10 to FF, then 00 to 0F.
// Neighbouring bytes differ, so a shifted or lost byte shows.
StreamBytes bytes(std::size_t n, std::uint8_t first) {
    StreamBytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

struct Piece {
    Part part;
    std::size_t length;
};

// Each piece's bytes start at its position, so pieces of one kind joined differ from any other.
std::vector<RawRsaVerifyData> pieces_of(const std::vector<Piece>& pieces) {
    std::vector<RawRsaVerifyData> out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The index runs over both kinds. The interleaved list gives 200 signature bytes from 10
        // to D7, a message from 20, then 56 signature bytes from 30 to 67; the joined signature
        // jumps from D7 to 30, so swapped halves cannot pass for it.
        out.push_back({pieces[i].part, bytes(pieces[i].length, static_cast<std::uint8_t>(0x10 * (i + 1)))});
    }
    return out;
}

// Uses pieces_of, which also makes the pieces that are sent, so expected and sent bytes agree as
// long as the whole list is passed: dropping an earlier piece would change the start values of
// those after it.
StreamBytes joined(const std::vector<Piece>& pieces, Part part) {
    StreamBytes out;
    for (const auto& d : pieces_of(pieces)) {
        if (d.part == part) out.insert(out.end(), d.bytes.begin(), d.bytes.end());
    }
    return out;
}

// The modulus length in bytes travels as two bytes, high one first: 256 is 01 00 and 512 is 02 00.
Step probe(std::uint16_t modulus) {
    return ScriptedIo::reply(answer(kResultSize, {static_cast<std::uint8_t>(modulus >> 8),
                                                  static_cast<std::uint8_t>(modulus & 0xFF)}));
}
Step output(StreamBytes out) { return ScriptedIo::reply(answer(0, std::move(out))); }

// The key's `Modulus` attribute read before the signature is sent.
Step modulus_is(const StreamBytes& value) {
    // The value sits behind sixteen bytes, zero here, and its own length in four bytes, high one
    // first. A 256-byte modulus has the length 00 00 01 00 and makes a payload of 276 bytes.
    StreamBytes payload(16, 0);
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(value.size() >> shift));
    payload.insert(payload.end(), value.begin(), value.end());
    return ScriptedIo::reply(answer(0, std::move(payload)));
}
// As a number this is above the signatures sent against it, which start with 10 or 20 or are
// empty, so the range rule does not get in the way of those cases.
Step modulus() { return modulus_is(StreamBytes(256, 0xFF)); }

struct Run {
    std::string setup = "ok";
    std::vector<std::string> answers;
    std::string final_length;
};

// The session, key and pieces are taken by value so that the coroutine frame owns them across
// suspensions. `io` is a reference and must outlive the run.
awaitable<Run> drive(std::shared_ptr<BreltonSession> s, HsmKey key, std::vector<RawRsaVerifyData> pieces,
                     const DriverIo& io) {
    Run run;
    auto streams = co_await rsa_no_padding_public_key_decrypt(s, key, io);
    if (!streams) {
        run.setup = shape_of(streams.error());
        co_return run;
    }
    // Asked before any piece is sent, so the answer reflects only the limit known after set-up.
    auto length = co_await streams->request_expected_length(0, true);
    run.final_length = length ? std::to_string(*length) : shape_of(length.error());
    // The result of a send is ignored because pieces may still follow a refused one; what counts
    // is the list of answers.
    for (auto& piece : pieces) (void)streams->data_sender.send(std::move(piece));
    { auto ended = std::move(streams->data_sender); }
    // The sender was destroyed just above, which ends the input and lets the final step run. An
    // item has three layers: no item means the channel is closed, an error is a refusal, and an
    // empty value is an accepted piece as opposed to a verdict.
    while (auto item = co_await streams->result_receiver.recv()) {
        if (!*item) {
            run.answers.push_back(shape_of(item->error()));
        } else if (!(**item).has_value()) {
            run.answers.push_back("ok");
        } else {
            run.answers.push_back(***item == RawRsaVerdict::Valid ? "valid" : "invalid");
        }
    }
    co_return run;
}

struct Case {
    std::string name;
    // Chooses when the key check runs: at set-up, where a refusal leaves no streams, or after the
    // last piece, where it becomes the final answer.
    bool at_init;
    std::vector<Piece> pieces;
    std::vector<Step> script;
    std::string setup;
    std::vector<std::string> answers;
    // Counts what reached the HSM. Several scripts hold an answer more than this, so a request
    // that must not go out would be answered and then show in the count.
    std::size_t requests;
    bool provider_gone = false;
};

const std::string kLenRange = "Data/DataLenRange";
const std::string kSigRange = "SignatureData/SignatureDataLenRange";

std::vector<Case> cases() {
    // The signature is split around the message, 200 + 56 = 256, so each kind has to be collected
    // separately to come out right.
    const std::vector<Piece> interleaved{{Part::Signature, 200}, {Part::Message, 256}, {Part::Signature, 56}};
    const std::vector<Piece> one_each{{Part::Message, 256}, {Part::Signature, 256}};
    const StreamBytes message = joined(interleaved, Part::Message);
    StreamBytes with_leading_zero(1, 0);
    // The last message byte is dropped to keep the length at 256. Only the content differs, which
    // a comparison of lengths alone would not notice.
    with_leading_zero.insert(with_leading_zero.end(), message.begin(), message.end() - 1);
    StreamBytes other = message;
    // The message runs from 20 and wraps to end in 1F, so the output ends in 1E: one bit in the
    // last byte decides the verdict.
    other.back() ^= 1;
    // The answers hold one "ok" for each accepted piece and then a last entry: the verdict, a
    // final error or the refusal of a piece. In SignatureOverTheModulus 200 fits into 256 but 200
    // + 100 does not, so the second piece is refused and the third gets no answer.
    return {
        {"CheckedAtSetUp", true, interleaved, {probe(256), modulus(), output(message)}, "ok",
         {"ok", "ok", "ok", "valid"}, 3},
        {"CheckedAtTheEnd", false, interleaved, {probe(256), modulus(), output(message)}, "ok",
         {"ok", "ok", "ok", "valid"}, 3},
        {"OnePieceEach", true, one_each, {probe(256), modulus(), output(joined(one_each, Part::Message))}, "ok",
         {"ok", "ok", "valid"}, 3},
        {"OneByteDiffers", true, interleaved, {probe(256), modulus(), output(other)}, "ok",
         {"ok", "ok", "ok", "invalid"}, 3},
        // The lengths must be equal: a message without the output's leading zero is not it.
        {"LeadingZeroMissingFromTheMessage", true, {{Part::Message, 255}, {Part::Signature, 256}},
         {probe(256), modulus(), output([] {
              StreamBytes out(1, 0);
              // The message is the first piece here as in the case itself, so both start at 10.
              const auto m = joined({{Part::Message, 255}}, Part::Message);
              out.insert(out.end(), m.begin(), m.end());
              return out;
          }())},
         "ok", {"ok", "ok", "invalid"}, 3},
        {"OutputShiftedByALeadingZero", true, interleaved, {probe(256), modulus(), output(with_leading_zero)}, "ok",
         {"ok", "ok", "ok", "invalid"}, 3},
        {"NoMessage", true, {{Part::Signature, 256}}, {probe(256), modulus(), output(bytes(256, 1))}, "ok",
         {"ok", "invalid"}, 3},
        {"NoSignatureIsTheHsmsToJudge", true, {}, {probe(256), modulus(), output({})}, "ok", {"valid"}, 3},
        {"KeyRefusedAtSetUp", true, one_each, {ScriptedIo::reply(answer(kKeyNotPermitted))},
         "KeyUsage/KeyFunctionNotPermitted", {}, 1},
        {"KeyRefusedAtTheEnd", false, one_each, {ScriptedIo::reply(answer(kKeyNotPermitted)), output({})}, "ok",
         {"ok", "ok", "KeyUsage/KeyFunctionNotPermitted"}, 1},
        {"PlainSuccessOfTheCheck", false, one_each, {ScriptedIo::reply(answer(0)), output({})}, "ok",
         {"ok", "ok", "Provider/InternalError"}, 1},
        // A refused piece of either kind ends the operation; nothing is sent.
        {"SignatureOverTheModulus", true, {{Part::Signature, 200}, {Part::Signature, 100}, {Part::Message, 1}},
         {probe(256), output({})}, "ok", {"ok", kSigRange}, 1},
        {"MessageOverTheModulus", true, {{Part::Message, 257}, {Part::Signature, 1}}, {probe(256), output({})}, "ok",
         {kLenRange}, 1},
        // Without the check at set-up each of the two is held to 512 on its own.
        {"EachHeldTo512", false, {{Part::Message, 512}, {Part::Signature, 512}, {Part::Message, 1}},
         {probe(512), output({})}, "ok", {"ok", "ok", kLenRange}, 0},
        {"SignatureOverTheUncheckedCeiling", false, {{Part::Signature, 512}, {Part::Signature, 1}},
         {probe(512), output({})}, "ok", {"ok", kSigRange}, 0},
        // Accepted under the 512 ceiling, longer than the modulus the check then reports.
        {"SignatureLongerThanTheModulusIsNotSent", false, {{Part::Signature, 257}}, {probe(256), output({})}, "ok",
         {"ok", kSigRange}, 1},
        // The signature is held below the key's modulus as a number: 10 11 .. equals it.
        {"SignatureEqualToTheModulus", true, {{Part::Signature, 256}}, {probe(256), modulus_is(bytes(256, 0x10)),
         output({})}, "ok", {"ok", kSigRange}, 2},
        {"HsmRefusesTheSignatureLength", true, one_each,
         {probe(256), modulus(), ScriptedIo::reply(answer(kResultSize))}, "ok", {"ok", "ok", kSigRange}, 3},
        {"HsmRefusesTheKey", true, one_each, {probe(256), modulus(), ScriptedIo::reply(answer(kKeyNotPermitted))},
         "ok", {"ok", "ok", "KeyUsage/KeyFunctionNotPermitted"}, 3},
        {"OutputLongerThanTheModulus", true, one_each, {probe(256), modulus(), output(bytes(257, 1))}, "ok",
         {"ok", "ok", "Provider/InternalError"}, 3},
        // The cluster's switches are read even when no check would run; quietly refused.
        {"ProviderGoneAtSetUp", false, one_each, {}, "Device/Disconnected", {}, 0, true},
    };
}

TEST(RsaNoPaddingVerify, ScriptedAnswers) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        SessionFixture fx({"hsm-a", "hsm-b"},
                          [&c](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = c.at_init; },
                          {5, 7});
        auto s = fx.session_with(nullptr);
        if (c.provider_gone) s->internal().provider_connection.reset();
        ScriptedIo io;
        io.script(c.script);
        const auto key = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
        // Must exist before the run, whose lines it is to catch.
        test_support::LogCapture log;
        const auto run = fx.run(drive(s, key, pieces_of(c.pieces), io.io()));
        EXPECT_EQ(run.setup, c.setup);
        EXPECT_EQ(run.answers, c.answers);
        EXPECT_EQ(io.requests().size(), c.requests);
        if (run.setup == "ok") {
            // Where the check ran at set-up, it reported 256. Otherwise the answer is the ceiling
            // of 512, even if a later check finds a shorter modulus.
            EXPECT_EQ(run.final_length, c.at_init ? "256" : "512");
        }
        if (c.provider_gone) {
            EXPECT_FALSE(log.any_at("error"));
        }
        // What was sent: the key check, the modulus read, then the signature exactly as collected.
        const auto requests = io.requests();
        // Three requests mean that the signature went out, as the last one. Runs that stop after
        // the check or the modulus read have nothing to compare.
        if (requests.size() == 3) {
            const auto session_handle = fx.member("hsm-a")->get_session_handle();
            ASSERT_TRUE(session_handle.has_value());
            const auto built = codec::create_rsa_no_padding_decrypt_request(*session_handle, kHandle,
                                                                            joined(c.pieces, Part::Signature));
            ASSERT_TRUE(built.has_value());
            EXPECT_EQ(StreamBytes(requests[2].payload().begin(), requests[2].payload().end()),
                      StreamBytes(built->payload().begin(), built->payload().end()));
        }
    }
}

// The length query counts the message only, against the maximum.
TEST(RsaNoPaddingVerify, LengthQueryCountsTheMessage) {
    SessionFixture fx({"hsm-a", "hsm-b"}, [](config::VelmoraCluster& e) { e.cluster.options.emplace(); }, {5, 7});
    auto s = fx.session_with(nullptr);
    ScriptedIo io;
    // The limit of 256 comes from this answer, so the test depends on the key check running at
    // set-up with default options.
    io.script({probe(256)});
    const auto key = create_ephemeral_key(kHandle, fx.member("hsm-a"), std::nullopt);
    // The lambda's captures live in the lambda object, not in the coroutine frame. That object
    // lasts until the full expression ends, by which time the run is over.
    const auto answers = fx.run([&]() -> awaitable<std::vector<std::string>> {
        auto streams = co_await rsa_no_padding_public_key_decrypt(s, key, io.io());
        if (!streams) co_return std::vector<std::string>{shape_of(streams.error())};
        (void)streams->data_sender.send(RawRsaVerifyData{Part::Message, bytes(100, 1)});
        (void)streams->data_sender.send(RawRsaVerifyData{Part::Signature, bytes(200, 1)});
        // Both pieces answered: the buffers hold them.
        std::vector<std::string> out;
        for (int i = 0; i < 2; ++i) {
            auto item = co_await streams->result_receiver.recv();
            out.push_back(item && *item ? "ok" : "refused");
        }
        // With 100 message bytes held, 156 more make exactly 256 and 157 make 257. Were the 200
        // signature bytes counted too, 156 would already be refused. The good answer is 0 because
        // the query is not a final one.
        for (const std::size_t n : {156, 157}) {
            auto length = co_await streams->request_expected_length(n, false);
            out.push_back(length ? std::to_string(*length) : shape_of(length.error()));
        }
        co_return out;
    }());
    EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "0", kLenRange}));
}

TEST(RsaNoPaddingVerify, VerdictIsTheOutputAgainstTheMessage) {
    const StreamBytes message = bytes(4, 1);
    // Four bytes of output against a modulus of 256 are no error: only an output longer than the
    // modulus is refused, and a shorter one goes on to the comparison.
    const auto valid = rsa_no_padding_verify_output(answer(0, message), 256, message);
    ASSERT_TRUE(valid.has_value());
    EXPECT_EQ(*valid, RawRsaVerdict::Valid);
    // 01 02 03 is a prefix of the message 01 02 03 04, so a comparison over the shorter length
    // would wrongly match. A mismatch is a verdict, not an error.
    const auto shorter = rsa_no_padding_verify_output(answer(0, bytes(3, 1)), 256, message);
    ASSERT_TRUE(shorter.has_value());
    EXPECT_EQ(*shorter, RawRsaVerdict::Invalid);
    // Started after the two good calls, so the count below belongs to the refusal alone.
    test_support::LogCapture log;
    const auto refused = rsa_no_padding_verify_output(answer(kResultSize), 256, message);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(shape_of(refused.error()), kSigRange);
    EXPECT_EQ(log.count(spdlog::level::err, "Operation failed on the HSM. Error: "), 1U);
}

}  // namespace rsa_no_padding_verify_test
}  // namespace velmora::session
