/*
 * Answers NTE_NOT_SUPPORTED through the export frame, whatever the arguments.
 */
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

// Neither the count nor the list pointer is written, so callers have nothing to read or free.
SECURITY_STATUS VelmoraKspEnumAlgorithms(NCRYPT_PROV_HANDLE, DWORD, DWORD*, NCryptAlgorithmName**, DWORD) {
    return velmora::ksp::run_export("VelmoraKspEnumAlgorithms", "velmora_ksp::velmora_ksp::provider::enum_algorithms",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
