// VelmoraKspEnumKeys: the next key name of an enumeration the caller holds.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/key_enumeration.hpp"

SECURITY_STATUS VelmoraKspEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR /*pszScope*/, NCryptKeyName** ppKeyName,
                                   PVOID* ppEnumState, DWORD /*dwFlags*/) {
    using namespace velmora::ksp;
    return run_export("VelmoraKspEnumKeys", kEnumKeysTarget,
                      [&] { return enum_keys(KspContext::instance(), hProvider, ppKeyName, ppEnumState); });
}
