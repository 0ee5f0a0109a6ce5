/*
 * Builds AES and triple-DES cipher requests for one key and one session and checks their headers,
 * parameters and buffer lengths as they would be sent, then hands made-up answers to the matching
 * response readers. Requests are judged through the parsed view from the shared test support
 * rather than by raw offsets, except for the optional key header, which is checked byte by byte.
 * Length refusals are followed through two stages, the conversion to u16 and the later assembly,
 * each with its own error kind. Probe requests turn the meaning of the status round: an invalid
 * length answer is the good outcome and success is an error. Tests that check logging hold a
 * LogCapture and clear it between steps, so the order of those steps matters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "codec/cipher_commands.hpp"
#include "codec/tests/sym_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace cipher_commands_test {

using test_support::IsError;

using namespace testing;
using spdlog::level::err;
using spdlog::level::trace;

// The low bytes differ from each other, so byte order shows: the request input carries the handle
// big-endian, the triple-DES key header little-endian as 45 23 01.
constexpr std::uint64_t kKey = 0x0000000000012345ULL;
// The request header is expected to hold 3, so the 0x40000000 part must not reach it.
constexpr std::uint32_t kSession = 0x40000003;

// One request and what its wire form must show. `inputs` lists buffer lengths in wire order: the
// IV or counter block if there is one, the 8-byte key handle, then the data.
struct Made {
    const char* name;
    // The makers return different error types, so each call is wrapped in a lambda that brings it
    // to this one signature. The call runs only inside the loop, where the row's name is already
    // in the trace.
    std::function<std::expected<marshaling::HsmRequest, std::string>()> make;
    std::uint16_t opcode;
    std::uint16_t param_a;
    Lens inputs;
    Words outputs;
    Bytes first_input;  // the IV or counter block; empty to skip
};

// Reduces any maker's error to its display text so that all rows fit one table. The request is
// moved out of the by-value argument rather than copied.
template <class R>
std::expected<marshaling::HsmRequest, std::string> plain(R r) {
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

TEST(CipherCommands, RequestsOnTheWire) {
    const AesIv iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes iv_bytes(iv.begin(), iv.end());
    const Bytes des3_iv = counting(8);  // the little-endian bytes of 0x0807060504030201
    // Only the CBC makers are given an output length, for example 48 for 40 bytes of plaintext,
    // the next multiple of 16. Elsewhere the length follows from the data: equal to it for AES ECB
    // and CTR, data + 7 for triple-DES ECB, so 10 gives 17 and 16 gives 23.
    // create_aes_ecb_decrypt_request takes the session before the key, unlike its neighbours; both
    // are integers, so swapping them would still compile. The lambdas capture `iv` by reference
    // and must not outlive this test.
    const Made rows[] = {
        {"aes cbc encrypt", [&] { return plain(create_aes_cbc_encrypt_request(kKey, kSession, iv, counting(40), 48)); },
         0x060E, 0, {16, 8, 40}, {48}, iv_bytes},
        {"aes cbc decrypt", [&] { return plain(create_aes_cbc_decrypt_request(kKey, kSession, iv, counting(48), 40)); },
         0x070E, 0, {16, 8, 48}, {40}, iv_bytes},
        {"aes ecb encrypt", [&] { return plain(create_aes_ecb_encrypt_request(kKey, kSession, counting(32))); },
         0x060E, 16, {8, 32}, {32}, {}},
        {"aes ecb decrypt", [&] { return plain(create_aes_ecb_decrypt_request(kSession, kKey, counting(32))); },
         0x070E, 16, {8, 32}, {32}, {}},
        {"aes ctr encrypt", [&] { return plain(create_aes_ctr_encrypt_request(kKey, kSession, iv, counting(21))); },
         0x0018, 21, {16, 8, 21}, {21}, iv_bytes},
        {"aes ctr decrypt", [&] { return plain(create_aes_ctr_decrypt_request(kKey, kSession, iv, counting(21))); },
         0x0118, 21, {16, 8, 21}, {21}, iv_bytes},
        {"des3 cbc encrypt",
         [&] { return plain(create_des3_cbc_encrypt_request(kKey, kSession, 0x0807060504030201ULL, counting(16), 16, false)); },
         0x040E, 0, {8, 8, 16}, {16}, des3_iv},
        {"des3 cbc decrypt",
         [&] { return plain(create_des3_cbc_decrypt_request(kKey, kSession, 0x0807060504030201ULL, counting(24), false)); },
         0x050E, 0, {8, 8, 24}, {24}, des3_iv},
        // The command announces data length + 7 whatever buffer the maker allocates.
        {"des3 ecb encrypt", [&] { return plain(create_des3_ecb_encrypt_request(kKey, kSession, counting(10), false)); },
         0x040E, 16, {8, 10}, {17}, {}},
        {"des3 ecb decrypt", [&] { return plain(create_des3_ecb_decrypt_request(kKey, kSession, counting(16), false)); },
         0x050E, 16, {8, 16}, {23}, {}},
        // Probes: no room for the output.
        {"aes decrypt probe", [&] { return plain(create_aes_decrypt_init_request(kKey, kSession)); }, 0x070E, 0,
         {16, 8, 16}, {0}, Bytes(16, 0)},
        {"aes encrypt probe", [&] { return plain(create_aes_encrypt_init_request(kKey, kSession)); }, 0x060E, 0,
         {16, 8, 16}, {0}, Bytes(16, 0)},
        {"des3 decrypt probe", [&] { return plain(create_des3_decrypt_init_request(kKey, kSession, false)); }, 0x050E, 0,
         {8, 8, 8}, {}, Bytes(8, 0)},
        {"des3 encrypt probe", [&] { return plain(create_des3_encrypt_init_request(kKey, kSession, false)); }, 0x040E, 0,
         {8, 8, 8}, {0}, Bytes(8, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = row.make();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->header().opcode, row.opcode);
        EXPECT_EQ(r->header().msg_type, 0x57);
        EXPECT_EQ(r->header().session_handle, 3u);
        EXPECT_TRUE(r->extended_header().empty());
        const auto v = view_of(*r);
        EXPECT_EQ(v.param_a, row.param_a);
        EXPECT_EQ(v.param_e, kKey);
        EXPECT_EQ(v.input_lens(), row.inputs);
        EXPECT_EQ(v.out_lens, row.outputs);
        if (!row.first_input.empty()) {
            EXPECT_EQ(v.inputs[0], row.first_input);
        }
        // The handle is the buffer before the data, so counting from the end finds it both with an
        // IV in front, index 1 of 3, and without one, index 0 of 2.
        EXPECT_EQ(be(v.inputs[v.inputs.size() - 2], 0, 8), kKey);
    }
    // The table saw 17 announced for these 10 bytes, while the output words of the request itself
    // give 10. Both numbers are pinned, so neither can be derived from the other.
    const auto ecb = create_des3_ecb_encrypt_request(kKey, kSession, counting(10), false);
    EXPECT_EQ(out_words_of(*ecb), (Words{10}));
}

// The last argument of the triple-DES makers decides whether the key handle is repeated in an
// extended header. `with` and `without` differ in nothing else, which makes their payload sizes
// comparable.
TEST(CipherCommands, TripleDesKeyHeader) {
    auto with = create_des3_cbc_encrypt_request(kKey, kSession, 0, counting(8), 8, true);
    auto without = create_des3_cbc_encrypt_request(kKey, kSession, 0, counting(8), 8, false);
    auto probe = create_des3_decrypt_init_request(kKey, kSession, true);
    ASSERT_TRUE(with && without && probe);
    for (const auto* r : {&*with, &*probe}) {
        const auto ext = r->extended_header();
        // Must hold before the indexing below. The 20 bytes are 12 followed by the 8-byte key
        // handle.
        ASSERT_EQ(ext.size(), 20u);
        EXPECT_EQ(ext[0], 1);
        EXPECT_EQ(ext[4], 8);
        EXPECT_EQ(Bytes(ext.begin() + 12, ext.end()), (Bytes{0x45, 0x23, 0x01, 0, 0, 0, 0, 0}));
        // Only this bit is tested, so other flags may change freely. It has to agree with the
        // presence of the extended header in both directions.
        EXPECT_EQ(r->header().srv_flag & 0x10, 0x10);
        // The announced input length covers the extended header as well as the payload.
        EXPECT_EQ(r->header().in_len, 20 + r->payload().size());
    }
    EXPECT_TRUE(without->extended_header().empty());
    EXPECT_EQ(without->header().srv_flag & 0x10, 0);
    EXPECT_EQ(with->payload().size(), without->payload().size());
}

TEST(CipherCommands, LengthLimits) {
    const AesIv iv{};
    test_support::LogCapture logs;
    // 65535 is the largest length a u16 can hold, so the conversion passes and the refusal comes
    // from assembly. The error text shows the code in hex, 40000188, and the log shows the same
    // number in decimal, 1073742216.
    auto assembler_refusal = create_aes_cbc_encrypt_request(kKey, kSession, iv, Bytes(65535, 1), 65535);
    ASSERT_FALSE(assembler_refusal);
    EXPECT_THAT(assembler_refusal, IsError(CreateEncryptAesCbcRequestErrorKind::FfiUnhandledRc,
                                           "Unhandled return code received from ark1_api. Code: 40000188."));
    EXPECT_TRUE(logs.contains(err, "Encrypt Aes Cbc received HsmRequestFfiError. Error: FfiUnhandledRc(1073742216)"));

    logs.clear();
    // One byte more no longer fits a u16, so the conversion fails first and gives a different
    // error kind.
    auto builder_refusal = create_aes_cbc_encrypt_request(kKey, kSession, iv, Bytes(65536, 1), 16);
    EXPECT_THAT(builder_refusal, IsError(CreateEncryptAesCbcRequestErrorKind::TypeConversion));
    EXPECT_TRUE(logs.contains(err, "Failed to convert plaintext length 65536 into u16"));

    // 20 is not a whole number of 16-byte blocks. 32752 is 2047 blocks and accepted, 32768 is 2048
    // blocks and refused, with another code than 20 gets. A row without a code expects a request.
    struct Row {
        std::size_t length;
        std::optional<std::uint32_t> code;
    } rows[] = {{20, 0x40000180}, {32752, std::nullopt}, {32768, 0x40000188}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        auto r = create_aes_cbc_decrypt_request(kKey, kSession, iv, Bytes(row.length, 0), row.length);
        if (!row.code) {
            EXPECT_TRUE(r.has_value());
            continue;
        }
        ASSERT_THAT(r, IsError(CreateDecryptAesCbcRequestErrorKind::FfiUnhandledRc));
        EXPECT_EQ(r.error().fields().at(0).as_number(), *row.code);
    }

    // Cleared so that the empty check below speaks for the CTR call alone. Unlike CBC, CTR reports
    // a failed conversion only through its error, which is why the check comes before further
    // requests are made.
    logs.clear();
    auto ctr = create_aes_ctr_encrypt_request(kKey, kSession, iv, Bytes(70000, 0));
    ASSERT_FALSE(ctr);
    EXPECT_THAT(ctr, IsError(CreateEncryptAesCtrRequestErrorKind::TypeConversion,
                             "Failed to convert plaintext length 70000 into u16"));
    EXPECT_TRUE(logs.records().empty());

    auto des3 = create_des3_ecb_decrypt_request(kKey, kSession, Bytes(70000, 0), false);
    ASSERT_FALSE(des3);
    EXPECT_EQ(des3.error().display(), "Failed to convert ciphertext length 70000 into u16");

    // Session first, then key. The same code as for CBC appears here inside a message that belongs
    // to ECB.
    auto ecb = create_aes_ecb_decrypt_request(kSession, kKey, Bytes(32768, 0));
    ASSERT_FALSE(ecb);
    EXPECT_EQ(ecb.error().display(),
              "Unhandled code received from ARK1 provider when generating AES-ECB decryption request. Error: 40000188.");
}

TEST(CipherCommands, ResponsesCarryThePayload) {
    using Parser = std::function<std::expected<Bytes, core::FirmwareError>(marshaling::HsmResponse)>;
    const Parser parsers[] = {process_aes_cbc_encrypt_response, process_aes_ecb_encrypt_response,
                              process_aes_ctr_encrypt_response, process_des3_cbc_encrypt_response,
                              process_des3_ecb_encrypt_response};
    for (const auto& parse : parsers) {
        auto ok = parse(answer(0, counting(32)));
        ASSERT_TRUE(ok);
        EXPECT_EQ(*ok, counting(32));
        // The refused answer carries the same 32 bytes as the good one, so this shows that the
        // status decides and the payload is not handed on.
        auto failed = parse(answer(kStatusInvalidInput, counting(32)));
        EXPECT_THAT(failed, IsError(core::FirmwareErrorKind::InvalidInputData));
    }
    // Every decryption's answer is read into secret memory, the same way.
    using SecretParser =
        std::function<std::expected<secret_alloc::SecretVec, core::FirmwareError>(marshaling::SecretHsmResponse)>;
    // The element type is part of the test: the table compiles only while each decryption reader
    // accepts a SecretHsmResponse and gives a result convertible to SecretVec.
    const SecretParser secret_parsers[] = {process_aes_cbc_decrypt_response, process_aes_ecb_decrypt_response,
                                           process_aes_ctr_decrypt_response, process_des3_cbc_decrypt_response,
                                           process_des3_ecb_decrypt_response};
    for (const auto& parse : secret_parsers) {
        auto secret = parse(secret_answer(0, counting(32)));
        ASSERT_TRUE(secret);
        EXPECT_EQ(secret_bytes(*secret), counting(32));
        auto refused = parse(secret_answer(kStatusInvalidInput, counting(32)));
        EXPECT_THAT(refused, IsError(core::FirmwareErrorKind::InvalidInputData));
    }
}

// Probes are sent with no room for output, so a usable key shows itself by the invalid length
// status. Any other failure is passed on as a firmware error.
TEST(CipherCommands, ProbeAnswers) {
    test_support::LogCapture logs;
    EXPECT_TRUE(process_aes_decrypt_init_response(answer(kStatusInvalidLength)));
    EXPECT_TRUE(logs.contains(trace, "Received invalid length error from firmware. Key can be used for decryption."));
    EXPECT_TRUE(process_des3_encrypt_init_response(answer(kStatusInvalidLength)));
    EXPECT_TRUE(logs.contains(trace, "Received invalid length error from firmware. Key can be used for encryption."));

    // Status 0 cannot be a proper answer to a request without output room, so it is reported as an
    // error of its own kind and marked for the error metric.
    auto success = process_aes_decrypt_init_response(answer(0));
    ASSERT_FALSE(success);
    EXPECT_THAT(success, IsError(DecryptInitErrorKind::UnexpectedSuccess,
                                 "Unexpected success code received for decryption."));
    EXPECT_TRUE(success.error().should_track_error_metric());
    auto enc = process_aes_encrypt_init_response(answer(0));
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().display(), "Unexpected success code received for encryption.");

    auto other = process_des3_decrypt_init_response(answer(kStatusInvalidInput));
    ASSERT_THAT(other, IsError(DecryptInitErrorKind::Firmware));
    // The firmware error travels inside the probe error. The pointer must be checked before use,
    // and the outer text has to be exactly that of the inner error.
    const auto* fw = other.error().payload_as<core::FirmwareError>();
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(fw->kind(), core::FirmwareErrorKind::InvalidInputData);
    EXPECT_EQ(other.error().display(), fw->display());
}

}  // namespace cipher_commands_test
}  // namespace velmora::codec
