// The provider table with fake services: entries shared by name, key handles from one
// process-wide counter, the lookups and removals with their outcomes, the ends of the
// handle ranges, and the logout at the last handle.
#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context_support.hpp"
#include "ksp/handles.hpp"
#include "ksp/ksp_context.hpp"
#include "support/error_matchers.hpp"
#include "support/wait.hpp"

namespace velmora::ksp {
namespace ksp_context_test {

using test_support::IsError;

using test_context::ContextSuite;

// Adds nothing to the shared suite, whose open(), context_, state_, logs_ and opened_ the tests
// below use directly.
class KspContextTest : public ContextSuite {};

TEST_F(KspContextTest, EntriesAreSharedByNameAndStartTheRuntimeOnce) {
    const std::uint64_t a = open();
    const std::uint64_t b = open();
    // A second name gets an entry and a session of its own but draws its handle from the same
    // counter. Three opens under two names therefore give three consecutive handles, two sessions
    // and one runtime start.
    const std::uint64_t legacy = open(std::string(kLegacyProviderName));
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(legacy, a + 2);
    EXPECT_EQ(state_->starts, 1);
    EXPECT_EQ(state_->sessions, 2);  // one per name
    // The legacy handle reports the provider's main name even though it was opened under the other
    // one. The two entries stay separate all the same, as the use context below shows.
    EXPECT_EQ(context_->provider_name(legacy), std::string(kProviderName));
    EXPECT_FALSE(*context_->compatibility_mode(a));

    // Written through b and read through a: the value belongs to the entry, not to the handle. The
    // legacy entry still has none.
    ASSERT_TRUE(context_->set_use_context(b, "shared").has_value());
    EXPECT_EQ(*context_->use_context(a), std::optional<std::string>("shared"));
    EXPECT_EQ(*context_->use_context(legacy), std::nullopt);

    // With b still open this close only drops a handle. The logout comes with the entry's last
    // handle, which is b.
    EXPECT_TRUE(context_->close_provider(a).has_value());
    EXPECT_EQ(state_->logouts, 0);
    EXPECT_TRUE(context_->close_provider(b).has_value());
    EXPECT_EQ(state_->logouts, 1);
    EXPECT_FALSE(context_->validate_provider(b).has_value());
    EXPECT_TRUE(context_->close_provider(legacy).has_value());
    // The runtime outlives the first entry's logout because the legacy entry still needs it. Only
    // when the last entry goes are its threads gone.
    EXPECT_EQ(common::testing::runtime_thread_count(), 0u);

    // The next open starts a runtime again and the indexes go on.
    EXPECT_EQ(open(), a + 3);
    EXPECT_EQ(state_->starts, 2);
}

TEST_F(KspContextTest, ConcurrentOpensOfANewNameShareOneEntry) {
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<std::uint64_t> handles(kThreads);
    {
        // The inner block ends the life of the jthreads, which joins them. Every handle is
        // therefore written before the code after the block reads it.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] { handles[i] = *context_->open_provider(std::string(kProviderName)); });
        }
    }
    // These handles came straight from the context and not through open(), so they are entered in
    // opened_ by hand.
    opened_.insert(opened_.end(), handles.begin(), handles.end());
    EXPECT_EQ(state_->starts, 1);
    EXPECT_EQ(state_->sessions, 1);
    // Scheduling decides which thread gets which index. Sorting leaves the one thing that must
    // hold: eight consecutive handles without a gap or duplicate.
    std::sort(handles.begin(), handles.end());
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(handles[i], handles[0] + i);
    for (std::uint64_t h : handles) EXPECT_TRUE(context_->close_provider(h).has_value());
    // Eight closes lead to one logout, since the eight handles share one entry.
    EXPECT_EQ(state_->logouts, 1);
}

TEST_F(KspContextTest, CompatibilityModeComesFromTheClusterOptions) {
    // Must be in place before the open below. Without this option the mode is false, as the first
    // test sees.
    state_->options = R"({"legacy_compatibility_mode":true})";
    const std::uint64_t h = open();
    EXPECT_TRUE(*context_->compatibility_mode(h));
    EXPECT_TRUE(logs_.contains("info|KSP compatibility mode: true"));
}

TEST_F(KspContextTest, KeyHandlesNeverAddressAnotherEntrysKey) {
    const std::uint64_t a = open();
    // a and a2 belong to one entry, b to another. The checks below need both relations: a key is
    // shared inside an entry and hidden outside it.
    const std::uint64_t a2 = open();
    const std::uint64_t b = open(std::string(kLegacyProviderName));
    auto ka = context_->insert_key(a, Deleted{});
    auto kb = context_->insert_key(b, Deleted{});
    ASSERT_TRUE(ka.has_value());
    ASSERT_TRUE(kb.has_value());
    EXPECT_EQ(handle_kind(*ka), kKeyHandleKind);
    EXPECT_EQ(*kb, *ka + 1);  // one counter for the process, not one per entry

    // The result of get_key has two layers: an error when the provider handle is unknown, and a
    // null pointer when the provider is known but the key is not in its entry.
    EXPECT_NE(*context_->get_key(a2, *ka), nullptr);  // every handle of the entry sees it
    EXPECT_EQ(*context_->get_key(b, *ka), nullptr);
    EXPECT_EQ(*context_->get_key(a, a), nullptr);  // a provider handle is no key handle
    // This handle carries an index far beyond those opened here, so the outer result fails before
    // the key matters.
    EXPECT_FALSE(context_->get_key(0x2FFFFFFFFFFFFFFF, *ka).has_value());

    struct Case {
        const char* name;
        std::uint64_t provider;
        std::uint64_t key;
        RemoveKeyOutcome outcome;
    };
    // The rows run in order on one table and depend on each other. The refused removal through b
    // must leave the first key in place, so that a2 can remove it; after that, a finds nothing
    // left to remove.
    const Case cases[] = {
        {"unknown provider", 0x2FFFFFFFFFFFFFFF, *ka, RemoveKeyOutcome::ProviderNotFound},
        {"other entry's key", b, *ka, RemoveKeyOutcome::KeyNotFound},
        {"provider handle as key", a, a, RemoveKeyOutcome::KeyNotFound},
        {"through the second handle", a2, *ka, RemoveKeyOutcome::Removed},
        {"twice", a, *ka, RemoveKeyOutcome::KeyNotFound},
        {"the other entry's own", b, *kb, RemoveKeyOutcome::Removed},
    };
    for (const auto& c : cases) EXPECT_EQ(context_->remove_key(c.provider, c.key), c.outcome) << c.name;
}

TEST_F(KspContextTest, KeyLookedUpOutlivesItsRemoval) {
    const std::uint64_t a = open();
    auto k = context_->insert_key(a, FinalizedKey{.key_name = "kept"});
    ASSERT_TRUE(k.has_value());
    // Takes shared ownership of the key. The removal below drops the table's hold on it, and the
    // object lives on until held is gone, so code already working with a key is not cut off by a
    // removal.
    SharedKey held = *context_->get_key(a, *k);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(context_->remove_key(a, *k), RemoveKeyOutcome::Removed);
    EXPECT_EQ(std::get<FinalizedKey>(held->key).key_name, "kept");
}

TEST_F(KspContextTest, EndsOfTheHandleRanges) {
    const std::uint64_t a = open();
    // Moves the counter to the last index, so the next key gets the highest possible handle: the
    // kind 1 in the top four bits and all 60 index bits set.
    context_->set_next_key_index(kMaxHandleIndex);
    auto last = context_->insert_key(a, Deleted{});
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, 0x1FFFFFFFFFFFFFFFu);
    // The next index, 0x1000000000000000, would need the bits that hold the kind, so the insertion
    // is refused. The message names the index itself.
    auto beyond = context_->insert_key(a, Deleted{});
    ASSERT_THAT(beyond, IsError(OpenProviderError::Kind::KeyInsertion, "Handle 0x1000000000000000 is out of range"));
    EXPECT_EQ(beyond.error().status(), platform::NTE_FAIL);

    // The entry for this name is already there through a, so the failure comes from the handle
    // index and not from a login.
    context_->set_next_provider_index(kMaxHandleIndex + 1);
    auto refused = context_->open_provider(std::string(kProviderName));
    EXPECT_THAT(refused, IsError(OpenProviderError::Kind::ProviderCreation,
                                 "Handle 0x1000000000000000 is out of range"));
    // The refused insertion above carries the same text, so a count of one also shows that only
    // one of the two failures was logged as an error.
    EXPECT_EQ(logs_.count(spdlog::level::err, "Handle 0x1000000000000000 is out of range"), 1u);  // the context's own line
}

TEST_F(KspContextTest, FailedStartsAndSessionsLeaveNothingBehind) {
    state_->fail_start = true;
    auto no_start = context_->open_provider(std::string(kProviderName));
    ASSERT_THAT(no_start, IsError(OpenProviderError::Kind::ConfigurationInit));
    EXPECT_EQ(no_start.error().status(), platform::NTE_FAIL);
    EXPECT_EQ(logs_.count(spdlog::level::err, no_start.error().display()), 0u);  // only the export reports it

    state_->fail_start = false;
    state_->fail_session = true;
    auto no_session = context_->open_provider(std::string(kProviderName));
    EXPECT_THAT(no_session, IsError(OpenProviderError::Kind::ProviderCreation));
    // The runtime had started for this open before the session failed. No threads remain, so the
    // failed open took it down again.
    EXPECT_EQ(common::testing::runtime_thread_count(), 0u);
    // The refused start counts as well: one that failed, then one that succeeded and was followed
    // by the failing session. The open below makes the third.
    EXPECT_EQ(state_->starts, 2);

    state_->fail_session = false;
    const std::uint64_t h = open();
    EXPECT_EQ(handle_kind(h), kProviderHandleKind);
    EXPECT_EQ(state_->starts, 3);
}

TEST_F(KspContextTest, RefusedLogoutKeepsTheHandleOpenForAnotherTry) {
    const std::uint64_t h = open();
    state_->fail_logout = true;
    auto closed = context_->close_provider(h);
    ASSERT_THAT(closed, IsError(CloseProviderError::Kind::Logout));
    EXPECT_EQ(closed.error().status(), platform::NTE_FAIL);
    // A refused logout changes nothing for the caller: the handle stays valid and the runtime it
    // needs keeps running.
    EXPECT_TRUE(context_->validate_provider(h).has_value());
    EXPECT_GT(common::testing::runtime_thread_count(), 0u);

    // Still the entry's last handle: the next free logs out again and releases it.
    state_->fail_logout = false;
    EXPECT_TRUE(context_->close_provider(h).has_value());
    // Counts attempts, so the refused logout is the first of the two.
    EXPECT_EQ(state_->logouts, 2);
    EXPECT_FALSE(context_->validate_provider(h).has_value());
    EXPECT_EQ(common::testing::runtime_thread_count(), 0u);
    auto again = context_->close_provider(h);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "Provider with handle " + std::to_string(h) + " already closed");
}

// A login or logout of one name waits on the HSMs; meanwhile the other name's handles are
// looked up, opened and closed, and a second open of the stalled name waits to share it.
TEST_F(KspContextTest, AStalledLoginOrLogoutHoldsUpOnlyItsOwnName) {
    // Login stalls the first open of the legacy name; Logout opens that name beforehand and stalls
    // its last close.
    enum class Stalls : std::uint8_t { Login, Logout };
    for (const Stalls stalls : {Stalls::Login, Stalls::Logout}) {
        SCOPED_TRACE(stalls == Stalls::Login ? "login" : "logout");
        const std::uint64_t a = open();
        auto key = context_->insert_key(a, FinalizedKey{.key_name = "signing"});
        ASSERT_TRUE(key.has_value());
        std::uint64_t legacy = 0;
        if (stalls == Stalls::Logout) legacy = *context_->open_provider(std::string(kLegacyProviderName));

        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        bool released_in_time = false;
        // Runs inside the fake login or logout. It reports that it got there, then blocks until
        // released. The time limit turns a table that blocks the other name into a failed check
        // instead of a hang. It may run just once a round, because a second set_value on the
        // promise would throw.
        std::function<void()> stall = [&] {
            entered.set_value();
            released_in_time = released.wait_for(test_support::kSafetyLimit) == std::future_status::ready;
        };
        (stalls == Stalls::Login ? state_->during_login : state_->during_logout) = stall;
        auto entered_future = entered.get_future();
        std::future<bool> stalled = std::async(std::launch::async, [&] {
            if (stalls == Stalls::Login) {
                legacy = *context_->open_provider(std::string(kLegacyProviderName));
                return true;
            }
            return context_->close_provider(legacy).has_value();
        });
        // From here on the other thread is known to be inside the stalled call, so what follows
        // really overlaps with it.
        test_support::wait_get(entered_future);

        auto found = context_->get_key(a, *key);
        ASSERT_TRUE(found.has_value());
        EXPECT_NE(*found, nullptr);
        EXPECT_TRUE(context_->get_session(a).has_value());
        auto other_key = context_->insert_key(a, Deleted{});
        ASSERT_TRUE(other_key.has_value());
        EXPECT_EQ(context_->remove_key(a, *other_key), RemoveKeyOutcome::Removed);
        // Handle a keeps this entry alive, so the open needs no login and the close no logout, and
        // neither runs the stall.
        const std::uint64_t second = *context_->open_provider(std::string(kProviderName));
        EXPECT_TRUE(context_->close_provider(second).has_value());
        // The stalled name's handle stays valid until its logout is over.
        if (stalls == Stalls::Logout) {
            EXPECT_TRUE(context_->validate_provider(legacy).has_value());
        }

        std::future<std::uint64_t> sharing;
        if (stalls == Stalls::Login) {
            // Nothing waits for this open to have begun. Whether it arrives during the stall or
            // after it, it has to end up on the same entry.
            sharing = std::async(std::launch::async, [&] { return *context_->open_provider(std::string(kLegacyProviderName)); });
        }
        release.set_value();
        EXPECT_TRUE(test_support::wait_get(stalled));
        EXPECT_TRUE(released_in_time);
        // Both hooks are cleared before the closes below. They refer to locals of this round, and
        // a further logout would set the promise a second time.
        state_->during_login = nullptr;
        state_->during_logout = nullptr;
        if (stalls == Stalls::Login) {
            const std::uint64_t shared = test_support::wait_get(sharing);
            EXPECT_EQ(state_->sessions, 2);  // the second open shared the entry the first made
            EXPECT_TRUE(context_->close_provider(shared).has_value());
            EXPECT_TRUE(context_->close_provider(legacy).has_value());
        } else {
            EXPECT_FALSE(context_->validate_provider(legacy).has_value());
        }
        EXPECT_TRUE(context_->close_provider(a).has_value());
        // The handles of this round are closed by now. Clearing the list and the session count
        // keeps them out of the next round.
        opened_.clear();
        state_->sessions = 0;
    }
}

}  // namespace ksp_context_test
}  // namespace velmora::ksp
