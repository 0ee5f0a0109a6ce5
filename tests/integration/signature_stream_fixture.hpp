#pragma once
// What the Ed25519 (pure and prehashed) and ML-DSA session tests share: two simulated HSMs
// with the cluster's features and the crypto user logged in, Ed25519 pairs on both, the
// operations the HSMs ran, and one way to drive a signing or verifying stream to its end
// and read its outcome as a short text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "codec/eddsa_commands.hpp"
#include "ecdsa_keys.hpp"
#include "session/records/message_streams.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/noble_helper.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration::signature_stream_fixture {

using ecdsa_keys::Bytes;
using session::VerifyMessage;

inline std::vector<Bytes> pieces_of(const Bytes& data, std::size_t size) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < data.size(); at += size) {
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + size)));
    }
    return out;
}
inline VerifyMessage data_piece(Bytes b) { return VerifyMessage{VerifyMessage::Kind::Data, std::move(b)}; }
inline VerifyMessage signature_piece(Bytes b) { return VerifyMessage{VerifyMessage::Kind::Signature, std::move(b)}; }

// The data in pieces of `size` bytes with the signature's two halves around them.
inline std::vector<VerifyMessage> signature_around(const Bytes& data, const Bytes& signature, std::size_t size) {
    std::vector<VerifyMessage> out;
    const auto half = static_cast<std::ptrdiff_t>(signature.size() / 2);
    out.push_back(signature_piece(Bytes(signature.begin(), signature.begin() + half)));
    for (auto& p : pieces_of(data, size)) out.push_back(data_piece(std::move(p)));
    out.push_back(signature_piece(Bytes(signature.begin() + half, signature.end())));
    return out;
}
// The signature first, then the data in pieces of `size` bytes.
inline std::vector<VerifyMessage> signature_first(const Bytes& data, const Bytes& signature, std::size_t size) {
    std::vector<VerifyMessage> out{signature_piece(signature)};
    for (auto& p : pieces_of(data, size)) out.push_back(data_piece(std::move(p)));
    return out;
}

// OpenSSL's pure Ed25519 signature of the message.
inline Bytes openssl_ed25519_sign(EVP_PKEY* key, const Bytes& message) {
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
                                     core::AuthenticationError, core::SignatureError, core::MechanismError>(e);
}

struct Outcome {
    std::string what;  // "ok", or the error's shape
    Bytes signature;
};

// Whether every piece must be taken: unchecked where a refused piece ends the stream on purpose.
enum class Sends { Checked, Unchecked };

inline Bytes raw_signature(session::StreamBytes signature) { return signature; }
inline Bytes raw_signature(codec::Ark1EddsaSignature signature) {
    return codec::eddsa_signature_into_raw(std::move(signature));
}

template <class Streams>
void send_all(Streams& streams, auto pieces, Sends sends) {
    for (auto& p : pieces) {
        const bool taken = streams.data_sender.send(std::move(p)).has_value();
        if (sends == Sends::Checked) {
            EXPECT_TRUE(taken);
        }
    }
    auto ended = std::move(streams.data_sender);
}

// Sends the pieces to an opened signing stream, ends it and reads the signature.
template <class Streams, class Error>
boost::asio::awaitable<Outcome> sign_through(std::expected<Streams, Error> streams, std::vector<Bytes> pieces,
                                             Sends sends) {
    if (!streams) co_return Outcome{"setup " + shape_of(streams.error()), {}};
    send_all(*streams, std::move(pieces), sends);
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return Outcome{"no result", {}};
    if (!*result) co_return Outcome{shape_of(result->error()), {}};
    co_return Outcome{"ok", raw_signature(std::move(**result))};
}

// Sends the pieces to an opened verifying stream, ends it and reads "verdict N" or the error.
template <class Streams, class Error>
boost::asio::awaitable<std::string> verify_through(std::expected<Streams, Error> streams,
                                                   std::vector<VerifyMessage> pieces, Sends sends) {
    if (!streams) co_return "setup " + shape_of(streams.error());
    send_all(*streams, std::move(pieces), sends);
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return "no result";
    if (!*result) co_return shape_of(result->error());
    co_return "verdict " + std::to_string(**result);
}

// The stream's calculator's answers to (length, is_final) queries.
template <class Streams, class Error>
boost::asio::awaitable<std::vector<std::string>> lengths_of(std::expected<Streams, Error> streams,
                                                            std::vector<std::pair<std::size_t, bool>> queries) {
    if (!streams) co_return std::vector<std::string>{"setup " + shape_of(streams.error())};
    std::vector<std::string> out;
    for (const auto& [length, is_final] : queries) {
        auto answer = co_await streams->request_expected_length(length, is_final);
        out.push_back(answer ? std::to_string(*answer) : shape_of(answer.error()));
    }
    co_return out;
}

class SignatureStreamSuite : public sim::testing::SimSessionSuite {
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
        Bytes seed;
        Bytes public_key;
    };
    Ed25519Key ed25519_key() {
        const auto pair = ecdsa_keys::ed25519_on_both(*cluster_, {}, {});
        Ed25519Key out{ecdsa_keys::persistent_key(*cluster_, pair.private_handle),
                       cluster_->store(0).evp_pkey(pair.private_handle), Bytes(32), Bytes(32)};
        std::size_t length = 32;
        EXPECT_EQ(EVP_PKEY_get_raw_private_key(out.evp.get(), out.seed.data(), &length), 1);
        length = 32;
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(out.evp.get(), out.public_key.data(), &length), 1);
        return out;
    }
    // An ECDSA P-256 key on both HSMs: one the Ed25519 and ML-DSA mechanisms refuse.
    session::HsmKey ecdsa_key_on_both() {
        const auto pair = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {});
        return ecdsa_keys::persistent_key(*cluster_, pair.private_handle);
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

// The simulated HSMs compute ML-DSA and Ed25519ph with the node helper: without it nothing
// such a test checks means anything.
class NobleSignatureSuite : public SignatureStreamSuite {
protected:
    void SetUp() override {
        SignatureStreamSuite::SetUp();
        const auto missing = sim::noble::unavailable();
        ASSERT_FALSE(missing.has_value()) << *missing;
    }
};

}  // namespace velmora::integration::signature_stream_fixture
