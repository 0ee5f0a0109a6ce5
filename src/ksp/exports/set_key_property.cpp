// VelmoraKspSetKeyProperty: not built yet; answers NTE_NOT_SUPPORTED inside the export frame.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspSetKeyProperty(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE /*hKey*/, LPCWSTR /*pszProperty*/,
                                         PBYTE /*pbInput*/, DWORD /*cbInput*/, DWORD /*dwFlags*/) {
    return velmora::ksp::run_export("VelmoraKspSetKeyProperty", "velmora_ksp::velmora_ksp::provider::set_key_property",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
