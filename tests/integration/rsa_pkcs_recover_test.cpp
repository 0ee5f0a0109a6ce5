// RSA PKCS#1 v1.5 sign-recover and verify-recover through the session interface on two
// simulated HSMs, for RSA 2048, 3072 and 4096: what one signs the other recovers, OpenSSL
// recovers the data from the HSM's signatures and the HSM from OpenSSL's, data too long
// is refused before any sign request, and a corrupted signature is refused.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ecdsa_keys.hpp"
#include "rsa_keys.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_recover.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/object_store.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace rsa_pkcs_recover_test {

using boost::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;
using ecdsa_keys::split;
using rsa_keys::openssl_pkcs1;
using rsa_keys::Pkcs1Op;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// Tests pass an index into this array to pair(), not the number of bits.
constexpr std::array<unsigned, 3> kBits{2048, 3072, 4096};

// Names an error by group and kind, as in "Data/DataLenRange". The listed types are those that
// error_shape is given to look for.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(e);
}

// Repeatable bytes counted up from `seed` in steps of 7, modulo 256: seed 9 gives 9, 16, 23.
// Different seeds keep two pieces of one run apart.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return out;
}

// What one stream came to: the set-up's shape, one entry per result item ("ok", "out" or
// the error's shape), and the output.
struct RecoverRun {
    // Stays "ok" unless set-up fails; in that case `items` is empty, so check this before calling
    // items.back().
    std::string setup = "ok";
    std::vector<std::string> items;
    std::optional<Bytes> output;
};

awaitable<RecoverRun> recover(std::shared_ptr<session::BreltonSession> s, session::HsmKey key, bool sign,
                       std::vector<Bytes> pieces) {
    // Calling through the base class tests the interface that callers see. The reference stays
    // valid because the coroutine holds `s`.
    session::ProviderSession& interface = *s;
    // std::expected needs a value before the branches assign to it. This error is only a
    // placeholder, replaced by either branch.
    std::expected<session::RsaPkcsRecoverStreams, session::RsaPkcsRecoverSetupError> streams = std::unexpected(
        core::to_operation_error<session::RsaPkcsRecoverSetupError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    if (sign) {
        streams = co_await interface.sign_recover(key);
    } else {
        streams = co_await interface.verify_recover(key);
    }
    if (!streams) co_return RecoverRun{shape_of(streams.error()), {}, std::nullopt};
    const std::size_t count = pieces.size();
    // All pieces are sent before any result is read, so the stream has to take them without
    // waiting for the reader.
    for (auto& piece : pieces) EXPECT_TRUE(streams->data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(streams->data_sender); }
    RecoverRun run;
    // One item for each piece and one for the end, hence <=: two pieces give three items.
    for (std::size_t i = 0; i <= count; ++i) {
        auto item = co_await streams->result_receiver.recv();
        // The receiver has ended early. The loop stops, and the "no item" entry makes the
        // comparison in the test fail visibly.
        if (!item) {
            run.items.push_back("no item");
            break;
        }
        // Three layers are peeled off in turn: whether an item came, whether it is an error, and
        // whether it carries output. Only the last layer holds the bytes, which is why they are
        // reached with three stars.
        if (!*item) {
            // An error does not end the loop, so a refusal reported once for the piece and again
            // at the end gives two entries.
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

class RsaPkcsRecoverTest : public sim::testing::SimSessionSuite {
protected:
    // `pkey` is borrowed, not owned: it is valid only while another owner, such as a store that
    // imported the key, keeps the key alive.
    struct Pair {
        unsigned bits = 0;
        session::HsmKey private_key;
        session::HsmKey public_key;
        EVP_PKEY* pkey = nullptr;
    };

    // One key of each size for the whole program: generation is slow under the sanitizers.
    static void SetUpTestSuite() {
        // The base class's suite set-up is hidden by this one and has to be called by hand.
        SimSessionSuite::SetUpTestSuite();
        for (const unsigned bits : kBits) ASSERT_NE(rsa_keys::rsa_key(bits), nullptr);
    }

    void SetUp() override {
        SimSessionSuite::SetUp();
        // Each test gets a fresh cluster. If the start fails, SetUp returns before the log-in,
        // which needs a session.
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }

    // The key of `index` imported on both HSMs under the same handles, as a replicated key is.
    Pair pair(std::size_t index) {
        const auto key = rsa_keys::rsa_key(kBits[index]);
        // The two keys with handle 0 only fill the structure until the real handles are known;
        // both are replaced below.
        Pair out{kBits[index], ecdsa_keys::persistent_key(*cluster_, 0), ecdsa_keys::persistent_key(*cluster_, 0),
                 key.get()};
        // Index 0 is the private key and index 1 the public one, in step with `classes`.
        std::array<std::uint64_t, 2> handles{};
        const std::array<std::uint32_t, 2> classes{sim::kClassPrivateKey, sim::kClassPublicKey};
        for (std::size_t c = 0; c < 2; ++c) {
            auto handle = cluster_->store(0).import_key(key, classes[c], {});
            EXPECT_TRUE(handle.has_value());
            // EXPECT_TRUE does not stop the function, so a failed import goes on with 0 instead of
            // reading a missing value.
            handles[c] = handle.value_or(0);
            // Node 0 picks the handle and node 1 must take over the object under that same number.
            // Otherwise a request served by node 1 would not find the key.
            EXPECT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(handles[c]), key, {}), handles[c]);
        }
        out.private_key = ecdsa_keys::persistent_key(*cluster_, handles[0]);
        out.public_key = ecdsa_keys::persistent_key(*cluster_, handles[1]);
        return out;
    }

    // With `sign` true the private key is expected, otherwise the public one.
    RecoverRun recover_with(const session::HsmKey& key, bool sign, std::vector<Bytes> pieces) {
        return rt_.run(recover(session_, key, sign, std::move(pieces)), kLongWait);
    }
    // Covers both nodes; the bound of 2 must follow `.nodes` in SetUp.
    std::size_t count_ops(const std::string& op) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->asym(i).operations()) n += o == op ? 1 : 0;
        }
        return n;
    }
};

// Data up to the most the padding leaves room for, in one piece or several: the signature
// is the modulus's length, OpenSSL recovers the data from it, and so does verify-recover.
TEST_F(RsaPkcsRecoverTest, SignRecoverThenVerifyRecoverGiveTheDataBack) {
    for (std::size_t index = 0; index < kBits.size(); ++index) {
        const auto keys = pair(index);
        const std::size_t modulus = keys.bits / 8;
        // The longest data is the modulus less the 11 bytes that PKCS#1 v1.5 padding takes at
        // least: 245, 373 and 501 bytes.
        for (const std::size_t length : {std::size_t{1}, std::size_t{36}, modulus - 11}) {
            for (const std::size_t pieces : {std::size_t{1}, std::size_t{3}}) {
                SCOPED_TRACE(::testing::Message() << "RSA " << keys.bits << ", " << length << " bytes in " << pieces);
                // The seed changes with key and length, so output left over from another round
                // would not match. It wraps as well: index 2 with 501 bytes gives 503 - 256 = 247.
                const Bytes data = pattern(length, static_cast<std::uint8_t>(index + length));
                // One byte cannot fill three pieces, so it goes in one. The number of items then
                // varies, which is why only the last is checked.
                const auto signed_ = recover_with(keys.private_key, true, split(data, length < pieces ? 1 : pieces));
                // This must come before items.back(), which is undefined on the empty list of a
                // failed set-up.
                ASSERT_EQ(signed_.setup, "ok");
                ASSERT_EQ(signed_.items.back(), "out");
                ASSERT_TRUE(signed_.output.has_value());
                ASSERT_EQ(signed_.output->size(), modulus);
                EXPECT_EQ(openssl_pkcs1(keys.pkey, Pkcs1Op::VerifyRecover, *signed_.output), data)
                    << "OpenSSL recovers the data";

                // The signature is at least 256 bytes long, so it can be cut in three without the
                // special case above.
                const auto recovered = recover_with(keys.public_key, false, split(*signed_.output, pieces));
                ASSERT_EQ(recovered.setup, "ok");
                EXPECT_EQ(recovered.items.back(), "out");
                EXPECT_EQ(recovered.output, data);
            }
        }
    }
}

TEST_F(RsaPkcsRecoverTest, OpenSslSignaturesRecoverThroughTheSession) {
    for (std::size_t index = 0; index < kBits.size(); ++index) {
        SCOPED_TRACE(::testing::Message() << "RSA " << kBits[index]);
        const auto keys = pair(index);
        const Bytes data = pattern(48, 0x31);
        // Signed outside the HSM, so the session's recovery is tested without relying on its own
        // signing.
        const auto signature = openssl_pkcs1(keys.pkey, Pkcs1Op::Sign, data);
        ASSERT_TRUE(signature.has_value());
        const auto recovered = recover_with(keys.public_key, false, {*signature});
        EXPECT_EQ(recovered.items, (std::vector<std::string>{"ok", "out"}));
        EXPECT_EQ(recovered.output, data);
    }
}

// One byte more than the padding leaves room for is refused as it arrives, and the end
// reports it without a sign request.
TEST_F(RsaPkcsRecoverTest, DataTooLongIsRefusedBeforeSending) {
    for (std::size_t index = 0; index < kBits.size(); ++index) {
        SCOPED_TRACE(::testing::Message() << "RSA " << kBits[index]);
        const auto keys = pair(index);
        const std::size_t modulus = keys.bits / 8;
        // Earlier rounds share this cluster, so the count is compared with its value before the
        // run and not with zero.
        const std::size_t signs = count_ops("rsa pkcs sign");
        logs_.clear();
        // The first piece fills the room exactly and the second adds one byte: 245 + 1 = 246 for a
        // 2048-bit key.
        const auto refused = recover_with(keys.private_key, true, {pattern(modulus - 11, 1), pattern(1, 2)});
        // The first error answers the second piece as it arrives, the other answers the end of the
        // data.
        EXPECT_EQ(refused.items, (std::vector<std::string>{"ok", "Data/DataLenRange", "Data/DataLenRange"}));
        EXPECT_EQ(count_ops("rsa pkcs sign"), signs);
        // Gives "246 ... 245" for a 2048-bit key. The logs were cleared before the run, so the
        // line belongs to this key size.
        EXPECT_TRUE(logs_.contains(spdlog::level::err, fmt::format("Data length {} for operation is larger than expected {}",
                                                                   modulus - 10, modulus - 11)));
    }
}

TEST_F(RsaPkcsRecoverTest, ACorruptedSignatureIsRefused) {
    for (std::size_t index = 0; index < kBits.size(); ++index) {
        SCOPED_TRACE(::testing::Message() << "RSA " << kBits[index]);
        const auto keys = pair(index);
        // Not const, since its middle byte is changed in place below: index 128 of 256 for a
        // 2048-bit key.
        auto signature = openssl_pkcs1(keys.pkey, Pkcs1Op::Sign, pattern(20, 9));
        ASSERT_TRUE(signature.has_value());
        (*signature)[signature->size() / 2] ^= 0x5A;
        logs_.clear();
        // The length is unchanged, so the signature is accepted as a piece and the "ok" says
        // nothing about its validity; the HSM refuses it at the end.
        const auto refused = recover_with(keys.public_key, false, {*signature});
        EXPECT_EQ(refused.items, (std::vector<std::string>{"ok", "Data/DataInvalid"}));
        EXPECT_FALSE(refused.output.has_value());
        // The text stops after the colon, so the wording of the firmware error itself is not tied
        // down.
        EXPECT_TRUE(logs_.contains(spdlog::level::err, "Rsa Pkcs VerifyRecover operation received firmware error: "));
    }
}

}  // namespace rsa_pkcs_recover_test
}  // namespace velmora::integration
