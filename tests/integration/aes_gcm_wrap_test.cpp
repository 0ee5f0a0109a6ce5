// The AES-GCM key wrap through a session on two simulated HSMs: what it returns unwraps
// with OpenSSL under the IV the HSM chose, for 128-, 192- and 256-bit wrapping keys,
// every tag length and with and without additional data; the IV and tag rules; the
// quorum steps around it; and the wrap-key context that keeps the last IV.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/operation_error_blocks.hpp"
#include "ecdsa_keys.hpp"
#include "session/mechanisms/wrap_derive/aes_gcm_wrap.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "sim/handlers_sym.hpp"
#include "sim/object_store.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace aes_gcm_wrap_test {

using boost::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;
using session::WrapKeyError;

// Passed as the limit to every rt_.run call in this file, so one value governs how long a test
// waits for the session.
constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Gives the same bytes for the same arguments, so a test can rebuild a key value instead of
// storing it. Byte i is seed * 13 + i * 7, cut to eight bits: filled(3, 3) is 39, 46, 53. The seed
// moves the first byte, so small differing seeds give differing data, while one seed at two
// lengths gives a prefix of the longer value.
Bytes filled(std::size_t n, unsigned seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed * 13 + i * 7);
    return out;
}

// OpenSSL's AES-GCM decryption with a tag of any length from 4 to 16 bytes; nothing when
// the tag does not verify.
std::optional<Bytes> openssl_open(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& sealed,
                                  std::size_t tag_length) {
    // The key's length alone picks the cipher. Anything other than 16 or 24 bytes is taken as
    // AES-256, so a caller must pass exactly 32 bytes for that branch.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The sealed data is the ciphertext followed by the tag. A 32-byte key wrapped with a 96-bit
    // tag is 44 bytes long, so body is 32 and the last 12 bytes are the tag. The subtraction is
    // unsigned, so sealed must hold at least tag_length bytes.
    const std::size_t body = sealed.size() - tag_length;
    Bytes out(body + 16);
    Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end());
    int n = 0;
    // No IV length is set, so OpenSSL reads its GCM default of 12 bytes from iv. The IVs passed
    // here must have that size.
    if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1) return std::nullopt;
    // A null output buffer marks the input as additional data, which GCM needs before any
    // ciphertext. The count left in n is overwritten by the next update, so it does not disturb
    // the plaintext length.
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return std::nullopt;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(body)) != 1) return std::nullopt;
    // The expected tag has to be in the context before the final call, which compares it. Its
    // length is passed along, which is what lets a shortened tag of 8 or 12 bytes be checked.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data());
    int fin = 0;
    // Plaintext has already been written to out by now, but it only counts once the tag matches.
    // On a mismatch the buffer is dropped and the caller gets nothing.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + fin));
    return out;
}

// Reduces an error to a short name such as "InvalidIV" or "Approval", so that the tests can
// compare it with a plain string.
std::string shape_of(const WrapKeyError& e) {
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::KeyUsageError>(e);
}

// What the quorum steps were asked, in order.
struct QuorumLog {
    // Each entry is the step's name and the length of its token, for example "approve 4". The
    // tests give their tokens different lengths so that the entries can be told apart.
    std::vector<std::string> calls;
    // Makes the approve step answer with an error. The call is still recorded first, so the log
    // shows which approval was attempted.
    bool refuse_approval = false;
};

// Builds quorum steps that contact no HSM and only write to the log. Both lambdas share ownership
// of the log, so it lives as long as either of them. The coroutines reach their captures through
// the lambda objects, so the steps must stay alive while a call is in progress.
session::QuorumSteps recording_steps(std::shared_ptr<QuorumLog> log) {
    session::QuorumSteps steps;
    steps.approve = [log](core::QuorumApproval approval) -> awaitable<std::expected<void, session::ApproveTokenError>> {
        log->calls.push_back("approve " + std::to_string(approval.token_data.size()));
        if (log->refuse_approval) co_return std::unexpected(session::ApproveTokenError(session::ApproveTokenError::Kind::NotImplemented));
        co_return std::expected<void, session::ApproveTokenError>{};
    };
    steps.delete_token = [log](std::optional<secret_alloc::SecretVec> token) -> awaitable<std::expected<void, session::DeleteTokenError>> {
        // A deletion without a token is recorded as "delete 0", which keeps it visible in the
        // expected call list.
        log->calls.push_back("delete " + std::to_string(token ? token->size() : 0));
        co_return std::expected<void, session::DeleteTokenError>{};
    };
    return steps;
}

// The token's bytes are a fixed pattern and only its length matters, since that is what the
// recording steps write down. The approval's other part stays empty.
core::QuorumApproval approval_of(std::size_t token_length) {
    return core::QuorumApproval{secret_alloc::SecretVec::copy_of(filled(token_length, 9)), {}};
}

// Keys are put straight into the simulators' stores instead of being created through the session.
// The test therefore knows each wrapping key's bytes and can open the result with OpenSSL.
class AesGcmWrapTest : public sim::testing::SimSessionSuite {
protected:
    // Called first by every test. An ASSERT inside a helper only returns from that helper, so
    // callers wrap this in ASSERT_NO_FATAL_FAILURE to stop when the session did not start.
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // The value is imported on node 0 and then copied from there, so that a wrap can find the key
    // whichever of the two nodes serves it. The returned key carries the handle that node 0
    // assigned.
    session::HsmKey aes_key(const Bytes& value, sim::Attributes attrs = {}) {
        const auto first = cluster_->store(0).import_secret(sim::kKeyTypeAes, value, attrs).value();
        EXPECT_TRUE(cluster_->copy_to_every_node(0, first));
        return ecdsa_keys::persistent_key(*cluster_, first);
    }
    // A key that may leave wrapped (imported keys stay in by default).
    session::HsmKey extractable_key(const Bytes& value) {
        return aes_key(value, {{sim::attr::kExtractable, std::uint64_t{1}}});
    }
    // Adds up the "wrap key" entries recorded by both nodes, so the result does not depend on
    // which node did the work. The count grows over a whole test, so callers compare a value taken
    // before with one taken after.
    std::size_t wraps() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->sym(i).operations()) n += o == "wrap key" ? 1 : 0;
        }
        return n;
    }
    // Without a log this takes the call that uses the session's own quorum steps. With one it goes
    // through the session's internals, the form that accepts replacement steps, and passes the
    // recording ones. Leaving out the IV lets the HSM choose it.
    std::expected<session::AesGcmWrapOutput, WrapKeyError> wrap(const session::HsmKey& kek, const session::HsmKey& target,
                                                                 std::optional<std::uint64_t> tag_bits,
                                                                 std::optional<Bytes> iv = {}, std::optional<Bytes> aad = {},
                                                                 std::optional<core::QuorumApproval> first = {},
                                                                 std::optional<core::QuorumApproval> second = {},
                                                                 std::shared_ptr<QuorumLog> log = {}) {
        if (!log) {
            return rt_.run(session::aes_gcm_wrap_key(session_, kek, target, tag_bits, std::move(iv), std::move(aad),
                                                     std::move(first), std::move(second)),
                           kLongWait);
        }
        return rt_.run(session::aes_gcm_wrap_key(session_->internal(), kek, target, tag_bits, std::move(iv), std::move(aad),
                                                 std::move(first), std::move(second), recording_steps(log)),
                       kLongWait);
    }
};

// Runs 18 wraps of one 32-byte key: three wrapping-key lengths, three tag lengths, each with and
// without additional data.
TEST_F(AesGcmWrapTest, WrappedKeysUnwrapWithOpenSsl) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes target_value = filled(32, 4);
    const auto target = extractable_key(target_value);
    for (const std::size_t kek_length : {16U, 24U, 32U}) {
        const Bytes kek_value = filled(kek_length, 1);
        const auto kek = aes_key(kek_value);
        for (const std::uint64_t tag_bits : {128U, 96U, 64U}) {
            for (const auto& aad : {std::optional<Bytes>{}, std::optional<Bytes>(filled(20, 2))}) {
                SCOPED_TRACE(std::to_string(kek_length) + "-byte key, " + std::to_string(tag_bits) + "-bit tag" +
                             (aad ? ", with additional data" : ""));
                const auto out = wrap(kek, target, tag_bits, std::nullopt, aad);
                ASSERT_TRUE(out.has_value()) << out.error().display();
                EXPECT_EQ(out->iv.size(), 12U);
                // GCM keeps the plaintext's length and the tag is appended, so a 96-bit tag gives
                // 32 + 12 = 44 bytes.
                EXPECT_EQ(out->wrapped_key.size(), target_value.size() + tag_bits / 8);
                // Absent additional data is opened as an empty vector, which openssl_open leaves
                // out of the computation.
                EXPECT_EQ(openssl_open(kek_value, out->iv, aad.value_or(Bytes{}), out->wrapped_key, tag_bits / 8),
                          target_value);
                // Under other additional data the tag does not verify.
                EXPECT_FALSE(openssl_open(kek_value, out->iv, filled(3, 3), out->wrapped_key, tag_bits / 8).has_value());
            }
        }
    }
}

// The session interface's AES-GCM group wraps the same way, itself and through its
// wrap-key context.
TEST_F(AesGcmWrapTest, TheSessionInterfaceWrapsAndMakesContexts) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes target_value = filled(16, 5);
    const auto target = extractable_key(target_value);
    const Bytes kek_value = filled(32, 6);
    const auto kek = aes_key(kek_value);
    const Bytes aad = filled(9, 7);
    // The calls below go through the ProviderSession interface, where the other tests use the free
    // functions.
    std::shared_ptr<session::ProviderSession> ops = session_;

    const auto out = rt_.run(ops->aes_gcm_wrap_key(kek, target, 96, std::nullopt, aad, std::nullopt, std::nullopt), kLongWait);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(openssl_open(kek_value, out->iv, aad, out->wrapped_key, 12), target_value);

    // The additional data and tag length are fixed here, so wrap_key later takes nothing but the
    // two keys.
    auto context = ops->aes_gcm_wrap_key_context(aad, 128);
    ASSERT_TRUE(context.has_value()) << context.error().display();
    EXPECT_EQ((*context)->tag_length_bits(), std::optional<std::uint64_t>(128));
    EXPECT_EQ((*context)->aad(), aad);
    const auto wrapped = rt_.run((*context)->wrap_key(kek, target), kLongWait);
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().display();
    // The context's wrap_key returns only the wrapped bytes. The IV needed to open them has to be
    // read from the context after the wrap.
    ASSERT_TRUE((*context)->iv().has_value());
    EXPECT_EQ(openssl_open(kek_value, *(*context)->iv(), aad, *wrapped, 16), target_value);
    EXPECT_FALSE(ops->aes_gcm_wrap_key_context(aad, std::nullopt).has_value());
}

// Refused before anything is sent: an IV that is not twelve zero bytes, a tag length
// outside 64, 96 and 128 bits. Twelve zero bytes and no IV give the same request.
TEST_F(AesGcmWrapTest, IvAndTagLengthRules) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes kek_value = filled(16, 5);
    const auto kek = aes_key(kek_value);
    const auto target = extractable_key(filled(16, 6));
    // result is "ok" for a wrap that must succeed, otherwise the short name that shape_of gives
    // for the error.
    struct Row {
        std::string name;
        std::optional<Bytes> iv;
        std::optional<std::uint64_t> tag_bits;
        std::string result;
    };
    // Only the last byte differs from zero, so a check that stopped before the end of the IV would
    // let this one through.
    Bytes one_set(12, 0);
    one_set[11] = 1;
    const std::vector<Row> rows = {
        {"no IV", std::nullopt, 128, "ok"},
        {"twelve zero bytes", Bytes(12, 0), 96, "ok"},
        {"one byte set", one_set, 128, "InvalidIV"},
        {"sixteen zero bytes", Bytes(16, 0), 128, "InvalidIV"},
        {"no tag length", std::nullopt, std::nullopt, "TagLengthRequired"},
        {"32 bits", std::nullopt, 32, "TagLengthInvalid"},
        {"100 bits", std::nullopt, 100, "TagLengthInvalid"},
        {"160 bits", std::nullopt, 160, "TagLengthInvalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = wraps();
        const auto out = wrap(kek, target, row.tag_bits, row.iv);
        EXPECT_EQ(out ? std::string("ok") : shape_of(out.error()), row.result);
        // An accepted row must add exactly one wrap on the HSMs and a refused row none, which
        // shows that the refusal happened locally.
        EXPECT_EQ(wraps() - before, out ? 1U : 0U);
    }
    // 100 lies inside the range but leaves 4 when divided by 32. The rows above cover the other
    // side of the rule: 32 and 160 are multiples of 32 that lie outside the range.
    const auto invalid = wrap(kek, target, 100);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().display(), "Invalid tag length: Tag length 100 should be a multiple of 32 between 64 bits and 128 bits");
    const auto bad_iv = wrap(kek, target, 128, one_set);
    ASSERT_FALSE(bad_iv.has_value());
    EXPECT_NE(bad_iv.error().display().find("AES GCM"), std::string::npos);
}

// Approvals are made after the local checks and their tokens deleted once the wrap has
// ended, whether it succeeded or failed; the session's own steps refuse approvals, so
// such a wrap sends nothing.
TEST_F(AesGcmWrapTest, QuorumApprovalsAroundTheWrap) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto kek = aes_key(filled(16, 7));
    const auto target = extractable_key(filled(16, 8));
    // Imported without the extractable attribute, so wrapping it must fail.
    const auto locked = aes_key(filled(16, 9));

    auto log = std::make_shared<QuorumLog>();
    ASSERT_TRUE(wrap(kek, target, 128, {}, {}, approval_of(4), approval_of(6), log).has_value());
    // Both approvals come before the first deletion, and the tokens are deleted in the order they
    // were approved.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"approve 4", "approve 6", "delete 4", "delete 6"}));

    auto failed = std::make_shared<QuorumLog>();
    // The approval is logged although the wrap fails, so the rule that a key must be extractable
    // is applied only after approvals. That is why there is a token to delete here.
    const auto refused = wrap(kek, locked, 128, {}, {}, approval_of(4), std::nullopt, failed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(shape_of(refused.error()), "KeyUnextractable");
    EXPECT_EQ(failed->calls, (std::vector<std::string>{"approve 4", "delete 4"})) << "the failed wrap withdraws it";

    auto second_refused = std::make_shared<QuorumLog>();
    second_refused->refuse_approval = true;
    const std::size_t before = wraps();
    EXPECT_EQ(shape_of(wrap(kek, target, 128, {}, {}, approval_of(4), approval_of(6), second_refused).error()), "Approval");
    // The first refusal ends the operation: the second approval is never asked for, and nothing is
    // deleted because no token was approved.
    EXPECT_EQ(second_refused->calls, (std::vector<std::string>{"approve 4"}));
    EXPECT_EQ(shape_of(wrap(kek, target, 128, {}, {}, approval_of(4)).error()), "Approval");
    EXPECT_EQ(wraps(), before);
}

// The context checks its tag length once, keeps the additional data and remembers the IV
// of the last wrap; a failed wrap leaves it as it was.
TEST_F(AesGcmWrapTest, WrapKeyContextKeepsTheLastIv) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(shape_of(session::aes_gcm_wrap_key_context(session_, std::nullopt, std::nullopt).error()), "TagLengthRequired");
    // 80 is between 64 and 128 but is no multiple of 32.
    EXPECT_EQ(shape_of(session::aes_gcm_wrap_key_context(session_, std::nullopt, 80).error()), "TagLengthInvalid");

    const Bytes kek_value = filled(32, 10);
    const auto kek = aes_key(kek_value);
    const Bytes target_value = filled(24, 11);
    const auto target = extractable_key(target_value);
    const auto locked = aes_key(filled(16, 12));
    const Bytes aad = filled(9, 12);
    auto context = session::aes_gcm_wrap_key_context(session_, aad, 96);
    ASSERT_TRUE(context.has_value());
    auto& ctx = **context;
    // There is no IV until a wrap has succeeded.
    EXPECT_FALSE(ctx.iv().has_value());
    EXPECT_EQ(ctx.aad(), aad);

    const auto first = rt_.run(ctx.wrap_key(kek, target), kLongWait);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(ctx.iv().has_value());
    // Copied because the next successful wrap replaces the IV that the context holds.
    const Bytes first_iv = *ctx.iv();
    EXPECT_EQ(openssl_open(kek_value, first_iv, aad, *first, 12), target_value);

    const auto second = rt_.run(ctx.wrap_key(kek, target), kLongWait);
    ASSERT_TRUE(second.has_value());
    // This opens only under the second wrap's IV, so it shows that the context took over the new
    // one.
    EXPECT_EQ(openssl_open(kek_value, *ctx.iv(), aad, *second, 12), target_value);

    const Bytes kept = *ctx.iv();
    EXPECT_FALSE(rt_.run(ctx.wrap_key(kek, locked), kLongWait).has_value());
    // The failed wrap must neither clear the IV nor replace it, since the caller may still need it
    // to open the previous result.
    EXPECT_EQ(ctx.iv(), kept);
    EXPECT_EQ(ctx.aad(), aad);
}

}  // namespace aes_gcm_wrap_test
}  // namespace velmora::integration
