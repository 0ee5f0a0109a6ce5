/*
 * Exercises the AES-GCM commands on both sides of the HSM call: the create functions are judged by
 * the opcode, lengths and fields of the request they build, the process functions by what they
 * take out of hand-made answers. Encrypt and wrap both hand back the ciphertext with the tag
 * behind it, although their answers place the tag differently, and unwrap expects its input in
 * that same order. Where several causes share one error kind, the captured log tells which check
 * refused the input.
 */
#include <gtest/gtest.h>

#include "codec/gcm_commands.hpp"
#include "codec/tests/sym_test_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace gcm_commands_test {

using test_support::IsError;

using namespace testing;
using spdlog::level::err;

constexpr std::uint64_t kKey = 0x31;
constexpr std::uint32_t kSession = 4;

// Looks only at the kind, so callers first assert that the result holds an error.
bool is_processing(const core::FirmwareError& e) { return e.kind() == core::FirmwareErrorKind::HsmResponseProcessing; }

TEST(AesGcmCommands, EncryptRequest) {
    auto bad_iv = create_aes_gcm_encrypt_request(kKey, kSession, counting(8), std::nullopt, counting(10), 16);
    ASSERT_FALSE(bad_iv);
    EXPECT_THAT(bad_iv, IsError(codec::CreateAesGcmEncryptRequestErrorKind::InvalidIvLength,
                                "Invalid IV length 8, expect 12 bytes"));

    auto r = create_aes_gcm_encrypt_request(kKey, kSession, counting(12), Bytes{}, counting(40), 12);
    ASSERT_TRUE(r);
    const auto v = view_of(*r);
    EXPECT_EQ(r->header().opcode, 0x080E);
    Bytes iv_block = counting(12);
    iv_block.resize(16, 0);
    EXPECT_EQ(v.inputs[1], iv_block);
    EXPECT_EQ(v.inputs[0], Bytes(8, 0));  // an empty AAD is no AAD
    EXPECT_EQ(v.input_lens(), (Lens{8, 16, 8, 40}));
    // The tag gets 16 bytes of room although only 12 were asked for; the process function shortens
    // it when the answer arrives.
    EXPECT_EQ(v.out_lens, (Words{2, 16, 40, 16}));
    EXPECT_EQ(v.param_a, 40);

    auto with_aad = create_aes_gcm_encrypt_request(kKey, kSession, counting(12), counting(5), counting(40), 16);
    ASSERT_TRUE(with_aad);
    // Five AAD bytes travel as 8: they are padded to a multiple of 8, and the first input carries
    // the true length, 0x0005, in its first two bytes.
    EXPECT_EQ(view_of(*with_aad).input_lens(), (Lens{8, 16, 8, 8, 40}));
    EXPECT_EQ(view_of(*with_aad).inputs[0], (Bytes{0, 5, 0, 0, 0, 0, 0, 0}));
}

TEST(AesGcmCommands, TagsAboveSixteenBytesAreRefused) {
    test_support::LogCapture logs;
    auto enc = create_aes_gcm_encrypt_request(kKey, kSession, counting(12), std::nullopt, counting(40), 17);
    EXPECT_THAT(enc, IsError(codec::CreateAesGcmEncryptRequestErrorKind::TypeConversion));
    EXPECT_TRUE(logs.contains(err, "Max tag length 16, get 17"));

    auto dec = create_aes_gcm_decrypt_request(kKey, kSession, counting(12), std::nullopt, counting(32), counting(20));
    ASSERT_THAT(dec, IsError(codec::CreateAesGcmDecryptRequestErrorKind::FfiUnhandledRc));
    EXPECT_EQ(dec.error().fields().at(0).as_number(), 0x4000021Cu);

    // The status here is a failing one, yet the error is of the processing kind: the tag length is
    // checked before the status is translated.
    auto enc_answer = process_aes_gcm_encrypt_response(answer(0x30000080, counting(48)), 17);
    ASSERT_FALSE(enc_answer);
    EXPECT_TRUE(is_processing(enc_answer.error()));
    auto wrap_answer = process_aes_gcm_wrap_response(answer(0, Bytes(100, 0)), 17);
    ASSERT_FALSE(wrap_answer);
    EXPECT_TRUE(is_processing(wrap_answer.error()));
}

TEST(AesGcmCommands, DecryptRequest) {
    auto six = create_aes_gcm_decrypt_request(kKey, kSession, counting(12), std::nullopt, counting(32), counting(6));
    ASSERT_FALSE(six);
    EXPECT_THAT(six, IsError(codec::CreateAesGcmDecryptRequestErrorKind::FfiUnhandledRc,
                             "Unhandled return code received from ark1_api. Code: 4000021C."));

    auto r = create_aes_gcm_decrypt_request(kKey, kSession, counting(12), counting(13), counting(64), counting(16, 0xA0));
    ASSERT_TRUE(r);
    const auto v = view_of(*r);
    EXPECT_EQ(r->header().opcode, 0x090E);
    // The 13 AAD bytes are padded to 16, and the tag goes in as the last input.
    EXPECT_EQ(v.input_lens(), (Lens{8, 16, 8, 16, 64, 16}));
    EXPECT_EQ(v.inputs.back(), counting(16, 0xA0));
    EXPECT_EQ(v.param_b, 0x38);
    EXPECT_EQ(v.out_lens, (Words{64}));

    auto bad_iv = create_aes_gcm_decrypt_request(kKey, kSession, counting(16), std::nullopt, counting(16), counting(16));
    ASSERT_FALSE(bad_iv);
    EXPECT_EQ(bad_iv.error().display(), "Invalid IV length 16, expect 12 bytes");
}

// The answer is a 16-byte IV slot with 12 bytes used, the ciphertext, and a 16-byte tag slot at
// the end. With 48 bytes the tag starts at 48 - 16 = 32; a 12-byte tag therefore ends at 44, and
// the last four bytes are dropped.
TEST(AesGcmCommands, EncryptAnswer) {
    const Bytes p = counting(48);
    auto full = process_aes_gcm_encrypt_response(answer(0, p), 16);
    ASSERT_TRUE(full);
    EXPECT_EQ(Bytes(full->iv.begin(), full->iv.end()), Bytes(p.begin(), p.begin() + 12));
    EXPECT_EQ(full->data, Bytes(p.begin() + 16, p.end()));
    auto short_tag = process_aes_gcm_encrypt_response(answer(0, p), 12);
    ASSERT_TRUE(short_tag);
    EXPECT_EQ(short_tag->data, Bytes(p.begin() + 16, p.begin() + 44));

    test_support::LogCapture logs;
    // 31 - 16 puts the tag at 15, inside the IV slot, and this is logged. Ten bytes cannot hold a
    // tag slot at all, so that case is refused without the message; the log is cleared in between
    // so that the earlier entry is not counted.
    auto no_room = process_aes_gcm_encrypt_response(answer(0, counting(31)), 16);
    ASSERT_FALSE(no_room);
    EXPECT_TRUE(is_processing(no_room.error()));
    EXPECT_TRUE(logs.contains(err, "Tag index should be at least 16, got 15"));
    logs.clear();
    auto tiny = process_aes_gcm_encrypt_response(answer(0, counting(10)), 16);
    ASSERT_FALSE(tiny);
    EXPECT_TRUE(is_processing(tiny.error()));
    EXPECT_EQ(logs.count(err, ""), 0u);

    auto failed = process_aes_gcm_encrypt_response(answer(kStatusInvalidInput), 16);
    EXPECT_THAT(failed, IsError(core::FirmwareErrorKind::InvalidInputData));
    // Decrypted data is the payload as it stands; seven bytes show that no block size is required.
    auto plain = process_aes_gcm_decrypt_response(secret_answer(0, counting(7)));
    ASSERT_TRUE(plain);
    EXPECT_EQ(secret_bytes(*plain), counting(7));
    auto refused = process_aes_gcm_decrypt_response(secret_answer(kStatusInvalidInput, counting(7)));
    EXPECT_THAT(refused, IsError(core::FirmwareErrorKind::InvalidInputData));
}

// Each byte starts as its own offset modulo 256, so a copy from the wrong place shows up in the
// comparisons. The code then goes big-endian into bytes 0 to 3 and n into 16 to 19, which means
// total must be at least 20.
Bytes wrap_answer(std::uint32_t inner_code, std::uint32_t n, std::size_t total) {
    Bytes p(total, 0);
    for (std::size_t i = 0; i < total; ++i) p[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(inner_code >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return p;
}

// A wrap answer has 52 fixed bytes: 16 of header, 4 for the wrapped length, 16 for the IV and 16
// for the tag. The wrapped key follows them.
TEST(AesGcmCommands, WrapAnswer) {
    test_support::LogCapture logs;
    auto short_answer = process_aes_gcm_wrap_response(answer(0, Bytes(51, 0)), 16);
    ASSERT_FALSE(short_answer);
    EXPECT_TRUE(is_processing(short_answer.error()));
    EXPECT_TRUE(logs.contains(err, "Expect response from wrap key to be at least 52 bytes"));

    const Bytes p = wrap_answer(0, 32, 100);
    auto ok = process_aes_gcm_wrap_response(answer(0, p), 16);
    ASSERT_TRUE(ok);
    // The tag at 36 precedes the wrapped key at 52 in the answer but must follow it in the result.
    // Only 84 of the 100 bytes are needed; the other 16 are ignored.
    Bytes expected(p.begin() + 52, p.begin() + 84);
    expected.insert(expected.end(), p.begin() + 36, p.begin() + 52);
    EXPECT_EQ(ok->data, expected);
    EXPECT_EQ(Bytes(ok->iv.begin(), ok->iv.end()), Bytes(p.begin() + 20, p.begin() + 32));

    logs.clear();
    // The variable part runs from offset 36: 99 - 36 leaves 63 bytes, where 48 wrapped bytes and
    // the 16-byte tag need 64.
    auto cut = process_aes_gcm_wrap_response(answer(0, wrap_answer(0, 48, 99)), 16);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(logs.contains(
        err, "Expect variable-sized section of response from wrap key to be 64 bytes; it's actually 63 bytes"));

    // The outer status is 0, so the error must come from the code in the payload's first four
    // bytes.
    auto inner = process_aes_gcm_wrap_response(answer(0, wrap_answer(kStatusInvalidInput, 0, 52)), 16);
    EXPECT_THAT(inner, IsError(core::FirmwareErrorKind::InvalidInputData));
}

TEST(AesGcmCommands, WrapRequest) {
    const GcmIvArea iv{};
    auto r = create_aes_gcm_wrap_request(kSession, 7, 8, 48, iv, counting(20));
    ASSERT_TRUE(r);
    const auto v = view_of(*r);
    EXPECT_EQ(r->header().opcode, 0xE1);
    EXPECT_EQ(v.input_lens(), (Lens{40, 16, 20}));
    // The room matches the layout of the answer: 20 bytes up to and including the length, then the
    // IV, the tag and 48 bytes for the wrapped key.
    EXPECT_EQ(v.out_lens, (Words{20, 16, 16, 48}));
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x1087u);
    EXPECT_EQ(be(v.inputs[0], 24, 8), 7u);
    EXPECT_EQ(be(v.inputs[0], 32, 8), 8u);
    // Unlike in encrypt, an empty AAD keeps its place as an input of length 0, and the 20 bytes
    // above went out unpadded.
    auto no_aad = create_aes_gcm_wrap_request(kSession, 7, 8, kGcmWrapCapacity, iv, Bytes{});
    ASSERT_TRUE(no_aad);
    EXPECT_EQ(view_of(*no_aad).input_lens(), (Lens{40, 16, 0}));
}

TEST(AesGcmCommands, UnwrapRequest) {
    const GcmIvArea iv = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0};
    auto short_data = create_aes_gcm_unwrap_request(kSession, counting(10), 5, iv, std::nullopt, 16,
                                                    aes_key_attributes(), {}, std::nullopt);
    ASSERT_FALSE(short_data);
    EXPECT_EQ(short_data.error().display(),
              "Invalid wrapped key length. Reason: Expect wrapped key data to be at least 16 bytes");
    auto long_tag = create_aes_gcm_unwrap_request(kSession, counting(48), 5, iv, std::nullopt, 17,
                                                  aes_key_attributes(), {}, std::nullopt);
    ASSERT_FALSE(long_tag);
    EXPECT_EQ(long_tag.error().display(),
              "Invalid tag length. Reason: Expect tag length to be at maximum of 16 bytes, but got 17 bytes");

    const Bytes data = counting(44);  // 32 wrapped bytes and a 12-byte tag
    auto r = create_aes_gcm_unwrap_request(kSession, data, 5, iv, counting(3), 12, aes_key_attributes(), {},
                                           std::vector<std::uint16_t>{7});
    ASSERT_TRUE(r);
    const auto v = view_of(*r);
    EXPECT_EQ(r->header().opcode, 0xE2);
    ASSERT_EQ(v.inputs.size(), 9u);
    // The caller's data is split from the end: 44 - 12 gives 32 wrapped bytes. Both lengths travel
    // separately, the wrapped one as four bytes and the tag's as a single byte.
    EXPECT_EQ(be(v.inputs[1], 0, 4), 32u);
    EXPECT_EQ(v.inputs[2], Bytes(data.begin(), data.begin() + 32));
    EXPECT_EQ(v.inputs[3], Bytes{12});
    EXPECT_EQ(v.inputs[4], Bytes(data.begin() + 32, data.end()));
    // Seven attributes, the access entry and the share-user entry.
    EXPECT_EQ(be(v.inputs[5], 4, 4), 9u);
    EXPECT_EQ(be(v.inputs[5], 8, 4), v.inputs[6].size() + 12);
    EXPECT_EQ(v.inputs[7], Bytes(iv.begin(), iv.end()));
    EXPECT_EQ(v.inputs[8], counting(3));
    EXPECT_EQ(v.param_e, 5u);

    auto bad_label = aes_key_attributes();
    // The explicit length 3 keeps the NUL inside the label; built from the literal alone, the
    // string would end after "a".
    bad_label.push_back(core::Attribute::of<core::AttributeTag::Label>(std::string("a\0b", 3)));
    auto label = create_aes_gcm_unwrap_request(kSession, data, 5, iv, std::nullopt, 12, bad_label, {}, std::nullopt);
    ASSERT_FALSE(label);
    EXPECT_THAT(label, IsError(codec::CreateAesGcmUnwrapRequestErrorKind::InvalidAttribute,
                               "Invalid attribute for Ark1. Attribute: Label, Error: UX000: Failed to create Attribute request."));
}

}  // namespace gcm_commands_test
}  // namespace velmora::codec
