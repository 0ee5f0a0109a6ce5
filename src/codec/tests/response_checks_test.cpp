/*
 * Runs hand-built HSM responses through the status processors and compares the outcome with
 * literal text. `answer` builds a response, `outcome` flattens success and failure into one string
 * so both fit a table column, and `index_of` turns the order of captured log records into
 * positions that can be compared.
 */
#include "codec/response_checks.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::codec {
namespace response_checks_test {

// Position of the first record whose "level|message" starts with `prefix`, or -1.
int index_of(const test_support::LogCapture& logs, const std::string& prefix) {
    const auto all = logs.lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
}

marshaling::HsmResponse answer(std::uint32_t status, marshaling::Bytes payload, std::uint8_t msg_type = 4) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.header.msg_type = msg_type;
    r.payload = std::move(payload);
    return r;
}

std::string outcome(const std::expected<void, core::FirmwareError>& r) { return r ? "Ok" : r.error().debug(); }

TEST(NamedStatusResponse, StatusThenHeaderThenResponseCode) {
    const marshaling::Bytes ok16(16, 0);
    marshaling::Bytes too_many(16, 0);
    // Status and length match the accepted payload; byte 3 alone differs, so the 153 there is what
    // turns Ok into TooManyRecords.
    too_many[3] = 153;
    const struct {
        marshaling::HsmResponse response;
        std::string expected;
    } cases[] = {
        {answer(0, marshaling::Bytes(15, 0)), "HsmResponseProcessing"},
        {answer(0, ok16), "Ok"},
        {answer(0, too_many), "TooManyRecords"},
        {answer(187, {}), "Throttled"},  // a failing status is reported without reading the payload
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(process_named_status_response(c.response, "login")), c.expected);
}

TEST(NamedStatusResponse, ShortPayloadLogsAfterTheStatusRecord) {
    test_support::LogCapture logs;
    (void)process_named_status_response(answer(0, marshaling::Bytes(15, 0)), "logout");
    const int status = index_of(logs, "debug|HSM returned RET_OK response code for logout.");
    const int decode = index_of(logs, "error|Error in deserialization of data: ");
    // A missing status record gives -1, and any decode record found would then pass the comparison
    // below, so presence is asserted first.
    ASSERT_GE(status, 0);
    EXPECT_GT(decode, status);
    EXPECT_EQ(index_of(logs, "debug|Successfully processed"), -1);
}

TEST(StatusResponse, IgnoresThePayload) {
    // Three bytes would be too short for the named processor, which refuses 15; here they change
    // nothing.
    EXPECT_EQ(outcome(process_status_response(answer(0, marshaling::Bytes(3, 0xFF)))), "Ok");
    EXPECT_EQ(outcome(process_status_response(answer(0x30000086, {}))), "ObjectNotSynced");
    const auto oob = check_out_of_band_response_status(answer(249, {}));
    // error() may be read just when the result holds no value, so this has to stop the test.
    ASSERT_FALSE(oob);
    EXPECT_EQ(oob.error()->debug(), "Certificate(HsmTrustAnchor(PartitionTaInstalled))");
}

TEST(DescribeMessageType, KeepAliveHasNoDescription) {
    EXPECT_EQ(describe_message_type(answer(0, {}, 3)), std::nullopt);
    EXPECT_EQ(describe_message_type(answer(0, {}, 7)), "message type 7");
}

TEST(ResponseProcessingErrorText, CodeInDecimal) {
    // 0x80000000 is one above the largest signed 32-bit value, so a signed conversion would print
    // a minus sign instead of 2147483648.
    const ResponseProcessingError e(ResponseProcessingErrorKind::GeneralHsmError,
                                    {core::Field::text("bad"), core::Field::number(0x80000000)});
    EXPECT_EQ(e.display(), "General HSM Error: bad. Response Code: 2147483648");
}

}  // namespace response_checks_test
}  // namespace velmora::codec
