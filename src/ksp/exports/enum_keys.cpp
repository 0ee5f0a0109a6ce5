// VelmoraKspEnumKeys: not built yet; answers NTE_NOT_SUPPORTED inside the export frame.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspEnumKeys(NCRYPT_PROV_HANDLE /*hProvider*/, LPCWSTR /*pszScope*/, NCryptKeyName** /*ppKeyName*/,
                                   PVOID* /*ppEnumState*/, DWORD /*dwFlags*/) {
    return velmora::ksp::run_export("VelmoraKspEnumKeys", "velmora_ksp::velmora_ksp::provider::enum_keys",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
