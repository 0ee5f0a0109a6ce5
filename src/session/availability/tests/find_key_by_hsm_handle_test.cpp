// Asking one simulated HSM for a key by its handle: found, the ways of "not on this HSM",
// and the failures that remain failures (a key refused to this user among them).

#include "session/availability/find_key_by_hsm_handle.hpp"

#include <gtest/gtest.h>

#include "connection/tests/loopback_fixture.hpp"
#include "session/records/key_operation_errors.hpp"
#include "sim/handlers_find.hpp"
#include "sim/object_store.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace find_key_by_hsm_handle_test {

using test_support::IsError;

using connection::testing::kCryptoHandle;
using FK = core::FirmwareErrorKind;

constexpr std::uint32_t kNode = 7;

class FindKeyByHsmHandleTest : public connection::testing::LoopbackHsmTest {
protected:
    void SetUp() override {
        sim::MgmtConfig config;
        config.node_id = kNode;
        start_simulator("find-by-handle", config);
        find_ = std::make_unique<sim::FindHandlers>(store_);
        find_->install(*sim_);
        connection_ = unconnected();
        auto connected = rt_.run(connection::connect_hsm_connection(connection_));
        ASSERT_TRUE(connected.has_value()) << connected.error().display();
        auto h = store_.generate_secret(sim::kKeyTypeAes, 16, {});
        ASSERT_TRUE(h.has_value());
        held_ = *h;
    }
    auto find(std::uint64_t handle) {
        return rt_.run(find_key_by_hsm_handle(connection_, kCryptoHandle, handle));
    }

    test_support::LogCapture logs_;
    sim::ObjectStore store_;
    std::unique_ptr<sim::FindHandlers> find_;
    std::shared_ptr<connection::HsmConnection> connection_;
    std::uint64_t held_ = 0;
};

TEST_F(FindKeyByHsmHandleTest, AHeldHandleGivesAKeyRecordingThisNode) {
    auto found = find(held_);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_TRUE(found->has_value());
    const auto* persistent = (*found)->persistent();
    ASSERT_NE(persistent, nullptr);
    EXPECT_EQ((*persistent)->handle(), held_);
    EXPECT_TRUE((*persistent)->available_nodes.contains(kNode));
    EXPECT_EQ(find_->requested_handles(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(held_)});
    EXPECT_TRUE(logs_.contains(spdlog::level::trace, fmt::format("Request generated to find key: {} on ", held_)));
    EXPECT_TRUE(logs_.contains(spdlog::level::trace, "Response received to find key by handle"));
}

TEST_F(FindKeyByHsmHandleTest, NotOnThisHsm) {
    const struct {
        const char* name;
        std::uint64_t handle;  // 0: a handle the store lacks
        std::optional<std::uint32_t> refusal;
    } cases[] = {
        {"listed zero times", 0, std::nullopt},
        {"another handle under the same low bits", std::uint64_t{1} << 32, std::nullopt},
        // Refusals of the handle itself mean the HSM lacks it, not that it failed.
        {"invalid object (168)", 0, 168},
        {"key not found (208)", 0, 208},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        find_->answer_missing_with(c.refusal);
        const std::uint64_t handle = c.handle == 0 ? held_ + 1000 : c.handle | held_;
        auto found = find(handle);
        ASSERT_TRUE(found.has_value()) << found.error().display();
        EXPECT_FALSE(found->has_value());
    }
}

TEST(FindKeyByHsmHandleRefusals, MeanTheKeyIsAbsentOnlyForTheHandleItself) {
    const struct {
        core::FirmwareError error;
        bool absent;
    } cases[] = {
        {core::FirmwareError(FK::InvalidObject), true},  {core::FirmwareError(FK::InvalidKey), true},
        {core::FirmwareError(FK::KeyNotFound), true},    {core::FirmwareError(FK::FunctionFailed), false},
        {core::FirmwareError(FK::InvalidKeyLength), false},
        {core::FirmwareError::with_code(FK::KeyNotFound, 208), true},
        // Access denied: the key is there, refused to this user.
        {core::FirmwareError::with_code(FK::KeyNotFound, 198), false},
    };
    for (const auto& c : cases) EXPECT_EQ(means_not_on_this_hsm(c.error), c.absent) << c.error.display();
}

TEST_F(FindKeyByHsmHandleTest, FailuresStayFailures) {
    find_->answer_missing_with(192);  // FunctionFailed
    auto failed = find(held_ + 1000);
    EXPECT_THAT(failed, IsError(session::FindKeyErrorKind::Internal));

    find_->answer_missing_with(198);  // the key refused to this user
    auto refused = find(held_ + 1000);
    EXPECT_THAT(refused, IsError(session::FindKeyErrorKind::Internal,
                                 "Key not found, or you don't have permission to key. Internal error code: 0x000000C6"));

    auto gone = unconnected();  // never connected: nothing can be sent
    auto lost = rt_.run(find_key_by_hsm_handle(gone, kCryptoHandle, held_));
    EXPECT_THAT(lost, IsError(session::FindKeyErrorKind::Device));
}

}  // namespace find_key_by_hsm_handle_test
}  // namespace velmora::session
