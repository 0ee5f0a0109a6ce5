// VelmoraKspSignHash: signs a caller's hash with the private half of a key.
#include "ksp/crypto_exports.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspSignHash(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo,
                                   PBYTE pbHashValue, DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature,
                                   DWORD* pcbResult, DWORD dwFlags) {
    return velmora::ksp::run_export("VelmoraKspSignHash", "velmora_ksp::velmora_ksp::provider::sign_hash", [&] {
        return velmora::ksp::sign_hash(velmora::ksp::KspContext::instance(), hProvider, hKey, pPaddingInfo, pbHashValue,
                                       cbHashValue, pbSignature, cbSignature, pcbResult, dwFlags);
    });
}
