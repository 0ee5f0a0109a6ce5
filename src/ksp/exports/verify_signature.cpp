// VelmoraKspVerifySignature: checks a signature over a caller's hash with the public half of a key.
#include "ksp/crypto_exports.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspVerifySignature(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo,
                                          PBYTE pbHashValue, DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature,
                                          DWORD dwFlags) {
    return velmora::ksp::run_export(
        "VelmoraKspVerifySignature", "velmora_ksp::velmora_ksp::provider::verify_signature", [&] {
            return velmora::ksp::verify_signature(velmora::ksp::KspContext::instance(), hProvider, hKey, pPaddingInfo,
                                                  pbHashValue, cbHashValue, pbSignature, cbSignature, dwFlags);
        });
}
