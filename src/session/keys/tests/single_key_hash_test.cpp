// One HSM's hash of one key, over a connection to a simulated HSM whose answers the test
// scripts: what each answer becomes, and the refusals that leave the HSM unasked.

#include "session/keys/single_key_hash.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/tests/loopback_fixture.hpp"
#include "session/records/hsm_key.hpp"
#include "sim/handler_wire.hpp"
#include "support/error_shape.hpp"

namespace velmora::session {
namespace single_key_hash_test {

using connection::testing::kCryptoHandle;
using sim::Bytes;
using sim::SimReply;
using spdlog::level::err;
using spdlog::level::trace;

constexpr std::uint16_t kSingleKeyHashOpcode = 0x34;
constexpr std::uint64_t kKeyHandle = 0x1234;

// A key the provider holds only on this host.
struct HostOnlyKey final : ProviderKey {};

// Reduces a result to short text the tables can compare: ok for a hash, otherwise the error's
// category and kind, such as KeyUsage/KeyNotFound, over the four error types named here.
std::string hash_shape(const KeyHashResult& r) {
    if (r) return "ok";
    return test_support::error_shape<core::AuthenticationError, core::KeyUsageError, core::DeviceError, core::ProviderError>(
        r.error());
}

// Bytes counting up from 1, so hash_bytes(32) holds 1 to 32. With no two of those alike, a shifted
// or shortened copy of the hash differs from the expected one.
Bytes hash_bytes(std::size_t n) {
    Bytes out(n);
    std::iota(out.begin(), out.end(), std::uint8_t{1});
    return out;
}

Bytes header_then(std::uint32_t code, const Bytes& rest) {
    Bytes out = sim::handler_wire::response_header(code);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The cases of a table share one simulator and one connected connection: a simulator
// stopped under an earlier case's connection would have that connection's failure logged
// into a later case.
class SingleKeyHashTest : public connection::testing::LoopbackHsmTest {
protected:
    // The simulator, whose single-key-hash commands the latest answer_with answers, and a
    // connection to it.
    void SetUp() override {
        start_simulator("single-key-hash", sim::MgmtConfig{});
        // The handler captures this and takes the reply from answer_ at the moment a command
        // arrives, so a case can change the answer without registering again. It calls answer_
        // with answer_mutex_ held; a reply function that called answer_with would lock the same
        // mutex twice.
        sim_->on(sim::handler_wire::kMsgLibrary, kSingleKeyHashOpcode, [this](const sim::SimRequest&) {
            ++asked_;
            std::lock_guard lock(answer_mutex_);
            return answer_();
        });
        connection_ = unconnected();
        auto connected = rt_.run(connection::connect_hsm_connection(connection_));
        ASSERT_TRUE(connected.has_value()) << connected.error().display();
    }
    void TearDown() override {
        // The fixture lets go of its connection before the base teardown, so that a simulator
        // stopped there does not stop under it. Overriding TearDown replaces the base version,
        // which therefore has to be called explicitly.
        connection_.reset();
        LoopbackHsmTest::TearDown();
    }
    void answer_with(std::function<SimReply()> answer) {
        std::lock_guard lock(answer_mutex_);
        answer_ = std::move(answer);
    }

    std::atomic<int> asked_{0};
    std::shared_ptr<connection::HsmConnection> connection_;

private:
    std::mutex answer_mutex_;
    // A starting answer keeps the handler from calling an empty std::function, which would throw;
    // 192 is the status the table expects as FunctionFailed.
    std::function<SimReply()> answer_ = [] { return sim::handler_wire::failure(192); };
};

// Status 198 is tried twice, as a plain failure and in the header of an answer that carries a full
// 32-byte hash. Both must give InadequateKeyPermissions, so a hash behind a refusal is not handed
// out.
TEST_F(SingleKeyHashTest, EachAnswerOfTheHsm) {
    using sim::handler_wire::answer;
    using sim::handler_wire::failure;
    // 10 bytes fall short of the 16 the header needs and are reported with this text; 31 bytes
    // after a good header get past that check and fail in deserialization instead.
    const std::string short_answer = "Expect response of get single key hash to be at least 16 bytes";
    const struct {
        const char* name;
        std::function<SimReply()> reply;
        std::string shape;
        std::vector<std::string> error_lines;  // fragments, each met once
    } cases[] = {
        {"the hash", [] { return answer(header_then(0, hash_bytes(32))); }, "ok", {}},
        {"officer not logged in", [] { return failure(161); }, "Authentication/UserNotLoggedIn", {}},
        {"user not logged in", [] { return failure(160); }, "Authentication/UserNotLoggedIn", {}},
        {"function failed", [] { return failure(192); }, "Provider/FunctionFailed", {}},
        {"device failure", [] { return failure(152); }, "Device/DeviceError", {}},
        {"invalid object", [] { return failure(168); }, "KeyUsage/KeyNotFound", {}},
        {"key access denied", [] { return failure(198); }, "KeyUsage/InadequateKeyPermissions", {}},
        {"key does not exist", [] { return failure(208); }, "KeyUsage/KeyNotFound", {}},
        {"access denied in the answer's own header", [] { return answer(header_then(198, hash_bytes(32))); },
         "KeyUsage/InadequateKeyPermissions", {}},
        {"bad arguments", [] { return failure(130); }, "Provider/InternalError", {}},
        {"answer shorter than its header", [] { return answer(hash_bytes(10)); }, "Provider/InternalError", {short_answer}},
        {"hash one byte short", [] { return answer(header_then(0, hash_bytes(31))); }, "Provider/InternalError",
         {"Error in deserialization of data"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_with(c.reply);
        // The cases share one fixture, so the count and the log start afresh here; clearing the
        // log also drops what connecting wrote.
        asked_ = 0;
        logs_.clear();
        const HsmKey key = create_ephemeral_key(kKeyHandle, connection_, std::nullopt);
        const auto hash = rt_.run(get_single_key_hash(key, connection_, kCryptoHandle));
        EXPECT_EQ(hash_shape(hash), c.shape);
        EXPECT_EQ(asked_.load(), 1);
        if (hash) {
            const Bytes expected = hash_bytes(32);
            // The four-iterator form compares lengths too, so a hash of another size fails instead
            // of being read past its end.
            EXPECT_TRUE(std::equal(hash->begin(), hash->end(), expected.begin(), expected.end()));
        }
        EXPECT_EQ(logs_.count(err, ""), c.error_lines.size());
        for (const auto& line : c.error_lines) EXPECT_EQ(logs_.count(err, line), 1u) << line;
        EXPECT_EQ(logs_.count(trace, "Created get single key hash request"), 1u);
        // Refusals are expected to log this as well, since the HSM did answer; the success line
        // below is tied to a returned hash.
        EXPECT_EQ(logs_.count(trace, "Processing get single key hash response"), 1u);
        EXPECT_EQ(logs_.count(trace, "Get single key hash successful"), hash ? 1u : 0u);
    }
}

// The built column tells how far a case gets: the first two stop before a request exists, while
// the unconnected one creates its request and fails on the way to the HSM.
TEST_F(SingleKeyHashTest, RefusalsBeforeTheHsmIsAsked) {
    const HostOnlyKey host_only;
    const struct {
        const char* name;
        bool hsm_key;
        std::uint32_t session_handle;
        bool connected;
        std::string shape;
        std::size_t built;                     // "Created get single key hash request" lines
        std::vector<std::string> error_lines;  // every ERROR line, each once
    } cases[] = {
        {"a key not on the HSMs", false, kCryptoHandle, true, "KeyUsage/UnsupportedKeyType", 0, {}},
        {"session handle the builder refuses", true, 0, true, "Provider/InternalError", 0,
         {"ark1_api_sys call failed with response code: 1073742094", "HsmRequestFfiError: FfiUnhandledRc(1073742094)"}},
        {"connection never connected", true, kCryptoHandle, false, "Device/Disconnected", 1, {"HSM is disconnected"}},
    };
    // A good hash is on offer, so a request that slipped through would show as ok and not as the
    // expected refusal.
    answer_with([] { return sim::handler_wire::answer(header_then(0, hash_bytes(32))); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto connection = c.connected ? connection_ : unconnected();
        logs_.clear();
        const HsmKey key = create_ephemeral_key(kKeyHandle, connection, std::nullopt);
        // Both arms must agree on a type; the cast makes the result a ProviderKey reference, so
        // the key is passed without a copy.
        const ProviderKey& given = c.hsm_key ? static_cast<const ProviderKey&>(key) : host_only;
        const auto hash = rt_.run(get_single_key_hash(given, connection, c.session_handle));
        EXPECT_EQ(hash_shape(hash), c.shape);
        // Not reset between the cases: the count starts at 0 in a new fixture and must stay there.
        EXPECT_EQ(asked_.load(), 0);
        EXPECT_EQ(logs_.count(trace, "Created get single key hash request"), c.built);
        EXPECT_EQ(logs_.count(trace, "Processing get single key hash response"), 0u);
        EXPECT_EQ(logs_.count(err, ""), c.error_lines.size());
        for (const auto& line : c.error_lines) EXPECT_EQ(logs_.count(err, line), 1u) << line;
    }
}

}  // namespace single_key_hash_test
}  // namespace velmora::session
