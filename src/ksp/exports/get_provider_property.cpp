/*
 * Answers NTE_NOT_SUPPORTED for each property name, through the export frame and its two DEBUG
 * lines.
 */
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

// pcbResult is left unwritten, so a size query learns no length.
SECURITY_STATUS VelmoraKspGetProviderProperty(NCRYPT_PROV_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD) {
    return velmora::ksp::run_export("VelmoraKspGetProviderProperty",
                                    "velmora_ksp::velmora_ksp::provider::get_provider_property",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
