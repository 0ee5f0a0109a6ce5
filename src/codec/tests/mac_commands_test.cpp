/*
 * Builds MAC requests and reads hand-made answers in two separate halves. The request tests decode
 * what a builder returned through view_of and compare its parameters, input lengths and output
 * lengths. The answer tests wrap a status and payload with answer() and check what the matching
 * process function makes of them. Refusals are compared by error kind, and by number or text where
 * the detail matters. A LogCapture has to exist before the calls whose records, or lack of
 * records, are asserted.
 */
#include <gtest/gtest.h>

#include "codec/mac_commands.hpp"
#include "codec/tests/sym_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace mac_commands_test {

using test_support::HasBlock;
using test_support::IsError;

using namespace testing;
using spdlog::level::trace;

constexpr std::uint64_t kKey = 0x99;
constexpr std::uint32_t kSession = 12;

TEST(MacCommands, HmacRequestPerAlgorithm) {
    struct Row {
        HmacAlgorithm algorithm;
        std::uint16_t mac_type;
        std::uint16_t out_len;
        // Length of an extra leading input, 0 when there is none. SHA-224 and SHA-384 carry the
        // full 32- and 64-byte state of the SHA-256 and SHA-512 computations they truncate, which
        // is longer than their own 28- and 48-byte digests.
        std::size_t initial_state;
    } rows[] = {
        {HmacAlgorithm::Sha1, 2, 20, 0},   {HmacAlgorithm::Sha224, 6, 28, 32}, {HmacAlgorithm::Sha256, 3, 32, 0},
        {HmacAlgorithm::Sha384, 4, 48, 64}, {HmacAlgorithm::Sha512, 5, 64, 64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(name_of(row.algorithm));
        auto r = create_hmac_request(kSession, kKey, counting(100), row.algorithm);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header().opcode, 0x0607);
        const auto v = view_of(*r);
        EXPECT_EQ(v.param_a, 8);
        EXPECT_EQ(v.param_b, row.mac_type);
        EXPECT_EQ(v.out_lens, (Words{row.out_len}));
        Lens inputs = {8, 100};
        // The state goes first, so SHA-224 expects {32, 8, 100} where SHA-256 expects {8, 100}.
        if (row.initial_state != 0) inputs.insert(inputs.begin(), row.initial_state);
        EXPECT_EQ(v.input_lens(), inputs);
        EXPECT_EQ(hmac_digest_size(row.algorithm), row.out_len);
    }
}

TEST(MacCommands, HmacMessageTooLongIsRefusedSilently) {
    test_support::LogCapture logs;
    // 65536 is the first length that 16 bits cannot hold.
    auto r = create_hmac_request(kSession, kKey, Bytes(65536, 0), HmacAlgorithm::Sha256);
    EXPECT_THAT(r, IsError(codec::CreateHmacRequestErrorKind::DataBufferTooLarge));
    EXPECT_TRUE(logs.records().empty());
    // 65335 bytes still fit. The limit is pinned only to somewhere between this and 65536.
    EXPECT_TRUE(create_hmac_request(kSession, kKey, Bytes(65535 - 200, 0), HmacAlgorithm::Sha256));
}

TEST(MacCommands, CmacRequests) {
    auto sign = create_cmac_sign_request(kSession, kKey, Bytes(16000, 1));
    ASSERT_TRUE(sign);
    EXPECT_EQ(view_of(*sign).param_b, 7);
    EXPECT_EQ(view_of(*sign).out_lens, (Words{16}));
    // One byte past the longest message accepted above. The ASSERT that follows is needed because
    // error() may be read only when the result holds an error.
    auto too_long = create_cmac_sign_request(kSession, kKey, Bytes(16001, 1));
    ASSERT_THAT(too_long, IsError(codec::CreateCmacSignRequestErrorKind::FfiUnhandledRc));
    EXPECT_EQ(too_long.error().fields().at(0).as_number(), 0x4000020Fu);

    auto verify = create_cmac_verify_request(kSession, kKey, counting(30), counting(16));
    ASSERT_TRUE(verify);
    EXPECT_EQ(view_of(*verify).param_a, 9);
    // The 16-byte signature precedes the 30-byte message.
    EXPECT_EQ(view_of(*verify).input_lens(), (Lens{8, 16, 8, 30}));
    auto long_sig = create_cmac_verify_request(kSession, kKey, counting(30), counting(17));
    ASSERT_THAT(long_sig, IsError(codec::CreateCmacVerifyRequestErrorKind::FfiUnhandledRc));
    EXPECT_EQ(long_sig.error().fields().at(0).as_number(), 0x40000206u);

    auto sign_probe = create_cmac_sign_init_request(kSession, kKey);
    ASSERT_TRUE(sign_probe);
    EXPECT_EQ(view_of(*sign_probe).param_a, 10);
    EXPECT_EQ(view_of(*sign_probe).input_lens(), (Lens{8}));
    EXPECT_TRUE(view_of(*sign_probe).out_lens.empty());
    auto verify_probe = create_cmac_verify_init_request(kSession, kKey);
    ASSERT_TRUE(verify_probe);
    const auto vp = view_of(*verify_probe);
    EXPECT_EQ(vp.param_a, 11);
    EXPECT_EQ(vp.input_lens(), (Lens{8, 16, 8}));
    // The first input is a big-endian number giving the length of the 16-byte input after it. The
    // probe keeps that signature-sized input and leaves out only the message.
    EXPECT_EQ(be(vp.inputs[0], 0, 8), 16u);
}

TEST(MacCommands, CmacAnswers) {
    auto sixteen = process_cmac_sign_response(answer(0, counting(16)));
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(*sixteen, counting(16));
    // Sixteen is an upper bound, so seventeen is the first length refused.
    auto seventeen = process_cmac_sign_response(answer(0, counting(17)));
    ASSERT_FALSE(seventeen);
    EXPECT_EQ(seventeen.error().display(), "Unexpected failure: Expected signature to be at most 16 bytes but got 17 bytes");

    EXPECT_TRUE(process_cmac_verify_response(answer(0)));
    auto payload = process_cmac_verify_response(answer(0, counting(4)));
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().display(),
              "Unexpected failure: Expected verification payload to be 0 length, but found length: 4");
    // The same four bytes under a failing status give FirmwareError: the status is judged before
    // the payload length.
    auto failed = process_cmac_verify_response(answer(kStatusInvalidInput, counting(4)));
    EXPECT_THAT(failed, IsError(codec::CmacVerifyResponseErrorKind::FirmwareError));

    auto hmac = process_hmac_response(answer(0, counting(32)));
    ASSERT_TRUE(hmac);
    EXPECT_EQ(*hmac, counting(32));
}

TEST(MacCommands, CmacProbeAnswers) {
    test_support::LogCapture logs;
    // A probe succeeds on this status, not on 0.
    EXPECT_TRUE(process_cmac_sign_init_response(answer(kStatusKeyOperationSanityOk)));
    EXPECT_TRUE(logs.contains(trace, "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for Cmac sign"));
    EXPECT_TRUE(process_cmac_verify_init_response(answer(kStatusKeyOperationSanityOk)));
    EXPECT_TRUE(logs.contains(trace, "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for Cmac verify"));

    // Status 0, a success for the real operation, is an error of its own kind for a probe.
    auto success = process_cmac_sign_init_response(answer(0));
    ASSERT_FALSE(success);
    EXPECT_THAT(success, IsError(codec::CmacSignInitResponseErrorKind::UnexpectedSignSuccess,
                                 "Unexpected success received for Cmac sign init"));
    // Unlike the cipher probes, the result-size code is no sign of a usable key here.
    auto size = process_cmac_verify_init_response(answer(kStatusInvalidLength));
    EXPECT_THAT(size, IsError(codec::CmacVerifyInitResponseErrorKind::FirmwareError,
                              HasBlock<core::FirmwareError>(IsError(core::FirmwareErrorKind::InvalidLength))));
}

}  // namespace mac_commands_test
}  // namespace velmora::codec
