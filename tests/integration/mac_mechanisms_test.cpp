// HMAC and AES-CMAC through the session on two simulated HSMs: MACs equal the RFC 4231,
// RFC 2202 and RFC 4493 vectors and OpenSSL's, whole or streamed in pieces; the length
// limits of messages and MACs; verdicts for right, wrong and short MACs; and how the
// HSM's refusals and a MAC of the wrong length reach the caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "ecdsa_keys.hpp"
#include "session/mechanisms/sign/mac/mac_streams.hpp"
#include "sim/handler_wire.hpp"
#include "sim/handlers_sym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace mac_mechanisms_test {

using boost::asio::awaitable;
using ecdsa_keys::Bytes;
using session::HmacAlgorithm;
using session::VerifyMessage;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// HMAC and CMAC commands share this opcode, so one replaced handler answers both.
constexpr std::uint16_t kMacOpcode = 0x0607;

// Reads two digits for each byte, so "0b0b" gives two bytes of 0x0b. A single digit left at the
// end is dropped, so vectors must have an even number of digits.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}
Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }
// Bytes 3, 10, 17 and so on, modulo 256. Neighbouring bytes differ, so a piece lost, repeated or
// put in the wrong order changes the MAC.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}
// `data` cut into pieces of at most `size` bytes (one empty piece for empty data).
std::vector<Bytes> pieces_of(const Bytes& data, std::size_t size) {
    std::vector<Bytes> out;
    // `size` must not be zero for non-empty data, or the loop would not advance. Eight bytes in
    // pieces of 3 give 3, 3 and 2, the last one cut by std::min.
    for (std::size_t at = 0; at < data.size(); at += size) {
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + size)));
    }
    // Keeps at least one message in the list, so a MAC over empty data still goes through the
    // sender.
    if (out.empty()) out.emplace_back();
    return out;
}
VerifyMessage data_piece(Bytes b) { return VerifyMessage{VerifyMessage::Kind::Data, std::move(b)}; }
VerifyMessage mac_piece(Bytes b) { return VerifyMessage{VerifyMessage::Kind::Signature, std::move(b)}; }
// The message and the MAC in interleaved pieces, the MAC in two halves.
std::vector<VerifyMessage> verify_pieces(const Bytes& message, const Bytes& mac) {
    // The MAC surrounds the message, so a verifier that took everything before the data, or after
    // it, as the MAC would fail. An odd length splits unevenly: 19 bytes become 9 and 10.
    std::vector<VerifyMessage> out;
    const auto half = static_cast<std::ptrdiff_t>(mac.size() / 2);
    out.push_back(mac_piece(Bytes(mac.begin(), mac.begin() + half)));
    for (auto& p : pieces_of(message, 50)) out.push_back(data_piece(std::move(p)));
    out.push_back(mac_piece(Bytes(mac.begin() + half, mac.end())));
    return out;
}

const char* md_name(HmacAlgorithm a) {
    switch (a) {
        case HmacAlgorithm::Sha1: return "SHA1";
        case HmacAlgorithm::Sha224: return "SHA224";
        case HmacAlgorithm::Sha256: return "SHA256";
        case HmacAlgorithm::Sha384: return "SHA384";
        case HmacAlgorithm::Sha512: return "SHA512";
    }
    // Reached only by a value that none of the cases names. It also keeps the function from ending
    // without a return.
    return "";
}
// An independent reference for messages too long for published vectors. A failure is recorded by
// the EXPECT and the function still returns, so the test goes on to its comparison.
Bytes openssl_hmac(HmacAlgorithm a, const Bytes& key, const Bytes& data) {
    // Room for the largest digest OpenSSL supports, cut to the true length afterwards.
    Bytes out(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, md_name(a), nullptr, key.data(), key.size(), data.data(), data.size(),
                        out.data(), out.size(), &length),
              nullptr);
    out.resize(length);
    return out;
}

template <class E>
std::string shape_of(const E& e) {
    // Turns a nested error into a short string such as "Data/DataLenRange", so the tests can hold
    // results and errors in the same string column.
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError, core::SignatureError>(e);
}

// Everything a stream can end with, in one comparable value. `mac` is filled only by a signing
// stream that ended in "ok".
struct Outcome {
    std::string what;  // "ok", "verdict N", or the error's shape
    Bytes mac;
};

// Feeds the pieces, ends the input and reads the one result.
template <class Out, class Err, class In, class SetupError>
awaitable<Outcome> feed(std::expected<session::MessageStreams<Out, Err, In>, SetupError> streams, std::vector<In> pieces) {
    // The "setup " prefix separates a key refused while the streams are opened from the same error
    // arriving as the result. The CMAC tests below depend on that difference.
    if (!streams) co_return Outcome{"setup " + shape_of(streams.error()), {}};
    // Each send must succeed, also in tests that pass too much data: the limit is reported through
    // the result and not by a failing send.
    for (auto& p : pieces) EXPECT_TRUE(streams->data_sender.send(std::move(p)).has_value());
    { auto ended = std::move(streams->data_sender); }
    // The sender was moved into the block above and destroyed there, which closes the input. The
    // result needs that end mark, so waiting for it with the sender still alive could hang.
    auto result = co_await streams->result_receiver.recv();
    // The channel closing without a result is kept apart from an error result, so a lost answer
    // cannot pass as a refusal.
    if (!result) co_return Outcome{"no result", {}};
    if (!*result) co_return Outcome{shape_of(result->error()), {}};
    // Verifying streams answer a number, signing streams the MAC bytes, and the branch is chosen
    // when the template is compiled. For HMAC, 0 means the MAC matches and 1 that it does not.
    if constexpr (std::is_same_v<Out, session::VerifyVerdict>) {
        co_return Outcome{"verdict " + std::to_string(**result), {}};
    } else {
        co_return Outcome{"ok", std::move(**result)};
    }
}

// Parameters are taken by value because a coroutine keeps them in its own frame. References to the
// caller's temporaries could be gone when it resumes.
awaitable<Outcome> hmac_sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, HmacAlgorithm a,
                             std::vector<Bytes> pieces) {
    auto streams = co_await s->hmac_sign(std::move(key), a);
    co_return co_await feed(std::move(streams), std::move(pieces));
}
// The pieces carry both message and MAC, each marked with its kind, so one sender serves for both.
awaitable<Outcome> hmac_verify(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, HmacAlgorithm a,
                               std::vector<VerifyMessage> pieces) {
    auto streams = co_await s->hmac_verify(std::move(key), a);
    co_return co_await feed(std::move(streams), std::move(pieces));
}
// Unlike HMAC there is no algorithm to pick. Opening the streams may already send a command,
// because the key can be tried at set-up.
awaitable<Outcome> cmac_sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, std::vector<Bytes> pieces) {
    auto streams = co_await s->cmac_sign(std::move(key));
    co_return co_await feed(std::move(streams), std::move(pieces));
}
awaitable<Outcome> cmac_verify(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                               std::vector<VerifyMessage> pieces) {
    auto streams = co_await s->cmac_verify(std::move(key));
    co_return co_await feed(std::move(streams), std::move(pieces));
}

// The calculator's answers to (length, is_final) queries on a fresh stream.
template <class Streams>
awaitable<std::vector<std::string>> ask_lengths(std::expected<Streams, std::string> streams,
                                                std::vector<std::pair<std::size_t, bool>> queries) {
    // Sends no data at all: the answers come from the calculator alone. Numbers and errors both
    // become strings, so a whole series of queries compares as one vector.
    std::vector<std::string> out;
    // Set-up failure gives a vector of one text, which matches no expected list and so fails the
    // comparison visibly.
    if (!streams) co_return std::vector<std::string>{streams.error()};
    for (const auto& [length, is_final] : queries) {
        auto answer = co_await streams->request_expected_length(length, is_final);
        out.push_back(answer ? std::to_string(*answer) : shape_of(answer.error()));
    }
    co_return out;
}

// Gives each test a logged-in session on two simulated HSMs, keys that exist on both, a count of
// the MAC commands they answered and a way to replace their answers.
class MacMechanisms : public sim::testing::SimSessionSuite {
protected:
    void SetUp() override {
        SimSessionSuite::SetUp();
        // A fatal assertion inside start_session returns only from that function. This wrapper
        // stops SetUp as well, so the login does not run on a session that never started.
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}, sim::testing::quick_session_hooks(),
                                              cluster_options()));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // Read in SetUp and not in a constructor, so a derived fixture's override is in force when the
    // session is made.
    virtual std::string cluster_options() const { return {}; }

    // A secret key on both nodes under one handle, as a replicated key.
    session::HsmKey secret_on_both(std::uint32_t key_type, const Bytes& value, sim::Attributes attrs = {}) {
        // The first HSM chooses the handle, and its object is then restored on the second with the
        // same value. Without the copy, an operation served by the second HSM would find no key.
        const auto handle = cluster_->store(0).import_secret(key_type, value, std::move(attrs));
        EXPECT_TRUE(handle.has_value());
        EXPECT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(*handle), nullptr, value), *handle);
        return ecdsa_keys::persistent_key(*cluster_, *handle);
    }
    // HMAC works on generic secrets. An AES key used for it is refused as KeyTypeInconsistent.
    session::HsmKey hmac_key(const Bytes& value, sim::Attributes attrs = {}) {
        return secret_on_both(sim::kKeyTypeGenericSecret, value, std::move(attrs));
    }
    // The counterpart for CMAC, which refuses a generic secret in the same way.
    session::HsmKey aes_key(const Bytes& value, sim::Attributes attrs = {}) {
        return secret_on_both(sim::kKeyTypeAes, value, std::move(attrs));
    }
    // MAC commands both HSMs answered, probes included.
    std::size_t mac_commands() {
        // Adds up over both HSMs because either may serve a command. The total only grows during a
        // test, so callers take it before and after and compare the difference.
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->sym(i).operations()) n += o.starts_with("hmac") || o.starts_with("cmac");
        }
        return n;
    }
    // From now on both HSMs answer every MAC command with `reply`.
    void answer_mac_commands_with(sim::SimReply reply) {
        // The reply is captured by copy, so the handlers can go on answering after this function
        // has returned.
        for (std::size_t i = 0; i < 2; ++i) {
            cluster_->hsm(i).on(sim::handler_wire::kMsgCrypto, kMacOpcode,
                                [reply](const sim::SimRequest&) -> std::optional<sim::SimReply> { return reply; });
        }
    }
};

constexpr HmacAlgorithm kAlgorithms[] = {HmacAlgorithm::Sha1, HmacAlgorithm::Sha224, HmacAlgorithm::Sha256,
                                         HmacAlgorithm::Sha384, HmacAlgorithm::Sha512};

// ---------------------------------------------------------------- HMAC

TEST_F(MacMechanisms, HmacEqualsPublishedVectorsAndVerifiesThem) {
    const Bytes key20(20, 0x0b);
    struct Row {
        const char* name;
        Bytes key;
        Bytes message;
        HmacAlgorithm algorithm;
        Bytes mac;
    } rows[] = {
        {"RFC 4231 case 1 SHA-1", key20, text("Hi There"), HmacAlgorithm::Sha1,
         hex("b617318655057264e28bc0b6fb378c8ef146be00")},
        {"RFC 4231 case 1 SHA-224", key20, text("Hi There"), HmacAlgorithm::Sha224,
         hex("896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22")},
        {"RFC 4231 case 1 SHA-256", key20, text("Hi There"), HmacAlgorithm::Sha256,
         hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
        {"RFC 4231 case 1 SHA-384", key20, text("Hi There"), HmacAlgorithm::Sha384,
         hex("afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6")},
        {"RFC 4231 case 1 SHA-512", key20, text("Hi There"), HmacAlgorithm::Sha512,
         hex("87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb6"
             "1f1702e696c203a126854")},
        {"RFC 4231 case 2 SHA-256", text("Jefe"), text("what do ya want for nothing?"), HmacAlgorithm::Sha256,
         hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
        {"RFC 2202 case 2 SHA-1", text("Jefe"), text("what do ya want for nothing?"), HmacAlgorithm::Sha1,
         hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")},
    };
    // Each row signs and verifies with the same key, so a signing error and a verifying error that
    // cancel each other out are caught by the published value.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto key = hmac_key(row.key);
        // Whole, and in pieces of 3 bytes.
        for (const std::size_t piece : {row.message.size(), std::size_t{3}}) {
            auto out = rt_.run(hmac_sign(session_, key, row.algorithm, pieces_of(row.message, piece)), kLongWait);
            EXPECT_EQ(out.what, "ok");
            EXPECT_EQ(out.mac, row.mac);
        }
        // A single flipped bit in the last byte: a comparison that stopped early would accept it.
        Bytes wrong = row.mac;
        wrong.back() ^= 0x01;
        // All its bytes are right and only the length is wrong, so just a length check can tell it
        // from the true MAC.
        const Bytes truncated(row.mac.begin(), row.mac.end() - 1);
        struct Check {
            const char* name;
            std::vector<VerifyMessage> pieces;
            std::string verdict;
        } checks[] = {
            {"right MAC", verify_pieces(row.message, row.mac), "verdict 0"},
            {"one bit off", verify_pieces(row.message, wrong), "verdict 1"},
            {"other message", verify_pieces(text("Hi there"), row.mac), "verdict 1"},
            {"one byte short", verify_pieces(row.message, truncated), "SignatureDataLenRange"},
            {"no MAC at all", {data_piece(row.message)}, "SignatureDataLenRange"},
        };
        // The loop variable is not const because the pieces are moved out of the row. Each check
        // can run only once.
        for (auto& check : checks) {
            SCOPED_TRACE(check.name);
            const auto before = mac_commands();
            auto out = rt_.run(hmac_verify(session_, key, row.algorithm, std::move(check.pieces)), kLongWait);
            EXPECT_EQ(out.what, check.verdict);
            // A MAC of the wrong length is refused before the HSM is asked.
            EXPECT_EQ(mac_commands() - before, check.verdict == "SignatureDataLenRange" ? 0u : 1u);
        }
    }
}

// The limit is tested from both sides for each algorithm: the longest message must equal OpenSSL's
// MAC, and one more byte must be refused without a command.
TEST_F(MacMechanisms, HmacOfTheLongestMessageEqualsOpenssl) {
    const Bytes secret = pattern(37);
    const auto key = hmac_key(secret);
    for (const auto algorithm : kAlgorithms) {
        SCOPED_TRACE(codec::name_of(algorithm));
        // As long as the session's own limit allows. For SHA-256 that is 16288 bytes, which
        // pieces_of cuts into four pieces of 4000 and one of 288.
        const Bytes message = pattern(session::hmac_max_message_length(algorithm));
        const Bytes expected = openssl_hmac(algorithm, secret, message);
        auto out = rt_.run(hmac_sign(session_, key, algorithm, pieces_of(message, 4000)), kLongWait);
        EXPECT_EQ(out.what, "ok");
        EXPECT_EQ(out.mac, expected);
        EXPECT_EQ(rt_.run(hmac_verify(session_, key, algorithm, verify_pieces(message, expected)), kLongWait).what,
                  "verdict 0");
        // One byte past the limit is refused in the piece that crosses it; nothing is sent.
        const auto before = mac_commands();
        std::vector<Bytes> over = pieces_of(message, 4000);
        // One byte after the full message takes the total to the limit plus one, so the earlier
        // pieces are all acceptable and only this one is not.
        over.push_back(Bytes{1});
        EXPECT_EQ(rt_.run(hmac_sign(session_, key, algorithm, std::move(over)), kLongWait).what,
                  "Data/DataLenRange");
        std::vector<VerifyMessage> over_verify = verify_pieces(message, expected);
        // It comes after the complete and correct MAC, so the refusal can only be about the length
        // of the data.
        over_verify.push_back(data_piece(Bytes{1}));
        EXPECT_EQ(rt_.run(hmac_verify(session_, key, algorithm, std::move(over_verify)), kLongWait).what,
                  "Data/DataLenRange");
        EXPECT_EQ(mac_commands(), before);
    }
}

TEST_F(MacMechanisms, HmacCalculatorsAnswerTheMacLengthAndGuardTheLimit) {
    const auto key = hmac_key(pattern(16));
    // The largest size_t. If the check added anything to the length it would wrap to a small
    // number and let this through.
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    // The expected limits are written out as numbers, so a change in the session's own limit
    // function is noticed here.
    struct Row {
        HmacAlgorithm algorithm;
        std::size_t limit;
        std::size_t mac;
    } rows[] = {{HmacAlgorithm::Sha1, 16288, 20},
                {HmacAlgorithm::Sha224, 16256, 28},
                {HmacAlgorithm::Sha256, 16288, 32},
                {HmacAlgorithm::Sha384, 16224, 48},
                {HmacAlgorithm::Sha512, 16224, 64}};
    for (const auto& row : rows) {
        SCOPED_TRACE(codec::name_of(row.algorithm));
        // Four questions on one stream: an empty part that is not the last, the exact limit, one
        // byte more, and the largest number. The last one is not final, which shows that the limit
        // holds for partial lengths too.
        const std::vector<std::pair<std::size_t, bool>> queries = {
            {0, false}, {row.limit, true}, {row.limit + 1, true}, {kHuge, false}};
        // The lambda captures nothing and takes all it needs as parameters, since those live in
        // the coroutine's frame while captures live in the lambda object.
        auto sign = rt_.run(
            [](std::shared_ptr<session::BreltonSession> s, session::HsmKey k, HmacAlgorithm a,
               std::vector<std::pair<std::size_t, bool>> q) -> awaitable<std::vector<std::string>> {
                auto opened = co_await s->hmac_sign(std::move(k), a);
                // Replaces the set-up error with plain text, so ask_lengths needs only one error
                // type for signing and verifying streams.
                std::expected<session::HmacSignStreams, std::string> streams =
                    opened ? std::expected<session::HmacSignStreams, std::string>(std::move(*opened))
                           : std::unexpected(std::string("setup failed"));
                co_return co_await ask_lengths(std::move(streams), std::move(q));
            }(session_, key, row.algorithm, queries));
        // Output comes only with the final part, so the first answer is 0 and the second the MAC
        // length, for example 32 for SHA-256.
        EXPECT_EQ(sign, (std::vector<std::string>{"0", std::to_string(row.mac), "Data/DataLenRange",
                                                  "Data/DataLenRange"}));
        auto verify = rt_.run(
            [](std::shared_ptr<session::BreltonSession> s, session::HsmKey k, HmacAlgorithm a,
               std::vector<std::pair<std::size_t, bool>> q) -> awaitable<std::vector<std::string>> {
                auto opened = co_await s->hmac_verify(std::move(k), a);
                std::expected<session::HmacVerifyStreams, std::string> streams =
                    opened ? std::expected<session::HmacVerifyStreams, std::string>(std::move(*opened))
                           : std::unexpected(std::string("setup failed"));
                co_return co_await ask_lengths(std::move(streams), std::move(q));
            }(session_, key, row.algorithm, queries));
        // A verifier gives a verdict and no bytes, so its length is 0 even for the final part. The
        // limit is the same as for signing.
        EXPECT_EQ(verify, (std::vector<std::string>{"0", "0", "Data/DataLenRange", "Data/DataLenRange"}));
    }
}

TEST_F(MacMechanisms, HmacRefusalsOfTheHsmReachTheCaller) {
    const Bytes secret = pattern(32);
    const auto aes = aes_key(pattern(16));
    // Both attributes are set to zero, which makes this the key of the second row. Value and type
    // are those of a usable HMAC key, so only the permission can cause the refusal.
    const auto barred = hmac_key(secret, {{0x108, std::uint64_t{0}}, {0x10A, std::uint64_t{0}}});
    struct Row {
        const char* name;
        // A function and not a stored key, so the record is asked for again before each of the two
        // operations.
        std::function<session::HsmKey()> key;  // a fresh record for each operation
        std::string outcome;
    } rows[] = {
        {"an AES key", [&] { return aes; }, "KeyUsage/KeyTypeInconsistent"},
        // A refused function has no reading of its own for HMAC.
        {"a key that may not sign or verify", [&] { return barred; }, "Provider/InternalError"},
        {"a handle no HSM knows", [&] { return ecdsa_keys::persistent_key(*cluster_, 0x7777); },
         "KeyUsage/KeyHandleInvalid"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // No "setup " prefix is expected: HMAC opens its streams without asking the HSM, so a
        // refused key shows only as the result.
        EXPECT_EQ(rt_.run(hmac_sign(session_, row.key(), HmacAlgorithm::Sha256, {text("abc")}), kLongWait).what,
                  row.outcome);
        // The MAC is wrong but has the 32 bytes of SHA-256. Any other length would be refused in
        // the session, and the HSM's answer would never be seen.
        EXPECT_EQ(rt_.run(hmac_verify(session_, row.key(), HmacAlgorithm::Sha256,
                                      verify_pieces(text("abc"), Bytes(32, 1))),
                          kLongWait)
                      .what,
                  row.outcome);
    }
}

TEST_F(MacMechanisms, AMacOfAnotherLengthThanTheAlgorithmsIsAnError) {
    const auto key = hmac_key(pattern(32));
    struct Row {
        const char* name;
        // The lengths surround the 32 bytes that SHA-256 gives: one less, one more and none.
        std::size_t answered;
    } rows[] = {{"short", 31}, {"long", 33}, {"empty", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Status 0 makes the reply look like a success, so only the length of the payload can give
        // it away.
        answer_mac_commands_with(sim::SimReply{.status = 0, .payload = Bytes(row.answered, 0xAB)});
        EXPECT_EQ(rt_.run(hmac_sign(session_, key, HmacAlgorithm::Sha256, {text("abc")}), kLongWait).what,
                  "Provider/InternalError");
        // The MAC offered repeats the same byte as the reply, so a comparison over the shorter
        // length would find them equal. The result must be an error and not a verdict of 0 or 1.
        EXPECT_EQ(rt_.run(hmac_verify(session_, key, HmacAlgorithm::Sha256,
                                      verify_pieces(text("abc"), Bytes(32, 0xAB))),
                          kLongWait)
                      .what,
                  "Provider/InternalError");
    }
}

// ---------------------------------------------------------------- CMAC

// RFC 4493 section 4: the AES-128 key and the four messages.
const Bytes kCmacKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
// 64 bytes, four AES blocks. The test takes its messages as prefixes of this one value.
const Bytes kCmacPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
    "ad2b417be66c3710");

TEST_F(MacMechanisms, CmacEqualsRfc4493AndVerifiesIt) {
    const auto key = aes_key(kCmacKey);
    // Lengths 0 and 40 are not a positive multiple of the 16-byte block, so they go through CMAC's
    // padded last block, while 16 and 64 do not.
    struct Row {
        std::size_t length;
        Bytes mac;
    } rows[] = {{0, hex("bb1d6929e95937287fa37d129b756746")},
                {16, hex("070a16b46b4d4144f79bdd9dd04a287c")},
                {40, hex("dfa66747de9ae63030ca32611497c827")},
                {64, hex("51f0bebf7e3b9d92fc49741779363cfe")}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        const Bytes message(kCmacPlain.begin(), kCmacPlain.begin() + static_cast<std::ptrdiff_t>(row.length));
        // 64 sends the message whole. 7 does not divide 16, so pieces cross the block boundaries
        // and the stream has to join them correctly. The empty message gives one empty piece
        // either way.
        for (const std::size_t piece : {std::size_t{64}, std::size_t{7}}) {
            auto out = rt_.run(cmac_sign(session_, key, pieces_of(message, piece)), kLongWait);
            EXPECT_EQ(out.what, "ok");
            EXPECT_EQ(out.mac, row.mac);
        }
        Bytes wrong = row.mac;
        wrong[15] ^= 0x80;
        // Half a MAC with one bit changed, to be set beside the untouched half: both must fail
        // alike, so a short MAC is not compared as a prefix.
        Bytes wrong_prefix(row.mac.begin(), row.mac.begin() + 8);
        wrong_prefix[0] ^= 0x01;
        struct Check {
            const char* name;
            std::vector<VerifyMessage> pieces;
            std::string verdict;
            // Commands expected beyond the one sent at set-up. Nothing is sent for an empty MAC or
            // one of 17 bytes, while 8 and 15 bytes do go to the HSM.
            std::size_t sent;
        } checks[] = {
            {"right MAC", verify_pieces(message, row.mac), "verdict 0", 1},
            {"one bit off", verify_pieces(message, wrong), "Signature/SignatureInvalid", 1},
            // The HSM compares the whole MAC: one cut short fails as a wrong one does.
            {"right first half", verify_pieces(message, Bytes(row.mac.begin(), row.mac.begin() + 8)),
             "Signature/SignatureInvalid", 1},
            {"right MAC less its last byte", verify_pieces(message, Bytes(row.mac.begin(), row.mac.end() - 1)),
             "Signature/SignatureInvalid", 1},
            {"wrong first half", verify_pieces(message, wrong_prefix), "Signature/SignatureInvalid", 1},
            {"no MAC at all", {data_piece(message)}, "Signature/SignatureDataLenRange", 0},
            {"a MAC of 17 bytes", {mac_piece(row.mac), mac_piece(Bytes{1}), data_piece(message)},
             "Signature/SignatureDataLenRange", 0},
        };
        for (auto& check : checks) {
            SCOPED_TRACE(check.name);
            const auto before = mac_commands();
            EXPECT_EQ(rt_.run(cmac_verify(session_, key, std::move(check.pieces)), kLongWait).what, check.verdict);
            // With validate_key_at_init (the default) every set-up proves the key first.
            EXPECT_EQ(mac_commands() - before, check.sent + 1);
        }
    }
}

TEST_F(MacMechanisms, CmacMessageLimitAndCalculators) {
    const auto key = aes_key(kCmacKey);
    // Exactly the CMAC limit. Pieces of 3000 make five full ones and a last one of 1000.
    const Bytes message = pattern(16000);
    auto whole = rt_.run(cmac_sign(session_, key, pieces_of(message, 3000)), kLongWait);
    // Fatal, because the MAC made here is what the verifications below are given.
    ASSERT_EQ(whole.what, "ok");
    EXPECT_EQ(rt_.run(cmac_verify(session_, key, verify_pieces(message, whole.mac)), kLongWait).what, "verdict 0");
    std::vector<Bytes> over = pieces_of(message, 3000);
    over.push_back(Bytes{1});
    EXPECT_EQ(rt_.run(cmac_sign(session_, key, std::move(over)), kLongWait).what, "Data/DataLenRange");
    std::vector<VerifyMessage> over_verify = verify_pieces(message, whole.mac);
    // Added behind a message and MAC that have just verified, so only the extra byte can cause the
    // refusal.
    over_verify.push_back(data_piece(Bytes{1}));
    EXPECT_EQ(rt_.run(cmac_verify(session_, key, std::move(over_verify)), kLongWait).what, "Data/DataLenRange");

    // Here the length just over the limit is asked as a partial one and the largest number as the
    // final one, the other way round from the HMAC test. Both must be refused in either position.
    const std::vector<std::pair<std::size_t, bool>> queries = {
        {0, false}, {16000, true}, {16001, false}, {std::numeric_limits<std::size_t>::max(), true}};
    auto sign = rt_.run(
        [](std::shared_ptr<session::BreltonSession> s, session::HsmKey k,
           std::vector<std::pair<std::size_t, bool>> q) -> awaitable<std::vector<std::string>> {
            auto opened = co_await s->cmac_sign(std::move(k));
            std::expected<session::CmacSignStreams, std::string> streams =
                opened ? std::expected<session::CmacSignStreams, std::string>(std::move(*opened))
                       : std::unexpected(std::string("setup failed"));
            co_return co_await ask_lengths(std::move(streams), std::move(q));
        }(session_, key, queries));
    // The full 16-byte block is announced only for the final part.
    EXPECT_EQ(sign, (std::vector<std::string>{"0", "16", "Data/DataLenRange", "Data/DataLenRange"}));
    auto verify = rt_.run(
        [](std::shared_ptr<session::BreltonSession> s, session::HsmKey k,
           std::vector<std::pair<std::size_t, bool>> q) -> awaitable<std::vector<std::string>> {
            auto opened = co_await s->cmac_verify(std::move(k));
            std::expected<session::CmacVerifyStreams, std::string> streams =
                opened ? std::expected<session::CmacVerifyStreams, std::string>(std::move(*opened))
                       : std::unexpected(std::string("setup failed"));
            co_return co_await ask_lengths(std::move(streams), std::move(q));
        }(session_, key, queries));
    // As with HMAC, a verdict takes no output bytes, so the final answer is 0 and not 16.
    EXPECT_EQ(verify, (std::vector<std::string>{"0", "0", "Data/DataLenRange", "Data/DataLenRange"}));
}

// By default the key is tried with a command while the streams open, so a bad key is refused
// before any piece is sent.
TEST_F(MacMechanisms, CmacKeysTheHsmRefusesFailTheSetUp) {
    struct Row {
        const char* name;
        session::HsmKey key;
        std::string sign;
        std::string verify;
    } rows[] = {
        {"a key that may not sign or verify", aes_key(kCmacKey, {{0x108, std::uint64_t{0}}, {0x10A, std::uint64_t{0}}}),
         "setup KeyUsage/KeyFunctionNotPermitted", "setup KeyUsage/KeyFunctionNotPermitted"},
        {"an HMAC key", hmac_key(pattern(16)), "setup KeyUsage/KeyTypeInconsistent",
         "setup KeyUsage/KeyTypeInconsistent"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Keys are placed straight into the simulated stores, and the count is taken after that,
        // right before the two operations.
        const auto before = mac_commands();
        EXPECT_EQ(rt_.run(cmac_sign(session_, row.key, {text("abc")}), kLongWait).what, row.sign);
        // 16 bytes is a length CMAC accepts, so the error cannot come from the MAC offered.
        EXPECT_EQ(rt_.run(cmac_verify(session_, row.key, verify_pieces(text("abc"), Bytes(16, 1))), kLongWait).what,
                  row.verify);
        // Only the two probes were sent.
        EXPECT_EQ(mac_commands() - before, 2u);
    }
}

// Without validate_key_at_init the set-up asks nothing and a refused key shows at the end.
class MacKeysCheckedLate : public MacMechanisms {
protected:
    // The base fixture's SetUp reads this when it starts the session, so nothing else has to
    // change for the inherited helpers to work.
    std::string cluster_options() const override { return R"({"validate_key_at_init": false})"; }
};

// Same keys and same errors as in the set-up test, but without the "setup " prefix: the streams
// open and the refusal is the result.
TEST_F(MacKeysCheckedLate, CmacRefusalsArriveAsTheResult) {
    struct Row {
        const char* name;
        session::HsmKey key;
        std::string sign;
        std::string verify;
    } rows[] = {
        {"a key that may not sign or verify", aes_key(kCmacKey, {{0x108, std::uint64_t{0}}, {0x10A, std::uint64_t{0}}}),
         "KeyUsage/KeyFunctionNotPermitted", "KeyUsage/KeyFunctionNotPermitted"},
        {"an HMAC key", hmac_key(pattern(16)), "KeyUsage/KeyTypeInconsistent", "KeyUsage/KeyTypeInconsistent"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = mac_commands();
        EXPECT_EQ(rt_.run(cmac_sign(session_, row.key, {text("abc")}), kLongWait).what, row.sign);
        EXPECT_EQ(rt_.run(cmac_verify(session_, row.key, verify_pieces(text("abc"), Bytes(16, 1))), kLongWait).what,
                  row.verify);
        // Two again, but these are the real sign and verify commands and not trials of the key.
        EXPECT_EQ(mac_commands() - before, 2u);
    }
    // And a right MAC still verifies with no probe before it.
    const auto key = aes_key(kCmacKey);
    const auto before = mac_commands();
    // The MAC of the empty message, the first row of the RFC 4493 test. The empty data still goes
    // out as one empty piece between the two halves.
    EXPECT_EQ(rt_.run(cmac_verify(session_, key, verify_pieces({}, hex("bb1d6929e95937287fa37d129b756746"))), kLongWait)
                  .what,
              "verdict 0");
    // One command, where the default configuration would need two.
    EXPECT_EQ(mac_commands() - before, 1u);
}

TEST_F(MacKeysCheckedLate, ACmacShorterThanABlockIsAnError) {
    const auto key = aes_key(kCmacKey);
    // With the trial at set-up switched off, this reply can only answer the MAC command itself. 10
    // bytes is less than the 16 of an AES block, so a success status is not enough for the result
    // to be taken.
    answer_mac_commands_with(sim::SimReply{.status = 0, .payload = Bytes(10, 0xAB)});
    EXPECT_EQ(rt_.run(cmac_sign(session_, key, {text("abc")}), kLongWait).what, "Provider/InternalError");
}

}  // namespace mac_mechanisms_test
}  // namespace velmora::integration
