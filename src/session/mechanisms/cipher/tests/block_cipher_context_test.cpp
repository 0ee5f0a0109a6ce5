// The caller-driven block-cipher context against an HSM played by OpenSSL: how a stream is
// cut into requests, that the IV chains across them (the outputs equal one-shot OpenSSL
// results), the length answers, and that a failure ends the context for good.

#include "session/mechanisms/cipher/block_cipher_context.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "session/mechanisms/cipher/cipher_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace block_cipher_context_test {

namespace asio = boost::asio;
using test_support::IsError;
using test_support::run_sync;

// The two axes the cases vary: the cipher sets block size and key length, and the chaining mode
// decides whether an IV exists and how large a full request is.
enum class Mode { AesCbc, AesEcb, Des3Cbc, Des3Ecb };
constexpr auto kEnc = CipherDirection::Encrypt;
constexpr auto kDec = CipherDirection::Decrypt;

// These names go straight to EVP_CIPHER_fetch, so each must be one OpenSSL knows. They also label
// the traces of the unaligned-final test.
const char* evp_name(Mode m) {
    switch (m) {
        case Mode::AesCbc: return "AES-128-CBC";
        case Mode::AesEcb: return "AES-128-ECB";
        case Mode::Des3Cbc: return "DES-EDE3-CBC";
        case Mode::Des3Ecb: return "DES-EDE3-ECB";
    }
    return "";
}
bool is_aes(Mode m) { return m == Mode::AesCbc || m == Mode::AesEcb; }
bool is_cbc(Mode m) { return m == Mode::AesCbc || m == Mode::Des3Cbc; }

// Builds the rules the context under test works by. Both request limits are multiples of 16 and of
// 8 (16272 = 1017 * 16, 16288 = 1018 * 16), so a full request ends on a block boundary for either
// cipher.
BlockCipherShape shape_of(Mode m, CipherDirection d, bool padding) {
    BlockCipherShape s;
    s.block = is_aes(m) ? 16 : 8;
    s.max_request = is_cbc(m) ? 16272 : 16288;
    s.direction = d;
    s.padding = padding;
    // Only the CBC modes chain; the ECB streams are built with an empty IV to match.
    s.chained = is_cbc(m);
    s.target = "block_cipher_context_test";
    s.unaligned_final = "unaligned final of {} bytes";
    return s;
}

// Deterministic test bytes. i * 7 repeats modulo 256 every 256 bytes, so i >> 8 adds one more per
// run: offsets 0 and 256 differ by 1. Without it, equal blocks 256 bytes apart would hide a
// request sent twice or out of order.
CipherBytes pattern(std::size_t n, std::uint8_t seed) {
    CipherBytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// One-shot OpenSSL; nullopt when OpenSSL refuses (bad padding).
std::optional<CipherBytes> evp(Mode m, const CipherBytes& iv, const CipherBytes& in, bool encrypt, bool padding) {
    // Both handles are owned here because the function has several early returns, and each must
    // free them.
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, evp_name(m), nullptr),
                                                                   EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The key depends on the cipher alone, so the fake HSM and the one-shot reference use the same
    // one: 16 bytes for AES-128, 24 for three-key Triple-DES.
    const CipherBytes key = pattern(is_aes(m) ? 16 : 24, 0x31);
    // The spare 32 bytes cover the extra block that padding can add, at most 16 bytes.
    CipherBytes out(in.size() + 32);
    int n = 0;
    int tail = 0;
    // An empty IV is passed as null, which is how the ECB modes arrive here.
    if (EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // Padding is a setting of the initialised context, so it is chosen after the init and before
    // any data goes in.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) return std::nullopt;
    // This step finds the faults: a leftover partial block when padding is off, or malformed
    // padding when a padded stream is decrypted. Both come back as nullopt.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// The HSM: each request computed by OpenSSL without padding, with the IV it carries.
struct EvpHsm {
    Mode mode;
    bool encrypt;
    // The length of each request in arrival order, including one that is then answered with an
    // error. The tests read from it how the stream was cut and that nothing was sent.
    std::vector<std::size_t> sizes;
    std::optional<std::size_t> fail_request;  // index of a request answered with an error
    // Halves each successful answer, so an 8-byte request gets 4 bytes back.
    bool short_answers = false;

    // The callable captures this, so the EvpHsm must stay at its address for as long as the
    // context may send.
    BlockCipherSend<AesCbcError> send() {
        return [this](CipherBytes data, CipherBytes iv) -> asio::awaitable<std::expected<CipherBytes, AesCbcError>> {
            // The index is taken before the size is recorded, so requests count from 0 and
            // fail_request = 1 hits the second one.
            const std::size_t index = sizes.size();
            sizes.push_back(data.size());
            if (is_cbc(mode)) {
                EXPECT_EQ(iv.size(), is_aes(mode) ? 16U : 8U);
            }
            // An unset fail_request compares unequal to any index, so by default no request fails.
            if (fail_request == index) {
                co_return std::unexpected(core::to_operation_error<AesCbcError>(core::DeviceError(core::DeviceErrorKind::DeviceError)));
            }
            // Padding stays off in both directions: the answer is as long as the request, and
            // adding or stripping padding is left to the context. An unaligned request would make
            // OpenSSL refuse and surface as bad arguments.
            auto out = evp(mode, iv, data, encrypt, false);
            if (!out) co_return std::unexpected(core::arguments_bad<AesCbcError>());
            if (short_answers) out->resize(out->size() / 2);
            co_return std::move(*out);
        };
    }
};

const CipherBytes kIv16 = pattern(16, 0xA0);
const CipherBytes kIv8 = pattern(8, 0xB0);

// Ties one context to its own fake HSM. hsm is declared first because members are built in
// declaration order and the context's initialiser calls hsm.send(). The callable points into this
// object, so a Stream must not be copied or moved once built.
struct Stream {
    EvpHsm hsm;
    ChunkedBlockCipher<AesCbcError> context;
    Stream(Mode m, CipherDirection d, bool padding)
        : hsm{m, d == kEnc, {}, std::nullopt, false},
          context(shape_of(m, d, padding), is_cbc(m) ? (is_aes(m) ? kIv16 : kIv8) : CipherBytes{}, hsm.send()) {}
    CipherBytes iv() const { return is_cbc(hsm.mode) ? (is_aes(hsm.mode) ? kIv16 : kIv8) : CipherBytes{}; }
};

// A stream fed by updates and maybe a final with data; the requests it made, and its
// output checked against OpenSSL over the whole input.
struct CutCase {
    const char* name;
    Mode mode;
    CipherDirection direction;
    bool padding;
    // One entry per update call, in order; a 0 is a real call with an empty piece.
    std::vector<std::size_t> updates;
    // Zero differs from nullopt: it runs the final step with no further data, which for a padded
    // encryption still sends a block of padding.
    std::optional<std::size_t> final_data;  // nullopt: no final step
    // The exact request sizes over the whole stream, final step included.
    std::vector<std::size_t> requests;
    std::size_t kept;  // pending after the updates
};

// `times` requests of `size`, then `then`.
std::vector<std::size_t> repeated(std::size_t size, std::size_t times, std::vector<std::size_t> then) {
    // For example, repeated(16272, 12, {4736, 32}) gives fourteen entries: 200005 bytes fill
    // twelve requests and leave 4741, of which 4736 are whole blocks; the 5 left over join the
    // next 27 to make 32.
    std::vector<std::size_t> out(times, size);
    out.insert(out.end(), then.begin(), then.end());
    return out;
}

// Feeds each case through the context and checks the length forecasts, the bytes kept, the request
// sizes and the output. A wrong IV between requests would show at the first block of the second
// request.
TEST(BlockCipherContext, StreamsAreCutIntoWholeBlockRequestsAndMatchOneShotOpenSsl) {
    // A padded decryption holds its last whole block back, since it may carry the padding: 40000
    // bytes leave as 16272 + 16272 + 7440, and the held 16 go with the final. In the next case
    // those 16 join a second 40000, so 40000 can leave and 16 stay again.
    const CutCase cases[] = {
        {"AES-CBC 40000 in one update", Mode::AesCbc, kEnc, false, {40000}, std::nullopt, {16272, 16272, 7456}, 0},
        {"AES-CBC 32549 keeps 5", Mode::AesCbc, kEnc, false, {32549}, std::nullopt, {16272, 16272}, 5},
        {"AES-CBC short then completing update", Mode::AesCbc, kEnc, false, {15, 1, 0}, 0, {16}, 0},
        {"AES-CBC 200005 in one update, then 27", Mode::AesCbc, kEnc, false, {200005, 27}, std::nullopt,
         repeated(16272, 12, {4736, 32}), 0},
        {"AES-CBC final only full requests first", Mode::AesCbc, kEnc, false, {}, 32544, {16272, 16272}, 0},
        {"AES-CBC padded empty stream", Mode::AesCbc, kEnc, true, {}, 0, {16}, 0},
        {"AES-CBC padded 20000", Mode::AesCbc, kEnc, true, {}, 20000, {16272, 3744}, 0},
        {"AES-CBC unpadded empty stream", Mode::AesCbc, kEnc, false, {}, 0, {}, 0},
        {"AES-CBC decrypt padded 40000", Mode::AesCbc, kDec, true, {40000}, 0, {16272, 16272, 7440, 16}, 16},
        {"AES-CBC decrypt padded 100000 then 40000", Mode::AesCbc, kDec, true, {100000, 40000}, 16,
         repeated(16272, 6, {2352, 16272, 16272, 7456, 32}), 16},
        {"AES-CBC decrypt padded holds 31", Mode::AesCbc, kDec, true, {16, 15}, std::nullopt, {}, 31},
        {"AES-CBC decrypt padded 16-byte stream", Mode::AesCbc, kDec, true, {16}, 0, {16}, 16},
        {"AES-CBC decrypt padded empty", Mode::AesCbc, kDec, true, {}, 0, {}, 0},
        {"AES-ECB 32549", Mode::AesEcb, kEnc, false, {32549}, std::nullopt, {16288, 16256}, 5},
        {"AES-ECB 163000 in one update", Mode::AesEcb, kEnc, false, {163000}, std::nullopt, repeated(16288, 10, {112}), 8},
        {"AES-ECB padded 16288 in final", Mode::AesEcb, kEnc, true, {}, 16288, {16288, 16}, 0},
        {"AES-ECB decrypt padded 16288 in final", Mode::AesEcb, kDec, true, {}, 16288, {16272, 16}, 0},
        {"AES-ECB decrypt padded 48", Mode::AesEcb, kDec, true, {48}, 0, {32, 16}, 16},
        {"DES3-CBC 40000", Mode::Des3Cbc, kEnc, false, {40000}, 0, {16272, 16272, 7456}, 0},
        {"DES3-CBC padded 40000 in final", Mode::Des3Cbc, kEnc, true, {}, 40000, {16272, 16272, 7464}, 0},
        {"DES3-CBC 7 then 1", Mode::Des3Cbc, kEnc, false, {7, 1}, std::nullopt, {8}, 0},
        {"DES3-CBC decrypt padded 16", Mode::Des3Cbc, kDec, true, {16}, 0, {8, 8}, 8},
        {"DES3-ECB 40000", Mode::Des3Ecb, kEnc, false, {40000}, std::nullopt, {16288, 16288, 7424}, 0},
        {"DES3-ECB padded 40000 in final", Mode::Des3Ecb, kEnc, true, {}, 40000, {16288, 16288, 7432}, 0},
        {"DES3-ECB padded 16", Mode::Des3Ecb, kEnc, true, {}, 16, {24}, 0},
        {"DES3-ECB decrypt 20000", Mode::Des3Ecb, kDec, false, {20000}, std::nullopt, {16288, 3712}, 0},
        {"DES3-ECB decrypt 24 in final", Mode::Des3Ecb, kDec, false, {}, 24, {24}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s(c.mode, c.direction, c.padding);
        // Counts the updates and the final data together, because the input is made in one go and
        // then sliced.
        std::size_t total = c.final_data.value_or(0);
        for (std::size_t u : c.updates) total += u;
        // Decryption input is a real ciphertext, padded when the context strips padding.
        CipherBytes input;
        if (c.direction == kEnc) {
            input = pattern(total, 0x11);
        } else {
            // One byte less than the total pads up to exactly the total, as the decryption cases
            // with a final step have block-aligned totals: 39999 bytes encrypt to 40000. Without a
            // final step no padding is checked, so arbitrary bytes serve as ciphertext.
            auto made = c.padding && total > 0 && c.final_data ? evp(c.mode, s.iv(), pattern(total - 1, 0x22), true, true)
                                               : std::optional<CipherBytes>(pattern(total, 0x22));
            ASSERT_TRUE(made && made->size() == total);
            input = *made;
        }
        CipherBytes output;
        std::size_t at = 0;
        for (std::size_t u : c.updates) {
            CipherBytes piece(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + u));
            at += u;
            // Asked before the update, because the answer depends on what is pending at that
            // moment and the update changes it.
            const auto expected = s.context.expected_update_length(u);
            auto out = run_sync(s.context.update(std::move(piece)));
            ASSERT_TRUE(out.has_value()) << out.error().debug();
            ASSERT_TRUE(expected.has_value());
            // An update that releases nothing may answer with no value; it counts as zero bytes
            // here.
            EXPECT_EQ(out->value_or(CipherBytes{}).size(), *expected);
            if (*out) output.insert(output.end(), (*out)->begin(), (*out)->end());
        }
        // Read before the final step, which uses up what is held.
        EXPECT_EQ(s.context.pending_length(), c.kept);
        if (c.final_data) {
            // The final step gets whatever the updates did not take, which is final_data bytes.
            const std::span<const std::uint8_t> rest(input.data() + at, input.size() - at);
            auto out = run_sync(s.context.finalize_with_data(rest));
            ASSERT_TRUE(out.has_value()) << out.error().debug();
            output.insert(output.end(), out->begin(), out->end());
        }
        EXPECT_EQ(s.hsm.sizes, c.requests);
        // Without a final step only whole blocks have left: compare with a padded
        // encryption, or the decryption of the aligned part.
        std::optional<CipherBytes> whole;
        const std::size_t block = is_aes(c.mode) ? 16 : 8;
        if (c.direction == kEnc) {
            // An input such as 32549 bytes cannot be encrypted unpadded in one go. Padding changes
            // only the last, incomplete block, so the blocks before it still match what the
            // context sent.
            whole = evp(c.mode, s.iv(), input, true, c.padding || !c.final_data);
        } else if (total == 0) {
            whole = CipherBytes{};  // OpenSSL refuses an empty padded stream; it is no error here
        } else if (c.final_data) {
            whole = evp(c.mode, s.iv(), input, false, c.padding);
        } else {
            // With 31 bytes this decrypts the first 16. The context has released nothing at that
            // point, and an empty output is a valid prefix.
            whole = evp(c.mode, s.iv(), CipherBytes(input.begin(), input.end() - static_cast<std::ptrdiff_t>(total % block)),
                        false, false);
        }
        ASSERT_TRUE(whole.has_value());
        // Must hold before the comparison below, which reads as many bytes from whole as output
        // has.
        ASSERT_LE(output.size(), whole->size());
        EXPECT_TRUE(std::equal(output.begin(), output.end(), whole->begin())) << "outputs are a prefix of one-shot";
        if (c.final_data) {
            // A prefix is enough while the stream is open; once it is finished, a missing tail
            // would pass the prefix check, so the lengths must agree too.
            EXPECT_EQ(output.size(), whole->size());
        }
    }
}

// Checks the forecasts alone. An encrypt update rounds the total down to whole blocks (3 + 37 = 40
// gives 32); a padded decrypt update then takes off one more block (20 bytes of Triple-DES: 16,
// then 8). A padded decrypt final answers 48 for 48, an upper bound, as the padding length is
// unknown before decryption.
TEST(BlockCipherContext, LengthAnswersFollowTheModeAndDirection) {
    // Marks a refusal. The last case needs one because 3 + (SIZE_MAX - 1) would wrap around to 1
    // and look like a tiny input.
    constexpr std::size_t kNone = SIZE_MAX;
    const struct {
        const char* name;
        Mode mode;
        CipherDirection direction;
        bool padding;
        std::size_t pending;
        std::size_t input;
        bool is_final;
        std::size_t expected;  // kNone: Data(DataLenRange)
    } cases[] = {
        {"encrypt update rounds down", Mode::AesCbc, kEnc, false, 3, 37, false, 32},
        {"padded final adds a block to an aligned total", Mode::AesCbc, kEnc, true, 0, 32, true, 48},
        {"padded final completes an unaligned total", Mode::AesCbc, kEnc, true, 0, 33, true, 48},
        {"unpadded final refuses an unaligned total", Mode::AesEcb, kEnc, false, 0, 33, true, kNone},
        {"padded decrypt update below two blocks", Mode::AesCbc, kDec, true, 0, 31, false, 0},
        {"padded decrypt update at two blocks", Mode::AesCbc, kDec, true, 0, 32, false, 16},
        {"padded decrypt update of 40000", Mode::AesCbc, kDec, true, 0, 40000, false, 39984},
        {"unpadded decrypt update of 40000", Mode::AesCbc, kDec, false, 0, 40000, false, 40000},
        {"decrypt final unaligned", Mode::AesCbc, kDec, false, 0, 33, true, kNone},
        {"padded ECB decrypt final unaligned", Mode::AesEcb, kDec, true, 0, 33, true, kNone},
        {"padded ECB decrypt final aligned keeps the padding", Mode::AesEcb, kDec, true, 0, 48, true, 48},
        {"Triple-DES padded final of 16", Mode::Des3Cbc, kEnc, true, 0, 16, true, 24},
        {"Triple-DES unpadded final of 15", Mode::Des3Cbc, kEnc, false, 0, 15, true, kNone},
        {"Triple-DES padded decrypt update of 8", Mode::Des3Cbc, kDec, true, 0, 8, false, 0},
        {"Triple-DES padded decrypt update of 20", Mode::Des3Cbc, kDec, true, 0, 20, false, 8},
        {"pending counts: 3 and 10 unpadded", Mode::Des3Ecb, kDec, false, 3, 10, false, 8},
        {"pending counts: 3 and 10 padded", Mode::Des3Ecb, kDec, true, 3, 10, false, 0},
        {"a sum beyond the size range", Mode::Des3Ecb, kEnc, false, 3, SIZE_MAX - 1, false, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s(c.mode, c.direction, c.padding);
        // The pending bytes are put there by a real update. They stay below one block, so nothing
        // is sent and the check at the end of the loop can demand an empty request list.
        if (c.pending > 0) {
            ASSERT_TRUE(run_sync(s.context.update(pattern(c.pending, 1))).has_value());
        }
        ASSERT_EQ(s.context.pending_length(), c.pending);
        const auto got = c.is_final ? s.context.expected_final_length(c.input) : s.context.expected_update_length(c.input);
        if (c.expected == kNone) {
            EXPECT_THAT(got, IsError(AesCbcErrorKind::Data, "The input data to a cryptographic operation has a bad length."));
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().debug();
            EXPECT_EQ(*got, c.expected);
        }
        EXPECT_TRUE(s.hsm.sizes.empty());
    }
}

// The length must be judged on the whole input before the first request leaves, or the HSM would
// do work for a stream that is then refused.
TEST(BlockCipherContext, AnUnalignedFinalSendsNothing) {
    for (const auto direction : {kEnc, kDec}) {
        for (const auto mode : {Mode::AesCbc, Mode::AesEcb, Mode::Des3Cbc, Mode::Des3Ecb}) {
            SCOPED_TRACE(evp_name(mode));
            // Without padding a whole request is pending, and an unaligned tail: nothing leaves.
            Stream s(mode, direction, direction == kDec);
            // 32581 bytes exceed two full requests in each mode and leave 5 over for both block
            // sizes, so a context that sent as it went would be caught. Only decryption runs
            // padded, since a padded encryption accepts any length.
            auto out = run_sync(s.context.finalize_with_data(pattern(16288 * 2 + 5, 3)));
            EXPECT_THAT(out, IsError(AesCbcErrorKind::Data));
            EXPECT_TRUE(s.hsm.sizes.empty());
        }
    }
}

// After a failed request the chaining state can no longer be relied on, so the context refuses
// later calls instead of resuming.
TEST(BlockCipherContext, AFailedRequestEndsTheContextForGood) {
    Stream s(Mode::AesCbc, kEnc, false);
    // 40000 bytes need three requests. The second fails, so the third must not leave, and the
    // output of the first is not handed out either: the update answers with the error alone.
    s.hsm.fail_request = 1;
    auto first = run_sync(s.context.update(pattern(40000, 5)));
    EXPECT_THAT(first, IsError(AesCbcErrorKind::Device));
    EXPECT_EQ(s.hsm.sizes, (std::vector<std::size_t>{16272, 16272}));

    // The kind changes from Device to Provider: this refusal comes from the ended context, as the
    // request count below confirms.
    auto later = run_sync(s.context.update(pattern(16, 5)));
    EXPECT_THAT(later, IsError(AesCbcErrorKind::Provider));
    EXPECT_FALSE(s.context.expected_update_length(16).has_value());
    EXPECT_FALSE(run_sync(s.context.finalize()).has_value());
    EXPECT_EQ(s.hsm.sizes.size(), 2U) << "nothing more was sent";
}

// A successful final step ends the context as firmly as a failure does. The padded empty stream
// sends one block of padding, and that single request is still the only one after the two refused
// calls.
TEST(BlockCipherContext, AnEndedContextTakesNoFurtherCalls) {
    Stream s(Mode::AesEcb, kEnc, true);
    ASSERT_TRUE(run_sync(s.context.finalize()).has_value());
    EXPECT_THAT(run_sync(s.context.finalize()), IsError(AesCbcErrorKind::Provider));
    EXPECT_THAT(run_sync(s.context.update(pattern(16, 1))), IsError(AesCbcErrorKind::Provider));
    EXPECT_EQ(s.hsm.sizes.size(), 1U);
}

TEST(BlockCipherContext, AnAnswerOfTheWrongLengthGivesNoIv) {
    Stream s(Mode::Des3Cbc, kEnc, false);
    s.hsm.short_answers = true;
    // Half a Triple-DES block: it is kept and nothing is sent, so this update succeeds even with
    // the faulty answers switched on.
    auto out = run_sync(s.context.update(pattern(4, 1)));
    ASSERT_TRUE(out.has_value());
    // The block is now complete and goes out, but 4 bytes come back for 8. In CBC encryption the
    // next IV is the last ciphertext block, which so short an answer cannot supply.
    out = run_sync(s.context.update(pattern(4, 1)));
    EXPECT_THAT(out, IsError(AesCbcErrorKind::Provider));
    EXPECT_EQ(s.hsm.sizes, (std::vector<std::size_t>{8}));
}

// Every fault of the padding gives one error with one text; a good padding strips cleanly.
TEST(BlockCipherContext, EveryBadPaddingGivesTheSameError) {
    const struct {
        const char* name;
        // The last byte states the padding length and that many bytes must repeat it. 0x11 is 17,
        // above the block size; in 3, 2, 3 the middle byte differs; in the long case the last byte
        // claims 8 but the eighth from the end is 7.
        std::vector<std::uint8_t> last_block_tail;  // the plaintext's last bytes
        std::optional<std::size_t> plaintext;        // length after stripping; nullopt: refused
    } cases[] = {
        {"one byte of padding", {0x01}, 15},
        {"a whole block of padding", std::vector<std::uint8_t>(16, 16), 0},
        {"zero", {0x00}, std::nullopt},
        {"above the block size", {0x11}, std::nullopt},
        {"padding bytes that differ", {0x03, 0x02, 0x03}, std::nullopt},
        {"one byte off inside a long padding", {0x07, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08}, std::nullopt},
    };
    // Holds the text of the first refusal, so that the later ones are compared with it as well as
    // with the fixed wording: a caller cannot tell from the error which fault it was.
    std::optional<std::string> refusal_text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CipherBytes plain = pattern(16, 0x40);
        std::copy(c.last_block_tail.begin(), c.last_block_tail.end(), plain.end() - static_cast<std::ptrdiff_t>(c.last_block_tail.size()));
        // Encrypted with padding off, so the bytes just written are exactly what the context finds
        // where it looks for padding.
        const auto cipher = evp(Mode::AesCbc, kIv16, plain, true, false);
        ASSERT_TRUE(cipher.has_value());
        Stream s(Mode::AesCbc, kDec, true);
        auto out = run_sync(s.context.finalize_with_data(*cipher));
        if (c.plaintext) {
            ASSERT_TRUE(out.has_value()) << out.error().debug();
            // 16 bytes less the padding: 15 for a single 0x01, and 0 when the whole block is
            // padding, which is a success with empty output.
            EXPECT_EQ(out->size(), *c.plaintext);
            continue;
        }
        ASSERT_THAT(out, IsError(AesCbcErrorKind::Data));
        if (!refusal_text) refusal_text = out.error().display();
        EXPECT_EQ(out.error().display(), *refusal_text);
        EXPECT_EQ(out.error().display(), "The input data to the cryptographic operation was invalid.");
    }
}

}  // namespace block_cipher_context_test
}  // namespace velmora::session
