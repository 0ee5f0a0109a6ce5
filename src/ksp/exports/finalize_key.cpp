// VelmoraKspFinalizeKey: generates the pair of a key in progress.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/key_creation.hpp"

SECURITY_STATUS VelmoraKspFinalizeKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
    return velmora::ksp::run_export("VelmoraKspFinalizeKey", velmora::ksp::kFinalizeKeyTarget, [&] {
        return velmora::ksp::finalize_key(velmora::ksp::KspContext::instance(), hProvider, hKey, dwFlags);
    });
}
