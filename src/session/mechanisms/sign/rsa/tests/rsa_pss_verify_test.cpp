// RSA-PSS verification over scripted HSM answers: what each answer to the verify command
// becomes and which ones charge the connection, the command sent, refusals before sending,
// the pieces and their limits, the key check at set-up or beside the request, and the
// calculators.

#include "session/mechanisms/sign/rsa/rsa_pss_verify.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "codec/rsa_commands.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"
#include "session/tests/digest_reference.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace rsa_pss_verify_test {

using boost::asio::awaitable;
using fixtures::bytes;
using fixtures::probe_answer;
using fixtures::answer;
using testing_reference::evp_digest;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;

constexpr std::uint64_t kHandle = 0x1234;

template <class R>
std::string shape(const R& r) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError, core::SignatureError>(r);
}

std::vector<std::uint8_t> payload_of(const marshaling::HsmRequest& request) {
    return std::vector<std::uint8_t>(request.payload().begin(), request.payload().end());
}

bool is_probe(const marshaling::HsmRequest& request) {
    static const std::uint16_t probe_opcode = codec::create_rsa_pkcs_verify_init_request(1, kHandle)->header().opcode;
    return request.header().opcode == probe_opcode;
}

// The key check's probe and the verify command answered each its own way, in whichever order
// they come; every probe counted.
ScriptedIo::Step by_command(marshaling::HsmResponse probe, marshaling::HsmResponse verdict,
                            std::shared_ptr<test_support::Counter> probes) {
    return [=](const connection::HsmConnection&, const marshaling::HsmRequest& request) {
        if (!is_probe(request)) return SendOutcome{verdict, true};
        probes->add();
        return SendOutcome{probe, true};
    };
}

VerifyMessage data_piece(StreamBytes b) { return VerifyMessage{VerifyMessage::Kind::Data, std::move(b)}; }
VerifyMessage signature_piece(StreamBytes b) { return VerifyMessage{VerifyMessage::Kind::Signature, std::move(b)}; }

struct VerifyCall {
    bool with_digest = false;
    PssHash hash = PssHash::Sha256;
    std::vector<VerifyMessage> pieces;
    std::uint64_t salt = 32;
};

struct VerifyRun {
    std::string setup;
    std::string result;
};

awaitable<VerifyRun> verify_stream(std::shared_ptr<BreltonSession> session, HsmKey key, VerifyCall call,
                                   const DriverIo& io) {
    auto streams = co_await rsa_pss_verify(session, key, call.salt, call.hash, call.with_digest, io);
    if (!streams) co_return VerifyRun{shape(streams.error()), ""};
    for (auto& piece : call.pieces) EXPECT_TRUE(streams->data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return VerifyRun{"ok", "no result"};
    co_return VerifyRun{"ok", shape(*result)};
}

class RsaPssVerifyTest : public ::testing::Test {
protected:
    HsmKey key() { return create_ephemeral_key(kHandle, fx_.member("hsm-a"), std::nullopt); }
    std::size_t charged() { return fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b"); }
    std::vector<marshaling::HsmRequest> verify_commands() {
        std::vector<marshaling::HsmRequest> out;
        for (auto& r : io_.requests()) {
            if (!is_probe(r)) out.push_back(r);
        }
        return out;
    }
    std::string request(StreamBytes digest, StreamBytes signature, std::uint64_t salt = 32,
                        PssHash hash = PssHash::Sha256) {
        return shape(fx_.run(rsa_pss_verify_request_body(session_->internal(), key(), std::move(digest), std::move(signature), salt,
                                                         hash, io_.io())));
    }
    VerifyRun verify(VerifyCall call) { return fx_.run(verify_stream(session_, key(), std::move(call), io_.io())); }
    // The verify command the stream should have sent.
    std::vector<std::uint8_t> expected_command(const StreamBytes& digest, const StreamBytes& signature, PssHash hash,
                                               std::uint64_t salt = 32) {
        const auto session_handle = fx_.member("hsm-a")->get_session_handle();
        EXPECT_TRUE(session_handle.has_value());
        auto built = codec::create_rsa_pss_verify_request(*session_handle, kHandle, digest, signature, hash, salt);
        EXPECT_TRUE(built.has_value());
        return payload_of(*built);
    }

    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    ScriptedIo io_;
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
    test_support::LogCapture logs_;  // after the fixture, whose own capture it replaces
};

// The HSM's answer to the verify command; only a failure of the device or of the function
// counts against the connection, a refused signature never does.
TEST_F(RsaPssVerifyTest, EachAnswer) {
    const struct {
        const char* what;
        std::uint32_t status;
        std::string outcome;
        bool charges;
        std::size_t requests = 1;
    } cases[] = {
        {"verified", 0, "ok:0", false},
        {"function failed: signature refused", 172, "Signature/SignatureInvalid", false},
        {"operation failed: signature refused", 173, "Signature/SignatureInvalid", false},
        {"invalid input", 129, "Data/DataInvalid", false},
        {"failure of the firmware's function", 192, "Provider/FunctionFailed", true},
        {"device failure", 152, "Device/DeviceError", true},
        {"not permitted", 281, "KeyUsage/KeyFunctionNotPermitted", false},
        {"bad arguments", 130, "ArgumentsBad", false},
        {"result size", 183, "Data/DataLenRange", false},
        {"not logged in", 160, "Authentication/UserNotLoggedIn", false},
        {"key size", 177, "KeyUsage/KeySizeRange", false},
        {"key type", 280, "KeyUsage/KeyTypeInconsistent", false},
        {"login pending", 205, "Provider/InternalError", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = charged();
        io_.script({ScriptedIo::reply(answer(c.status))});
        logs_.clear();
        EXPECT_EQ(request(bytes(32), bytes(256)), c.outcome);
        EXPECT_EQ(io_.requests().size(), c.requests);
        EXPECT_EQ(charged(), before + (c.charges ? 1 : 0));
        EXPECT_EQ(logs_.count(spdlog::level::err, "Rsa Pcs Pss Verify failed with: "), c.status == 0 ? 0U : 1U);
    }
}

TEST_F(RsaPssVerifyTest, SendsThePssVerifyCommand) {
    const struct {
        PssHash hash;
        std::uint64_t salt;
        std::size_t signature;
    } cases[] = {{PssHash::Sha1, 0, 256}, {PssHash::Sha384, 48, 384}, {PssHash::Sha512, 446, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(core::name_of(c.hash)));
        io_.script({ScriptedIo::reply(answer(0))});
        const StreamBytes digest = bytes(pss_digest_length(c.hash), 9);
        EXPECT_EQ(request(digest, bytes(c.signature, 3), c.salt, c.hash), "ok:0");
        ASSERT_EQ(io_.requests().size(), 1U);
        EXPECT_EQ(payload_of(io_.requests().front()), expected_command(digest, bytes(c.signature, 3), c.hash, c.salt));
    }
}

// What the command cannot carry, and a lost connection, end the request without an answer.
TEST_F(RsaPssVerifyTest, RefusedOrLostBeforeAnAnswer) {
    const struct {
        const char* what;
        ScriptedIo::Step step;
        StreamBytes digest;
        std::uint64_t salt;
        std::string outcome;
        std::size_t requests;
    } cases[] = {
        {"salt of 2^32", ScriptedIo::reply(answer(0)), bytes(32), std::uint64_t{1} << 32, "InvalidSaltLength", 0},
        {"33-byte digest", ScriptedIo::reply(answer(0)), bytes(33), 32, "Data/DataLenRange", 0},
        {"connection lost", ScriptedIo::fail(fixtures::dropped()), bytes(32), 32, "Device/Disconnected", 1},
        {"answer unreadable", ScriptedIo::fail(fixtures::garbled()), bytes(32), 32, "Provider/InternalError", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({c.step});
        logs_.clear();
        EXPECT_EQ(request(c.digest, bytes(256), c.salt), c.outcome);
        EXPECT_EQ(io_.requests().size(), c.requests);
    }
    io_.script({ScriptedIo::reply(answer(0))});
    logs_.clear();
    (void)request(bytes(33), bytes(256));
    EXPECT_EQ(logs_.count(spdlog::level::err, "Digested data length 33 does not match the expected length 32."), 1U);
}

// A persistent key on fewer than two HSMs is not used; on two it is.
TEST_F(RsaPssVerifyTest, KeyAvailability) {
    const struct {
        const char* what;
        std::vector<std::uint32_t> nodes;
        std::string outcome;
        std::size_t requests;
    } cases[] = {
        {"on one HSM", {5}, "KeyUsage/KeyAvailabilityCheckFailed", 0},
        {"on two", {5, 7}, "ok:0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto k = std::make_shared<PersistentHsmKey>();
        k->hsm_handle = handle_to_bytes(kHandle);
        for (auto n : c.nodes) k->available_nodes.insert(n);
        io_.script({ScriptedIo::reply(answer(0))});
        EXPECT_EQ(shape(fx_.run(rsa_pss_verify_request_body(session_->internal(), HsmKey(k), bytes(32), bytes(256), 32,
                                                             PssHash::Sha256, io_.io()))),
                  c.outcome);
        EXPECT_EQ(io_.requests().size(), c.requests);
    }
}

// With the key check at set-up (a 2048-bit key): pieces in any order and split any way, the
// one-digest and modulus limits, and every length fault refused before the verify command.
TEST_F(RsaPssVerifyTest, StreamsWithTheKeyCheckAtSetUp) {
    const StreamBytes message = bytes(300, 7);
    const StreamBytes digest = bytes(32, 100);
    const StreamBytes signature = bytes(256, 50);
    const auto halves = [](const StreamBytes& b, std::size_t at) {
        return std::pair{StreamBytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at)),
                         StreamBytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.end())};
    };
    const auto [d1, d2] = halves(digest, 10);
    const auto [s1, s2] = halves(signature, 200);
    const auto [m1, m2] = halves(message, 123);
    const struct {
        const char* what;
        VerifyCall call;
        marshaling::HsmResponse verdict;
        std::string result;
        StreamBytes sent_digest;  // empty: no verify command
    } cases[] = {
        {"digest then signature", {false, PssHash::Sha256, {data_piece(digest), signature_piece(signature)}},
         answer(0), "ok:0", digest},
        {"interleaved pieces",
         {false, PssHash::Sha256, {signature_piece(s1), data_piece(d1), signature_piece(s2), data_piece(d2)}},
         answer(0), "ok:0", digest},
        {"refused by the HSM", {false, PssHash::Sha256, {data_piece(digest), signature_piece(signature)}},
         answer(172), "Signature/SignatureInvalid", digest},
        {"digest one short", {false, PssHash::Sha256, {data_piece(bytes(31)), signature_piece(signature)}}, answer(0),
         "Data/DataLenRange", {}},
        {"digest one over", {false, PssHash::Sha256, {data_piece(digest), data_piece(bytes(1)), signature_piece(signature)}},
         answer(0), "Data/DataLenRange", {}},
        {"nothing at all", {false, PssHash::Sha256, {}}, answer(0), "Data/DataLenRange", {}},
        {"signature past the modulus",
         {false, PssHash::Sha256, {data_piece(digest), signature_piece(signature), signature_piece(bytes(1))}},
         answer(0), "Signature/SignatureDataLenRange", {}},
        {"signature short of the modulus", {false, PssHash::Sha256, {data_piece(digest), signature_piece(bytes(255))}},
         answer(0), "Signature/SignatureDataLenRange", {}},
        {"message hashed on the host", {true, PssHash::Sha384, {data_piece(m1), signature_piece(signature), data_piece(m2)}},
         answer(0), "ok:0", evp_digest(PssHash::Sha384, message)},
        {"empty message, sha1", {true, PssHash::Sha1, {signature_piece(signature)}}, answer(0), "ok:0",
         evp_digest(PssHash::Sha1, {})},
        {"message without signature", {true, PssHash::Sha256, {data_piece(message)}}, answer(0),
         "Signature/SignatureDataLenRange", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto probes = std::make_shared<test_support::Counter>();
        io_.script({by_command(probe_answer(256), c.verdict, probes)});
        const auto run = verify(c.call);
        EXPECT_EQ(run.setup, "ok");
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(probes->value(), 1U);
        const auto sent = verify_commands();
        if (c.sent_digest.empty()) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(payload_of(sent.front()), expected_command(c.sent_digest, signature, c.call.hash));
    }
}

// A key the HSM refuses ends the set-up with the check's error; nothing else is sent.
TEST_F(RsaPssVerifyTest, SetUpKeyCheck) {
    const struct {
        const char* what;
        marshaling::HsmResponse probe;
        std::string setup;
    } cases[] = {
        {"not permitted", answer(281), "KeyUsage/KeyFunctionNotPermitted"},
        {"plain success", answer(0), "Provider/InternalError"},
        {"key gone", answer(208), "KeyUsage/KeyHandleInvalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto probes = std::make_shared<test_support::Counter>();
        io_.script({by_command(c.probe, answer(0), probes)});
        const auto run = verify(VerifyCall{false, PssHash::Sha256, {data_piece(bytes(32)), signature_piece(bytes(256))}});
        EXPECT_EQ(run.setup, c.setup);
        EXPECT_TRUE(verify_commands().empty());
    }
}

class RsaPssVerifyUncheckedTest : public RsaPssVerifyTest {
protected:
    RsaPssVerifyUncheckedTest() {
        fx_unchecked_ = std::make_unique<SessionFixture>(
            std::vector<std::string>{"hsm-a", "hsm-b"},
            [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; },
            std::vector<std::uint32_t>{5, 7});
        session_unchecked_ = fx_unchecked_->session_with(nullptr);
    }
    HsmKey unchecked_key() { return create_ephemeral_key(kHandle, fx_unchecked_->member("hsm-a"), std::nullopt); }
    VerifyRun verify_unchecked(VerifyCall call) {
        return fx_unchecked_->run(verify_stream(session_unchecked_, unchecked_key(), std::move(call), io_.io()));
    }

    std::unique_ptr<SessionFixture> fx_unchecked_;
    std::shared_ptr<BreltonSession> session_unchecked_;
};

// Without the key check at set-up the signature may grow to 512 bytes; the check runs on its
// own and its outcome, then the modulus size, decide before any verify command is sent.
TEST_F(RsaPssVerifyUncheckedTest, TheKeyCheckBesideTheRequest) {
    const StreamBytes digest = bytes(32, 100);
    const struct {
        const char* what;
        marshaling::HsmResponse probe;
        marshaling::HsmResponse verdict;
        std::size_t signature;
        std::string result;
        bool command_sent;
    } cases[] = {
        {"verified", probe_answer(256), answer(0), 256, "ok:0", true},
        {"refused signature", probe_answer(256), answer(173), 256, "Signature/SignatureInvalid", true},
        {"signature short of the modulus", probe_answer(256), answer(0), 255, "Signature/SignatureDataLenRange", false},
        {"signature past the modulus", probe_answer(256), answer(0), 300, "Signature/SignatureDataLenRange", false},
        {"check refused, signature refused", answer(281), answer(173), 256, "KeyUsage/KeyFunctionNotPermitted", false},
        {"check answered success", answer(0), answer(0), 256, "Provider/InternalError", false},
        {"signature past 512", probe_answer(256), answer(0), 513, "Signature/SignatureDataLenRange", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto probes = std::make_shared<test_support::Counter>();
        io_.script({by_command(c.probe, c.verdict, probes)});
        const auto run = verify_unchecked(
            VerifyCall{false, PssHash::Sha256, {data_piece(digest), signature_piece(bytes(c.signature))}});
        EXPECT_EQ(run.setup, "ok");
        EXPECT_EQ(run.result, c.result);
        // The check runs to its end on its own, whatever the stream did.
        EXPECT_TRUE(probes->wait_for_at_least(1));
        EXPECT_EQ(verify_commands().size(), c.command_sent ? 1U : 0U);
    }
}

TEST_F(RsaPssVerifyUncheckedTest, Calculators) {
    auto probes = std::make_shared<test_support::Counter>();
    io_.script({by_command(probe_answer(256), answer(0), probes)});
    auto plain = fx_unchecked_->run(rsa_pss_verify(session_unchecked_, unchecked_key(), 32, PssHash::Sha384, false, io_.io()));
    ASSERT_TRUE(plain.has_value());
    auto hashed = fx_unchecked_->run(rsa_pss_verify(session_unchecked_, unchecked_key(), 32, PssHash::Sha384, true, io_.io()));
    ASSERT_TRUE(hashed.has_value());
    EXPECT_EQ(plain->expected_length_calculator->debug(),
              "RsaPkcsPssVerifyExpectedLengthCalculator { private_key_modulus_size: 512, maximum_input_length: 48, "
              "pending_message: 0 bytes }");

    const auto data_shape = [](const auto& r) { return test_support::error_shape<core::DataError>(r); };
    const struct {
        const char* what;
        std::size_t input;
        bool is_final;
        std::string plain, hashed;
    } cases[] = {
        {"one digest", 48, false, "ok:0", "ok:0"},
        {"one digest, final", 48, true, "ok:0", "ok:0"},
        {"past one digest", 49, true, "Data/DataLenRange", "ok:0"},
        {"overflows", SIZE_MAX, false, "Data/DataLenRange", "ok:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(data_shape(fx_unchecked_->run(plain->request_expected_length(c.input, c.is_final))), c.plain);
        EXPECT_EQ(data_shape(fx_unchecked_->run(hashed->request_expected_length(c.input, c.is_final))), c.hashed);
    }
    { auto ended = std::move(plain->data_sender); }
    { auto ended = std::move(hashed->data_sender); }
    EXPECT_TRUE(probes->wait_for_at_least(2));

    // What is buffered counts: after 40 bytes of a SHA-384 digest, 8 more fit and 9 do not.
    PendingBuffer pending = make_pending_buffer();
    pending->bytes = bytes(40);
    RsaPkcsPssVerifyExpectedLengthCalculator calculator(256, 48, pending);
    EXPECT_EQ(data_shape(fx_unchecked_->run(calculator.expected_output_length(8, true))), "ok:0");
    test_support::LogCapture logs;  // after the second fixture's own capture
    EXPECT_EQ(data_shape(fx_unchecked_->run(calculator.expected_output_length(9, false))), "Data/DataLenRange");
    EXPECT_EQ(logs.count(spdlog::level::err, "Buffer length 49 specified is larger than expected 48."), 1U);
    EXPECT_EQ(logs.count(spdlog::level::err, "The input data to a cryptographic operation has a bad length."), 1U);
}

}  // namespace rsa_pss_verify_test
}  // namespace velmora::session
