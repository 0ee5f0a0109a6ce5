// The choice of an HSM connection for no key, a session key, a persistent key or two keys
// over fake HSMs on known nodes, the provider gone, and the feature check.

#include "session/core/connection_choice.hpp"

#include <set>

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace connection_choice_test {

using test_support::IsError;

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using fixtures::SessionFixture;
using spdlog::level::err;
using spdlog::level::trace;
using spdlog::level::warn;
using K = provider::GetHsmConnectionErrorKind;

// Three nodes: hsm-a on node 5, hsm-b on 7, hsm-c on 9.
class ChoiceTest : public ::testing::Test {
protected:
    HsmKey persistent_on(std::vector<std::uint32_t> nodes) const {
        auto key = std::make_shared<PersistentHsmKey>();
        key->hsm_handle = handle_to_bytes(0x11);
        for (auto n : nodes) key->available_nodes.insert(n);
        return HsmKey(key);
    }
    HsmKey session_key_on(std::optional<std::weak_ptr<connection::HsmConnection>> connection) const {
        auto key = std::make_shared<EphemeralHsmKey>();
        key->hsm_handle = handle_to_bytes(0x20001);
        key->hsm_connection = std::move(connection);
        return HsmKey(key);
    }
    std::vector<std::string> displays(const HsmConnections& list) const {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c->display());
        return out;
    }
    std::string chosen_for(const HsmKey& key) {
        auto chosen = fx_.run(choose_connection_for_key(session_->internal(), key));
        return chosen ? (*chosen)->display() : std::string(chosen.error().name());
    }
    std::string chosen_for(const HsmKey& first, const HsmKey& second) {
        auto chosen = fx_.run(choose_connection(session_->internal(), first, second));
        return chosen ? (*chosen)->display() : std::string(chosen.error().name());
    }

    // The shuffle drawn ahead for the key, on the runtime's executor (no caller's loop: no
    // start is held, so nothing is noted).
    std::optional<cluster::DrawnShuffle> drawn_for(const HsmKey& key) {
        return fx_.run(draw_in_task(session_->internal(), key));
    }
    static boost::asio::awaitable<std::optional<cluster::DrawnShuffle>> draw_in_task(const BreltonSessionInternal& s,
                                                                                     HsmKey key) {
        const auto executor = co_await boost::asio::this_coro::executor;
        co_return draw_choice_for_key(s, key, executor);
    }

    // The member's state held for writing, as a reconnect holds it, so that what reads it
    // waits; nothing for an empty name.
    static std::optional<async::WriteGuard> hold(SessionFixture& fx, const std::string& member) {
        if (member.empty()) return std::nullopt;
        auto guard = fx.run(fx.member(member)->disconnect_for_reconnect());
        EXPECT_TRUE(guard) << member;
        if (!guard) return std::nullopt;
        return std::move(*guard);
    }

    SessionFixture fx_{{"hsm-a", "hsm-b", "hsm-c"}, {}, {5, 7, 9}};
    std::shared_ptr<BreltonSession> session_ = fx_.session();
};

TEST_F(ChoiceTest, JoinKeepsTheConnectionsOnTheNodesInInputOrder) {
    const HsmConnections all{fx_.member("hsm-a"), fx_.member("hsm-b"), fx_.member("hsm-c")};
    const struct {
        HsmConnections input;
        std::vector<std::uint32_t> nodes;
        std::vector<std::string> kept;
    } cases[] = {
        {all, {9, 5}, {"hsm-a:1792", "hsm-c:1792"}},
        {{all[2], all[0]}, {5, 9}, {"hsm-c:1792", "hsm-a:1792"}},
        {all, {1, 2}, {}},
        {{}, {5}, {}},
        {all, {7}, {"hsm-b:1792"}},
        {all, {5, 7}, {"hsm-a:1792", "hsm-b:1792"}},
    };
    for (const auto& c : cases) {
        NodeSet nodes;
        for (auto n : c.nodes) nodes.insert(n);
        EXPECT_EQ(displays(connections_on_nodes(c.input, nodes)), c.kept);
    }
}

TEST_F(ChoiceTest, OneKey) {
    const auto pool_b = fx_.member("hsm-b");
    // Another object for the same host and port, as a reconnected pool would hand out.
    const auto twin_of_b = connection::HsmConnection::create(nullptr, connection::HsmInfo("hsm-b", 1792), nullptr, 5s,
                                                             false, fx_.fx.backend);
    const auto outside = connection::HsmConnection::create(nullptr, connection::HsmInfo("hsm-z", 1792), nullptr, 5s,
                                                           false, fx_.fx.backend);
    std::weak_ptr<connection::HsmConnection> gone;
    {
        auto temporary = connection::HsmConnection::create(nullptr, connection::HsmInfo("hsm-b", 1792), nullptr, 5s, false);
        gone = temporary;
    }
    const struct {
        std::string name;
        HsmKey key;
        std::string chosen;  // an address, or the choice error's name
    } cases[] = {
        {"persistent on node 7", persistent_on({7}), "hsm-b:1792"},
        {"persistent on an unknown node", persistent_on({42}), "HsmDisconnected"},
        {"session key on its own connection", session_key_on(pool_b), "hsm-b:1792"},
        {"session key on another object for the same HSM", session_key_on(twin_of_b), "hsm-b:1792"},
        {"session key on an HSM outside the pool", session_key_on(outside), "HsmDisconnected"},
        {"session key without a connection", session_key_on(std::nullopt), "NoMatchingHsmFound"},
        {"session key whose connection is gone", session_key_on(gone), "ProviderDisconnected"},
    };
    for (const auto& c : cases) EXPECT_EQ(chosen_for(c.key), c.chosen) << c.name;
    EXPECT_THAT(fx_.fx.messages(kSessionLogTarget, err), ElementsAre("No Hsm Connections found"))
        << "once, for the HSM outside the pool";
}

TEST_F(ChoiceTest, PersistentChoiceLogsItsCandidates) {
    const auto key = persistent_on({42});
    fx_.fx.logs.clear();
    EXPECT_EQ(chosen_for(key), "HsmDisconnected");
    EXPECT_THAT(fx_.fx.messages(kSessionLogTarget, trace),
                Contains("Choosing between connections for key: " + (*key.persistent())->debug() + " []"));
    const auto on_b = persistent_on({7});
    fx_.fx.logs.clear();
    EXPECT_EQ(chosen_for(on_b), "hsm-b:1792");
    const auto b = fx_.member("hsm-b");
    EXPECT_THAT(fx_.fx.messages(kSessionLogTarget, trace),
                Contains("Chosen connection for key: " + (*on_b.persistent())->debug() + " is " + b->debug()));
}

// A lookup that meets a member whose transitions a clean-up holds off does not wait for it:
// the member reads the Disconnected it was left in, and the choice takes the provider once,
// as every other does.
TEST_F(ChoiceTest, AChoiceWithAMemberHeldChoosesWithoutWaitingForIt) {
    const struct {
        std::string name;
        std::string held;  // empty: none
        std::vector<std::uint32_t> nodes;
        std::string chosen;
    } cases[] = {
        {"nothing held", "", {7}, "hsm-b:1792"},
        {"another member held", "hsm-a", {7}, "hsm-b:1792"},
        {"the key's only member held, left disconnected", "hsm-b", {7}, "HsmDisconnected"},
        {"one of the key's members held", "hsm-b", {5, 7}, "hsm-a:1792"},
    };
    for (const auto& c : cases) {
        SessionFixture fx{{"hsm-a", "hsm-b", "hsm-c"}, {}, {5, 7, 9}};
        const auto session = fx.session();
        const auto key = persistent_on(c.nodes);
        std::optional<async::WriteGuard> held = hold(fx, c.held);
        fx.fx.logs.clear();
        auto choice = connection::testing::start(fx.fx.rt, choose_connection_for_key(session->internal(), key));
        ASSERT_EQ(choice.wait_for(60s), std::future_status::ready) << c.name << ": does not wait for the member";
        held.reset();
        const auto chosen = choice.get();
        EXPECT_EQ(chosen ? (*chosen)->display() : std::string(chosen.error().name()), c.chosen) << c.name;
        EXPECT_EQ(fx.fx.count(kSessionLogTarget, trace, "Retrieved provider connection"), 2u)
            << c.name << ": the candidates' lookup and the balancer's";
    }
}

// The request driver's choice: a persistent key's is made without waiting for a member a
// clean-up holds (it reads Disconnected), and every choice writes the same lines each time;
// a session key's waits for its own connection's slot only.
TEST_F(ChoiceTest, AChoiceIsMadeWithoutWaitingWhereEverythingIsPublished) {
    const struct {
        std::string name;
        std::string held;                  // empty: none
        std::vector<std::uint32_t> nodes;  // empty: a session key on hsm-b
        bool at_once;
        std::string chosen;
    } cases[] = {
        {"persistent, nothing held", "", {7}, true, "hsm-b:1792"},
        {"persistent on an unknown node", "", {42}, true, "HsmDisconnected"},
        {"persistent, another member held", "hsm-a", {7}, true, "hsm-b:1792"},
        {"persistent, one of its members held", "hsm-b", {5, 7}, true, "hsm-a:1792"},
        {"session key", "", {}, false, "hsm-b:1792"},
    };
    for (const auto& c : cases) {
        SessionFixture fx{{"hsm-a", "hsm-b", "hsm-c"}, {}, {5, 7, 9}};
        const auto session = fx.session();
        const auto key = c.nodes.empty() ? session_key_on(fx.member("hsm-b")) : persistent_on(c.nodes);
        std::optional<async::WriteGuard> held = hold(fx, c.held);
        fx.fx.logs.clear();
        auto choice = connection::testing::start(fx.fx.rt, choose_connection_for_key(session->internal(), key));
        if (c.at_once) {
            ASSERT_EQ(choice.wait_for(60s), std::future_status::ready) << c.name << ": does not wait for the member";
        }
        if (held) held->unlock();
        const auto chosen = choice.get();
        EXPECT_EQ(chosen ? (*chosen)->display() : std::string(chosen.error().name()), c.chosen) << c.name;
        const auto lines = fx.fx.messages(kSessionLogTarget, trace);
        held.reset();
        if (c.nodes.empty()) continue;
        // The same choice made again writes the same lines.
        fx.fx.logs.clear();
        (void)fx.run(choose_connection_for_key(session->internal(), key));
        EXPECT_EQ(fx.fx.messages(kSessionLogTarget, trace), lines) << c.name;
    }
}

// A shuffle drawn ahead for a key covers its candidates as the choice finds them, and the
// choice it is handed to takes the connection it predicts (all weights tie here); where the
// candidates are not known at once, or the key has no choice among them, none is drawn.
TEST_F(ChoiceTest, AShuffleDrawnAheadPredictsTheKeysChoice) {
    const auto key = persistent_on({5, 7, 9});
    // In the pool's order, as the choice finds them.
    const auto all = fx_.run(get_connected_hsm_connections(session_->internal(), **key.persistent()));
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 3U);
    std::set<std::size_t> predicted;
    for (int draw = 0; draw < 30; ++draw) {
        fx_.fx.logs.clear();
        const auto drawn = drawn_for(key);
        ASSERT_TRUE(drawn.has_value());
        EXPECT_TRUE(fx_.fx.messages(kSessionLogTarget, trace).empty()) << "the draw logs nothing";
        ASSERT_TRUE(drawn->drawn_for(*all));
        const auto winner = drawn->tie_winner();
        ASSERT_LT(winner, all->size());
        predicted.insert(winner);
        auto chosen = fx_.run(choose_connection_for_key(session_->internal(), key, &*drawn));
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, (*all)[winner]);
    }
    EXPECT_EQ(predicted.size(), 3U) << "each candidate predicted in 30 fair draws (missing one: ~1e-5)";

    const struct {
        std::string name;
        HsmKey key;
    } none[] = {
        {"a session key has its own connection", session_key_on(fx_.member("hsm-b"))},
        {"no candidate on the key's nodes", persistent_on({42})},
    };
    for (const auto& c : none) EXPECT_FALSE(drawn_for(c.key).has_value()) << c.name;
    session_->internal().provider_connection.reset();
    EXPECT_FALSE(drawn_for(key).has_value()) << "the provider gone";
}

// The draw's candidates are the choice's: the usable members on the key's nodes, in the
// pool's order; a member a clean-up holds reads Disconnected.
TEST_F(ChoiceTest, AShuffleDrawnAheadCoversTheUsableMembersOnTheKeysNodes) {
    const struct {
        std::string name;
        std::vector<std::uint32_t> nodes;
        std::string down;  // disconnected; empty: none
        std::string held;  // its state held by a transition; empty: none
        std::size_t candidates;  // 0: none drawn
    } cases[] = {
        {"every member", {5, 7, 9}, "", "", 3},
        {"the key's nodes only", {9, 5}, "", "", 2},
        {"usable members only", {5, 7, 9}, "hsm-b", "", 2},
        {"its only member down", {7}, "hsm-b", "", 0},
        {"a member held", {5, 9}, "", "hsm-b", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx{{"hsm-a", "hsm-b", "hsm-c"}, {}, {5, 7, 9}};
        const auto session = fx.session();
        const auto key = persistent_on(c.nodes);
        if (!c.down.empty()) fx.run(fx.member(c.down)->disconnect());
        const auto all = fx.run(get_connected_hsm_connections(session->internal(), **key.persistent()));
        ASSERT_TRUE(all.has_value());
        std::optional<async::WriteGuard> held = hold(fx, c.held);
        const auto drawn = fx.run(draw_in_task(session->internal(), key));
        held.reset();
        ASSERT_EQ(drawn.has_value(), c.candidates != 0);
        if (!drawn) continue;
        ASSERT_EQ(all->size(), c.candidates);
        EXPECT_TRUE(drawn->drawn_for(*all));
        auto chosen = fx.run(choose_connection_for_key(session->internal(), key, &*drawn));
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, (*all)[drawn->tie_winner()]);
    }
}

TEST_F(ChoiceTest, TwoKeys) {
    const auto pool_a = fx_.member("hsm-a");
    const struct {
        std::string name;
        HsmKey first;
        HsmKey second;
        std::string chosen;
    } cases[] = {
        {"persistent keys sharing node 7", persistent_on({5, 7}), persistent_on({7, 9}), "hsm-b:1792"},
        {"persistent keys on disjoint nodes", persistent_on({5}), persistent_on({7, 9}), "NoMatchingHsmFound"},
        {"session key and a persistent key on its node", session_key_on(pool_a), persistent_on({5, 9}), "hsm-a:1792"},
        {"session key and a persistent key elsewhere", persistent_on({7}), session_key_on(pool_a), "NoMatchingHsmFound"},
        {"session key without a connection first", session_key_on(std::nullopt), persistent_on({5}),
         "NoMatchingHsmFound"},
    };
    for (const auto& c : cases) {
        fx_.fx.logs.clear();
        EXPECT_EQ(chosen_for(c.first, c.second), c.chosen) << c.name;
        if (c.chosen == "NoMatchingHsmFound") {
            EXPECT_EQ(fx_.fx.count(kSessionLogTarget, trace, "Chosen connection: "), 0u) << c.name;
        } else {
            EXPECT_THAT(fx_.fx.messages(kSessionLogTarget, trace),
                        Contains("Chosen connection: " + fx_.member(c.chosen.substr(0, 5))->debug()))
                << c.name;
        }
    }
}

TEST_F(ChoiceTest, TheProviderGone) {
    const auto pool_a = fx_.member("hsm-a");
    session_->internal().provider_connection.reset();
    const auto& s = session_->internal();
    EXPECT_THAT(get_provider_connection(s), IsError(K::ProviderDisconnected));
    EXPECT_THAT(fx_.run(fetch_hsm_connections(s)), IsError(K::ProviderDisconnected));
    EXPECT_THAT(fx_.run(get_available_hsm_connections(s)), IsError(K::ProviderDisconnected));
    EXPECT_EQ(chosen_for(persistent_on({5})), "ProviderDisconnected");
    EXPECT_EQ(chosen_for(session_key_on(pool_a)), "ProviderDisconnected");
    EXPECT_EQ(chosen_for(persistent_on({5}), persistent_on({5})), "ProviderDisconnected");
    EXPECT_EQ(chosen_for(session_key_on(std::nullopt)), "NoMatchingHsmFound") << "the key's own check comes first";
    auto feature = check_server_feature<session::EcdsaVerifyError>(s, cluster::Feature{0}, "Ecdsa verify on the HSM");
    ASSERT_FALSE(feature.has_value());
    EXPECT_EQ(feature.error().debug(), "Device(Disconnected)");
}

TEST_F(ChoiceTest, NoUsableConnection) {
    for (const auto* host : {"hsm-a", "hsm-b", "hsm-c"}) fx_.run(fx_.member(host)->disconnect());
    EXPECT_TRUE(fx_.run(fetch_hsm_connections(session_->internal()))->empty());
    EXPECT_THAT(fx_.run(get_available_hsm_connections(session_->internal())), IsError(K::HsmDisconnected));
}

TEST_F(ChoiceTest, ServerFeatures) {
    // The fake HSMs answer no feature query, so the cluster allows the fallback set.
    const struct {
        std::uint8_t feature;
        bool allowed;
    } cases[] = {{0, true}, {11, true}, {6, false}};
    for (const auto& c : cases) {
        auto checked = check_server_feature<session::EcdsaVerifyError>(
            session_->internal(), static_cast<cluster::Feature>(c.feature), "Ecdsa verify on the HSM");
        EXPECT_EQ(checked.has_value(), c.allowed) << int(c.feature);
        if (!c.allowed) {
            EXPECT_EQ(checked.error().display(), "The following operation is not implemented: Ecdsa verify on the HSM.");
        }
    }
}

}  // namespace connection_choice_test
}  // namespace velmora::session
