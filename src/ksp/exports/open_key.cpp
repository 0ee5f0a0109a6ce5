// VelmoraKspOpenKey: not built yet; answers NTE_NOT_SUPPORTED inside the export frame.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspOpenKey(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE* /*phKey*/, LPCWSTR /*pszKeyName*/,
                                  DWORD /*dwLegacyKeySpec*/, DWORD /*dwFlags*/) {
    return velmora::ksp::run_export("VelmoraKspOpenKey", "velmora_ksp::velmora_ksp::provider::open_key",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
