// Key search pieces that need no HSM: when a page ends a listing, how per-HSM answers are
// merged, and how per-HSM failures are judged.

#include "session/keys/key_search.hpp"

#include <gtest/gtest.h>

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "session/keys/key_errors.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace key_search_test {

using spdlog::level::err;
using spdlog::level::warn;

// Bounds the index at which the next page may start. A total of 101920 is below it and goes on;
// one more page of 980 makes 102900 and fails.
constexpr std::uint64_t kAllKeysLimit = 102400;
// The next index is handed back as a 32-bit number, so a total of 2^32 is the first that cannot be
// passed on.
constexpr std::uint64_t kIndexLimit = std::uint64_t{1} << 32;

TEST(KeySearchPages, EachPageEndsContinuesOrFailsItsListing) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> reported;
        std::size_t listed;
        // The page size asked for, as opposed to listed, which is how many keys actually came
        // back.
        std::size_t page;
        // The running total with the current page already counted in; it doubles as the start
        // index of the next page.
        std::uint64_t collected;
        std::uint64_t limit;
        std::optional<std::uint32_t> next;  // when it goes on
        bool complete;
        std::string error;  // display text of the failure
    };
    // A full page means there may be more, so the listing goes on from the total, 2200 in the
    // fourth row. A page that is not full ends it, unless the HSM reported more keys than it
    // listed, as with 3 of 5, which fails instead of passing for a complete answer. Without a
    // reported count, the page size alone decides.
    const Case cases[] = {
        {"full all-keys page asks from the total", 980, 980, 980, 980, kAllKeysLimit, 980, false, ""},
        {"empty page after a full one completes", 0, 0, 980, 980, kAllKeysLimit, std::nullopt, true, ""},
        {"a page short of the page size completes", 1099, 1099, 1100, 1099, kIndexLimit, std::nullopt, true, ""},
        {"more left than a page holds goes on", 1500, 1100, 1100, 2200, kIndexLimit, 2200, false, ""},
        {"no count to compare still pages", std::nullopt, 3, 980, 3, kAllKeysLimit, std::nullopt, true, ""},
        {"a page short of its own count fails", 5, 3, 1100, 3, kIndexLimit, std::nullopt, false,
         "UX000: HSM hsm-a listed 3 of the 5 keys it reported"},
        {"a full page at the start cap fails", 980, 980, 980, 101920 + 980, kAllKeysLimit, std::nullopt, false,
         "Expected to find utmost 18446744073709551615 keys. Found 102900 keys"},
        {"the last full page below the cap goes on", 980, 980, 980, 101920, kAllKeysLimit, 101920, false, ""},
        {"an index past 32 bits fails", 1100, 1100, 1100, kIndexLimit, kIndexLimit, std::nullopt, false,
         "Expected to find utmost 18446744073709551615 keys. Found 4294967296 keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = next_search_index("hsm-a", c.reported, c.listed, c.page, c.collected, c.limit);
        // The result has three outcomes: an error, a value holding an index to go on from, or a
        // value holding nothing, which means the listing is complete.
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(got->has_value(), !c.complete);
        if (c.next) {
            // The first star opens the result and the second the optional index inside it.
            EXPECT_EQ(**got, *c.next);
        }
    }
}

// Every call makes a separate key object, so two calls with the same handle stand for two HSMs
// reporting the same key, each with its own nodes.
HsmKey persistent_on(std::uint64_t handle, std::initializer_list<std::uint32_t> nodes) {
    auto key = std::make_shared<PersistentHsmKey>();
    key->hsm_handle = handle_to_bytes(handle);
    for (auto node : nodes) key->available_nodes.insert(node);
    return HsmKey(key);
}

// The text becomes the error's display, which lets the tests recognise each failure in log lines
// and return values.
KeyReferenceError failure(std::string text) {
    return KeyReferenceError(KeyReferenceErrorKind::UnexpectedError, core::payload(std::move(text)));
}

// In decimal this is 131079, the number that appears in the warnings checked below.
constexpr std::uint64_t kSessionHandle = 0x20007;

TEST(KeySearchMerge, OneKeyPerHandleWithEveryHoldingNode) {
    test_support::LogCapture logs;
    // Kept in a variable so that the merged entry can be compared with this very object.
    const auto first_session_key = create_ephemeral_key(kSessionHandle, {}, std::nullopt);
    // One entry per HSM asked. The failure and the empty list sit between the two answers to show
    // that neither adds a key nor stops the merge from reaching the last entry.
    const std::vector<FoundKeys> results{
        std::vector<HsmKey>{persistent_on(5, {1}), first_session_key},
        std::unexpected(failure("node 2 gone")),
        std::vector<HsmKey>{},
        std::vector<HsmKey>{persistent_on(5, {3}), persistent_on(6, {3}),
                            create_ephemeral_key(kSessionHandle, {}, std::nullopt)},
    };
    const auto merged = merge_found_keys(results);
    // Five keys were found under three handles: 5, 6 and the session handle.
    ASSERT_EQ(merged.size(), 3u);
    // Handle 5 came from node 1 and from node 3, and the one merged key lists both. Losing either
    // would hide a node that holds the key.
    EXPECT_EQ((*merged.at(5).persistent())->available_nodes.snapshot(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ((*merged.at(6).persistent())->available_nodes.snapshot(), std::vector<std::uint32_t>{3});
    // The pointers are compared, not the contents: two session keys with one handle are not
    // combined, the first object stays and the clash is warned about once.
    EXPECT_EQ(merged.at(kSessionHandle).ephemeral()->get(), first_session_key.ephemeral()->get());
    EXPECT_EQ(logs.count(warn, "Key handle 131079 was found as ephemeral on multiple HSMs"), 1u);
}

// A handle that one HSM reports as a persistent key and another as a session key: the first
// found stays, whichever kind it is, and the clash is named for what it is.
TEST(KeySearchMerge, AHandleFoundAsBothKindsKeepsTheFirst) {
    const struct {
        const char* name;
        bool persistent_first;
    } cases[] = {{"persistent, then ephemeral", true}, {"ephemeral, then persistent", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture logs;
        const HsmKey persistent = persistent_on(kSessionHandle, {1});
        const HsmKey ephemeral = create_ephemeral_key(kSessionHandle, {}, std::nullopt);
        // The order of the entries decides which kind is met first, so both orders run through the
        // same checks.
        const std::vector<FoundKeys> results{std::vector<HsmKey>{c.persistent_first ? persistent : ephemeral},
                                             std::vector<HsmKey>{c.persistent_first ? ephemeral : persistent}};
        const auto merged = merge_found_keys(results);
        ASSERT_EQ(merged.size(), 1u);
        // persistent() gives null for a session key, which makes it enough to tell which of the
        // two survived.
        EXPECT_EQ(merged.at(kSessionHandle).persistent() != nullptr, c.persistent_first);
        EXPECT_EQ(logs.count(warn, "Key handle 131079 was found to correspond to both ephemeral and persistent keys"), 1u);
        // The warning for two session keys must stay out here, because it would describe the clash
        // wrongly.
        EXPECT_EQ(logs.count(warn, "was found as ephemeral on multiple HSMs"), 0u);
    }
}

TEST(KeySearchMerge, HandleFilterLetsOnlyItsEightBytesThrough) {
    const std::vector<FoundKeys> results{std::vector<HsmKey>{persistent_on(5, {1}), persistent_on(6, {1})}};
    // The filter is compared as bytes, so the handle is turned into the same eight-byte form
    // first.
    const auto six = handle_to_bytes(6);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> filter;
        std::vector<std::uint64_t> handles;
    };
    // The length has to be exact. The nine-byte filter is a 6 behind eight zeros and the
    // seven-byte one lacks just the first byte, yet neither matches handle 6. A filter that fits
    // no key gives an empty result, not an error.
    const Case cases[] = {
        {"the handle's bytes", {six.begin(), six.end()}, {6}},
        {"seven bytes", {six.begin() + 1, six.end()}, {}},
        {"nine bytes", {0, 0, 0, 0, 0, 0, 0, 0, 6}, {}},
        {"a handle nobody holds", {0, 0, 0, 0, 0, 0, 0, 9}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> got;
        for (const auto& [handle, key] : merge_found_keys(results, std::span<const std::uint8_t>(c.filter))) {
            got.push_back(handle);
        }
        // The whole list is compared, so an empty expectation also rules out stray keys.
        EXPECT_EQ(got, c.handles);
    }
}

TEST(KeySearchFailures, CountedAgainstEveryHsmAsked) {
    const auto a = failure("first down");
    const auto b = failure("second down");
    // The list points at a and b, which have to outlive both calls. It holds the failures alone;
    // how many HSMs were asked is passed separately.
    const std::vector<const KeyReferenceError*> failures{&a, &b};
    {
        test_support::LogCapture logs;
        // Two failures out of three asked leave one HSM that answered, so no error comes back and
        // the search can use what was found.
        EXPECT_FALSE(judge_find_failures(failures, 3, true).has_value());
        // The numbering starts at 1, and the total is the number of HSMs asked, not the number of
        // failures.
        EXPECT_TRUE(logs.contains(warn, "Find keys partial failure 1 of 3: first down"));
        EXPECT_TRUE(logs.contains(warn, "Find keys partial failure 2 of 3: second down"));
        EXPECT_FALSE(logs.any_at("error"));
    }
    {
        test_support::LogCapture logs;
        // With two failures out of two there is no answer to fall back on. Both are logged as
        // errors, and the first in the list is the one returned.
        const auto first = judge_find_failures(failures, 2, false);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->display(), "first down");
        EXPECT_TRUE(logs.contains(err, "Find keys error 1 of 2: first down"));
        EXPECT_TRUE(logs.contains(err, "Find keys error 2 of 2: second down"));
    }
}

TEST(KeySearchTemplate, TakesWhatASearchMayAskAndRefusesTheRest) {
    using core::Attribute;
    using T = core::AttributeTag;
    struct Case {
        const char* name;
        Attribute attribute;
        std::string refusal;  // empty: accepted
    };
    // Read-only attributes are accepted because a search compares values and sets none. The two
    // quorum values and the two templates are refused with a message that names the attribute.
    const Case cases[] = {
        {"label", Attribute::of<T::Label>("k1"), ""},
        {"a read-only attribute", Attribute::of<T::CheckValue>({1, 2, 3}), ""},
        {"a certificate attribute", Attribute::of<T::Subject>({1}), ""},
        {"manage-key quorum value", Attribute::of<T::ManageKeyQuorumValue>(2), "Unsupported attribute (ManageKeyQuorumValue)"},
        {"use-key quorum value", Attribute::of<T::UseKeyQuorumValue>(1), "Unsupported attribute (UseKeyQuorumValue)"},
        {"wrap template", Attribute::of<T::WrapTemplate>({}), "Unsupported attribute (WrapTemplate)"},
        {"unwrap template", Attribute::of<T::UnwrapTemplate>({}), "Unsupported attribute (UnwrapTemplate)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own builder, so an attribute added earlier cannot influence the
        // verdict on the next one.
        auto builder = find_key_builder({});
        const auto added = builder.add_attribute(c.attribute);
        if (c.refusal.empty()) {
            EXPECT_TRUE(added.has_value()) << added.error().display();
        } else {
            EXPECT_FALSE(added.has_value());
            // The check above does not end the test, so the remaining rows still run. Skipping
            // here keeps error() from being read on a result that holds none.
            if (added) continue;
            EXPECT_EQ(added.error().kind(), KeyReferenceErrorKind::Attribute);
            EXPECT_EQ(added.error().display(), c.refusal);
        }
    }
}

}  // namespace key_search_test
}  // namespace velmora::session
