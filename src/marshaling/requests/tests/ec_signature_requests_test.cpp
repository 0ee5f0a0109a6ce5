// Byte tables of the ECDSA and EdDSA sign and verify request builders.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "marshaling/requests/ecdsa_requests.hpp"
#include "marshaling/requests/eddsa_requests.hpp"
#include "marshaling/requests/tests/asym_request_view.hpp"

namespace velmora::marshaling {
namespace ec_signature_requests_test {

using namespace testing;
using asym::ByteView;
using asym::OptBytes;
using asym::OptOutput;

// The high bits are set here so that a builder copying the handle unmasked gives 0xC0000007 and
// fails against kMasked, the value the table rows expect in the request.
constexpr std::uint32_t kSession = 0xC000'0007;  // the top two bits never travel
constexpr std::uint32_t kMasked = 0x0000'0007;
// Eight different bytes, so a wrong byte order or a truncated handle can't pass for the right
// value. The rows expect the key twice: as the number in param_e and as the big-endian input
// kKeyBe.
constexpr std::uint64_t kKey = 0x0102'0304'0506'0708;
const Bytes kKeyBe = be_bytes(kKey, 8);

// One accepted call. run_table hands build a fresh request, demands success and then compares the
// result with expected. In the rows, in_lens holds the sizes as they travel, padding included,
// while in_words holds the sizes the caller meant: a 66-byte half shows as 72 in the first and 66
// in the second.
struct BuildCase {
    std::string name;
    // Rows pass lambdas that capture by reference. That holds because run_table calls them before
    // the test body, and with it locals such as the output span, goes out of scope.
    std::function<BuildResult(AssembledRequest&)> build;
    Expected expected;
};

// ASSERT_EQ leaves this function at the first build that fails, since the contents of a failed
// request would mean nothing to expect_request. The rows after it are then not run, so one failure
// here can hide others further down the table.
void run_table(const std::vector<BuildCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that nothing from the previous row can satisfy the checks of
        // this one.
        AssembledRequest r;
        ASSERT_EQ(return_code(c.build(r)), rc::kSuccess);
        expect_request(r, c.expected);
    }
}

// One call the builder has to turn down, with the exact code it must return. The codes differ by
// cause, so a row also pins which check answers when several arguments are missing or out of
// range.
struct RefusalCase {
    std::string name;
    std::function<BuildResult(AssembledRequest&)> build;
    ReturnCode code;
};

// Unlike run_table this uses EXPECT, so a wrong code in one row doesn't stop the later ones. The
// payload check makes refusal all or nothing: a builder that fails must not leave a half-written
// request behind, even when the failure comes late, in the assembler.
void run_refusals(const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssembledRequest r;
        EXPECT_EQ(return_code(c.build(r)), c.code);
        EXPECT_TRUE(r.payload.empty()) << "a refused request left a payload";
    }
}

// Takes ints so that rows can list plain literals without narrowing errors; the cast keeps the low
// eight bits, so 256 would become 0. Mind the difference from the Bytes constructor: bytes({8, 0})
// is two bytes, while Bytes(8, 0) is eight zeros.
Bytes bytes(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(EcdsaRequests, ByteTable) {
    static Bytes out80(80);
    // The input buffers start from different values, so that two inputs swapped by a builder show
    // up in the byte comparison and not just in the lengths, which are often equal.
    static const Bytes first32 = counting(32, 0xA0);
    static const Bytes digest32 = counting(32, 0x10);
    static const Bytes first66 = counting(66, 0x40);
    static const Bytes first80 = counting(80, 0x40);
    static const Bytes digest64 = counting(64, 0x80);
    static const Bytes r48 = counting(48, 0x01);
    static const Bytes s48 = counting(48, 0x61);
    // One span serves as both signature outputs in the signing rows. That is enough here because
    // the rows describe outputs by their lengths only, not by their contents.
    std::span<std::uint8_t> out(out80);

    run_table({
        {"sign P-256 with a SHA-256 digest",
         [&](AssembledRequest& r) {
             // Input 0 carries the half length in byte 5 and the digest length in byte 7, both
             // 0x20 here. param_a holds the half length shifted up by eight bits: 32 << 8 =
             // 0x2000. The totals are plain sums: 8 + 32 + 8 + 32 = 80 going in and 2 + 32 + 32 =
             // 66 coming out.
             return build_ecdsa_sign_request({.session_handle = kSession, .key_handle = kKey,
                                              .first_data = ByteView(first32), .half_length = 32,
                                              .digest = ByteView(digest32), .digest_length = 32, .first_output = out,
                                              .second_output = out}, r);
         },
         {.opcode = 0x601E, .param_a = 0x2000, .flag = 1, .in_total = 80, .out_total = 66,
          .in_lens = {8, 32, 8, 32}, .in_words = {8, 32, 8, 32}, .out_lens = {2, 32, 32}, .out_words = {2, 32, 32},
          .input_bytes = {{0, bytes({0, 0, 0, 0, 0, 0x20, 0, 0x20})}, {1, first32}, {2, kKeyBe}, {3, digest32}},
          .session = kMasked, .param_e = kKey}},
        {"sign P-521: halves padded to 72 with word 66",
         [&](AssembledRequest& r) {
             // 66 is not a multiple of 8, so the half travels as 72 bytes and both outputs grow
             // alike: 8 + 72 + 8 + 64 = 152 in, 2 + 72 + 72 = 146 out. param_a keeps the unpadded
             // length, 66 << 8 = 0x4200.
             return build_ecdsa_sign_request({.session_handle = kSession, .key_handle = kKey,
                                              .first_data = ByteView(first66), .half_length = 66,
                                              .digest = ByteView(digest64), .digest_length = 64, .first_output = out,
                                              .second_output = out}, r);
         },
         {.opcode = 0x601E, .param_a = 0x4200, .flag = 1, .in_total = 152, .out_total = 146,
          .in_lens = {8, 72, 8, 64}, .in_words = {8, 66, 8, 64}, .out_lens = {2, 72, 72}, .out_words = {2, 66, 66},
          .input_bytes = {{1, padded(first66, 72)}, {3, digest64}}, .session = kMasked, .param_e = kKey}},
        {"sign from buffers longer than the data: what follows it travels zeroed",
         [&](AssembledRequest& r) {
             // The padding must not be filled by reading on in the caller's buffer. first80 has
             // real bytes at positions 66 to 71 and digest32 at 20 to 23, yet zeros are expected
             // there, so neighbouring caller data doesn't leak into the request. The 20-byte
             // digest is padded to 24.
             return build_ecdsa_sign_request({.session_handle = kSession, .key_handle = kKey,
                                              .first_data = ByteView(first80), .half_length = 66,
                                              .digest = ByteView(digest32), .digest_length = 20, .first_output = out,
                                              .second_output = out}, r);
         },
         {.opcode = 0x601E, .param_a = 0x4200, .flag = 1, .in_total = 112, .out_total = 146,
          .in_lens = {8, 72, 8, 24}, .in_words = {8, 66, 8, 20}, .out_lens = {2, 72, 72}, .out_words = {2, 66, 66},
          .input_bytes = {{1, padded(Bytes(first80.begin(), first80.begin() + 66), 72)},
                          {3, padded(Bytes(digest32.begin(), digest32.begin() + 20), 24)}},
          .session = kMasked, .param_e = kKey}},
        {"sign key check: nothing but the length output",
         [&](AssembledRequest& r) {
             // A half length of 0 with no digest is accepted as a key check. The two data inputs
             // keep their slots at length 0, so the key handle stays at index 2, and 8 + 0 + 8 + 0
             // gives 16.
             return build_ecdsa_sign_request({.session_handle = kSession, .key_handle = kKey, .half_length = 0}, r);
         },
         {.opcode = 0x601E, .flag = 1, .in_total = 16, .out_total = 2, .in_lens = {8, 0, 8, 0}, .out_lens = {2},
          .input_bytes = {{0, Bytes(8, 0)}}, .session = kMasked, .param_e = kKey}},
        {"verify P-384: s before r",
         [&](AssembledRequest& r) {
             // Verification differs from signing in its layout: input 0 carries just the digest
             // length (0x30), the half length appears only in param_a (48 << 8 = 0x3000), and the
             // key handle moves to index 3 behind the two halves. The digest view is cut to 48
             // bytes to match its stated length.
             return build_ecdsa_verify_request({.session_handle = kSession, .half_length = 48, .key_handle = kKey,
                                                .digest = ByteView(digest64).first(48), .digest_length = 48,
                                                .r = ByteView(r48), .s = ByteView(s48)}, r);
         },
         {.opcode = 0x701E, .param_a = 0x3000, .flag = 0, .in_total = 160, .out_total = 0,
          .in_lens = {8, 48, 48, 8, 48}, .in_words = {8, 48, 48, 8, 48}, .out_lens = {},
          .input_bytes = {{0, bytes({0, 0, 0, 0, 0, 0, 0, 0x30})}, {1, s48}, {2, r48}, {3, kKeyBe},
                          {4, Bytes(digest64.begin(), digest64.begin() + 48)}},
          .session = kMasked, .param_e = kKey}},
        {"verify key check: every data argument missing",
         [&](AssembledRequest& r) {
             // Here the key check is asked for through key_check; a missing half length alone
             // doesn't select it, as the refusal row with L 0 shows. The empty s, r and digest
             // slots remain, leaving 8 + 8 = 16 bytes.
             return build_ecdsa_verify_request({.session_handle = kSession, .key_handle = kKey, .key_check = true}, r);
         },
         {.opcode = 0x701E, .in_total = 16, .in_lens = {8, 0, 0, 8, 0}, .out_lens = {}, .session = kMasked,
          .param_e = kKey}},
    });
}

TEST(EcdsaRequests, Refusals) {
    static const Bytes d32(32, 1);
    static const Bytes d24(24, 1);
    static const Bytes half(81, 2);
    static Bytes out80(80);
    run_refusals({
        {"digest of 24 bytes",
         [&](AssembledRequest& r) {
             // 24 is a multiple of 8 and matches the buffer, so the digest length itself is what
             // gets refused. The first data buffer is missing too, but the digest code must win
             // over that.
             return build_ecdsa_sign_request({.session_handle = 1, .key_handle = kKey, .half_length = 32,
                                              .digest = ByteView(d24), .digest_length = 24}, r);
         },
         0x40000188},
        {"half length 81",
         [&](AssembledRequest& r) {
             // 80 is the longest half the other rows mention, and 81 lies just above it. The code
             // differs from the one for a missing first data buffer, so the range check has to
             // come before the assembler sees the request.
             return build_ecdsa_sign_request({.session_handle = 1, .key_handle = kKey, .half_length = 81,
                                              .digest = ByteView(d32), .digest_length = 32}, r);
         },
         0x40000206},
        {"no half length",
         [&](AssembledRequest& r) {
             // The key check in the byte table also has no half, but it has no digest either. With
             // a digest present the call is meant to sign, and the missing half length is an
             // error.
             return build_ecdsa_sign_request({.session_handle = 1, .key_handle = kKey, .digest = ByteView(d32),
                                              .digest_length = 32}, r);
         },
         0x40000206},
        {"call mode 1 without companion",
         [&](AssembledRequest& r) {
             // The arguments are otherwise complete, so the missing companion is the only reason
             // to refuse. The call after the table repeats them with has_companion set and
             // succeeds.
             return build_ecdsa_sign_request({.session_handle = 1, .call_mode = 1, .key_handle = kKey,
                                              .first_data = ByteView(d32), .half_length = 32, .digest = ByteView(d32),
                                              .digest_length = 32}, r);
         },
         0x40000206},
        {"half length without the first data buffer ends in the assembler",
         [&](AssembledRequest& r) {
             // This gets past the builder's own argument checks, which answer 0x40000206 in the
             // neighbouring rows, and has its own code. run_refusals still requires an empty
             // payload, so a failure this late has to leave nothing behind.
             return build_ecdsa_sign_request({.session_handle = 1, .key_handle = kKey, .half_length = 32,
                                              .digest = ByteView(d32), .digest_length = 32, .has_companion = true}, r);
         },
         0x4000004B},
        {"verify with L 0",
         [&](AssembledRequest& r) {
             // The digest, r and s are present and key_check is not set, so this is a real
             // verification and needs a half length.
             return build_ecdsa_verify_request({.session_handle = 1, .key_handle = kKey, .digest = ByteView(d32),
                                                .digest_length = 32, .r = ByteView(d32), .s = ByteView(d32)}, r);
         },
         0x40000206},
        {"verify without s",
         [&](AssembledRequest& r) {
             return build_ecdsa_verify_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                                .digest = ByteView(d32), .digest_length = 32, .r = ByteView(d32)}, r);
         },
         0x40000206},
        {"verify with halves longer than 80",
         [&](AssembledRequest& r) {
             // The same length of 81 gives a different code here than when signing. Callers may
             // tell the two apart, so don't merge the checks without keeping both codes.
             return build_ecdsa_verify_request({.session_handle = 1, .half_length = 81, .key_handle = kKey,
                                                .digest = ByteView(d32), .digest_length = 32, .r = ByteView(half),
                                                .s = ByteView(half)}, r);
         },
         0x44400085},
        {"verify with a digest of 24 bytes",
         [&](AssembledRequest& r) {
             return build_ecdsa_verify_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                                .digest = ByteView(d24), .digest_length = 24, .r = ByteView(d32),
                                                .s = ByteView(d32)}, r);
         },
         0x40000188},
    });
    // Call mode 1 passes once the companion is there.
    AssembledRequest ok;
    // Counterpart of the refused row for call mode 1, with the companion as the sole change. Only
    // the return code is checked, not the bytes.
    EXPECT_EQ(return_code(build_ecdsa_sign_request({.session_handle = 1, .call_mode = 1, .key_handle = kKey,
                                        .first_data = ByteView(d32), .half_length = 32, .digest = ByteView(d32),
                                        .digest_length = 32, .has_companion = true}, ok)),
              rc::kSuccess);
}

TEST(EddsaRequests, ByteTable) {
    static Bytes out64(64);
    static const Bytes data100 = counting(100, 0x30);
    static const Bytes digest64 = counting(64, 0x90);
    static const Bytes context6 = counting(6, 0xC0);
    static const Bytes r32 = counting(32, 0x01);
    static const Bytes s32 = counting(32, 0x41);
    static const Bytes sig64 = counting(64, 0x01);
    // The fixed text that opens the dom2 prefix of RFC 8032. It fills 32 bytes and is followed by
    // a prehash flag, a context length byte and the context.
    const Bytes text = text_of(kEd25519Dom2Text);
    std::span<std::uint8_t> out(out64);

    run_table({
        {"pure sign of 100 bytes",
         [&](AssembledRequest& r) {
             // EdDSA data is not padded: 100 bytes stay 100, although that is no multiple of 8.
             // The 120-byte block between key and data must be zeros, which gives 8 + 8 + 120 +
             // 100 = 236. Without a prefix, byte 5 of input 0 stays 0.
             return build_eddsa_sign_request({.session_handle = kSession, .half_length = 32, .key_handle = kKey,
                                              .variant = kEddsaPure, .data = ByteView(data100), .data_length = 100,
                                              .first_output = out, .second_output = out}, r);
         },
         {.opcode = 0x681E, .param_a = 0x2000, .flag = 1, .in_total = 236, .out_total = 66,
          .in_lens = {8, 8, 120, 100}, .in_words = {8, 8, 120, 100}, .out_lens = {2, 32, 32},
          .out_words = {2, 32, 32},
          .input_bytes = {{0, bytes({0, 0, 0, 0, 0, 0, 0, 100})}, {1, kKeyBe}, {2, Bytes(120, 0)}, {3, data100}},
          .session = kMasked, .param_e = kKey}},
        {"Ed25519ph sign: the dom2 prefix with prehash flag 1",
         [&](AssembledRequest& r) {
             // The prefix is 32 + 1 + 1 = 34 bytes, and byte 5 of input 0 says so with 0x22. Six
             // zero bytes then bring it to 40 so that the data starts on a multiple of 8; they are
             // not counted in the 0x22, and the context length byte stays 0.
             return build_eddsa_sign_request({.session_handle = kSession, .half_length = 32, .key_handle = kKey,
                                              .variant = kEddsaPrehash, .data = ByteView(digest64), .data_length = 64,
                                              .first_output = out, .second_output = out}, r);
         },
         {.opcode = 0x681E, .param_a = 0x2000, .flag = 1, .in_total = 240, .out_total = 66,
          .in_lens = {8, 8, 120, 32, 1, 1, 6, 64}, .out_lens = {2, 32, 32},
          .input_bytes = {{0, bytes({0, 0, 0, 0, 0, 0x22, 0, 0x40})}, {3, text}, {4, bytes({1})}, {5, bytes({0})},
                          {6, Bytes(6, 0)}, {7, digest64}},
          .session = kMasked, .param_e = kKey}},
        {"context variant: 6 context bytes need no pad",
         [&](AssembledRequest& r) {
             // Now the six bytes are context, so they do count: 34 + 6 = 40, or 0x28 in byte 5,
             // with flag 0 and context length 6. As no second output is given, the signature comes
             // back in one 64-byte output in place of two of 32.
             return build_eddsa_sign_request({.session_handle = kSession, .half_length = 32, .key_handle = kKey,
                                              .variant = 2, .context = ByteView(context6), .context_length = 6,
                                              .data = ByteView(data100), .data_length = 100, .first_output = out}, r);
         },
         {.opcode = 0x681E, .param_a = 0x2000, .flag = 1, .in_total = 8 + 8 + 120 + 40 + 100, .out_total = 66,
          .in_lens = {8, 8, 120, 32, 1, 1, 6, 100}, .out_lens = {2, 64}, .out_words = {2, 64},
          .input_bytes = {{0, bytes({0, 0, 0, 0, 0, 0x28, 0, 100})}, {4, bytes({0})}, {5, bytes({6})},
                          {6, context6}},
          .session = kMasked, .param_e = kKey}},
        {"sign key check",
         [&](AssembledRequest& r) {
             // The zero block is sent even for a key check, hence 8 + 8 + 120 = 136. Although the
             // variant is the prehash one, no dom2 prefix is added and the missing 64-byte digest
             // is no error.
             return build_eddsa_sign_request({.session_handle = kSession, .half_length = 0, .key_handle = kKey,
                                              .variant = kEddsaPrehash}, r);
         },
         {.opcode = 0x681E, .param_a = 0, .flag = 1, .in_total = 136, .out_total = 2, .in_lens = {8, 8, 120},
          .out_lens = {2}, .input_bytes = {{0, Bytes(8, 0)}}, .session = kMasked, .param_e = kKey}},
        {"pure verify with two halves",
         [&](AssembledRequest& r) {
             // The halves go out in the order given, first part and then second, unlike the ECDSA
             // verify request. param_a adds 2 in the low bits to the shifted half length: 0x2000 +
             // 2 = 0x2002.
             return build_eddsa_verify_request({.session_handle = kSession, .half_length = 32, .key_handle = kKey,
                                                .variant = kEddsaPure, .data = ByteView(data100), .data_length = 100,
                                                .first_part = ByteView(r32), .first_length = 32,
                                                .second_part = ByteView(s32), .second_length = 32}, r);
         },
         {.opcode = 0x781E, .param_a = 0x2002, .flag = 0, .in_total = 180, .out_total = 0,
          .in_lens = {8, 32, 32, 8, 100}, .in_words = {8, 32, 32, 8, 100}, .out_lens = {},
          .input_bytes = {{0, bytes({0, 0, 0, 0, 0, 0, 0, 100})}, {1, r32}, {2, s32}, {3, kKeyBe}, {4, data100}},
          .session = kMasked, .param_e = kKey}},
        {"verify with one 64-byte part",
         [&](AssembledRequest& r) {
             // A whole signature in one part takes one slot, so the key handle moves up to index
             // 2. The total stays at 180, as 64 replaces 32 + 32.
             return build_eddsa_verify_request({.session_handle = kSession, .half_length = 32, .key_handle = kKey,
                                                .variant = kEddsaPure, .data = ByteView(data100), .data_length = 100,
                                                .first_part = ByteView(sig64), .first_length = 64}, r);
         },
         {.opcode = 0x781E, .param_a = 0x2002, .in_total = 180, .in_lens = {8, 64, 8, 100},
          .in_words = {8, 64, 8, 100}, .out_lens = {}, .input_bytes = {{1, sig64}}, .session = kMasked,
          .param_e = kKey}},
        {"Ed25519ph verify carries the prefix after the key handle",
         [&](AssembledRequest& r) {
             // With two halves in front, the prefix text lands at index 4, where signing has it at
             // 3. It is padded to 40 bytes as in signing, giving 8 + 64 + 8 + 40 + 64 = 184.
             return build_eddsa_verify_request({.session_handle = kSession, .half_length = 32, .key_handle = kKey,
                                                .variant = kEddsaPrehash, .data = ByteView(digest64),
                                                .data_length = 64, .first_part = ByteView(r32), .first_length = 32,
                                                .second_part = ByteView(s32), .second_length = 32}, r);
         },
         {.opcode = 0x781E, .param_a = 0x2002, .in_total = 8 + 64 + 8 + 40 + 64,
          .in_lens = {8, 32, 32, 8, 32, 1, 1, 6, 64}, .out_lens = {},
          .input_bytes = {{0, bytes({0, 0, 0, 0, 0, 0x22, 0, 0x40})}, {4, text}, {5, bytes({1})}},
          .session = kMasked, .param_e = kKey}},
        {"verify key check: empty first part and empty data",
         [&](AssembledRequest& r) {
             // The layout is that of the single-part form, with one empty signature slot and not
             // two. The 2 in param_a remains even though the half length contributes nothing.
             return build_eddsa_verify_request({.session_handle = kSession, .key_handle = kKey, .variant = kEddsaPure},
                                               r);
         },
         {.opcode = 0x781E, .param_a = 0x0002, .in_total = 16, .in_lens = {8, 0, 8, 0}, .out_lens = {},
          .session = kMasked, .param_e = kKey}},
    });
}

TEST(EddsaRequests, Refusals) {
    static const Bytes d63(63, 1);
    static const Bytes d64(64, 1);
    static const Bytes d16001(16001, 1);
    static const Bytes d15991(15991, 1);
    static const Bytes ctx10(10, 2);
    static const Bytes half32(32, 3);
    static const Bytes half64(64, 3);
    run_refusals({
        {"prehash with 63 bytes",
         [&](AssembledRequest& r) {
             // The prehash variant takes exactly a 64-byte digest in the accepted rows; one byte
             // less is refused as a bad argument, not as a length limit.
             return build_eddsa_sign_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                              .variant = kEddsaPrehash, .data = ByteView(d63), .data_length = 63}, r);
         },
         0x40000206},
        {"pure with 16001 bytes",
         [&](AssembledRequest& r) {
             return build_eddsa_sign_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                              .variant = kEddsaPure, .data = ByteView(d16001), .data_length = 16001},
                                             r);
         },
         0x40000180},
        {"10-byte context with 15991 bytes",
         [&](AssembledRequest& r) {
             // Context counts towards the length limit: 15991 + 10 = 16001, the same total as the
             // pure row above, and the same code.
             return build_eddsa_sign_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                              .variant = 2, .context = ByteView(ctx10), .context_length = 10,
                                              .data = ByteView(d15991), .data_length = 15991}, r);
         },
         0x40000180},
        {"no half length",
         [&](AssembledRequest& r) {
             return build_eddsa_sign_request({.session_handle = 1, .key_handle = kKey, .data = ByteView(d64),
                                              .data_length = 64}, r);
         },
         0x40000206},
        {"half length 0 with data",
         [&](AssembledRequest& r) {
             // A half length of 0 is accepted only as the key check in the byte table, which has
             // no data. Written out or left off, it is refused once data is there.
             return build_eddsa_sign_request({.session_handle = 1, .half_length = 0, .key_handle = kKey,
                                              .data = ByteView(d64), .data_length = 64}, r);
         },
         0x40000206},
        {"verify: 64-byte first part beside a second part",
         [&](AssembledRequest& r) {
             // A 64-byte first part is already a whole signature, so a second part beside it is a
             // contradiction and must not be silently dropped.
             return build_eddsa_verify_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                                .data = ByteView(d64), .data_length = 64,
                                                .first_part = ByteView(half64), .first_length = 64,
                                                .second_part = ByteView(half32), .second_length = 32}, r);
         },
         0x40000206},
        {"verify: 32-byte first part alone",
         [&](AssembledRequest& r) {
             return build_eddsa_verify_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                                .data = ByteView(d64), .data_length = 64,
                                                .first_part = ByteView(half32), .first_length = 32}, r);
         },
         0x40000206},
        {"verify: second length without a second part",
         [&](AssembledRequest& r) {
             // The lengths alone would add up to a valid 32 + 32 signature. The row makes sure
             // that the presence of the second buffer is checked and not just its length.
             return build_eddsa_verify_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                                .data = ByteView(d64), .data_length = 64,
                                                .first_part = ByteView(half32), .first_length = 32,
                                                .second_length = 32}, r);
         },
         0x40000206},
        {"verify: data length without data",
         [&](AssembledRequest& r) {
             // The signature is complete, which leaves the absent data buffer as the reason. An
             // empty data slot is accepted in the key check, where the data length isn't set
             // either.
             return build_eddsa_verify_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                                .data_length = 64, .first_part = ByteView(half64), .first_length = 64},
                                               r);
         },
         0x40000206},
        {"verify: prehash with 63 bytes",
         [&](AssembledRequest& r) {
             // The single 64-byte part is valid, so the digest length decides; verification holds
             // to the same rule and code as signing.
             return build_eddsa_verify_request({.session_handle = 1, .half_length = 32, .key_handle = kKey,
                                                .variant = kEddsaPrehash, .data = ByteView(d63), .data_length = 63,
                                                .first_part = ByteView(half64), .first_length = 64}, r);
         },
         0x40000206},
    });
}

}  // namespace ec_signature_requests_test
}  // namespace velmora::marshaling
