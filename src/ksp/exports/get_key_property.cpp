// VelmoraKspGetKeyProperty: not built yet; answers NTE_NOT_SUPPORTED inside the export frame.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspGetKeyProperty(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE /*hKey*/, LPCWSTR /*pszProperty*/,
                                         PBYTE /*pbOutput*/, DWORD /*cbOutput*/, DWORD* /*pcbResult*/, DWORD /*dwFlags*/) {
    return velmora::ksp::run_export("VelmoraKspGetKeyProperty", "velmora_ksp::velmora_ksp::provider::get_key_property",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
