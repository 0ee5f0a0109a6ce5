// Pure Ed25519 through the session on two simulated HSMs: signatures of messages up to the
// limit, whole or in pieces, verify with OpenSSL, and OpenSSL's signatures verify through
// the session; wrong, short and long signatures and messages past the limit are refused;
// the cluster's feature gate and keys the HSM refuses.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "ecdsa_keys.hpp"
#include "session/eddsa.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace eddsa_pure_test {

using boost::asio::awaitable;
using ecdsa_keys::Bytes;
using session::VerifyMessage;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 11 + 5);
    return out;
}
std::vector<Bytes> pieces_of(const Bytes& data, std::size_t size) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < data.size(); at += size) {
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + size)));
    }
    return out;
}
VerifyMessage data_piece(Bytes b) { return VerifyMessage{VerifyMessage::Kind::Data, std::move(b)}; }
VerifyMessage signature_piece(Bytes b) { return VerifyMessage{VerifyMessage::Kind::Signature, std::move(b)}; }
// The signature first, then the message in pieces of 1000 bytes.
std::vector<VerifyMessage> verify_pieces(const Bytes& message, const Bytes& signature) {
    std::vector<VerifyMessage> out{signature_piece(signature)};
    for (auto& p : pieces_of(message, 1000)) out.push_back(data_piece(std::move(p)));
    return out;
}

bool openssl_verifies(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}
Bytes openssl_sign(EVP_PKEY* key, const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes out(64);
    std::size_t length = out.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()), 1);
    out.resize(length);
    return out;
}

template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError, core::SignatureError>(e);
}

struct Outcome {
    std::string what;  // "ok", "verdict N", or the error's shape
    Bytes signature;
};

awaitable<Outcome> sign(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, std::vector<Bytes> pieces) {
    auto streams = co_await s->sign_pure(std::move(key), std::nullopt);
    if (!streams) co_return Outcome{"setup " + shape_of(streams.error()), {}};
    for (auto& p : pieces) EXPECT_TRUE(streams->data_sender.send(std::move(p)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return Outcome{"no result", {}};
    if (!*result) co_return Outcome{shape_of(result->error()), {}};
    co_return Outcome{"ok", codec::eddsa_signature_into_raw(std::move(**result))};
}

awaitable<std::string> verify(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                              std::vector<VerifyMessage> pieces) {
    auto streams = co_await s->verify_pure(std::move(key));
    if (!streams) co_return "setup " + shape_of(streams.error());
    for (auto& p : pieces) EXPECT_TRUE(streams->data_sender.send(std::move(p)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return "no result";
    if (!*result) co_return shape_of(result->error());
    co_return "verdict " + std::to_string(**result);
}

// The sign calculator's answers to (length, is_final) queries on a fresh stream.
awaitable<std::vector<std::string>> sign_lengths(std::shared_ptr<session::BreltonSession> s, session::HsmKey key,
                                                 std::vector<std::pair<std::size_t, bool>> queries) {
    std::vector<std::string> out;
    auto streams = co_await s->sign_pure(std::move(key), std::nullopt);
    if (!streams) co_return std::vector<std::string>{"setup " + shape_of(streams.error())};
    for (const auto& [length, is_final] : queries) {
        auto answer = co_await streams->request_expected_length(length, is_final);
        out.push_back(answer ? std::to_string(*answer) : shape_of(answer.error()));
    }
    co_return out;
}

class EddsaPureTest : public sim::testing::SimSessionSuite {
protected:
    void start(std::vector<std::string> features, const std::string& cluster_options = {}) {
        sim::SimCluster::Options options{.nodes = 2, .configure = [features](std::size_t, sim::SimNodeConfig& c) {
                                             for (const auto& f : features) c.mgmt.allowed_features.push_back(f);
                                         }};
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(options), sim::testing::quick_session_hooks(), cluster_options));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    struct Ed25519Key {
        session::HsmKey key;
        std::shared_ptr<EVP_PKEY> evp;
    };
    Ed25519Key ed25519_key() {
        const auto pair = ecdsa_keys::ed25519_on_both(*cluster_, {}, {});
        return {ecdsa_keys::persistent_key(*cluster_, pair.private_handle), cluster_->store(0).evp_pkey(pair.private_handle)};
    }
    // How many times the two HSMs ran the operation.
    std::size_t count_ops(const std::string& op) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->asym(i).operations()) n += o == op ? 1 : 0;
        }
        return n;
    }
};

TEST_F(EddsaPureTest, SignaturesVerifyWithOpensslAndTheHsm) {
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519"}));
    const auto key = ed25519_key();
    struct Row {
        std::size_t length;
        std::size_t piece;
    } rows[] = {{0, 1}, {1, 1}, {100, 7}, {16000, 3000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        const Bytes message = pattern(row.length);
        auto signed_ = rt_.run(sign(session_, key.key, pieces_of(message, row.piece)), kLongWait);
        ASSERT_EQ(signed_.what, "ok");
        ASSERT_EQ(signed_.signature.size(), 64u);
        EXPECT_TRUE(openssl_verifies(key.evp.get(), message, signed_.signature));

        Bytes flipped = signed_.signature;
        flipped[40] ^= 0x04;
        Bytes other = message;
        other.push_back(0);
        struct Check {
            const char* name;
            std::vector<VerifyMessage> pieces;
            std::string outcome;
            std::size_t sent;  // verify commands
        } checks[] = {
            {"its own signature", verify_pieces(message, signed_.signature), "verdict 0", 1},
            {"OpenSSL's signature", verify_pieces(message, openssl_sign(key.evp.get(), message)), "verdict 0", 1},
            {"one bit off", verify_pieces(message, flipped), "Signature/SignatureInvalid", 1},
            {"another message", verify_pieces(other, signed_.signature), "Signature/SignatureInvalid", 1},
            {"one byte short", verify_pieces(message, Bytes(signed_.signature.begin(), signed_.signature.end() - 1)),
             "Signature/SignatureDataLenRange", 0},
            {"one byte long", verify_pieces(message, Bytes(65, 1)), "Signature/SignatureDataLenRange", 0},
            {"no signature", {data_piece(message)}, "Signature/SignatureDataLenRange", 0},
        };
        for (auto& check : checks) {
            if (row.length == 16000 && std::string(check.name) == "another message") continue;  // past the limit
            SCOPED_TRACE(check.name);
            const auto before = count_ops("eddsa verify");
            EXPECT_EQ(rt_.run(verify(session_, key.key, std::move(check.pieces)), kLongWait), check.outcome);
            EXPECT_EQ(count_ops("eddsa verify") - before, check.sent);
        }
    }
    // One byte past the limit, to sign or to verify, is refused before any command.
    const Bytes longest = pattern(16000);
    const auto signs = count_ops("eddsa sign");
    const auto verifies = count_ops("eddsa verify");
    std::vector<Bytes> over = pieces_of(longest, 3000);
    over.push_back(Bytes{1});
    EXPECT_EQ(rt_.run(sign(session_, key.key, std::move(over)), kLongWait).what, "Data/DataLenRange");
    std::vector<VerifyMessage> over_verify = verify_pieces(longest, openssl_sign(key.evp.get(), longest));
    over_verify.push_back(data_piece(Bytes{1}));
    EXPECT_EQ(rt_.run(verify(session_, key.key, std::move(over_verify)), kLongWait), "Data/DataLenRange");
    EXPECT_EQ(count_ops("eddsa sign"), signs);
    EXPECT_EQ(count_ops("eddsa verify"), verifies);
}

TEST_F(EddsaPureTest, TheCalculatorAnswersTheSignatureLengthWithinTheLimit) {
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519"}));
    const auto key = ed25519_key();
    EXPECT_EQ(rt_.run(sign_lengths(session_, key.key,
                                   {{0, false}, {16000, true}, {16001, true}, {std::numeric_limits<std::size_t>::max(), false}}),
                      kLongWait),
              (std::vector<std::string>{"0", "64", "Data/DataLenRange", "Data/DataLenRange"}));
}

TEST_F(EddsaPureTest, ClustersWithoutTheFeatureRefuseAtSetUp) {
    ASSERT_NO_FATAL_FAILURE(start({"Ed25519ph"}));
    const auto key = ed25519_key();
    EXPECT_EQ(rt_.run(sign(session_, key.key, {pattern(10)}), kLongWait).what, "setup Provider/OperationNotImplemented");
    EXPECT_EQ(rt_.run(verify(session_, key.key, verify_pieces(pattern(10), Bytes(64, 1))), kLongWait),
              "setup Provider/OperationNotImplemented");
    EXPECT_EQ(count_ops("eddsa sign probe") + count_ops("eddsa verify probe"), 0u);
}

// A key the HSMs refuse for Ed25519 (an ECDSA key) fails the set-up when keys are checked
// there, and the stream's end otherwise; nothing is signed.
class EddsaRefusedKeyTest : public EddsaPureTest {
protected:
    void check(const std::string& options, const std::string& sign_outcome, const std::string& verify_outcome) {
        ASSERT_NO_FATAL_FAILURE(start({"Ed25519"}, options));
        const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {});
        const auto key = ecdsa_keys::persistent_key(*cluster_, pair.private_handle);
        EXPECT_EQ(rt_.run(sign(session_, key, {pattern(10)}), kLongWait).what, sign_outcome);
        EXPECT_EQ(rt_.run(verify(session_, key, verify_pieces(pattern(10), Bytes(64, 1))), kLongWait), verify_outcome);
        EXPECT_EQ(count_ops("eddsa sign"), 0u);
    }
};

TEST_F(EddsaRefusedKeyTest, CheckedAtSetUp) {
    check("", "setup KeyUsage/KeyFunctionNotPermitted", "setup KeyUsage/KeyFunctionNotPermitted");
}

TEST_F(EddsaRefusedKeyTest, CheckedAtTheEnd) {
    check(R"({"validate_key_at_init": false})", "KeyUsage/KeyFunctionNotPermitted", "Signature/SignatureInvalid");
}

}  // namespace eddsa_pure_test
}  // namespace velmora::integration
