// VelmoraKspIsAlgSupported: whether an algorithm identifier is one of the four.
#include "ksp/algorithms.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspIsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags) {
    return velmora::ksp::run_export("VelmoraKspIsAlgSupported", "velmora_ksp::velmora_ksp::provider::is_alg_supported", [&] {
        return velmora::ksp::is_algorithm_supported(velmora::ksp::KspContext::instance(), hProvider, pszAlgId, dwFlags);
    });
}
