// VelmoraKspDecrypt: not built yet; answers NTE_NOT_SUPPORTED inside the export frame.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspDecrypt(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE /*hKey*/, PBYTE /*pbInput*/,
                                  DWORD /*cbInput*/, void* /*pPaddingInfo*/, PBYTE /*pbOutput*/, DWORD /*cbOutput*/,
                                  DWORD* /*pcbResult*/, DWORD /*dwFlags*/) {
    return velmora::ksp::run_export("VelmoraKspDecrypt", "velmora_ksp::velmora_ksp::provider::decrypt",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
