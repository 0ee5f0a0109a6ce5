// VelmoraKspExportKey: not built yet; answers NTE_NOT_SUPPORTED inside the export frame.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspExportKey(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE /*hKey*/,
                                    NCRYPT_KEY_HANDLE /*hExportKey*/, LPCWSTR /*pszBlobType*/,
                                    NCryptBufferDesc* /*pParameterList*/, PBYTE /*pbOutput*/, DWORD /*cbOutput*/,
                                    DWORD* /*pcbResult*/, DWORD /*dwFlags*/) {
    return velmora::ksp::run_export("VelmoraKspExportKey", "velmora_ksp::velmora_ksp::provider::export_key",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
