// Key availability against three simulated HSMs: what a refresh asks and records, when the
// caller waits for it, how concurrent callers share one, how a key lost on one HSM leaves
// that HSM out of the operations after the one that found it missing, and how a key
// refused to the user on one HSM keeps that HSM.

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/join.hpp"
#include "session/availability/find_key_by_hsm_handle.hpp"
#include "session/availability/key_availability.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/keys/get_attributes.hpp"
#include "sim/handler_wire.hpp"
#include "sim/object_store.hpp"
#include "sim_session_fixture.hpp"
#include "support/wait.hpp"

namespace velmora::integration {
namespace key_availability_test {

using session::HsmKey;
using session::KeyAvailability;
using session::PersistentHsmKey;
using spdlog::level::debug;
using spdlog::level::info;

class KeyAvailabilityTest : public sim::testing::SimSessionSuite {
protected:
    // `nodes` nodes; the same AES key under one handle in the stores of `holders`.
    void start(std::size_t nodes, std::vector<std::size_t> holders) {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = nodes}));
        auto h = cluster_->store(0).generate_secret(sim::kKeyTypeAes, 16, {});
        ASSERT_TRUE(h.has_value());
        handle_ = *h;
        ASSERT_TRUE(cluster_->copy_to_every_node(0, handle_));
        for (std::size_t i = 0; i < nodes; ++i) {
            if (std::find(holders.begin(), holders.end(), i) == holders.end()) cluster_->store(i).destroy(handle_);
        }
    }
    std::shared_ptr<PersistentHsmKey> key_recorded_on(std::vector<std::uint32_t> nodes) const {
        auto key = std::make_shared<PersistentHsmKey>();
        key->hsm_handle = session::handle_to_bytes(handle_);
        for (auto n : nodes) key->available_nodes.insert(n);
        return key;
    }
    auto update(const HsmKey& key) { return rt_.run(session::update_key_availability(session_->internal(), key)); }
    std::vector<std::size_t> find_requests() const {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < cluster_->size(); ++i) out.push_back(cluster_->find(i).requests());
        return out;
    }
    // Waits until the provider holds no running refresh (a refresh's last sign is its
    // end line).
    bool refreshes_ended() {
        auto& refreshes = provider_->availability_refreshes();
        return logs_.wait_until([&] { return refreshes.size() == 0; });
    }

    std::uint64_t handle_ = 0;
};

TEST_F(KeyAvailabilityTest, ASessionKeyIsEnoughAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start(3, {0, 1, 2}));
    auto key = std::make_shared<session::EphemeralHsmKey>();
    key->hsm_handle = session::handle_to_bytes(0x20001);
    auto r = update(HsmKey(key));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->enough);
    EXPECT_EQ(r->handle, 0x20001u);
    EXPECT_EQ(provider_->availability_refreshes().size(), 0u);
    EXPECT_EQ(find_requests(), (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(logs_.count(info, "0x20001"), 0u);
}

TEST_F(KeyAvailabilityTest, AFreshKeyWaitsForOneQuestionPerHsm) {
    ASSERT_NO_FATAL_FAILURE(start(3, {0, 1, 2}));
    auto key = key_recorded_on({});
    auto r = update(HsmKey(key));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->enough);
    EXPECT_EQ(key->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(find_requests(), (std::vector<std::size_t>{1, 1, 1}));
    EXPECT_TRUE(logs_.contains(info, fmt::format("Need to update available nodes on key {}", handle_)));
    EXPECT_FALSE(logs_.contains(info, "availability information from all nodes"));
}

TEST_F(KeyAvailabilityTest, AKeyRecordedOnTwoGoesOnWhileTheThirdIsAsked) {
    ASSERT_NO_FATAL_FAILURE(start(3, {0, 1}));
    auto key = key_recorded_on({1, 2});
    auto r = update(HsmKey(key));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->enough);
    ASSERT_TRUE(logs_.wait_for(debug, fmt::format("Key {} not found in ", handle_)));
    ASSERT_TRUE(refreshes_ended());
    EXPECT_EQ(find_requests(), (std::vector<std::size_t>{0, 0, 1})) << "recorded nodes are not asked";
    EXPECT_EQ(key->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_FALSE(logs_.contains(info, "Need to update"));
}

// A key recorded on every connected node still starts its background refresh; it asks
// no HSM, since every node it would ask is recorded.
TEST_F(KeyAvailabilityTest, AKeyRecordedOnEveryNodeStillStartsARefreshThatAsksNoHsm) {
    ASSERT_NO_FATAL_FAILURE(start(3, {0, 1, 2}));
    auto key = key_recorded_on({1, 2, 3});
    auto r = update(HsmKey(key));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->enough);
    EXPECT_TRUE(logs_.wait_for(spdlog::level::trace, fmt::format("Availability refresh of key {} ended", handle_)));
    ASSERT_TRUE(refreshes_ended());
    EXPECT_EQ(find_requests(), (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(key->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_FALSE(logs_.contains(info, "Need to update"));
}

TEST_F(KeyAvailabilityTest, ANodeThatLacksTheKeyLeavesTheRecord) {
    ASSERT_NO_FATAL_FAILURE(start(3, {0, 1}));
    // Recorded on node 1 only: the caller waits, nodes 2 and 3 are asked, 3 lacks it.
    auto key = key_recorded_on({1});
    auto r = update(HsmKey(key));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->enough);
    EXPECT_EQ(key->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(logs_.contains(info, fmt::format("Updating Key {} availability information from all nodes", handle_)));
    EXPECT_TRUE(logs_.contains(info, fmt::format("Key {}, Availability: {{1: (), 2: ()}}", handle_)));
    EXPECT_EQ(find_requests(), (std::vector<std::size_t>{0, 1, 1}));
}

// A node that refuses the key to this user (access denied) holds it: the refresh that
// hears the refusal takes it out of no record, not even one that records the node by the
// time the refresh ends (as an operation answered there meanwhile would record it).
TEST_F(KeyAvailabilityTest, ANodeRefusingTheKeyToThisUserStaysInTheRecord) {
    ASSERT_NO_FATAL_FAILURE(start(3, {0, 1, 2}));
    constexpr std::uint16_t kFindByHandle = 0xBF;
    cluster_->refusals(2).refuse({.msg_type = sim::handler_wire::kMsgLibrary, .opcode = kFindByHandle, .status = 198});
    cluster_->hsm(0).hold_answers(sim::handler_wire::kMsgLibrary, kFindByHandle);
    auto key = key_recorded_on({});
    auto updated = boost::asio::co_spawn(rt_.executor(), session::update_key_availability(session_->internal(), HsmKey(key)),
                                         boost::asio::use_future);
    ASSERT_TRUE(cluster_->hsm(2).wait_until([&] { return cluster_->refusals(2).refused() == 1; }));
    ASSERT_TRUE(cluster_->hsm(0).wait_until([&] { return cluster_->hsm(0).held_answers() == 1; }));
    key->available_nodes.insert(3);
    cluster_->hsm(0).release_held_answers();

    const auto r = test_support::wait_get(updated);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->enough);
    EXPECT_EQ(key->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, fmt::format("Unable to fetch key {} availability data from ", handle_)));
    EXPECT_FALSE(logs_.contains(debug, fmt::format("Key {} not found in ", handle_)));
}

// A refresh that took a node from the record keeps it out once an operation has heard
// from that node that the key is gone: the record's old word does not overwrite the
// node's newer answer.
TEST_F(KeyAvailabilityTest, ANodeDroppedDuringARefreshStaysOut) {
    ASSERT_NO_FATAL_FAILURE(start(3, {0, 1, 2}));
    // The refresh takes the nodes in the pool's order, which follows how the connections
    // came up: the recorded node is the first, so its word is taken before the last one is
    // asked (and held).
    std::vector<std::uint32_t> order;
    for (const auto& member : provider_->connection_pool()->get_usable_connections()) {
        const auto node = member->read_node_id();
        ASSERT_TRUE(node.has_value());
        order.push_back(*node);
    }
    ASSERT_EQ(order.size(), 3u);
    const std::uint32_t recorded = order.front();
    auto& held = cluster_->hsm(order.back() - 1);
    constexpr std::uint16_t kFindByHandle = 0xBF;
    held.hold_answers(sim::handler_wire::kMsgLibrary, kFindByHandle);
    // Recorded on one node only: the caller waits while the other two are asked.
    auto key = key_recorded_on({recorded});
    auto updated = boost::asio::co_spawn(rt_.executor(), session::update_key_availability(session_->internal(), HsmKey(key)),
                                         boost::asio::use_future);
    ASSERT_TRUE(held.wait_until([&] { return held.held_answers() == 1; }));
    key->available_nodes.erase(recorded);  // as the request driver does when that node says the key is absent
    held.release_held_answers();

    const auto r = test_support::wait_get(updated);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->enough);
    std::vector<std::uint32_t> others;
    for (std::uint32_t node = 1; node <= 3; ++node) {
        if (node != recorded) others.push_back(node);
    }
    EXPECT_EQ(key->available_nodes.snapshot(), others);
}

TEST_F(KeyAvailabilityTest, OneHsmIsNeverEnough) {
    ASSERT_NO_FATAL_FAILURE(start(1, {0}));
    auto key = key_recorded_on({});
    auto gate = rt_.run(session::require_key_available<session::GetAttributeError>(session_->internal(), HsmKey(key)));
    ASSERT_FALSE(gate.has_value());
    EXPECT_EQ(gate.error().display(),
              fmt::format("Key {} does not meet the availability requirements - The key must be available on at least "
                          "2 HSMs before being used.",
                          handle_));
    EXPECT_EQ(key->available_nodes.snapshot(), (std::vector<std::uint32_t>{1}));
}

TEST_F(KeyAvailabilityTest, ConcurrentCallersShareOneRefresh) {
    ASSERT_NO_FATAL_FAILURE(start(3, {0, 1, 2}));
    constexpr std::size_t kCallers = 20;
    std::vector<std::shared_ptr<PersistentHsmKey>> keys;
    std::vector<HsmKey> objects;  // the calls refer to them until they end
    objects.reserve(kCallers);
    std::vector<boost::asio::awaitable<std::expected<KeyAvailability, provider::GetHsmConnectionError>>> calls;
    for (std::size_t i = 0; i < kCallers; ++i) {
        keys.push_back(key_recorded_on({}));
        objects.emplace_back(keys.back());
        calls.push_back(session::update_key_availability(session_->internal(), objects.back()));
    }
    const auto results = rt_.run(async::join_all(std::move(calls)));
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(r->enough);
    }
    for (const auto& key : keys) EXPECT_EQ(key->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_TRUE(refreshes_ended());
    // A caller that comes after a refresh ended starts the next one, so on a slow machine
    // an HSM may be asked more than once; never once per caller.
    for (auto n : find_requests()) {
        EXPECT_GE(n, 1u);
        EXPECT_LT(n, kCallers) << "callers share refreshes";
    }
}

TEST_F(KeyAvailabilityTest, AKeyLostOnOneHsmLeavesItOutOfLaterOperations) {
    ASSERT_NO_FATAL_FAILURE(start(3, {0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(wait_for_first_keep_alives());  // the count below is of every request
    for (std::size_t i = 0; i < 3; ++i) {
        auto sh = members_[i]->get_session_handle();
        ASSERT_TRUE(sh.has_value());
        auto found = rt_.run(session::find_key_by_hsm_handle(members_[i], *sh, handle_));
        ASSERT_TRUE(found.has_value() && found->has_value()) << "node " << i;
    }
    auto key = key_recorded_on({1, 2, 3});
    constexpr std::size_t kLost = 1;  // node id 2
    ASSERT_TRUE(cluster_->store(kLost).destroy(handle_));
    // Reads one at a time until the node that lost the key has answered one (missing it 64
    // times running: below 1e-11). Key operations to that node are its requests other than
    // the refreshes' questions.
    const auto operations_on_lost = [&] {
        return cluster_->hsm(kLost).requests_received() - cluster_->find(kLost).requests();
    };
    bool dropped = false;
    for (int i = 0; i < 64 && !dropped; ++i) {
        auto read = rt_.run(session::get_single_attribute(session_->internal(), HsmKey(key), core::AttributeTag::KeyType));
        dropped = !key->available_nodes.contains(2);
        // The read that reached the node without the key goes on to a holder.
        ASSERT_TRUE(read.has_value()) << read.error().display();
    }
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(logs_.contains(info, fmt::format("Key {} is not on ", handle_)));
    ASSERT_TRUE(refreshes_ended());
    const std::size_t after_drop = operations_on_lost();
    for (int i = 0; i < 8; ++i) {
        auto read = rt_.run(session::get_single_attribute(session_->internal(), HsmKey(key), core::AttributeTag::KeyType));
        ASSERT_TRUE(read.has_value()) << read.error().display();
        ASSERT_TRUE(refreshes_ended());
    }
    EXPECT_EQ(operations_on_lost(), after_drop) << "the node that lost the key gets no later operation";
    EXPECT_EQ(key->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 3}));
}

}  // namespace key_availability_test
}  // namespace velmora::integration
