#include "codec/json_extension.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"

namespace velmora::codec {
namespace json_extension_test {

using Bytes = std::vector<std::uint8_t>;

TEST(JsonExtension, RequestLayout) {
    auto r = create_tarsel_ext_request(Bytes{'{', '}'});
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->payload().begin(), r->payload().end()), (Bytes{0x01, 0x00, 0x00, 0x00, 0x7B, 0x7D}));
    auto expected = marshaling::MessageHeader{};
    expected.in_len = 6;
    expected.opcode = 1;
    expected.msg_type = 0xAB;
    EXPECT_EQ(r->header(), expected);
    EXPECT_TRUE(r->extended_header().empty());
}

TEST(JsonExtension, LargestTextFitsAndOneMoreIsRefused) {
    EXPECT_TRUE(create_tarsel_ext_request(Bytes(65531, 'a')));
    auto refused = create_tarsel_ext_request(Bytes(65532, 'a'));
    ASSERT_FALSE(refused);
}

TEST(JsonExtension, AnswerIsItsPayloadOrTheFirmwareError) {
    marshaling::HsmResponse ok;
    ok.payload = {'{', '}'};
    test_support::LogCapture logs;
    auto body = process_tarsel_ext_response(ok, "GetClientData");
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, (Bytes{'{', '}'}));
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, "HSM returned RET_OK response code for GetClientData.");
    EXPECT_EQ(records[0].target, kTarselExtLogTarget);

    marshaling::HsmResponse empty;
    auto none = process_tarsel_ext_response(empty, "GetClientData");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    marshaling::HsmResponse failed;
    failed.header.status = 0x81;
    failed.payload = {'{', '}'};
    auto err = process_tarsel_ext_response(failed, "GetClientData");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), core::map_firmware_error(0x81).error());
}

}  // namespace json_extension_test
}  // namespace velmora::codec
