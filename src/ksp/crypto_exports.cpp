/*
 * Checks the raw pointers, lengths, flags and handles of a signing, verifying or decrypting call,
 * turns them into a plan or a padding choice, and hands that to the session-level helpers. Each of
 * the three paths finds the key under its provider, holds a shared lock on it until the call
 * returns, and demands a finalized key with the half it needs. The order of the checks decides
 * which error is reported when several arguments are bad, and it differs between the three. Where
 * there is a result pointer, it is written on success and on failures that carry a required size.
 */
#include "ksp/crypto_exports.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ksp/crypto_arguments.hpp"
#include "ksp/decryption.hpp"
#include "ksp/hash_signing.hpp"
#include "ksp/ksp_key.hpp"
#include "ksp/signature_verification.hpp"
#include "platform/log.hpp"

namespace velmora::ksp {

namespace crypto_exports_detail {

using platform::LogLevel;

// Keeps an absent length apart from a length of zero: nullopt stays nullopt, while 256 becomes a
// 64-bit 256.
std::optional<std::uint64_t> known_length(const std::optional<std::size_t>& length) {
    if (!length) return std::nullopt;
    return static_cast<std::uint64_t>(*length);
}

// An absent type has to be printable too, because decrypt logs through here when the key has no
// type at all.
std::string key_type_debug(const std::optional<core::KeyType>& type) {
    return type ? fmt::format("Some({})", core::name_of(*type)) : std::string("None");
}

// Callers trace before they validate, so a refused value shows up in the log as well. Flags of 2
// print as 0x00000002.
void trace_flags(std::string_view target, platform::DWORD flags) {
    platform::log(LogLevel::trace, target, "Validating flags: 0x{:08X}", flags);
}

// A zero length returns before the pointer is touched, so null with length 0 gives an empty
// vector; verify_signature relies on this for an empty signature. For any other length the caller
// must already have ruled out null.
std::vector<std::uint8_t> copy_of(const platform::BYTE* bytes, platform::DWORD length) {
    if (length == 0) return {};
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

// The key under the two handles: the provider unknown or the key absent are the export's
// own errors.
template <class E>
std::expected<SharedKey, E> find_key(KspContext& context, platform::NCRYPT_PROV_HANDLE provider,
                                     platform::NCRYPT_KEY_HANDLE key) {
    // The answer has two layers: the outer one is empty when the provider is unknown, the inner
    // one is null when the provider has no such key. The outer layer must be tested first, since
    // the next test dereferences it.
    auto found = context.get_key(provider, key);
    if (!found) return std::unexpected(E::of(E::Kind::InvalidProviderHandle));
    if (!*found) return std::unexpected(E::number(E::Kind::InvalidKeyHandle, key));
    return std::move(*found);
}

// The key and its entry's session in one look-up, with find_key's errors.
template <class E>
std::expected<KspContext::KeyAndSession, E> find_key_and_session(KspContext& context, platform::NCRYPT_PROV_HANDLE provider,
                                                                 platform::NCRYPT_KEY_HANDLE key) {
    // Only the key is tested inside the entry; the session is handed on as it was found.
    auto found = context.get_key_and_session(provider, key);
    if (!found) return std::unexpected(E::of(E::Kind::InvalidProviderHandle));
    if (!found->key) return std::unexpected(E::number(E::Kind::InvalidKeyHandle, key));
    return std::move(*found);
}

// The shared pointer gives the caller its own hold on the session for as long as it works with it.
template <class E>
std::expected<std::shared_ptr<session::ProviderSession>, E> find_session(KspContext& context,
                                                                         platform::NCRYPT_PROV_HANDLE provider) {
    auto session = context.get_session(provider);
    if (!session) return std::unexpected(E::of(E::Kind::InvalidProviderHandle));
    return std::move(*session);
}

}  // namespace crypto_exports_detail

// Arguments are checked before any handle is looked up, so a null hash is reported even when the
// handle is bad too. The size query passes through the same checks and plan building as a real
// signature, so it also needs a hash, valid flags and a readable padding.
std::expected<void, SignHashError> sign_hash(KspContext& context, platform::NCRYPT_PROV_HANDLE provider,
                                             platform::NCRYPT_KEY_HANDLE key_handle, void* padding_info,
                                             const platform::BYTE* hash_value, platform::DWORD hash_length,
                                             platform::BYTE* signature, platform::DWORD buffer_length,
                                             platform::DWORD* result, platform::DWORD flags) {
    namespace d = crypto_exports_detail;
    using K = SignHashErrorKind;
    // Comes first because the size query, a success and some failures all write through this
    // pointer.
    if (result == nullptr) return std::unexpected(SignHashError::named(K::NullArgument, "pcbResult"));
    if (hash_value == nullptr) return std::unexpected(SignHashError::named(K::NullArgument, "pbHashValue"));
    if (hash_length == 0) return std::unexpected(SignHashError::named(K::ZeroArgument, "cbHashValue"));
    d::trace_flags(kSignHashLogTarget, flags);
    if (!sign_verify_flags_allowed(flags)) return std::unexpected(SignHashError::number(K::InvalidFlags, flags));

    // The session with the key: one look-up of the provider's entry for both.
    auto found = d::find_key_and_session<SignHashError>(context, provider, key_handle);
    if (!found) return std::unexpected(std::move(found.error()));
    // Held until return, across the blocking work on the session, because key below points into
    // the locked object. found is declared earlier and so destroyed later, which keeps the mutex
    // alive until it is unlocked.
    const std::shared_lock lock(found->key->mutex);
    // get_if gives null when the variant holds another alternative, which means the key has not
    // been finalized.
    const auto* key = std::get_if<FinalizedKey>(&found->key->key);
    if (key == nullptr) return std::unexpected(SignHashError::number(K::KeyNotFinalized, key_handle));
    // A finalized key may lack its private half; for signing, that is reported as an invalid
    // handle.
    if (!key->private_key) return std::unexpected(SignHashError::number(K::InvalidKeyHandle, key_handle));
    KspContext::log_session_lookup(provider);
    const auto& session = found->session;
    // Must precede the trace below, which dereferences the optional type.
    if (!key->key_type) return std::unexpected(SignHashError::of(K::InvalidKeyType));
    platform::log(platform::LogLevel::trace, kSignHashLogTarget, "Key type: {}", core::name_of(*key->key_type));
    std::vector<std::uint8_t> hash = d::copy_of(hash_value, hash_length);

    SignPlan plan;
    if (*key->key_type == core::KeyType::Ec) {
        plan.scheme = SignScheme::Ecdsa;
        // ECDSA takes no padding, so padding_info is never read for an EC key, and the hash can be
        // moved because the RSA branch is not entered.
        plan.input = std::move(hash);
        plan.known_length = d::known_length(key->ecdsa_signature_length);
    } else if (*key->key_type == core::KeyType::Rsa) {
        // For RSA the flags and padding_info decide the scheme. A refusal here ends the call
        // before a size query is answered.
        auto padding = read_rsa_sign_padding<SignHashError>(padding_info, flags, hash.size(), kSignHashLogTarget,
                                                            "Digest algorithm {}");
        if (!padding) return std::unexpected(std::move(padding.error()));
        // Both stored lengths go along, since the key holds one for each padding scheme; either
        // may be absent.
        auto rsa = rsa_sign_plan(*padding, hash, d::known_length(key->rsa_pkcs1_signature_length),
                                 d::known_length(key->rsa_pss_signature_length));
        if (!rsa) return std::unexpected(std::move(rsa.error()));
        plan = std::move(*rsa);
    } else {
        return std::unexpected(SignHashError::of(K::InvalidKeyType));
    }

    // In a size query buffer_length is ignored, and *result is written only once the length is
    // known.
    if (signature == nullptr) {
        auto length = signature_length(session, *key->private_key, plan);
        if (!length) return std::unexpected(std::move(length.error()));
        *result = *length;
        return {};
    }
    // The plan is moved away here, so it cannot be used afterwards. buffer_length goes along
    // because the size check happens inside the call, before anything is sent.
    auto made = sign_with_key(session, *key->private_key, std::move(plan), buffer_length);
    if (!made) {
        // Only a failure that knows the needed length changes *result; after any other failure the
        // caller's value stays as it was.
        if (made.error().required) *result = *made.error().required;
        return std::unexpected(std::move(made.error().error));
    }
    // There is no bound check at this point: the copy relies on sign_with_key succeeding only when
    // the signature fits buffer_length.
    std::copy(made->begin(), made->end(), signature);
    *result = static_cast<platform::DWORD>(made->size());
    return {};
}

// The key is resolved before the hash is checked, the reverse of sign_hash: with a bad handle and
// a null hash this reports the handle, while sign_hash reports the null argument.
std::expected<void, VerifySignatureError> verify_signature(KspContext& context, platform::NCRYPT_PROV_HANDLE provider,
                                                           platform::NCRYPT_KEY_HANDLE key_handle, void* padding_info,
                                                           const platform::BYTE* hash_value,
                                                           platform::DWORD hash_length,
                                                           const platform::BYTE* signature_value,
                                                           platform::DWORD signature_length, platform::DWORD flags) {
    namespace d = crypto_exports_detail;
    using K = VerifySignatureErrorKind;
    auto shared = d::find_key<VerifySignatureError>(context, provider, key_handle);
    if (!shared) return std::unexpected(std::move(shared.error()));
    // Stays held until verify_with_key has returned, as key and its public half are read from the
    // locked object.
    const std::shared_lock lock((*shared)->mutex);
    const auto* key = std::get_if<FinalizedKey>(&(*shared)->key);
    if (key == nullptr) return std::unexpected(VerifySignatureError::number(K::KeyNotFinalized, key_handle));
    // Only the public half is required, so a key without a private half can still verify.
    if (!key->public_key) return std::unexpected(VerifySignatureError::number(K::InvalidKeyHandle, key_handle));
    if (hash_value == nullptr) return std::unexpected(VerifySignatureError::named(K::NullArgument, "pbHashValue"));
    if (hash_length == 0) return std::unexpected(VerifySignatureError::named(K::ZeroArgument, "cbHashValue"));
    // A length without the bytes would have us read from nowhere.
    if (signature_value == nullptr && signature_length != 0) {
        return std::unexpected(VerifySignatureError::named(K::NullArgument, "pbSignature"));
    }
    d::trace_flags(kVerifySignatureLogTarget, flags);
    if (!sign_verify_flags_allowed(flags)) return std::unexpected(VerifySignatureError::number(K::InvalidFlags, flags));
    // A second look-up, separate from the one for the key, so an unknown provider has to be
    // handled again even though find_key succeeded.
    auto session = d::find_session<VerifySignatureError>(context, provider);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!key->key_type) return std::unexpected(VerifySignatureError::of(K::InvalidKeyType));
    platform::log(platform::LogLevel::trace, kVerifySignatureLogTarget, "Key type: {}", core::name_of(*key->key_type));
    const std::vector<std::uint8_t> hash = d::copy_of(hash_value, hash_length);
    // Not const, so that either branch can move it into its plan. The hash stays in place until
    // return.
    std::vector<std::uint8_t> signature = d::copy_of(signature_value, signature_length);

    VerifyPlan plan;
    if (*key->key_type == core::KeyType::Ec) {
        plan.scheme = VerifyScheme::Ecdsa;
        plan.data = hash;
        plan.signature = std::move(signature);
    } else if (*key->key_type == core::KeyType::Rsa) {
        auto padding = read_rsa_sign_padding<VerifySignatureError>(padding_info, flags, hash.size(),
                                                                   kVerifySignatureLogTarget, "Digest mechanism: {}");
        if (!padding) return std::unexpected(std::move(padding.error()));
        auto rsa = rsa_verify_plan(*padding, hash, std::move(signature));
        if (!rsa) return std::unexpected(std::move(rsa.error()));
        plan = std::move(*rsa);
    } else {
        // A type other than EC or RSA ends with the same error as a missing type.
        return std::unexpected(VerifySignatureError::of(K::InvalidKeyType));
    }
    return verify_with_key(*session, *key->public_key, std::move(plan));
}

// The input and padding are checked before pcbResult, and the handles come last, so bad flags win
// over a null pcbResult and over an unknown key. A size query still needs a non-null input of
// non-zero length.
std::expected<void, DecryptError> decrypt(KspContext& context, platform::NCRYPT_PROV_HANDLE provider,
                                          platform::NCRYPT_KEY_HANDLE key_handle, const platform::BYTE* input,
                                          platform::DWORD input_length, void* padding_info, platform::BYTE* output,
                                          platform::DWORD output_length, platform::DWORD* result,
                                          platform::DWORD flags) {
    namespace d = crypto_exports_detail;
    using K = DecryptErrorKind;
    if (input == nullptr) return std::unexpected(DecryptError::named(K::NullArgument, "pbInput"));
    if (input_length == 0) return std::unexpected(DecryptError::of(K::ZeroInputLength));
    // The copy is consumed only by the real decryption; the size query uses input_length alone.
    std::vector<std::uint8_t> ciphertext = d::copy_of(input, input_length);
    auto padding = read_decrypt_padding(padding_info, flags);
    if (!padding) return std::unexpected(std::move(padding.error()));
    if (result == nullptr) return std::unexpected(DecryptError::named(K::NullArgument, "pcbResult"));

    auto shared = d::find_key<DecryptError>(context, provider, key_handle);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const std::shared_lock lock((*shared)->mutex);
    const auto* key = std::get_if<FinalizedKey>(&(*shared)->key);
    if (key == nullptr) return std::unexpected(DecryptError::number(K::KeyNotFinalized, key_handle));
    // An empty optional never equals Rsa, so this one comparison also refuses a key without a
    // type.
    if (key->key_type != core::KeyType::Rsa) {
        platform::log(platform::LogLevel::err, kDecryptLogTarget, "expected RSA key type, got {}",
                      d::key_type_debug(key->key_type));
        return std::unexpected(DecryptError::of(K::InvalidKeyType));
    }
    if (!key->private_key) {
        platform::log(platform::LogLevel::err, kDecryptLogTarget, "Private key is None");
        return std::unexpected(DecryptError::number(K::InvalidKeyHandle, key_handle));
    }
    auto session = d::find_session<DecryptError>(context, provider);
    if (!session) return std::unexpected(std::move(session.error()));

    // The length answered here may be an upper bound, so the plaintext written by a later call can
    // be shorter.
    if (output == nullptr) {
        auto length = decrypt_output_length(*session, *key->private_key, *padding, input_length);
        if (!length) return std::unexpected(std::move(length.error()));
        *result = *length;
        return {};
    }
    // The plaintext goes straight into the caller's buffer, with output_length as the limit of the
    // span.
    auto written = decrypt_with_key(*session, *key->private_key, *padding, std::move(ciphertext),
                                    std::span<std::uint8_t>(output, output_length));
    if (!written) {
        // With a 32-byte plaintext and a 16-byte buffer, *result becomes 32 and the call still
        // fails.
        if (written.error().required) *result = *written.error().required;
        return std::unexpected(std::move(written.error().error));
    }
    *result = *written;
    return {};
}

}  // namespace velmora::ksp
