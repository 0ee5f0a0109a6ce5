/*
 * Lays out, pads and encrypts a password for one HSM connection. encrypt_user_password takes the
 * key and the initialisation value from the connection's record and draws the IV. It hands them to
 * encrypt_password, which works on its arguments alone and so gives the same bytes for the same
 * inputs. Errors leave as EncryptPasswordError, with OpenSSL's error queue cleared after a failed
 * OpenSSL step.
 */
#include "connection/password_encryption.hpp"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/log.hpp"
#include "platform/memory_lock.hpp"

namespace velmora::connection {

namespace {

using platform::LogLevel;

// The AES block length. With the cipher's own padding off, the plaintext length must be a multiple
// of it.
constexpr std::size_t kBlockSize = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Most significant byte first whatever the host's byte order: 0x01020304 is appended as 01 02 03
// 04. The growth result must be checked, as a failed append leaves the plaintext incomplete.
secret_alloc::Growth put_be32(secret_alloc::SecretVec& out, std::uint32_t v) {
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return out.extend_from_slice(bytes);
}

std::unexpected<EncryptPasswordError> fail(EncryptPasswordError::Kind kind) {
    // The failed call's entries must not surface in an unrelated later OpenSSL call.
    ERR_clear_error();
    return std::unexpected(EncryptPasswordError(kind));
}

}  // namespace

// Lives in a coroutine frame, so it is not file-local.
namespace password_encryption_detail {

// Wipes a stack copy of key material when the call ends, on every path.
template <std::size_t N>
struct WipedArray {
    std::array<std::uint8_t, N> bytes{};
    WipedArray() = default;
    // Not copyable, so that the key bytes stay in this one array.
    WipedArray(const WipedArray&) = delete;
    WipedArray& operator=(const WipedArray&) = delete;
    ~WipedArray() { platform::secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace password_encryption_detail

using password_encryption_detail::WipedArray;

std::expected<EncryptedPassword, EncryptPasswordError> encrypt_password(
    const secret_alloc::SecretVec& password, std::uint32_t first, std::uint32_t second,
    std::span<const std::uint8_t, kPasswordIvSize> iv, std::span<const std::uint8_t, kPasswordKeySize> pek) {
    using Kind = EncryptPasswordError::Kind;
    platform::log(LogLevel::trace, kEncryptPasswordLogTarget, "length of PEK: {}", pek.size());

    // 64 bytes hold a password of up to 55 bytes without growing: 55 + 8 bytes of values + 1 of
    // padding. At 56 the length before padding is already 64 and a whole block of 16 follows.
    secret_alloc::SecretVec plaintext = secret_alloc::SecretVec::with_capacity(64);
    if (!plaintext.extend_from_slice(password.as_slice()) || !put_be32(plaintext, first) ||
        !put_be32(plaintext, second)) {
        return fail(Kind::Encryption);
    }
    // Never zero: a 5-byte password gives 13 bytes and 3 of padding, an 8-byte one gives 16 bytes
    // and 16 of padding. The last byte therefore tells how many to strip.
    const std::size_t padding = kBlockSize - plaintext.size() % kBlockSize;
    for (std::size_t i = 0; i < padding; ++i) {
        if (!plaintext.push_back(static_cast<std::uint8_t>(padding))) return fail(Kind::Encryption);
    }
    // EVP_EncryptUpdate takes its length as an int, so this must come before the cast below.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) return fail(Kind::Encryption);

    CipherContext ctx(EVP_CIPHER_CTX_new());
    // Padding is switched off because the plaintext is padded already. Left on, the final call
    // would add one more block, for which the output has no room.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, pek.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return fail(Kind::InvalidKeyIv);
    }

    EncryptedPassword out = secret_alloc::SecretVec::with_capacity(kPasswordIvSize + plaintext.size());
    if (!out.resize(kPasswordIvSize + plaintext.size())) return fail(Kind::Encryption);
    std::copy(iv.begin(), iv.end(), out.data());
    int written = 0;
    int final_written = 0;
    // The ciphertext goes behind the IV. For whole blocks without padding the final call adds
    // nothing, so both counts together must equal the plaintext length.
    if (EVP_EncryptUpdate(ctx.get(), out.data() + kPasswordIvSize, &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kPasswordIvSize + written, &final_written) != 1 ||
        static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written) != plaintext.size()) {
        return fail(Kind::Encryption);
    }
    return out;
}

boost::asio::awaitable<std::expected<EncryptedPassword, EncryptPasswordError>> encrypt_user_password(
    HsmConnection& connection, const secret_alloc::SecretVec& password, std::uint32_t caller_value) {
    WipedArray<kPasswordKeySize> pek;
    std::uint32_t init_value = 0;
    {
        auto connected = connection.get_server_connection();
        if (!connected) co_return std::unexpected(core::to_operation_error<EncryptPasswordError>(std::move(connected.error())));
        // Both values from the one record, which is let go right after.
        const auto key = (*connected)->password_key();
        // The smaller of the two sizes keeps the copy inside the array.
        std::copy_n(key.begin(), std::min(key.size(), kPasswordKeySize), pek.bytes.begin());
        init_value = (*connected)->app_initialize().flags;
    }

    // In CBC mode a fresh IV makes the same password encrypt differently each time.
    PasswordIv iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        ERR_clear_error();
        co_return std::unexpected(core::to_operation_error<EncryptPasswordError>(
            core::ProviderError(core::ProviderError::Kind::FunctionFailed)));
    }
    // The order matters: the caller's value is laid out before the HSM's, and the two have the
    // same type, so a swap would compile.
    co_return encrypt_password(password, caller_value, init_value, iv, pek.bytes);
}

}  // namespace velmora::connection
