// The ECDSA and EdDSA command makers and parsers, and the signature forms checked by
// OpenSSL.

#include <gtest/gtest.h>

#include <functional>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "codec/ecdsa_commands.hpp"
#include "codec/eddsa_commands.hpp"
#include "codec/tests/asym_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace ec_signature_commands_test {

using test_support::IsError;

using namespace testing;
using marshaling::HsmRequest;

// The key handle given to every maker in the request tables, expected back unchanged as param_e.
constexpr std::uint64_t kKey = 0x0000'0000'0000'0777;

template <class E>
HsmRequest made(std::expected<HsmRequest, E> r) {
    // Records the failure with the error's text but doesn't stop the test. The empty request
    // returned below then fails its own row, and the remaining rows still run.
    if (!r) ADD_FAILURE() << r.error().display();
    return r ? std::move(*r) : HsmRequest{};
}

Bytes with_prefix(std::uint16_t d, const Bytes& rest) {
    // d is the double prime length, 2 x P, written big-endian in front of the signature area. It
    // isn't derived from rest, so a row can let the two disagree.
    Bytes out = be_bytes(d, 2);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(EcdsaCommands, RequestTable) {
    // Digest, r and s start at different values, so swapping two of them in a request changes the
    // bytes found at an input.
    const Bytes digest32 = counting(32, 0x11);
    const Bytes r32 = counting(32, 0x21);
    const Bytes s32 = counting(32, 0x41);
    // in_total is the sum of in_lens: 8 + 32 + 8 + 32 = 80 to sign, and 8 + 32 + 32 + 8 + 32 = 112
    // to verify. The signing answer is 2 + 32 + 32 = 66, a length prefix and the two halves.
    // Probes keep the same inputs at length zero, and the sign probe leaves room for the 2-byte
    // prefix alone, which process_ecdsa_sign_init_response later reads.
    const struct {
        std::string name;
        // Run inside the loop, so a maker that fails reports under the trace of its row.
        std::function<HsmRequest()> make;
        Expected expected;
    } rows[] = {
        {"sign: zero first buffer, two answer halves",
         [&] { return made(create_ecdsa_sign_request(5, kKey, digest32, 32)); },
         {.opcode = 0x601E, .param_a = 0x2000, .flag = 1, .in_total = 80, .out_total = 66,
          .in_lens = {8, 32, 8, 32}, .out_lens = {2, 32, 32}, .input_bytes = {{1, Bytes(32, 0)}, {3, digest32}},
          .session = 5, .param_e = kKey}},
        {"sign probe", [&] { return made(create_ecdsa_sign_init_request(5, kKey)); },
         {.opcode = 0x601E, .flag = 1, .in_total = 16, .out_total = 2, .in_lens = {8, 0, 8, 0}, .out_lens = {2},
          .session = 5, .param_e = kKey}},
        {"verify: s before r",
         [&] { return made(create_ecdsa_verify_request(5, kKey, digest32, r32, s32, 32)); },
         {.opcode = 0x701E, .param_a = 0x2000, .in_total = 112, .in_lens = {8, 32, 32, 8, 32}, .out_lens = {},
          .input_bytes = {{1, s32}, {2, r32}}, .session = 5, .param_e = kKey}},
        {"verify probe", [&] { return made(create_ecdsa_verify_init_request(5, kKey)); },
         {.opcode = 0x701E, .in_total = 16, .in_lens = {8, 0, 0, 8, 0}, .out_lens = {}, .session = 5,
          .param_e = kKey}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expect_made(row.make(), row.expected);
    }
}

TEST(EcdsaCommands, MakerRefusals) {
    // 65536 is the first length that no longer fits in 16 bits, and the maker stops it before the
    // builder is reached.
    EXPECT_THAT(create_ecdsa_sign_request(1, kKey, Bytes(65536, 1), 32),
                IsError(EcdsaSignRequestError::Kind::DataBufferTooLarge));
    // 65535 bytes pass the maker; the builder refuses the length as no digest length.
    EXPECT_THAT(create_ecdsa_sign_request(1, kKey, Bytes(65535, 1), 32),
                IsError(EcdsaSignRequestError::Kind::DataBufferLengthInvalid));
    EXPECT_EQ(create_ecdsa_sign_request(1, kKey, Bytes(33, 1), 32).error().display(),
              "Length of data buffer is not a valid Hash length for ECDSA sign");
    // An empty digest is accepted, unlike one of 33 bytes.
    EXPECT_TRUE(create_ecdsa_sign_request(1, kKey, Bytes{}, 32));
    // A prime length of 81 has no error kind of its own, so the builder's return code ends up in
    // the text, in decimal.
    const auto other = create_ecdsa_sign_request(1, kKey, Bytes(32, 1), 81);
    // Calling error() on a result that holds a value is undefined, so the test has to stop here if
    // the request was made after all.
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(),
              "ECDSA sign request creation failed with Unahndled response code received from ark1_api. Response "
              "code: 1073742342");
    EXPECT_EQ(create_ecdsa_verify_request(1, kKey, Bytes(65536, 1), Bytes(32, 1), Bytes(32, 1), 32).error().display(),
              "Data buffer 65536 is too large for ECDSA Verify");
    // The verify builder refuses a digest length the same way.
    EXPECT_THAT(create_ecdsa_verify_request(1, kKey, Bytes(33, 1), Bytes(32, 1), Bytes(32, 1), 32),
                IsError(EcdsaVerifyRequestError::Kind::DataBufferLengthInvalid));
}

TEST(EcdsaCommands, SignAnswers) {
    const Bytes halves64 = counting(64, 1);
    // Two slots of 72 bytes, the size that 66-byte halves are padded to.
    const Bytes halves144 = counting(144, 1);
    // The prefix gives P and the rest is split in two. For P-521, 132 gives P = 66 and 144 bytes
    // give halves of 72, cut to their first 66: r is 01..42, and s starts at byte 73, hence
    // 49..8A. Among the refusals, 60 bytes give halves of 30, below 32. A prefix of 96 means P =
    // 48, which isn't the key's 32. An area of 200 bytes gives halves of 100, far more than a
    // prime of 32 bytes needs.
    const struct {
        std::string name;
        Bytes payload;
        // The prime length of the caller's key. The answer's own prefix has to agree with it.
        std::uint16_t key_prime;
        std::string expected;  // raw hex length and first/last bytes, or the error's display
    } cases[] = {
        {"P-256", with_prefix(64, halves64), 32, "r 01..20 s 21..40"},
        {"P-521 halves padded to 72 are cut to 66", with_prefix(132, halves144), 66, "r 01..42 s 49..8A"},
        {"odd double prime length", with_prefix(65, halves64), 32,
         "Unexpected failure: HSM returned double prime length 65 which is not divided by 2"},
        {"odd signature area", with_prefix(64, Bytes(63, 1)), 32,
         "Unexpected failure: Expected length of HSM response signatures without prime length 63 to be even"},
        {"halves shorter than the prime", with_prefix(64, Bytes(60, 1)), 32,
         "Unexpected failure: Length of first signature (r) 30 is smaller than expected 32"},
        {"one byte", Bytes{0x00}, 32, "Failed to process HSM response payload: Payload length 1 is smaller than expected 2."},
        // Refused rather than read as a signature.
        {"no signature at all", with_prefix(0, {}), 32, "Unexpected failure: HSM returned an empty signature"},
        {"another curve's signature", with_prefix(96, Bytes(96, 1)), 32,
         "Unexpected failure: HSM returned prime length 48 for a key whose prime length is 32"},
        {"halves longer than their slot", with_prefix(64, Bytes(200, 1)), 32,
         "Unexpected failure: Length of signature halves 100 does not match prime length 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = process_ecdsa_sign_response(answer(0, c.payload), c.key_prime);
        // The outcome picks the comparison. A row that expects an error but parses falls through
        // to the format check below and fails there, because an error text can't equal the r and s
        // summary.
        if (!sig) {
            EXPECT_EQ(sig.error().display(), c.expected);
            continue;
        }
        EXPECT_EQ(sig->r().size(), c.key_prime);
        EXPECT_EQ(sig->s().size(), c.key_prime);
        EXPECT_EQ(fmt::format("r {:02X}..{:02X} s {:02X}..{:02X}", sig->r().front(), sig->r().back(),
                              sig->s().front(), sig->s().back()),
                  c.expected);
        EXPECT_EQ(ecdsa_signature_into_raw(*sig).size(), 2u * c.key_prime);
    }
    // The single byte would be refused as a payload, as in the table above. FirmwareError shows
    // that the status is judged first.
    const auto failed = process_ecdsa_sign_response(answer(kStatusThrottled, {0x00}), 32);
    EXPECT_THAT(failed, IsError(EcdsaSignResponseError::Kind::FirmwareError));
}

// The raw form is r || s cut to the prime length, whether or not the halves were padded; an
// answer whose halves are the prime length gives it in r's own buffer, with no new one.
TEST(EcdsaCommands, RawFormOfAnAnswer) {
    const struct {
        std::string name;
        Bytes payload;
        std::uint16_t prime;
        Bytes raw;
        // True when the halves are exactly P long, as with 32 and 48, which are multiples of 8.
        // The padded 66-byte halves have to be closed up, and for them the address is not checked.
        bool in_r_buffer;
    } cases[] = {
        {"P-256", with_prefix(64, counting(64, 1)), 32, counting(64, 1), true},
        {"P-384", with_prefix(96, counting(96, 1)), 48, counting(96, 1), true},
        {"P-521 padded halves", with_prefix(132, counting(144, 1)), 66, cat({counting(66, 1), counting(66, 73)}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = process_ecdsa_sign_response(answer(0, c.payload), c.prime);
        ASSERT_TRUE(sig) << sig.error().display();
        // Taken before the signature is moved from. Afterwards the bytes belong to the raw vector,
        // and an equal address proves that r's buffer was reused.
        const std::uint8_t* r_data = sig->r().data();
        const Bytes raw = ecdsa_signature_into_raw(std::move(*sig));
        EXPECT_EQ(raw, c.raw);
        if (c.in_r_buffer) {
            EXPECT_EQ(raw.data(), r_data);
        }
    }
}

// An OpenSSL signature passed through the answer layout and back out as DER verifies
// with OpenSSL; the raw form is r || s.
TEST(EcdsaCommands, SignatureFormsVerifyWithOpenSsl) {
    // P is the byte length of the curve's order: 521 bits need 66 bytes, which makes P-521 the
    // group whose slots are larger than its halves.
    for (const auto& [group, digest, p] : {std::tuple{"P-256", "SHA256", 32}, std::tuple{"P-384", "SHA384", 48},
                                           std::tuple{"P-521", "SHA512", 66}}) {
        SCOPED_TRACE(group);
        Pkey key = generate_key("EC", group);
        ASSERT_TRUE(key);
        const Bytes message = counting(100, 3);
        const Bytes der = openssl_sign(key.get(), digest, message);
        // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one and der stays
        // usable.
        const unsigned char* q = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der.size()));
        ASSERT_NE(sig, nullptr);
        Bytes r(static_cast<std::size_t>(p));
        Bytes s(static_cast<std::size_t>(p));
        // Writes exactly p bytes with leading zeros. A value that happens to be short would
        // otherwise shift within its half and no longer match.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), p);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), p);
        // The get0 calls return pointers that still belong to sig, so it can be freed only after
        // both numbers have been copied out.
        ECDSA_SIG_free(sig);

        // The HSM's layout: 2 x P, then each half in a slot of P rounded up to 8.
        const std::size_t slot = (static_cast<std::size_t>(p) + 7) & ~std::size_t{7};
        // Rounding up to a multiple of 8 turns 66 into 72 and leaves 32 and 48 alone. The P-521
        // payload is thus 2 + 72 + 72 = 146 bytes.
        Bytes payload = be_bytes(static_cast<std::uint64_t>(2 * p), 2);
        // The padding has to come after the half, because the parser keeps the first P bytes of a
        // slot.
        Bytes rs = padded(r, slot);
        Bytes ss = padded(s, slot);
        payload.insert(payload.end(), rs.begin(), rs.end());
        payload.insert(payload.end(), ss.begin(), ss.end());

        auto parsed = process_ecdsa_sign_response(answer(0, payload), static_cast<std::uint16_t>(p));
        ASSERT_TRUE(parsed) << parsed.error().display();
        // The debug form names the prime length and shows none of the signature's bytes.
        EXPECT_EQ(parsed->debug(), fmt::format("Ark1EcdsaSignature {{ prime_length: {} }}", p));
        // The raw, split and DER forms are all made from the same parsed signature, so it must
        // stay intact through the first two conversions.
        EXPECT_EQ(ecdsa_signature_into_raw(*parsed), cat({r, s}));
        const auto parts = ecdsa_signature_into_parts(*parsed);
        EXPECT_EQ(parts.first, r);
        EXPECT_EQ(parts.second, s);
        auto out = ecdsa_signature_into_der(*parsed);
        ASSERT_TRUE(out) << out.error().display();
        // The new DER is not compared with the one OpenSSL produced. What counts is that it
        // verifies against the key and message, which fails if r and s were swapped or cut
        // wrongly.
        EXPECT_TRUE(openssl_verify(key.get(), digest, message, *out));
    }
}

// The probe answers ECDSA and Ed25519 share; "refused" stands for the key refusal each reports.
struct ProbeCase {
    std::string name;
    std::uint32_t status;
    Bytes payload;
    std::string sign;    // P, or the error's debug form
    std::string verify;  // "usable", or the error's debug form
};
// A probe is expected to fail: InvalidLength is the good answer, and plain success is an error.
// Signing takes the prime length from the payload, so 0x0040 = 64 gives 32 and 0x0041 = 65 is
// refused as odd. Verifying looks at the status alone, which is why the same InvalidLength is
// usable even when its payload is odd or empty.
const ProbeCase kProbeCases[] = {
    {"plain success", 0, {}, "UnexpectedSignSuccess", "UnexpectedVerifySuccess"},
    {"InvalidLength", kStatusInvalidLength, {0x00, 0x40}, "32", "usable"},
    {"InvalidLength with an odd double prime", kStatusInvalidLength, {0x00, 0x41}, "OddDoublePrimeLength(65)",
     "usable"},
    {"InvalidLength without a length", kStatusInvalidLength, {}, "PayloadProcessing", "usable"},
    {"key operation sanity OK", kStatusKeyOperationSanityOk, {}, "other", "usable"},
    {"InvalidInputData refuses the key", kStatusInvalidInput, {}, "refused", "refused"},
    {"another failure", kStatusThrottled, {}, "FirmwareError(Throttled)", "FirmwareError(Throttled)"},
};

// Each answer of the table, and the trace of a usable key at the mechanism's own target.
template <class Sign, class Verify>
void expect_probe_answers(Sign sign_probe, Verify verify_probe, const std::string& refused,
                          std::string_view log_target) {
    // The one entry that differs between the mechanisms is replaced here, so both can share the
    // table.
    const auto expected = [&](const std::string& e) { return e == "refused" ? refused : e; };
    for (const auto& c : kProbeCases) {
        SCOPED_TRACE(c.name);
        auto s = sign_probe(answer(c.status, c.payload));
        std::string got = s ? std::to_string(*s) : s.error().debug();
        // This error's debug form goes on with details of the payload failure. The table pins the
        // kind alone, so the rest is cut off.
        if (got.rfind("PayloadProcessing", 0) == 0) got = "PayloadProcessing";
        // The sign probe is still run for this row, but its result isn't compared.
        if (c.sign != "other") {
            EXPECT_EQ(got, expected(c.sign));
        }
        auto v = verify_probe(answer(c.status, c.payload));
        EXPECT_EQ(v ? "usable" : v.error().debug(), expected(c.verify));
    }
    // Opened after the table loop, so it holds nothing but the records of the three calls below.
    test_support::LogCapture log;
    // The order of these calls matters, because the messages are compared as a sequence.
    ASSERT_TRUE(sign_probe(answer(kStatusInvalidLength, {0x00, 0x40})).has_value());
    ASSERT_TRUE(verify_probe(answer(kStatusInvalidLength)).has_value());
    ASSERT_TRUE(verify_probe(answer(kStatusKeyOperationSanityOk)).has_value());
    // The firmware mapping and the payload parser log at their own targets.
    std::vector<std::string> here;
    // Records from targets outside velmora_codec:: are dropped, and the target is kept in front of
    // the message so that a usable key logged under the other mechanism's name would be noticed.
    for (const auto& r : log.records()) {
        if (r.target.starts_with("velmora_codec::")) here.push_back(r.target + " " + r.message);
    }
    const std::string target(log_target);
    EXPECT_EQ(here, (std::vector<std::string>{
                        target + " Received invalid length error from firmware. Key can be used for sign.",
                        target + " Received invalid length error from firmware. Key can be used for EC verify",
                        target + " Received RET_KEY_OPERATION_SANITY_OK. Key can be used for EC verify"}));
}

TEST(EcdsaCommands, ProbeAnswers) {
    // For ECDSA, the InvalidInputData status ends up as a KeySize error.
    expect_probe_answers(process_ecdsa_sign_init_response, process_ecdsa_verify_init_response, "FirmwareError(KeySize)",
                         kEcdsaLogTarget);
}

TEST(EddsaCommands, RequestTable) {
    const Bytes message = counting(100, 1);
    // Stands for the 64-byte digest that the prehash variant signs in place of the message.
    const Bytes digest64 = counting(64, 2);
    const Bytes r32 = counting(32, 3);
    const Bytes s32 = counting(32, 4);
    // Pure signing sends 8 + 8 + 120 + 100 = 236 bytes with the message last. The prehash variant
    // puts four more inputs, 32 + 1 + 1 + 6, in front of its 64-byte digest and reaches 240.
    // Verification sends r before s, the reverse of ECDSA, so the two layouts can't share their
    // input order. The verify probe has four inputs where the full request has five.
    const struct {
        std::string name;
        std::function<HsmRequest()> make;
        Expected expected;
    } rows[] = {
        {"pure sign", [&] { return made(create_eddsa_sign_request(6, kKey, message, 32, kEddsaVariantPure)); },
         {.opcode = 0x681E, .param_a = 0x2000, .flag = 1, .in_total = 236, .out_total = 66,
          .in_lens = {8, 8, 120, 100}, .out_lens = {2, 32, 32}, .input_bytes = {{3, message}}, .session = 6,
          .param_e = kKey}},
        {"Ed25519ph sign", [&] { return made(create_eddsa_sign_request(6, kKey, digest64, 32, kEddsaVariantPrehash)); },
         {.opcode = 0x681E, .param_a = 0x2000, .flag = 1, .in_total = 240, .out_total = 66,
          .in_lens = {8, 8, 120, 32, 1, 1, 6, 64}, .out_lens = {2, 32, 32}, .session = 6, .param_e = kKey}},
        {"sign probe", [&] { return made(create_eddsa_sign_init_request(6, kKey, kEddsaVariantPure)); },
         {.opcode = 0x681E, .flag = 1, .in_total = 136, .out_total = 2, .in_lens = {8, 8, 120}, .out_lens = {2},
          .session = 6, .param_e = kKey}},
        {"pure verify",
         [&] { return made(create_eddsa_verify_request(6, kKey, message, r32, s32, 32, kEddsaVariantPure)); },
         {.opcode = 0x781E, .param_a = 0x2002, .in_total = 180, .in_lens = {8, 32, 32, 8, 100}, .out_lens = {},
          .input_bytes = {{1, r32}, {2, s32}, {4, message}}, .session = 6, .param_e = kKey}},
        {"verify of an empty message keeps an empty data input",
         [&] { return made(create_eddsa_verify_request(6, kKey, {}, r32, s32, 32, kEddsaVariantPure)); },
         {.opcode = 0x781E, .param_a = 0x2002, .in_total = 80, .in_lens = {8, 32, 32, 8, 0}, .out_lens = {},
          .session = 6, .param_e = kKey}},
        {"verify probe", [&] { return made(create_eddsa_verify_init_request(6, kKey, kEddsaVariantPure)); },
         {.opcode = 0x781E, .param_a = 0x0002, .in_total = 16, .in_lens = {8, 0, 8, 0}, .out_lens = {},
          .session = 6, .param_e = kKey}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expect_made(row.make(), row.expected);
    }
    // Halves of another length are refused by the builder, inside Internal.
    const auto bad = create_eddsa_verify_request(6, kKey, message, Bytes(31, 1), Bytes(31, 1), 32, 0);
    // Both halves are 31 bytes for a prime length of 32. There is no separate kind for this,
    // unlike the digest length in ECDSA.
    EXPECT_THAT(bad, IsError(EddsaVerifyRequestError::Kind::Internal));
    // The 16-bit limit applies to whole messages here, not just to digests.
    EXPECT_THAT(create_eddsa_sign_request(6, kKey, Bytes(65536, 1), 32, 0),
                IsError(EddsaSignRequestError::Kind::DataBufferTooLarge));
    EXPECT_EQ(create_eddsa_verify_request(6, kKey, Bytes(65536, 1), r32, s32, 32, 0).error().display(),
              "Data buffer 65536 is too large for EdDSA Verify");
}

TEST(EddsaCommands, SignAnswersAndOpenSslCheck) {
    Pkey key = generate_key("ED25519");
    ASSERT_TRUE(key);
    const Bytes message = counting(100, 9);
    // Ed25519 takes the message itself, so no digest name is given.
    const Bytes sig = openssl_sign(key.get(), nullptr, message);
    // The signature is a plain r || s of 32 bytes each with no DER around it, so it can follow the
    // length prefix as it stands.
    ASSERT_EQ(sig.size(), 64u);

    // Unlike the ECDSA parser this one isn't told the key's prime length. P comes from the prefix
    // alone, 64 / 2 = 32.
    auto parsed = process_eddsa_sign_response(answer(0, with_prefix(64, sig)));
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->debug(), "Ark1EddsaSignature { prime_length: 32 }");
    EXPECT_TRUE(openssl_verify(key.get(), nullptr, message, eddsa_signature_into_raw(*parsed)));

    // Halves longer than the prime length stay whole; the raw form is still 2 x P.
    auto longer = process_eddsa_sign_response(answer(0, with_prefix(64, counting(80, 1))));
    // An area of 80 bytes splits into halves of 40. The ECDSA parser would cut them to P, whereas
    // here r() still returns all 40 and the trimming is left to the raw form.
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->r().size(), 40u);
    EXPECT_EQ(eddsa_signature_into_raw(*longer).size(), 64u);

    // The prefix and the area are checked separately: 65 can't be halved as a prefix, 63 can't be
    // halved as an area, and 60 gives halves of 30, less than P = 32.
    const struct {
        Bytes payload;
        std::string expected;
    } failures[] = {
        {with_prefix(65, sig), "Unexpected failure: HSM returned double prime length 65 which is not divisible by 2"},
        {with_prefix(64, Bytes(63, 1)),
         "Unexpected failure: Failed to divide the length of HSM response signatures without prime length by 2"},
        {with_prefix(64, Bytes(60, 1)), "Unexpected failure: Length of signature 30 is smaller than expected 32"},
        {with_prefix(0, {}), "Unexpected failure: HSM returned an empty signature"},
        {Bytes{7}, "Failed to process HSM response payload: Payload length 1 is smaller than expected 2."},
    };
    for (const auto& f : failures) {
        auto r = process_eddsa_sign_response(answer(0, f.payload));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), f.expected);
    }
    // A verification answer is judged by its status, so the unexpected payload bytes don't matter.
    EXPECT_TRUE(process_signature_verify_response(answer(0, {1, 2, 3})));
    EXPECT_THAT(process_signature_verify_response(answer(kStatusThrottled)),
                IsError(core::FirmwareErrorKind::Throttled));
}

TEST(EddsaCommands, ProbesReplaceInvalidInputWithKeyNotPermitted) {
    // The prefix 0x0040 is 64, twice the prime length that the probe returns.
    EXPECT_EQ(*process_eddsa_sign_init_response(answer(kStatusInvalidLength, {0x00, 0x40})), 32);
    EXPECT_EQ(process_eddsa_sign_init_response(answer(0)).error().display(),
              "Unexpected success received for EdDSA sign init");
    EXPECT_EQ(process_eddsa_sign_init_response(answer(kStatusInvalidLength, {0x00, 0x41})).error().display(),
              "HSM returned double prime length 65 that cannot be divisible by 2");
    // The same status makes the ECDSA probes report KeySize. Callers that tell refusals apart must
    // expect a different kind for each mechanism.
    EXPECT_EQ(process_eddsa_sign_init_response(answer(kStatusInvalidInput)).error().debug(),
              "FirmwareError(KeyNotPermitted)");
    // Two different statuses mean that the key can be used to verify, and neither needs a payload.
    EXPECT_TRUE(process_eddsa_verify_init_response(answer(kStatusKeyOperationSanityOk)));
    EXPECT_TRUE(process_eddsa_verify_init_response(answer(kStatusInvalidLength)));
    EXPECT_EQ(process_eddsa_verify_init_response(answer(kStatusInvalidInput)).error().debug(),
              "FirmwareError(KeyNotPermitted)");
    EXPECT_EQ(process_eddsa_verify_init_response(answer(0)).error().display(),
              "Unexpected success received for EdDSA verify init");
    // Repeats the shared table with this mechanism's refusal and log target, so a change to the
    // common probe handling has to hold for both.
    expect_probe_answers(process_eddsa_sign_init_response, process_eddsa_verify_init_response,
                         "FirmwareError(KeyNotPermitted)", kEddsaLogTarget);
}

}  // namespace ec_signature_commands_test
}  // namespace velmora::codec
