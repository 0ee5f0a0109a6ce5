// VelmoraKspEnumAlgorithms: the four algorithms, in a block the caller frees with FreeBuffer.
#include "ksp/algorithms.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                         NCryptAlgorithmName** ppAlgList, DWORD dwFlags) {
    return velmora::ksp::run_export("VelmoraKspEnumAlgorithms", "velmora_ksp::velmora_ksp::provider::enum_algorithms", [&] {
        return velmora::ksp::enum_algorithms(velmora::ksp::KspContext::instance(), hProvider, dwAlgOperations,
                                             pdwAlgCount, ppAlgList, dwFlags);
    });
}
