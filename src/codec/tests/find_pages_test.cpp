// The count a search answer reports, read where the page parsers leave it.

#include "codec/find_pages.hpp"

#include <gtest/gtest.h>

namespace velmora::codec {
namespace find_pages_test {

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

}  // namespace find_pages_test
}  // namespace velmora::codec
