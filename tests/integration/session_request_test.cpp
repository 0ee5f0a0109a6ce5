// Requests of a session against two simulated HSMs through the request driver: random
// bytes, a throttled answer tried again, and a connection dropped after the HSM received
// the request, which a repeatable request survives on the other node and a request that
// may not be repeated reports. Each connection's metrics count what the driver and the
// end-to-end channel record. An answer holding plaintext or key material leaves no copy in
// ordinary memory on its way from the channel to the caller: every ordinary heap block the
// client's threads free meanwhile is searched for it.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "codec/random_commands.hpp"
#include "common/config_file.hpp"
#include "core/value_types.hpp"
#include "ecdsa_keys.hpp"
#include "provider/provider_factory.hpp"
#include "rsa_keys.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/core/generate_random.hpp"
#include "session/core/command_driver.hpp"
#include "session/mechanisms/wrap_derive/ecdh_types.hpp"
#include "sim/client_runtime.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::integration::session_request_test {

// While a plaintext is watched, every ordinary heap block a thread of the client frees is
// searched for it; every block handed out meanwhile starts zeroed, so what is found was
// written there and is no leftover of an earlier owner (the simulated HSMs free their own
// copies on threads of their own, which are not searched).
std::atomic<bool> g_zero_new_blocks{false};
// Not owned: it points at the plaintext of the case being run. Null means no search takes place.
std::atomic<const std::vector<std::uint8_t>*> g_watched{nullptr};
// Counts freed blocks, not occurrences: a block that holds the plaintext twice adds one.
std::atomic<int> g_unwiped_copies{0};
// Inspections in progress: the watched plaintext outlives every one that may read it.
std::atomic<int> g_inspecting{0};
// Starts false, so a thread that was not marked, such as one of the simulator's, skips the search.
// A fixture has to mark its threads before it watches anything.
thread_local bool t_client_thread = false;

// Runs inside operator delete, so it must not allocate, free or throw, and it has to be called
// while the block is still readable.
void inspect_freed(void* p) noexcept {
    if (p == nullptr || !t_client_thread) return;
    // Counted before g_watched is read. Watching's destructor stores null first and waits for zero
    // second, so either this thread sees null or the destructor sees this thread. With the two
    // steps here swapped, the plaintext could be destroyed during the search.
    g_inspecting.fetch_add(1);
    if (const auto* watched = g_watched.load()) {
        const auto* bytes = static_cast<const std::uint8_t*>(p);
        // The usable size can exceed the size asked for, and a vector's spare capacity may hold
        // old data too, so the search covers the whole block.
        const std::size_t n = malloc_usable_size(p);
        // Only the complete plaintext in one contiguous run counts; a fragment, or a copy split
        // over two blocks, does not. An empty plaintext would match at the start of a block, so a
        // case needs at least one byte.
        if (std::search(bytes, bytes + n, watched->begin(), watched->end()) != bytes + n) g_unwiped_copies.fetch_add(1);
    }
    g_inspecting.fetch_sub(1);
}

}  // namespace velmora::integration::session_request_test

// Replaces the global operator for the whole test binary; the default array form forwards here as
// well. A request for 0 bytes becomes 1, so that a null from malloc can only mean that memory ran
// out.
void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    // Relaxed order is enough, because the flag publishes no other data.
    if (velmora::integration::session_request_test::g_zero_new_blocks.load(std::memory_order_relaxed)) {
        // Clears the same length that inspect_freed later reads. Clearing only n bytes would leave
        // an earlier owner's data in the slack, where it would count as a new copy.
        std::memset(p, 0, malloc_usable_size(p));
    }
    return p;
}
// The search comes before the free, since the block's content may not be read afterwards.
void operator delete(void* p) noexcept {
    velmora::integration::session_request_test::inspect_freed(p);
    std::free(p);
}
// Compilers call this sized form when they know the object's size, so it has to search as well, or
// many blocks would go unseen.
void operator delete(void* p, std::size_t) noexcept {
    velmora::integration::session_request_test::inspect_freed(p);
    std::free(p);
}

namespace velmora::integration {
namespace session_request_test {

using namespace std::chrono_literals;
using provider::Ark1Connection;
using session::GenerateRandomError;
using spdlog::level::debug;
using spdlog::level::warn;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Retries as the standard strategy allows them, without the wait.
class ImmediateRetry final : public dispatcher::RetryStrategy {
public:
    [[nodiscard]] std::string debug() const override { return "ImmediateRetry"; }
    // Zero and nothing differ: zero means try again at once, an empty optional means no further
    // attempt. The limit itself is still allowed: with a maximum of 3, attempt 3 gets 0 ns and
    // attempt 4 gets nothing.
    [[nodiscard]] std::optional<std::chrono::nanoseconds> retry_wait_for_attempt(std::uint8_t attempt) const override {
        if (attempt > dispatcher::StandardRetry::kDefaultMaxRetryCount) return std::nullopt;
        return 0ns;
    }
    // The strategy has no state, so a new object serves as a clone.
    [[nodiscard]] std::unique_ptr<RetryStrategy> clone_box() const override {
        return std::make_unique<ImmediateRetry>();
    }
};

// A snapshot of how many timestamps a connection holds. The throttling test compares two of them,
// because starting the session may already have left entries.
struct MetricCounts {
    std::size_t successes = 0;
    std::size_t errors = 0;
    bool operator==(const MetricCounts&) const = default;
};

// The safety is a template parameter because the traits are a compile-time constant; a test that
// picks it at run time needs both instantiations.
template <session::RequestSafety Safety>
struct RandomAsItCame {
    using Error = GenerateRandomError;
    static constexpr session::CommandTraits kTraits{.safety = Safety};
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_generate_random_request(session_handle, 16);
    }
    // Passes the response on undecoded, so the test can check the payload's length and the
    // connection that gave it.
    [[nodiscard]] std::expected<marshaling::HsmResponse, Error> answer(marshaling::HsmResponse response) const {
        return response;
    }
    // One handler for each kind of failure. An error that is already of this command's type passes
    // through unchanged; the others go through the session's standard conversions.
    static Error error(session::CommandFailure<codec::CreateGenerateRandomRequestError, Error> failure) {
        return failure.read(session::internal_request_error, [](Error e) { return e; }, session::standard_choice_error,
                            session::standard_connection_error);
    }
};

class SessionRequestTest : public sim::testing::SimSessionSuite {
protected:
    // Two nodes, the provider built from the written configuration, one session.
    void start() {
        // A fatal assertion leaves only the function it stands in, so tests wrap their call of
        // start() in the same macro to stop as well.
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        // Possible only once the session exists. It replaces the strategy the session was built
        // with, so that retries cost no waiting time.
        session_->internal().retry_strategy = std::make_unique<ImmediateRetry>();
    }

    MetricCounts counts(std::size_t node) {
        auto metrics = members_[node]->get_connection_metrics();
        // A node without metrics reads as zero successes and zero errors rather than failing the
        // test here.
        if (!metrics) return {};
        return {(*metrics)->success_timestamps().size(), (*metrics)->error_timestamps().size()};
    }
    // Makes `node` the one the load balancer avoids: a fresh error and no success.
    void make_unattractive(std::size_t node) {
        auto metrics = members_[node]->get_connection_metrics();
        ASSERT_TRUE(metrics.has_value());
        (*metrics)->add_error_metric();
    }
    std::vector<std::string> session_lines(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == session::kSessionLogTarget && r.level == level) out.push_back(r.message);
        }
        return out;
    }
    // Sixteen random bytes through the session's request driver, the answer as it came.
    template <session::RequestSafety Safety>
    std::expected<session::CommandReply<marshaling::HsmResponse>, GenerateRandomError> random_of() {
        // Goes to the driver directly instead of through generate_random, since only this way can
        // the test choose the request's safety. AnyConnection leaves the choice of node to the
        // load balancer.
        return rt_.run(session::run_session_request(session_->internal(), session::AnyConnection{}, RandomAsItCame<Safety>{}),
                       kLongWait);
    }
};

TEST_F(SessionRequestTest, RandomBytesThroughASession) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto bytes = rt_.run(session_->generate_random(32), kLongWait);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(bytes->size(), 32u);
    auto more = rt_.run(session_->generate_random(32), kLongWait);
    ASSERT_TRUE(more.has_value());
    // Two honest draws of 32 bytes are equal with a chance of 1 in 2^256, so equality means a
    // constant or repeated answer.
    EXPECT_NE(*bytes, *more);
}

TEST_F(SessionRequestTest, AThrottledAnswerIsTriedAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Whichever node the first request reaches answers it throttled; later requests pass.
    auto throttled = std::make_shared<std::atomic<int>>(-1);
    for (std::size_t i = 0; i < 2; ++i) {
        // Both nodes get the handler because the test can't know which one the load balancer picks
        // first.
        cluster_->hsm(i).on(sim::kMsgRandom, sim::kOpGenerateRandom,
                            [i, throttled, next = cluster_->mgmt(i).random_handler()](const sim::SimRequest& r) {
                                // Set afresh for every request: a failed exchange overwrites it
                                // with the value it found, and a reused variable would then match
                                // that value.
                                int none = -1;
                                // Succeeds for one request over both nodes and records who took
                                // it. If node 1 is reached first, -1 becomes 1; the retry finds 1
                                // on either node, the exchange fails, and the normal handler
                                // answers.
                                if (throttled->compare_exchange_strong(none, static_cast<int>(i))) {
                                    return std::optional<sim::SimReply>(sim::SimReply::with_status(sim::kThrottledStatus));
                                }
                                return next(r);
                            });
    }
    // Taken after the start and right before the request, so that the later differences belong to
    // this request and its retry.
    const MetricCounts before[2] = {counts(0), counts(1)};
    auto bytes = rt_.run(session_->generate_random(32), kLongWait);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(bytes->size(), 32u);
    // Has to be fatal: -1 converted to an unsigned index would read far outside the arrays below.
    ASSERT_NE(throttled->load(), -1);
    const auto x = static_cast<std::size_t>(throttled->load());
    const MetricCounts after[2] = {counts(0), counts(1)};
    EXPECT_EQ(after[x].errors, before[x].errors + 1) << "the driver's timestamp for the retried attempt";
    EXPECT_EQ(after[1 - x].errors, before[1 - x].errors);
    // Summed over both nodes because the retry may go to either one. The throttled answer and the
    // final one make two.
    EXPECT_EQ(after[0].successes + after[1].successes, before[0].successes + before[1].successes + 2)
        << "the channel records every answer it receives, the throttled one too";
    EXPECT_EQ(logs_.count(warn, "Throttling request on " + members_[x]->display()), 1u);
}

// The request reaches node 0, which resets the connection instead of answering and takes
// no new connection; node 1 answers normally.
TEST_F(SessionRequestTest, AConnectionDroppedAfterTheHandOver) {
    const struct {
        std::string name;
        session::RequestSafety safety;
    } cases[] = {
        {"repeatable", session::RequestSafety::Repeatable},
        {"not repeatable", session::RequestSafety::NotRepeatable},
    };
    // Each case needs a new cluster and session, because the first one leaves node 0 refusing
    // connections and node 1 with an error on its record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        auto hits = std::make_shared<test_support::Counter>();
        cluster_->hsm(0).on(sim::kMsgRandom, sim::kOpGenerateRandom, [hits](const sim::SimRequest&) {
            hits->add();
            sim::SimReply reply;
            reply.reset_connection = true;
            return std::optional<sim::SimReply>(reply);
        });
        // Reads the current faults and changes one field, so that other settings stay. This comes
        // after start(), which needs node 0 to accept the session's connections.
        auto faults = cluster_->hsm(0).faults();
        // Otherwise the client could reconnect to node 0, and the repeated request might arrive
        // there a second time instead of on node 1.
        faults.reset_new_connections = true;
        cluster_->hsm(0).set_faults(faults);
        // Node 1 counts random requests only: keep-alives and cluster messages also reach it.
        auto node1_random = std::make_shared<test_support::Counter>();
        // Wraps the normal handler rather than replacing it, so the node still gives a real answer
        // while the requests are counted.
        cluster_->hsm(1).on(sim::kMsgRandom, sim::kOpGenerateRandom,
                            [node1_random, next = cluster_->mgmt(1).random_handler()](const sim::SimRequest& r) {
                                node1_random->add();
                                return next(r);
                            });
        // Steers the first attempt to node 0. If it went to node 1, it would be answered there and
        // no connection would drop.
        ASSERT_NO_FATAL_FAILURE(make_unattractive(1));
        // Drops the lines written during the start, since the checks below count lines and expect
        // no warning in one of the cases.
        logs_.clear();

        // The safety is known only at run time here, so the branch picks one of two
        // instantiations; both return the same type.
        auto answered = c.safety == session::RequestSafety::Repeatable
                            ? random_of<session::RequestSafety::Repeatable>()
                            : random_of<session::RequestSafety::NotRepeatable>();
        EXPECT_EQ(hits->value(), 1u) << "node 0 received the request once";
        if (c.safety == session::RequestSafety::Repeatable) {
            ASSERT_TRUE(answered.has_value()) << answered.error().display();
            // The reply names the connection that answered, which shows that the retry moved to
            // the other node.
            EXPECT_EQ(answered->connection, members_[1]);
            EXPECT_EQ(answered->value.payload.size(), 16u);
            EXPECT_THAT(session_lines(warn),
                        ::testing::Contains(::testing::StartsWith("Request failed due to connection error on " +
                                                                  members_[0]->display())));
            EXPECT_EQ(node1_random->value(), 1u);
        } else {
            ASSERT_FALSE(answered.has_value());
            // The caller gets the connection error itself, because the HSM may already have
            // carried out a request that it received.
            EXPECT_EQ(answered.error().debug(), "Device(Disconnected)");
            EXPECT_THAT(session_lines(debug),
                        ::testing::Contains(::testing::StartsWith("Request will not be retried due to connection error: ")));
            EXPECT_TRUE(session_lines(warn).empty());
            EXPECT_EQ(node1_random->value(), 0u) << "nothing was sent again";
        }
        if (c.safety == session::RequestSafety::Repeatable) {
            // The retried attempt is booked against node 0: on its record when the driver
            // still finds it, else with the debug line; which one depends on how fast the
            // connection notices the reset.
            EXPECT_EQ(logs_.count(spdlog::level::trace, "Tracking an error metric on " + members_[0]->display()), 1u);
        }
        // GoogleTest calls these two once per test, so the loop renews the fixture by hand. The
        // last SetUp leaves a fixture for GoogleTest's own TearDown; an assertion that leaves the
        // loop early relies on that same call.
        TearDown();
        SetUp();
    }
}

// ---------------------------------------------------------------- answers kept secret

using boost::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;
using secret_alloc::SecretVec;
using SecretOutcome = std::expected<SecretVec, std::string>;

constexpr std::uint32_t kAttrDerive = 0x10C;
constexpr const char* kSecretAnswerOptions = R"({"ecdh_without_kdf": true, "clear_key_extraction": true})";

// `n` bytes no other buffer holds by chance.
Bytes distinct_bytes(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    // Wraps modulo 256 and depends only on the seed and the position. With seed 0x11 (17), byte 0
    // is 17, byte 1 is 84, and byte 8 is 17 + 536 + 13 = 566, stored as 54. The shifted term
    // changes the pattern every eight bytes.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 67 + (i >> 3) * 13);
    return out;
}

// OpenSSL's RSA encryption with `padding` (OAEP with SHA-256 for both digests).
Bytes openssl_rsa_encrypt(EVP_PKEY* key, int padding, const Bytes& in) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    const bool oaep = padding == RSA_PKCS1_OAEP_PADDING;
    // The last call has no output buffer and only asks for the largest possible length. If an
    // earlier step fails, length stays 0 and the real encryption below is skipped.
    const bool ready = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
                       (!oaep || (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
                                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1)) &&
                       EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in.data(), in.size()) == 1;
    Bytes out(length);
    EXPECT_TRUE(ready && EVP_PKEY_encrypt(ctx.get(), out.data(), &length, in.data(), in.size()) == 1);
    // The second call sets length to the bytes really written, which may be fewer than the first
    // one announced.
    out.resize(length);
    return out;
}

// OpenSSL's AES-256: GCM (the ciphertext, then the 16-byte tag) or CTR.
Bytes openssl_aes(const Bytes& key, const Bytes& iv, const Bytes& in, bool gcm) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Both modes give as many bytes as they take, and GCM adds its tag: 64 bytes of input become
    // 80, or stay 64 with CTR.
    Bytes out(in.size() + (gcm ? 16 : 0));
    int n = 0;
    int end = 0;
    // The order is fixed: GCM has its tag only after the final step. No IV length is set, so GCM
    // expects its default of 12 bytes, while CTR reads a 16-byte block.
    EXPECT_TRUE(EVP_EncryptInit_ex(ctx.get(), gcm ? EVP_aes_256_gcm() : EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) == 1 &&
                EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &end) == 1 &&
                (!gcm || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size()) == 1));
    return out;
}

Bytes public_octets(EVP_PKEY* key) {
    std::size_t length = 0;
    // Without a buffer the call reports only the size, which is 65 bytes for an uncompressed P-256
    // point.
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length), 1);
    out.resize(length);
    return out;
}

// OpenSSL's ECDH of the two keys: the product's x.
Bytes openssl_ecdh_x(EVP_PKEY* own, EVP_PKEY* peer) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    // The peer has to be set before the length is asked for. For P-256 the result is 32 bytes, the
    // raw x without any key derivation.
    const bool ready = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1 &&
                       EVP_PKEY_derive(ctx.get(), nullptr, &length) == 1;
    Bytes out(length);
    EXPECT_TRUE(ready && EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1);
    out.resize(length);
    return out;
}

// The stream fed `input` whole, its outputs joined in secret memory.
template <class Streams, class SetupError>
awaitable<SecretOutcome> joined_output(std::expected<Streams, SetupError> streams, Bytes input) {
    // A failed setup ends here with its text. Otherwise the input is sent and the sender is then
    // destroyed, which ends the stream; while it lived, the loop below could wait for output that
    // needs the end of the input.
    if (!streams) co_return std::unexpected(streams.error().display());
    (void)streams->data_sender.send(std::move(input));
    { auto ended = std::move(streams->data_sender); }
    // Joining in an ordinary vector would itself create the copies this test looks for.
    SecretVec out;
    std::optional<std::string> failure;
    // Reads until the channel closes, even after a failure, so the stream is finished before the
    // result is given. If several items fail, the last text is the one kept.
    while (auto item = co_await streams->result_receiver.recv()) {
        // Three layers: no item means the stream is over, an item may be an error, and a good item
        // may carry no chunk, which adds nothing.
        if (!*item) {
            failure = item->error().display();
        } else if (**item && !out.extend_from_slice((***item).as_slice())) {
            failure = "no room";
        }
    }
    // Checked only after the loop, so that part of a plaintext is not returned as a success.
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return std::move(out);
}

template <class Value, class Error>
SecretOutcome secret_outcome(std::expected<Value, Error> result) {
    if (!result) return std::unexpected(result.error().display());
    // Moves the value out, since a copy would add another buffer with key material.
    return std::move(*result);
}

// One operation whose answer holds `plaintext`, and the call that gives it.
struct SecretAnswerCase {
    // The plaintext lies in an ordinary vector. That does not disturb the count, because the case
    // outlives the time during which it is watched.
    std::string name;
    Bytes plaintext;
    std::function<SecretOutcome()> run;
};

class SecretAnswerTest : public sim::testing::SimSessionSuite {
protected:
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}, sim::testing::quick_session_hooks(),
                                              kSecretAnswerOptions));
        log_in(codec::UserType::QX_CRYPTO_USER);
        session_->internal().retry_strategy = std::make_unique<ImmediateRetry>();
        mark_client_threads();
    }
    // The test's thread and each worker of the client's runtime, taken together so that no
    // worker runs two of the marks.
    void mark_client_threads() {
        t_client_thread = true;
        // One place for each worker and one for the caller: with 4 workers the latch starts at 5.
        // It is shared because workers may still be leaving it when this function returns.
        auto all = std::make_shared<std::latch>(rt_.thread_count() + 1);
        for (int i = 0; i < rt_.thread_count(); ++i) {
            boost::asio::post(rt_.context(), [all] {
                t_client_thread = true;
                all->arrive_and_wait();
            });
        }
        // Returns only when every worker has set its mark, so no client thread can free a block
        // unsearched afterwards. A worker that stayed busy for good would block this line.
        all->arrive_and_wait();
    }
    session::HsmKey key(std::uint64_t handle) { return ecdsa_keys::persistent_key(*cluster_, handle); }
    std::uint64_t aes_key(const Bytes& value, sim::Attributes attributes = {}) {
        // The key goes into the first store and is then restored in the second under the same
        // handle, so a request succeeds on whichever node the load balancer picks.
        const auto handle = cluster_->store(0).import_secret(sim::kKeyTypeAes, value, attributes);
        EXPECT_TRUE(handle.has_value());
        EXPECT_EQ(cluster_->store(1).restore(*cluster_->store(0).object(*handle), nullptr, value), *handle);
        return handle.value_or(0);
    }

    // Everything is sealed here with OpenSSL, before any watching starts, so that buffers freed
    // during the preparation are not counted.
    std::vector<SecretAnswerCase> cases() {
        std::vector<SecretAnswerCase> out;
        const auto rsa = rsa_keys::rsa_key(2048);
        const auto pair = rsa_keys::rsa_pair_on_both(*cluster_, rsa, {}, {});
        const auto rsa_private = key(pair.private_handle);
        auto s = session_;
        {
            // 48 bytes fit both padded forms under a 2048-bit key: the limit is 245 bytes for
            // PKCS#1 v1.5 and 190 for OAEP with SHA-256.
            Bytes plain = distinct_bytes(48, 0x11);
            Bytes sealed = openssl_rsa_encrypt(rsa.get(), RSA_PKCS1_PADDING, plain);
            out.push_back({"RSA PKCS#1 v1.5 decryption", plain, [this, s, rsa_private, sealed] {
                               // The inner lambda captures nothing and takes its values as
                               // parameters, because a coroutine keeps its parameters in its frame
                               // but not the captures of a temporary lambda.
                               return rt_.run([](auto s, auto k, Bytes in) -> awaitable<SecretOutcome> {
                                   auto streams = co_await s->decrypt(std::move(k));
                                   co_return co_await joined_output(std::move(streams), std::move(in));
                               }(s, rsa_private, sealed), kLongWait);
                           }});
        }
        {
            Bytes plain = distinct_bytes(48, 0x22);
            Bytes sealed = openssl_rsa_encrypt(rsa.get(), RSA_PKCS1_OAEP_PADDING, plain);
            out.push_back({"RSA-OAEP decryption", plain, [this, s, rsa_private, sealed] {
                               return rt_.run([](auto s, auto k, Bytes in) -> awaitable<SecretOutcome> {
                                   // Both digests must be the ones openssl_rsa_encrypt sets, or
                                   // the padding check fails.
                                   auto streams = co_await s->rsa_pkcs_oaep_decrypt(std::move(k), core::HashAlgorithm::Sha256,
                                                                                    core::HashAlgorithm::Sha256);
                                   co_return co_await joined_output(std::move(streams), std::move(in));
                               }(s, rsa_private, sealed), kLongWait);
                           }});
        }
        {
            // Without padding the input has to be as long as the modulus, 2048 bits or 256 bytes.
            // The leading zero belongs to the expected answer and must come back too.
            Bytes plain = distinct_bytes(256, 0x33);
            plain[0] = 0;  // below the modulus
            Bytes sealed = openssl_rsa_encrypt(rsa.get(), RSA_NO_PADDING, plain);
            out.push_back({"raw RSA decryption", plain, [this, s, rsa_private, sealed] {
                               return rt_.run([](auto s, auto k, Bytes in) -> awaitable<SecretOutcome> {
                                   auto streams = co_await s->private_key_decrypt(std::move(k));
                                   co_return co_await joined_output(std::move(streams), std::move(in));
                               }(s, rsa_private, sealed), kLongWait);
                           }});
        }
        // The same value goes to OpenSSL and into the HSMs, so what one side seals the other can
        // open.
        const Bytes aes_value = distinct_bytes(32, 0x44);
        const auto aes = key(aes_key(aes_value));
        {
            Bytes plain = distinct_bytes(64, 0x55);
            const Bytes iv = distinct_bytes(12, 0x66);
            Bytes sealed = openssl_aes(aes_value, iv, plain, true);
            out.push_back({"AES-GCM decryption", plain, [this, s, aes, iv, sealed] {
                               return rt_.run([](auto s, auto k, Bytes iv, Bytes in) -> awaitable<SecretOutcome> {
                                   // No additional data, as openssl_aes passes none, and a tag of
                                   // 128 bits, the 16 bytes it appends.
                                   auto streams = co_await s->aes_gcm_decrypt(std::move(k), std::move(iv), std::nullopt, 128);
                                   co_return co_await joined_output(std::move(streams), std::move(in));
                               }(s, aes, iv, sealed), kLongWait);
                           }});
        }
        {
            Bytes plain = distinct_bytes(64, 0x77);
            Bytes counter = distinct_bytes(16, 0x88);
            // The low 32 bits are the counter, matching the 32 passed to aes_ctr_decrypt. From
            // zero, 64 bytes use the values 0 to 3. Near the top, OpenSSL would carry into the
            // other 12 bytes, where a 32-bit counter wraps.
            counter[12] = counter[13] = counter[14] = counter[15] = 0;
            Bytes sealed = openssl_aes(aes_value, counter, plain, false);
            session::AesCtrCounterBytes block{};
            std::copy(counter.begin(), counter.end(), block.begin());
            out.push_back({"AES-CTR decryption", plain, [this, s, aes, block, sealed] {
                               return rt_.run([](auto s, auto k, session::AesCtrCounterBytes b, Bytes in) -> awaitable<SecretOutcome> {
                                   auto streams = co_await s->aes_ctr_decrypt(std::move(k), 32, b);
                                   co_return co_await joined_output(std::move(streams), std::move(in));
                               }(s, aes, block, sealed), kLongWait);
                           }});
        }
        {
            const auto base = ecdsa_keys::ec_pair_on_both(*cluster_, NID_X9_62_prime256v1, {}, {{kAttrDerive, std::uint64_t{1}}});
            std::shared_ptr<EVP_PKEY> peer(EVP_EC_gen("P-256"), EVP_PKEY_free);
            // The expected x comes from the base key's private half, read from the simulated
            // store, and the peer. The HSM gets only the peer's public point and must reach the
            // same x.
            Bytes x = openssl_ecdh_x(cluster_->store(0).evp_pkey(base.private_handle).get(), peer.get());
            out.push_back({"ECDH point multiplication", x, [this, s, k = key(base.private_handle), point = public_octets(peer.get())] {
                               auto product = rt_.run(s->ec_point_multiplication(k, point), kLongWait);
                               if (!product) return SecretOutcome(std::unexpected(product.error().display()));
                               // Moved so that x stays in the buffer it arrived in.
                               return SecretOutcome(std::move(product->x));
                           }});
        }
        {
            // Here the key itself is the secret that is watched. It is imported with the
            // extractable attribute set, which the AES key of the decryption cases does without.
            Bytes value = distinct_bytes(32, 0x99);
            const auto exportable = key(aes_key(value, {{sim::attr::kExtractable, std::uint64_t{1}}}));
            out.push_back({"private key export", value, [this, s, exportable] {
                               return secret_outcome(rt_.run(s->export_private_key(exportable), kLongWait));
                           }});
        }
        return out;
    }
};

// The probe's state for one scope, given back however the scope ends.
struct Watching {
    explicit Watching(const Bytes* plaintext) {
        // Reset before the pointer is published; the other way round, a copy found in between
        // would be lost.
        g_unwiped_copies = 0;
        g_watched = plaintext;
    }
    // Returns once no client thread still reads the plaintext, which may go next.
    ~Watching() {
        // Null goes in first so that new searches find nothing to read; then the loop waits for
        // those already under way.
        g_watched = nullptr;
        while (g_inspecting.load() != 0) std::this_thread::yield();
    }
};
// A guard object, so the flag is also cleared when a fatal assertion leaves the test early.
struct ZeroingNewBlocks {
    ZeroingNewBlocks() { g_zero_new_blocks = true; }
    ~ZeroingNewBlocks() { g_zero_new_blocks = false; }
};

TEST_F(SecretAnswerTest, NoOrdinaryCopyOfAnAnswerHoldingPlaintext) {
    ASSERT_NO_FATAL_FAILURE(start());
    // From before the first plaintext exists: no block handed out later holds an old copy.
    const ZeroingNewBlocks zeroing;
    // The list is built once, with zeroing already on, and lives until the loop ends, so the
    // watched pointer stays valid for each pass.
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Ends with each pass, also on a fatal failure, and so before the case it points to is
        // destroyed.
        const Watching watching(&c.plaintext);
        {
            // Lives in a block of its own, so that whatever its destruction frees is searched
            // before the count is checked.
            const SecretOutcome got = c.run();
            ASSERT_TRUE(got.has_value()) << got.error();
            // Also gives the count its meaning: if the answer were other bytes, a search for the
            // plaintext would find nothing and prove nothing. The comparison reads in place and
            // makes no copy.
            EXPECT_TRUE(std::ranges::equal(got->as_slice(), c.plaintext)) << "the answer is the plaintext";
        }
        EXPECT_EQ(g_unwiped_copies.load(), 0) << "an ordinary buffer holding the plaintext was freed unwiped";
    }
}

}  // namespace session_request_test
}  // namespace velmora::integration
