// What follows the creation of a key on one of two simulated HSMs: removing a new object
// that only its creating HSM holds (a session object deleted, a token object tombstoned)
// and a new key the cluster holds, with the UX000 line when the removal is refused.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/hsm_key.hpp"
#include "session/new_key_cleanup.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace key_creation_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
constexpr std::string_view kTarget = "velmora_provider::ark1::session::key_management::provider_key_builder::create_key_internal";

void creation_put_key(sim::ObjectStore& store, std::uint64_t handle) {
    sim::SimObject object{.handle = handle, .object_class = sim::kClassSecretKey, .key_type = sim::kKeyTypeAes};
    (void)store.restore(std::move(object), nullptr, sim::Bytes(16, 0x11));
}

class KeyCreationTest : public sim::testing::SimSessionSuite {
protected:
    void start(std::size_t nodes = 2) {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = nodes}));
        logs_.clear();
    }
    std::vector<std::string> lines(std::string_view target, spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == target && r.level == level) out.push_back(r.message);
        }
        return out;
    }
    bool held(std::size_t node, std::uint64_t handle) { return cluster_->store(node).object(handle).has_value(); }
};

TEST_F(KeyCreationTest, ANewObjectOnlyItsHsmHoldsIsRemovedThere) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        std::uint64_t handle;
        bool stored;                    // the creating HSM holds it
        std::vector<std::string> errors;  // the UX000 line when refused
    } cases[] = {
        {"a session object is deleted", 0x2000E, true, {}},
        {"a token object is tombstoned", 262158, true, {}},
        {"a session object the HSM lacks", 0x2000F, false,
         {"UX000: Unable to delete key(131087(0x0002000F)) because of The specified key handle is not valid.. Please "
          "clean up the key manually."}},
        {"a token object the HSM lacks", 262159, false,
         {"UX000: Unable to delete key(262159(0x0004000F)) because of The specified key handle is not valid.. Please "
          "clean up the key manually."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        if (c.stored) creation_put_key(cluster_->store(0), c.handle);
        creation_put_key(cluster_->store(1), c.handle);  // another HSM's object of that handle stays
        rt_.run(session::discard_new_object(members_[0], c.handle, kTarget), kLongWait);
        EXPECT_FALSE(held(0, c.handle));
        EXPECT_TRUE(held(1, c.handle));
        EXPECT_EQ(lines(kTarget, spdlog::level::err), c.errors);
    }
    logs_.clear();
    rt_.run(session::discard_new_object(nullptr, 262160, kTarget), kLongWait);
    EXPECT_THAT(lines(kTarget, spdlog::level::err),
                ElementsAre("UX000: Unable to delete key(262160(0x00040010)) because of Communication with the device "
                            "was lost during the execution of the function.. Please clean up the key manually."));
}

TEST_F(KeyCreationTest, ANewKeyTheClusterHoldsIsDeletedEverywhere) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        std::vector<std::size_t> holders;
        std::vector<std::string> errors;
    } cases[] = {
        {"held by both nodes", {0, 1}, {}},
        {"held by neither",
         {},
         {"UX000: Unable to delete key(the new key) because of The specified key handle is not valid.. Please clean "
          "up the key manually."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        constexpr std::uint64_t kHandle = 262170;
        for (std::size_t node : c.holders) creation_put_key(cluster_->store(node), kHandle);
        auto key = rt_.run(session::create_persistent_key(kHandle, members_[0], std::nullopt));
        rt_.run(session::delete_new_key(session_->internal(), session_->mode(), key, "the new key", kTarget), kLongWait);
        EXPECT_FALSE(held(0, kHandle));
        EXPECT_FALSE(held(1, kHandle));
        EXPECT_EQ(lines(kTarget, spdlog::level::err), c.errors);
    }
}

}  // namespace key_creation_test
}  // namespace velmora::integration
