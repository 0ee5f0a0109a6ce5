// The ML-DSA and EC point multiplication command makers and parsers.

#include <gtest/gtest.h>

#include <functional>

#include "codec/ec_point_mult_commands.hpp"
#include "codec/mldsa_commands.hpp"
#include "codec/tests/asym_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace mldsa_point_mult_commands_test {

using test_support::IsError;

using namespace testing;
using marshaling::HsmRequest;

constexpr std::uint64_t kKey = 0x0000'0000'0000'0A0B;

template <class E>
HsmRequest made(std::expected<HsmRequest, E> r) {
    if (!r) ADD_FAILURE() << r.error().display();
    return r ? std::move(*r) : HsmRequest{};
}

// The 96-byte block: key, operation code, data length, third and fourth words, mode.
Bytes block(std::uint32_t code, std::uint32_t data_len, std::uint32_t third, std::uint8_t mode) {
    Bytes b(96, 0);
    for (std::size_t i = 0; i < 8; ++i) b[0x28 + i] = static_cast<std::uint8_t>(kKey >> (8 * i));
    for (std::size_t i = 0; i < 4; ++i) {
        b[0x30 + i] = static_cast<std::uint8_t>(code >> (8 * i));
        b[0x34 + i] = static_cast<std::uint8_t>(data_len >> (8 * i));
        b[0x38 + i] = static_cast<std::uint8_t>(third >> (8 * i));
    }
    b[0x44] = mode;
    return b;
}

// A sign answer: the 48-byte record announcing `announced` bytes, then `follow` bytes.
Bytes mldsa_answer(std::uint32_t announced, std::size_t follow) {
    Bytes out(48, 0xEE);
    for (std::size_t i = 0; i < 4; ++i) out[40 + i] = static_cast<std::uint8_t>(announced >> (8 * i));
    const Bytes rest = counting(follow, 1);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(MldsaCommands, RequestTable) {
    const Bytes message = counting(100, 1);
    const Bytes mu = counting(64, 2);
    const Bytes signature = counting(2420, 3);
    const struct {
        std::string name;
        std::function<HsmRequest()> make;
        Expected expected;
    } rows[] = {
        {"sign, external pure, session unmasked",
         [&] { return made(create_mldsa_sign_request(0xC000'0001, kKey, message, 2420, MldsaInterface::ExternalPure)); },
         {.opcode = 3, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 196, .param_b = 2468,
          .in_total = 196, .out_total = 2468, .in_lens = {96, 100}, .out_lens = {48, 2420},
          .input_bytes = {{0, block(1, 100, 0, 0)}, {1, message}}, .session = 0xC000'0001, .param_e = kKey}},
        {"sign, external mu",
         [&] { return made(create_mldsa_sign_request(1, kKey, mu, 2420, MldsaInterface::MsgExternalMu)); },
         {.opcode = 3, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 160, .param_b = 2468,
          .in_total = 160, .out_total = 2468, .in_lens = {96, 64}, .out_lens = {48, 2420},
          .input_bytes = {{0, block(1, 64, 0, 3)}}, .session = 1, .param_e = kKey}},
        {"sign probe: one zero byte, no answer area",
         [&] { return made(create_mldsa_sign_init_request(1, kKey)); },
         {.opcode = 3, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 97, .param_b = 48,
          .in_total = 97, .out_total = 48, .in_lens = {96, 1}, .out_lens = {48},
          .input_bytes = {{0, block(1, 1, 0, 0)}, {1, Bytes{0}}}, .session = 1, .param_e = kKey}},
        {"verify",
         [&] { return made(create_mldsa_verify_request(1, kKey, message, signature, MldsaInterface::ExternalPure)); },
         {.opcode = 4, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 2616, .in_total = 2616,
          .in_lens = {96, 2420, 100}, .out_lens = {}, .input_bytes = {{0, block(1, 100, 2420, 0)}, {1, signature}},
          .session = 1, .param_e = kKey}},
        {"verify probe: operation code 2",
         [&] { return made(create_mldsa_verify_init_request(1, kKey)); },
         {.opcode = 4, .msg_type = 0x74, .cls = 0x1011, .timeout = 120, .param_a = 98, .in_total = 98,
          .in_lens = {96, 1, 1}, .out_lens = {}, .input_bytes = {{0, block(2, 1, 1, 0)}}, .session = 1,
          .param_e = kKey}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expect_made(row.make(), row.expected);
    }
    // Without a hash kind the custom pre-hash interface is refused by the builder.
    const auto prehash = create_mldsa_sign_request(1, kKey, Bytes(32, 1), 2420, MldsaInterface::ExternalCustomPrehash);
    ASSERT_FALSE(prehash);
    EXPECT_EQ(prehash.error().display(),
              "ML-DSA sign request creation failed with Unahndled response code received from ark1_api. Response "
              "code: 1073742364");
}

TEST(MldsaCommands, SignAnswers) {
    const struct {
        std::string name;
        Bytes payload;
        std::string expected;  // signature length, or the error's display
    } cases[] = {
        {"2420 announced and present, trailing bytes ignored", mldsa_answer(2420, 2430), "2420"},
        {"47 bytes", Bytes(47, 0), "Failed to process HSM response payload: Payload length 47 is smaller than expected 48."},
        {"2420 announced, 2000 present", mldsa_answer(2420, 2000),
         "Failed to process HSM response payload: Payload length 2048 is smaller than expected 2468."},
        // A record announcing no signature is refused, not an empty success.
        {"no signature announced", mldsa_answer(0, 0), "Failed to parse response header structure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = process_mldsa_sign_response(answer(0, c.payload));
        EXPECT_EQ(r ? std::to_string(r->size()) : r.error().display(), c.expected);
        if (r) {
            EXPECT_EQ(*r, counting(2420, 1));
        }
    }
    EXPECT_THAT(process_mldsa_sign_response(answer(kStatusThrottled)),
                IsError(MldsaSignResponseError::Kind::FirmwareError));
}

TEST(MldsaCommands, ProbeAnswers) {
    test_support::LogCapture logs;
    EXPECT_EQ(*process_mldsa_sign_init_response(answer(kStatusInvalidLength, mldsa_answer(3309, 0))), 3309u);
    EXPECT_EQ(process_mldsa_sign_init_response(answer(kStatusInvalidLength, Bytes(10, 0))).error().display(),
              "Payload length 10 is smaller than expected 48.");
    EXPECT_EQ(process_mldsa_sign_init_response(answer(0)).error().display(),
              "Unexpected success received for ML-DSA sign init");
    EXPECT_EQ(process_mldsa_sign_init_response(answer(kStatusInvalidInput)).error().debug(), "FirmwareError(KeySize)");
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Key provided is not able to do Sign/Verify operation. Inner error: 129"));

    EXPECT_TRUE(process_mldsa_verify_init_response(answer(kStatusKeyOperationSanityOk)));
    EXPECT_EQ(process_mldsa_verify_init_response(answer(0)).error().display(),
              "Unexpected success received for ML-DSA verify init");
    // Unlike the EC probes, InvalidLength is not a usable answer here.
    EXPECT_EQ(process_mldsa_verify_init_response(answer(kStatusInvalidLength)).error().debug(),
              "FirmwareError(InvalidLength(183))");
    EXPECT_EQ(process_mldsa_verify_init_response(answer(kStatusInvalidInput)).error().debug(),
              "FirmwareError(KeySize)");
}

TEST(EcPointMultCommands, RequestsAndAnswers) {
    const Bytes x = counting(32, 0x01);
    const Bytes y = counting(32, 0x21);
    const Bytes a = counting(32, 0x41);
    const struct {
        std::string name;
        CurveId curve;
        Expected expected;
    } rows[] = {
        {"P-256", CurveId::Prime256v1,
         {.opcode = 0x201E, .param_a = 2, .param_b = 0, .in_total = 104, .out_total = 64, .in_lens = {32, 32, 8, 32},
          .out_lens = {32, 32}, .input_bytes = {{0, x}, {1, y}, {2, be_bytes(kKey, 8)}, {3, a}}, .session = 2,
          .param_e = kKey}},
        {"secp256k1 sends curve id 34", CurveId::Secp256k1,
         {.opcode = 0x201E, .param_a = 2, .param_b = 0x4000, .in_total = 104, .out_total = 64,
          .in_lens = {32, 32, 8, 32}, .out_lens = {32, 32}, .session = 2, .param_e = kKey}},
        {"Ed25519 sends curve id 258", CurveId::Ed25519,
         {.opcode = 0x281E, .param_a = 2, .param_b = 0, .in_total = 104, .out_total = 64, .in_lens = {32, 32, 8, 32},
          .out_lens = {32, 32}, .session = 2, .param_e = kKey}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expect_made(made(create_ec_point_mult_request(2, kKey, row.curve, a, {x, y})), row.expected);
    }

    test_support::LogCapture logs;
    const auto short_point = create_ec_point_mult_request(2, kKey, CurveId::Secp384r1, a, {x, y});
    ASSERT_FALSE(short_point);
    EXPECT_EQ(short_point.error().display(),
              "Unhandled return code received when creating ec point multiplication request. Error: 40000206.");
    EXPECT_TRUE(logs.contains(spdlog::level::err, "HsmRequestFfiError: FfiUnhandledRc(1073742342)"));

    auto point = process_ec_point_mult_response(answer(0, cat({x, y})));
    ASSERT_TRUE(point);
    EXPECT_EQ(point->first, x);
    EXPECT_EQ(point->second, y);
    EXPECT_EQ(process_ec_point_mult_response(answer(0, Bytes(65, 1))).error().display(),
              "Expected payload length to be divisible by 2.");
    // An empty point is no result.
    EXPECT_EQ(process_ec_point_mult_response(answer(0, {})).error().display(), "Expected a non-empty EC point.");
    EXPECT_THAT(process_ec_point_mult_response(answer(kStatusThrottled, {})),
                IsError(EcPointMultResponseError::Kind::Firmware));

    // The secret form reads the same answers the same way.
    const auto secret = [](std::uint32_t status, Bytes payload) {
        return process_ec_point_mult_secret_response(marshaling::to_secret_response(answer(status, std::move(payload))));
    };
    auto kept = secret(0, cat({x, y}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(Bytes(kept->first.as_slice().begin(), kept->first.as_slice().end()), x);
    EXPECT_EQ(Bytes(kept->second.as_slice().begin(), kept->second.as_slice().end()), y);
    EXPECT_EQ(secret(0, Bytes(65, 1)).error().display(), "Expected payload length to be divisible by 2.");
    EXPECT_EQ(secret(0, {}).error().display(), "Expected a non-empty EC point.");
    EXPECT_THAT(secret(kStatusThrottled, {}), IsError(EcPointMultResponseError::Kind::Firmware));
}

}  // namespace mldsa_point_mult_commands_test
}  // namespace velmora::codec
