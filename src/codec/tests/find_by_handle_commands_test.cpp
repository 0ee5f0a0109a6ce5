/*
 * Checks the request that looks up a single key by its handle, and what becomes of a failure to
 * build it. The first test builds real requests and takes their payload apart with view_payload,
 * so that field positions and the search template can be compared directly. The second hands
 * ready-made marshaling errors to find_key_by_handle_request_from, which lets both failures be
 * tested without provoking them in the builder.
 */
#include "codec/find_by_handle_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marshaling/requests/tests/payload_view.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace find_by_handle_commands_test {

using test_support::IsError;

using marshaling::testing::be;
using marshaling::testing::view_payload;
using B = std::vector<std::uint8_t>;

B request_bytes(const marshaling::RequestPacket& r) { return B(r.payload().begin(), r.payload().end()); }

TEST(FindKeyByHandleRequest, AsksForOneHandleOfAnyKindByItsLow32Bits) {
    struct Row {
        std::uint64_t handle;
        std::uint64_t sent;
    };
    // The last handle needs 33 bits: 0x1'0000'0007 loses its top bit and is sent as 0x7, while
    // 0xFFFF'FFFF still passes whole.
    const Row rows[] = {{0x11, 0x11}, {0xFFFF'FFFF, 0xFFFF'FFFF}, {0x1'0000'0007, 0x7}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.handle);
        auto req = create_find_key_by_handle_request(0x0102'0304, row.handle);
        ASSERT_TRUE(req.has_value()) << req.error().display();
        EXPECT_EQ(req->header().opcode, 0xBF);
        const auto v = view_payload(request_bytes(*req));
        // The record, then room for the answer record and exactly one handle.
        EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24, 8}));
        ASSERT_GE(v.inputs.size(), 3u);
        EXPECT_EQ(be(v.inputs[0], 0, 8), row.sent);
        EXPECT_EQ(be(v.inputs[0], 12, 4), 0x0102'0304u);
        // Any class, key type and token: none of them is part of the template.
        const B& tmpl = v.inputs[2];
        // Entries are a 4-byte type, a 4-byte length and the value, so each step is 8 bytes plus
        // that length; the loop bound keeps both reads inside the template.
        for (std::size_t off = 0; off + 8 <= tmpl.size();) {
            const auto type = be(tmpl, off, 4);
            EXPECT_NE(type, 0x000u) << "class";
            EXPECT_NE(type, 0x100u) << "key type";
            EXPECT_NE(type, 0x001u) << "token";
            off += 8 + be(tmpl, off + 4, 4);
        }
    }
}

TEST(FindKeyByHandleRequest, BuilderFailuresAreLoggedAndConverted) {
    using K = CreateFindObjectsRequestErrorKind;
    using MK = marshaling::MarshalingErrorKind;
    struct Row {
        marshaling::MarshalingError error;
        K kind;
        std::string text;
    };
    const Row rows[] = {
        {marshaling::MarshalingError::with_code(MK::FfiUnhandledRc, 0x4000'0123), K::FfiUnhandledRc,
         "Unhandled return code received from ark1_api. Code: 40000123."},
        {marshaling::MarshalingError(MK::CApiMallocFailed), K::InternalError, "Failed to create FindObjects request. Error: "},
    };
    for (const auto& row : rows) {
        test_support::LogCapture logs;
        auto r = find_key_by_handle_request_from(std::unexpected(row.error));
        ASSERT_THAT(r, IsError(row.kind));
        // rfind with position 0 can match only at the start, so the second row may leave open what
        // follows "Error: ".
        EXPECT_EQ(r.error().display().rfind(row.text, 0), 0u) << r.error().display();
        EXPECT_EQ(logs.count(spdlog::level::err, "HsmRequestFfiError: " + row.error.debug()), 1u);
    }
}

}  // namespace find_by_handle_commands_test
}  // namespace velmora::codec
