// AES-GCM and AES-CTR streams through a session on two simulated HSMs: the published GCM
// test cases (SP 800-38D) and the SP 800-38A F.5 CTR vectors for 128-, 192- and 256-bit
// keys, in one piece and in pieces that straddle the request limits, each vector checked
// with OpenSSL first; a tampered tag; the counter's end reached before anything is sent;
// and the refusals at set-up and in the stream that leave the operation failed for good.

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/operation_error_blocks.hpp"
#include "ecdsa_keys.hpp"
#include "session/mechanisms/cipher/aes_ctr.hpp"
#include "session/mechanisms/cipher/aes_gcm.hpp"
#include "sim/handler_wire.hpp"
#include "sim/handlers_sym.hpp"
#include "sim/object_store.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration {
namespace aes_gcm_ctr_test {

using boost::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;

// Turns each pair of digits into one byte. The bound is written as i + 1 so that an empty text
// gives no bytes without the size wrapping; an odd digit at the end would be ignored.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 31 * 256 is a multiple of 256, so without the i >> 8 term the bytes would repeat every 256. With
// it, byte 0 is 7 and byte 256 is 8 for the default seed, so swapped or repeated chunks of a long
// message show up in a comparison.
Bytes pattern(std::size_t n, unsigned seed = 7) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

// Pieces of exactly the given sizes from the front of `data`.
std::vector<Bytes> exact(const Bytes& data, const std::vector<std::size_t>& sizes) {
    // The sizes must not add up to more than `data` holds, as nothing is clamped here. Bytes past
    // the last piece are left out: sizes 10, 6 and 33 use 49 bytes of a 64-byte text.
    std::vector<Bytes> out;
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

// Cuts `data` into pieces of the given sizes; one more piece takes what is left.
std::vector<Bytes> split(const Bytes& data, const std::vector<std::size_t>& sizes) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
        // Clamping to what is left means short data gives short or even empty pieces. Sizes 5 and
        // 17 cut 16 bytes into 5 and 11, and an empty text into two empty pieces, which are then
        // sent like any other.
        const std::size_t take = std::min(n, data.size() - at);
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
    }
    if (at < data.size()) out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    return out;
}

const EVP_CIPHER* cipher_of(std::size_t key_length, bool gcm) {
    // Keys here are 16, 24 or 32 bytes; the default branch stands for 32.
    switch (key_length) {
        case 16: return gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr();
        case 24: return gcm ? EVP_aes_192_gcm() : EVP_aes_192_ctr();
        default: return gcm ? EVP_aes_256_gcm() : EVP_aes_256_ctr();
    }
}

// OpenSSL's AES-GCM encryption: ciphertext, then the full tag.
Bytes openssl_gcm(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    Bytes out(plain.size() + 16);
    EVP_EncryptInit_ex(ctx.get(), cipher_of(key.size(), true), nullptr, nullptr, nullptr);
    // The IV length has to be set between the two initialisations: the first chooses the cipher,
    // and the second reads the IV with the length then in force.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data());
    if (!aad.empty()) EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    if (!plain.empty()) EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &n);
    // The full 16-byte tag is always written, after the ciphertext. Tests with 96- or 64-bit tags
    // cut the end off, since a shorter GCM tag is the front part of the full one.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
    return out;
}

// OpenSSL's AES-GCM decryption of a ciphertext followed by a tag of `tag` bytes; nothing
// when the tag does not verify.
std::optional<Bytes> openssl_gcm_open(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& sealed,
                                      std::size_t tag) {
    // Keeps the subtraction below from wrapping when the input is shorter than its tag.
    if (sealed.size() < tag) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::size_t length = sealed.size() - tag;
    Bytes out(length);
    // A copy, because EVP_CIPHER_CTX_ctrl takes a pointer to non-const data and `sealed` is const.
    Bytes tag_bytes(sealed.end() - static_cast<std::ptrdiff_t>(tag), sealed.end());
    int n = 0;
    // The expected tag must be set before EVP_DecryptFinal_ex, which is the step that compares it.
    // EVP_DecryptUpdate has already written plaintext to `out` by then, so `out` is returned only
    // if the whole chain succeeded.
    const bool opened =
        EVP_DecryptInit_ex(ctx.get(), cipher_of(key.size(), true), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
        (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
        (length == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(length)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag), tag_bytes.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &n) == 1;
    if (!opened) return std::nullopt;
    return out;
}

Bytes openssl_ctr(const Bytes& key, const Bytes& counter_block, const Bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    Bytes out(in.size());
    // CTR mode XORs a key stream onto the data, so the same call serves for encryption and
    // decryption. OpenSSL counts over the whole 16-byte block; it agrees with a 32-bit counter as
    // long as the last four bytes do not wrap.
    EVP_EncryptInit_ex(ctx.get(), cipher_of(key.size(), false), nullptr, key.data(), counter_block.data());
    if (!in.empty()) EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    return out;
}

// ---------------------------------------------------------------- vectors
struct GcmVector {
    // `name` labels the row in failure output; the other fields are hex text that hex() decodes at
    // each use. The tests turn an empty `aad` into std::nullopt for the provider.
    std::string_view name, key, iv, aad, plain, cipher, tag;
};
constexpr std::string_view kTc3Key = "feffe9928665731c6d6a8f9467308308";
constexpr std::string_view kTc3Iv = "cafebabefacedbaddecaf888";
constexpr std::string_view kTc4Aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr std::string_view kTc3Plain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// The first 60 bytes of kTc3Plain, so the last block of the vectors that use it is a partial one.
constexpr std::string_view kTc4Plain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
// Order matters: two tests take the row at index 3, TC4, by position because it has both
// additional data and a partial last block. A new row belongs at the end.
const GcmVector kGcmVectors[] = {
    {"TC1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"TC2", "00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"TC3", kTc3Key, kTc3Iv, "", kTc3Plain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"TC4", kTc3Key, kTc3Iv, kTc4Aad, kTc4Plain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"TC8", "000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
    {"TC10", "feffe9928665731c6d6a8f9467308308feffe9928665731c", kTc3Iv, kTc4Aad, kTc4Plain,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {"TC14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"TC16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", kTc3Iv, kTc4Aad, kTc4Plain,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

struct CtrVector {
    // The counter block and the plaintext are the same for all rows and stand apart as kCtrCounter
    // and kCtrPlain.
    std::string_view name, key, cipher;
};
// The plaintext is four blocks long, so the last four bytes go from fcfdfeff through fcfdff00 to
// fcfdff02. That carries into the next byte but stays far from the end of the 32-bit counter.
constexpr std::string_view kCtrCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr std::string_view kCtrPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const CtrVector kCtrVectors[] = {
    {"F.5.1", "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"F.5.3", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e941e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"F.5.5", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

// ---------------------------------------------------------------- driving a stream
// "ok", "ok:<n>" (n output bytes) or the error's shape, per answer; the outputs joined.
struct StreamRun {
    // After a refused set-up this holds the error's shape, a space and its display text, and
    // `answers` stays empty.
    std::string setup = "ok";
    // One entry for each piece, in order, followed by whatever arrives after the last piece. "send
    // refused" and "ended" stand for pieces that got no answer.
    std::vector<std::string> answers;
    // Filled for error answers alone, so its indexes do not line up with those of `answers`.
    std::vector<std::string> error_texts;
    Bytes output;
    // Set only by the output type that carries the IV beside the data. It stays empty for
    // decryption, for CTR and when the IV leads the output.
    std::optional<Bytes> iv;
    // Meaningful only when drive() is called with end_input false; otherwise it keeps its false.
    bool send_after_end_failed = false;
};

template <class E>
std::string shape_of(const E& e) {
    // The listed families are the ones that may appear inside another error. The tests see them
    // after a slash, as in "Data/DataLenRange", while a kind with nothing inside stands alone, as
    // in "IvRequired".
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::MechanismError>(e);
}

template <class Out>
void take(StreamRun& run, const Out& out) {
    // The streams hand out different output types with different members, so the branch is chosen
    // at compile time and the others are not instantiated. All three append to run.output, which
    // lets a test compare the joined bytes however they were divided into answers.
    if constexpr (std::is_same_v<Out, secret_alloc::SecretVec>) {
        const auto s = out.as_slice();
        run.output.insert(run.output.end(), s.begin(), s.end());
        run.answers.push_back("ok:" + std::to_string(s.size()));
    } else if constexpr (std::is_same_v<Out, session::AesGcmEncryptOutput>) {
        run.output.insert(run.output.end(), out.data.begin(), out.data.end());
        run.iv = out.iv;
        run.answers.push_back("ok:" + std::to_string(out.data.size()));
    } else {
        run.output.insert(run.output.end(), out.begin(), out.end());
        run.answers.push_back("ok:" + std::to_string(out.size()));
    }
}

// Sends each piece and reads its answer before the next, then ends the input; once the
// results have ended, one more send shows whether the task is gone.
template <class Out, class Err, class SetupErr>
awaitable<StreamRun> drive(std::expected<session::CipherStreams<Out, Err>, SetupErr> streams, std::vector<Bytes> pieces,
                     bool end_input = true) {
    StreamRun run;
    // A refused set-up leaves no streams to drive, so the pieces are dropped and only `setup`
    // tells what happened.
    if (!streams) {
        run.setup = shape_of(streams.error()) + " " + streams.error().display();
        co_return run;
    }
    // Moved into a local so that this coroutine decides when the sender is destroyed; that is how
    // the input is ended below.
    auto sender = std::move(streams->data_sender);
    // An item has three layers: the outer optional says whether the stream still has results, the
    // expected whether this step failed, and the inner optional whether it gave output. "ok" is a
    // step with no output at all, while "ok:0" is an output that is present but empty.
    const auto answer = [&](std::optional<typename session::CipherStreams<Out, Err>::Answer> item) {
        if (!*item) {
            run.answers.push_back(shape_of(item->error()));
            run.error_texts.push_back(item->error().display());
        } else if (!item->value()) {
            run.answers.push_back("ok");
        } else {
            take(run, *item->value());
        }
    };
    for (auto& piece : pieces) {
        // The loop goes on after a refusal, so every later piece still leaves an entry and a test
        // can see that the operation stays over.
        if (!sender.send(std::move(piece))) {
            run.answers.push_back("send refused");
            continue;
        }
        // Waiting for the answer before the next send ties each entry to its piece. If all pieces
        // were sent first, a failure could not be told from the pieces queued behind it.
        auto item = co_await streams->result_receiver.recv();
        if (!item) {
            run.answers.push_back("ended");
            continue;
        }
        answer(std::move(item));
    }
    // Moving the sender into an inner scope destroys it at the closing brace, which tells the task
    // that no more input comes. The loop then collects the final answer, for GCM the one with all
    // the output, until the results end.
    if (end_input) {
        { auto ended = std::move(sender); }
        while (auto item = co_await streams->result_receiver.recv()) answer(std::move(item));
    } else {
        while (auto item = co_await streams->result_receiver.recv()) answer(std::move(item));
        // The sender is still alive on this path, so the loop above ends only because the task
        // stopped by itself. A caller that passes end_input false must therefore send pieces that
        // make the operation fail. The extra byte then has to be refused.
        run.send_after_end_failed = !sender.send(Bytes{1});
    }
    co_return run;
}

// Fixture that drives streams on a cluster of two simulated HSMs. A test calls start() first,
// makes keys with aes_key() and runs one operation per helper call. The helpers hand their
// arguments by value to a coroutine lambda without captures, so everything it uses after a
// suspension lives in its own frame.
class AesGcmCtrTest : public sim::testing::SimSessionSuite {
protected:
    // `options` is passed on to the session set-up as JSON text; NoKeyChecksOtherwise uses it to
    // turn the key check off. Fatal assertions end only this function, so tests call it inside
    // ASSERT_NO_FATAL_FAILURE.
    void start(const std::string& options = {}) {
        ASSERT_NO_FATAL_FAILURE(
            start_session(sim::SimCluster::Options{.nodes = 2}, sim::testing::quick_session_hooks(), options));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    // An AES key of the given value under the same handle on both nodes.
    session::HsmKey aes_key(const Bytes& value) {
        // Imported on node 0 and then copied, so that a request finds the key whichever node it
        // goes to.
        const auto first = cluster_->store(0).import_secret(sim::kKeyTypeAes, value, {}).value();
        EXPECT_TRUE(cluster_->copy_to_every_node(0, first));
        return ecdsa_keys::persistent_key(*cluster_, first);
    }
    // An AES key that may neither encrypt nor decrypt.
    session::HsmKey on_both_refusing() {
        // Both attributes are stored as zero. The key value itself is an ordinary 16-byte one, so
        // a refusal comes from what the key is allowed to do and not from its material.
        const sim::Attributes attrs = {{0x104, std::uint64_t{0}}, {0x105, std::uint64_t{0}}};
        const auto first = cluster_->store(0).import_secret(sim::kKeyTypeAes, pattern(16, 6), attrs).value();
        EXPECT_TRUE(cluster_->copy_to_every_node(0, first));
        return ecdsa_keys::persistent_key(*cluster_, first);
    }
    // Errors booked on both connections.
    std::size_t errors_charged() {
        std::size_t n = 0;
        for (const auto& member : members_) {
            if (!member) continue;
            auto metrics = member->get_connection_metrics();
            if (metrics) n += (*metrics)->error_timestamps().size();
        }
        return n;
    }
    // Adds up both nodes, as a request may be served by either. The lists grow over a whole test,
    // so most callers take the count before an operation and look at the difference. The bound of
    // 2 matches the node count in start().
    std::size_t count_ops(const std::string& op) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& o : cluster_->sym(i).operations()) n += o == op ? 1 : 0;
        }
        return n;
    }
    StreamRun gcm_encrypt(const session::HsmKey& key, std::optional<Bytes> aad, std::uint64_t tag_bits, std::vector<Bytes> pieces,
                    bool special = false, std::optional<Bytes> iv = {}) {
        auto s = session_;
        return rt_.run(
            [](std::shared_ptr<session::BreltonSession> s, session::HsmKey key, std::optional<Bytes> aad,
               std::uint64_t tag_bits, std::vector<Bytes> pieces, bool special, std::optional<Bytes> iv) -> awaitable<StreamRun> {
                // The special form puts the IV in front of its output and has no IV argument, so
                // `iv` is ignored when `special` is set.
                if (special) {
                    co_return co_await drive(co_await session::aes_gcm_special_encrypt(s, key, aad, tag_bits), pieces);
                }
                co_return co_await drive(co_await session::aes_gcm_encrypt(s, key, iv, aad, tag_bits), pieces);
            }(s, key, std::move(aad), tag_bits, std::move(pieces), special, std::move(iv)),
            kLongWait);
    }
    StreamRun gcm_decrypt(const session::HsmKey& key, std::optional<Bytes> iv, std::optional<Bytes> aad,
                    std::optional<std::uint64_t> tag_bits, std::vector<Bytes> pieces, bool end_input = true) {
        auto s = session_;
        return rt_.run(
            [](std::shared_ptr<session::BreltonSession> s, session::HsmKey key, std::optional<Bytes> iv,
               std::optional<Bytes> aad, std::optional<std::uint64_t> tag_bits, std::vector<Bytes> pieces,
               bool end_input) -> awaitable<StreamRun> {
                // A missing IV selects the form that reads it from the front of the data. This
                // helper therefore cannot show what aes_gcm_decrypt does without an IV; the test
                // of the session interface covers that through the init call.
                if (!iv) co_return co_await drive(co_await session::aes_gcm_special_decrypt(s, key, aad, tag_bits), pieces, end_input);
                co_return co_await drive(co_await session::aes_gcm_decrypt(s, key, iv, aad, tag_bits), pieces, end_input);
            }(s, key, std::move(iv), std::move(aad), tag_bits, std::move(pieces), end_input),
            kLongWait);
    }
    StreamRun ctr(bool encrypt, const session::HsmKey& key, const Bytes& counter_block, std::vector<Bytes> pieces,
            std::uint64_t bits = 32, bool end_input = true) {
        session::AesCtrCounterBytes block{};
        // The block has a fixed size, so counter_block must not be longer than it; the tests pass
        // 16 bytes.
        std::copy(counter_block.begin(), counter_block.end(), block.begin());
        auto s = session_;
        return rt_.run(
            [](std::shared_ptr<session::BreltonSession> s, session::HsmKey key, session::AesCtrCounterBytes block,
               std::vector<Bytes> pieces, std::uint64_t bits, bool encrypt, bool end_input) -> awaitable<StreamRun> {
                if (encrypt) co_return co_await drive(co_await session::aes_ctr_encrypt(s, key, bits, block), pieces, end_input);
                co_return co_await drive(co_await session::aes_ctr_decrypt(s, key, bits, block), pieces, end_input);
            }(s, key, block, std::move(pieces), bits, encrypt, end_input),
            kLongWait);
    }
};

// ---------------------------------------------------------------- AES-GCM
TEST(AesGcmCtrVectors, TheTablesAgreeWithOpenSsl) {
    // Runs without a cluster. It shows that the tables and the OpenSSL helpers agree, so when a
    // later test fails on a vector, the tables can be ruled out.
    for (const auto& v : kGcmVectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(openssl_gcm(hex(v.key), hex(v.iv), hex(v.aad), hex(v.plain)), cat(hex(v.cipher), hex(v.tag)));
    }
    for (const auto& v : kCtrVectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(openssl_ctr(hex(v.key), hex(kCtrCounter), hex(kCtrPlain)), hex(v.cipher));
    }
}

// Every vector decrypts in one piece and byte by byte at the seams, with its IV given and
// with the IV in front; the tag cut to 96 and 64 bits still verifies.
TEST_F(AesGcmCtrTest, GcmDecryptionGivesTheVectorsPlaintext) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& v : kGcmVectors) {
        SCOPED_TRACE(v.name);
        const auto key = aes_key(hex(v.key));
        const std::optional<Bytes> aad = v.aad.empty() ? std::nullopt : std::optional<Bytes>(hex(v.aad));
        const Bytes sealed = cat(hex(v.cipher), hex(v.tag));
        for (const std::uint64_t tag_bits : {128U, 96U, 64U}) {
            SCOPED_TRACE(tag_bits);
            // Drops the end of the 16-byte tag: nothing for 128 bits, 4 bytes for 96 and 8 bytes
            // for 64.
            const Bytes input(sealed.begin(), sealed.end() - static_cast<std::ptrdiff_t>(16 - tag_bits / 8));
            const auto whole = gcm_decrypt(key, hex(v.iv), aad, tag_bits, {input});
            // The piece itself is answered with "ok" and no output. The plaintext comes in one
            // answer after the input has ended, because the tag can be verified only then; TC4
            // gives "ok" and "ok:60".
            EXPECT_EQ(whole.answers, (std::vector<std::string>{"ok", "ok:" + std::to_string(hex(v.plain).size())}));
            EXPECT_EQ(whole.output, hex(v.plain));
            // The 12-byte IV arrives as 1 and 11 bytes, then one byte of what follows, then up to
            // 16, then the rest. This tests an IV gathered over several pieces as well as data
            // that does not start on a block boundary.
            const auto in_front = gcm_decrypt(key, std::nullopt, aad, tag_bits, split(cat(hex(v.iv), input), {1, 11, 1, 16}));
            EXPECT_EQ(in_front.output, hex(v.plain));
            EXPECT_EQ(in_front.answers.back(), "ok:" + std::to_string(hex(v.plain).size()));
        }
    }
    // Shows that the HSMs did the decryption and the plaintext did not come about in some other
    // way.
    EXPECT_GT(count_ops("aes gcm decrypt"), 0U);
}

// The HSM's IV and ciphertext are what OpenSSL gives under that IV; the output decrypts
// again through the session. IV-prefixed, the IV leads the output.
TEST_F(AesGcmCtrTest, GcmEncryptionAgreesWithOpenSslUnderTheHsmsIv) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& v : kGcmVectors) {
        SCOPED_TRACE(v.name);
        const auto key = aes_key(hex(v.key));
        const std::optional<Bytes> aad = v.aad.empty() ? std::nullopt : std::optional<Bytes>(hex(v.aad));
        const Bytes plain = hex(v.plain);
        for (const std::uint64_t tag_bits : {128U, 96U, 64U}) {
            SCOPED_TRACE(tag_bits);
            const std::size_t tag = tag_bits / 8;
            // A 60-byte plaintext goes in as 5, 17 and 38 bytes. The last answer carries the whole
            // result, 60 + 12 = 72 bytes for TC4 with a 96-bit tag.
            const auto run = gcm_encrypt(key, aad, tag_bits, split(plain, {5, 17}));
            ASSERT_EQ(run.answers.back(), "ok:" + std::to_string(plain.size() + tag));
            ASSERT_TRUE(run.iv.has_value());
            ASSERT_EQ(run.iv->size(), 12U);
            // The IV is not known in advance, so no table value can be compared. OpenSSL computes
            // the expected bytes under the IV that came back, and its full tag is cut to the
            // requested length.
            const Bytes full = openssl_gcm(hex(v.key), *run.iv, aad.value_or(Bytes{}), plain);
            EXPECT_EQ(run.output, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(plain.size() + tag)));
            EXPECT_EQ(gcm_decrypt(key, run.iv, aad, tag_bits, {run.output}).output, plain);

            const auto special = gcm_encrypt(key, aad, tag_bits, {plain}, true);
            // Here the output is IV, ciphertext and tag in one run, 12 + 60 + 16 = 88 bytes for
            // TC4 with the full tag. The size is asserted before the first 12 bytes are cut off as
            // the IV.
            ASSERT_EQ(special.output.size(), 12 + plain.size() + tag);
            EXPECT_FALSE(special.iv.has_value());
            const Bytes iv(special.output.begin(), special.output.begin() + 12);
            const Bytes again = openssl_gcm(hex(v.key), iv, aad.value_or(Bytes{}), plain);
            EXPECT_EQ(Bytes(special.output.begin() + 12, special.output.end()),
                      Bytes(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(plain.size() + tag)));
            EXPECT_EQ(gcm_decrypt(key, std::nullopt, aad, tag_bits, {special.output}).output, plain);
        }
    }
}

// How the HSMs of a cluster pick the IV of an encryption whose request leaves the choice to
// the caller: each is a behaviour the provider must be right against.
enum class HsmGcmIv { TheRequests, ItsOwn, AllZero };

// Runs its test once for each HSM behaviour. It inherits the stream helpers but sets up its own
// cluster instead of calling start(), because the behaviour has to be configured on the nodes.
class AesGcmIvTest : public AesGcmCtrTest, public ::testing::WithParamInterface<HsmGcmIv> {};

// No two encryptions under one key share an IV: the provider sends a fresh one each time, an
// HSM that encrypts under another names it in the answer, and an answer naming the all-zero
// IV is refused. OpenSSL opens every ciphertext under the IV that came with it.
TEST_P(AesGcmIvTest, EncryptionsUnderOneKeyNeverShareAnIv) {
    const HsmGcmIv behaviour = GetParam();
    // The hook gets the IV of the request and returns the one the node encrypts under. For
    // TheRequests it is left unset. `behaviour` is captured by value so that the configuration
    // does not depend on this scope.
    sim::SimCluster::Options options{.nodes = 2, .configure = [behaviour](std::size_t, sim::SimNodeConfig& c) {
                                         if (behaviour == HsmGcmIv::ItsOwn) {
                                             c.sym.gcm_iv = [](std::span<const std::uint8_t> sent) {
                                                 Bytes own(sent.size());
                                                 EXPECT_EQ(RAND_bytes(own.data(), static_cast<int>(own.size())), 1);
                                                 return own;
                                             };
                                         } else if (behaviour == HsmGcmIv::AllZero) {
                                             c.sym.gcm_iv = [](std::span<const std::uint8_t> sent) { return Bytes(sent.size(), 0); };
                                         }
                                     }};
    ASSERT_NO_FATAL_FAILURE(start_session(std::move(options)));
    log_in(codec::UserType::QX_CRYPTO_USER);
    const Bytes value = pattern(32, 11);
    const auto key = aes_key(value);
    const Bytes plain = pattern(40, 5);
    const Bytes aad = pattern(9, 2);
    constexpr std::size_t kTag = 16;

    struct Sealed {
        Bytes iv;
        Bytes data;  // ciphertext, then tag
    };
    std::vector<Sealed> sealed;
    // Two encryptions in each form, all under the same key, so that an IV repeated within a form
    // or between the two forms is found.
    for (const bool prepended : {false, false, true, true}) {
        SCOPED_TRACE(prepended ? "IV in front of the ciphertext" : "IV apart");
        const auto run = gcm_encrypt(key, aad, kTag * 8, {plain}, prepended);
        // The piece is accepted, but the HSM's answer is refused at the end and no ciphertext gets
        // out. `sealed` stays empty in this case, so the comparison of pairs below has nothing to
        // do.
        if (behaviour == HsmGcmIv::AllZero) {
            EXPECT_EQ(run.answers, (std::vector<std::string>{"ok", "InternalError"}));
            EXPECT_TRUE(run.output.empty());
            continue;
        }
        // The 40-byte message gives 40 + 16 = 56 bytes, or 68 with the IV in front.
        ASSERT_EQ(run.answers, (std::vector<std::string>{"ok", "ok:" + std::to_string(plain.size() + kTag + (prepended ? 12 : 0))}));
        if (prepended) {
            EXPECT_FALSE(run.iv.has_value());
            sealed.push_back({Bytes(run.output.begin(), run.output.begin() + 12), Bytes(run.output.begin() + 12, run.output.end())});
        } else {
            ASSERT_TRUE(run.iv.has_value());
            sealed.push_back({*run.iv, run.output});
        }
        ASSERT_EQ(sealed.back().iv.size(), 12u);
        EXPECT_NE(sealed.back().iv, Bytes(12, 0));
        EXPECT_EQ(openssl_gcm_open(value, sealed.back().iv, aad, sealed.back().data, kTag), std::optional<Bytes>(plain));
    }
    // Compares all six pairs of the four results. The plaintext is the same each time, so equal
    // data would mean that a key stream had been used again.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (std::size_t j = i + 1; j < sealed.size(); ++j) {
            EXPECT_NE(sealed[i].iv, sealed[j].iv) << "encryptions " << i << " and " << j;
            EXPECT_TRUE(sealed[i].data != sealed[j].data) << "encryptions " << i << " and " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HsmBehaviours, AesGcmIvTest,
                         ::testing::Values(HsmGcmIv::TheRequests, HsmGcmIv::ItsOwn, HsmGcmIv::AllZero),
                         [](const ::testing::TestParamInfo<HsmGcmIv>& info) {
                             // GoogleTest makes these part of the test's name, so each must be
                             // unique and free of spaces.
                             switch (info.param) {
                                 case HsmGcmIv::TheRequests: return std::string("EncryptsUnderTheRequestsIv");
                                 case HsmGcmIv::ItsOwn: return std::string("ChoosesItsOwnIv");
                                 case HsmGcmIv::AllZero: return std::string("AnswersTheZeroIv");
                             }
                             return std::string("Unknown");
                         });

// The largest message of one request in pieces that straddle the limit; one byte more is
// refused as it arrives, before anything is kept or sent, and the operation is over.
TEST_F(AesGcmCtrTest, GcmMessagesUpToTheRequestLimit) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes key_value = pattern(32, 3);
    const auto key = aes_key(key_value);
    struct Row {
        std::string name;
        std::optional<Bytes> aad;
        std::uint64_t tag_bits;
        std::size_t encrypt_max;
    };
    // The limits follow one sum: 16264 bytes less the tag and the additional data, the latter
    // rounded up to a multiple of 8. Without additional data a 128-bit tag leaves 16264 - 16 =
    // 16248. Eight bytes cost 8 and leave 16240, while nine cost 16, so with a 12-byte tag 16236
    // remain.
    const std::vector<Row> rows = {
        {"no additional data, 128-bit tag", std::nullopt, 128, 16248},
        {"no additional data, 64-bit tag", std::nullopt, 64, 16256},
        {"8 bytes of additional data", pattern(8), 128, 16240},
        {"9 bytes of additional data", pattern(9), 96, 16264 - 16 - 12},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t tag = row.tag_bits / 8;
        const Bytes plain = pattern(row.encrypt_max, 11);
        const std::size_t before = count_ops("aes gcm encrypt");
        const auto run = gcm_encrypt(key, row.aad, row.tag_bits, split(plain, {8000, 8000}));
        // For 16248 bytes the pieces are 8000, 8000 and 248. Each is only collected, and the full
        // result follows at the end from a single request, which the count below confirms.
        ASSERT_EQ(run.answers, (std::vector<std::string>{"ok", "ok", "ok", "ok:" + std::to_string(plain.size() + tag)}));
        const Bytes full = openssl_gcm(key_value, *run.iv, row.aad.value_or(Bytes{}), plain);
        EXPECT_EQ(run.output, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(plain.size() + tag)));
        EXPECT_EQ(count_ops("aes gcm encrypt"), before + 1);

        // Decryption takes the tag within the same budget.
        const auto back = gcm_decrypt(key, run.iv, row.aad, row.tag_bits, split(run.output, {row.encrypt_max}));
        EXPECT_EQ(back.output, plain);

        // The second piece brings the total to 8000 + 8249 = 16249 for the first row, one byte
        // over its limit. The third piece is there to show that the operation no longer takes
        // input.
        const auto over =
            gcm_encrypt(key, row.aad, row.tag_bits, exact(pattern(row.encrypt_max + 2), {8000, row.encrypt_max - 7999, 1}));
        EXPECT_EQ(over.answers, (std::vector<std::string>{"ok", "Data/DataLenRange", "send refused"}));
        EXPECT_EQ(count_ops("aes gcm encrypt"), before + 1);
    }
    const std::size_t decrypts = count_ops("aes gcm decrypt");
    // 16264 bytes are accepted because the tag is part of the input when decrypting; the one byte
    // after them is too much. The input is left open, so the results end because the operation
    // failed and not because the sender went away.
    const auto too_long = gcm_decrypt(key, pattern(12), std::nullopt, 128, {pattern(16264), Bytes{1}}, false);
    EXPECT_EQ(too_long.answers, (std::vector<std::string>{"ok", "Data/DataLenRange"}));
    EXPECT_TRUE(too_long.send_after_end_failed);
    EXPECT_EQ(count_ops("aes gcm decrypt"), decrypts);
}

// A changed tag, ciphertext or additional data releases no plaintext: the HSM answers a tag
// mismatch, which is the caller's data error, logged with the HSM's text and not charged to
// the HSM's connection.
TEST_F(AesGcmCtrTest, GcmTamperingReleasesNoPlaintext) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto& v = kGcmVectors[3];
    const auto key = aes_key(hex(v.key));
    const Bytes sealed = cat(hex(v.cipher), hex(v.tag));
    struct Row {
        std::string name;
        // An index equal to the sealed size changes no byte. The row for additional data uses it,
        // since there only `aad` differs.
        std::size_t flip;  // the byte of the sealed input to change
        Bytes aad;
    };
    const std::vector<Row> rows = {
        {"tag", sealed.size() - 1, hex(v.aad)},
        {"ciphertext", 0, hex(v.aad)},
        {"additional data", sealed.size(), pattern(20)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes input = sealed;
        if (row.flip < input.size()) input[row.flip] ^= 0x01;
        // Cleared for each row, so the count of one below belongs to this decryption alone.
        logs_.clear();
        const auto charged = errors_charged();
        const auto run = gcm_decrypt(key, hex(v.iv), row.aad, 128, {input});
        // The piece is accepted first; the error takes the place of the final answer that would
        // have carried the plaintext.
        EXPECT_EQ(run.answers, (std::vector<std::string>{"ok", "Data/DataInvalid"}));
        EXPECT_EQ(run.error_texts, (std::vector<std::string>{"The input data to the cryptographic operation was invalid."}));
        EXPECT_TRUE(run.output.empty());
        EXPECT_EQ(logs_.count(spdlog::level::err,
                              "The device failed to handle the request. Internal error code: 0x0000012C"),
                  1U);
        EXPECT_EQ(errors_charged(), charged);
    }
}

// Refusals before any stream exists, and inputs too short for the IV or the tag.
TEST_F(AesGcmCtrTest, GcmParameterRefusals) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = aes_key(pattern(16));
    struct Row {
        std::string name;
        bool encrypt;
        std::optional<Bytes> iv;
        std::optional<Bytes> aad;
        std::optional<std::uint64_t> tag_bits;
        std::string setup;
    };
    // Each row spoils one parameter. The 16 zero bytes show that the IV's length counts even if
    // its content would do, and the IV with a single 1 at the end shows that the last byte is
    // looked at too. With a 128-bit tag, 16248 bytes of additional data leave 16264 - 16 - 16248 =
    // 0 bytes for the message.
    const std::vector<Row> rows = {
        {"encrypt, 11-byte IV", true, Bytes(11, 0), {}, 128,
         "InvalidIvLength The IV provided was 11 bytes, but AES GCM only accepts 12 bytes."},
        {"encrypt, 16 zero bytes", true, Bytes(16, 0), {}, 128,
         "InvalidIvLength The IV provided was 16 bytes, but AES GCM only accepts 12 bytes."},
        {"encrypt, IV not zero", true, cat(Bytes(11, 0), Bytes{1}), {}, 128, "IvNotZero Expect IV to be all 0"},
        {"encrypt, no tag length", true, {}, {}, std::nullopt, "TagLengthRequired A tag length is required"},
        {"encrypt, 32-bit tag", true, {}, {}, 32,
         "TagLengthInvalid Tag length 32 should be a multiple of 32 between 64 bits and 128 bits"},
        {"decrypt, 100-bit tag", false, Bytes(12, 1), {}, 100,
         "TagLengthInvalid Tag length 100 should be a multiple of 32 between 64 bits and 128 bits"},
        {"decrypt, 160-bit tag", false, Bytes(12, 1), {}, 160,
         "TagLengthInvalid Tag length 160 should be a multiple of 32 between 64 bits and 128 bits"},
        {"decrypt, 13-byte IV", false, Bytes(13, 1), {}, 128,
         "InvalidIvLength The IV provided was 13 bytes, but AES GCM only accepts 12 bytes."},
        {"encrypt, no room after the additional data", true, {}, Bytes(16248), 128,
         "Data/DataLenRange The input data to a cryptographic operation has a bad length."},
        {"decrypt, additional data over the budget", false, Bytes(12, 1), Bytes(16264), 128,
         "Data/DataLenRange The input data to a cryptographic operation has a bad length."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // No pieces are passed, as every row is expected to fail before there is a stream to send
        // them to.
        const auto run = row.encrypt ? gcm_encrypt(key, row.aad, row.tag_bits.value_or(0), {}, false, row.iv)
                                     : gcm_decrypt(key, row.iv, row.aad, row.tag_bits, {});
        if (row.encrypt && !row.tag_bits) {
            // The helper passes 0 for a missing tag length; ask the rule itself.
            EXPECT_EQ(shape_of(session::aes_gcm_tag_length_in_bytes(std::nullopt).error()) + " " +
                          session::aes_gcm_tag_length_in_bytes(std::nullopt).error().display(),
                      row.setup);
            continue;
        }
        EXPECT_EQ(run.setup, row.setup);
    }
    // Too short at the end: no command leaves.
    const std::size_t before = count_ops("aes gcm decrypt");
    // 11 bytes cannot hold the 12-byte IV, and in the next call 15 bytes cannot hold the 16-byte
    // tag. More input could still have come when the piece was sent, so it gets "ok" and the error
    // follows at the end.
    EXPECT_EQ(gcm_decrypt(key, std::nullopt, {}, 128, {Bytes(11)}).answers,
              (std::vector<std::string>{"ok", "Data/DataLenRange"}));
    EXPECT_EQ(gcm_decrypt(key, Bytes(12, 1), {}, 128, {Bytes(15)}).answers,
              (std::vector<std::string>{"ok", "Data/DataLenRange"}));
    EXPECT_EQ(count_ops("aes gcm decrypt"), before);
    EXPECT_GE(logs_.count(spdlog::level::err, "First 12 bytes of ciphertext should be the IV, but overall length is only 11"), 1U);
    EXPECT_GE(logs_.count(spdlog::level::err, "Cipher text should be at least 16 bytes but got 15 bytes"), 1U);
    // An empty message still goes: its output is the tag alone.
    const auto empty = gcm_encrypt(key, std::nullopt, 96, {});
    EXPECT_EQ(empty.answers, (std::vector<std::string>{"ok:12"}));
}

// The session interface's AES-GCM group reaches the same inits and streams: a stream
// through it agrees with OpenSSL under the HSM's IV and opens again through it, in both
// forms.
TEST_F(AesGcmCtrTest, TheSessionInterfaceOffersTheGcmGroup) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto& v = kGcmVectors[3];
    const auto key = aes_key(hex(v.key));
    // Held as the interface type, so the calls below go through ProviderSession and not through
    // the free functions the other tests use.
    std::shared_ptr<session::ProviderSession> ops = session_;
    using Checks = std::vector<std::string>;
    const auto checks = rt_.run(
        [](std::shared_ptr<session::ProviderSession> ops, session::HsmKey key) -> awaitable<Checks> {
            // A generic lambda, because the init calls need not share one result type; shape_of
            // brings their errors to the same text form.
            const auto shape = [](const auto& r) { return r ? std::string("ok") : shape_of(r.error()); };
            Checks out;
            out.push_back(shape(co_await ops->aes_gcm_encrypt_init(key, std::nullopt, 128)));
            out.push_back(shape(co_await ops->aes_gcm_special_encrypt_init(key, 128)));
            out.push_back(shape(co_await ops->aes_gcm_decrypt_init(key, Bytes(12, 1), 128)));
            out.push_back(shape(co_await ops->aes_gcm_special_decrypt_init(key, 96)));
            // Differs from the third call only in the missing IV. The special form before it needs
            // none at this point, because its IV comes with the data.
            out.push_back(shape(co_await ops->aes_gcm_decrypt_init(key, std::nullopt, 128)));
            co_return out;
        }(ops, key),
        kLongWait);
    EXPECT_EQ(checks, (std::vector<std::string>{"ok", "ok", "ok", "ok", "IvRequired"}));

    const Bytes plain = hex(v.plain);
    const Bytes aad = hex(v.aad);
    const auto sealed = rt_.run(
        [](std::shared_ptr<session::ProviderSession> ops, session::HsmKey key, Bytes aad, Bytes plain)
            -> awaitable<StreamRun> {
            std::vector<Bytes> pieces{std::move(plain)};
            co_return co_await drive(co_await ops->aes_gcm_encrypt(key, std::nullopt, aad, 128), std::move(pieces));
        }(
            ops, key, aad, plain),
        kLongWait);
    ASSERT_TRUE(sealed.iv.has_value());
    // The tag is 128 bits long here, so OpenSSL's output can be compared without cutting it.
    EXPECT_EQ(sealed.output, openssl_gcm(hex(v.key), *sealed.iv, aad, plain));
    const auto opened = rt_.run(
        [](std::shared_ptr<session::ProviderSession> ops, session::HsmKey key, Bytes iv, Bytes aad, Bytes sealed)
            -> awaitable<StreamRun> {
            std::vector<Bytes> pieces{std::move(sealed)};
            co_return co_await drive(co_await ops->aes_gcm_decrypt(key, iv, aad, 128), std::move(pieces));
        }(
            ops, key, *sealed.iv, aad, sealed.output),
        kLongWait);
    EXPECT_EQ(opened.output, plain);

    const auto special = rt_.run(
        [](std::shared_ptr<session::ProviderSession> ops, session::HsmKey key, Bytes aad, Bytes plain)
            -> awaitable<StreamRun> {
            std::vector<Bytes> pieces{std::move(plain)};
            co_return co_await drive(co_await ops->aes_gcm_special_encrypt(key, aad, 96), std::move(pieces));
        }(
            ops, key, aad, plain),
        kLongWait);
    // Asserted first, because the next line cuts 12 bytes off the front.
    ASSERT_GE(special.output.size(), 12U);
    const Bytes iv(special.output.begin(), special.output.begin() + 12);
    Bytes expected = iv;
    const Bytes full = openssl_gcm(hex(v.key), iv, aad, plain);
    // A 96-bit tag is 12 bytes, so the last 4 of OpenSSL's 16 are left out.
    expected.insert(expected.end(), full.begin(), full.end() - 4);
    EXPECT_EQ(special.output, expected);
    const auto special_opened = rt_.run(
        [](std::shared_ptr<session::ProviderSession> ops, session::HsmKey key, Bytes aad, Bytes sealed)
            -> awaitable<StreamRun> {
            std::vector<Bytes> pieces{std::move(sealed)};
            co_return co_await drive(co_await ops->aes_gcm_special_decrypt(key, aad, 96), std::move(pieces));
        }(
            ops, key, aad, special.output),
        kLongWait);
    EXPECT_EQ(special_opened.output, plain);
}

// The session interface's AES-CTR group: the vectors both ways through it.
TEST_F(AesGcmCtrTest, TheSessionInterfaceOffersTheCtrGroup) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::shared_ptr<session::ProviderSession> ops = session_;
    session::AesCtrCounterBytes block{};
    const Bytes counter = hex(kCtrCounter);
    // The provider takes the counter block as a fixed-size array, hence the copy from the decoded
    // vector.
    std::copy(counter.begin(), counter.end(), block.begin());
    for (const auto& v : kCtrVectors) {
        SCOPED_TRACE(v.name);
        const auto key = aes_key(hex(v.key));
        const auto run = [&](bool encrypt, Bytes input) {
            return rt_.run(
                [](std::shared_ptr<session::ProviderSession> ops, session::HsmKey key, session::AesCtrCounterBytes block,
                   bool encrypt, Bytes input) -> awaitable<StreamRun> {
                    // 20 and 44 bytes make up the 64 of the vector. The cut falls 4 bytes into the
                    // second block, so the stream has to hold those back until the next piece.
                    std::vector<Bytes> pieces = split(input, {20, 44});
                    if (encrypt) co_return co_await drive(co_await ops->aes_ctr_encrypt(key, 32, block), std::move(pieces));
                    co_return co_await drive(co_await ops->aes_ctr_decrypt(key, 32, block), std::move(pieces));
                }(ops, key, block, encrypt, std::move(input)),
                kLongWait);
        };
        EXPECT_EQ(run(true, hex(kCtrPlain)).output, hex(v.cipher));
        EXPECT_EQ(run(false, hex(v.cipher)).output, hex(kCtrPlain));
    }
}

// ---------------------------------------------------------------- AES-CTR
// Each vector both ways, in one piece and in pieces that cut blocks anywhere.
TEST_F(AesGcmCtrTest, CtrGivesTheSp80038aVectors) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The first, second and last lists add up to 64 bytes. The third covers 56, and split() adds a
    // final piece of 8.
    const std::vector<std::vector<std::size_t>> cuts = {{64}, {1, 15, 17, 31}, {10, 6, 40}, {63, 1}};
    for (const auto& v : kCtrVectors) {
        SCOPED_TRACE(v.name);
        const auto key = aes_key(hex(v.key));
        for (const auto& cut : cuts) {
            const auto encrypted = ctr(true, key, hex(kCtrCounter), split(hex(kCtrPlain), cut));
            EXPECT_EQ(encrypted.output, hex(v.cipher));
            const auto decrypted = ctr(false, key, hex(kCtrCounter), split(hex(v.cipher), cut));
            EXPECT_EQ(decrypted.output, hex(kCtrPlain));
        }
    }
    // Whole blocks come back with their piece; what is left comes at the end.
    const auto key = aes_key(hex(kCtrVectors[0].key));
    // 10 bytes fill no block, so they give "ok:0". Six more complete the first block, 33 more give
    // two blocks and leave one byte, and that byte comes out once the input ends.
    EXPECT_EQ(ctr(true, key, hex(kCtrCounter), exact(hex(kCtrPlain), {10, 6, 33})).answers,
              (std::vector<std::string>{"ok:0", "ok:16", "ok:32", "ok:1"}));
    // With no input the final answer carries no output at all, which is "ok" and not "ok:0".
    EXPECT_EQ(ctr(true, key, hex(kCtrCounter), {}).answers, (std::vector<std::string>{"ok"}));
}

// Pieces larger than one request are sent in requests of at most 16256 bytes.
TEST_F(AesGcmCtrTest, CtrRequestsStraddleTheRequestLimit) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes key_value = pattern(24, 5);
    const auto key = aes_key(key_value);
    // The last four bytes are the 32-bit counter. It starts at 0x10, so even the longest row,
    // about 12500 blocks, stays far from its end.
    const Bytes counter = hex("000102030405060708090a0b00000010");
    struct Row {
        std::vector<std::size_t> cut;
        std::vector<std::string> answers;
        std::size_t requests;
    };
    // In the first row 40005 bytes give 40000 in whole blocks, sent as 16256, 16256 and 7488, and
    // the last 5 go at the end: four requests. In the third, 16255 bytes hold 1015 blocks with 15
    // bytes kept back. Two more bytes complete a block and leave one, and 23748 more give 23744 in
    // two requests, so with the tail there are five.
    const std::vector<Row> rows = {
        {{40005}, {"ok:40000", "ok:5"}, 4},
        {{16256, 16257, 7492}, {"ok:16256", "ok:16256", "ok:7488", "ok:5"}, 4},
        {{16255, 2, 23748}, {"ok:16240", "ok:16", "ok:23744", "ok:5"}, 5},
        // Long updates of many requests each, the second after a held-back tail.
        {{200003}, {"ok:200000", "ok:3"}, 14},
        {{100001, 100002}, {"ok:100000", "ok:100000", "ok:3"}, 15},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row.cut, ",")));
        std::size_t length = 0;
        for (std::size_t n : row.cut) length += n;
        const Bytes plain = pattern(length, 9);
        const std::size_t before = count_ops("aes ctr encrypt");
        const auto run = ctr(true, key, counter, split(plain, row.cut));
        EXPECT_EQ(run.answers, row.answers);
        EXPECT_EQ(run.output, openssl_ctr(key_value, counter, plain));
        // An exact count, so requests that are smaller than necessary fail the test just as a
        // missing one would.
        EXPECT_EQ(count_ops("aes ctr encrypt") - before, row.requests);
        const auto back = ctr(false, key, counter, split(run.output, row.cut));
        EXPECT_EQ(back.output, plain);
    }
}

// The counter's last value may be used once; a request that would run past it fails
// before it is sent and the operation is over.
TEST_F(AesGcmCtrTest, CtrCounterEndFailsBeforeSending) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes key_value = pattern(16, 1);
    const auto key = aes_key(key_value);
    // The fixed 12 bytes of the counter block; each row adds the 4 bytes that count.
    const Bytes nonce = hex("a0a1a2a3a4a5a6a7a8a9aaab");
    struct Row {
        std::string name;
        std::string counter;
        std::vector<std::size_t> cut;
        std::vector<std::string> answers;
        std::size_t requests;
    };
    const std::string overflowed = "CounterOverflowed";
    // From ffffffff one block is left, and a partial block uses it up just as a full one does.
    // From fffffffe two are left: 48 bytes at once need three, so the whole piece fails and not
    // even its first two blocks are sent. With 40 bytes, 32 go out, and the held 8 fail when the
    // end of the input calls for a third block.
    const std::vector<Row> rows = {
        {"last value, one block then one more", "ffffffff", {16, 16, 16}, {"ok:16", overflowed, "send refused"}, 1},
        {"last value, one block then a partial one at the end", "ffffffff", {16, 1}, {"ok:16", "ok:0", overflowed}, 1},
        {"last value, a partial block", "ffffffff", {15}, {"ok:0", "ok:15"}, 1},
        {"two values left, three blocks", "fffffffe", {48}, {overflowed}, 0},
        {"two values left, two blocks and a partial one", "fffffffe", {40}, {"ok:32", overflowed}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes counter = cat(nonce, hex(row.counter));
        const std::size_t before = count_ops("aes ctr encrypt");
        const Bytes plain = pattern(64);
        const auto run = ctr(true, key, counter, exact(plain, row.cut));
        EXPECT_EQ(run.answers, row.answers);
        EXPECT_EQ(count_ops("aes ctr encrypt") - before, row.requests);
        // Compares only as many bytes as came out. Beyond the counter's end OpenSSL would carry
        // into the nonce and go on, so its output is no measure there.
        const Bytes expected = openssl_ctr(key_value, counter, Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(run.output.size())));
        EXPECT_EQ(run.output, expected);
    }
}

TEST_F(AesGcmCtrTest, CtrCounterWidthOtherThan32IsRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto key = aes_key(pattern(16));
    // Below and above 32, including 128, the width of the whole block. No pieces are sent, since
    // the set-up itself must refuse.
    for (const std::uint64_t bits : {0U, 16U, 64U, 128U}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(ctr(true, key, Bytes(16), {}, bits).setup, "Mechanism/MechanismParamInvalid " +
                                                                  core::MechanismError(core::MechanismErrorKind::MechanismParamInvalid).display());
        // The first 32 characters are the error's shape and the space after it; the display text
        // is already compared in the encryption case.
        EXPECT_EQ(ctr(false, key, Bytes(16), {}, bits).setup.substr(0, 32), "Mechanism/MechanismParamInvalid ");
    }
    EXPECT_GE(logs_.count(spdlog::level::err, "Invalid value specified for counter bits. Expected: 32, got: 64"), 1U);
    EXPECT_GE(logs_.count(spdlog::level::err, "Invalid ulCounterBits value for AES CTR. Expected 32, got 16"), 1U);
}

// The key checks on the HSM that the inits and the AES-CTR set-up make when the cluster
// asks for them, and the parameter checks that come first.
struct KeyCheckRow {
    std::string name;
    bool permits;  // the key may encrypt and decrypt
    // Runs one init or set-up and returns its shape as text. That gives calls with different
    // result types a common signature, so they fit in one table.
    std::function<awaitable<std::string>(std::shared_ptr<session::BreltonSession>, session::HsmKey)> step;
    // Expected results with the key check on and off. They differ only in rows where the key lacks
    // the permission; a missing IV or tag length gives the same error in both.
    std::string with_check;
    std::string without_check;
};

template <class T, class E>
std::string setup_shape(const std::expected<T, E>& r) {
    // A successful result is dropped here, so any streams in it are destroyed without being sent
    // data.
    return r ? std::string("ok") : shape_of(r.error());
}

std::vector<KeyCheckRow> key_check_rows() {
    using S = std::shared_ptr<session::BreltonSession>;
    using K = session::HsmKey;
    // Shared by the two tests below, which run every row under opposite settings. The lambdas
    // capture nothing and take session and key by value, so their coroutines own what they use.
    return {
        {"gcm encrypt init", true, [](S s, K k) -> awaitable<std::string> {
             co_return setup_shape(co_await session::aes_gcm_encrypt_init(s->internal(), k, Bytes(12, 0), 128));
         }, "ok", "ok"},
        {"gcm encrypt init, key may not encrypt", false, [](S s, K k) -> awaitable<std::string> {
             co_return setup_shape(co_await session::aes_gcm_encrypt_init(s->internal(), k, std::nullopt, 96));
         }, "KeyUsage/KeyFunctionNotPermitted", "ok"},
        {"gcm special decrypt init, key may not decrypt", false, [](S s, K k) -> awaitable<std::string> {
             co_return setup_shape(co_await session::aes_gcm_special_decrypt_init(s->internal(), k, 64));
         }, "KeyUsage/KeyFunctionNotPermitted", "ok"},
        {"gcm decrypt init without IV or tag length", true, [](S s, K k) -> awaitable<std::string> {
             co_return setup_shape(co_await session::aes_gcm_decrypt_init(s->internal(), k, std::nullopt, std::nullopt));
         }, "IvRequired", "IvRequired"},
        {"gcm special encrypt init without tag length", true, [](S s, K k) -> awaitable<std::string> {
             co_return setup_shape(co_await session::aes_gcm_special_encrypt_init(s->internal(), k, std::nullopt));
         }, "TagLengthRequired", "TagLengthRequired"},
        {"ctr encrypt, key may not encrypt", false, [](S s, K k) -> awaitable<std::string> {
             co_return setup_shape(co_await session::aes_ctr_encrypt(s, k, 32, {}));
         }, "KeyUsage/KeyFunctionNotPermitted", "ok"},
        {"ctr decrypt", true, [](S s, K k) -> awaitable<std::string> {
             co_return setup_shape(co_await session::aes_ctr_decrypt(s, k, 32, {}));
         }, "ok", "ok"},
    };
}

TEST_F(AesGcmCtrTest, KeyChecksWhenTheClusterAsksForThem) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto usable = aes_key(pattern(16, 4));
    const auto refused = on_both_refusing();
    for (const auto& row : key_check_rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(rt_.run(row.step(session_, row.permits ? usable : refused), kLongWait), row.with_check);
    }
    // The check shows on the HSM as AES-CBC operations. None of the rows asks for CBC itself, so
    // any that are counted come from checking the keys.
    EXPECT_GT(count_ops("aes cbc encrypt") + count_ops("aes cbc decrypt"), 0U);
}

TEST_F(AesGcmCtrTest, NoKeyChecksOtherwise) {
    // The same rows with the check turned off: the keys that may not encrypt or decrypt now pass
    // the set-up.
    ASSERT_NO_FATAL_FAILURE(start(R"({"validate_key_at_init": false})"));
    const auto usable = aes_key(pattern(16, 4));
    const auto refused = on_both_refusing();
    for (const auto& row : key_check_rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(rt_.run(row.step(session_, row.permits ? usable : refused), kLongWait), row.without_check);
    }
    // Without the check no CBC operation may reach either node, which shows that it is left out
    // and not merely ignored.
    EXPECT_EQ(count_ops("aes cbc encrypt") + count_ops("aes cbc decrypt"), 0U);
}

// An answer whose output does not match the request is refused, not handed on: the HSM
// here answers every command with a payload of its own length.
TEST_F(AesGcmCtrTest, AnswersOfTheWrongLengthAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes key_value = pattern(16, 2);
    const auto key = aes_key(key_value);
    const Bytes counter = hex("000102030405060708090a0b00000001");
    // The real answers first, to show the fixture works.
    ASSERT_EQ(ctr(true, key, counter, {pattern(16)}).answers.front(), "ok:16");
    struct Row {
        std::string name;
        std::uint16_t opcode;
        // Length of the payload the replaced handler answers with, chosen one byte away from what
        // the request calls for.
        std::size_t payload;
        std::function<StreamRun()> run;
        std::string answer;
    };
    // A 16-byte CTR piece must come back as 16 bytes, so 15 and 17 are wrong. The GCM encryption
    // sum has 15 where the 16-byte message belongs, 47 bytes in place of 48. For decryption, 32
    // bytes of input are 16 of ciphertext and 16 of tag, so 17 bytes of plaintext are one too
    // many.
    const std::vector<Row> rows = {
        {"ctr encrypt, short", 0x0018, 15, [&] { return ctr(true, key, counter, {pattern(16)}); }, "Provider/InternalError"},
        {"ctr decrypt, long", 0x0118, 17, [&] { return ctr(false, key, counter, {pattern(16)}); }, "Provider/InternalError"},
        {"gcm encrypt, one byte short", 0x080E, 12 + 4 + 15 + 16,
         [&] { return gcm_encrypt(key, std::nullopt, 128, {pattern(16)}); }, "InternalError"},
        {"gcm decrypt, one byte long", 0x090E, 17,
         [&] { return gcm_decrypt(key, Bytes(12, 1), std::nullopt, 128, {pattern(32)}); }, "InternalError"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaced on both nodes, because either may get the request. The length is captured by
        // value, as the handler stays installed after this loop step. Each row uses its own
        // opcode, so handlers left from earlier rows do not interfere.
        for (std::size_t node = 0; node < 2; ++node) {
            cluster_->hsm(node).on(sim::handler_wire::kMsgCrypto, row.opcode, [n = row.payload](const sim::SimRequest&) -> std::optional<sim::SimReply> {
                return sim::handler_wire::answer(Bytes(n, 0xEE));
            });
        }
        const auto run = row.run();
        // Only the last answer is compared: GCM first answers "ok" to its piece and fails at the
        // end, whereas CTR fails on the piece itself.
        EXPECT_EQ(run.answers.back(), row.answer);
        EXPECT_TRUE(run.output.empty());
    }
}

}  // namespace aes_gcm_ctr_test
}  // namespace velmora::integration
