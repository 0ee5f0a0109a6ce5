// VelmoraKspSetKeyProperty: changes a key being created before it is generated.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/key_properties.hpp"

SECURITY_STATUS VelmoraKspSetKeyProperty(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, LPCWSTR pszProperty,
                                         PBYTE pbInput, DWORD cbInput, DWORD /*dwFlags*/) {
    using namespace velmora::ksp;
    return run_export("VelmoraKspSetKeyProperty", kSetKeyPropertyTarget, [&] {
        return set_key_property(KspContext::instance(), hProvider, hKey, pszProperty, pbInput, cbInput);
    });
}
