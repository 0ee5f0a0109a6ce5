#pragma once
// The bodies of VelmoraKspSignHash, VelmoraKspVerifySignature and VelmoraKspDecrypt: the
// argument checks in each export's order, the key and session lookups, and the writes to
// the caller's buffers. The exports only run them in their frame.

#include <expected>

#include "ksp/decrypt_error.hpp"
#include "ksp/ksp_context.hpp"
#include "ksp/sign_hash_error.hpp"
#include "ksp/verify_signature_error.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

// A null pbSignature is a size query. A buffer shorter than the signature is refused before
// anything is sent, with the signature's length stored through pcbResult.
[[nodiscard]] std::expected<void, SignHashError> sign_hash(KspContext& context, platform::NCRYPT_PROV_HANDLE provider,
                                                           platform::NCRYPT_KEY_HANDLE key, void* padding_info,
                                                           const platform::BYTE* hash, platform::DWORD hash_length,
                                                           platform::BYTE* signature, platform::DWORD signature_length,
                                                           platform::DWORD* result, platform::DWORD flags);

// A non-zero cbSignature needs a signature.
[[nodiscard]] std::expected<void, VerifySignatureError> verify_signature(
    KspContext& context, platform::NCRYPT_PROV_HANDLE provider, platform::NCRYPT_KEY_HANDLE key, void* padding_info,
    const platform::BYTE* hash, platform::DWORD hash_length, const platform::BYTE* signature,
    platform::DWORD signature_length, platform::DWORD flags);

// A null pbOutput is a size query. A plaintext longer than cbOutput is refused with its
// length stored through pcbResult.
[[nodiscard]] std::expected<void, DecryptError> decrypt(KspContext& context, platform::NCRYPT_PROV_HANDLE provider,
                                                        platform::NCRYPT_KEY_HANDLE key, const platform::BYTE* input,
                                                        platform::DWORD input_length, void* padding_info,
                                                        platform::BYTE* output, platform::DWORD output_length,
                                                        platform::DWORD* result, platform::DWORD flags);

}  // namespace velmora::ksp
