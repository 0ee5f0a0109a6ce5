#include "connection/cluster_info.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/tests/test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::connection {
namespace cluster_info_test {

using test_support::IsError;

using Bytes = std::vector<std::uint8_t>;

void put_le32(Bytes& b, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bytes 8..23 are filled with junk: nothing may read them.
ClusterInfoMessageHeader header(std::int32_t version, std::int32_t count) {
    Bytes b(kClusterInfoHeaderSize, 0xEE);
    put_le32(b, 0, static_cast<std::uint32_t>(version));
    put_le32(b, 4, static_cast<std::uint32_t>(count));
    ClusterInfoMessageHeader h;
    std::memcpy(h.bytes.data(), b.data(), b.size());
    return h;
}

struct Entry {
    std::string host = "hsm-b.example";
    std::uint16_t port = 0x1234;
    std::int32_t zone = 2;
    std::int32_t node = 0x01020304;
    std::uint8_t enable = 1;
};

// One 148-byte entry; the uninterpreted bytes hold junk.
void append_entry(Bytes& out, const Entry& e) {
    Bytes b(kClusterInfoEntrySize, 0);
    std::copy(e.host.begin(), e.host.end(), b.begin());
    b[128] = static_cast<std::uint8_t>(e.port);
    b[129] = static_cast<std::uint8_t>(e.port >> 8);
    b[130] = b[131] = 0xAB;
    put_le32(b, 132, static_cast<std::uint32_t>(e.zone));
    put_le32(b, 136, static_cast<std::uint32_t>(e.node));
    b[140] = e.enable;
    b[141] = b[142] = b[143] = 0xCD;
    put_le32(b, 144, 0xFFFFFFFF);
    out.insert(out.end(), b.begin(), b.end());
}

Bytes entries(const std::vector<Entry>& list) {
    Bytes out;
    for (const auto& e : list) append_entry(out, e);
    return out;
}

TEST(ParseClusterInfoTest, DecodesEntriesAfterTheReceiver) {
    const HsmInfo receiver("10.0.0.1", 1792);
    const Bytes body = entries({Entry{}, Entry{.host = "10.0.0.9", .port = 2225, .zone = 0, .node = 0, .enable = 0}});

    auto parsed = parse_cluster_info(header(9, 2), body, receiver);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->version, 9U);
    ASSERT_EQ(parsed->hsms.size(), 3U);

    // The first record is the receiver itself and shares its identifier cells.
    EXPECT_EQ(parsed->hsms[0], receiver);
    receiver.node_id().write(42);
    EXPECT_EQ(parsed->hsms[0].node_id().read(), 42U);

    const HsmInfo& b = parsed->hsms[1];
    EXPECT_EQ(b.ip(), "hsm-b.example");
    EXPECT_EQ(b.port(), 0x1234);
    EXPECT_EQ(b.flag(), 1);
    EXPECT_EQ(b.node_id().read(), 0x01020304U);
    EXPECT_EQ(b.second_id().read(), 2U);

    const HsmInfo& c = parsed->hsms[2];
    EXPECT_EQ(c.debug(), R"(HSM { IP: "10.0.0.9", Port: 2225 })");
    EXPECT_EQ(c.flag(), 0);
    EXPECT_EQ(c.node_id().read(), 0U);
    EXPECT_EQ(c.second_id().read(), 0U);
    // Entries get cells of their own, not the receiver's.
    EXPECT_EQ(receiver.second_id().read(), std::nullopt);
}

TEST(ParseClusterInfoTest, CountZeroGivesOnlyTheReceiver) {
    const HsmInfo receiver("10.0.0.1", 1792);
    auto parsed = parse_cluster_info(header(1, 0), {}, receiver);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, 1U);
    ASSERT_EQ(parsed->hsms.size(), 1U);
    EXPECT_EQ(parsed->hsms[0], receiver);
}

TEST(ParseClusterInfoTest, HostNameField) {
    const HsmInfo receiver("r", 1);
    struct Case {
        const char* name;
        Bytes field;
        std::string host;
    };
    Bytes full(128, 'h');
    Bytes cut(128, 'x');
    cut[0] = 'a';
    cut[1] = 'b';
    cut[2] = 0;  // text ends at the first zero byte; what follows is ignored
    const Case cases[] = {
        {"no zero byte: all 128 bytes", full, std::string(128, 'h')},
        {"ends at first zero", cut, "ab"},
        {"empty", Bytes(128, 0), ""},
        {"multi-byte UTF-8", Bytes{0xC3, 0xA9, 't', 0xC3, 0xA9}, "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = entries({Entry{}});
        std::fill(body.begin(), body.begin() + 128, std::uint8_t{0});
        std::copy(c.field.begin(), c.field.end(), body.begin());
        auto parsed = parse_cluster_info(header(1, 1), body, receiver);
        ASSERT_TRUE(parsed) << parsed.error().display();
        EXPECT_EQ(parsed->hsms.at(1).ip(), c.host);
    }
}

TEST(ParseClusterInfoTest, Refusals) {
    const HsmInfo receiver("r", 1);
    Bytes bad_utf8 = entries({Entry{}});
    bad_utf8[1] = 0xFF;
    struct Case {
        const char* name;
        std::int32_t version;
        std::int32_t count;
        Bytes body;
        ClusterInfoErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"negative version", -1, 0, {}, ClusterInfoErrorKind::InvalidClusterVersion,
         "Invalid cluster version -1 found. Unable to convert to u32."},
        {"negative count", 1, -2, {}, ClusterInfoErrorKind::InvalidHsmCount, "Cannot convert HSM count -2 to usize"},
        {"not a multiple of 148", 1, 2, Bytes(300, 0), ClusterInfoErrorKind::InvalidClusterInfoPayload,
         "Invalid ClusterInfo payload. Error: Cluster info payload was 300 bytes but should be a multiple of 148"},
        {"count above entries", 1, 3, entries({Entry{}, Entry{}}), ClusterInfoErrorKind::InvalidHsmCount,
         "When processing cluster info message, expected HSM count 3. found 2."},
        {"count below entries", 1, 0, entries({Entry{}}), ClusterInfoErrorKind::InvalidHsmCount,
         "When processing cluster info message, expected HSM count 0. found 1."},
        {"enable byte 2", 1, 1, entries({Entry{.enable = 2}}), ClusterInfoErrorKind::HsmInfoCreationFailure,
         "Failed to create server info. Error: Invalid byte pattern for boolean value: 2"},
        {"negative node id", 1, 1, entries({Entry{.node = -1}}), ClusterInfoErrorKind::HsmInfoCreationFailure,
         "Failed to create server info. Error: Error converting node_id -1 to u32."},
        {"negative zone id", 1, 1, entries({Entry{.zone = -5}}), ClusterInfoErrorKind::HsmInfoCreationFailure,
         "Failed to create server info. Error: Error converting zone_id -5 to u32."},
        {"node id checked before zone id", 1, 1, entries({Entry{.zone = -1, .node = -2}}),
         ClusterInfoErrorKind::HsmInfoCreationFailure,
         "Failed to create server info. Error: Error converting node_id -2 to u32."},
        {"host name not UTF-8", 1, 1, bad_utf8, ClusterInfoErrorKind::HsmInfoCreationFailure,
         "Failed to create server info. Error: Bytes are invalid UTF8"},
        {"a later entry fails", 1, 2, entries({Entry{}, Entry{.enable = 7}}),
         ClusterInfoErrorKind::HsmInfoCreationFailure,
         "Failed to create server info. Error: Invalid byte pattern for boolean value: 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_cluster_info(header(c.version, c.count), c.body, receiver);
        ASSERT_THAT(parsed, IsError(c.kind, c.text));
    }
}

TEST(ParseClusterInfoTest, NegativeVersionIsLoggedAtInfo) {
    test_support::LogCapture logs;
    const HsmInfo receiver("r", 1);
    ASSERT_FALSE(parse_cluster_info(header(-1, 0), {}, receiver));
    const auto records = logs.records();
    const auto it = std::find_if(records.begin(), records.end(), [](const test_support::LogRecord& r) {
        return r.message == "Invalid Cluster Info Version -1. Ignoring the cluster info message.";
    });
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->level, spdlog::level::info);
    EXPECT_EQ(it->target, kClusterInfoLogTarget);
}

}  // namespace cluster_info_test
}  // namespace velmora::connection
