// VelmoraKspCreatePersistedKey: not built yet; answers NTE_NOT_SUPPORTED inside the export frame.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspCreatePersistedKey(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE* /*phKey*/,
                                             LPCWSTR /*pszAlgId*/, LPCWSTR /*pszKeyName*/, DWORD /*dwLegacyKeySpec*/,
                                             DWORD /*dwFlags*/) {
    return velmora::ksp::run_export("VelmoraKspCreatePersistedKey", "velmora_ksp::velmora_ksp::provider::create_persisted_key",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
