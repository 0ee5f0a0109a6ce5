// The choice among candidate connections: who takes part, how ties are broken, and the
// expiry of old timestamps that every choice performs.

#include "cluster/load_balancer.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/tests/balancer_fixtures.hpp"

namespace velmora::cluster {
namespace load_balancer_test {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Candidates = std::vector<std::shared_ptr<HsmConnection>>;

class LoadBalancerTest : public ::testing::Test, public CandidatesFixture {
public:
    std::shared_ptr<HsmConnection> choose(Candidates candidates) { return balancer.choose(std::move(candidates)); }
    // How often each host wins over `draws` choices.
    std::map<std::string, int> tally(const Candidates& candidates, int draws) {
        std::map<std::string, int> wins;
        for (int i = 0; i < draws; ++i) {
            auto chosen = choose(candidates);
            ++wins[chosen ? chosen->hsm_info().ip() : "none"];
        }
        return wins;
    }
    // A choice given a shuffle.
    std::shared_ptr<HsmConnection> choose_now(LoadBalancer& b, Candidates candidates, const DrawnShuffle* drawn) {
        return b.choose(std::move(candidates), drawn);
    }
    std::vector<std::string> debug_lines() const { return messages(kLoadBalancerLogTarget, spdlog::level::debug); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    DefaultLoadBalancer balancer{clock, seeded_random_index(20240611)};
};

TEST_F(LoadBalancerTest, EmptyListChoosesNothing) {
    EXPECT_EQ(choose({}), nullptr);
    EXPECT_THAT(debug_lines(), ElementsAre("No connections to choose from during balancing"));
    EXPECT_THAT(messages(kLoadBalancerLogTarget, spdlog::level::trace), IsEmpty());
}

TEST_F(LoadBalancerTest, WhoCanBeChosen) {
    using enum Condition;
    struct Case {
        const char* name;
        std::vector<Condition> candidates;
        std::optional<std::size_t> winner;  // index into candidates
    };
    const Case cases[] = {
        {"single ready", {Ready}, 0},
        {"single failed authentication, weight 0", {FailedAuthentication}, 0},
        {"single with dead dispatchers, weight 0", {DeadDispatchers}, 0},
        {"all disconnected", {Disconnected, Disconnected}, std::nullopt},
        {"disconnected drops out, weight 0 stays", {Disconnected, FailedAuthentication}, 1},
        {"any positive weight beats weight 0", {FailedAuthentication, DeadDispatchers, Ready, Disconnected}, 2},
        {"a dropout ahead leaves each the health of its own", {Disconnected, Ready, FailedAuthentication}, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Candidates candidates;
        for (const auto condition : c.candidates) candidates.push_back(make(fmt::format("10.1.0.{}", ++n), condition));
        logs.clear();
        for (int draw = 0; draw < 20; ++draw) {
            EXPECT_EQ(choose(candidates), c.winner ? candidates[*c.winner] : nullptr);
        }
        const auto expected = c.winner ? "Best connection: " + candidates[*c.winner]->display()
                                       : std::string("Best connection: none selected");
        EXPECT_THAT(debug_lines(), ::testing::Each(expected));
    }
}

TEST_F(LoadBalancerTest, EachCandidatesOwnMetricsDecide) {
    struct Case {
        const char* name;
        std::uint64_t pending[2];
        int errors[2];
        std::size_t winner;
        const char* total_line;
    };
    const Case cases[] = {
        {"fewer requests in flight", {3, 0}, {0, 0}, 1, "Total pending requests: 3"},
        {"fewer recent errors", {0, 0}, {0, 2}, 0, "Total pending requests: 0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Candidates candidates;
        for (int i = 0; i < 2; ++i) {
            candidates.push_back(make(fmt::format("10.2.0.{}", ++n), Condition::Ready));
            record(candidates.back(), 1, c.errors[i]);
            metrics(candidates.back())->pending_request_count() = c.pending[i];
        }
        logs.clear();
        for (int draw = 0; draw < 10; ++draw) EXPECT_EQ(choose(candidates), candidates[c.winner]);
        EXPECT_TRUE(logs.contains(spdlog::level::trace, c.total_line));
    }
}

TEST_F(LoadBalancerTest, LogsEachWeightUnderTheConnectionsDebugForm) {
    auto busy = make("10.3.0.1", Condition::Ready);
    auto idle = make("10.3.0.2", Condition::Ready);
    metrics(busy)->pending_request_count() = 4;
    ASSERT_EQ(choose({busy, idle}), idle);
    const auto traces = messages(kLoadBalancerLogTarget, spdlog::level::trace);
    for (const char* line : {R"(Connection HsmConnection { hsm_info: HSM { IP: "10.3.0.1", Port: 1792 } } has weight 100)",
                             R"(Connection HsmConnection { hsm_info: HSM { IP: "10.3.0.2", Port: 1792 } } has weight 200)"}) {
        EXPECT_THAT(traces, ::testing::Contains(line));
    }
}

// A choice is made without a frame, also when it meets a candidate whose transitions a
// clean-up holds off: every line once, and that candidate, left disconnected, drops out.
TEST_F(LoadBalancerTest, AChoiceThatMeetsAHeldCandidateDropsIt) {
    const struct {
        const char* name;
        bool hold_idle;
        const char* winner;
        std::size_t weighed;
    } cases[] = {
        {"every candidate answers at once", false, "10.4.0.2:1792", 2},
        {"the idle one held, then left disconnected", true, "10.4.0.1:1792", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto busy = make("10.4.0.1", Condition::Ready);
        auto idle = make("10.4.0.2", Condition::Ready);
        metrics(busy)->pending_request_count() = 4;
        logs.clear();
        std::optional<async::WriteGuard> held;
        if (c.hold_idle) {
            auto guard = rt.run(idle->disconnect_for_reconnect());
            ASSERT_TRUE(guard);
            held.emplace(std::move(*guard));
        }
        std::shared_ptr<HsmConnection> chosen = balancer.choose({busy, idle});
        if (held) held->unlock();
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->display(), c.winner);
        const auto traces = messages(kLoadBalancerLogTarget, spdlog::level::trace);
        EXPECT_EQ(std::count_if(traces.begin(), traces.end(),
                                [](const std::string& l) { return l.starts_with("Total pending requests: "); }),
                  1);
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(traces.begin(), traces.end(),
                                                         [](const std::string& l) { return l.ends_with("has weight 200") ||
                                                                                           l.ends_with("has weight 100"); })),
                  c.weighed);
        EXPECT_THAT(debug_lines(), ElementsAre(std::string("Best connection: ") + c.winner));
    }
}

// A candidate handed over with the metrics that the look which found it usable read is
// weighed from them as usable, with no look of its own at its state: a clean-up that holds
// it since does not drop it. One handed over without them reads its own.
TEST_F(LoadBalancerTest, CandidatesReadWithTheirMetricsAreWeighedWithoutAnotherLook) {
    const struct {
        const char* name;
        bool idle_read;  // the idle one comes with its metrics; the busy one always does
        bool hold_idle;
        const char* winner;
    } cases[] = {
        {"both read, none held", true, false, "10.4.2.2:1792"},
        {"the idle one read, then held", true, true, "10.4.2.2:1792"},
        {"the idle one unread and held, then left disconnected", false, true, "10.4.2.1:1792"},
        {"the idle one unread, none held", false, false, "10.4.2.2:1792"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto busy = make("10.4.2.1", Condition::Ready);
        auto idle = make("10.4.2.2", Condition::Ready);
        metrics(busy)->pending_request_count() = 4;
        ReadCandidates candidates{{busy, metrics(busy)}, {idle, c.idle_read ? metrics(idle) : nullptr}};
        logs.clear();
        std::optional<async::WriteGuard> held;
        if (c.hold_idle) {
            auto guard = rt.run(idle->disconnect_for_reconnect());
            ASSERT_TRUE(guard);
            held.emplace(std::move(*guard));
        }
        auto chosen = balancer.choose(candidates, nullptr);
        if (held) held->unlock();
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->display(), c.winner);
        EXPECT_THAT(debug_lines(), ElementsAre(std::string("Best connection: ") + c.winner));
        EXPECT_TRUE(logs.contains(spdlog::level::trace, "Total pending requests: 4"));
    }
}

// A choice that meets a held candidate takes the shuffle it was given as that shuffle was
// when it started, whatever the caller does with it afterwards.
TEST_F(LoadBalancerTest, AChoiceWithAHeldCandidateTakesTheShuffleItWasGiven) {
    auto first = make("10.4.1.1", Condition::Ready);
    auto second = make("10.4.1.2", Condition::Ready);
    auto held = make("10.4.1.3", Condition::Ready);
    // The balancer's own draws leave the first candidate last; the given one the second.
    DefaultLoadBalancer scripted{clock, [](std::size_t) { return std::size_t{0}; }};
    auto drawn = std::make_unique<DrawnShuffle>();
    drawn->candidates = {first.get(), second.get()};
    drawn->draws = {1};
    auto guard = rt.run(held->disconnect_for_reconnect());
    ASSERT_TRUE(guard);
    auto chosen = scripted.choose({first, second, held}, drawn.get());
    drawn->draws = {0};
    drawn.reset();
    guard->unlock();
    EXPECT_EQ(chosen, second) << "the held one left disconnected, the rest as drawn";
}

TEST_F(LoadBalancerTest, TiesAreBrokenEvenly) {
    struct Case {
        const char* name;
        std::vector<Condition> candidates;
        int draws;
        std::vector<std::string> tied;  // hosts expected about equally often; the others never
    };
    const Case cases[] = {
        {"three ready and one of weight 0",
         {Condition::Ready, Condition::Ready, Condition::FailedAuthentication, Condition::Ready},
         3000,
         {"10.4.0.1", "10.4.0.2", "10.4.0.4"}},
        {"everyone at weight 0", {Condition::FailedAuthentication, Condition::DeadDispatchers}, 2000,
         {"10.4.0.5", "10.4.0.6"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Candidates candidates;
        for (const auto condition : c.candidates) candidates.push_back(make(fmt::format("10.4.0.{}", ++n), condition));
        const auto wins = tally(candidates, c.draws);
        const int fair = c.draws / static_cast<int>(c.tied.size());
        int tied_wins = 0;
        for (const auto& host : c.tied) {
            const int got = wins.contains(host) ? wins.at(host) : 0;
            EXPECT_NEAR(got, fair, fair / 10) << host;
            tied_wins += got;
        }
        EXPECT_EQ(tied_wins, c.draws);
    }
}

// Scripted draws pin the whole choice: the candidates that drop out leave the shuffle
// (its bounds), and each weight follows its connection through the swaps.
TEST_F(LoadBalancerTest, ScriptedShufflePicksTheLastHeaviest) {
    using enum Condition;
    // Hosts .1 to .5; .2 drops out and .4 weighs 0, so the shuffle runs over .1 .3 .4 .5.
    const std::vector<Condition> conditions{Ready, Disconnected, Ready, FailedAuthentication, Ready};
    struct Case {
        std::vector<std::size_t> draws;
        const char* winner;
    };
    const Case cases[] = {
        {{3, 0, 1}, "10.6.0.5"},  // only the middle swap: .4 .3 .1 .5
        {{2, 2, 1}, "10.6.0.5"},  // .4 ends last: .1 .3 .5 .4
        {{2, 0, 0}, "10.6.0.1"},  // .3 .5 .1 .4
        {{0, 1, 0}, "10.6.0.1"},  // .4 .5 .3 .1
        {{1, 2, 0}, "10.6.0.3"},  // .5 .1 .4 .3
    };
    Candidates candidates;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        candidates.push_back(make(fmt::format("10.6.0.{}", i + 1), conditions[i]));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.winner);
        struct Script {
            std::vector<std::size_t> draws;
            std::vector<std::size_t> bounds;
        };
        auto script = std::make_shared<Script>(Script{c.draws, {}});
        DefaultLoadBalancer scripted{clock, [script](std::size_t bound) {
                                         script->bounds.push_back(bound);
                                         const auto j = script->draws.at(script->bounds.size() - 1);
                                         return j;
                                     }};
        const auto chosen = scripted.choose(candidates);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->hsm_info().ip(), c.winner);
        EXPECT_THAT(script->bounds, ElementsAre(4, 3, 2));
    }
}

// A shuffle drawn ahead breaks the ties of the choice it was drawn for, and of no other:
// the weights still decide first, and a list that changed since (other connections, another
// order, one candidate unreachable now) draws afresh.
TEST_F(LoadBalancerTest, AShuffleDrawnAheadBreaksTiesOnlyForItsOwnCandidates) {
    using enum Condition;
    // .1 .2 .4 ready and tied, .3 of weight 0, .5 disconnected.
    Candidates hosts;
    for (const auto condition : {Ready, Ready, FailedAuthentication, Ready, Disconnected}) {
        hosts.push_back(make(fmt::format("10.7.0.{}", hosts.size() + 1), condition));
    }
    const auto list = [&](std::initializer_list<std::size_t> picks) {
        Candidates out;
        for (const auto i : picks) out.push_back(hosts[i]);
        return out;
    };
    struct Case {
        const char* name;
        Candidates drawn_for;
        std::vector<std::size_t> draws;
        Candidates chosen_from;
        const char* winner;
        std::vector<std::size_t> fresh_bounds;  // the bounds the balancer draws itself
    };
    // The balancer's own draws always leave the first candidate last: 0 for every bound.
    const Case cases[] = {
        {"same list: the drawn shuffle decides", list({0, 1, 3}), {1, 1}, list({0, 1, 3}), "10.7.0.2", {}},
        {"same list, another draw", list({0, 1, 3}), {2, 0}, list({0, 1, 3}), "10.7.0.4", {}},
        {"the heaviest still wins", list({0, 2}), {1}, list({0, 2}), "10.7.0.1", {}},
        {"another order draws afresh", list({1, 0, 3}), {2, 0}, list({0, 1, 3}), "10.7.0.1", {3, 2}},
        {"another count draws afresh", list({0, 1}), {1}, list({0, 1, 3}), "10.7.0.1", {3, 2}},
        {"a candidate unreachable now draws afresh", list({0, 1, 4}), {1, 0}, list({0, 1, 4}), "10.7.0.1", {2}},
        {"unreachable ones left out when drawn: taken", list({0, 1}), {1}, list({0, 1, 4}), "10.7.0.2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bounds = std::make_shared<std::vector<std::size_t>>();
        DefaultLoadBalancer scripted{clock, [bounds](std::size_t bound) {
                                         bounds->push_back(bound);
                                         return std::size_t{0};
                                     }};
        DrawnShuffle drawn;
        for (const auto& h : c.drawn_for) drawn.candidates.push_back(h.get());
        drawn.draws.assign(c.draws.begin(), c.draws.end());
        const auto chosen = choose_now(scripted, c.chosen_from, &drawn);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->hsm_info().ip(), c.winner);
        EXPECT_EQ(*bounds, c.fresh_bounds);
    }
}

// The drawn shuffle's prediction is the candidate the choice takes when every weight ties,
// and a balancer draws it from its own generator, one draw per bound as a choice does.
TEST_F(LoadBalancerTest, TheTieWinnerOfADrawnShuffleIsTheOneATiedChoiceTakes) {
    Candidates ready;
    for (int i = 1; i <= 4; ++i) ready.push_back(make(fmt::format("10.8.0.{}", i), Condition::Ready));
    struct Case {
        std::size_t count;
        std::vector<std::size_t> draws;
        std::size_t winner;
    };
    const Case cases[] = {
        {1, {}, 0},           {2, {0}, 0},          {2, {1}, 1},          {3, {2, 1}, 2},
        {3, {0, 1}, 0},       {4, {1, 0, 1}, 1},    {4, {3, 2, 1}, 3},    {4, {2, 0, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count * 1000 + c.winner);
        const Candidates candidates(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(c.count));
        auto script = std::make_shared<std::vector<std::size_t>>(c.draws);
        auto bounds = std::make_shared<std::vector<std::size_t>>();
        DefaultLoadBalancer scripted{clock, [script, bounds](std::size_t bound) {
                                         const auto j = script->at(bounds->size());
                                         bounds->push_back(bound);
                                         return j;
                                     }};
        const auto drawn = scripted.draw_ahead(candidates);
        ASSERT_TRUE(drawn.has_value());
        EXPECT_TRUE(drawn->drawn_for(candidates));
        EXPECT_THAT(drawn->draws, ::testing::ElementsAreArray(c.draws));
        EXPECT_EQ(bounds->size(), c.draws.size());
        EXPECT_EQ(drawn->tie_winner(), c.winner);
        // The choice itself, all tied, agrees: the drawn shuffle is taken, nothing drawn anew.
        EXPECT_EQ(choose_now(scripted, candidates, &*drawn), candidates[c.winner]);
        EXPECT_EQ(bounds->size(), c.draws.size());
    }
}

// A shuffle holds the draws of at most eight candidates: for more none is drawn ahead, and
// a choice given one drawn for them draws its own.
TEST_F(LoadBalancerTest, AShuffleIsDrawnAheadForAtMostEightCandidates) {
    Candidates ready;
    for (int i = 1; i <= 9; ++i) ready.push_back(make(fmt::format("10.8.1.{}", i), Condition::Ready));
    const struct {
        std::size_t count;
        bool drawn_ahead;
    } cases[] = {{7, true}, {8, true}, {9, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const Candidates candidates(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(c.count));
        auto bounds = std::make_shared<std::vector<std::size_t>>();
        const RandomIndex random = [bounds](std::size_t bound) {
            bounds->push_back(bound);
            return bound - 1;
        };
        DefaultLoadBalancer scripted{clock, random};
        const auto ahead = scripted.draw_ahead(candidates);
        ASSERT_EQ(ahead.has_value(), c.drawn_ahead);
        EXPECT_EQ(bounds->size(), c.drawn_ahead ? c.count - 1 : 0U) << "one draw per bound, or none";
        const auto drawn = draw_shuffle(candidates, random);
        EXPECT_EQ(drawn.drawn_for(candidates), c.drawn_ahead);
        bounds->clear();
        // Every draw keeps its candidate in place: the last one wins the tie either way.
        EXPECT_EQ(choose_now(scripted, candidates, &drawn), candidates.back());
        EXPECT_EQ(bounds->size(), c.drawn_ahead ? 0U : c.count - 1) << "the choice draws only without a shuffle";
    }
}

TEST_F(LoadBalancerTest, ConcurrentChoicesWithThePerThreadGenerator) {
    DefaultLoadBalancer shared_balancer;
    Candidates candidates{make("10.5.0.1", Condition::Ready), make("10.5.0.2", Condition::Ready),
                          make("10.5.0.3", Condition::Ready)};
    std::vector<std::future<std::shared_ptr<HsmConnection>>> running;
    for (int i = 0; i < 64; ++i) {
        running.push_back(std::async(std::launch::async, [&] { return shared_balancer.choose(candidates); }));
    }
    std::map<const HsmConnection*, int> wins;
    for (auto& r : running) {
        auto chosen = r.get();
        ASSERT_NE(chosen, nullptr);
        ++wins[chosen.get()];
    }
    EXPECT_EQ(wins.size(), 3U);  // all 3 tied; missing one in 64 fair draws is ~1e-11
}

TEST_F(LoadBalancerTest, ExpiresTimestampsOutsideTheWindowOnceUpLongEnough) {
    struct Case {
        std::uint64_t uptime_ms;
        bool expires;
    };
    const Case cases[] = {{121'000, true}, {10'000'000, true}, {120'999, false}, {0, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uptime_ms);
        // Unusable but reachable candidates are cleaned too; a disconnected one is skipped.
        Candidates candidates{make(fmt::format("10.6.0.{}", ++n), Condition::Ready),
                              make(fmt::format("10.6.0.{}", ++n), Condition::FailedAuthentication),
                              make(fmt::format("10.6.0.{}", ++n), Condition::Disconnected)};
        // Two rounds of one success and one error on each, the second after the first.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < 2; ++i) record(candidates[i], 1, 1);
        }
        std::vector<std::pair<std::vector<TimePoint>, std::vector<TimePoint>>> before;
        for (std::size_t i = 0; i < 2; ++i) before.emplace_back(successes(candidates[i]), errors(candidates[i]));
        // The cutoff falls exactly on the first candidate's second success: the first round
        // lies before it, the rest of the second from it on.
        const auto cutoff = before[0].first.at(1);
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_LT(before[i].first.at(0), cutoff) << i;
            ASSERT_LT(before[i].second.at(0), cutoff) << i;
            ASSERT_GE(before[i].first.at(1), cutoff) << i;
            ASSERT_GE(before[i].second.at(1), cutoff) << i;
        }
        clock->now_at = cutoff + DefaultLoadBalancer::kDefaultDataFreshnessWindow;
        clock->uptime_ms = c.uptime_ms;
        logs.clear();

        ASSERT_EQ(choose(candidates), candidates[0]);

        for (std::size_t i = 0; i < 2; ++i) {
            // Only the first round lies before the cutoff.
            auto kept = [&](std::vector<TimePoint> all) {
                if (c.expires) all.erase(all.begin());
                return all;
            };
            EXPECT_EQ(successes(candidates[i]), kept(before[i].first)) << i;
            EXPECT_EQ(errors(candidates[i]), kept(before[i].second)) << i;
        }
        // The entry at the cutoff stays, the one before it goes.
        if (c.expires) {
            EXPECT_THAT(successes(candidates[0]), ElementsAre(cutoff));
        }
        EXPECT_EQ(logs.count(spdlog::level::trace, "Expiring operation metrics before time: "), c.expires ? 2U : 0U);
    }
}

TEST_F(LoadBalancerTest, WindowReachingBeforeTheClocksStartSkipsExpiry) {
    struct Case {
        const char* name;
        std::chrono::seconds after_min;
        bool warns;
    };
    const Case cases[] = {
        {"half a window after the earliest instant", 60s, true},
        {"exactly a window after it", 120s, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto candidate = make(fmt::format("10.7.0.{}", ++n), Condition::Ready);
        record(candidate, 1, 1);
        clock->now_at = TimePoint::min() + c.after_min;
        clock->uptime_ms = 500'000;
        logs.clear();

        EXPECT_EQ(choose({candidate}), candidate);

        EXPECT_EQ(successes(candidate).size(), 1U);
        EXPECT_EQ(errors(candidate).size(), 1U);
        const auto warnings = messages(kLoadBalancerLogTarget, spdlog::level::warn);
        if (c.warns) {
            EXPECT_THAT(warnings, ElementsAre("The data freshness window was set to before the min time, falling "
                                              "back to default value 120s"));
            EXPECT_FALSE(logs.contains(spdlog::level::trace, "Expiring operation metrics"));
        } else {
            EXPECT_THAT(warnings, IsEmpty());
            EXPECT_TRUE(logs.contains(spdlog::level::trace, "Expiring operation metrics"));
        }
    }
}

TEST(DefaultLoadBalancer, DebugForm) {
    EXPECT_EQ(DefaultLoadBalancer().debug(),
              "DefaultLoadBalancer { data_freshness_window: 120s, weight_provider: DefaultWeightProvider { "
              "max_weight_factor: 100, min_weight_factor: 0 } }");
}

}  // namespace load_balancer_test
}  // namespace velmora::cluster
