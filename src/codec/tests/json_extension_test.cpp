#include "codec/json_extension.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/cert_store_response.hpp"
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

// The retry decision reads a reply as the operations do: every form their reader takes is
// a throttling reply here too, and what their reader refuses is unreadable here.
TEST(JsonExtension, ReplyErrorReadsEveryFormTheOperationsRead) {
    using core::FirmwareErrorKind;
    constexpr auto kThrottled = FirmwareErrorKind::Throttled;
    constexpr auto kUnreadable = FirmwareErrorKind::HsmResponseProcessing;
    const struct {
        const char* what;
        std::string_view json;
        std::optional<FirmwareErrorKind> error;
    } cases[] = {
        {"objects", R"({"request_id":"1","body":{"operation":"Error","result":{"kind":"ThroughputLimitExceeded"}}})",
         kThrottled},
        {"kind as a one-key object", R"({"request_id":"1","body":{"operation":"Error","result":{"kind":{"ThroughputLimitExceeded":null}}}})",
         kThrottled},
        {"operation as a one-key object", R"({"request_id":"1","body":{"operation":{"Error":null},"result":{"kind":"ThroughputLimitExceeded"}}})",
         kThrottled},
        {"result before operation", R"({"body":{"result":{"kind":"ThroughputLimitExceeded"},"operation":"Error"},"request_id":"1"})",
         kThrottled},
        {"response as a sequence", R"(["1",{"operation":"Error","result":{"kind":"ThroughputLimitExceeded"}}])", kThrottled},
        {"body as a sequence", R"({"request_id":"1","body":["Error",{"kind":"ThroughputLimitExceeded"}]})", kThrottled},
        {"error as a sequence", R"({"request_id":"1","body":{"operation":"Error","result":["ThroughputLimitExceeded"]}})",
         kThrottled},
        {"sequences all through", R"(["1",["Error",[{"ThroughputLimitExceeded":null}]]])", kThrottled},
        {"unknown keys passed over", R"({"request_id":"1","extra":0,"body":{"operation":"Error","result":{"kind":"ThroughputLimitExceeded","more":1}}})",
         kThrottled},
        {"another error", R"({"request_id":"1","body":{"operation":"Error","result":{"kind":"ObjectNotFound"}}})", std::nullopt},
        {"an error of an unknown kind", R"({"request_id":"1","body":["Error",[{"SomethingNew":[1,2]}]]})", std::nullopt},
        {"a result", R"({"request_id":"1","body":{"operation":"DestroyObject","result":null}})", std::nullopt},
        {"an unknown operation", R"(["1",["SomethingNew",{}]])", std::nullopt},
        {"not JSON", "not json", kUnreadable},
        {"no request id", R"({"body":{"operation":"Error","result":{"kind":"ThroughputLimitExceeded"}}})", kUnreadable},
        {"request id twice", R"({"request_id":"1","request_id":"2","body":{"operation":"Error","result":{"kind":"ThroughputLimitExceeded"}}})",
         kUnreadable},
        {"kind with a payload", R"({"request_id":"1","body":{"operation":"Error","result":{"kind":{"ThroughputLimitExceeded":1}}}})",
         kUnreadable},
        {"error without its kind", R"({"request_id":"1","body":{"operation":"Error","result":{}}})", kUnreadable},
        {"a sequence too long", R"(["1",["Error",["ThroughputLimitExceeded"]],3])", kUnreadable},
        {"text after the reply", R"(["1",["Error",["ThroughputLimitExceeded"]]] x)", kUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const marshaling::Bytes payload(c.json.begin(), c.json.end());
        test_support::LogCapture logs;
        const auto error = json_extension_reply_error(payload);
        EXPECT_EQ(error ? std::optional(error->kind()) : std::nullopt, c.error);

        // The operations' reader on the same bytes.
        const auto read = cert_store::parse_response(payload);
        EXPECT_EQ(read.has_value(), c.error != kUnreadable) << (read ? std::string() : read.error());
        if (!read) continue;
        const auto* refusal = std::get_if<cert_store::ErrorResponse>(&read->body);
        EXPECT_EQ(refusal != nullptr && refusal->kind == cert_store::ErrorResponseKind::ThroughputLimitExceeded,
                  c.error == kThrottled);
    }
}

}  // namespace json_extension_test
}  // namespace velmora::codec
