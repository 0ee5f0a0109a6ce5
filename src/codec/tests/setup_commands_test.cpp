/*
 * Checks the commands used while a connection is set up, from both sides. Requests are built and
 * their header fields and payload bytes compared with fixed offsets; answers are put together by
 * hand from a status and a payload and given to the matching parser. The tests share no state and
 * can run in any order. Many answers differ from a good one in a single respect, such as one byte
 * of length or the response code, so that the error kind shows which check refused them.
 */
#include "codec/setup_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codec/tests/mgmt_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace setup_commands_test {

using test_support::IsError;

using namespace mgmt_testing;
using core::FirmwareErrorKind;

TEST(ServerVersion, RequestBytes) {
    struct Case {
        const char* what;
        std::optional<std::uint8_t> major;
        std::optional<std::uint8_t> minor;
        std::optional<Bytes> payload;
        std::optional<codec::ServerVersionRequestErrorKind> error;
    };
    const Case cases[] = {
        // The offer the connection bring-up makes.
        {"offer 2.9", kServerVersionOfferMajor, kServerVersionOfferMinor, Bytes{0x02, 0x09}, std::nullopt},
        {"0.9", 0, 9, Bytes{0x00, 0x09}, std::nullopt},
        {"no values", std::nullopt, std::nullopt, std::nullopt,
         codec::ServerVersionRequestErrorKind::InvalidMajorVersionParameter},
        {"no minor", 2, std::nullopt, std::nullopt, codec::ServerVersionRequestErrorKind::InvalidMinorVersionParameter},
    };
    for (const auto& c : cases) {
        auto r = create_server_version_request(c.major, c.minor);
        // With both values missing the error names the major version, so that one is checked
        // first.
        if (c.error) {
            EXPECT_THAT(r, IsError(*c.error)) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what;
        // The expected payload is empty in the refused rows, so it may only be dereferenced after
        // those have left through the continue above.
        EXPECT_EQ(Bytes(r->payload().begin(), r->payload().end()), *c.payload) << c.what;
        EXPECT_EQ(r->header().in_len, 2) << c.what;
        EXPECT_EQ(r->header().msg_type, 10) << c.what;
        EXPECT_EQ(r->header().srv_flag, 0) << c.what;
        EXPECT_EQ(r->header().e2e_msg, 0) << c.what;
        EXPECT_TRUE(r->extended_header().empty()) << c.what;
    }
}

TEST(ServerVersion, Answers) {
    auto ok = process_server_version_response(answer(0, {0x01, 0x02}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (ComponentVersion{1, 2}));

    // Started after the good answer, so the count below covers only the refused one.
    test_support::LogCapture logs;
    // The length must match exactly: a third byte is refused, not ignored.
    auto longer = process_server_version_response(answer(0, {1, 2, 3}));
    EXPECT_THAT(longer, IsError(codec::ServerVersionResponseErrorKind::HsmResponseProcessingFailed));
    EXPECT_EQ(logs.count(spdlog::level::err, "Failed to process response of server version info."), 1u);

    // The payload is empty too, yet the error is the failed operation: the status is judged before
    // the length.
    auto failed = process_server_version_response(answer(150, {}));
    EXPECT_THAT(failed, IsError(codec::ServerVersionResponseErrorKind::HsmOperationFailed));
}

TEST(ServerInfo, RequestsCarryTheValue) {
    const auto mgmt = create_management_server_info_request();
    EXPECT_EQ(mgmt.header().msg_type, 0xF4);
    EXPECT_EQ(mgmt.header().srv_flag, 1);
    EXPECT_EQ(mgmt.header().in_len, 48);
    EXPECT_EQ(Bytes(mgmt.payload().begin(), mgmt.payload().end()), Bytes(48, 0));

    ServerDetails details{};
    // Each byte holds its own offset, so the expected values below show which part of the details
    // was sent.
    for (std::size_t i = 0; i < details.size(); ++i) details[i] = static_cast<std::uint8_t>(i);
    const auto crypto = create_crypto_server_info_request(server_details_tail(details));
    EXPECT_EQ(crypto.header().msg_type, 0xF5);
    Bytes expected(48, 0);
    // The tail starts at offset 56 of the 64 bytes, so the payload opens with 56 to 63 and its
    // other 40 bytes stay zero.
    for (std::size_t i = 0; i < 8; ++i) expected[i] = static_cast<std::uint8_t>(56 + i);
    EXPECT_EQ(Bytes(crypto.payload().begin(), crypto.payload().end()), expected);
}

TEST(ServerInfo, Answers) {
    // Longer than the 64 bytes the parser needs; the 36 extra bytes are left out of the result
    // without an error.
    Bytes body(100);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
    auto ok = process_server_info_response(answer(0, body));
    ASSERT_TRUE(ok);
    // The password encryption key is kept apart, its bytes zero in the details.
    Bytes kept(body.begin(), body.begin() + 64);
    // The key takes the 32 bytes from 24 up to 56. They are blanked here because the parser hands
    // them out only through password_key.
    std::fill(kept.begin() + 24, kept.begin() + 56, std::uint8_t{0});
    EXPECT_EQ(Bytes(ok->details.begin(), ok->details.end()), kept);
    const auto key = ok->password_key.as_slice();
    EXPECT_EQ(Bytes(key.begin(), key.end()), Bytes(body.begin() + 24, body.begin() + 56));

    // One byte under the minimum; the message has to give both the length found and the one
    // expected.
    auto short_answer = process_server_info_response(answer(0, Bytes(63, 0)));
    ASSERT_THAT(short_answer, IsError(codec::ServerInfoResponseErrorKind::PayloadProcessing));
    EXPECT_NE(short_answer.error().display().find("Length: 63. Expected: 64"), std::string::npos);

    auto failed = process_server_info_response(answer(139, {}));
    EXPECT_THAT(failed, IsError(codec::ServerInfoResponseErrorKind::FirmwareError));
}

TEST(VersionReport, LayoutAndCutTexts) {
    // The text field has 129 bytes, and 60 + 1 + 71 = 132 would not fit. The platform text is cut
    // to 57 while the build text stays whole, and 57 + 1 + 71 fills the field exactly.
    const std::string platform(60, 'p');
    const std::string build(71, 'b');
    core::ClientInfo info{platform, build, core::ClientKind::Ksp, core::ClientVersion{2, 7, 4}};
    test_support::LogCapture logs;
    auto r = create_version_report_request(info);
    ASSERT_TRUE(r);
    const Bytes p(r->payload().begin(), r->payload().end());
    // The parts add up as 4 leading bytes, 12 of version, 1 of client kind, 15 zeros, 129 of text
    // and 3 zeros.
    ASSERT_EQ(p.size(), 164u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{0xE0, 0xD1, 0x00, 0x0F}));
    // The three version numbers are four bytes each with the lowest byte first, unlike the
    // big-endian words of the other commands tested here.
    EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 16), (Bytes{2, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0}));
    EXPECT_EQ(p[16], 8);
    EXPECT_EQ(Bytes(p.begin() + 17, p.begin() + 32), Bytes(15, 0));
    const std::string field(p.begin() + 32, p.begin() + 161);
    EXPECT_EQ(field, std::string(57, 'p') + ":" + build);
    EXPECT_EQ(Bytes(p.begin() + 161, p.end()), Bytes(3, 0));
    EXPECT_EQ(r->header().msg_type, 0xAA);
    EXPECT_EQ(r->header().in_len, 164);
    EXPECT_EQ(logs.count(spdlog::level::warn, "too large for reporting"), 1u);

    // A short text leaves the rest of the field zero; a cut never splits a character.
    const std::string accented = std::string(56, 'x') + "\xC3\xA9" + "yz";  // the cut would fall inside é
    // The limit of 57 bytes for the platform text holds even though a short build text leaves room
    // in the field. Byte 57 would be the first half of the two-byte é, so the cut moves back to
    // 56, giving 56 + 1 + 2 = 59 bytes of text.
    core::ClientInfo small{accented, "id", core::ClientKind::Cng, core::ClientVersion{1, 0, 0}};
    auto s = create_version_report_request(small);
    ASSERT_TRUE(s);
    const Bytes q(s->payload().begin(), s->payload().end());
    EXPECT_EQ(q[16], 7);
    EXPECT_EQ(std::string(q.begin() + 32, q.begin() + 32 + 59), std::string(56, 'x') + ":id");
    EXPECT_EQ(q[32 + 59], 0);
}

TEST(AppInitialize, RequestAndAnswers) {
    auto req = create_app_initialize_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->header().opcode, 0x92);
    EXPECT_EQ(req->header().session_handle, 0u);
    const Bytes data = input_data(req->payload());
    EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 27), "PARTITION_1");

    // Byte 7 is the low end of the word at 4, which gives 2. Byte 18 is the second lowest of the
    // word at 16, so that one reads 0x0100, or 256.
    Bytes ok_body(20, 0);
    ok_body[7] = 0x02;
    ok_body[18] = 0x01;
    auto ok = process_app_initialize_response(answer(0, ok_body));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (AppInitializeResult{256, 2}));

    // Only the response code differs from the good answer, so the refusal can come from nothing
    // else.
    Bytes refused = ok_body;
    refused[3] = 5;
    auto failed = process_app_initialize_response(answer(0, refused));
    ASSERT_THAT(failed, IsError(codec::AppInitializeErrorKind::HsmOperationFailed));
    EXPECT_NE(failed.error().display().find("Response Code: 5"), std::string::npos);

    // Sixteen bytes hold the response header but not the four-byte value behind it.
    auto short_answer = process_app_initialize_response(answer(0, Bytes(16, 0)));
    EXPECT_THAT(short_answer, IsError(codec::AppInitializeErrorKind::HsmResponseProcessingFailed));
}

TEST(AuthorizeSession, RequestAndAnswers) {
    auto missing = create_authorize_session_request(std::nullopt, 1u);
    EXPECT_THAT(missing, IsError(codec::AuthorizeSessionErrorKind::InvalidSessionHandle));
    auto missing_target = create_authorize_session_request(1u, std::nullopt);
    EXPECT_THAT(missing_target, IsError(codec::AuthorizeSessionErrorKind::InvalidTargetSessionHandle));

    auto req = create_authorize_session_request(0x40000002u, 0x77u);
    ASSERT_TRUE(req);
    const Bytes data = input_data(req->payload());
    // The handle 0x40000002 goes out as 2: its high flag bit is not part of what the request
    // carries.
    EXPECT_EQ(be_at(data, 12, 4), 2u);
    EXPECT_EQ(be_at(data, 20, 4), 0x77u);

    EXPECT_TRUE(process_authorize_session_response(answer(0, Bytes(16, 0))));
    // The answer is the 16-byte header and nothing more, so one extra byte is already an error.
    auto longer = process_authorize_session_response(answer(0, Bytes(17, 0)));
    EXPECT_THAT(longer, IsError(codec::AuthorizeSessionResponseErrorKind::HsmResponseProcessingFailed));
    Bytes refused(16, 0);
    refused[3] = 150;
    auto failed = process_authorize_session_response(answer(0, refused));
    EXPECT_THAT(failed, IsError(codec::AuthorizeSessionResponseErrorKind::HsmOperationFailed));
}

TEST(PartitionInfo, RequestName) {
    const Bytes name(20, 'N');
    auto req = create_get_partition_info_request(1, name);
    ASSERT_TRUE(req);
    const Bytes data = input_data(req->payload());
    // The name field is the 16 bytes from 20 to 35. A name of 20 characters is cut to 15 so that a
    // closing zero always fits.
    EXPECT_EQ(Bytes(data.begin() + 20, data.begin() + 35), Bytes(15, 'N'));
    EXPECT_EQ(data[35], 0);

    test_support::LogCapture logs;
    auto empty = create_get_partition_info_request(1, {});
    ASSERT_THAT(empty, IsError(GetPartitionInfoRequestErrorKind::FfiUnhandledRc));
    // The display and the log show the same code, once in hexadecimal and once in decimal:
    // 0x4000021C is 1073742364.
    EXPECT_TRUE(empty.error().display().ends_with("4000021C."));
    EXPECT_EQ(logs.count(spdlog::level::err, "HsmRequestFfiError: FfiUnhandledRc(1073742364)"), 1u);
}

TEST(PartitionInfo, Answers) {
    // The 16-byte response header followed by 248 bytes of information, which is all the parser
    // returns.
    Bytes body(264, 0);
    for (std::size_t i = 16; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
    auto ok = process_get_partition_info_response(answer(0, body));
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes(ok->begin(), ok->end()), Bytes(body.begin() + 16, body.end()));

    auto short_answer = process_get_partition_info_response(answer(0, Bytes(263, 0)));
    EXPECT_THAT(short_answer, IsError(FirmwareErrorKind::HsmResponseProcessing));

    // The length is still right, so the response code in the header is the only reason for the
    // refusal.
    body[3] = 153;
    auto inner = process_get_partition_info_response(answer(0, body));
    EXPECT_THAT(inner, IsError(FirmwareErrorKind::TooManyRecords));

    // A failing status is reported whatever the payload holds.
    auto failed = process_get_partition_info_response(answer(139, {}));
    EXPECT_THAT(failed, IsError(FirmwareErrorKind::InvalidSession));
}

}  // namespace setup_commands_test
}  // namespace velmora::codec
