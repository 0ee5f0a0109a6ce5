// A masked object taken from one simulated HSM put back through a session into every
// HSM: the key returns where it was lost; refusals by some HSMs, and HSMs that are down,
// are counted; the checks before any HSM is asked.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/masked_object.hpp"
#include "session/mechanisms/wrap_derive/key_import.hpp"
#include "session/mechanisms/wrap_derive/masked_object_insertion.hpp"
#include "session/records/key_builders.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace masked_object_insertion_test {

using core::Attribute;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

std::string insert_shape(const std::expected<void, session::InsertMaskedKeyError>& r) {
    return test_support::error_shape<core::SessionError, core::AuthenticationError, core::KeyUsageError, core::DeviceError>(r);
}

Bytes handle_bytes(std::uint64_t handle) {
    Bytes out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(handle >> (8 * i)));
    return out;
}

class MaskedObjectInsertionTest : public sim::testing::SimSessionSuite {
protected:
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = 2}));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // A persistent AES key with `value` on both nodes, and its masked object from node 0.
    std::pair<std::uint64_t, Bytes> key_and_masked(const Bytes& value) {
        auto b = session::new_attribute_template_builder(session_, core::OperationMode::ImportAesKey, std::nullopt);
        EXPECT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<T::Value>(core::SecretBytes(value))).has_value());
        EXPECT_TRUE(b.attribute_template_builder.validate_attribute(Attribute::of<T::Token>(true)).has_value());
        auto key = rt_.run(session::import_key(std::move(b)), kLongWait);
        EXPECT_TRUE(key.has_value()) << key.error().display();
        const std::uint64_t handle = key->handle();
        const auto session_handle = members_[0]->get_session_handle();
        EXPECT_TRUE(session_handle.has_value());
        auto masked = rt_.run(connection::extract_masked_object(*members_[0], handle, session_handle.value_or(0)), kLongWait);
        EXPECT_TRUE(masked.has_value());
        return {handle, masked.value_or(Bytes{})};
    }
    std::expected<void, session::InsertMaskedKeyError> insert(Bytes handle, const Bytes& masked) {
        return rt_.run(session::session_insert_masked_object(*session_, std::move(handle), masked), kLongWait);
    }
};

TEST_F(MaskedObjectInsertionTest, TheKeyReturnsToTheNodeThatLostIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes value(32, 0x6C);
    const auto [handle, masked] = key_and_masked(value);
    ASSERT_TRUE(cluster_->store(1).destroy(handle));
    ASSERT_TRUE(cluster_->store(0).destroy(handle));
    EXPECT_EQ(insert_shape(insert(handle_bytes(handle), masked)), "ok");
    EXPECT_EQ(cluster_->store(0).secret_bytes(handle), value);
    EXPECT_EQ(cluster_->store(1).secret_bytes(handle), value);
}

// Every HSM of the cluster must take the object: one that is down did not, and it counts
// among the failed ones, while the connected HSM keeps what it took.
TEST_F(MaskedObjectInsertionTest, AnHsmThatIsDownDidNotTakeIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes value(32, 0x3D);
    const auto [handle, masked] = key_and_masked(value);
    ASSERT_TRUE(cluster_->store(0).destroy(handle));
    ASSERT_TRUE(cluster_->store(1).destroy(handle));
    cluster_->stop(1);
    rt_.run(members_[1]->disconnect());
    logs_.clear();
    const auto inserted = insert(handle_bytes(handle), masked);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().display(), "Inserting the masked object failed on 1 of 2 HSM connections");
    EXPECT_EQ(logs_.count(spdlog::level::info, "Insert Masked Object failure: "), 1u);
    EXPECT_EQ(cluster_->store(0).secret_bytes(handle), value);
}

TEST_F(MaskedObjectInsertionTest, RefusalsAndChecks) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto [handle, masked] = key_and_masked(Bytes(16, 0x21));
    Bytes damaged = masked;
    damaged.pop_back();  // no longer 8 more than a multiple of 16: refused before sending
    EXPECT_EQ(insert_shape(insert(handle_bytes(handle), damaged)), "FailedOnConnections");
    const auto refused = insert(handle_bytes(handle), damaged);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Inserting the masked object failed on 2 of 2 HSM connections");

    Bytes seven = handle_bytes(handle);
    seven.pop_back();
    EXPECT_EQ(insert_shape(insert(seven, masked)), "KeyUsage/KeyHandleInvalid");
    log_in(std::nullopt);
    EXPECT_EQ(insert_shape(insert(handle_bytes(handle), masked)), "Authentication/UserNotLoggedIn");
    const auto read_only = rt_.run(session::create_session(provider_, false));
    EXPECT_EQ(insert_shape(rt_.run(session::session_insert_masked_object(*read_only, handle_bytes(handle), masked), kLongWait)),
              "Session/SessionReadOnly");
}

}  // namespace masked_object_insertion_test
}  // namespace velmora::integration
