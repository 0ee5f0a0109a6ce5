/*
 * Checks the header of the server key cache's completion request and how answers with chosen
 * statuses and payloads are turned into success or an error.
 */
#include "codec/server_key_cache_commands.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::codec {
namespace server_key_cache_commands_test {

using B = marshaling::Bytes;

marshaling::HsmResponse cache_answer(std::uint32_t status, B payload) {
    marshaling::HsmResponse r;
    r.header.status = status;
    r.header.msg_type = 4;
    r.payload = std::move(payload);
    return r;
}

// Flattens success and failure to text, so one table column can hold either.
std::string verdict(const std::expected<void, core::FirmwareError>& r) { return r ? "Ok" : r.error().debug(); }

TEST(ServerKeyCacheOpDone, IsABareType19Header) {
    const auto request = create_server_key_cache_op_done_request();
    marshaling::MessageHeader expected{};
    expected.msg_type = 19;
    EXPECT_EQ(request.header(), expected);
    EXPECT_TRUE(request.payload().empty());
    EXPECT_TRUE(request.extended_header().empty());
}

// A refusal by the cache is an error, whether carried by the status or by the response
// header inside the payload.
TEST(ServerKeyCacheAnswer, StatusThenResponseCode) {
    B refused(16, 0);
    // The response code is a big-endian word at the start of the payload, so byte 3 alone makes it
    // 153.
    refused[3] = 153;
    // With status 0 an empty payload passes, but 7 bytes are too few for the header and fail. An
    // unmapped status keeps its number: 0x30000080 is 805306496.
    const struct {
        marshaling::HsmResponse response;
        std::string expected;
    } cases[] = {
        {cache_answer(0, {}), "Ok"},
        {cache_answer(0, B(16, 0)), "Ok"},
        {cache_answer(0x30000080, {}), "FunctionFailed(805306496)"},
        {cache_answer(0, refused), "TooManyRecords"},
        {cache_answer(0, B(7, 0)), "HsmResponseProcessing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(process_server_key_cache_response(c.response)), c.expected) << c.expected;
    }
}

}  // namespace server_key_cache_commands_test
}  // namespace velmora::codec
