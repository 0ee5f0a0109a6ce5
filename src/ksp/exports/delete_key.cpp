// VelmoraKspDeleteKey: not built yet; answers NTE_NOT_SUPPORTED inside the export frame.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspDeleteKey(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE /*hKey*/, DWORD /*dwFlags*/) {
    return velmora::ksp::run_export("VelmoraKspDeleteKey", "velmora_ksp::velmora_ksp::provider::delete_key",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
