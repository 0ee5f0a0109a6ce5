/*
 * Carries out symmetric-key commands on the keys of an ObjectStore with OpenSSL. A registered
 * handler turns the request into a SymCommand; a State method then reads the inputs in order,
 * checks the layout, logs the operation, checks the key and runs the cryptography. Unwrap and
 * derive both end in create_key, which stores the new key. The handlers share one State, whose
 * mutex guards the log and the malformed count. Unwrap goes through a record kept per simulator,
 * so that two installers can share its opcode and the wrapping key named in the request picks
 * between them.
 */
#include "sim/handlers_sym.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "sim/e2e_server.hpp"
#include "sim/handler_wire.hpp"

namespace velmora::sim {

namespace {

using handler_wire::kMsgCrypto;
using handler_wire::kMsgLibrary;
using handler_wire::kE2eRecord;
using handler_wire::kFixedPart;
using handler_wire::kDescriptor;
using handler_wire::be16;
using handler_wire::le16;
using handler_wire::pad8;
using handler_wire::add32;
using handler_wire::add64;
using handler_wire::answer;
using handler_wire::failure;
using handler_wire::response_header;
using handler_wire::handle_answer;
using handler_wire::decimal;
using handler_wire::number_of;
using handler_wire::own;

// ---------------------------------------------------------------- wire constants
constexpr std::uint16_t kOpAesEncrypt = 0x060E;
constexpr std::uint16_t kOpAesDecrypt = 0x070E;
constexpr std::uint16_t kOpCtrEncrypt = 0x0018;
constexpr std::uint16_t kOpCtrDecrypt = 0x0118;
constexpr std::uint16_t kOpDes3Encrypt = 0x040E;
constexpr std::uint16_t kOpDes3Decrypt = 0x050E;
constexpr std::uint16_t kOpGcmEncrypt = 0x080E;
constexpr std::uint16_t kOpGcmDecrypt = 0x090E;
constexpr std::uint16_t kOpMac = 0x0607;
// These three are registered under kMsgLibrary, while the cipher and MAC opcodes above go under
// kMsgCrypto.
constexpr std::uint16_t kOpWrap = 0xE1;
constexpr std::uint16_t kOpUnwrap = 0xE2;
constexpr std::uint16_t kOpDerive = 0x45;

constexpr std::uint32_t kMechRsaOaep = 9;
constexpr std::uint32_t kMechRsaAes = 0x1054;
constexpr std::uint32_t kMechAesCbc = 0x1082;
constexpr std::uint32_t kMechAesGcm = 0x1087;
constexpr std::uint32_t kMechKwNoPad = 0x1090;
constexpr std::uint32_t kMechKwZeroPad = 0x1091;
constexpr std::uint32_t kMechKwPkcs5 = 0x1092;
// Shares the flags word with the hash code in the low byte: 0x2003 means PKCS#1 v1.5 padding with
// hash code 3.
constexpr std::uint32_t kFlagRsaPkcs = 0x2000;
// Stands in the mechanism field of a derive command, where it selects AES-CMAC as the PRF in place
// of an HMAC digest.
constexpr std::uint32_t kPrfAesCmac = 0x90000000;

// Attribute types the handlers look at beyond the store's own.
constexpr std::uint32_t kAttrEncrypt = 0x104;
constexpr std::uint32_t kAttrDecrypt = 0x105;
constexpr std::uint32_t kAttrWrap = 0x106;
constexpr std::uint32_t kAttrUnwrap = 0x107;
constexpr std::uint32_t kAttrSign = 0x108;
constexpr std::uint32_t kAttrVerify = 0x10A;
constexpr std::uint32_t kAttrDerive = 0x10C;

// Gives n bytes in every case: if the OpenSSL generator fails, the buffer is filled with 0x5A, so
// callers have no error to handle.
Bytes random_or_filler_bytes(std::size_t n) {
    Bytes out(n);
    if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) out.assign(n, 0x5A);
    return out;
}

// The sizes a key of the type may have: AES keys of 128, 192 or 256 bits, three-key
// Triple-DES; a generic secret of any length.
bool secret_length_fits(std::uint32_t key_type, std::size_t length) {
    // create_key asks this before it imports a secret, so 20 bytes of unwrapped material pass as a
    // generic secret but not as an AES key. An empty secret fits no type.
    switch (key_type) {
        case kKeyTypeAes: return length == 16 || length == 24 || length == 32;
        case kKeyTypeDes3: return length == 24;
        default: return length != 0;
    }
}

// An empty span counts as all zero, so the zero-pad unwrap accepts a missing IV as well as a zero
// one.
bool all_zero(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// ---------------------------------------------------------------- reading requests

// A command as the request layouts give it: from the assembler's payload of a plain
// request, or from the inner command of an end-to-end record (only the input data
// travels there, so inputs are told apart by each command's own layout).
struct SymCommand {
    // The meaning of the two parameters depends on the opcode: param_a is a mode for CBC and ECB,
    // a data length for CTR and GCM, and an operation code for MACs.
    std::uint16_t opcode = 0;
    std::uint16_t param_a = 0;
    std::uint16_t param_b = 0;
    std::uint16_t in_total = 0;
    // The room the caller has for the result. The handlers compare it with the output size and
    // refuse the command instead of cutting the output short.
    std::uint32_t out_total = 0;
    Bytes data;
};

std::optional<SymCommand> read_sym_command(const SimRequest& r) {
    const auto p = r.payload();
    SymCommand c;
    // An end-to-end record carries its command already taken apart, so the fields are copied as
    // they are. Without an inner command there is nothing to read and the caller counts the
    // request as malformed.
    if (r.header.e2e_msg == kE2eRecord) {
        if (!r.command) return std::nullopt;
        const InnerCommand& inner = *r.command;
        c.opcode = inner.opcode;
        c.param_a = inner.param_a;
        c.param_b = inner.param_b;
        c.in_total = inner.in_total;
        c.out_total = inner.out_total;
        c.data = inner.data;
        return c;
    }
    if (p.size() < kFixedPart) return std::nullopt;
    // Bytes 1 and 2 count the input and output descriptors, which follow the fixed part. The input
    // data starts after the last of them, so both counts are needed to find it.
    const std::size_t ins = p[1];
    const std::size_t outs = p[2];
    const std::size_t data_start = kFixedPart + kDescriptor * (ins + outs);
    if (p.size() < data_start) return std::nullopt;
    std::size_t input_bytes = 0;
    // Each input descriptor holds its length at offset 4, least significant byte first. Output
    // descriptors add nothing here because their data is not part of the request.
    for (std::size_t i = 0; i < ins; ++i) input_bytes += le16(p, kFixedPart + kDescriptor * i + 4);
    // The size must match exactly: a payload with spare bytes at the end is turned down just like
    // one that is too short.
    if (p.size() != data_start + input_bytes) return std::nullopt;
    c.opcode = r.header.opcode;
    c.param_a = le16(p, 4);
    c.param_b = le16(p, 6);
    c.in_total = le16(p, 8);
    // The output length is split over two header fields: out_len 0x0010 with out_len_hi 1 gives
    // 0x10010, or 65552 bytes.
    c.out_total = std::uint32_t{r.header.out_len} | (std::uint32_t{r.header.out_len_hi} << 16);
    c.data.assign(p.begin() + static_cast<std::ptrdiff_t>(data_start), p.end());
    return c;
}

// Takes the inputs of a command one after the other, big-endian.
class SymInputReader {
public:
    // Holds a view and copies nothing, so the bytes must outlive the reader and every span it
    // hands out.
    explicit SymInputReader(std::span<const std::uint8_t> d) : d_(d) {}
    std::span<const std::uint8_t> take(std::size_t n) {
        // off_ never passes the end, so the subtraction cannot wrap. A failure sticks: every later
        // take returns an empty span and number returns 0. A handler can therefore read a whole
        // layout and test ok() or done() once at the end.
        if (!ok_ || n > d_.size() - off_) {
            ok_ = false;
            off_ = d_.size();
            return {};
        }
        auto s = d_.subspan(off_, n);
        off_ += n;
        return s;
    }
    // Most significant byte first: 00 00 01 02 reads as 258. More than 8 bytes would push the
    // leading ones out of the result.
    std::uint64_t number(std::size_t n) {
        std::uint64_t v = 0;
        for (std::uint8_t b : take(n)) v = (v << 8) | b;
        return v;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
    std::uint64_t u64() { return number(8); }
    // After a failed take this is empty and ok() stays false, so it cannot hide the earlier error.
    std::span<const std::uint8_t> rest() { return take(d_.size() - off_); }
    [[nodiscard]] bool ok() const { return ok_; }
    // True when the inputs were used up exactly. Handlers with a fixed layout use this instead of
    // ok(), which would let spare bytes pass.
    [[nodiscard]] bool done() const { return ok_ && off_ == d_.size(); }

private:
    std::span<const std::uint8_t> d_;
    std::size_t off_ = 0;
    bool ok_ = true;
};

// A template (after its 12-byte prefix) as the attributes of a new key.
std::optional<Attributes> read_template(SymInputReader& in) {
    // The prefix is three 32-bit words, of which the second is the number of entries and the third
    // the total size. If fewer than 12 bytes are left, the words read as 0 and the check below on
    // `in` catches it.
    SymInputReader prefix(in.take(12));
    prefix.u32();
    const std::uint32_t count = prefix.u32();
    const std::uint32_t total = prefix.u32();
    // The total includes the 12 prefix bytes, so a smaller value would wrap in the subtraction
    // below. One entry with a 2-byte value takes 4 + 4 + 2 bytes and gives a total of 22; a total
    // of 12 with a count of 0 is a valid empty template.
    if (!in.ok() || total < 12) return std::nullopt;
    SymInputReader t(in.take(total - 12));
    if (!in.ok()) return std::nullopt;
    Attributes out;
    std::uint32_t seen = 0;
    while (t.ok() && !t.done()) {
        const std::uint32_t type = t.u32();
        // Each entry is a type, a length and then the value. The inner read of the length moves
        // the reader on to the value before the outer take runs.
        const auto value = t.take(t.u32());
        if (!t.ok()) return std::nullopt;
        // Counted before the skip below, since the count in the prefix covers the entries that are
        // passed over too.
        ++seen;
        if (type == 0x171 || type == 0x80000000) continue;  // access and vendor entries
        // Numbers travel as decimal text and are stored as numbers, the form in which create_key
        // and derive look them up. A type that comes twice keeps its last value.
        if (is_number_attribute(type)) {
            auto n = decimal(value);
            if (!n) return std::nullopt;
            out[type] = *n;
        } else {
            out[type] = Bytes(value.begin(), value.end());
        }
    }
    if (seen != count) return std::nullopt;
    return out;
}

// A flag that is set to 0 forbids; an absent flag allows.
bool permitted(const SimObject& o, std::uint32_t flag) { return number_of(o.attributes, flag).value_or(1) != 0; }

// ---------------------------------------------------------------- OpenSSL helpers

struct CipherCtx {
    // May be null when allocation fails; the destructor accepts that, as EVP_CIPHER_CTX_free
    // ignores null.
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};
// Owns a fetched cipher for one scope. `p` is null for a name OpenSSL does not know, which callers
// test before use. Keep it a local: a copy would free the same pointer twice.
struct Cipher {
    EVP_CIPHER* p;
    explicit Cipher(const std::string& name) : p(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr)) {}
    ~Cipher() { EVP_CIPHER_free(p); }
};

// The name follows from the key itself: 32 bytes with "GCM" give AES-256-GCM. A length that AES
// does not have produces an unknown name, and the fetch then fails.
std::string aes_name(std::size_t key_len, const char* mode) {
    return "AES-" + std::to_string(key_len * 8) + "-" + mode;
}

// One pass of a cipher; `padding` adds (or checks and removes) PKCS#7 padding.
std::optional<Bytes> run_cipher(const std::string& name, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in, bool encrypt,
                                bool padding = false) {
    Cipher cipher(name);
    CipherCtx ctx;
    if (cipher.p == nullptr || ctx.p == nullptr) return std::nullopt;
    // OpenSSL refuses to set up a key wrap cipher on a context without this flag, so it has to be
    // set before the init call.
    if (EVP_CIPHER_get_mode(cipher.p) == EVP_CIPH_WRAP_MODE)
        EVP_CIPHER_CTX_set_flags(ctx.p, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // An empty IV is passed as null, which lets the padded key wrap use its built-in default value
    // and suits ECB, which has no IV.
    if (EVP_CipherInit_ex2(ctx.p, cipher.p, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr) !=
        1)
        return std::nullopt;
    // OpenSSL pads by default, so padding must be turned off explicitly; otherwise one 16-byte ECB
    // block would encrypt to 32 bytes. With it off, input that is not whole blocks fails in the
    // final call.
    EVP_CIPHER_CTX_set_padding(ctx.p, padding ? 1 : 0);
    // The output can be longer than the input: up to 16 bytes for a pad block and up to 15 for
    // padded key wrap.
    Bytes out(in.size() + 32);
    int len = 0;
    int fin = 0;
    if (EVP_CipherUpdate(ctx.p, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.p, out.data() + len, &fin) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

struct GcmOut {
    Bytes data;
    Bytes tag;
};
// Encrypting returns the ciphertext with a 16-byte tag. Decrypting checks the given tag and
// returns the plaintext with an empty tag, or nothing when the check fails.
std::optional<GcmOut> gcm(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, bool encrypt,
                          std::span<const std::uint8_t> tag = {}) {
    Cipher cipher(aes_name(key.size(), "GCM"));
    CipherCtx ctx;
    if (cipher.p == nullptr) return std::nullopt;
    std::size_t iv_len = iv.size();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &iv_len), OSSL_PARAM_END};
    // Two steps, because the IV length must be in place before the IV is read. The first call
    // fixes the cipher and the length, the second supplies the key and the IV, which may be 12 or
    // 16 bytes.
    if (EVP_CipherInit_ex2(ctx.p, cipher.p, nullptr, nullptr, encrypt ? 1 : 0, params) != 1 ||
        EVP_CipherInit_ex2(ctx.p, nullptr, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
        return std::nullopt;
    int len = 0;
    // A null output buffer marks the bytes as additional data: they count for the tag but produce
    // no output. They must go in before the data itself.
    if (!aad.empty() && EVP_CipherUpdate(ctx.p, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    GcmOut out;
    out.data.resize(in.size() + 16);
    int n = 0;
    if (!in.empty() && EVP_CipherUpdate(ctx.p, out.data.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
        return std::nullopt;
    // The expected tag has to be set before the final call, since that is where OpenSSL compares
    // it. On a mismatch the function returns there, and the plaintext already in the buffer is
    // dropped.
    if (!encrypt) {
        Bytes t(tag.begin(), tag.end());
        if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(t.size()), t.data()) != 1)
            return std::nullopt;
    }
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx.p, out.data.data() + n, &fin) != 1) return std::nullopt;
    out.data.resize(static_cast<std::size_t>(n + fin));
    if (encrypt) {
        out.tag.resize(16);
        if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_AEAD_GET_TAG, 16, out.tag.data()) != 1) return std::nullopt;
    }
    return out;
}

const char* digest_of_hash_code(std::uint32_t code) {
    // Only the low byte counts, since callers pass the whole flags word: 0x2003 becomes 3, which
    // is SHA-256. An unknown code gives null, which wrap and unwrap turn into a refusal.
    switch (code & 0xFF) {
        case 2: return "SHA1";
        case 6: return "SHA224";
        case 3: return "SHA256";
        case 4: return "SHA384";
        case 5: return "SHA512";
        case 0xFF: return "SHA1";
        default: return nullptr;
    }
}

// Runs either MAC algorithm. They differ only in the one named parameter, a digest for HMAC and a
// cipher for CMAC. The result has the full length of the algorithm, and callers compare or return
// it whole.
std::optional<Bytes> mac(const char* algorithm, const char* param_name, const char* param_value,
                         std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, algorithm, nullptr);
    if (m == nullptr) return std::nullopt;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(param_name, const_cast<char*>(param_value), 0),
                           OSSL_PARAM_END};
    // 64 bytes hold the largest result, that of HMAC with SHA-512; the buffer is cut to the real
    // length afterwards.
    Bytes out(64);
    std::size_t len = 0;
    // The chain stops at the first failing step, and both frees run whatever the outcome, which is
    // why the result is tested only after them.
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(m);
    if (!ok) return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<Bytes> hmac(const char* digest, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    return mac("HMAC", OSSL_MAC_PARAM_DIGEST, digest, key, data);
}
std::optional<Bytes> cmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    // CMAC takes its cipher under the CBC name, and the string must stay alive while mac uses the
    // pointer to it.
    const std::string cipher = aes_name(key.size(), "CBC");
    return mac("CMAC", OSSL_MAC_PARAM_CIPHER, cipher.c_str(), key, data);
}

// The initial hash value an HMAC command of MAC type 4, 5 or 6 must carry. It is the
// FIPS 180-4 initial hash value, which only OpenSSL's deprecated low-level SHA contexts
// expose; the warning is silenced here alone, as this file shares a batch with others.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Bytes initial_state(std::uint32_t mac_type) {
    // Stays empty for the other MAC types, and mac_command then expects no such field in the
    // request.
    Bytes out;
    if (mac_type == 4 || mac_type == 5) {
        SHA512_CTX c;
        if (mac_type == 4) {
            SHA384_Init(&c);
        } else {
            SHA512_Init(&c);
        }
        // SHA-384 and SHA-512 both keep eight 64-bit words, so the field is 64 bytes for either,
        // written most significant byte first.
        for (auto w : c.h)
            for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    } else if (mac_type == 6) {
        SHA256_CTX c;
        SHA224_Init(&c);
        // Eight 32-bit words make 32 bytes, although a SHA-224 digest has only 28: the field is
        // the full internal state.
        for (auto w : c.h)
            for (int b = 3; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
    return out;
}
#pragma GCC diagnostic pop

const char* hmac_digest(std::uint32_t mac_type) {
    // Type 7, CMAC, has no digest and is sorted out by mac_command before it calls this. Null
    // means a type the simulator does not serve.
    switch (mac_type) {
        case 2: return "SHA1";
        case 3: return "SHA256";
        case 4: return "SHA384";
        case 5: return "SHA512";
        case 6: return "SHA224";
        default: return nullptr;
    }
}

// The counter-mode KDF of SP 800-108 over a fixed input: K(i) = PRF(key, [i]_r || fixed).
std::optional<Bytes> kbkdf_counter(const char* digest, std::span<const std::uint8_t> key, std::uint64_t r_bits,
                                   std::span<const std::uint8_t> fixed, std::size_t length) {
    // The counter width picks the path: 32 bits go to OpenSSL, while 8, 16 and 24 bits are
    // computed block by block below. A null digest selects AES-CMAC on both paths.
    if (r_bits == 32) {
        // OpenSSL's KBKDF uses a 32-bit counter: with no separator and no length field its
        // context is the whole fixed input.
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
        // A failed fetch leaves both pointers null. The test of `ctx` below covers that, and the
        // free functions accept null.
        EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
        int no = 0;
        // Built even when HMAC is used, because the parameter list keeps a pointer to it and it
        // must live until the derive call.
        const std::string cipher = aes_name(key.size(), "CBC");
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>("counter"), 0),
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>(digest ? "HMAC" : "CMAC"), 0),
            digest ? OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0)
                   : OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, const_cast<char*>(cipher.c_str()), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(fixed.data()),
                                              fixed.size()),
            OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &no),
            OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &no),
            OSSL_PARAM_END};
        Bytes out(length);
        const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(kdf);
        if (!ok) return std::nullopt;
        return out;
    }
    // The counter is written in whole bytes, so 12 bits, for example, are refused. So is 0, which
    // would make every block the same.
    if (r_bits == 0 || r_bits > 32 || r_bits % 8 != 0) return std::nullopt;
    Bytes out;
    // The counter starts at 1, and the loop runs until there is enough output. For 32 bytes with
    // SHA-1, two blocks of 20 bytes are made and the 40 bytes are cut to 32.
    for (std::uint32_t i = 1; out.size() < length; ++i) {
        Bytes block;
        // Writes the counter most significant byte first: with 16 bits, the first block begins 00
        // 01.
        for (std::uint64_t b = r_bits / 8; b > 0; --b) block.push_back(static_cast<std::uint8_t>(i >> (8 * (b - 1))));
        block.insert(block.end(), fixed.begin(), fixed.end());
        auto k = digest ? hmac(digest, key, block) : cmac(key, block);
        if (!k) return std::nullopt;
        out.insert(out.end(), k->begin(), k->end());
    }
    out.resize(length);
    return out;
}

std::optional<Bytes> x963kdf(const char* digest, std::span<const std::uint8_t> secret,
                             std::span<const std::uint8_t> info, std::size_t length) {
    // The X9.63 derivation that turns the shared secret from ecdh into key material. Empty `info`
    // is allowed, as derive passes that when the command has none.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_END};
    Bytes out(length);
    const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (!ok) return std::nullopt;
    return out;
}

// ECDH: the private key with a peer point given raw (04 X Y) or as a DER OCTET STRING.
std::optional<Bytes> ecdh(EVP_PKEY* priv, std::span<const std::uint8_t> point) {
    char group[64] = {};
    std::size_t glen = 0;
    // The peer key must be built on the same curve as the private key, so the curve name is read
    // from that key and reused in the parameters below.
    if (EVP_PKEY_get_utf8_string_param(priv, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1)
        return std::nullopt;
    Bytes raw(point.begin(), point.end());
    // Rounds up to whole bytes: P-256 gives 32 and so a raw point of 65 bytes, P-521 gives 66 and
    // a raw point of 133 bytes.
    const int field = (EVP_PKEY_get_bits(priv) + 7) / 8;
    // The size alone tells the two encodings apart. On P-256, 65 bytes are taken as the raw point,
    // and any other size must parse as an OCTET STRING around it.
    if (raw.size() != static_cast<std::size_t>(1 + 2 * field)) {
        const unsigned char* p = point.data();
        ASN1_OCTET_STRING* s = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size()));
        if (s == nullptr) return std::nullopt;
        raw.assign(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
        ASN1_OCTET_STRING_free(s);
    }
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size()),
                           OSSL_PARAM_END};
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    // EVP_PKEY_fromdata also decodes the point, so bytes that are not a valid encoding for this
    // curve end here with no peer key.
    const bool built = fctx != nullptr && EVP_PKEY_fromdata_init(fctx) == 1 &&
                       EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(fctx);
    auto peer_key = own(peer);
    if (!built) return std::nullopt;
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(priv, nullptr);
    Bytes z(static_cast<std::size_t>(field) + 8);
    // An in-out value: it goes in as the buffer size and comes back as the length of the shared
    // secret, to which the buffer is cut below.
    std::size_t zlen = z.size();
    const bool ok = dctx != nullptr && EVP_PKEY_derive_init(dctx) == 1 &&
                    EVP_PKEY_derive_set_peer(dctx, peer_key.get()) == 1 &&
                    EVP_PKEY_derive(dctx, z.data(), &zlen) == 1;
    EVP_PKEY_CTX_free(dctx);
    if (!ok) return std::nullopt;
    z.resize(zlen);
    return z;
}

// RSA encryption (OAEP with the digest, or PKCS#1 v1.5) with a key's public part.
std::optional<Bytes> rsa_crypt(EVP_PKEY* key, bool encrypt, bool oaep, const char* digest,
                               std::span<const std::uint8_t> in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (ctx == nullptr) return std::nullopt;
    // An RSA result is never longer than the modulus, so this size fits both directions.
    // Encryption fills it, while decryption returns less and the buffer is cut to `len`.
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t len = out.size();
    bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1;
    if (ok && oaep) {
        const EVP_MD* md = EVP_get_digestbyname(digest);
        // One digest serves both OAEP and its mask function, so wrap and unwrap agree as long as
        // the hash code in their flags is the same. With PKCS#1 v1.5 the digest is not used at
        // all.
        ok = md != nullptr && EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1;
    }
    ok = ok && (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                        : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(len);
    return out;
}

// Gives the private key in PKCS#8 form, the encoding create_key can read back. Empty means the key
// could not be encoded, which wrap answers as unextractable.
Bytes private_key_der(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (info == nullptr) return {};
    // The first call only measures, the second writes. The writing call moves the pointer it is
    // given forward, so it gets `p` and not the start of the buffer.
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    Bytes out(static_cast<std::size_t>(std::max(len, 0)));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// The two tests keep key kinds apart before their material is used: an AES key has its bytes in
// `secret`, an RSA key is reached through `pkey`. A public RSA key passes the second test too, so
// unwrap asks for the private class as well.
bool is_aes_key(const SimObject& o) { return o.object_class == kClassSecretKey && o.key_type == kKeyTypeAes; }
bool is_rsa_key(const SimObject& o) { return o.key_type == kKeyTypeRsa && o.object_class != kClassSecretKey; }

// The default IV of RFC 3394 stands in for an all-zero one.
Bytes key_wrap_iv(std::span<const std::uint8_t> iv) {
    // A missing IV is treated like a zero one. Wrap and unwrap both come through here, so a key
    // wrapped under either form opens under the other.
    if (iv.empty() || all_zero(iv)) return Bytes(8, 0xA6);
    return Bytes(iv.begin(), iv.end());
}

}  // namespace

// ---------------------------------------------------------------- the handlers

struct SymHandlers::State {
    State(ObjectStore& s, SymHandlersConfig c) : store(s), config(std::move(c)) {}

    // Held by reference: the store must outlive this state, which the installed handlers keep
    // alive even after the SymHandlers object is gone.
    ObjectStore& store;
    SymHandlersConfig config;
    // Guards only the count and the log below. It is not held while a command runs, so the store
    // and the config are used outside it.
    mutable std::mutex mutex;
    std::size_t malformed = 0;
    std::vector<std::string> ops;

    // Called once the layout has been accepted and before the key is looked up. A command refused
    // because of its key is therefore in the log, while a malformed one is not.
    void note(std::string op) {
        std::lock_guard lock(mutex);
        ops.push_back(std::move(op));
    }
    // Answers with the same status as other bad input, so only the counter shows a test that the
    // layout itself was wrong.
    SimReply malformed_request() {
        std::lock_guard lock(mutex);
        ++malformed;
        return failure(kSymStatusInvalidInput);
    }

    struct Key {
        // A copy of what the store returned, so later checks all see the same attributes.
        SimObject object;
        Bytes secret;
        std::shared_ptr<EVP_PKEY> pkey;
    };
    // Collects what the handlers need to know about a key in one lookup. `secret` is empty when
    // the store has no secret bytes for the handle, so handlers check the class and type before
    // they use it.
    std::optional<Key> key(std::uint64_t handle) const {
        auto o = store.object(handle);
        if (!o) return std::nullopt;
        Key k{std::move(*o), store.secret_bytes(handle).value_or(Bytes{}), store.evp_pkey(handle)};
        return k;
    }

    // ---- AES CBC, ECB, CTR and Triple-DES ----
    SimReply block_cipher(const SymCommand& c) {
        const bool aes = c.opcode == kOpAesEncrypt || c.opcode == kOpAesDecrypt || c.opcode == kOpCtrEncrypt ||
                         c.opcode == kOpCtrDecrypt;
        const bool ctr = c.opcode == kOpCtrEncrypt || c.opcode == kOpCtrDecrypt;
        const bool encrypt = c.opcode == kOpAesEncrypt || c.opcode == kOpCtrEncrypt || c.opcode == kOpDes3Encrypt;
        // For the modes other than CTR, param_a is 0 for CBC and 16 for ECB. For CTR the same
        // field is the data length, so `ctr` has to be tested first.
        const bool ecb = !ctr && c.param_a == 16;
        if (!ctr && c.param_a != 0 && c.param_a != 16) return malformed_request();
        // The IV is one block: 16 bytes for AES, 8 for Triple-DES and none for ECB. It decides
        // where the handle starts, so a wrong length here would shift every later field.
        const std::size_t iv_len = ecb ? 0 : (aes ? 16 : 8);
        SymInputReader in(c.data);
        const auto iv = in.take(iv_len);
        const std::uint64_t handle = in.u64();
        const auto data = in.rest();
        // Only CTR states its data length separately, so only there can the two disagree. The
        // other modes take whatever follows the handle as data.
        if (!in.ok() || (ctr && data.size() != c.param_a)) return malformed_request();
        const std::string mode = ctr ? "ctr" : ecb ? "ecb" : "cbc";
        note(std::string(aes ? "aes " : "des3 ") + mode + (encrypt ? " encrypt" : " decrypt"));

        auto k = key(handle);
        if (!k) return failure(kSymStatusInvalidHandle);
        if (k->object.object_class != kClassSecretKey || k->object.key_type != (aes ? kKeyTypeAes : kKeyTypeDes3))
            return failure(kSymStatusKeyTypeInconsistent);
        if (!permitted(k->object, encrypt ? kAttrEncrypt : kAttrDecrypt)) return failure(kSymStatusNotPermitted);
        // Usage is counted for Triple-DES keys alone. This comes before the length checks below,
        // so a command that fails on its data has already asked for a use.
        if (!aes && config.usage_limits && !config.usage_limits->use(handle)) {
            config.usage_limits->refused(handle);
            return failure(kUsageLimitStatus);
        }
        const std::size_t block = aes ? 16 : 8;
        // No padding is added here, so CBC and ECB data must be whole blocks: 40 bytes are refused
        // for AES but fit Triple-DES.
        if (!ctr && data.size() % block != 0) return failure(kSymStatusInvalidInput);
        // None of these modes changes the length, so the data size is also the size of the result.
        if (c.out_total < data.size()) return failure(kSymStatusResultSize);
        const std::string name = aes ? aes_name(k->secret.size(), ctr ? "CTR" : ecb ? "ECB" : "CBC")
                                     : std::string(ecb ? "DES-EDE3-ECB" : "DES-EDE3-CBC");
        auto out = run_cipher(name, k->secret, iv, data, encrypt);
        if (!out) return failure(kSymStatusInvalidInput);
        return answer(std::move(*out));
    }

    // ---- AES-GCM ----
    SimReply gcm_encrypt(const SymCommand& c) {
        const bool iv16 = (c.param_b & 0x4000) != 0;
        // The top bit of param_a asks the HSM to choose the IV and the other 15 bits give the data
        // length: 0x8010 means an HSM-chosen IV and 16 bytes of data.
        const bool hsm_iv = (c.param_a & 0x8000) != 0;
        const std::size_t data_len = c.param_a & 0x7FFF;
        SymInputReader in(c.data);
        const auto lead = in.take(8);
        // A lead that is too short gives 0 here; the reader has then failed already, and the
        // done() check below rejects the command.
        const std::size_t aad_len = lead.size() == 8 ? be16(lead, 0) : 0;
        const auto iv_block = in.take(16);
        const std::uint64_t handle = in.u64();
        const auto aad_block = in.take(pad8(aad_len));
        const auto data = in.take(data_len);
        // Must come before the first(...) calls: after a failed take the blocks are empty, and
        // cutting a prefix from them would be out of range.
        if (!in.done()) return malformed_request();
        // The additional data travels padded, and the pad bytes must not enter the tag, so only
        // the stated length is used.
        const auto aad = aad_block.first(aad_len);
        note("aes gcm encrypt");
        auto k = key(handle);
        if (!k) return failure(kSymStatusInvalidHandle);
        if (!is_aes_key(k->object)) return failure(kSymStatusKeyTypeInconsistent);
        if (!permitted(k->object, kAttrEncrypt)) return failure(kSymStatusNotPermitted);
        if (c.out_total < 34 + data_len) return failure(kSymStatusResultSize);
        // The IV field is 16 bytes wide in either case; with a 12-byte IV the last four bytes are
        // ignored.
        const std::size_t iv_len = iv16 ? 16 : 12;
        const auto sent = iv_block.first(iv_len);
        // An HSM-chosen IV comes first. Otherwise the config hook may replace the IV that was
        // sent, and without a hook it is used as it came.
        Bytes iv = hsm_iv          ? random_or_filler_bytes(iv_len)
                   : config.gcm_iv ? config.gcm_iv(sent)
                                   : Bytes(sent.begin(), sent.end());
        auto out = gcm(k->secret, iv, aad, data, true);
        if (!out) return failure(kSymStatusInvalidInput);
        // The answer is the IV, the ciphertext and the tag, in that order. The IV actually used
        // must be returned, since the caller may not know it, and a 12-byte one is filled with
        // zeros to 16.
        Bytes payload = iv;
        payload.resize(16, 0);
        payload.insert(payload.end(), out->data.begin(), out->data.end());
        payload.insert(payload.end(), out->tag.begin(), out->tag.end());
        return answer(std::move(payload));
    }

    SimReply gcm_decrypt(const SymCommand& c) {
        // The low three bits are dropped, so 0x800 here is the same bit as 0x4000 in gcm_encrypt.
        // A param_b of 0x38 gives mode 7: a 12-byte IV and a 16-byte tag. 0x4038 gives 0x807, the
        // same with a 16-byte IV.
        const std::uint16_t mode = static_cast<std::uint16_t>(c.param_b >> 3);
        const std::size_t iv_len = (mode & 0x800) != 0 ? 16 : 12;
        // Two bits choose a tag of 4, 8, 12 or 16 bytes, and that many bytes must follow the
        // ciphertext.
        const std::size_t tag_len = ((mode & 3U) + 1) * 4;
        const std::size_t ct_len = c.param_a;
        SymInputReader in(c.data);
        const auto lead = in.take(8);
        const std::size_t aad_len = lead.size() == 8 ? be16(lead, 0) : 0;
        const auto iv_block = in.take(16);
        const std::uint64_t handle = in.u64();
        const auto aad_block = in.take(pad8(aad_len));
        const auto ct = in.take(ct_len);
        const auto tag = in.take(tag_len);
        // Bit 4 of the mode has to be set for the command to count as well formed, in addition to
        // the inputs being used up exactly.
        if (!in.done() || (mode & 4) == 0) return malformed_request();
        const auto aad = aad_block.first(aad_len);
        note("aes gcm decrypt");
        auto k = key(handle);
        if (!k) return failure(kSymStatusInvalidHandle);
        if (!is_aes_key(k->object)) return failure(kSymStatusKeyTypeInconsistent);
        if (!permitted(k->object, kAttrDecrypt)) return failure(kSymStatusNotPermitted);
        if (c.out_total < ct_len) return failure(kSymStatusResultSize);
        auto out = gcm(k->secret, iv_block.first(iv_len), aad, ct, false, tag);
        // gcm does not tell its failures apart, so each of them is reported as a wrong tag.
        if (!out) return failure(kSymStatusTagMismatch);
        return answer(std::move(out->data));
    }

    // ---- HMAC and CMAC ----
    SimReply mac_command(const SymCommand& c) {
        const std::uint32_t type = c.param_b;
        const bool is_cmac = type == 7;
        // param_a runs from 8 to 11: 8 signs, 9 verifies, and 10 and 11 are the probes of the same
        // two. The range check below keeps other values from passing as a sign.
        const bool verify = c.param_a == 9 || c.param_a == 11;
        const bool probe = c.param_a == 10 || c.param_a == 11;
        if (c.param_a < 8 || c.param_a > 11) return malformed_request();
        const char* digest = is_cmac ? nullptr : hmac_digest(type);
        if (!is_cmac && digest == nullptr) return failure(kSymStatusInvalidInput);
        SymInputReader in(c.data);
        // For HMAC the length follows from the digest. It is also the number of bytes compared
        // from the 64-byte slot when verifying: 32 for SHA-256.
        std::size_t mac_len = is_cmac ? 16 : static_cast<std::size_t>(EVP_MD_get_size(EVP_get_digestbyname(digest)));
        std::span<const std::uint8_t> slot;
        if (verify) {
            // A CMAC verify states its own length ahead of a 16-byte slot, whereas HMAC sends no
            // length. The reads must keep this order, because the length stands before the slot.
            if (is_cmac) mac_len = static_cast<std::size_t>(in.u64());
            slot = in.take(is_cmac ? 16 : 64);
        }
        const Bytes state = initial_state(type);
        // Only types 4, 5 and 6 carry the initial hash value: 64 bytes for SHA-384 and SHA-512, 32
        // for SHA-224. It lies before the handle, so it has to be taken even though nothing later
        // uses it.
        if (!is_cmac && !state.empty() && !std::ranges::equal(in.take(state.size()), state)) return malformed_request();
        const std::uint64_t handle = in.u64();
        const auto data = in.rest();
        // Keeps the compared length within the slot, so the comparison at the end cannot read past
        // it.
        if (!in.ok() || (verify && mac_len > slot.size())) return malformed_request();
        note(std::string(is_cmac ? "cmac " : "hmac ") + (verify ? "verify" : "sign") + (probe ? " probe" : ""));

        auto k = key(handle);
        if (!k) return failure(kSymStatusInvalidHandle);
        const bool type_ok = k->object.object_class == kClassSecretKey &&
                             (is_cmac ? k->object.key_type == kKeyTypeAes : k->object.key_type == kKeyTypeGenericSecret);
        if (!type_ok) return failure(kSymStatusKeyTypeInconsistent);
        if (!permitted(k->object, verify ? kAttrVerify : kAttrSign)) return failure(kSymStatusNotPermitted);
        // A probe asks only whether the key could be used. It has passed the handle, type and
        // permission checks by now, and the positive result travels as a status of its own with no
        // MAC computed.
        if (probe) return failure(kSymStatusKeyUsable);
        auto m = is_cmac ? cmac(k->secret, data) : hmac(digest, k->secret, data);
        if (!m) return failure(kSymStatusInvalidInput);
        // Signing returns the full MAC and needs room for it; verifying returns no data, so
        // out_total plays no part there.
        if (!verify) {
            if (c.out_total < m->size()) return failure(kSymStatusResultSize);
            return answer(std::move(*m));
        }
        // The whole MAC is compared: a CMAC cut short is rejected as a wrong one.
        if (mac_len != m->size() ||
            !std::equal(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(mac_len), m->begin()))
            return failure(kSymStatusMacRejected);
        // An empty success answer is how a matching MAC is reported.
        return answer({});
    }

    // ---- key wrap ----
    SimReply wrap(const SimRequest& r, const SymCommand& c) {
        SymInputReader in(c.data);
        // The record is 40 bytes: 16 that are passed over, the flags, the mechanism and the two
        // key handles (16 + 4 + 4 + 8 + 8).
        SymInputReader rec(in.take(40));
        rec.take(16);
        const std::uint32_t flags = rec.u32();
        const std::uint32_t mechanism = rec.u32();
        const std::uint64_t wrapping = rec.u64();
        const std::uint64_t target = rec.u64();
        if (!in.ok()) return malformed_request();
        // Decided before the rest of the input is parsed or logged, because the handler for that
        // key gets the whole request and reads it in its own way.
        if (wrapping == kSymInternalWrappingKey) return internal_key(r);
        const bool gcm_form = mechanism == kMechAesGcm;
        std::size_t iv_len = 0;
        // The mechanism fixes the IV length. An unknown one is given none here and, if the key
        // checks pass, is refused by the second switch below.
        switch (mechanism) {
            case kMechKwNoPad: case kMechKwZeroPad: case kMechKwPkcs5: iv_len = 8; break;
            case kMechAesCbc: case kMechAesGcm: iv_len = 16; break;
            default: break;
        }
        const auto iv = in.take(iv_len);
        // Only GCM may have bytes after the IV, its additional data. For the others nothing is
        // taken, so spare bytes make the done() check fail.
        const auto aad = gcm_form ? in.rest() : in.take(0);
        if (!in.done()) return malformed_request();
        note("wrap key");

        auto w = key(wrapping);
        auto t = key(target);
        if (!w || !t) return failure(kSymStatusInvalidHandle);
        if (!permitted(w->object, kAttrWrap)) return failure(kSymStatusNotPermitted);
        // A target without this attribute counts as extractable; only an explicit 0 blocks the
        // wrap.
        if (number_of(t->object.attributes, attr::kExtractable).value_or(1) == 0) return failure(kSymStatusUnextractable);
        // The mechanism decides which kind of wrapping key is right: RSA for these two, AES for
        // all others, unknown ones included.
        const bool rsa_mechanism = mechanism == kMechRsaOaep || mechanism == kMechRsaAes;
        if (rsa_mechanism ? !is_rsa_key(w->object) : !is_aes_key(w->object))
            return failure(kSymStatusWrappingKeyInconsistent);
        // Only secret and private keys leave wrapped; RSA-OAEP and RSA PKCS#1 v1.5 take secret keys only.
        const bool secret_target = t->object.object_class == kClassSecretKey;
        if (!secret_target && (t->object.object_class != kClassPrivateKey || mechanism == kMechRsaOaep))
            return failure(kSymStatusKeyTypeInconsistent);
        // A secret key leaves as its raw bytes, a private key as PKCS#8 DER, whose length is
        // seldom a multiple of 8. That matters for the mechanisms that add no padding.
        const Bytes material = t->object.object_class == kClassSecretKey ? t->secret : private_key_der(t->pkey.get());
        if (material.empty()) return failure(kSymStatusUnextractable);

        std::optional<Bytes> wrapped;
        Bytes gcm_iv;
        Bytes gcm_tag;
        switch (mechanism) {
            case kMechKwNoPad:
                // The plain AES key wrap takes only multiples of 8 bytes; other lengths fail in
                // OpenSSL and end as invalid input.
                wrapped = run_cipher(aes_name(w->secret.size(), "WRAP"), w->secret, key_wrap_iv(iv), material, true);
                break;
            case kMechKwPkcs5: {
                Bytes padded = material;
                // Always adds 1 to 8 bytes, so that unwrap can rely on a pad being there. A
                // 32-byte key gets eight bytes of 08 and, with the 8 bytes the wrap itself adds,
                // comes to 48.
                const std::size_t n = 8 - padded.size() % 8;
                padded.insert(padded.end(), n, static_cast<std::uint8_t>(n));
                wrapped = run_cipher(aes_name(w->secret.size(), "WRAP"), w->secret, key_wrap_iv(iv), padded, true);
                break;
            }
            case kMechKwZeroPad:
                // This form has a fixed IV of its own, so a request may send only zeros; any other
                // value is refused and not silently ignored.
                if (!all_zero(iv)) return failure(kSymStatusInvalidInput);
                wrapped = run_cipher(aes_name(w->secret.size(), "WRAP-PAD"), w->secret, {}, material, true);
                break;
            case kMechAesCbc:
                // The last argument turns on PKCS#7 padding, so a 32-byte key comes out as 48
                // bytes.
                wrapped = run_cipher(aes_name(w->secret.size(), "CBC"), w->secret, iv, material, true, true);
                break;
            case kMechAesGcm: {
                // All zeros asks the HSM to choose the IV. Otherwise the first 12 of the 16 bytes
                // are used and the rest is ignored.
                gcm_iv = all_zero(iv) ? random_or_filler_bytes(12) : Bytes(iv.begin(), iv.begin() + 12);
                auto out = gcm(w->secret, gcm_iv, aad, material, true);
                if (out) {
                    wrapped = std::move(out->data);
                    gcm_tag = std::move(out->tag);
                }
                break;
            }
            case kMechRsaOaep: {
                const bool pkcs = (flags & kFlagRsaPkcs) != 0;
                // Looked up for PKCS#1 v1.5 as well, so an unknown hash code is refused even where
                // the digest is not used.
                const char* digest = digest_of_hash_code(flags);
                if (digest == nullptr) return failure(kSymStatusInvalidInput);
                wrapped = rsa_crypt(w->pkey.get(), true, !pkcs, digest, material);
                break;
            }
            case kMechRsaAes: {
                const char* digest = digest_of_hash_code(flags);
                if (digest == nullptr) return failure(kSymStatusInvalidInput);
                // A one-time AES-256 key wraps the material and is itself encrypted with RSA. This
                // is how a private key, too long for RSA alone, can be wrapped under an RSA key.
                const Bytes temp = random_or_filler_bytes(32);
                auto head = rsa_crypt(w->pkey.get(), true, true, digest, temp);
                auto tail = run_cipher("AES-256-WRAP-PAD", temp, {}, material, true);
                if (head && tail) {
                    // The RSA part comes first and is as long as the modulus, which is how unwrap
                    // finds the border between the two parts.
                    head->insert(head->end(), tail->begin(), tail->end());
                    wrapped = std::move(head);
                }
                break;
            }
            default: return failure(kSymStatusInvalidMechanism);
        }
        if (!wrapped) return failure(kSymStatusInvalidInput);
        // The GCM form needs 32 bytes more than the other: 16 for the IV field and 16 for the tag.
        const std::size_t fixed = gcm_form ? 52 : 20;
        // The first comparison protects the subtraction in the second from wrapping around when
        // out_total is very small.
        if (c.out_total < fixed || c.out_total - fixed < wrapped->size()) return failure(kSymStatusResultSize);
        Bytes out = response_header(0);
        add32(out, static_cast<std::uint32_t>(wrapped->size()));
        if (gcm_form) {
            // Order matters to the reader of the answer: header, length of the wrapped key, then
            // for GCM the IV filled up to 16 bytes and the tag, and the wrapped key last.
            gcm_iv.resize(16, 0);
            out.insert(out.end(), gcm_iv.begin(), gcm_iv.end());
            out.insert(out.end(), gcm_tag.begin(), gcm_tag.end());
        }
        out.insert(out.end(), wrapped->begin(), wrapped->end());
        return answer(std::move(out));
    }

    // ---- key unwrap ----
    SimReply unwrap(const SimRequest& r, const SymCommand& c) {
        SymInputReader in(c.data);
        // The same record as for wrap; its last 8 bytes, the target handle there, are not read
        // here.
        SymInputReader rec(in.take(40));
        rec.take(16);
        const std::uint32_t flags = rec.u32();
        const std::uint32_t mechanism = rec.u32();
        const std::uint64_t unwrapping = rec.u64();
        if (!in.ok()) return malformed_request();
        if (unwrapping == kSymInternalWrappingKey) return internal_key(r);
        std::span<const std::uint8_t> wrapped;
        std::span<const std::uint8_t> tag;
        std::span<const std::uint8_t> iv;
        std::span<const std::uint8_t> aad;
        std::optional<Attributes> tmpl;
        if (mechanism == kMechAesGcm) {
            // The GCM layout is the wrapped key with its length in front, a one-byte tag length,
            // the tag, the template, a 16-byte IV and the additional data.
            wrapped = in.take(in.u32());
            const auto tag_length = in.take(1);
            tag = in.take(tag_length.empty() ? 0 : tag_length[0]);
            tmpl = read_template(in);
            iv = in.take(16);
            aad = in.rest();
        } else {
            // The other mechanisms have no tag and no additional data, so everything after the
            // template is the IV.
            wrapped = in.take(in.u32());
            tmpl = read_template(in);
            iv = in.rest();
        }
        // Also guarantees that a GCM command brought its full 16-byte IV, from which 12 bytes are
        // cut further down.
        if (!in.done() || !tmpl) return malformed_request();
        note("unwrap key");

        auto u = key(unwrapping);
        if (!u) return failure(kSymStatusInvalidHandle);
        if (!permitted(u->object, kAttrUnwrap)) return failure(kSymStatusNotPermitted);
        const bool rsa_mechanism = mechanism == kMechRsaOaep || mechanism == kMechRsaAes;
        // Opening an RSA-wrapped key needs the private half, whereas wrap accepts either half.
        if (rsa_mechanism ? !(is_rsa_key(u->object) && u->object.object_class == kClassPrivateKey)
                          : !is_aes_key(u->object))
            return failure(kSymStatusUnwrappingKeyInconsistent);

        std::optional<Bytes> plain;
        switch (mechanism) {
            case kMechKwNoPad:
                // The unwrap checks the IV recovered from the data against the given one, so a
                // wrong key or a changed blob fails here.
                plain = run_cipher(aes_name(u->secret.size(), "WRAP"), u->secret, key_wrap_iv(iv), wrapped, false);
                break;
            case kMechKwPkcs5: {
                plain = run_cipher(aes_name(u->secret.size(), "WRAP"), u->secret, key_wrap_iv(iv), wrapped, false);
                // Every pad byte is checked, not the last alone; a pad that does not check out
                // is answered as a wrapped key that does not open.
                if (plain) {
                    // The last byte names the pad length: material ending in 03 03 03 loses three
                    // bytes. The tests run in order, so the iterator arithmetic happens only once
                    // n is known to fit the data.
                    const std::uint8_t n = plain->empty() ? 0 : plain->back();
                    const bool whole = n != 0 && n <= 8 && n <= plain->size() &&
                                       std::all_of(plain->end() - n, plain->end(), [n](std::uint8_t b) { return b == n; });
                    if (whole) {
                        plain->resize(plain->size() - n);
                    } else {
                        plain.reset();
                    }
                }
                break;
            }
            case kMechKwZeroPad:
                if (!all_zero(iv)) return failure(kSymStatusInvalidInput);
                plain = run_cipher(aes_name(u->secret.size(), "WRAP-PAD"), u->secret, {}, wrapped, false);
                break;
            case kMechAesCbc:
                // CKM_AES_CBC: no padding is removed.
                plain = run_cipher(aes_name(u->secret.size(), "CBC"), u->secret, iv, wrapped, false);
                break;
            case kMechAesGcm: {
                // The tag length comes from the request. A mismatch gets its own status instead of
                // the general one for a wrapped key that does not open.
                auto out = gcm(u->secret, iv.first(12), aad, wrapped, false, tag);
                if (!out) return failure(kSymStatusTagMismatch);
                plain = std::move(out->data);
                break;
            }
            case kMechRsaOaep: {
                const char* digest = digest_of_hash_code(flags);
                if (digest == nullptr) return failure(kSymStatusInvalidInput);
                plain = rsa_crypt(u->pkey.get(), false, (flags & kFlagRsaPkcs) == 0, digest, wrapped);
                break;
            }
            case kMechRsaAes: {
                const char* digest = digest_of_hash_code(flags);
                // The RSA part has the length of the modulus, 256 bytes for a 2048-bit key, and
                // the blob must be longer, since the AES part follows it.
                const auto modulus = static_cast<std::size_t>(EVP_PKEY_get_size(u->pkey.get()));
                if (digest == nullptr || wrapped.size() <= modulus) return failure(kSymStatusWrappedKeyInvalid);
                auto temp = rsa_crypt(u->pkey.get(), false, true, digest, wrapped.first(modulus));
                // If RSA fails to open the temporary key, `plain` stays empty and the check after
                // the switch answers for both steps.
                if (temp) plain = run_cipher("AES-256-WRAP-PAD", *temp, {}, wrapped.subspan(modulus), false);
                break;
            }
            default: return failure(kSymStatusInvalidMechanism);
        }
        if (!plain) return failure(kSymStatusWrappedKeyInvalid);
        return create_key(std::move(*tmpl), std::move(*plain));
    }

    // A new key object from unwrapped or derived material and its template.
    SimReply create_key(Attributes attrs, Bytes material) {
        // A template that names no class or type yields a generic secret key.
        const auto cls = number_of(attrs, attr::kClass).value_or(kClassSecretKey);
        const auto key_type = number_of(attrs, attr::kKeyType).value_or(kKeyTypeGenericSecret);
        // Starts out as an error, so a class that is neither secret nor private falls through both
        // branches and is answered with 176.
        std::expected<std::uint64_t, std::uint32_t> h = std::unexpected(std::uint32_t{176});
        if (cls == kClassSecretKey) {
            if (const auto len = number_of(attrs, attr::kValueLen); len && *len != material.size())
                return failure(176);  // the template names another length
            if (!secret_length_fits(static_cast<std::uint32_t>(key_type), material.size())) return failure(kStatusKeySizeRange);
            h = store.import_secret(static_cast<std::uint32_t>(key_type), std::move(material), std::move(attrs));
        } else if (cls == kClassPrivateKey) {
            // The parser moves this pointer forward, so it works on a copy and leaves the buffer's
            // own start alone.
            const unsigned char* p = material.data();
            auto k = own(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(material.size())));
            if (!k) return failure(kSymStatusWrappedKeyInvalid);
            h = store.import_key(std::move(k), kClassPrivateKey, std::move(attrs));
        }
        if (!h) return failure(h.error());
        // The caller receives only the new handle; the key material stays in the store.
        return answer(handle_answer(*h));
    }

    // ---- key derivation ----
    SimReply derive(const SymCommand& c) {
        SymInputReader in(c.data);
        // The first 20 bytes of the record are passed over; then come the mechanism, the base key
        // and the size of the parameter block that follows the record.
        SymInputReader rec(in.take(40));
        rec.take(20);
        const std::uint32_t mechanism = rec.u32();
        const std::uint64_t base = rec.u64();
        const std::uint32_t block_len = rec.u32();
        SymInputReader block(in.take(block_len));
        auto tmpl = read_template(in);
        // A block length beyond the input has made `in` fail by now, so this one check covers the
        // record, the block and the template.
        if (!in.done() || !tmpl) return malformed_request();
        // The 32-byte head is 8 bytes passed over, the counter width, 8 more bytes that are not
        // used, and the width of the length field, both widths in bits.
        SymInputReader head(block.take(32));
        head.take(8);
        const std::uint64_t counter_width = head.u64();
        head.u32();  // the form, which both counter forms share here
        head.take(4);
        const std::uint64_t dkm_width = head.u64();
        std::map<std::uint32_t, Bytes> entries;
        while (block.ok() && !block.done()) {
            const std::uint32_t type = block.u32();
            const auto value = block.take(block.u32());
            // The entries are keyed by type and may come in any order; if one is repeated, the
            // last wins.
            entries[type] = Bytes(value.begin(), value.end());
        }
        if (!block.ok()) return malformed_request();
        note("derive key");

        auto b = key(base);
        if (!b) return failure(kSymStatusInvalidHandle);
        if (!permitted(b->object, kAttrDerive)) return failure(kSymStatusNotPermitted);
        const auto key_type = number_of(*tmpl, attr::kKeyType).value_or(kKeyTypeGenericSecret);
        // The template decides how much is derived; without a length it is 24 bytes for Triple-DES
        // and 32 for all other types. create_key checks the result against the template again.
        const std::size_t length = number_of(*tmpl, attr::kValueLen).value_or(key_type == kKeyTypeDes3 ? 24 : 32);

        std::optional<Bytes> derived;
        // A mechanism with this pattern means ECDH followed by the X9.63 derivation, with the
        // digest in the low byte: 0xE0000006 uses SHA-256.
        if ((mechanism & 0xFFFFFF00U) == 0xE0000000U) {
            const std::uint32_t code = mechanism & 0xFF;
            // These codes are not those of hmac_digest: SHA-256 is 6 here and 3 there, so the two
            // tables must not be merged.
            const char* digest = code == 2 ? "SHA1" : code == 5 ? "SHA224" : code == 6 ? "SHA256" : code == 7 ? "SHA384"
                                 : code == 8 ? "SHA512" : nullptr;
            if (digest == nullptr) return failure(kSymStatusInvalidMechanism);
            if (b->object.object_class != kClassPrivateKey || b->object.key_type != kKeyTypeEc)
                return failure(kSymStatusKeyTypeInconsistent);
            // Entry 5 is the peer's public point. It must be present, while entry 1, the shared
            // info, reads as empty when it is missing.
            if (!entries.contains(5)) return failure(kSymStatusInvalidInput);
            auto z = ecdh(b->pkey.get(), entries[5]);
            if (!z) return failure(kSymStatusInvalidInput);
            derived = x963kdf(digest, *z, entries[1], length);
        } else {
            const char* digest = nullptr;
            switch (mechanism) {
                case 0x221: digest = "SHA1"; break;
                case 0x256: digest = "SHA224"; break;
                case 0x251: digest = "SHA256"; break;
                case 0x261: digest = "SHA384"; break;
                case 0x271: digest = "SHA512"; break;
                case kPrfAesCmac: break;
                default: return failure(kSymStatusInvalidMechanism);
            }
            // A null digest stands for CMAC, which needs an AES key; HMAC accepts any secret key.
            if (b->object.object_class != kClassSecretKey || (digest == nullptr && b->object.key_type != kKeyTypeAes))
                return failure(kSymStatusKeyTypeInconsistent);
            Bytes fixed;
            if (entries.contains(4)) {
                // When entry 4 is present, entry 3 is used as the complete fixed input and neither
                // label, context nor length is added.
                fixed = entries[3];
            } else {
                // Label, a zero byte, context, and the derived length in bits in a field of the DKM width.
                if (dkm_width != 16 && dkm_width != 32 && dkm_width != 64) return failure(kSymStatusInvalidInput);
                fixed = entries[1];
                fixed.push_back(0);
                fixed.insert(fixed.end(), entries[2].begin(), entries[2].end());
                // The length is written in bits, most significant byte first: 32 bytes with a
                // 32-bit field give 00 00 01 00.
                for (std::uint64_t i = dkm_width / 8; i > 0; --i)
                    fixed.push_back(static_cast<std::uint8_t>((std::uint64_t{length} * 8) >> (8 * (i - 1))));
            }
            derived = kbkdf_counter(digest, b->secret, counter_width, fixed, length);
        }
        if (!derived) return failure(kSymStatusInvalidInput);
        return create_key(std::move(*tmpl), std::move(*derived));
    }

    SimReply internal_key(const SimRequest& r) {
        // With no hook, or when the hook returns nothing, the internal key is answered like a
        // handle that does not exist.
        if (config.internal_wrapping_key) {
            if (auto reply = config.internal_wrapping_key(r)) return std::move(*reply);
        }
        return failure(kSymStatusInvalidHandle);
    }
};

namespace {

// The two sides of the unwrap command on one simulator.
struct UnwrapSides {
    // Guards the two handlers, which may be replaced while the simulator is in use.
    std::mutex mutex;
    Handler internal_wrapping_key;
    Handler other_keys;
};

// The sides registered on `hsm`; they live as long as the command handler that uses them.
std::shared_ptr<UnwrapSides> unwrap_sides_of(const HsmSimulator& hsm) {
    static std::mutex mutex;
    // Weak pointers, so this table does not keep the sides of a finished simulator alive. The
    // registered handler holds the strong one.
    static std::map<const HsmSimulator*, std::weak_ptr<UnwrapSides>> all;
    std::lock_guard lock(mutex);
    // Clears ended entries before the lookup, so a new simulator at an address used before starts
    // with empty sides. It also keeps the table from growing.
    std::erase_if(all, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = all[&hsm];
    auto sides = slot.lock();
    if (!sides) {
        sides = std::make_shared<UnwrapSides>();
        // Only a weak link is stored; the caller must hold on to the returned pointer until a
        // handler has captured it.
        slot = sides;
    }
    return sides;
}

// The unwrapping key a request names (bytes 24-31 of its parameter record).
std::optional<std::uint64_t> unwrapping_key_of(const SimRequest& r) {
    // A request that cannot be read gives no key. It then compares unequal to the internal key and
    // reaches a normal handler, which reports the bad layout.
    auto c = read_sym_command(r);
    if (!c) return std::nullopt;
    SymInputReader rec(c->data);
    rec.take(24);
    const std::uint64_t key = rec.number(8);
    if (!rec.ok()) return std::nullopt;
    return key;
}

}  // namespace

void install_unwrap_side(HsmSimulator& hsm, UnwrapSide side, Handler handler) {
    // Both installers get the same record, so the order in which they are installed does not
    // matter. Installing one side again replaces only that side.
    auto sides = unwrap_sides_of(hsm);
    {
        std::lock_guard lock(sides->mutex);
        (side == UnwrapSide::InternalWrappingKey ? sides->internal_wrapping_key : sides->other_keys) =
            std::move(handler);
    }
    // Registered on every install, each time with the shared record, so whichever registration is
    // in force knows both sides.
    hsm.on(kMsgLibrary, kOpUnwrap, [sides](const SimRequest& r) -> std::optional<SimReply> {
        Handler internal;
        Handler other;
        {
            // The handlers are copied under the lock and called after it is released, so a slow
            // unwrap does not block an install or another request.
            std::lock_guard lock(sides->mutex);
            internal = sides->internal_wrapping_key;
            other = sides->other_keys;
        }
        // A side alone answers everything, as it would without the other.
        const bool on_internal_key = unwrapping_key_of(r) == kSymInternalWrappingKey;
        // With both sides present, the key decides. With only one present, that one gets every
        // request, whichever key it names.
        const Handler& chosen = (internal && (on_internal_key || !other)) ? internal : other;
        return chosen(r);
    });
}

SymHandlers::SymHandlers(ObjectStore& store, SymHandlersConfig config)
    : state_(std::make_shared<State>(store, std::move(config))) {}
SymHandlers::~SymHandlers() = default;

void SymHandlers::install(HsmSimulator& hsm) {
    // The lambdas capture this copy and not `this`, so they stay valid after the SymHandlers
    // object is destroyed.
    auto state = state_;
    // Registers a State method that needs the raw request besides the parsed command; wrap does,
    // in order to pass it on for the internal key.
    const auto on = [&hsm, state](std::uint8_t type, std::uint16_t opcode,
                                  SimReply (State::*m)(const SimRequest&, const SymCommand&)) {
        hsm.on(type, opcode, [state, m](const SimRequest& r) -> std::optional<SimReply> {
            auto c = read_sym_command(r);
            if (!c) return state->malformed_request();
            return ((*state).*m)(r, *c);
        });
    };
    using M = SimReply (State::*)(const SimRequest&, const SymCommand&);
    // One method serves all six opcodes and works out cipher, mode and direction from the opcode
    // in the parsed command.
    for (std::uint16_t op : {kOpAesEncrypt, kOpAesDecrypt, kOpCtrEncrypt, kOpCtrDecrypt, kOpDes3Encrypt, kOpDes3Decrypt}) {
        hsm.on(kMsgCrypto, op, [state](const SimRequest& r) -> std::optional<SimReply> {
            auto c = read_sym_command(r);
            if (!c) return state->malformed_request();
            return state->block_cipher(*c);
        });
    }
    hsm.on(kMsgCrypto, kOpGcmEncrypt, [state](const SimRequest& r) -> std::optional<SimReply> {
        auto c = read_sym_command(r);
        if (!c) return state->malformed_request();
        return state->gcm_encrypt(*c);
    });
    hsm.on(kMsgCrypto, kOpGcmDecrypt, [state](const SimRequest& r) -> std::optional<SimReply> {
        auto c = read_sym_command(r);
        if (!c) return state->malformed_request();
        return state->gcm_decrypt(*c);
    });
    hsm.on(kMsgCrypto, kOpMac, [state](const SimRequest& r) -> std::optional<SimReply> {
        auto c = read_sym_command(r);
        if (!c) return state->malformed_request();
        return state->mac_command(*c);
    });
    on(kMsgLibrary, kOpWrap, static_cast<M>(&State::wrap));
    // Goes through the shared record instead of hsm.on, so another installer can serve the
    // internal wrapping key under the same opcode.
    install_unwrap_side(hsm, UnwrapSide::OtherKeys, [state](const SimRequest& r) -> std::optional<SimReply> {
        auto c = read_sym_command(r);
        if (!c) return state->malformed_request();
        return state->unwrap(r, *c);
    });
    hsm.on(kMsgLibrary, kOpDerive, [state](const SimRequest& r) -> std::optional<SimReply> {
        auto c = read_sym_command(r);
        if (!c) return state->malformed_request();
        return state->derive(*c);
    });
}

// Counts only requests whose layout was rejected; those refused for their key, mechanism or data
// are not included.
std::size_t SymHandlers::malformed_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->malformed;
}

std::vector<std::string> SymHandlers::operations() const {
    // Returns a copy made under the lock, so the caller can go through it while handlers go on
    // adding entries.
    std::lock_guard lock(state_->mutex);
    return state_->ops;
}

}  // namespace velmora::sim
