/*
 * Answers the set-up, login, user, quorum, policy, trust anchor and JSON extension requests of a
 * simulated HSM from one in-memory state. Plain and end-to-end library commands are first brought
 * into one common form, so the same method serves both, while set-up and JSON messages are handed
 * over raw. Set-up delivers 64 bytes of server details, and bytes 24 to 55 of them later decrypt
 * the passwords of login, user creation and password change. A login ties a session to a user
 * name, and the commands that need an officer look the session up again. The state's methods don't
 * lock, so whoever calls them, handler or test accessor, must hold its mutex.
 */
#include "sim/handlers_mgmt.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "sim/handlers_cert_store.hpp"
#include "sim/e2e_server.hpp"
#include "sim/handler_wire.hpp"

namespace velmora::sim {

namespace {

using handler_wire::kMsgLibrary;
using handler_wire::kE2eRecord;
using handler_wire::kFixedPart;
using handler_wire::kDescriptor;
using handler_wire::kOk;
using handler_wire::kInvalidInput;
using handler_wire::kResultSize;
using handler_wire::be16;
using handler_wire::be64;
using handler_wire::le16;
using handler_wire::add16;
using handler_wire::add32;
using handler_wire::add64;
using handler_wire::answer;
using handler_wire::failure;
using handler_wire::random_bytes;

// ---------------------------------------------------------------- wire constants
constexpr std::uint8_t kMsgAnchor = 0x58;   // class 9
// The types down to kMsgClusterInfo are registered for the whole message type, whereas the JSON
// extension is registered by type and opcode.
constexpr std::uint8_t kMsgServerVersion = 10;
constexpr std::uint8_t kMsgServerInfo = 0xF4;
constexpr std::uint8_t kMsgCryptoServerInfo = 0xF5;
constexpr std::uint8_t kMsgVersionReport = 0xAA;
constexpr std::uint8_t kMsgClusterInfo = 0x21;
constexpr std::uint8_t kMsgJsonExtension = 0xAB;
constexpr std::uint16_t kJsonExtensionOpcode = 1;

// Most of these are sent as the reply's status. kInvalidPartition goes into the first word of an
// otherwise successful answer, and approve_token lists the quorum codes one per approval.
constexpr std::uint32_t kUserNotLoggedIn = 160;
constexpr std::uint32_t kOfficerNotLoggedIn = 161;
constexpr std::uint32_t kAnotherUserLoggedIn = 158;
constexpr std::uint32_t kLoginFailure = 163;
constexpr std::uint32_t kUserExists = 166;
constexpr std::uint32_t kInvalidPolicy = 178;
constexpr std::uint32_t kInvalidPolicyValue = 180;
constexpr std::uint32_t kInvalidPartition = 197;
constexpr std::uint32_t kUserDoesNotExist = 206;
constexpr std::uint32_t kInvalidMValue = 209;
constexpr std::uint32_t kInvalidService = 210;
constexpr std::uint32_t kInvalidQuorumUser = 211;
constexpr std::uint32_t kDuplicateQuorumUser = 212;
constexpr std::uint32_t kQuorumAuthFailed = 213;
constexpr std::uint32_t kAnchorNotInstalled = 248;
constexpr std::uint32_t kAnchorInstalled = 249;

// The one type officer() accepts; a pre-officer (6) doesn't pass that test.
constexpr std::uint32_t kTypeOfficer = 2;
// Bit 30 of the login flags: a second-factor signature follows directly after the password block.
// modify_user tests the same bit to find a key block.
constexpr std::uint32_t kLoginFlagExtraBlock = 0x40000000;
// The length of a signature by a 2048-bit RSA key.
constexpr std::size_t kMfaSignatureSize = 256;
// login looks this type up as type 1, so a user stored with type 1 may log in under 1 or 4.
constexpr std::uint32_t kTypeTwoFactorUser = 4;
constexpr std::uint32_t kTypePreOfficer = 6;
// Fixed width of a name on the wire. Login records and written fields both need a closing NUL in
// it, which leaves at most 31 characters.
constexpr std::size_t kNameField = 32;
// The length token_bytes produces: id 2, service 2, node 4, handle 8, secret 16, user name 32,
// timeout 8 and zeros 8.
constexpr std::size_t kTokenSize = 80;
// One approval: user type 1, name 32, RSA signature 256.
constexpr std::size_t kApprovalSize = 289;
// Modulus and exponent, 256 bytes each; key_block_parts takes it apart.
constexpr std::size_t kKeyBlock = 512;
// Service numbers run from 0 to 12 and index m_values directly, so each command checks the number
// against this before using it.
constexpr std::size_t kServices = 13;
// admits_client_certificate lets every client in until this policy is on; it starts off.
constexpr std::uint32_t kPolicyEnforceMtls = 522;
constexpr std::string_view kPartition = "PARTITION_1";

// Reads without a bounds check, so the caller must have made sure that off + 4 bytes exist. The
// bytes 00 00 01 02 give 258.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t off) {
    return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
           b[off + 3];
}
// Appends exactly `width` bytes and keeps the last one zero. A 40-character name in a 32-byte
// field is cut to 31 characters and a NUL.
void add_text(Bytes& out, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(i < text.size() && i + 1 < width ? static_cast<std::uint8_t>(text[i]) : 0);
}
// Overwrites four bytes in place, most significant first; the buffer must already reach off + 4.
void put32(Bytes& out, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Writes neither a terminator nor padding. It relies on a buffer that was zero-filled beforehand
// and is long enough for the text.
void put_text(Bytes& out, std::size_t off, std::string_view text) {
    std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
}
// A text field: the bytes before the first NUL within `width`.
std::string text_at(std::span<const std::uint8_t> b, std::size_t off, std::size_t width) {
    // The whole field must lie inside `b`. A field with no NUL comes back at full width, which
    // login_record uses to refuse unterminated names.
    const auto field = b.subspan(off, width);
    const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), nul);
}

// The 16-byte response header: response code, flags, total size, buffer size.
Bytes management_response_header(std::uint32_t code, std::uint32_t total = 0) {
    // Only the code and the total vary. The total, at bytes 8 to 11, also carries the M value in
    // get_m_value's answer.
    Bytes out;
    add32(out, code);
    add32(out, 0);
    add32(out, total);
    add32(out, 0);
    return out;
}

// A command as the request layouts give it: from the assembler's payload of a plain
// request, or from the inner command of an end-to-end record.
struct MgmtCommand {
    std::uint64_t connection = 0;
    std::uint16_t opcode = 0;
    std::uint32_t session = 0;
    std::uint16_t cls = 0;
    std::uint16_t param_a = 0;
    // Must be 128 for the trust anchor commands and equal to out_total for random bytes.
    std::uint16_t param_b = 0;
    // For a plain request this is checked against the size of `data`; for an end-to-end record it
    // is copied as it came.
    std::uint16_t in_total = 0;
    // The room the client offers: it limits the token list and sets how many random bytes are
    // made.
    std::uint16_t out_total = 0;
    Bytes data;  // the inputs' bytes, in order
};

// Gives nothing when the layout doesn't add up, and library_handler then counts the request as
// malformed. What the data mean is left to each command's method.
std::optional<MgmtCommand> read_mgmt_command(const SimRequest& r) {
    const auto p = r.payload();
    MgmtCommand c;
    c.connection = r.connection;
    if (r.header.e2e_msg == kE2eRecord) {
        // An end-to-end record takes all its fields from the inner command, so without one there
        // is nothing to build from.
        if (!r.command) return std::nullopt;
        const InnerCommand& inner = *r.command;
        c.opcode = inner.opcode;
        c.session = inner.session;
        c.cls = inner.cls;
        c.param_a = inner.param_a;
        c.param_b = inner.param_b;
        c.in_total = inner.in_total;
        c.out_total = inner.out_total;
        c.data = inner.data;
        return c;
    }
    // Must precede the reads of p[1] and p[2], the numbers of input and output descriptors.
    if (p.size() < kFixedPart) return std::nullopt;
    const std::size_t ins = p[1];
    const std::size_t outs = p[2];
    // Outputs have descriptors too but no bytes in the request, so they move the start of the data
    // without adding to the expected length.
    const std::size_t data_start = kFixedPart + kDescriptor * (ins + outs);
    if (p.size() < data_start) return std::nullopt;
    std::size_t input_bytes = 0;
    for (std::size_t i = 0; i < ins; ++i) {
        if (p[kFixedPart + kDescriptor * i] != 0) return std::nullopt;  // inputs come first
        input_bytes += le16(p, kFixedPart + kDescriptor * i + 4);
    }
    // The payload must end exactly where the last input ends. Two inputs of 16 and 8 bytes need 24
    // bytes after the descriptors; one more or one fewer is refused.
    if (p.size() != data_start + input_bytes) return std::nullopt;
    c.opcode = r.header.opcode;
    c.session = r.header.session_handle;
    c.param_a = le16(p, 4);
    c.param_b = le16(p, 6);
    c.in_total = le16(p, 8);
    c.out_total = le16(p, 10);
    c.cls = le16(p, 12);
    c.data.assign(p.begin() + static_cast<std::ptrdiff_t>(data_start), p.end());
    // The 16-bit total in the fixed part must agree with the descriptors' sum, so inputs that add
    // up to more than 65535 bytes are refused here.
    if (c.in_total != c.data.size()) return std::nullopt;
    return c;
}

// RSA PKCS#1 v1.5 with SHA-256 over `message`, with the key given by modulus and exponent.
bool rsa_verify(const Bytes& modulus, const Bytes& exponent, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> signature) {
    // Builds a public key from the two raw numbers through OpenSSL's parameter builder. All
    // pointers are declared null before the chain of calls, because any link of it may be the last
    // one reached.
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_PKEY* pkey = nullptr;
    EVP_MD_CTX* md = nullptr;
    bool ok = false;
    // Each call depends on the one before, and the && chain stops at the first failure with `ok`
    // still false.
    if (n != nullptr && e != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
        (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
        EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1 && (md = EVP_MD_CTX_new()) != nullptr &&
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1) {
        // EVP_DigestVerify hashes the message itself. It returns 0 or a negative number for a bad
        // signature or an error, so only 1 counts as valid.
        ok = EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
    }
    // Every path ends here. OpenSSL's free functions accept null, so pointers the chain didn't
    // reach need no test.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    return ok;
}

// The DER SubjectPublicKeyInfo of the RSA key (modulus, exponent); empty when OpenSSL
// cannot make one.
Bytes rsa_public_der(const Bytes& modulus, const Bytes& exponent) {
    // Takes the same steps as rsa_verify to build the key, then encodes it. Users keep their
    // second-factor key in this form because mfa_signature_ok parses it with d2i_PUBKEY.
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_PKEY* pkey = nullptr;
    Bytes out;
    if (n != nullptr && e != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
        (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
        EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        // The first call only measures. The second writes and moves its pointer past the end,
        // which is why it is given the copy `p`.
        const int len = i2d_PUBKEY(pkey, nullptr);
        if (len > 0) {
            out.resize(static_cast<std::size_t>(len));
            unsigned char* p = out.data();
            i2d_PUBKEY(pkey, &p);
        }
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    return out;
}

// The 512-byte key block: the modulus, then the exponent right-aligned; the exponent
// without its leading zeros.
std::pair<Bytes, Bytes> key_block_parts(std::span<const std::uint8_t> block) {
    // The block must hold at least 512 bytes. The modulus keeps any leading zeros.
    Bytes modulus(block.begin(), block.begin() + 256);
    Bytes exponent(block.begin() + 256, block.begin() + 512);
    // An exponent of 65537 arrives as 253 zero bytes and 01 00 01, and three bytes remain. An
    // exponent of zeros alone becomes empty.
    exponent.erase(exponent.begin(), std::find_if(exponent.begin(), exponent.end(), [](auto b) { return b != 0; }));
    return {std::move(modulus), std::move(exponent)};
}

// Server information: the partition name in bytes 0-15, the node id (little-endian) in
// 16-19 and zone 0 in 20-23, so a connect records this node's own identifiers; random
// bytes after them.
Bytes random_details(std::uint32_t node_id) {
    // The random tail is used later: bytes 24 to 55 are the AES key for password blocks, and the
    // last 8 bytes pair a second connection with the first.
    Bytes out = random_bytes(64);
    // Clearing first pads the 11-letter partition name with zeros and leaves the zone at 0.
    std::fill_n(out.begin(), 24, std::uint8_t{0});
    std::copy(kPartition.begin(), kPartition.end(), out.begin());
    // Least significant byte first: node 0x0102 is stored as 02 01 00 00.
    for (std::size_t i = 0; i < 4; ++i) out[16 + i] = static_cast<std::uint8_t>(node_id >> (8 * i));
    return out;
}

// The password inside a login's block (IV, then the AES-256-CBC ciphertext under `key`),
// or nothing when the block is not one bound to `session` and `init_value` with 1 to 16
// bytes of padding.
std::optional<Bytes> open_password_block(std::span<const std::uint8_t> block, std::span<const std::uint8_t> key,
                                         std::uint32_t session, std::uint32_t init_value) {
    // The plaintext is the password, the session (4 bytes), the start value (4 bytes) and the
    // padding. An 8-byte password makes 16 bytes, gets a full block of padding and fills 32, so
    // the whole block with its IV is 48 bytes.
    constexpr std::size_t kIv = 16;
    // There must be an IV and at least one cipher block, in whole blocks, and the key must suit
    // AES-256. The subtraction on the next line depends on the minimum.
    if (block.size() < 2 * kIv || block.size() % kIv != 0 || key.size() != 32) return std::nullopt;
    Bytes plain(block.size() - kIv);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    // With OpenSSL's own padding check off, the plaintext has the full length of the ciphertext
    // and the final call adds nothing. The padding is checked by hand below.
    const bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), block.data()) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &n, block.data() + kIv, static_cast<int>(plain.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    const std::size_t pad = plain.back();
    // Besides the padding there must be room for the two 4-byte words, otherwise the length
    // computed below would wrap around.
    if (pad < 1 || pad > kIv || pad + 8 > plain.size()) return std::nullopt;
    // Each padding byte must hold the padding length, as in PKCS#7: three bytes of padding are 03
    // 03 03.
    if (!std::all_of(plain.end() - static_cast<std::ptrdiff_t>(pad), plain.end(), [&](std::uint8_t b) { return b == pad; })) {
        return std::nullopt;
    }
    const std::size_t len = plain.size() - pad - 8;
    // Ties the password to this session and to the start value app_initialize sent; a block made
    // for another session is refused even though it decrypts.
    if (be32(plain, len) != session || be32(plain, len + 4) != init_value) return std::nullopt;
    plain.resize(len);
    return plain;
}

// Whether `signature` is the RSA PKCS#1 v1.5 SHA-256 signature, under the DER
// SubjectPublicKeyInfo `public_key_der`, of the token SHA-256(`password_block`).
bool mfa_signature_ok(const Bytes& public_key_der, std::span<const std::uint8_t> password_block,
                      std::span<const std::uint8_t> signature) {
    // The token is itself the digest that was signed. It is therefore checked with
    // EVP_PKEY_verify, which doesn't hash again, unlike rsa_verify, which takes the full message.
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> token{};
    SHA256(password_block.data(), password_block.size(), token.data());
    // d2i_PUBKEY moves the pointer it is given, so it gets a local copy. An empty or unreadable
    // key yields null and counts as a failed check.
    const unsigned char* der = public_key_der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &der, static_cast<long>(public_key_der.size()));
    if (key == nullptr) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(ctx, signature.data(), signature.size(), token.data(), token.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Compares plain ASCII ranges, so the result doesn't depend on the locale. An empty name is
// refused.
bool name_chars_ok(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
    });
}

}  // namespace

// Everything the handlers share. It is held by shared_ptr and guarded by `mutex`, which its own
// methods expect to be held already.
struct MgmtHandlers::State {
    // Kept in `users` under its name, so the record itself has no name field.
    struct User {
        // list_users pages by this number, and the masked user commands name a user by it.
        std::uint32_t id = 0;
        std::uint32_t type = 0;
        // The decrypted password; login and user_matches compare it byte for byte.
        Bytes password;
        // Empty until a quorum key is registered. approve_token refuses approvals by such a user,
        // and list_users leaves bit 31 clear.
        Bytes quorum_modulus;
        Bytes quorum_exponent;
        Bytes public_key_block;
        Bytes mfa_public_key_der;  // empty: no second factor
    };
    // One quorum token. Its first fields go into the signed 80-byte record, whereas the approvers
    // and the creation time stay on this side.
    struct Token {
        std::uint16_t id = 0;
        std::uint16_t service = 0;
        // Taken from the request and repeated in the token's record.
        std::uint64_t handle = 0;
        Bytes secret;  // the 16 token bytes
        std::string username;
        // Seconds, copied when the token is made; 0 means that it doesn't expire.
        std::uint64_t approval_timeout = 0;
        // The users whose approvals were accepted, each name once, so the size is the number of
        // approvals.
        std::vector<std::string> approvers;
        std::uint64_t created = 0;  // on the simulator's own clock
    };

    // `config` is declared before `details` and so is already moved in when `details` is built
    // from it. Configured details of any length other than 64 bytes are replaced by generated
    // ones.
    explicit State(MgmtConfig c)
        : config(std::move(c)), details(config.server_details.size() == 64 ? config.server_details : random_details(config.node_id)) {
        // The first officer takes id 1, and users created later count on from there.
        users[config.officer_name] = User{next_user_id++, config.officer_type, config.officer_password, {}, {}, {}, {}};
        // Masked users open only under the key they were sealed with. Simulators that exchange
        // them need the same 32-byte key in their configurations; any other length gives this
        // instance a random one.
        if (config.user_masking_key.size() != 32) config.user_masking_key = random_bytes(32);
        // At first one approval is enough for every service.
        m_values.fill(1);
        approval_timeout = config.approval_timeout;
        // These three numbers are the policies the set command will accept; it refuses a number
        // that isn't in the map.
        policies = {{513, true}, {514, false}, {522, false}};
    }

    MgmtConfig config;
    // 64 bytes, the same for every connection of this instance.
    Bytes details;
    mutable std::mutex mutex;
    std::map<std::string, User> users;
    std::uint32_t next_user_id = 1;
    // Session to user name. Login and logout go through login_session to find the key, so linked
    // sessions share one entry.
    std::map<std::uint32_t, std::string> sessions;
    // A session authorised through another one (the cryptographic session through the
    // management one) shares that session's login.
    std::map<std::uint32_t, std::uint32_t> authorised_through;
    // In order of creation; list_tokens uses the position in here as its starting point.
    std::vector<Token> tokens;
    std::uint16_t next_token_id = 1;
    std::uint64_t clock_seconds = 0;  // moved on by the tests, never by time
    // The approvals each service needs, indexed by service number.
    std::array<std::uint32_t, kServices> m_values{};
    // Copied into each new token, so a change doesn't affect tokens that already exist.
    std::uint32_t approval_timeout = 0;
    std::uint32_t operation_timeout = 0;
    std::map<std::uint32_t, bool> policies;
    // Slot to the stored certificate bytes and the number that was sent along with them.
    std::map<std::uint32_t, std::pair<Bytes, std::uint32_t>> anchors;
    std::vector<OfferedVersion> offered;
    std::vector<SetupCall> setup_calls;
    // At most one fault per step; it strikes when setup_counts reaches its occurrence.
    std::map<SetupStep, SetupFault> setup_faults;
    std::map<SetupStep, std::size_t> setup_counts;
    // Not owned; null until install. The fault that closes later connections works through it.
    HsmSimulator* hsm = nullptr;
    std::vector<Bytes> reports;
    std::size_t malformed = 0;
    // Statuses set by a test and used from the front. While any are left, a login is counted but
    // not processed.
    std::deque<std::uint32_t> login_answers;
    std::size_t logins = 0;
    std::deque<std::uint32_t> logout_answers;
    std::size_t logouts = 0;
    std::deque<std::uint32_t> masked_insert_answers;
    std::size_t masked_extractions = 0;
    std::size_t masked_insertions = 0;
    std::size_t client_data_queries = 0;
    SimCertStore cert_store;
    // Starts true and turns false for good once a client data query arrives inside an end-to-end
    // record.
    bool client_data_plain = true;
    std::optional<std::string> extension_request_id;  // answers carry this id instead of the one sent

    // If session 5 was authorised through session 3, both look up the login stored under 3. A
    // session with no link stands for itself.
    std::uint32_t login_session(std::uint32_t session) const {
        const auto through = authorised_through.find(session & kSessionHandleBits);
        return through == authorised_through.end() ? session : through->second;
    }
    // Looks the user up afresh each time, so a pre-officer that has just become an officer passes
    // at once without another login.
    bool officer(std::uint32_t session) const {
        const auto s = sessions.find(login_session(session));
        if (s == sessions.end()) return false;
        const auto u = users.find(s->second);
        return u != users.end() && u->second.type == kTypeOfficer;
    }
    std::optional<std::string> user_of(std::uint32_t session) const {
        const auto s = sessions.find(login_session(session));
        if (s == sessions.end()) return std::nullopt;
        return s->second;
    }

    // ---------------------------------------------------------------- set-up
    // Records the call; the fault that hits it, if any.
    std::optional<SetupFault> setup_call(SetupCall call) {
        // The step is copied out first because the call is moved into the log on the next line.
        const SetupStep step = call.step;
        setup_calls.push_back(std::move(call));
        // Counts from 1 and includes calls that are refused later. A fault with occurrence 2
        // strikes the second call of its step and no other.
        const std::size_t n = ++setup_counts[step];
        const auto f = setup_faults.find(step);
        if (f == setup_faults.end() || f->second.occurrence != n) return std::nullopt;
        return f->second;
    }
    // The answer as `fault` changes it; `code_at` is where the record keeps its own code.
    std::optional<SimReply> faulted(const std::optional<SetupFault>& fault, SimReply reply,
                                    std::optional<std::size_t> code_at = std::nullopt) {
        // Handlers call this last, on an answer that would have succeeded. Requests refused
        // earlier return without passing through here.
        if (!fault) return reply;
        switch (fault->kind) {
            case SetupFault::Kind::Silent:
                // An empty result sends no answer, as with version_report.
                return std::nullopt;
            case SetupFault::Kind::Status:
                return failure(fault->value);
            case SetupFault::Kind::ResponseCode:
                // Changes the code inside the record while the reply keeps its good status.
                // Without an offset, or with a reply too short for it, the answer goes out
                // unchanged.
                if (code_at && reply.payload.size() >= *code_at + 4) put32(reply.payload, *code_at, fault->value);
                return reply;
            case SetupFault::Kind::ShortAnswer:
                // Cuts to 32 bytes; the minimum keeps resize from lengthening an answer that is
                // already shorter.
                reply.payload.resize(std::min<std::size_t>(reply.payload.size(), 32));
                return reply;
            case SetupFault::Kind::CloseLaterConnections:
                if (hsm != nullptr) {
                    // Reads the current faults and changes one flag, so others a test has set stay
                    // in force. The present answer still goes out whole.
                    Faults f = hsm->faults();
                    f.reset_new_connections = true;
                    hsm->set_faults(f);
                }
                return reply;
        }
        return reply;
    }

    // The offered version is recorded before its major number is judged, so tests also see offers
    // that were refused. A payload that isn't two bytes long leaves no such record.
    std::optional<SimReply> server_version(const SimRequest& r) {
        const auto p = r.payload();
        const auto fault = setup_call({SetupStep::ServerVersion, r.connection, r.header.session_handle, 0, {}});
        if (p.size() != 2) return failure(kInvalidInput);
        offered.push_back({p[0], p[1]});
        if (p[0] != 2) return failure(kInvalidInput);
        return faulted(fault, answer({2, 9}));
    }
    // The call is logged with its payload before the length check, so refused requests count
    // towards a fault's occurrence too.
    std::optional<SimReply> server_info(const SimRequest& r) {
        const auto p = r.payload();
        const auto fault = setup_call({SetupStep::ServerInfo, r.connection, r.header.session_handle, 0, Bytes(p.begin(), p.end())});
        if (p.size() != 48) return failure(kInvalidInput);
        return faulted(fault, answer(details));
    }
    // Pairs the connection with the one that received `details`: the request repeats its last 8 bytes.
    std::optional<SimReply> crypto_server_info(const SimRequest& r) {
        const auto p = r.payload();
        const auto fault =
            setup_call({SetupStep::CryptoServerInfo, r.connection, r.header.session_handle, 0, Bytes(p.begin(), p.end())});
        // The length is checked first, which keeps the 8-byte comparison inside the payload. It is
        // made with bytes 56 to 63 of the details.
        if (p.size() != 48 || !std::equal(p.begin(), p.begin() + 8, details.end() - 8)) return failure(kInvalidInput);
        return faulted(fault, answer(details));
    }
    std::optional<SimReply> version_report(const SimRequest& r) {
        reports.emplace_back(r.payload().begin(), r.payload().end());
        return std::nullopt;  // nobody waits for an answer
    }
    // The record holds the partition name at bytes 16 to 31. A wrong name gets a normal answer
    // with the error in its first word, and a planned fault isn't applied to it.
    std::optional<SimReply> app_initialize(const MgmtCommand& c) {
        const auto fault = setup_call({SetupStep::AppInitialize, c.connection, c.session, 0, {}});
        if (c.data.size() != 32) return failure(kInvalidInput);
        Bytes out(20, 0);
        if (text_at(c.data, 16, 16) != kPartition) {
            put32(out, 0, kInvalidPartition);
            return answer(out);
        }
        // The same value is expected later inside each encrypted password block, so a client has
        // to keep it from this answer.
        put32(out, 4, config.app_flags);
        put32(out, 16, config.app_handle);
        return faulted(fault, answer(out), 0);
    }
    // The record names the command's session at 12 and the session to authorise at 20.
    std::optional<SimReply> authorize(const MgmtCommand& c) {
        // A malformed request is still logged, with a target of 0, so that the step's count stays
        // true.
        if (c.data.size() != 24) {
            setup_call({SetupStep::Authorize, c.connection, c.session, 0, {}});
            return failure(kInvalidInput);
        }
        const auto fault = setup_call({SetupStep::Authorize, c.connection, be32(c.data, 12), be32(c.data, 20), {}});
        const std::uint32_t target = be32(c.data, 20) & kSessionHandleBits;
        // Resolving the caller's session first stores the session that holds the login. If 5 goes
        // through 3 and then authorises 7, the entry for 7 is 3, and login_session needs a single
        // lookup.
        if (target != (c.session & kSessionHandleBits)) authorised_through[target] = login_session(c.session);
        return faulted(fault, answer(Bytes(16, 0)), 0);
    }
    // Follows the pattern of app_initialize, with the partition name at bytes 20 to 35 and the
    // code in the first word of a 264-byte answer.
    std::optional<SimReply> partition_info(const MgmtCommand& c) {
        if (c.data.size() != 36) {
            setup_call({SetupStep::PartitionInfo, c.connection, c.session, 0, {}});
            return failure(kInvalidInput);
        }
        const auto fault = setup_call({SetupStep::PartitionInfo, c.connection, be32(c.data, 12), 0, {}});
        Bytes out(264, 0);
        if (text_at(c.data, 20, 16) != kPartition) {
            put32(out, 0, kInvalidPartition);
            return answer(out);
        }
        put32(out, 40, config.partition_value_low);  // a 64-bit value at 36, big-endian
        put32(out, 36, config.partition_value_high);
        out[64] = config.fips_state;
        return faulted(fault, answer(out), 0);
    }
    // Takes no inputs and isn't a logged set-up step, so planned faults don't reach it. The texts
    // are written into a zeroed buffer at fixed places, which is what ends them.
    SimReply hsm_info(const MgmtCommand& c) {
        if (!c.data.empty()) return failure(kInvalidInput);
        Bytes out(748, 0);
        put_text(out, 20, config.serial);
        put_text(out, 70, config.model);
        put_text(out, 102, config.firmware_text);
        out[232] = 3;
        out[233] = 4;
        put_text(out, 292, "Firmware " + config.firmware_text);
        out[420] = 1;  // 64-bit numbers travel little-endian
        put_text(out, 667, "simulated");
        return answer(out);
    }
    // Each node has a slot of 136 bytes. The 32 slots fill bytes 0 to 4351, and the number of
    // nodes follows at 4352, so the configuration may name at most 32.
    std::optional<SimReply> cluster_info(const SimRequest&) {
        Bytes out(4360, 0);
        std::size_t i = 0;
        for (const auto& n : config.cluster_nodes) {
            const std::size_t off = i++ * 136;
            // Cutting the name at 127 characters keeps a NUL at byte 127, just before the zone and
            // node numbers, which are sent low byte first.
            put_text(out, off, n.hostname.substr(0, 127));
            out[off + 128] = static_cast<std::uint8_t>(n.zone_id);
            out[off + 129] = static_cast<std::uint8_t>(n.zone_id >> 8);
            out[off + 130] = static_cast<std::uint8_t>(n.node_id);
            out[off + 131] = static_cast<std::uint8_t>(n.node_id >> 8);
        }
        out[4352] = static_cast<std::uint8_t>(config.cluster_nodes.size());
        return answer(out);
    }

    // ---------------------------------------------------------------- login and users
    struct LoginRecord {
        std::uint32_t flags;
        std::uint32_t type;
        std::string name;
        std::uint32_t secret_len;
    };
    // Reads the flags at 8, the type at 20, the name length at 24, the name at 28 and the secret's
    // length at 60. Whether the secret really follows at 64 is left to the caller.
    static std::optional<LoginRecord> login_record(const Bytes& d) {
        if (d.size() < 64) return std::nullopt;
        const std::uint32_t len = be32(d, 24);
        if (len >= kNameField) return std::nullopt;
        std::string name = text_at(d, 28, kNameField);
        // Length and text must agree. A length of 5 with a NUL after two characters gives a text
        // of 2 and is refused.
        if (name.size() != len) return std::nullopt;
        return LoginRecord{be32(d, 8), be32(d, 20), std::move(name), be32(d, 60)};
    }

    // Checks run from the outside in: scripted status, layout, password block, user and password,
    // second factor, and last whether somebody else is logged in. The session is recorded only
    // after all of them.
    SimReply login(const MgmtCommand& c) {
        // Counted before anything can refuse, so login_requests includes failed and scripted
        // logins.
        ++logins;
        if (!login_answers.empty()) {
            const std::uint32_t status = login_answers.front();
            login_answers.pop_front();
            return failure(status);
        }
        const auto rec = login_record(c.data);
        // A login has a fixed size: 64 bytes of header, 484 for secret and signature, and one
        // more. The limit of 484 on the secret's length therefore keeps the block inside the data.
        // Both flag bits of the mask must be set.
        if (!rec || c.data.size() != 549 || rec->secret_len > 484 || (rec->flags & 0x10000010) != 0x10000010) {
            return failure(kInvalidInput);
        }
        const std::span<const std::uint8_t> block(c.data.data() + 64, rec->secret_len);
        // With clear passwords configured, the block is the password itself. Otherwise it is
        // opened with bytes 24 to 55 of the details and must be bound to this session.
        const std::optional<Bytes> opened =
            config.clear_login_passwords
                ? std::optional<Bytes>(Bytes(block.begin(), block.end()))
                : open_password_block(block, std::span(details).subspan(24, 32), c.session, config.app_flags);
        if (!opened) return failure(kInvalidInput);
        const Bytes& password = *opened;
        const auto u = users.find(rec->name);
        const std::uint32_t type = rec->type == kTypeTwoFactorUser ? 1 : rec->type;
        // An unknown name, a wrong type and a wrong password all get the same status.
        if (u == users.end() || u->second.type != type || u->second.password != password) return failure(kLoginFailure);
        if (!u->second.mfa_public_key_der.empty()) {
            // The signature follows the secret directly: with a 48-byte secret it fills bytes 112
            // to 367. A user with a second factor fails here when the flag is missing or the
            // record has no room for it.
            const bool has_block = (rec->flags & kLoginFlagExtraBlock) != 0 &&
                                   c.data.size() >= 64 + std::size_t{rec->secret_len} + kMfaSignatureSize;
            if (!has_block ||
                !mfa_signature_ok(u->second.mfa_public_key_der, block,
                                  std::span(c.data).subspan(64 + rec->secret_len, kMfaSignatureSize))) {
                return failure(kLoginFailure);
            }
        }
        // Tested only once the password is proven. The same user may log in again on the session,
        // while another must wait for a logout.
        if (auto current = user_of(c.session); current && *current != rec->name) return failure(kAnotherUserLoggedIn);
        // Stored under the session that holds the login, so all sessions linked to it are logged
        // in together.
        sessions[login_session(c.session)] = rec->name;
        return answer(management_response_header(kOk));
    }
    // A scripted status leaves the login as it is. Otherwise the entry shared by linked sessions
    // goes, which logs them all out.
    SimReply logout(const MgmtCommand& c) {
        ++logouts;
        if (!logout_answers.empty()) {
            const std::uint32_t status = logout_answers.front();
            logout_answers.pop_front();
            return failure(status);
        }
        // The record repeats the session at byte 12, and it must be the one the command came in
        // on.
        if (c.data.size() != 20 || be32(c.data, 12) != (c.session & kSessionHandleBits)) return failure(kInvalidInput);
        if (sessions.erase(login_session(c.session)) == 0) return failure(kUserNotLoggedIn);
        return answer(management_response_header(kOk));
    }
    // Only an officer may create users, and a name already in use is refused rather than
    // overwritten.
    SimReply create_user(const MgmtCommand& c) {
        const auto rec = login_record(c.data);
        // A password block is required here; deleting, by contrast, demands an empty one.
        if (!rec || c.data.size() < 64 + std::size_t{rec->secret_len} || rec->secret_len == 0) return failure(kInvalidInput);
        if (!officer(c.session)) return failure(kOfficerNotLoggedIn);
        if (!name_chars_ok(rec->name) || rec->type < 1 || rec->type > 6) return failure(kInvalidInput);
        if (users.contains(rec->name)) return failure(kUserExists);
        const std::span<const std::uint8_t> block(c.data.data() + 64, rec->secret_len);
        // The password arrives encrypted as a login's does (unless logins carry it clear).
        const std::optional<Bytes> opened =
            config.clear_login_passwords
                ? std::optional<Bytes>(Bytes(block.begin(), block.end()))
                : open_password_block(block, std::span(details).subspan(24, 32), c.session, config.app_flags);
        if (!opened) return failure(kInvalidInput);
        User u;
        // The id is taken after the last possible refusal, so failed attempts leave no gaps in the
        // numbering.
        u.id = next_user_id++;
        u.type = rec->type;
        u.password = *opened;
        users[rec->name] = std::move(u);
        return answer(management_response_header(kOk));
    }
    // Serves two requests. Flags of exactly 0x10 register a quorum key and leave the password
    // alone; other flags change the password, and bit 30 adds a second-factor key.
    SimReply modify_user(const MgmtCommand& c) {
        const auto rec = login_record(c.data);
        if (!rec || rec->secret_len == 0 || c.data.size() < 64 + std::size_t{rec->secret_len}) return failure(kInvalidInput);
        const auto current = user_of(c.session);
        if (!current) return failure(kUserNotLoggedIn);
        // Users may change themselves; changing somebody else takes an officer.
        if (!officer(c.session) && *current != rec->name) return failure(kOfficerNotLoggedIn);
        auto u = users.find(rec->name);
        if (u == users.end()) return failure(kUserDoesNotExist);
        const auto secret_end = c.data.begin() + 64 + rec->secret_len;
        const bool with_key = rec->flags == 0x10 || (rec->flags & 0x40000000) != 0;
        // A key block travels with the signature that proves its private half.
        if (with_key && static_cast<std::size_t>(c.data.end() - secret_end) < kKeyBlock + kMfaSignatureSize) {
            return failure(kInvalidInput);
        }
        const std::span<const std::uint8_t> block(c.data.data() + 64, rec->secret_len);
        // Secret, key block and signature lie one after another. With a 48-byte secret the key is
        // at 112 to 623 and the signature at 624 to 879. Without a key both views are empty.
        const auto key_block = std::span<const std::uint8_t>(c.data).subspan(64 + rec->secret_len, with_key ? kKeyBlock : 0);
        const auto signature =
            std::span<const std::uint8_t>(c.data).subspan(64 + rec->secret_len + key_block.size(), with_key ? kMfaSignatureSize : 0);
        if (rec->flags == 0x10) {  // registers the user's quorum key: the signature covers the caller's token
            auto [modulus, exponent] = key_block_parts(key_block);
            // The block is used here as the signed message and isn't opened as a password.
            // rsa_verify hashes it once, with SHA-256.
            if (!rsa_verify(modulus, exponent, block, signature)) return failure(kLoginFailure);
            u->second.quorum_modulus = std::move(modulus);
            u->second.quorum_exponent = std::move(exponent);
            return answer(management_response_header(kOk));
        }
        const std::optional<Bytes> opened =
            config.clear_login_passwords
                ? std::optional<Bytes>(Bytes(block.begin(), block.end()))
                : open_password_block(block, std::span(details).subspan(24, 32), c.session, config.app_flags);
        if (!opened) return failure(kInvalidInput);
        Bytes mfa_key;
        if (with_key) {
            // A second-factor token: the signature covers SHA-256 of the password block, as a login's does.
            auto [modulus, exponent] = key_block_parts(key_block);
            mfa_key = rsa_public_der(modulus, exponent);
            // Checked before any field of the user changes, so a bad key or signature leaves the
            // old password in force.
            if (mfa_key.empty() || !mfa_signature_ok(mfa_key, block, signature)) return failure(kLoginFailure);
        }
        u->second.password = *opened;
        // A pre-officer setting its own password activates itself.
        if (u->second.type == kTypePreOfficer && *current == rec->name) u->second.type = kTypeOfficer;
        if (with_key) {
            u->second.public_key_block.assign(key_block.begin(), key_block.end());
            u->second.mfa_public_key_der = std::move(mfa_key);
        }
        return answer(management_response_header(kOk));
    }
    // The command has the shape of a login record with an empty secret.
    SimReply delete_user(const MgmtCommand& c) {
        const auto rec = login_record(c.data);
        if (!rec || rec->secret_len != 0) return failure(kInvalidInput);
        if (!officer(c.session)) return failure(kOfficerNotLoggedIn);
        if (users.erase(rec->name) == 0) return failure(kUserDoesNotExist);
        // Ends the user's logins on every session, so no session is left naming a user who is
        // gone.
        std::erase_if(sessions, [&](const auto& s) { return s.second == rec->name; });
        return answer(management_response_header(kOk));
    }
    // Pages by id: the client sends the last id it has and how many users it wants. With ids 1 to
    // 5, last 2 and two wanted, the answer gives 3 users remaining, 2 listed, and users 3 and 4.
    SimReply list_users(const MgmtCommand& c) {
        if (c.data.size() != 28) return failure(kInvalidInput);
        const std::uint32_t last = be32(c.data, 20);
        const std::uint32_t asked = be32(c.data, 24);
        // Points into the map instead of copying users. The entries stay put because nothing
        // changes the map while the lock is held.
        std::vector<std::pair<std::uint32_t, const std::pair<const std::string, User>*>> after;
        for (const auto& entry : users) {
            if (entry.second.id > last) after.emplace_back(entry.second.id, &entry);
        }
        // The map is ordered by name, but the client continues from the last id it received, so
        // the page has to be in id order.
        std::sort(after.begin(), after.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::size_t n = std::min<std::size_t>({after.size(), asked, config.users_page_limit});
        Bytes out = management_response_header(kOk);
        // The number of all users after `last`, not just those on this page, which tells the
        // client whether to ask again.
        add32(out, static_cast<std::uint32_t>(after.size()));
        add32(out, static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            const auto& [name, user] = *after[i].second;
            add32(out, user.id);
            add32(out, user.type);
            add_text(out, name, kNameField);
            // Bit 30: a second factor; bit 31: a registered quorum key.
            add32(out, (user.mfa_public_key_der.empty() ? 0U : 0x40000000U) | (user.quorum_modulus.empty() ? 0U : 0x80000000U));
        }
        return answer(out);
    }

    // ---------------------------------------------------------------- masked users
    // name, type, password, second-factor key, quorum modulus, quorum exponent: each
    // length-prefixed, then the type and zero padding; sealed as IV (12), ciphertext, tag (16).
    Bytes seal_user(const std::string& name, const User& u) const {
        // The user's id isn't sealed; the inserting side assigns it from its own request.
        Bytes plain;
        for (const Bytes& field : {Bytes(name.begin(), name.end()), u.password, u.mfa_public_key_der, u.quorum_modulus,
                                   u.quorum_exponent}) {
            add32(plain, static_cast<std::uint32_t>(field.size()));
            plain.insert(plain.end(), field.begin(), field.end());
        }
        add32(plain, u.type);
        // Padded so that the object has the size of an AES key-wrapped one (8 past a block).
        while ((plain.size() + 28) % 16 != 8) plain.push_back(0);
        // Each object gets a fresh random IV, since AES-GCM must not use one twice under the same
        // key.
        Bytes out = random_bytes(12);
        out.resize(12 + plain.size() + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        int last = 0;
        const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, config.user_masking_key.data(), out.data()) == 1 &&
                        EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
                        EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &last) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) throw std::runtime_error("sealing a masked user");
        return out;
    }
    // Undoes seal_user. Nothing comes back for a blob that is too short, altered, sealed under
    // another key or badly laid out.
    std::optional<std::pair<std::string, User>> open_user(std::span<const std::uint8_t> blob) const {
        // 28 bytes are the IV and the tag; the length of the ciphertext is what remains.
        if (blob.size() < 28) return std::nullopt;
        const std::size_t n = blob.size() - 28;
        Bytes plain(n);
        Bytes tag(blob.end() - 16, blob.end());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        int last = 0;
        // The tag is set before the final call because that call does the authentication. The
        // plaintext isn't looked at until it has succeeded.
        const bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, config.user_masking_key.data(), blob.data()) == 1 &&
                        EVP_DecryptUpdate(ctx, plain.data(), &len, blob.data() + 12, static_cast<int>(n)) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                        EVP_DecryptFinal_ex(ctx, plain.data() + len, &last) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return std::nullopt;
        std::size_t at = 0;
        std::array<Bytes, 5> fields;
        for (auto& field : fields) {
            if (plain.size() < at + 4) return std::nullopt;
            const std::uint32_t size = be32(plain, at);
            at += 4;
            // Compares with the bytes that are left instead of adding to `at`, so a huge length
            // can't overflow. `at` doesn't exceed the size at this point.
            if (plain.size() - at < size) return std::nullopt;
            field.assign(plain.begin() + static_cast<std::ptrdiff_t>(at), plain.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
        }
        if (plain.size() < at + 4) return std::nullopt;
        // The id remains 0 here; insert_masked_user sets it.
        User u;
        u.type = be32(plain, at);
        u.password = std::move(fields[1]);
        u.mfa_public_key_der = std::move(fields[2]);
        u.quorum_modulus = std::move(fields[3]);
        u.quorum_exponent = std::move(fields[4]);
        return std::pair{std::string(fields[0].begin(), fields[0].end()), std::move(u)};
    }
    // Any logged-in user may ask, not just an officer. The wanted id is a 64-bit number at byte
    // 24.
    SimReply extract_masked_user(const MgmtCommand& c) {
        if (c.data.size() < 32) return failure(kInvalidInput);
        if (!user_of(c.session)) return failure(kUserNotLoggedIn);
        const std::uint64_t id = be64(c.data, 24);
        const auto u = std::find_if(users.begin(), users.end(), [&](const auto& e) { return e.second.id == id; });
        if (u == users.end()) return failure(kUserDoesNotExist);
        // Counts users actually found, unlike the insertion counter, which also includes refused
        // requests.
        ++masked_extractions;
        const Bytes blob = seal_user(u->first, u->second);
        Bytes out = handler_wire::response_header(kOk);
        add32(out, static_cast<std::uint32_t>(blob.size()));
        out.insert(out.end(), blob.begin(), blob.end());
        return answer(std::move(out));
    }
    // Opens a sealed user and adds it under the requested id where possible. A name that already
    // exists is refused, whatever its id.
    SimReply insert_masked_user(const MgmtCommand& c) {
        ++masked_insertions;
        if (!masked_insert_answers.empty()) {
            const std::uint32_t status = masked_insert_answers.front();
            masked_insert_answers.pop_front();
            return failure(status);
        }
        if (c.data.size() < 36) return failure(kInvalidInput);
        const std::uint32_t id = static_cast<std::uint32_t>(be64(c.data, 24));
        const std::uint32_t size = be32(c.data, 32);
        // The minimum of 36 bytes is checked above, so the subtraction can't wrap.
        if (c.data.size() - 36 < size) return failure(kInvalidInput);
        if (!officer(c.session)) return failure(kUserNotLoggedIn);
        auto opened = open_user(std::span(c.data).subspan(36, size));
        if (!opened) return failure(kInvalidInput);
        if (users.contains(opened->first)) return failure(kUserExists);
        const bool id_free = std::none_of(users.begin(), users.end(), [&](const auto& e) { return e.second.id == id; });
        // The requested id is kept if nobody has it; otherwise the next free number is used.
        opened->second.id = id_free ? id : next_user_id;
        // Keeps the counter above every id given out here. With the counter at 4, inserting id 9
        // moves it to 10, while inserting id 2 leaves it at 4.
        next_user_id = std::max(next_user_id, opened->second.id + 1);
        users[opened->first] = std::move(opened->second);
        return answer(handler_wire::response_header(kOk));
    }

    // ---------------------------------------------------------------- quorum
    Bytes token_bytes(const Token& t) const {
        // These bytes go to the client, are covered by the approvers' signatures and are compared
        // again in find_token. They must stay the same for the token's whole life, so the list of
        // approvers isn't part of them.
        Bytes out;
        add16(out, t.id);
        add16(out, t.service);
        add32(out, config.node_id);
        add64(out, t.handle);
        out.insert(out.end(), t.secret.begin(), t.secret.end());
        add_text(out, t.username, kNameField);
        add64(out, t.approval_timeout);
        add64(out, 0);
        return out;
    }
    // A token whose time limit has run out is gone.
    void drop_expired_tokens() {
        // Runs at the start of each token command and in token_count, so a token is removed at the
        // next use. Made at 100 with a limit of 60, it is gone once the clock reads 160.
        std::erase_if(tokens, [&](const Token& t) {
            return t.approval_timeout != 0 && clock_seconds >= t.created + t.approval_timeout;
        });
    }
    Token* find_token(std::span<const std::uint8_t> record) {
        // The id alone isn't enough; all 80 bytes must match, the random secret among them. The
        // pointer returned is good only until `tokens` changes.
        const std::uint16_t id = be16(record, 0);
        for (auto& t : tokens) {
            if (t.id == id && token_bytes(t) == Bytes(record.begin(), record.end())) return &t;
        }
        return nullptr;
    }

    // The request names the service at byte 26, the handle at 32 and the user at 56. The user must
    // exist but needn't be logged in.
    SimReply get_token(const MgmtCommand& c) {
        drop_expired_tokens();
        if (c.data.size() != 104) return failure(kInvalidInput);
        const std::uint16_t service = be16(c.data, 26);
        if (service >= kServices) return failure(kInvalidService);
        const std::string name = text_at(c.data, 56, kNameField);
        if (!users.contains(name)) return failure(kUserDoesNotExist);
        // The current time limit and clock are copied in, so token_timeout later affects new
        // tokens only.
        Token t{next_token_id++, service, be64(c.data, 32), random_bytes(16), name, approval_timeout, {}, clock_seconds};
        Bytes out = management_response_header(kOk);
        // Built before the token is moved into the list, which would leave `t` without its secret
        // and name.
        const Bytes record = token_bytes(t);
        out.insert(out.end(), record.begin(), record.end());
        tokens.push_back(std::move(t));
        return answer(out);
    }
    // Checks each approval by itself and adds the good ones, then reports whether enough have
    // gathered. A bad approval gets its own code and doesn't stop the others.
    SimReply approve_token(const MgmtCommand& c) {
        drop_expired_tokens();
        if (c.data.size() < 112) return failure(kInvalidInput);
        const std::size_t token_count = be16(c.data, 104);
        const std::size_t approval_count = be16(c.data, 106);
        // One token and two approvals need 112 + 80 + 578 = 770 bytes. The exact size lets the
        // code below cut records without further checks.
        if (c.data.size() != 112 + token_count * kTokenSize + approval_count * kApprovalSize || token_count == 0) {
            return failure(kInvalidInput);
        }
        const std::span<const std::uint8_t> d(c.data);
        // Token data holds one token per node of the cluster: this node checks its own and
        // passes over the others; every signature covers the whole token data.
        const auto token_data = d.subspan(112, token_count * kTokenSize);
        std::vector<Token*> targets;
        for (std::size_t i = 0; i < token_count; ++i) {
            const auto record = token_data.subspan(i * kTokenSize, kTokenSize);
            if (be32(record, 4) != config.node_id) continue;
            Token* t = find_token(record);
            // An unknown or expired token of this node refuses the whole request before any
            // approval is counted.
            if (t == nullptr) return failure(kInvalidInput);
            targets.push_back(t);
        }
        if (targets.empty()) return failure(kInvalidInput);
        std::vector<std::uint32_t> codes;
        for (std::size_t a = 0; a < approval_count; ++a) {
            const auto rec = d.subspan(112 + token_count * kTokenSize + a * kApprovalSize, kApprovalSize);
            const std::string name = text_at(rec, 1, kNameField);
            const auto u = users.find(name);
            // The stated type must match the stored one, and a quorum key must be registered.
            if (u == users.end() || u->second.type != rec[0] || u->second.quorum_modulus.empty()) {
                codes.push_back(kInvalidQuorumUser);
                continue;
            }
            std::uint32_t code = kOk;
            // Type and name take 33 bytes; the rest of the record is the signature.
            if (!rsa_verify(u->second.quorum_modulus, u->second.quorum_exponent, token_data, rec.subspan(33))) {
                code = kQuorumAuthFailed;
            }
            // Someone who has already approved one of the tokens is refused for all of them. This
            // also catches the same name twice in one request, as the first approval is recorded
            // before the second is read.
            for (std::size_t i = 0; i < targets.size() && code == kOk; ++i) {
                const auto& approvers = targets[i]->approvers;
                if (std::find(approvers.begin(), approvers.end(), name) != approvers.end()) code = kDuplicateQuorumUser;
            }
            if (code == kOk) {
                for (Token* t : targets) t->approvers.push_back(name);
            }
            codes.push_back(code);
        }
        // Takes the strictest service and the least approved token. Required values of 2 and 3
        // with 2 and 4 approvals give 3 required and 2 accepted.
        std::uint32_t required = 0;
        // The highest value is only a start for the minimum; there is at least one target, so it
        // is replaced.
        std::uint32_t accepted = UINT32_MAX;
        for (const Token* t : targets) {
            required = std::max(required, m_values[t->service]);
            accepted = std::min(accepted, static_cast<std::uint32_t>(t->approvers.size()));
        }
        Bytes out = management_response_header(kOk);
        add32(out, required);
        add32(out, accepted);
        for (std::uint32_t code : codes) add32(out, code);
        SimReply reply = answer(out);
        // Only the status changes; the counts and codes still travel. Accepted approvals stay with
        // the token, so a later request can bring the missing ones.
        if (accepted < required) reply.status = kQuorumAuthFailed;
        return reply;
    }
    // Lists tokens from a given position, each as its 80-byte record, the number of approvers, two
    // zero bytes and 32 bytes per approver.
    SimReply list_tokens(const MgmtCommand& c) {
        drop_expired_tokens();
        if (c.data.size() != 24 || c.out_total < 20) return failure(kInvalidInput);
        const std::uint32_t begin = be32(c.data, 20);
        Bytes entries;
        std::uint32_t count = 0;
        // A starting point past the end gives an empty list and a count of 0.
        for (std::size_t i = begin; i < tokens.size(); ++i) {
            const Token& t = tokens[i];
            const Bytes record = token_bytes(t);
            entries.insert(entries.end(), record.begin(), record.end());
            add16(entries, static_cast<std::uint16_t>(t.approvers.size()));
            add16(entries, 0);
            for (const auto& a : t.approvers) add_text(entries, a, kNameField);
            ++count;
        }
        // 20 bytes are the response header and the count; the check above keeps this from going
        // below zero.
        const std::size_t budget = c.out_total - 20u;
        const bool cut = entries.size() > budget;
        // May cut in the middle of an entry, while the count still covers all tokens from the
        // starting point. With room for 120 bytes, two unapproved tokens of 84 each are cut from
        // 168 to 100.
        if (cut) entries.resize(budget);
        Bytes out = management_response_header(cut ? kResultSize : kOk);
        add32(out, count);
        out.insert(out.end(), entries.begin(), entries.end());
        SimReply reply = answer(out);
        if (cut) reply.status = kResultSize;
        return reply;
    }
    // Deletes the tokens whose records are listed, or all of them when the list is empty. The four
    // accepted modes are treated alike.
    SimReply delete_tokens(const MgmtCommand& c) {
        drop_expired_tokens();
        if (c.data.size() < 24) return failure(kInvalidInput);
        const std::uint32_t mode = be32(c.data, 8);
        // This length is sent low byte first, although the mode before it is big-endian.
        const std::size_t len = c.data[16] | (c.data[17] << 8) | (c.data[18] << 16) | (std::size_t{c.data[19]} << 24);
        if ((mode != 0 && mode != 2 && mode != 4 && mode != 8) || c.data.size() != 24 + len || len % kTokenSize != 0) {
            return failure(kInvalidInput);
        }
        if (len == 0) {
            tokens.clear();
        } else {
            // The size check guarantees whole records, so the loop ends exactly at the end of the
            // data. Only the id in each record is compared, and unknown ids are passed over.
            for (std::size_t off = 24; off < c.data.size(); off += kTokenSize) {
                const std::uint16_t id = be16(c.data, off);
                std::erase_if(tokens, [&](const Token& t) { return t.id == id; });
            }
        }
        return answer(management_response_header(kOk));
    }
    // Sub-command 1 reads both limits and is open to everyone; sub-command 3 sets them and needs
    // an officer.
    SimReply token_timeout(const MgmtCommand& c) {
        if (c.data.size() != 28) return failure(kInvalidInput);
        const std::uint32_t sub = be32(c.data, 8);
        Bytes out = management_response_header(kOk);
        if (sub == 1) {
            add32(out, approval_timeout);
            add32(out, operation_timeout);
            return answer(out);
        }
        if (sub != 3) return failure(kInvalidInput);
        if (!officer(c.session)) return failure(kOfficerNotLoggedIn);
        // Bit 2 selects the approval limit and bit 3 the operation limit, so 4 changes the first
        // alone and 12 changes both.
        const std::uint32_t select = be32(c.data, 16);
        if ((select & 4) != 0) approval_timeout = be32(c.data, 20);
        if ((select & 8) != 0) operation_timeout = be32(c.data, 24);
        // Brings the answer to the 24 bytes of the reading form: a 16-byte header and 8 zeros in
        // place of the two limits.
        out.resize(24, 0);
        return answer(out);
    }
    // The value comes back in the header's total field instead of in a record of its own.
    SimReply get_m_value(const MgmtCommand& c) {
        if (c.data.size() != 20) return failure(kInvalidInput);
        const std::uint32_t service = be32(c.data, 16);
        if (service >= kServices) return failure(kInvalidService);
        return answer(management_response_header(kOk, m_values[service]));
    }
    // The new value is at byte 0 and the service at byte 16. The service is checked before the
    // officer, and the officer before the range 1 to 255.
    SimReply set_m_value(const MgmtCommand& c) {
        if (c.data.size() != 20) return failure(kInvalidInput);
        const std::uint32_t service = be32(c.data, 16);
        const std::uint32_t m = be32(c.data, 0);
        if (service >= kServices) return failure(kInvalidService);
        if (!officer(c.session)) return failure(kOfficerNotLoggedIn);
        if (m == 0 || m > 255) return failure(kInvalidMValue);
        m_values[service] = m;
        return answer(management_response_header(kOk));
    }

    // ---------------------------------------------------------------- policies and trust anchors
    SimReply list_policy(const MgmtCommand& c) {
        // Each policy takes 9 bytes: its number, the word 1 and the value. The three initial ones
        // make 27, which the second field states ahead of the entries.
        if (!c.data.empty()) return failure(kInvalidInput);
        Bytes entries;
        for (const auto& [number, value] : policies) {
            add32(entries, number);
            add32(entries, 1);
            entries.push_back(value ? 1 : 0);
        }
        Bytes out;
        add16(out, static_cast<std::uint16_t>(policies.size()));
        add16(out, static_cast<std::uint16_t>(entries.size()));
        add32(out, 0);
        out.insert(out.end(), entries.begin(), entries.end());
        return answer(out);
    }
    SimReply set_policy(const MgmtCommand& c) {
        // The first test lets the length at byte 68 be read; the second requires that many value
        // bytes after it.
        if (c.data.size() < 72 || c.data.size() != 72 + std::size_t{be32(c.data, 68)}) return failure(kInvalidInput);
        if (!officer(c.session)) return failure(kOfficerNotLoggedIn);
        const std::uint32_t number = be32(c.data, 64);
        if (!policies.contains(number)) return failure(kInvalidPolicy);
        // A well-formed request with a value other than a single 0 or 1 gets a status of its own,
        // distinct from a malformed one.
        if (c.data.size() != 73 || c.data[72] > 1) return failure(kInvalidPolicyValue);
        policies[number] = c.data[72] == 1;
        return answer({});
    }
    // The slot of a client-authentication anchor command: {00 00 00 08}, {slot, second}.
    static std::optional<std::pair<std::uint32_t, std::uint32_t>> anchor_params(const MgmtCommand& c) {
        // Accepts slots 1 and 2. What follows the 12 bytes is the caller's matter: storing needs a
        // certificate there, getting and deleting need nothing.
        if (c.param_b != 128 || c.data.size() < 12 || be32(c.data, 0) != 8) return std::nullopt;
        const std::uint32_t slot = be32(c.data, 4);
        if (slot < 1 || slot > 2) return std::nullopt;
        return std::pair{slot, be32(c.data, 8)};
    }
    SimReply get_anchor(const MgmtCommand& c) {
        const auto params = anchor_params(c);
        if (!params || c.data.size() != 12) return failure(kInvalidInput);
        const auto it = anchors.find(params->first);
        if (it == anchors.end()) return failure(kAnchorNotInstalled);
        Bytes out;
        // The answer is the certificate's length, the number stored with it, and then its bytes.
        add32(out, static_cast<std::uint32_t>(it->second.first.size()));
        add32(out, it->second.second);
        out.insert(out.end(), it->second.first.begin(), it->second.first.end());
        return answer(out);
    }
    SimReply store_anchor(const MgmtCommand& c) {
        const auto params = anchor_params(c);
        // Storing needs a nonzero second number and at least one byte of certificate.
        if (!params || params->second == 0 || c.data.size() == 12) return failure(kInvalidInput);
        if (!officer(c.session)) return failure(kOfficerNotLoggedIn);
        // An occupied slot isn't overwritten; its anchor has to be deleted first.
        if (anchors.contains(params->first)) return failure(kAnchorInstalled);
        anchors[params->first] = {Bytes(c.data.begin() + 12, c.data.end()), params->second};
        return answer({});
    }
    SimReply delete_anchor(const MgmtCommand& c) {
        const auto params = anchor_params(c);
        if (!params || c.data.size() != 12) return failure(kInvalidInput);
        if (!officer(c.session)) return failure(kOfficerNotLoggedIn);
        if (anchors.erase(params->first) == 0) return failure(kAnchorNotInstalled);
        return answer({});
    }
    // The JSON extension command: the version word 1, then a request text. Only the
    // client data query is known; anything else gets an Error body.
    std::optional<SimReply> json_extension(const SimRequest& r) {
        const auto p = r.payload();
        // The version word is little-endian, so 1 is sent as 01 00 00 00.
        if (p.size() < 4 || p[0] != 1 || p[1] != 0 || p[2] != 0 || p[3] != 0) return failure(kInvalidInput);
        // With exceptions turned off, bad JSON gives a discarded value, which is refused like any
        // other malformed request.
        const auto request = nlohmann::json::parse(p.begin() + 4, p.end(), nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("request_id") ||
            !request.contains("body")) {
            return failure(kInvalidInput);
        }
        // The id is returned as sent so that the client can match answer to request, unless a test
        // has set another one to provoke a mismatch.
        nlohmann::json answer = {{"request_id", request.at("request_id")}};
        if (extension_request_id) answer["request_id"] = *extension_request_id;
        const auto& body = request.at("body");
        const bool query = body.is_object() && body.contains("operation") && body.at("operation") == "GetClientData";
        std::optional<nlohmann::json> stored;
        // Any operation other than the client data query is offered to the certificate store
        // first. An empty result leads to the Error body.
        if (!query) stored = cert_store.answer(body);
        if (stored) {
            answer["body"] = std::move(*stored);
        } else if (!query) {
            answer["body"] = {{"operation", "Error"}, {"result", {{"kind", "InvalidAction"}}}};
        } else {
            ++client_data_queries;
            // Noted before the configured status can refuse the query, so refused queries are
            // taken into account too.
            client_data_plain = client_data_plain && r.header.e2e_msg == 0;
            if (config.client_data_status != 0) return failure(config.client_data_status);
            answer["body"] = {{"operation", "GetClientData"},
                              {"result", {{"Ok", {{"allowed_features", config.allowed_features}}}}}};
        }
        const std::string text = answer.dump();
        return SimReply::ok(Bytes(text.begin(), text.end()));
    }
    // Takes no inputs, and the requested number must agree with the output size.
    SimReply random(const MgmtCommand& c) {
        if (!c.data.empty() || c.param_b != c.out_total) return failure(kInvalidInput);
        return answer(random_bytes(c.out_total));
    }
};

// Installed handlers hold shares of the state as well, so they still work after this object is
// gone.
MgmtHandlers::MgmtHandlers(MgmtConfig config) : state_(std::make_shared<State>(std::move(config))) {}
MgmtHandlers::~MgmtHandlers() = default;

namespace {

// A handler reading the management command layouts into `m`; unreadable requests are counted.
template <class Method>
Handler library_handler(const std::shared_ptr<MgmtHandlers::State>& state, Method m) {
    // The request is read before the lock is taken, since that touches no shared state. Some
    // methods return a reply and others an optional one; the declared return type accepts both.
    return [state, m](const SimRequest& r) -> std::optional<SimReply> {
        auto c = read_mgmt_command(r);
        std::lock_guard lock(state->mutex);
        if (!c) {
            ++state->malformed;
            return failure(kInvalidInput);
        }
        return ((*state).*m)(*c);
    };
}

}  // namespace

// Registers every handler and keeps a pointer to the simulator, which must therefore outlive the
// handlers' use of it.
void MgmtHandlers::install(HsmSimulator& hsm) {
    {
        std::lock_guard lock(state_->mutex);
        state_->hsm = &hsm;
    }
    // A generic lambda, because the methods passed to it have two different return types.
    const auto library = [state = state_](auto m) -> Handler { return library_handler(state, m); };
    using RawMethod = std::optional<SimReply> (State::*)(const SimRequest&);
    // Passes the request on unread under the lock. What such a method refuses doesn't add to the
    // malformed count.
    const auto raw = [state = state_](RawMethod m) -> Handler {
        return [state, m](const SimRequest& r) {
            std::lock_guard lock(state->mutex);
            return ((*state).*m)(r);
        };
    };

    hsm.on_message_type(kMsgServerVersion, raw(&State::server_version));
    hsm.on_message_type(kMsgServerInfo, raw(&State::server_info));
    hsm.on_message_type(kMsgCryptoServerInfo, raw(&State::crypto_server_info));
    hsm.on_message_type(kMsgVersionReport, raw(&State::version_report));
    hsm.on_message_type(kMsgClusterInfo, raw(&State::cluster_info));
    hsm.on(kMsgJsonExtension, kJsonExtensionOpcode, raw(&State::json_extension));

    hsm.on(kMsgLibrary, 0x92, library(&State::app_initialize));
    hsm.on(kMsgLibrary, 0xDD, library(&State::authorize));
    hsm.on(kMsgLibrary, 0xA2, library(&State::partition_info));
    hsm.on(kMsgLibrary, 0x94, library(&State::hsm_info));
    hsm.on(kMsgLibrary, 0x0D, library(&State::login));
    hsm.on(kMsgLibrary, 0x0E, library(&State::logout));
    hsm.on(kMsgLibrary, 0x03, library(&State::create_user));
    hsm.on(kMsgLibrary, 0x09, library(&State::modify_user));
    hsm.on(kMsgLibrary, 0xA1, library(&State::delete_user));
    hsm.on(kMsgLibrary, 0xFD, library(&State::list_users));
    hsm.on(kMsgLibrary, 0x81, library(&State::extract_masked_user));
    hsm.on(kMsgLibrary, 0x82, library(&State::insert_masked_user));
    hsm.on(kMsgLibrary, 0xDA, library(&State::get_token));
    hsm.on(kMsgLibrary, 0xDB, library(&State::approve_token));
    hsm.on(kMsgLibrary, 0xDC, library(&State::list_tokens));
    hsm.on(kMsgLibrary, 0xDE, library(&State::delete_tokens));
    hsm.on(kMsgLibrary, 0xE0, library(&State::token_timeout));
    hsm.on(kMsgLibrary, 0xA3, library(&State::get_m_value));
    hsm.on(kMsgLibrary, 0xA4, library(&State::set_m_value));
    hsm.on(kMsgLibrary, 0x72, library(&State::list_policy));
    hsm.on(kMsgLibrary, 0x71, library(&State::set_policy));
    // The trust anchor commands have their own message type but use the same command layout.
    hsm.on(kMsgAnchor, 0x04, library(&State::get_anchor));
    hsm.on(kMsgAnchor, 0x02, library(&State::store_anchor));
    hsm.on(kMsgAnchor, 0x09, library(&State::delete_anchor));
    hsm.on(kMsgRandom, kOpGenerateRandom, random_handler());
}

// Shares the mutex and the malformed count with the installed handlers.
Handler MgmtHandlers::random_handler() const { return library_handler(state_, &State::random); }

// This accessor and those below return copies made under the lock, so a test can look at them
// while requests are still being handled.
std::vector<OfferedVersion> MgmtHandlers::offered_versions() const {
    std::lock_guard lock(state_->mutex);
    return state_->offered;
}
std::vector<SetupCall> MgmtHandlers::setup_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->setup_calls;
}
Bytes MgmtHandlers::server_details() const {
    std::lock_guard lock(state_->mutex);
    return state_->details;
}
// Replaces an earlier fault for the step. Occurrences count from the creation of the state, so
// set-up calls already made are included.
void MgmtHandlers::fail_setup_step(SetupStep step, SetupFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->setup_faults[step] = fault;
}
std::vector<Bytes> MgmtHandlers::version_reports() const {
    std::lock_guard lock(state_->mutex);
    return state_->reports;
}
// Follows links between sessions: a session authorised through a logged-in one gives that user.
std::optional<std::string> MgmtHandlers::logged_in_user(std::uint32_t session) const {
    std::lock_guard lock(state_->mutex);
    return state_->user_of(session);
}
std::optional<std::uint16_t> MgmtHandlers::logged_in_user_id(std::uint32_t session) const {
    std::lock_guard lock(state_->mutex);
    const auto name = state_->user_of(session);
    if (!name) return std::nullopt;
    const auto u = state_->users.find(*name);
    if (u == state_->users.end()) return std::nullopt;
    return static_cast<std::uint16_t>(u->second.id);
}
// Added after the statuses still waiting, so repeated calls line up.
void MgmtHandlers::answer_next_logins(std::vector<std::uint32_t> statuses) {
    std::lock_guard lock(state_->mutex);
    state_->login_answers.insert(state_->login_answers.end(), statuses.begin(), statuses.end());
}
std::size_t MgmtHandlers::login_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->logins;
}
// 2048 bits make signatures of 256 bytes, the size the login and user commands expect.
MfaTestKey::MfaTestKey() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("EVP_RSA_gen");
}
// Given a null pointer, i2d_PUBKEY allocates the buffer itself; it is copied and then released
// with OPENSSL_free.
Bytes MfaTestKey::public_key_der() const {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key_.get(), &der);
    if (n <= 0) throw std::runtime_error("i2d_PUBKEY");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}
// Computes the same digest that mfa_signature_ok derives from the password block, over the bytes
// as they are sent.
std::array<std::uint8_t, 32> MfaTestKey::token_of(std::span<const std::uint8_t> password_block) {
    std::array<std::uint8_t, 32> token{};
    SHA256(password_block.data(), password_block.size(), token.data());
    return token;
}
// Signs the token as a finished digest, with no second hash, which is the form mfa_signature_ok
// checks.
std::array<std::uint8_t, 256> MfaTestKey::sign(std::span<const std::uint8_t, 32> token) const {
    std::array<std::uint8_t, 256> out{};
    // Goes in as the buffer's size and comes out as the signature's length; a length other than
    // 256 counts as a failure.
    std::size_t len = out.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_sign(ctx, out.data(), &len, token.data(), token.size()) == 1 && len == out.size();
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("EVP_PKEY_sign");
    return out;
}

bool MgmtHandlers::user_has_mfa(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    const auto u = state_->users.find(name);
    return u != state_->users.end() && !u->second.mfa_public_key_der.empty();
}
bool MgmtHandlers::user_has_quorum_key(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    const auto u = state_->users.find(name);
    return u != state_->users.end() && !u->second.quorum_modulus.empty();
}
std::size_t MgmtHandlers::masked_user_extractions() const {
    std::lock_guard lock(state_->mutex);
    return state_->masked_extractions;
}
std::size_t MgmtHandlers::masked_user_insertions() const {
    std::lock_guard lock(state_->mutex);
    return state_->masked_insertions;
}
// These statuses are used up before the request is even looked at, so a malformed insertion takes
// one too.
void MgmtHandlers::answer_next_masked_user_insertions(std::vector<std::uint32_t> statuses) {
    std::lock_guard lock(state_->mutex);
    state_->masked_insert_answers.insert(state_->masked_insert_answers.end(), statuses.begin(), statuses.end());
}

// Puts the user in directly, without the command's checks on name, type or officer, and replaces
// one of the same name. A given id is used as it is and doesn't move the counter.
void MgmtHandlers::add_user(SimUser user) {
    std::lock_guard lock(state_->mutex);
    State::User u;
    u.id = user.id ? *user.id : state_->next_user_id++;
    u.type = user.type;
    u.password = std::move(user.password);
    u.mfa_public_key_der = std::move(user.mfa_public_key_der);
    u.quorum_modulus = std::move(user.quorum_modulus);
    u.quorum_exponent = std::move(user.quorum_exponent);
    state_->users[user.name] = std::move(u);
}
void MgmtHandlers::answer_next_logouts(std::vector<std::uint32_t> statuses) {
    std::lock_guard lock(state_->mutex);
    state_->logout_answers.insert(state_->logout_answers.end(), statuses.begin(), statuses.end());
}
std::size_t MgmtHandlers::logout_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->logouts;
}
// Counts logins, not sessions: two linked sessions with one login count as 1.
std::size_t MgmtHandlers::logged_in_sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}
std::size_t MgmtHandlers::user_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->users.size();
}
bool MgmtHandlers::user_matches(const std::string& name, std::uint32_t type, const Bytes& password) const {
    std::lock_guard lock(state_->mutex);
    const auto u = state_->users.find(name);
    return u != state_->users.end() && u->second.type == type && u->second.password == password;
}
// The only thing that moves the token clock. Expired tokens disappear at the next token command or
// token_count.
void MgmtHandlers::advance_clock(std::uint64_t seconds) {
    std::lock_guard lock(state_->mutex);
    state_->clock_seconds += seconds;
}
// Drops expired tokens first, so the number is right straight after advance_clock.
std::size_t MgmtHandlers::token_count() const {
    std::lock_guard lock(state_->mutex);
    state_->drop_expired_tokens();
    return state_->tokens.size();
}
// Counts library commands whose layout couldn't be read. Data of the wrong size for a particular
// command are refused without being counted here.
std::size_t MgmtHandlers::malformed_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->malformed;
}
// A nonzero status refuses client data queries in place of the feature list; 0 brings the list
// back.
void MgmtHandlers::answer_client_data(std::vector<std::string> allowed_features, std::uint32_t status) {
    std::lock_guard lock(state_->mutex);
    state_->config.allowed_features = std::move(allowed_features);
    state_->config.client_data_status = status;
}
// Without a value, answers repeat the request's own id again.
void MgmtHandlers::answer_extension_with_request_id(std::optional<std::string> request_id) {
    std::lock_guard lock(state_->mutex);
    state_->extension_request_id = std::move(request_id);
}
std::size_t MgmtHandlers::client_data_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->client_data_queries;
}
std::size_t MgmtHandlers::stored_certificates() const {
    std::lock_guard lock(state_->mutex);
    return state_->cert_store.size();
}
std::size_t MgmtHandlers::certificate_searches() const {
    std::lock_guard lock(state_->mutex);
    return state_->cert_store.find_requests();
}
// Also true when no client data query has arrived yet.
bool MgmtHandlers::client_data_requests_were_plain() const {
    std::lock_guard lock(state_->mutex);
    return state_->client_data_plain;
}

std::optional<bool> MgmtHandlers::policy(std::uint32_t number) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->policies.find(number);
    if (it == state_->policies.end()) return std::nullopt;
    return it->second;
}
// Unlike the command, this can add a new policy number or, without a value, remove one; the
// command then refuses the removed number.
void MgmtHandlers::set_policy(std::uint32_t number, std::optional<bool> value) {
    std::lock_guard lock(state_->mutex);
    if (value) {
        state_->policies[number] = *value;
    } else {
        state_->policies.erase(number);
    }
}
// Throws std::out_of_range for a service above 12. The value isn't limited to 1 to 255 as it is in
// the command.
void MgmtHandlers::set_quorum_value(std::uint32_t service, std::uint32_t m) {
    std::lock_guard lock(state_->mutex);
    state_->m_values.at(service) = m;
}
// Overwrites whatever the slot holds and asks for no officer.
void MgmtHandlers::install_trust_anchor(std::uint32_t slot, const std::string& pem, std::uint32_t version) {
    std::lock_guard lock(state_->mutex);
    state_->anchors[slot] = {Bytes(pem.begin(), pem.end()), version};
}
std::size_t MgmtHandlers::trust_anchor_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->anchors.size();
}

// Copies the anchors under the lock and does the certificate work after releasing it, so requests
// aren't held up by OpenSSL.
bool MgmtHandlers::admits_client_certificate(const std::string& pem) const {
    std::vector<Bytes> anchors;
    {
        std::lock_guard lock(state_->mutex);
        const auto enforced = state_->policies.find(kPolicyEnforceMtls);
        // With the policy off or removed, the certificate isn't even parsed, and unreadable text
        // is admitted as well.
        if (enforced == state_->policies.end() || !enforced->second) return true;
        for (const auto& [slot, anchor] : state_->anchors) anchors.push_back(anchor.first);
    }
    using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
    using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
    const auto read = [](const void* data, std::size_t size) {
        // The BIO reads straight from the caller's bytes without copying them, so they must last
        // until parsing ends.
        BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(size)), &BIO_free);
        return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    };
    const X509Ptr client = read(pem.data(), pem.size());
    if (!client) return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    for (const Bytes& anchor : anchors) {
        const X509Ptr cert = read(anchor.data(), anchor.size());
        // The store takes its own reference, so `cert` may be freed at the end of each round.
        // Anchors that can't be parsed are passed over; with none left, verification fails.
        if (cert) X509_STORE_add_cert(store.get(), cert.get());
    }
    // Declared after the store and the client certificate it points to, so it is destroyed before
    // them.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    // No intermediate certificates are passed in, so the chain has to be built from the client
    // certificate and the anchors alone.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), client.get(), nullptr) != 1) return false;
    return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace velmora::sim
