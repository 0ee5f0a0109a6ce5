// The RSA command makers and parsers: the requests they make, the refusals before
// anything is built, and the reading of every answer shape.

#include "codec/rsa_commands.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "codec/tests/asym_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace rsa_commands_test {

using test_support::IsError;

using namespace testing;
using marshaling::HsmRequest;

// The handle has its top bit set while the rows expect 0x42 in the session field, so a maker that
// passed 0x8000'0042 through unmasked would fail. A small handle here would hide a missing mask.
constexpr std::uint32_t kSession = 0x8000'0042;
constexpr std::uint32_t kMasked = 0x42;
constexpr std::uint64_t kKey = 0x0000'0000'0000'1234;
// The key as eight bytes, the form in which it appears among the inputs: segment 0 in the PKCS#1
// sign row, but segment 1 in PSS sign, where the salt length comes first. The rows also expect the
// same number in param_e.
const Bytes kKeyBe = be_bytes(kKey, 8);

// The makers return different error types, hence the template. FAIL cannot be used in a function
// that returns a value, so a refusal is recorded with ADD_FAILURE and an empty request is handed
// back; the row then continues to its field comparison instead of dereferencing a result that
// holds no value.
template <class E>
HsmRequest made(std::expected<HsmRequest, E> r) {
    if (!r) ADD_FAILURE() << r.error().display();
    return r ? std::move(*r) : HsmRequest{};
}

TEST(RsaCommands, RequestTable) {
    // The buffer lengths 51, 256, 128, 20, 48, 32 and 50 all differ, so a maker that put the wrong
    // buffer into a segment, or two of them in the wrong order, shows up in in_lens even in rows
    // that list no input_bytes.
    const Bytes info51 = counting(51, 1);
    const Bytes sig256 = counting(256, 2);
    const Bytes ct128 = counting(128, 3);
    const Bytes plain20 = counting(20, 4);
    const Bytes digest48 = counting(48, 5);
    const Bytes digest32 = counting(32, 6);
    const Bytes zeros50(50, 0);

    // in_total is the sum of in_lens and out_total the sum of out_lens: the PKCS#1 sign row has 8
    // + 51 = 59 in and 2 + 256 = 258 out. A new row has to keep both sums. The leading 2 in
    // out_lens is the length output; the raw rows do not have it, so their out_total is 256, in
    // line with raw answers being read without a length prefix.
    const struct {
        std::string name;
        // Deferred so that the request is built inside the loop, under the row's trace. Mind the
        // argument order when adding a row: the OAEP makers take the key and then the session, the
        // PKCS#1, PSS and raw makers the session and then the key. Both are integers, so a swap
        // may still compile, and the session and param_e expectations are what reveal it.
        std::function<HsmRequest()> make;
        Expected expected;
    } rows[] = {
        {"PKCS#1 sign: answer area of the modulus size",
         [&] { return made(create_rsa_pkcs_sign_request(kSession, kKey, info51, 256)); },
         {.opcode = 0x402, .param_b = 0, .flag = 1, .in_total = 59, .out_total = 258, .in_lens = {8, 51},
          .out_lens = {2, 256}, .input_bytes = {{0, kKeyBe}, {1, info51}}, .session = kMasked, .param_e = kKey}},
        {"PKCS#1 verify: answer area of the signature's length",
         [&] { return made(create_rsa_pkcs_verify_request(kSession, kKey, sig256)); },
         {.opcode = 0x102, .param_a = 256, .param_b = 0, .flag = 1, .in_total = 264, .out_total = 258,
          .in_lens = {8, 256}, .out_lens = {2, 256}, .input_bytes = {{1, sig256}}, .session = kMasked,
          .param_e = kKey}},
        {"PKCS#1 encrypt: block mode 1",
         [&] { return made(create_rsa_pkcs_encrypt_request(kSession, kKey, plain20, 256)); },
         {.opcode = 0x302, .param_b = 1, .flag = 1, .in_total = 28, .out_total = 258, .in_lens = {8, 20},
          .out_lens = {2, 256}, .session = kMasked, .param_e = kKey}},
        {"PKCS#1 decrypt of 128 bytes: the short opcode",
         [&] { return made(create_rsa_pkcs_decrypt_request(kSession, kKey, ct128, 128)); },
         {.opcode = 0x204, .param_a = 128, .param_b = 1, .flag = 1, .in_total = 136, .out_total = 130,
          .in_lens = {8, 128}, .out_lens = {2, 128}, .session = kMasked, .param_e = kKey}},
        {"PKCS#1 sign probe",
         [&] { return made(create_rsa_pkcs_init_request(kSession, kKey)); },
         {.opcode = 0x402, .param_b = 0, .flag = 1, .in_total = 8, .out_total = 2, .in_lens = {8, 0},
          .out_lens = {2}, .session = kMasked, .param_e = kKey}},
        {"PKCS#1 encrypt probe: the sign command with block mode 1",
         [&] { return made(create_rsa_pkcs_encrypt_init_request(kSession, kKey)); },
         {.opcode = 0x402, .param_b = 1, .flag = 1, .in_total = 8, .out_total = 2, .in_lens = {8, 0},
          .out_lens = {2}, .session = kMasked, .param_e = kKey}},
        // Verify-init and decrypt-init probes: 50 zero bytes, only the 2-byte length output.
        {"PKCS#1 verify probe",
         [&] { return made(create_rsa_pkcs_verify_init_request(kSession, kKey)); },
         {.opcode = 0x104, .param_a = 50, .param_b = 0, .flag = 1, .in_total = 58, .out_total = 2,
          .in_lens = {8, 50}, .out_lens = {2}, .input_bytes = {{1, zeros50}}, .session = kMasked, .param_e = kKey}},
        {"PKCS#1 decrypt probe",
         [&] { return made(create_rsa_pkcs_decrypt_init_request(kSession, kKey)); },
         {.opcode = 0x204, .param_a = 50, .param_b = 1, .flag = 1, .in_total = 58, .out_total = 2,
          .in_lens = {8, 50}, .out_lens = {2}, .input_bytes = {{1, zeros50}}, .session = kMasked, .param_e = kKey}},
        {"OAEP encrypt with SHA-256",
         [&] { return made(create_rsa_oaep_encrypt_request(kKey, kSession, plain20, DigestSelector::Sha256, 256)); },
         {.opcode = 0x004, .param_b = 0x800E, .flag = 1, .in_total = 28, .out_total = 258, .in_lens = {8, 20},
          .out_lens = {2, 256}, .session = kMasked, .param_e = kKey}},
        // OAEP decryption uses operation word 4, not 0x804.
        {"OAEP decrypt with SHA-256",
         [&] { return made(create_rsa_oaep_decrypt_request(kKey, kSession, sig256, DigestSelector::Sha256)); },
         {.opcode = 0x004, .param_a = 256, .param_b = 0x000E, .flag = 1, .in_total = 264, .out_total = 258,
          .in_lens = {8, 256}, .out_lens = {2, 256}, .input_bytes = {{1, sig256}}, .session = kMasked,
          .param_e = kKey}},
        {"OAEP decrypt with SHA-1: hash code 2",
         [&] { return made(create_rsa_oaep_decrypt_request(kKey, kSession, sig256, DigestSelector::Sha1)); },
         {.opcode = 0x004, .param_a = 256, .param_b = 0x000A, .flag = 1, .in_total = 264, .out_total = 258,
          .in_lens = {8, 256}, .out_lens = {2, 256}, .session = kMasked, .param_e = kKey}},
        {"PSS sign with SHA-384, salt 48",
         [&] { return made(create_rsa_pss_sign_request(kSession, kKey, digest48, DigestSelector::Sha384, 48, 384)); },
         {.opcode = 0x804, .param_a = 0x8000, .param_b = 0x8013, .flag = 1, .in_total = 64, .out_total = 386,
          .in_lens = {8, 8, 48}, .out_lens = {2, 384},
          .input_bytes = {{0, be_bytes(48, 8)}, {1, kKeyBe}, {2, digest48}}, .session = kMasked, .param_e = kKey}},
        {"PSS verify with SHA-256, salt 32",
         [&] {
             // The arguments give the digest before the signature, but the request carries them
             // the other way round: the signature is segment 2 and the digest segment 3, after two
             // 8-byte segments, making 8 + 8 + 256 + 32 = 304 bytes. The answer area is twice the
             // 256-byte signature, 512, plus the 2-byte length.
             return made(create_rsa_pss_verify_request(kSession, kKey, digest32, sig256, DigestSelector::Sha256, 32));
         },
         {.opcode = 0x004, .param_a = 0x8100, .param_b = 0x000F, .flag = 1, .in_total = 304, .out_total = 514,
          .in_lens = {8, 8, 256, 32}, .out_lens = {2, 512}, .input_bytes = {{2, sig256}, {3, digest32}},
          .session = kMasked, .param_e = kKey}},
        {"raw public encrypt: answer area of the modulus size",
         [&] { return made(create_rsa_no_padding_encrypt_request(kSession, kKey, plain20, 256)); },
         {.opcode = 0x004, .param_a = 256, .in_total = 28, .out_total = 256, .in_lens = {8, 20},
          .out_lens = {256}, .session = kMasked, .param_e = kKey}},
        {"raw public decrypt",
         [&] { return made(create_rsa_no_padding_decrypt_request(kSession, kKey, sig256)); },
         {.opcode = 0x004, .param_a = 256, .in_total = 264, .out_total = 256, .in_lens = {8, 256},
          .out_lens = {256}, .session = kMasked, .param_e = kKey}},
        {"raw private decrypt",
         [&] { return made(create_rsa_no_padding_private_decrypt_request(kSession, kKey, sig256)); },
         {.opcode = 0x804, .param_a = 256, .in_total = 264, .out_total = 256, .in_lens = {8, 256},
          .out_lens = {256}, .session = kMasked, .param_e = kKey}},
        {"raw private sign",
         [&] { return made(create_rsa_no_padding_sign_request(kSession, kKey, sig256)); },
         {.opcode = 0x804, .param_a = 256, .in_total = 264, .out_total = 256, .in_lens = {8, 256},
          .out_lens = {256}, .session = kMasked, .param_e = kKey}},
    };
    for (const auto& row : rows) {
        // Covers the building as well as the comparison, so a refusal reported by `made` also
        // names its row.
        SCOPED_TRACE(row.name);
        expect_made(row.make(), row.expected);
    }

    // The two probes of one key differ only in the operation-class word at offset 6.
    const Bytes sign_probe = payload_of(made(create_rsa_pkcs_init_request(kSession, kKey)));
    const Bytes encrypt_probe = payload_of(made(create_rsa_pkcs_encrypt_init_request(kSession, kKey)));
    // The loop indexes both payloads by the size of the first, so unequal sizes must end the test
    // before it starts.
    ASSERT_EQ(sign_probe.size(), encrypt_probe.size());
    for (std::size_t i = 0; i < sign_probe.size(); ++i) {
        // Offset 6 is left out here and pinned by value after the loop. Any further byte of that
        // word stays under the equality check, so the difference between sign (0) and encrypt (1)
        // has to sit in its first byte.
        if (i != 6) {
            EXPECT_EQ(sign_probe[i], encrypt_probe[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(sign_probe[6], 0);
    EXPECT_EQ(encrypt_probe[6], 1);
}

TEST(RsaCommands, MakersRefuseBeforeBuilding) {
    // Has to be alive before the table runs, because the records checked at the end are written by
    // the makers called in the loop.
    test_support::LogCapture logs;
    // 65535 is the largest value a u16 holds, so this buffer is the shortest whose length cannot
    // be converted, and just_fits is the longest whose length can. The pair shows which refusals
    // come from the conversion and which from a later step.
    const Bytes big(65536, 1);
    const Bytes just_fits(65535, 1);
    const Bytes d20(20, 1);
    const Bytes d32(32, 1);
    const Bytes d48(48, 1);
    const Bytes sig256(256, 1);
    // No digest length belongs to this selector. PSS verify reports the expected length as 0, so a
    // 20-byte digest is refused although it would fit SHA-1.
    const auto unknown = static_cast<DigestSelector>(7);

    // Cases sit on both sides of a limit where there is one: PKCS#1 verify refuses 128 and 513
    // bytes and accepts 129 and 512. That lower limit belongs to verify, since a 128-byte PKCS#1
    // decrypt is accepted in the request table.
    const struct {
        std::string name;
        // Each maker has its own error type, so the lambdas reduce them to a string, by debug
        // form, display text or bare name as the row needs. error() is valid just on a failed
        // result, which is why rows that expect acceptance test the result itself and return "ok"
        // or "err".
        std::function<std::string()> make;  // the error's debug form, or "ok"
        std::string expected;
    } cases[] = {
        {"verify of 128 bytes", [&] { return create_rsa_pkcs_verify_request(1, kKey, Bytes(128, 1)).error().debug(); },
         "InvalidDataLength(128)"},
        {"verify of 129 bytes", [&] { return create_rsa_pkcs_verify_request(1, kKey, Bytes(129, 1)) ? "ok" : "err"; },
         "ok"},
        {"verify of 512 bytes", [&] { return create_rsa_pkcs_verify_request(1, kKey, Bytes(512, 1)) ? "ok" : "err"; },
         "ok"},
        {"verify of 513 bytes", [&] { return create_rsa_pkcs_verify_request(1, kKey, Bytes(513, 1)).error().debug(); },
         "InvalidDataLength(513)"},
        {"sign of 65536 bytes", [&] { return create_rsa_pkcs_sign_request(1, kKey, big, 256).error().debug(); },
         "DataBufferTooLarge"},
        // 65535 bytes pass the maker and are refused by the packet assembler.
        {"sign of 65535 bytes reaches the builder",
         [&] { return create_rsa_pkcs_sign_request(1, kKey, just_fits, 256).error().name().data(); }, "Internal"},
        {"sign with a 65536-byte answer area",
         [&] { return create_rsa_pkcs_sign_request(1, kKey, d20, 65536).error().display(); },
         "Modulus provided 65536 is too larger for Rsa Pkcs sign request."},
        {"decrypt with a 65536-byte answer area",
         [&] { return create_rsa_pkcs_decrypt_request(1, kKey, sig256, 65536).error().display(); },
         "Modulus provided 65536 is too large for Rsa Pkcs decrypt request."},
        {"PSS verify: SHA-256 with a 20-byte digest",
         [&] { return create_rsa_pss_verify_request(1, kKey, d20, sig256, DigestSelector::Sha256, 32).error().display(); },
         "Digested data length 20 does not match the expected length 32."},
        // A selector outside the five digests is refused, never taken for SHA-1.
        {"PSS verify: unknown selector with a SHA-1-sized digest",
         [&] { return create_rsa_pss_verify_request(1, kKey, d20, sig256, unknown, 32).error().debug(); },
         "InvalidDigestLength(20, 0)"},
        {"PSS verify: salt beyond 32 bits",
         [&] {
             // 1 << 32 is 4294967296, the first value that needs more than 32 bits; the ULL suffix
             // matters because shifting a 32-bit int that far is undefined. The digest has the 32
             // bytes SHA-256 expects, so the refusal cannot come from the digest length check.
             return create_rsa_pss_verify_request(1, kKey, d32, sig256, DigestSelector::Sha256, 1ULL << 32)
                 .error()
                 .debug();
         },
         "SaltLengthTooLarge(4294967296)"},
        {"PSS verify: a 65536-byte signature after the other checks",
         [&] { return create_rsa_pss_verify_request(1, kKey, d32, big, DigestSelector::Sha256, 32).error().debug(); },
         "SignatureBufferTooLarge(65536)"},
        {"PSS sign: SHA-512 with a 48-byte digest is refused by the builder",
         [&] { return create_rsa_pss_sign_request(1, kKey, d48, DigestSelector::Sha512, 64, 256).error().display(); },
         "Unhandled return code received from ark1_api. Code: 40000206."},
        {"PSS sign: an unknown selector is refused by the builder",
         [&] { return create_rsa_pss_sign_request(1, kKey, d20, unknown, 20, 256).error().debug(); },
         "FfiUnhandledRc(1073742342)"},
        {"OAEP encrypt of 65536 bytes",
         [&] { return create_rsa_oaep_encrypt_request(kKey, 1, big, DigestSelector::Sha256, 256).error().debug(); },
         "InvalidPlainTextLength(65536)"},
        {"OAEP decrypt of 65536 bytes",
         [&] { return create_rsa_oaep_decrypt_request(kKey, 1, big, DigestSelector::Sha256).error().debug(); },
         "TypeConversion"},
        {"OAEP decrypt with an unknown selector",
         [&] { return create_rsa_oaep_decrypt_request(kKey, 1, sig256, unknown).error().name().data(); }, "FfiError"},
        {"raw encrypt with a 65536-byte modulus",
         [&] { return create_rsa_no_padding_encrypt_request(1, kKey, d20, 65536).error().display(); },
         "Modulus size provided: 65536 is too large for Rsa No Padding encrypt request."},
        {"raw sign of 65536 bytes",
         [&] { return create_rsa_no_padding_sign_request(1, kKey, big).error().display(); },
         "Data buffer too large for Rsa NoPadding encrypt request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.make(), c.expected);
    }
    // The table sees the oversized OAEP decrypt as a bare TypeConversion, which carries no number;
    // the log record is where the offending length can be read.
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to convert ciphertext length 65536 into u16"));
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to convert plaintext length 65536 into u16"));
    // 1073742342 is 0x40000206, the code that the SHA-512 row shows in hexadecimal through
    // display(). The debug form prints the same code in decimal.
    EXPECT_TRUE(logs.contains(spdlog::level::err, "HsmRequestFfiError: FfiUnhandledRc(1073742342)"));
}

TEST(RsaCommands, LengthPrefixedAnswers) {
    // The first two bytes are a big-endian count of the bytes that follow: 00 03 keeps 41 42 43
    // and drops 44. The two short-answer messages count differently. With 00 05 41 42 the reported
    // 2 excludes the prefix, while for a lone 00 the reported 1 is the whole payload, measured
    // against the 2 bytes a prefix needs. The last row's single byte would also be too short, so
    // getting the status text proves that the status is examined first.
    const struct {
        std::string name;
        std::uint32_t status;
        Bytes payload;
        std::string expected;  // hex of the result, or the error's display
    } cases[] = {
        {"three of four bytes", 0, {0x00, 0x03, 0x41, 0x42, 0x43, 0x44}, "414243"},
        {"fewer bytes than announced", 0, {0x00, 0x05, 0x41, 0x42}, "Payload length 2 is smaller than expected 5."},
        {"a single byte", 0, {0x00}, "Payload length 1 is smaller than expected 2."},
        {"an empty result", 0, {0x00, 0x00}, ""},
        {"a failing status, payload unread", kStatusInvalidInput, {0x01},
         "Input data or parameter is not valid for this operation. Internal error code: 0x00000081"},
    };
    // Two digits per byte keep the text unambiguous: without the padding, 01 02 and 12 would both
    // read "12". An empty result gives an empty string.
    auto hex = [](const Bytes& b) {
        std::string s;
        for (auto x : b) s += fmt::format("{:02X}", x);
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pkcs = process_rsa_pkcs_response(answer(c.status, c.payload));
        EXPECT_EQ(pkcs ? hex(*pkcs) : pkcs.error().display(), c.expected);
        // OAEP reads the same shape and words its failures as an unexpected result.
        auto oaep = process_rsa_oaep_encrypt_response(answer(c.status, c.payload));
        // The expectation follows the PKCS#1 outcome: equal bytes on success, the same sentence
        // behind a fixed prefix on failure. The second row, for instance, must read "Unexpected
        // result from HSM, Payload length 2 is smaller than expected 5."
        EXPECT_EQ(oaep ? hex(*oaep) : oaep.error().display(),
                  pkcs ? c.expected : "Unexpected result from HSM, " + c.expected);
    }

    // Read as length-prefixed, these bytes would announce 0x0102 = 258 bytes and fail, so getting
    // all three back shows that raw answers have no prefix.
    auto raw = process_rsa_no_padding_response(answer(0, {1, 2, 3}));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, (Bytes{1, 2, 3}));
    // An empty raw answer is a success with no bytes, whereas the PKCS#1 reader needs at least the
    // two length bytes.
    auto raw_empty = process_rsa_no_padding_response(answer(0, {}));
    ASSERT_TRUE(raw_empty);
    EXPECT_TRUE(raw_empty->empty());
    // The verdict on a signature is the status alone: with status 0 the stray payload 9 9 9
    // neither fails the call nor is returned.
    EXPECT_TRUE(process_rsa_pss_verify_response(answer(0, {9, 9, 9})));
    EXPECT_THAT(process_rsa_pss_verify_response(answer(kStatusThrottled)), IsError(core::FirmwareErrorKind::Throttled));
}

TEST(RsaCommands, ProbeAnswers) {
    // For a probe the roles are reversed: InvalidLength is the useful answer, because it carries
    // the output length, and status 0 is an error. The length is big-endian, so 01 00 is 256 and
    // not 1. The last row repeats those two bytes under another status to show that they are not
    // taken for a length there.
    const struct {
        std::string name;
        std::uint32_t status;
        Bytes payload;
        std::string expected;  // the length, or the error's debug form
    } cases[] = {
        {"plain success is an error", 0, {}, "unexpected"},
        {"InvalidLength carries the output length", kStatusInvalidLength, {0x01, 0x00}, "256"},
        {"InvalidLength without a length", kStatusInvalidLength, {}, "PayloadProcessing"},
        {"another failure stays what it is", kStatusInvalidInput, {0x01, 0x00}, "InvalidInputData(129)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Generic because the processors return different error types. Each result is reduced to
        // the table's one column: the length in decimal, or a short text for the error.
        auto outcome = [&](const auto& r) -> std::string {
            if (r) return std::to_string(*r);
            const std::string name(r.error().name());
            // rfind with position 0 can match just at the start, so this is a prefix test. It
            // folds differently named variants into one word, which lets a single row serve all
            // four calls.
            if (name.rfind("Unexpected", 0) == 0) return "unexpected";
            if (name == "PayloadProcessing") return name;
            // Reached by the remaining variants, which wrap another error; its debug form is what
            // shows that the cause survived, as in InvalidInputData(129).
            return r.error().payload_error()->debug();
        };
        EXPECT_EQ(outcome(process_rsa_pkcs_sign_init_response(answer(c.status, c.payload))), c.expected);
        EXPECT_EQ(outcome(process_rsa_pkcs_verify_init_response(answer(c.status, c.payload))), c.expected);
        // Encrypt and decrypt probes share this one reader, and the template argument selects the
        // error type. Both are run on each row so that the two instantiations cannot drift apart.
        EXPECT_EQ(outcome(process_rsa_pkcs_crypt_init_response<RsaPkcsDecryptInitError>(answer(c.status, c.payload))),
                  c.expected);
        EXPECT_EQ(outcome(process_rsa_pkcs_crypt_init_response<RsaPkcsEncryptInitError>(answer(c.status, c.payload))),
                  c.expected);
    }
    // The table folds this error into "unexpected", so the wording that depends on the template
    // argument is pinned separately here.
    EXPECT_EQ(process_rsa_pkcs_crypt_init_response<RsaPkcsEncryptInitError>(answer(0)).error().display(),
              "Unexpected success code received for encryption.");
}

}  // namespace rsa_commands_test
}  // namespace velmora::codec
