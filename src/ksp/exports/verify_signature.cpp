// VelmoraKspVerifySignature: not built yet; answers NTE_NOT_SUPPORTED inside the export frame.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspVerifySignature(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE /*hKey*/,
                                          void* /*pPaddingInfo*/, PBYTE /*pbHashValue*/, DWORD /*cbHashValue*/,
                                          PBYTE /*pbSignature*/, DWORD /*cbSignature*/, DWORD /*dwFlags*/) {
    return velmora::ksp::run_export("VelmoraKspVerifySignature", "velmora_ksp::velmora_ksp::provider::verify_signature",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
