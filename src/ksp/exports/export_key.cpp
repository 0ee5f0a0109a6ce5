// VelmoraKspExportKey: the public half of an RSA or ECDSA key as a CNG public key blob.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/key_export.hpp"
#include "ksp/key_properties.hpp"

SECURITY_STATUS VelmoraKspExportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                    NCRYPT_KEY_HANDLE /*hExportKey*/, LPCWSTR pszBlobType,
                                    NCryptBufferDesc* /*pParameterList*/, PBYTE pbOutput, DWORD cbOutput,
                                    DWORD* pcbResult, DWORD dwFlags) {
    using namespace velmora::ksp;
    return run_export("VelmoraKspExportKey", kExportKeyTarget, [&]() -> std::expected<void, ExportKeyError> {
        auto blob = export_public_key(KspContext::instance(), hProvider, hKey, pszBlobType, dwFlags, pcbResult != nullptr);
        if (!blob) return std::unexpected(std::move(blob.error()));
        return hand_out<ExportKeyError>(*blob, pbOutput, cbOutput, pcbResult, true);
    });
}
