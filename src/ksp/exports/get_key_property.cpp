// VelmoraKspGetKeyProperty: one property of a key handle, or its size.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/key_properties.hpp"

SECURITY_STATUS VelmoraKspGetKeyProperty(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, LPCWSTR pszProperty,
                                         PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
    using namespace velmora::ksp;
    return run_export("VelmoraKspGetKeyProperty", kGetKeyPropertyTarget, [&]() -> std::expected<void, GetKeyPropertyError> {
        auto value = get_key_property(KspContext::instance(), hProvider, hKey, pszProperty, dwFlags, pcbResult != nullptr);
        if (!value) return std::unexpected(std::move(value.error()));
        return hand_out<GetKeyPropertyError>(*value, pbOutput, cbOutput, pcbResult, false);
    });
}
