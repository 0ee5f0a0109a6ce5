/*
 * Answers the simulated HSM's RSA, ECDSA, EdDSA, EC point multiplication and ML-DSA commands with
 * real results from OpenSSL or the node helper. install ties opcodes to State methods; a request
 * is first flattened into an AsymCommand, so a method need not know whether it came plain or
 * inside an end-to-end record. A method then takes its inputs in wire order, looks the key up,
 * applies its permission checks, logs an operation name and builds the reply. Probes, which ask
 * for an output length or whether a key is usable, share the opcodes of the real commands and are
 * told apart by a zero length, a small answer area or an operation code. The log, counters and
 * test switches live in one State that the installed handlers reach through weak pointers.
 */
#include "sim/handlers_asym.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "sim/asym_known_answers.hpp"
#include "sim/e2e_server.hpp"
#include "sim/handler_wire.hpp"
#include "sim/noble_helper.hpp"

namespace velmora::sim {

namespace {

using handler_wire::kMsgCrypto;
using handler_wire::kE2eRecord;
using handler_wire::kFixedPart;
using handler_wire::kDescriptor;
using handler_wire::be16;
using handler_wire::be64;
using handler_wire::le16;
using handler_wire::pad8;
using handler_wire::answer;
using handler_wire::failure;
using handler_wire::PkeyCtx;

// ---------------------------------------------------------------- wire constants
constexpr std::uint8_t kMsgMldsa = 0x74;

constexpr std::uint16_t kOpEcdsaSign = 0x601E;
constexpr std::uint16_t kOpEcdsaVerify = 0x701E;
constexpr std::uint16_t kOpEddsaSign = 0x681E;
constexpr std::uint16_t kOpEddsaVerify = 0x781E;
constexpr std::uint16_t kOpPointMult = 0x201E;
// Registered like the other commands so that it gets a reply, but point_mult refuses it before
// reading any input.
constexpr std::uint16_t kOpPointMult258 = 0x281E;
// The usage flags the ECDSA commands honour.
constexpr std::uint32_t kUsageSign = 0x108;
constexpr std::uint32_t kUsageVerify = 0x10A;
// Of the handlers here, only rsa_pkcs checks these two flags.
constexpr std::uint32_t kUsageEncrypt = 0x104;
constexpr std::uint32_t kUsageDecrypt = 0x105;
// Both opcodes lead to rsa_mechanism. Only raw RSA uses the opcode to choose between the public
// and private operation; OAEP and PSS take the direction from the top bit of param_b.
constexpr std::uint16_t kOpRsaPublic = 0x004;
constexpr std::uint16_t kOpRsaPrivate = 0x804;
// The short and the long opcode of a pair are served alike; rsa_pkcs makes no difference between
// them.
constexpr std::uint16_t kOpPkcsVerifyShort = 0x104;
constexpr std::uint16_t kOpPkcsVerify = 0x102;
constexpr std::uint16_t kOpPkcsDecryptShort = 0x204;
constexpr std::uint16_t kOpPkcsDecrypt = 0x202;
constexpr std::uint16_t kOpPkcsEncrypt = 0x302;
constexpr std::uint16_t kOpPkcsSign = 0x402;
// These numbers are registered under kMsgMldsa, not kMsgCrypto, so they form an opcode space of
// their own.
constexpr std::uint16_t kOpMldsaSign = 3;
constexpr std::uint16_t kOpMldsaVerify = 4;
// Size of the fixed block that leads the inputs of an ML-DSA command. The mldsa method reads
// little-endian fields from it, the last at 0x44, so one successful take of 96 bytes covers those
// reads.
constexpr std::size_t kMldsaBlock = 96;
// Leads a sign answer, with the signature after it. Bytes 40 to 43 hold the signature length in
// little-endian order and the rest stays zero.
constexpr std::size_t kMldsaRecord = 48;
constexpr std::size_t kEd25519Half = 32;
constexpr std::size_t kDom2Text = 32;

// The bytes are widened to 32 bits before the shift; a plain uint8_t would be promoted to signed
// int, and a top byte of 0x80 or more would not fit after a shift by 24. The offset is not
// checked, so the caller must have made sure that four bytes are there.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t off) {
    return std::uint32_t{b[off]} | (std::uint32_t{b[off + 1]} << 8) | (std::uint32_t{b[off + 2]} << 16) |
           (std::uint32_t{b[off + 3]} << 24);
}
std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t off) {
    return std::uint64_t{le32(b, off)} | (std::uint64_t{le32(b, off + 4)} << 32);
}
// Fixed-part fields the library stores byte-swapped (wire bytes 00 L).
std::uint16_t swapped(std::uint16_t v) { return static_cast<std::uint16_t>((v << 8) | (v >> 8)); }

// Keeps the low 16 bits, high byte first: an RSA output of 256 bytes is announced as 01 00.
Bytes be16_bytes(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
// Turns pairs of hex digits into bytes, so "0aff" gives 0A FF. An odd last digit is dropped
// because the loop wants two characters, and std::stoi throws on a pair it cannot convert.
Bytes hex_bytes(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}
Bytes text_bytes(std::string_view t) { return Bytes(t.begin(), t.end()); }

// Overload beside the imported one, for refusals that carry data, such as kAsymStatusResultSize
// with the length the caller has to provide.
SimReply failure(std::uint32_t status, Bytes payload) {
    SimReply r = SimReply::with_status(status);
    r.payload = std::move(payload);
    return r;
}

// A command as the request layouts give it: from the assembler's payload of a plain
// request, or from the inner command of an end-to-end record. Only the input data
// travels in an inner command, so inputs are told apart by the command's own layout.
struct AsymCommand {
    std::uint16_t opcode = 0;
    // What the two parameters mean depends on the command: param_a holds a byte-swapped half
    // length for ECDSA verify, a signature length for PSS verify and curve bits for point
    // multiplication.
    std::uint16_t param_a = 0;
    std::uint16_t param_b = 0;
    std::uint16_t in_total = 0;
    // Size of the answer area the caller offers. The RSA PKCS and ML-DSA sign handlers treat one
    // that is too small as a length probe.
    std::uint16_t out_total = 0;
    bool flag = false;
    std::uint32_t session = 0;  // whose login the key's use is checked against
    // The inputs back to back, without their descriptors. Nothing here marks where one ends, so a
    // handler must take them in exact wire order.
    Bytes data;
};

// Returns nothing when the request does not hold together, and the bound handler then counts it as
// malformed. An end-to-end record must already have its inner command decoded; a plain request is
// parsed here from fixed part, descriptors and data.
std::optional<AsymCommand> read_asym_command(const SimRequest& r) {
    const auto p = r.payload();
    AsymCommand c;
    if (r.header.e2e_msg == kE2eRecord) {
        if (!r.command) return std::nullopt;
        const InnerCommand& inner = *r.command;
        c.opcode = inner.opcode;
        c.param_a = inner.param_a;
        c.param_b = inner.param_b;
        c.in_total = inner.in_total;
        c.out_total = inner.out_total;
        c.flag = (inner.flags & 2) != 0;
        c.session = inner.session;
        c.data = inner.data;
        return c;
    }
    // Has to come first: the counts and parameters below are read at fixed offsets without further
    // checks.
    if (p.size() < kFixedPart) return std::nullopt;
    const std::size_t ins = p[1];
    const std::size_t outs = p[2];
    // Input and output descriptors both stand before the data. With two inputs and one output the
    // data starts at 40 + 6 * 3 = 58.
    const std::size_t data_start = kFixedPart + kDescriptor * (ins + outs);
    if (p.size() < data_start) return std::nullopt;
    std::size_t input_bytes = 0;
    // Only the input descriptors are summed, and they precede the output ones. The length is the
    // little-endian 16-bit value at offset 4 of a descriptor; the size check above keeps these
    // reads inside the payload.
    for (std::size_t i = 0; i < ins; ++i) input_bytes += le16(p, kFixedPart + kDescriptor * i + 4);
    // The size must match exactly, so both missing and surplus bytes are refused. With the data
    // starting at 58 and inputs of 8 and 256 bytes, only a payload of 322 bytes passes.
    if (p.size() != data_start + input_bytes) return std::nullopt;
    c.opcode = r.header.opcode;
    c.session = r.header.session_handle;
    c.flag = p[3] != 0;
    c.param_a = le16(p, 4);
    c.param_b = le16(p, 6);
    c.in_total = le16(p, 8);
    c.out_total = le16(p, 10);
    c.data.assign(p.begin() + static_cast<std::ptrdiff_t>(data_start), p.end());
    return c;
}

// Takes the inputs of a command one after the other.
class Reader {
public:
    // Keeps a reference and hands out spans into the same bytes, so the data must outlive the
    // reader and the spans taken from it.
    explicit Reader(const Bytes& data) : data_(data) {}
    // Compares against what is left rather than adding to pos_, so a huge length from the wire
    // cannot wrap around; pos_ never passes the end. A failed take moves nothing. Handlers may
    // therefore take several inputs in a row and test them together, as long as they use none
    // before that test. Taking zero bytes succeeds with an empty span.
    std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
        if (data_.size() - pos_ < n) return std::nullopt;
        auto out = std::span<const std::uint8_t>(data_).subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // Hands out what is left and moves to the end in one step, so a second call yields an empty
    // span.
    std::span<const std::uint8_t> rest() { return std::span<const std::uint8_t>(data_).subspan(std::exchange(pos_, data_.size())); }

private:
    const Bytes& data_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- OpenSSL helpers
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// An unknown code gives null, which rsa_mechanism refuses for OAEP and PSS but ignores for raw
// RSA, where no digest takes part.
const EVP_MD* md_of_hash_code(std::uint32_t code) {
    switch (code) {
        case 2: return EVP_sha1();
        case 6: return EVP_sha224();
        case 3: return EVP_sha256();
        case 4: return EVP_sha384();
        case 5: return EVP_sha512();
        default: return nullptr;
    }
}

enum class Op { Sign, Verify, Encrypt, Decrypt, VerifyRecover };

// Runs one EVP_PKEY operation; `setup` sets paddings and digests after init.
template <class Setup>
std::optional<Bytes> pkey_op(EVP_PKEY* key, Op op, std::span<const std::uint8_t> in, Setup setup,
                             std::span<const std::uint8_t> sig = {}) {
    // Owned by this call and freed on whichever return is taken.
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return std::nullopt;
    int ok = 0;
    switch (op) {
        case Op::Sign: ok = EVP_PKEY_sign_init(ctx.get()); break;
        case Op::Verify: ok = EVP_PKEY_verify_init(ctx.get()); break;
        case Op::Encrypt: ok = EVP_PKEY_encrypt_init(ctx.get()); break;
        case Op::Decrypt: ok = EVP_PKEY_decrypt_init(ctx.get()); break;
        case Op::VerifyRecover: ok = EVP_PKEY_verify_recover_init(ctx.get()); break;
    }
    // Setup must follow the init call, because OpenSSL accepts paddings and digests only once the
    // context knows its operation.
    if (ok != 1 || !setup(ctx.get())) return std::nullopt;
    // Verification has no output, so an accepted signature is returned as empty Bytes and anything
    // else as nothing. Callers must test the optional itself, not the size of its content; an
    // OpenSSL error and a wrong signature look the same to them.
    if (op == Op::Verify) {
        if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), in.data(), in.size()) != 1) return std::nullopt;
        return Bytes{};
    }
    // Called twice: with a null output OpenSSL only reports an upper bound for the length, and the
    // second call does the work.
    auto run = [&](unsigned char* out, std::size_t* len) {
        switch (op) {
            case Op::Sign: return EVP_PKEY_sign(ctx.get(), out, len, in.data(), in.size());
            case Op::Encrypt: return EVP_PKEY_encrypt(ctx.get(), out, len, in.data(), in.size());
            case Op::Decrypt: return EVP_PKEY_decrypt(ctx.get(), out, len, in.data(), in.size());
            default: return EVP_PKEY_verify_recover(ctx.get(), out, len, in.data(), in.size());
        }
    };
    std::size_t len = 0;
    if (run(nullptr, &len) != 1) return std::nullopt;
    Bytes out(len);
    if (run(out.data(), &len) != 1) return std::nullopt;
    // The real output may be shorter than the bound, as with decrypted text or a DER-coded ECDSA
    // signature, so the unused tail is cut off.
    out.resize(len);
    return out;
}

// For ECDSA, which has no padding to choose and receives a finished digest.
const auto kNoSetup = [](EVP_PKEY_CTX*) { return true; };

// The coordinate size and curve of a point multiplication's curve type.
struct CurveInfo {
    int nid;
    std::size_t size;
};
// Types 0 to 4 fit in the low four bits that point_mult reads from param_a; 34 also needs the
// upper bits taken from param_b. The size is the coordinate length in whole bytes, so 521 bits
// make 66. An unlisted type yields nothing and the command is refused.
std::optional<CurveInfo> curve_of_type(std::uint32_t type) {
    switch (type) {
        case 0: return CurveInfo{NID_X9_62_prime192v1, 24};
        case 1: return CurveInfo{NID_secp224r1, 28};
        case 2: return CurveInfo{NID_X9_62_prime256v1, 32};
        case 3: return CurveInfo{NID_secp384r1, 48};
        case 4: return CurveInfo{NID_secp521r1, 66};
        case 34: return CurveInfo{NID_secp256k1, 32};
        default: return std::nullopt;
    }
}

// Whether `value` is the curve's prime p, big-endian and one coordinate long.
bool is_curve_prime(int nid, std::span<const std::uint8_t> value) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    BIGNUM* p = BN_new();
    // As long as the value under test, so the comparison below stays within both buffers. If the
    // prime does not fit in that length, BN_bn2binpad fails and the answer is false.
    Bytes expected(value.size());
    const bool ok = group != nullptr && p != nullptr && EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr) == 1 &&
                    BN_bn2binpad(p, expected.data(), static_cast<int>(expected.size())) > 0;
    // Both free functions accept null, so a failed allocation above needs no branch of its own.
    BN_free(p);
    EC_GROUP_free(group);
    return ok && std::equal(value.begin(), value.end(), expected.begin());
}

// Returns 0, OpenSSL's undefined NID, when the key has no group name. No entry of curve_of_type
// has that NID, so the comparison in point_mult then fails and the command is refused.
int curve_nid_of(EVP_PKEY* key) {
    std::array<char, 64> name{};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(), &len) != 1) return 0;
    return OBJ_txt2nid(name.data());
}

}  // namespace

// State behind the handlers; install binds its methods to opcodes. The mutex is not recursive and
// is held only for short reads and updates, not while a key operation runs, so a method must not
// call record or malformed_request while holding it.
struct AsymHandlers::State {
    explicit State(ObjectStore& s) : store(s) {}

    ObjectStore& store;
    mutable std::mutex mutex;
    // Counts requests whose layout could not be read. They get the same status as other bad input,
    // so this count is what tells them apart.
    std::size_t malformed = 0;
    // Names in the order in which record was called. Probes have names of their own, and an
    // operation that fails after being recorded stays in the list.
    std::vector<std::string> operations;
    // Handles of known-answer keys; only the presence of a handle counts, the bool is not read.
    std::map<std::uint64_t, bool> mldsa_keys;
    // Status to give instead of checking a signature; the next one does the same for the probe,
    // where the half length is zero. Empty means normal service.
    std::optional<std::uint32_t> ecdsa_verify_refusal;
    std::optional<std::uint32_t> ecdsa_verify_probe_refusal;
    // Left empty, it switches the owner check in key() off.
    std::function<std::optional<std::uint16_t>(std::uint32_t)> user_of_session;
    // Makes signatures computed by the helper one byte too short, with the announced length
    // shortened to match.
    bool short_mldsa_signatures = false;

    std::size_t signs = 0;
    // Without a value, signatures are still counted but none is delayed.
    std::optional<std::chrono::steady_clock::duration> sign_service_time;
    // Starts at the clock's epoch, so the first signature finds the worker free and its slot
    // begins at once.
    std::chrono::steady_clock::time_point sign_worker_free{};

    // Records the operation. A signature served one at a time books the next free slot of
    // the one worker and returns how long its answer waits for that slot to end; the
    // server holds the answer back on a timer, so no thread waits.
    std::chrono::microseconds record(std::string name) {
        // Must be worked out before the name is moved into the log. The match is on exact text, so
        // renaming one of these operations in its handler would drop it from both the count and
        // the queue. EdDSA and ML-DSA signatures are logged but neither counted nor queued.
        const bool signs_now = name == "ecdsa sign" || name == "rsa pkcs sign" || name == "rsa pss sign";
        std::lock_guard lock(mutex);
        operations.push_back(std::move(name));
        if (!signs_now) return {};
        ++signs;
        if (!sign_service_time) return {};
        const auto now = std::chrono::steady_clock::now();
        // With a service time of 10 ms, two signatures arriving together end at 10 ms and 20 ms
        // and wait that long. One arriving after a pause starts from now, because max discards a
        // free time that has passed.
        sign_worker_free = std::max(now, sign_worker_free) + *sign_service_time;
        // Rounded up, so that the conversion to microseconds cannot release an answer before its
        // slot ends.
        return std::chrono::ceil<std::chrono::microseconds>(sign_worker_free - now);
    }
    // A signature's answer, held back until its slot ends.
    static SimReply served_after(std::chrono::microseconds wait, SimReply reply) {
        reply.delay += wait;
        return reply;
    }
    SimReply malformed_request() {
        std::lock_guard lock(mutex);
        ++malformed;
        return failure(kAsymStatusInvalidInput);
    }

    // The key of a handle, or the refusal: InvalidHandle when unknown; with owners
    // checked, KeyAccessDenied to a session whose user neither owns the key nor is in its
    // share list (an owner of 0 is none recorded: anyone may use it).
    struct Key {
        SimObject object;
        // May be null, as for a key without an OpenSSL form, so handlers test it before asking for
        // its type.
        std::shared_ptr<EVP_PKEY> pkey;
    };
    std::expected<Key, std::uint32_t> key(std::uint64_t handle, std::uint32_t session) const {
        auto object = store.object(handle);
        if (!object) return std::unexpected(kAsymStatusInvalidHandle);
        if (user_of_session && object->owner != 0) {
            // A session without a known user cannot use an owned key. With owner 7 and share list
            // {9}, users 7 and 9 pass and user 8 is refused.
            const auto user = user_of_session(session);
            const auto& shared = object->shared_users;
            if (!user || (*user != object->owner && std::find(shared.begin(), shared.end(), *user) == shared.end())) {
                return std::unexpected(kAsymStatusKeyAccessDenied);
            }
        }
        return Key{*object, store.evp_pkey(handle)};
    }
    // A usage flag the object carries as false refuses the operation; an absent one allows it.
    static bool usage_permitted(const Key& k, std::uint32_t flag) {
        const auto it = k.object.attributes.find(flag);
        if (it == k.object.attributes.end()) return true;
        // An attribute that does not hold a number is treated like an absent one and does not
        // refuse.
        const auto* value = std::get_if<std::uint64_t>(&it->second);
        return value == nullptr || *value != 0;
    }
    bool shortens_mldsa() const {
        std::lock_guard lock(mutex);
        return short_mldsa_signatures;
    }
    bool is_mldsa_key(std::uint64_t handle) const {
        std::lock_guard lock(mutex);
        return mldsa_keys.contains(handle);
    }

    // ---------------------------------------------------------------- RSA
    SimReply rsa_pkcs(const AsymCommand& c) {
        // The data is an 8-byte key handle followed by the input, which has no length field of its
        // own and so runs to the end.
        Reader in(c.data);
        const auto head = in.take(8);
        if (!head) return malformed_request();
        const auto input = in.rest();
        const auto k = key(be64(*head, 0), c.session);
        if (!k) return failure(k.error());
        if (!k->pkey || !EVP_PKEY_is_a(k->pkey.get(), "RSA")) return failure(kAsymStatusInvalidInput);
        // The modulus length in bytes, which the probe reports: 256 for a 2048-bit key.
        const std::size_t modulus = static_cast<std::size_t>(EVP_PKEY_get_size(k->pkey.get()));
        const bool is_private = k->object.object_class == kClassPrivateKey;
        // The sign command with block mode 1 is the encrypt probe.
        const bool needs_private = (c.opcode == kOpPkcsSign && c.param_b == 0) || c.opcode == kOpPkcsDecrypt ||
                                   c.opcode == kOpPkcsDecryptShort;
        // Verify, encrypt and the encrypt probe also work with a public key, so only signing and
        // decrypting ask for the private class.
        if (needs_private && !is_private) return failure(kAsymStatusKeyNotPermitted);
        // Each use needs its usage flag, probes included; the sign command in block mode 1 is
        // the encrypt probe.
        const bool signs = c.opcode == kOpPkcsSign && c.param_b == 0;
        const bool verifies = c.opcode == kOpPkcsVerify || c.opcode == kOpPkcsVerifyShort;
        const bool encrypts = c.opcode == kOpPkcsEncrypt || (c.opcode == kOpPkcsSign && c.param_b == 1);
        const bool decrypts = c.opcode == kOpPkcsDecrypt || c.opcode == kOpPkcsDecryptShort;
        if ((signs && !usage_permitted(*k, kUsageSign)) || (verifies && !usage_permitted(*k, kUsageVerify)) ||
            (encrypts && !usage_permitted(*k, kUsageEncrypt)) || (decrypts && !usage_permitted(*k, kUsageDecrypt))) {
            return failure(kAsymStatusKeyNotPermitted);
        }
        // A command without an answer area asks what the key's output length is.
        if (c.out_total <= 2) {
            // An area of up to 2 bytes has room for the length prefix at most. The class and usage
            // checks come earlier, so probing a key that may not do the operation gives
            // KeyNotPermitted and leaves no entry in the log.
            record("rsa pkcs probe");
            return failure(kAsymStatusResultSize, be16_bytes(modulus));
        }
        const auto pkcs1 = [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1; };
        std::optional<Bytes> out;
        std::chrono::microseconds service_wait{0};
        switch (c.opcode) {
            case kOpPkcsSign:
                service_wait = record("rsa pkcs sign");
                // No digest is set in the context, so OpenSSL pads the input as it stands; any
                // hash identifier must already be part of it.
                out = pkey_op(k->pkey.get(), Op::Sign, input, pkcs1);
                break;
            case kOpPkcsEncrypt:
                record("rsa pkcs encrypt");
                out = pkey_op(k->pkey.get(), Op::Encrypt, input, pkcs1);
                break;
            case kOpPkcsVerify:
            case kOpPkcsVerifyShort:
                record("rsa pkcs verify recover");
                // Recovers the signed content and returns it, which leaves the comparison with the
                // expected digest to the caller.
                out = pkey_op(k->pkey.get(), Op::VerifyRecover, input, pkcs1);
                // A padding that cannot be stripped is bad input data.
                if (!out) return failure(kAsymStatusInvalidInput);
                break;
            // Only the two decrypt opcodes arrive here, since install binds six opcodes to this
            // method and the other four have cases above.
            default:
                record("rsa pkcs decrypt");
                out = pkey_op(k->pkey.get(), Op::Decrypt, input, pkcs1);
                break;
        }
        if (!out) return failure(kAsymStatusInvalidInput);
        return served_after(service_wait, length_prefixed(c, *out));
    }

    // Opcodes 4 and 0x804: raw RSA, OAEP and PSS, told apart by param_b.
    SimReply rsa_mechanism(const AsymCommand& c) {
        // The low two bits select the padding, the top bit the direction and the bits between them
        // the hash. For example 0x800F gives padding 3 (PSS), hash code 0x000F >> 2 = 3 (SHA-256)
        // and the encoding direction, which for PSS means signing.
        const std::uint16_t padding = c.param_b & 3;
        const bool encode = (c.param_b & 0x8000) != 0;
        const EVP_MD* md = md_of_hash_code((c.param_b & 0x7FFF) >> 2);
        Reader in(c.data);
        std::optional<std::uint64_t> salt;
        // The top bit of param_a announces an explicit salt length. It stands before the key
        // handle, so it must be taken first or the handle would be read from the wrong place.
        if (padding == 3 && (c.param_a & 0x8000) != 0) {
            const auto s = in.take(8);
            if (!s) return malformed_request();
            salt = be64(*s, 0);
        }
        const auto head = in.take(8);
        if (!head) return malformed_request();
        const auto k = key(be64(*head, 0), c.session);
        if (!k) return failure(k.error());
        if (!k->pkey || !EVP_PKEY_is_a(k->pkey.get(), "RSA")) return failure(kAsymStatusInvalidInput);
        const bool is_private = k->object.object_class == kClassPrivateKey;

        if (padding == 0) {
            const auto input = in.rest();
            // Without padding, OpenSSL's decrypt is the bare private-key operation and encrypt the
            // public one. The input must be exactly as long as the modulus; other lengths fail and
            // are answered as invalid input.
            const bool private_op = c.opcode == kOpRsaPrivate;
            if (private_op && !is_private) return failure(kAsymStatusKeyNotPermitted);
            record(private_op ? "rsa raw private" : "rsa raw public");
            const auto none = [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1; };
            auto out = pkey_op(k->pkey.get(), private_op ? Op::Decrypt : Op::Encrypt, input, none);
            if (!out) return failure(kAsymStatusInvalidInput);
            return answer(std::move(*out));  // the whole payload, no length prefix
        }
        // Tested only after the raw case, since a raw command may carry hash code 0, which has no
        // digest.
        if (md == nullptr) return failure(kAsymStatusInvalidInput);
        if (padding == 2) {
            const auto input = in.rest();
            if (!encode && !is_private) return failure(kAsymStatusKeyNotPermitted);
            record(encode ? "rsa oaep encrypt" : "rsa oaep decrypt");
            // One digest serves both the label hash and MGF1.
            const auto oaep = [md](EVP_PKEY_CTX* ctx) {
                return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                       EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1;
            };
            auto out = pkey_op(k->pkey.get(), encode ? Op::Encrypt : Op::Decrypt, input, oaep);
            if (!out) return failure(kAsymStatusInvalidInput);
            return length_prefixed(c, *out);
        }
        if (padding == 3) {
            // The salt length is a plain count, never one of OpenSSL's special values: one
            // that leaves no room in the encoded message is refused.
            const std::uint64_t modulus_bits = static_cast<std::uint64_t>(EVP_PKEY_get_bits(k->pkey.get()));
            // The length in bytes of an encoded message of one bit less than the modulus, rounded
            // up: 2048 bits give 2054 / 8 = 256, and 2049 bits also give 256.
            const std::uint64_t em_len = (modulus_bits + 6) / 8;
            const std::uint64_t digest_len = static_cast<std::uint64_t>(EVP_MD_get_size(md));
            // The encoding needs the digest, the salt and two more bytes. A 2048-bit key with
            // SHA-256 leaves 256 - 32 - 2 = 222 bytes for the salt. The comparison comes first
            // because the subtraction is unsigned and would wrap for a small key with a long
            // digest.
            const std::uint64_t salt_room = em_len >= digest_len + 2 ? em_len - digest_len - 2 : 0;
            if (salt && *salt > salt_room) return failure(kAsymStatusInvalidInput);
            // The bound above makes the cast to int lossless and keeps the value from turning
            // negative, where OpenSSL's special values lie. Without an explicit length the salt is
            // as long as the digest.
            const int salt_len = salt ? static_cast<int>(*salt) : RSA_PSS_SALTLEN_DIGEST;
            const auto pss = [md, salt_len](EVP_PKEY_CTX* ctx) {
                return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                       EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 &&
                       EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt_len) == 1;
            };
            if (encode) {
                if (!is_private) return failure(kAsymStatusKeyNotPermitted);
                const auto service_wait = record("rsa pss sign");
                auto out = pkey_op(k->pkey.get(), Op::Sign, in.rest(), pss);
                if (!out) return failure(kAsymStatusInvalidInput);
                return served_after(service_wait, length_prefixed(c, *out));
            }
            record("rsa pss verify");
            // The signature comes before the digest, and the low 15 bits of param_a give its
            // length; the digest is whatever remains.
            const auto sig = in.take(c.param_a & 0x7FFF);
            if (!sig) return malformed_request();
            const auto digest = in.rest();
            // A digest of the wrong length also ends up here, because pkey_op does not tell an
            // error from a mismatch.
            if (!pkey_op(k->pkey.get(), Op::Verify, digest, pss, *sig)) return failure(kAsymStatusSignatureRejected);
            return answer({});
        }
        // Reached with padding value 1, which has no mechanism here.
        return failure(kAsymStatusInvalidInput);
    }

    // The answer of a padded command: the output length, then the output, when the
    // request's answer area holds it; else InvalidLength with the length needed.
    static SimReply length_prefixed(const AsymCommand& c, const Bytes& out) {
        // The 2 counts the length prefix: an output of 256 bytes needs an answer area of at least
        // 258.
        if (c.out_total < 2 + out.size()) return failure(kAsymStatusResultSize, be16_bytes(out.size()));
        Bytes payload = be16_bytes(out.size());
        payload.insert(payload.end(), out.begin(), out.end());
        return answer(std::move(payload));
    }

    // ---------------------------------------------------------------- ECDSA
    SimReply ecdsa_sign(const AsymCommand& c) {
        // Inputs in order: an 8-byte header with the half length L at offset 4 and the digest
        // length D at offset 6, a slot for L, the key handle and the digest. Slots are rounded up
        // to 8, so for P-521 an L of 66 occupies 72 bytes.
        Reader in(c.data);
        const auto head = in.take(8);
        if (!head) return malformed_request();
        const std::size_t l = be16(*head, 4);
        const std::size_t d = be16(*head, 6);
        // Taken only to move past it; its content plays no part in the signature.
        const auto first = in.take(pad8(l));
        const auto handle = in.take(8);
        const auto digest = in.take(pad8(d));
        if (!first || !handle || !digest) return malformed_request();
        const auto k = key(be64(*handle, 0), c.session);
        if (!k) return failure(k.error());
        if (!k->pkey || !EVP_PKEY_is_a(k->pkey.get(), "EC")) return failure(kAsymStatusInvalidInput);
        // Bits rounded up to whole bytes: 521 give 66, so the probe for a P-521 key reports 132.
        const std::size_t prime = static_cast<std::size_t>((EVP_PKEY_get_bits(k->pkey.get()) + 7) / 8);
        const bool permitted = usage_permitted(*k, kUsageSign);
        // Answered before the class check, so a public key can be probed too. The probe is logged
        // even when the usage flag then refuses it.
        if (l == 0) {
            record("ecdsa sign probe");
            if (!permitted) return failure(kAsymStatusKeyNotPermitted);
            return failure(kAsymStatusResultSize, be16_bytes(2 * prime));
        }
        if (k->object.object_class != kClassPrivateKey || !permitted) return failure(kAsymStatusKeyNotPermitted);
        if (l != prime) return failure(kAsymStatusInvalidInput);
        const auto service_wait = record("ecdsa sign");
        // Uses D bytes rather than the padded slot, or the filling zeros would be signed along
        // with the digest.
        const auto der = pkey_op(k->pkey.get(), Op::Sign, digest->first(d), kNoSetup);
        if (!der) return failure(kAsymStatusFunctionFailed);
        // d2i_ECDSA_SIG moves the pointer it is given, so it works on a copy. The signature is
        // taken apart because OpenSSL returns DER while the wire wants two halves of fixed length.
        const unsigned char* q = der->data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der->size()));
        if (sig == nullptr) return failure(kAsymStatusFunctionFailed);
        // Each half in a slot of L rounded up to 8, as the request's outputs describe.
        Bytes payload = be16_bytes(2 * l);
        Bytes r(pad8(l), 0);
        Bytes s(pad8(l), 0);
        // The padded form keeps leading zeros, so a short number still fills L bytes. For P-521 a
        // half is 66 bytes followed by 6 zeros: the prefix says 132 while 144 bytes follow it.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), static_cast<int>(l));
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), static_cast<int>(l));
        // The two get0 calls lend numbers that still belong to the signature, so it can be freed
        // only after both are copied out.
        ECDSA_SIG_free(sig);
        payload.insert(payload.end(), r.begin(), r.end());
        payload.insert(payload.end(), s.begin(), s.end());
        return served_after(service_wait, answer(std::move(payload)));
    }

    SimReply ecdsa_verify(const AsymCommand& c) {
        // The wire bytes 00 20 are read as 0x2000 and swapped back to 32.
        const std::size_t l = swapped(c.param_a);
        Reader in(c.data);
        const auto head = in.take(8);
        if (!head) return malformed_request();
        const std::size_t d = be16(*head, 6);
        // The second half of the signature comes first on the wire, then the first half.
        // Exchanging these two takes would still parse but reject valid signatures.
        const auto s = in.take(pad8(l));
        const auto r = in.take(pad8(l));
        const auto handle = in.take(8);
        const auto digest = in.take(pad8(d));
        if (!s || !r || !handle || !digest) return malformed_request();
        const auto k = key(be64(*handle, 0), c.session);
        if (!k) return failure(k.error());
        if (!k->pkey || !EVP_PKEY_is_a(k->pkey.get(), "EC")) return failure(kAsymStatusInvalidInput);
        const bool permitted = usage_permitted(*k, kUsageVerify);
        std::optional<std::uint32_t> refusal;
        {
            // The scope ends the lock before record is called, which takes the same mutex and
            // would otherwise block.
            std::lock_guard lock(mutex);
            refusal = l == 0 ? ecdsa_verify_probe_refusal : ecdsa_verify_refusal;
        }
        // Without a signature the command asks whether the key could verify. The positive answer
        // is also a status, kAsymStatusKeyUsable, not an ok reply. A refusal set by a test goes
        // before the usage flag here, whereas in a real verification the flag goes first.
        if (l == 0) {
            record("ecdsa verify probe");
            if (refusal) return failure(*refusal);
            if (!permitted) return failure(kAsymStatusKeyNotPermitted);
            return failure(kAsymStatusKeyUsable);
        }
        if (!permitted) return failure(kAsymStatusKeyNotPermitted);
        record("ecdsa verify");
        // Comes after the log entry, so a test can see that the command arrived although it was
        // refused.
        if (refusal) return failure(*refusal);
        ECDSA_SIG* sig = ECDSA_SIG_new();
        // The signature takes ownership of both numbers, so freeing it frees them as well.
        ECDSA_SIG_set0(sig, BN_bin2bn(r->data(), static_cast<int>(l), nullptr),
                       BN_bin2bn(s->data(), static_cast<int>(l), nullptr));
        unsigned char* der = nullptr;
        // With a null pointer passed in, OpenSSL allocates the DER buffer itself, which is why it
        // is released with OPENSSL_free after the check.
        const int der_len = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);
        const bool ok = der_len > 0 && pkey_op(k->pkey.get(), Op::Verify, digest->first(d), kNoSetup,
                                               std::span<const std::uint8_t>(der, static_cast<std::size_t>(der_len)));
        OPENSSL_free(der);
        return ok ? answer({}) : failure(kAsymStatusSignatureRejected);
    }

    // ---------------------------------------------------------------- EdDSA
    struct EddsaRequest {
        std::size_t prefix = 0;  // P: 34 + context length, or 0
        // The flag byte of the dom2 prefix; 1 marks the prehashed variant.
        std::uint8_t prehash = 0;
        std::size_t context_length = 0;
        Bytes data;
    };

    // The dom2 prefix (when announced) and the data after it.
    static bool read_eddsa_tail(Reader& in, std::size_t prefix, std::size_t data_length, EddsaRequest& out) {
        // Moves the reader past the prefix and fills the request; after false the request may be
        // half filled and must be dropped. Only whether the announced prefix length is zero
        // matters here, as the bytes to skip follow from the context length.
        out.prefix = prefix;
        if (prefix != 0) {
            const auto text = in.take(kDom2Text);
            const auto flag = in.take(1);
            const auto ctx_len = in.take(1);
            if (!text || !flag || !ctx_len) return false;
            out.prehash = (*flag)[0];
            out.context_length = (*ctx_len)[0];
            // Fills flag, length byte and context up to a multiple of 8; the 32 bytes of text
            // before them are one already. An empty context needs 6 bytes of filling, one of 5
            // bytes needs 1 and one of 6 bytes none.
            const std::size_t pad = (8 - (out.context_length + 2) % 8) % 8;
            if (!in.take(out.context_length + pad)) return false;
        }
        const auto data = in.take(data_length);
        if (!data) return false;
        out.data.assign(data->begin(), data->end());
        return true;
    }

    // Ed25519ph takes the 64-byte SHA-512 of the message and no context here.
    static bool is_prehash_input(const EddsaRequest& r) {
        // The length test matters because the helper expects the finished digest, not the message.
        return r.prehash == 1 && r.context_length == 0 && r.data.size() == SHA512_DIGEST_LENGTH;
    }
    static Bytes raw_key(EVP_PKEY* key, bool secret) {
        // Ed25519 keys are 32 bytes in raw form, private and public alike. An empty result means
        // that OpenSSL could not export the half asked for.
        Bytes out(32);
        std::size_t len = out.size();
        const int ok = secret ? EVP_PKEY_get_raw_private_key(key, out.data(), &len)
                              : EVP_PKEY_get_raw_public_key(key, out.data(), &len);
        if (ok != 1) return {};
        out.resize(len);
        return out;
    }

    SimReply eddsa_sign(const AsymCommand& c) {
        const std::size_t l = swapped(c.param_a);
        Reader in(c.data);
        const auto head = in.take(8);
        const auto handle = in.take(8);
        // A fixed stretch between handle and prefix that is skipped without a look at its content.
        const auto zeros = in.take(120);
        if (!head || !handle || !zeros) return malformed_request();
        EddsaRequest req;
        if (!read_eddsa_tail(in, be16(*head, 4), be16(*head, 6), req)) return malformed_request();
        const auto k = key(be64(*handle, 0), c.session);
        if (!k) return failure(k.error());
        if (!k->pkey || !EVP_PKEY_is_a(k->pkey.get(), "ED25519")) return failure(kAsymStatusInvalidInput);
        // Comes before the class check, so a public key gets the length too: 2 * 32 = 64.
        if (l == 0) {
            record("eddsa sign probe");
            return failure(kAsymStatusResultSize, be16_bytes(2 * kEd25519Half));
        }
        if (k->object.object_class != kClassPrivateKey) return failure(kAsymStatusKeyNotPermitted);
        Bytes sig;
        if (req.prefix == 0) {
            record("eddsa sign");
            std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
            // Ed25519 signs the whole message in one call and takes no separate digest, hence the
            // null digest in the init call and EVP_DigestSign instead of an update and final pair.
            std::size_t len = 64;
            sig.resize(len);
            if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k->pkey.get()) != 1 ||
                EVP_DigestSign(md.get(), sig.data(), &len, req.data.data(), req.data.size()) != 1)
                return failure(kAsymStatusFunctionFailed);
        } else {
            // OpenSSL 3.0 has no Ed25519ph: the node helper signs.
            record("eddsa prehash sign");
            if (!is_prehash_input(req)) return failure(kAsymStatusResultSize);
            auto made = noble::ed25519ph_sign(raw_key(k->pkey.get(), true), req.data);
            if (!made) return failure(kAsymStatusFunctionFailed);
            sig = std::move(*made);
        }
        // The announced length comes from the request's L; with 32 it is 64, the size of an
        // Ed25519 signature.
        Bytes payload = be16_bytes(2 * l);
        payload.insert(payload.end(), sig.begin(), sig.end());
        return answer(std::move(payload));
    }

    SimReply eddsa_verify(const AsymCommand& c) {
        const std::size_t l = c.param_a >> 8;  // wire bytes 02, L
        Reader in(c.data);
        const auto head = in.take(8);
        // Both halves are taken as one piece, which for L = 32 is the 64-byte signature without
        // filling. In a probe L is 0 and the piece is empty.
        const auto sig = in.take(2 * pad8(l));
        const auto handle = in.take(8);
        if (!head || !sig || !handle) return malformed_request();
        EddsaRequest req;
        if (!read_eddsa_tail(in, be16(*head, 4), be16(*head, 6), req)) return malformed_request();
        const auto k = key(be64(*handle, 0), c.session);
        if (!k) return failure(k.error());
        if (!k->pkey || !EVP_PKEY_is_a(k->pkey.get(), "ED25519")) return failure(kAsymStatusInvalidInput);
        if (l == 0) {
            record("eddsa verify probe");
            return failure(kAsymStatusKeyUsable);
        }
        if (req.prefix != 0) {
            record("eddsa prehash verify");
            if (!is_prehash_input(req)) return failure(kAsymStatusResultSize);
            const Bytes signature(sig->begin(), sig->begin() + static_cast<std::ptrdiff_t>(2 * l));
            const auto valid = noble::ed25519ph_verify(raw_key(k->pkey.get(), false), req.data, signature);
            // Two levels: an empty result means the helper itself failed, while the value inside
            // tells whether the signature holds. Testing only the first would accept wrong
            // signatures.
            if (!valid) return failure(kAsymStatusFunctionFailed);
            return *valid ? answer({}) : failure(kAsymStatusSignatureRejected);
        }
        record("eddsa verify");
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        const bool ok = EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, k->pkey.get()) == 1 &&
                        EVP_DigestVerify(md.get(), sig->data(), sig->size(), req.data.data(), req.data.size()) == 1;
        return ok ? answer({}) : failure(kAsymStatusSignatureRejected);
    }

    // ---------------------------------------------------------------- EC point multiplication
    SimReply point_mult(const AsymCommand& c) {
        if (c.opcode == kOpPointMult258) return failure(kAsymStatusInvalidInput);  // no Ed25519 points here
        // The curve type is split over both parameters: param_a = 2 with param_b = 0x4000 gives 2
        // | (2 << 4) = 34, which is secp256k1.
        const std::uint32_t type = (c.param_a & 0xF) | ((c.param_b >> 13) << 4);
        const auto curve = curve_of_type(type);
        if (!curve || (c.param_a & 0x40) != 0) return failure(kAsymStatusInvalidInput);
        const std::size_t slot = pad8(curve->size);
        Reader in(c.data);
        // Inputs in order: point x, point y, key handle and the curve's prime. Coordinates stand
        // at the front of slots rounded up to 8, so a P-521 coordinate has 66 bytes of value and 6
        // of filling.
        const auto x = in.take(slot);
        const auto y = in.take(slot);
        const auto handle = in.take(8);
        const auto a = in.take(slot);
        if (!x || !y || !handle || !a) return malformed_request();
        const auto k = key(be64(*handle, 0), c.session);
        if (!k) return failure(k.error());
        // The key must lie on the curve the request names; otherwise its private number would be
        // applied to a point of another group.
        if (!k->pkey || !EVP_PKEY_is_a(k->pkey.get(), "EC") || curve_nid_of(k->pkey.get()) != curve->nid)
            return failure(kAsymStatusInvalidInput);
        if (k->object.object_class != kClassPrivateKey) return failure(kAsymStatusKeyNotPermitted);
        if (!is_curve_prime(curve->nid, a->first(curve->size))) return failure(kAsymStatusInvalidInput);
        record("ec point multiplication");

        // Must start as null, so that EVP_PKEY_get_bn_param allocates the number; it then belongs
        // to this method.
        BIGNUM* priv = nullptr;
        EC_GROUP* group = EC_GROUP_new_by_curve_name(curve->nid);
        EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
        EC_POINT* result = group ? EC_POINT_new(group) : nullptr;
        BIGNUM* bx = BN_bin2bn(x->data(), static_cast<int>(curve->size), nullptr);
        BIGNUM* by = BN_bin2bn(y->data(), static_cast<int>(curve->size), nullptr);
        BIGNUM* rx = BN_new();
        BIGNUM* ry = BN_new();
        Bytes payload(2 * slot, 0);
        // Evaluated from left to right and stopped at the first failure, so later calls see only
        // valid pointers. OpenSSL refuses coordinates that are not on the curve, and a result at
        // infinity has no affine coordinates; both end as invalid input.
        const bool ok = point && result && bx && by && rx && ry &&
                        EVP_PKEY_get_bn_param(k->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 &&
                        EC_POINT_set_affine_coordinates(group, point, bx, by, nullptr) == 1 &&
                        EC_POINT_mul(group, result, nullptr, point, priv, nullptr) == 1 &&
                        EC_POINT_get_affine_coordinates(group, result, rx, ry, nullptr) == 1 &&
                        BN_bn2binpad(rx, payload.data(), static_cast<int>(curve->size)) > 0 &&
                        BN_bn2binpad(ry, payload.data() + slot, static_cast<int>(curve->size)) > 0;
        // Wiped as well as freed, since it is the private scalar. The cleanup accepts null, so it
        // runs the same way after success and failure.
        BN_clear_free(priv);
        BN_free(bx);
        BN_free(by);
        BN_free(rx);
        BN_free(ry);
        EC_POINT_free(point);
        EC_POINT_free(result);
        EC_GROUP_free(group);
        return ok ? answer(std::move(payload)) : failure(kAsymStatusInvalidInput);
    }

    // ---------------------------------------------------------------- ML-DSA
    // The parameter set of a generated key, from its key bytes' length.
    static std::optional<std::pair<int, std::size_t>> mldsa_set_of(std::size_t key_length, bool secret) {
        // (parameter set, signature length) by public or secret key length.
        if (key_length == (secret ? 2560u : 1312u)) return std::pair{44, std::size_t{2420}};
        if (key_length == (secret ? 4032u : 1952u)) return std::pair{65, std::size_t{3309}};
        if (key_length == (secret ? 4896u : 2592u)) return std::pair{87, std::size_t{4627}};
        // A length outside the table, such as that of empty key bytes, has no parameter set, and
        // the callers answer FunctionFailed.
        return std::nullopt;
    }

    // A key made by the node helper: signed and verified by it. Interfaces 0 (external
    // pure, the message) and 3 (external mu, 64 bytes); no context.
    SimReply mldsa_computed(const AsymCommand& c, const SimObject& object, Reader& in, std::uint32_t code,
                            std::uint32_t data_length, std::uint32_t third, std::uint32_t fourth, std::uint8_t mode) {
        // The third and fourth lengths change meaning with the opcode: for signing, third is the
        // context length; for verifying, third is the signature length and fourth the context
        // length.
        const bool is_private = object.object_class == kClassPrivateKey;
        if (c.opcode == kOpMldsaSign) {
            if (!is_private) return failure(kAsymStatusKeyNotPermitted);
            const auto secret = store.mldsa_key_bytes(object.handle);
            const auto set = secret ? mldsa_set_of(secret->size(), true) : std::nullopt;
            if (!set) return failure(kAsymStatusFunctionFailed);
            const auto context = in.take(third);
            const auto data = in.take(data_length);
            if (!context || !data) return malformed_request();
            Bytes record_bytes(kMldsaRecord, 0);
            for (std::size_t i = 0; i < 4; ++i) record_bytes[40 + i] = static_cast<std::uint8_t>(set->second >> (8 * i));
            // The record with the length is returned along with the refusal. For parameter set 44
            // the area must hold 48 + 2420 = 2468 bytes; the length 2420 is written as 74 09 00
            // 00.
            if (c.out_total < kMldsaRecord + set->second) {
                record("mldsa sign probe");
                return failure(kAsymStatusResultSize, record_bytes);
            }
            record("mldsa sign");
            // Checked only after the probe, so a length query gets its answer even with a mode or
            // context that a real signature would refuse.
            if (third != 0 || (mode != 0 && mode != 3) || (mode == 3 && data->size() != 64))
                return failure(kAsymStatusInvalidInput);
            auto signature = noble::mldsa_sign(set->first, *secret, Bytes(data->begin(), data->end()), mode == 3);
            if (!signature) return failure(kAsymStatusFunctionFailed);
            // The length in the record is rewritten too, so the answer stays consistent in itself:
            // for set 44 both the signature and its announced length become 2419.
            if (shortens_mldsa()) {
                signature->pop_back();
                for (std::size_t i = 0; i < 4; ++i)
                    record_bytes[40 + i] = static_cast<std::uint8_t>(signature->size() >> (8 * i));
            }
            record_bytes.insert(record_bytes.end(), signature->begin(), signature->end());
            return answer(std::move(record_bytes));
        }
        // Answered before further inputs are read, so the lengths in the block are not checked
        // against the data for a probe.
        if (code == 2 || code == 4) {
            record("mldsa verify probe");
            return failure(kAsymStatusKeyUsable);
        }
        const auto context = in.take(fourth);
        const auto sig = in.take(third);
        const auto data = in.take(data_length);
        if (!context || !sig || !data) return malformed_request();
        record("mldsa verify");
        // The private half verifies with its pair's public key.
        const auto pub = store.mldsa_key_bytes(is_private ? object.pair_handle : object.handle);
        // The set follows from the public key's length here, unlike in signing, where the secret
        // key's length decides.
        const auto set = pub ? mldsa_set_of(pub->size(), false) : std::nullopt;
        if (!set) return failure(kAsymStatusFunctionFailed);
        if (fourth != 0 || (mode != 0 && mode != 3) || (mode == 3 && data->size() != 64))
            return failure(kAsymStatusInvalidInput);
        const auto valid = noble::mldsa_verify(set->first, *pub, Bytes(data->begin(), data->end()),
                                               Bytes(sig->begin(), sig->end()), mode == 3);
        if (!valid) return failure(kAsymStatusFunctionFailed);
        return *valid ? answer({}) : failure(kAsymStatusSignatureRejected);
    }

    // The known-answer key (add_mldsa44_known_answer_key) answers only its vector.
    SimReply mldsa(const AsymCommand& c) {
        Reader in(c.data);
        const auto block = in.take(kMldsaBlock);
        if (!block) return malformed_request();
        // Block fields are little-endian, unlike the big-endian handles of the other commands in
        // this class.
        const std::uint64_t handle = le64(*block, 0x28);
        const std::uint32_t code = le32(*block, 0x30);
        const std::uint32_t data_length = le32(*block, 0x34);
        const std::uint32_t third = le32(*block, 0x38);
        const std::uint32_t fourth = le32(*block, 0x3C);
        const std::uint8_t mode = (*block)[0x44];
        const auto object = store.object(handle);
        if (!object) return failure(kAsymStatusInvalidHandle);
        // Keys of this type have real key bytes in the store. Another key must be listed as a
        // known-answer key, or the command is refused below.
        if (object->key_type == kKeyTypeMlDsa) return mldsa_computed(c, *object, in, code, data_length, third, fourth, mode);
        if (!is_mldsa_key(handle)) return failure(kAsymStatusInvalidInput);
        const Bytes signature = hex_bytes(known_answers::kMldsa44Signature);
        const Bytes message = text_bytes(known_answers::kMldsa44Message);

        if (c.opcode == kOpMldsaSign) {
            const auto context = in.take(third);
            const auto data = in.take(data_length);
            if (!context || !data) return malformed_request();
            Bytes record_bytes(kMldsaRecord, 0);
            for (std::size_t i = 0; i < 4; ++i)
                record_bytes[40 + i] = static_cast<std::uint8_t>(signature.size() >> (8 * i));
            if (c.out_total < kMldsaRecord + signature.size()) {
                record("mldsa sign probe");
                return failure(kAsymStatusResultSize, record_bytes);
            }
            record("mldsa sign");
            // A fixed signature fits only one message, so other input cannot be signed and is
            // answered as a failed function.
            if (mode != 0 || third != 0 || Bytes(data->begin(), data->end()) != message)
                return failure(kAsymStatusFunctionFailed);
            record_bytes.insert(record_bytes.end(), signature.begin(), signature.end());
            return answer(std::move(record_bytes));
        }
        // Verify: operation code 2 or 4 is the verify-init probe.
        if (code == 2 || code == 4) {
            record("mldsa verify probe");
            return failure(kAsymStatusKeyUsable);
        }
        const auto context = in.take(fourth);
        const auto sig = in.take(third);
        const auto data = in.take(data_length);
        if (!context || !sig || !data) return malformed_request();
        record("mldsa verify");
        // Nothing is computed: message and signature are compared byte by byte with the stored
        // vector.
        const bool ok = mode == 0 && fourth == 0 && Bytes(data->begin(), data->end()) == message &&
                        Bytes(sig->begin(), sig->end()) == signature;
        return ok ? answer({}) : failure(kAsymStatusSignatureRejected);
    }
};

// The state keeps a reference to the store, which must therefore outlive it.
AsymHandlers::AsymHandlers(ObjectStore& store) : state_(std::make_shared<State>(store)) {}
// Releases the state. Handlers still installed in a simulator then find their weak pointer empty
// and decline the request.
AsymHandlers::~AsymHandlers() = default;

std::uint64_t AsymHandlers::add_mldsa44_known_answer_key(std::uint64_t handle) {
    SimObject object;
    object.handle = handle;
    object.object_class = kClassPrivateKey;
    object.key_type = kKeyTypeMldsa44;
    object.attributes[attr::kClass] = std::uint64_t{kClassPrivateKey};
    object.attributes[attr::kKeyType] = std::uint64_t{kKeyTypeMldsa44};
    // Stored without an OpenSSL key, so handlers that need one refuse this handle. The store's
    // returned handle is the one that gets registered and must be used from then on.
    const std::uint64_t made = state_->store.restore(std::move(object), nullptr, {});
    std::lock_guard lock(state_->mutex);
    state_->mldsa_keys[made] = true;
    return made;
}

std::size_t AsymHandlers::malformed_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->malformed;
}

// Returns a copy made under the lock, so the caller can go through it while handlers keep adding
// entries.
std::vector<std::string> AsymHandlers::operations() const {
    std::lock_guard lock(state_->mutex);
    return state_->operations;
}

std::size_t AsymHandlers::sign_commands() const {
    std::lock_guard lock(state_->mutex);
    return state_->signs;
}

// Applies to signatures recorded from now on; answers already given their delay keep it. An empty
// value ends the queueing.
void AsymHandlers::serve_signs_one_at_a_time(std::optional<std::chrono::microseconds> service_time) {
    std::lock_guard lock(state_->mutex);
    state_->sign_service_time = service_time;
}

// The refusal replaces only the signature check: layout, key and usage flag are examined before
// it. An empty value restores normal checking.
void AsymHandlers::refuse_ecdsa_verify(std::optional<std::uint32_t> status) {
    std::lock_guard lock(state_->mutex);
    state_->ecdsa_verify_refusal = status;
}

void AsymHandlers::refuse_ecdsa_verify_probe(std::optional<std::uint32_t> status) {
    std::lock_guard lock(state_->mutex);
    state_->ecdsa_verify_probe_refusal = status;
}

void AsymHandlers::check_key_owners(std::function<std::optional<std::uint16_t>(std::uint32_t session)> user_of_session) {
    state_->user_of_session = std::move(user_of_session);
}

// Affects only keys the helper signs with; the known-answer key keeps returning its full vector.
void AsymHandlers::shorten_mldsa_signatures(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->short_mldsa_signatures = on;
}

void AsymHandlers::install(HsmSimulator& hsm) {
    using Method = SimReply (State::*)(const AsymCommand&);
    // Turns a State method into a handler. The weak pointer keeps an installed handler from
    // prolonging the state's life, while the pointer locked for a call keeps the state alive until
    // that call returns.
    auto bind = [this](Method method) -> Handler {
        std::weak_ptr<State> weak = state_;
        return [weak, method](const SimRequest& r) -> std::optional<SimReply> {
            auto state = weak.lock();
            if (!state) return std::nullopt;
            auto command = read_asym_command(r);
            // The only place where an unreadable outer layout is counted; the methods themselves
            // count inputs that are too short.
            if (!command) return state->malformed_request();
            return ((*state).*method)(*command);
        };
    };
    for (std::uint16_t op : {kOpPkcsSign, kOpPkcsEncrypt, kOpPkcsVerify, kOpPkcsVerifyShort, kOpPkcsDecrypt,
                             kOpPkcsDecryptShort})
        hsm.on(kMsgCrypto, op, bind(&State::rsa_pkcs));
    hsm.on(kMsgCrypto, kOpRsaPublic, bind(&State::rsa_mechanism));
    hsm.on(kMsgCrypto, kOpRsaPrivate, bind(&State::rsa_mechanism));
    hsm.on(kMsgCrypto, kOpEcdsaSign, bind(&State::ecdsa_sign));
    hsm.on(kMsgCrypto, kOpEcdsaVerify, bind(&State::ecdsa_verify));
    hsm.on(kMsgCrypto, kOpEddsaSign, bind(&State::eddsa_sign));
    hsm.on(kMsgCrypto, kOpEddsaVerify, bind(&State::eddsa_verify));
    hsm.on(kMsgCrypto, kOpPointMult, bind(&State::point_mult));
    hsm.on(kMsgCrypto, kOpPointMult258, bind(&State::point_mult));
    // ML-DSA commands arrive under a message class of their own, so opcodes 3 and 4 must be
    // registered there to be found.
    hsm.on(kMsgMldsa, kOpMldsaSign, bind(&State::mldsa));
    hsm.on(kMsgMldsa, kOpMldsaVerify, bind(&State::mldsa));
}

}  // namespace velmora::sim
