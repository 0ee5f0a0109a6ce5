// VelmoraKspDeleteKey: removes a key for good and releases its handle.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/key_deletion.hpp"

SECURITY_STATUS VelmoraKspDeleteKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
    return velmora::ksp::run_export("VelmoraKspDeleteKey", velmora::ksp::kDeleteKeyTarget, [&] {
        return velmora::ksp::delete_key(velmora::ksp::KspContext::instance(), hProvider, hKey, dwFlags);
    });
}
