// The count a search answer reports, and the pages that carry it with their handles.

#include "codec/find_pages.hpp"

#include <gtest/gtest.h>

#include "codec/tests/answer_support.hpp"

namespace velmora::codec {
namespace find_pages_test {

// The count occupies bytes 16 to 19, so 20 bytes suffice and 19 give nullopt rather than a partial
// number. Bytes 01 00 00 05 must read as 0x01000005; the reverse order would give 0x05000001.
TEST(FindPages, ReportedCountFollowsTheResponseHeader) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::optional<std::uint32_t> count;
    };
    std::vector<std::uint8_t> record(24, 0);
    record[16] = 0x01;
    record[19] = 0x05;
    const Case cases[] = {
        {"big-endian after 16 header bytes", record, 0x01000005},
        {"exactly long enough", std::vector<std::uint8_t>(record.begin(), record.begin() + 20), 0x01000005},
        {"one byte short", std::vector<std::uint8_t>(record.begin(), record.begin() + 19), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        marshaling::HsmResponse response;
        response.payload = c.payload;
        EXPECT_EQ(find_answer_reported_count(response), c.count);
    }
}

using B = std::vector<std::uint8_t>;

// Appends the low `bytes` bytes of v, highest first: put(out, 5000, 4) adds 00 00 13 88. The index
// is signed so that the loop can end below zero.
void put(B& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Response header (code 0), the count, 4 bytes, then the handles at `stride` bytes each.
B page(std::uint32_t count, const std::vector<std::uint64_t>& handles, std::size_t stride, std::size_t entries) {
    B out(16, 0);
    put(out, count, 4);
    put(out, 0, 4);
    // `entries` sets the page length and `handles` only its filled part: slots beyond the list
    // hold handle 0. The stride must be at least 8, as a smaller one would make the resize cut
    // into the handle just written.
    for (std::size_t i = 0; i < entries; ++i) {
        put(out, i < handles.size() ? handles[i] : 0, 8);
        out.resize(out.size() + stride - 8, 0);
    }
    return out;
}

TEST(FindPages, PagesCarryTheReportedCountWithTheHandles) {
    constexpr std::size_t kAllKeysStride = 9;
    std::vector<std::uint64_t> many(1100, 7);
    struct Case {
        const char* name;
        bool all_keys;
        std::uint32_t status;
        B payload;
        std::optional<FoundPage> page;  // nullopt: refused
    };
    // Two handles in 980 slots must come back as two, so the empty slots are left out. For objects
    // the limit is 1100: a count of 5000 needs only 1100 handles present, while a count of 3 with
    // two handles, 40 bytes where 48 are needed, is refused.
    const Case cases[] = {
        {"all keys, as many as reported", true, 0, page(2, {0x11, 0x22}, kAllKeysStride, 980), FoundPage{2, {0x11, 0x22}}},
        // The count stays what the HSM said; the search compares it with the list.
        {"all keys, fewer listed than reported", true, 0, page(5, {0x11, 0x22}, kAllKeysStride, 980),
         FoundPage{5, {0x11, 0x22}}},
        {"all keys, refused", true, 0x30000080, page(2, {0x11}, kAllKeysStride, 980), std::nullopt},
        {"objects", false, 0, page(3, {1, 2, 3}, 8, 3), FoundPage{3, {1, 2, 3}}},
        {"objects, more found than a page holds", false, 0, page(5000, many, 8, many.size()), FoundPage{5000, many}},
        {"objects, too short for its count", false, 0, page(3, {1, 2}, 8, 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = testing::answer(c.status, c.payload);
        auto got = c.all_keys ? process_find_all_keys_page(std::move(response))
                              : process_find_objects_page(std::move(response), 1100);
        // Ends the test unless both sides agree, so that neither optional is read while empty
        // below.
        ASSERT_EQ(got.has_value(), c.page.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.page);
        }
    }
}

}  // namespace find_pages_test
}  // namespace velmora::codec
