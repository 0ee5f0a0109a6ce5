// VelmoraKspOpenKey: opens a persisted key by name and hands out a key handle for it.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/key_opening.hpp"

SECURITY_STATUS VelmoraKspOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                                  DWORD /*dwLegacyKeySpec*/, DWORD /*dwFlags*/) {
    using namespace velmora::ksp;
    return run_export("VelmoraKspOpenKey", kOpenKeyTarget, [&]() -> std::expected<void, OpenKeyError> {
        auto handle = open_key(KspContext::instance(), hProvider, pszKeyName, phKey != nullptr);
        if (!handle) return std::unexpected(std::move(handle.error()));
        *phKey = *handle;
        return {};
    });
}
