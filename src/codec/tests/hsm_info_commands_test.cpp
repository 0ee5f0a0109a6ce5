#include "codec/hsm_info_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "codec/random_commands.hpp"
#include "codec/tests/mgmt_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace hsm_info_commands_test {

using test_support::IsError;

using namespace mgmt_testing;
using core::FirmwareErrorKind;

struct InfoTexts {
    std::string model = "Model-7";
    std::string version = "3.4.1";
    std::string text_e = "Version 2.0.1";
    std::string text_a = "serial";
    std::uint8_t byte0 = 7;
    std::uint8_t byte1 = 9;
};

void put_text(Bytes& p, std::size_t off, std::string_view text) { std::copy(text.begin(), text.end(), p.begin() + off); }

// A 731-byte answer laid out from the record table.
Bytes info_answer(const InfoTexts& t, std::uint32_t code = 0) {
    Bytes p(731, 0);
    const Bytes header = response_header(code);
    std::copy(header.begin(), header.end(), p.begin());
    put_text(p, 20, t.text_a);
    put_text(p, 70, t.model);
    put_text(p, 102, t.version);
    p[136 + 3] = 0x2A;  // first of the 24 numbers
    p[232] = t.byte0;
    p[233] = t.byte1;
    p[234] = 0xB2;
    p[235] = 0xB3;
    p[236] = 0xCC;
    put_text(p, 292, t.text_e);
    p[420] = 0x01;  // little-endian 64-bit number 1
    p[428 + 7] = 0x80;
    p[468 + 3] = 0x44;
    put_text(p, 667, "last");
    p[664] = 1;
    p[666] = 3;
    return p;
}

TEST(HsmInfo, RecordFields) {
    auto r = process_get_hsm_info_response(answer(0, info_answer({})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->model, "Model-7");
    EXPECT_EQ(r->version_text, "3.4.1");
    EXPECT_EQ(r->text_a, "serial");
    EXPECT_EQ(r->text_e, "2.0.1");
    EXPECT_EQ(r->text_i, "last");
    EXPECT_EQ(r->values[0], 0x2Au);
    EXPECT_EQ(r->byte_2, 0xB2);
    EXPECT_EQ(r->byte_3, 0xB3);
    EXPECT_EQ(r->block[0], 0xCC);
    EXPECT_EQ(r->wide_values[0], 1u);
    EXPECT_EQ(r->wide_values[1], 0x8000000000000000ull);
    EXPECT_EQ(r->value_468, 0x44u);
    EXPECT_EQ(r->tail_bytes, (std::array<std::uint8_t, 3>{1, 0, 3}));
    EXPECT_EQ(r->firmware_version, (FirmwareVersion{1, 3, 4}));

    Bytes longer = info_answer({});
    longer.resize(748, 0xEE);
    EXPECT_TRUE(process_get_hsm_info_response(answer(0, longer)));
    EXPECT_THAT(process_get_hsm_info_response(answer(0, Bytes(730, 0))),
                IsError(FirmwareErrorKind::HsmResponseProcessing));
}

TEST(HsmInfo, TextFields) {
    InfoTexts t;
    t.text_a = std::string(50, 'A');  // no NUL: the whole field
    t.model = "abc  \t";
    t.text_e = "2.0.1";
    auto r = process_get_hsm_info_response(answer(0, info_answer(t)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text_a, std::string(50, 'A'));
    EXPECT_EQ(r->model, "abc");
    EXPECT_EQ(r->text_e, "2.0.1");
    t.text_a = "";
    t.model = "abc\xE3\x80\x80";  // ideographic space
    r = process_get_hsm_info_response(answer(0, info_answer(t)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text_a, "");
    EXPECT_EQ(r->model, "abc");
    t.model = "\xFF\xFE";
    EXPECT_THAT(process_get_hsm_info_response(answer(0, info_answer(t))),
                IsError(FirmwareErrorKind::HsmResponseProcessing));
}

TEST(HsmInfo, FirmwareVersion) {
    struct Case {
        const char* model;
        const char* version;
        FirmwareVersion expected;
    };
    const Case cases[] = {
        {"QF2", "12.5.0", {0, 7, 9}},
        {"X1", "12.5.0", {1, 12, 5}},
        {"X1", "3.4", {1, 3, 4}},  // the end of the text closes the minor number
        {"X1", "3.4-rc1", {1, 3, 4}},
        {"X1", "12", {1, 0, 0}},
        {"X1", "12.", {1, 0, 0}},
        {"X1", "v3.4", {1, 0, 0}},
        {"X1", "256.1", {1, 0, 0}},
        {"X1", "1.256", {1, 0, 0}},
        {"X1", "3\xC3\xA9" "4", {1, 0, 0}},
        {"X1", "", {1, 0, 0}},
    };
    for (const auto& c : cases) {
        InfoTexts t;
        t.model = c.model;
        t.version = c.version;
        auto r = process_get_hsm_info_response(answer(0, info_answer(t)));
        ASSERT_TRUE(r) << c.version;
        EXPECT_EQ(r->firmware_version, c.expected) << c.model << " " << c.version;
    }
}

TEST(HsmInfo, InnerCodeCheckedLast) {
    test_support::LogCapture logs;
    auto r = process_get_hsm_info_response(answer(0, info_answer({}, 153)));
    EXPECT_THAT(r, IsError(FirmwareErrorKind::TooManyRecords));
    EXPECT_TRUE(logs.contains(spdlog::level::trace, "Successfully processed response of getting HSM info."));
    EXPECT_FALSE(logs.contains(spdlog::level::trace, "GetHSMInfo response successful."));
    EXPECT_THAT(process_get_hsm_info_response(answer(139, {})), IsError(FirmwareErrorKind::InvalidSession));
}

TEST(HsmInfo, Request) {
    auto r = create_get_hsm_info_request(0x40000001).value();
    EXPECT_EQ(r.payload().size(), 46u);
    EXPECT_EQ(r.header().opcode, 0x94);
    EXPECT_EQ(r.header().out_len, 748);
    EXPECT_EQ(r.header().session_handle, 1u);
}

Bytes cluster_answer(std::uint64_t count, std::initializer_list<std::pair<std::string, std::uint16_t>> nodes) {
    Bytes p(4360, 0);
    std::size_t i = 0;
    for (const auto& [host, id] : nodes) {
        const std::size_t off = i * 136;
        put_text(p, off, host);
        p[off + 128] = 0x01;  // zone 1
        p[off + 130] = static_cast<std::uint8_t>(id);
        p[off + 131] = static_cast<std::uint8_t>(id >> 8);
        ++i;
    }
    for (std::size_t b = 0; b < 8; ++b) p[4352 + b] = static_cast<std::uint8_t>(count >> (8 * b));
    return p;
}

TEST(ClusterInfo, Answers) {
    auto two = process_cluster_info_response(answer(0, cluster_answer(2, {{"hsm-a", 2}, {"hsm-b", 0x0102}, {"hsm-c", 3}})));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<NodeInfo>{{"hsm-a", 1, 2}, {"hsm-b", 1, 0x0102}}));
    auto none = process_cluster_info_response(answer(0, cluster_answer(0, {})));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto too_many = process_cluster_info_response(answer(0, cluster_answer(33, {})));
    ASSERT_THAT(too_many, IsError(ClusterInfoErrorKind::ResponseProcessing));
    EXPECT_TRUE(too_many.error().display().ends_with("Found 33"));

    for (std::size_t size : {4359u, 4368u}) {
        Bytes p = cluster_answer(1, {{"x", 1}});
        p.resize(size);
        auto r = process_cluster_info_response(answer(0, p));
        EXPECT_THAT(r, IsError(ClusterInfoErrorKind::Internal)) << size;
    }

    Bytes bad = cluster_answer(1, {{"x", 1}});
    bad[0] = 0xFF;
    EXPECT_THAT(process_cluster_info_response(answer(0, bad)), IsError(ClusterInfoErrorKind::ResponseProcessing));
    Bytes unterminated = cluster_answer(1, {{std::string(128, 'h'), 1}});
    EXPECT_THAT(process_cluster_info_response(answer(0, unterminated)),
                IsError(ClusterInfoErrorKind::ResponseProcessing));
    EXPECT_THAT(process_cluster_info_response(answer(139, {})), IsError(ClusterInfoErrorKind::Response));
}

TEST(RandomCommand, RequestAndExactCount) {
    auto req = create_generate_random_request(1, 32).value();
    EXPECT_EQ(req.header().msg_type, 0x59);
    EXPECT_EQ(req.header().out_len, 32);
    EXPECT_EQ(req.header().opcode, 0x05);

    const Bytes bytes(32, 0x42);
    auto ok = process_generate_random_response(answer(0, bytes), 32);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, bytes);
    for (std::size_t size : {0u, 31u, 33u}) {
        auto r = process_generate_random_response(answer(0, Bytes(size, 1)), 32);
        ASSERT_THAT(r, IsError(GenerateRandomResponseErrorKind::ResponseLengthMismatch)) << size;
        EXPECT_EQ(r.error().debug(), fmt::format("ResponseLengthMismatch(32, {})", size));
        EXPECT_EQ(r.error().display(), fmt::format("Expected 32 random bytes, received {}", size));
    }
    // A refused status is the firmware's error, whatever the payload holds.
    for (const Bytes& payload : {Bytes{}, Bytes(32, 1)}) {
        auto refused = process_generate_random_response(answer(139, payload), 32);
        ASSERT_THAT(refused, IsError(GenerateRandomResponseErrorKind::FirmwareError));
        const auto* firmware = refused.error().payload_as<core::FirmwareError>();
        ASSERT_NE(firmware, nullptr);
        EXPECT_EQ(firmware->kind(), FirmwareErrorKind::InvalidSession);
        EXPECT_EQ(refused.error().display(), firmware->display());
    }
}

}  // namespace hsm_info_commands_test
}  // namespace velmora::codec
