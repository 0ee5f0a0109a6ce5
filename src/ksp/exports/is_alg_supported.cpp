/*
 * Answers NTE_NOT_SUPPORTED through the export frame without looking at the algorithm name.
 */
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

// The bare status skips error_to_status, so no ERROR line is logged.
SECURITY_STATUS VelmoraKspIsAlgSupported(NCRYPT_PROV_HANDLE, LPCWSTR, DWORD) {
    return velmora::ksp::run_export("VelmoraKspIsAlgSupported", "velmora_ksp::velmora_ksp::provider::is_alg_supported",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
