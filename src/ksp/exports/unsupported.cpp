// The ten table functions the provider does not support: they ignore every argument,
// touch no handle or buffer, and answer NTE_NOT_SUPPORTED.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

using velmora::ksp::unsupported_export;

SECURITY_STATUS VelmoraKspEncrypt(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, PBYTE, DWORD, void*, PBYTE, DWORD, DWORD*,
                                  DWORD) {
    return unsupported_export("VelmoraKspEncrypt");
}

SECURITY_STATUS VelmoraKspImportKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*,
                                    NCRYPT_KEY_HANDLE*, PBYTE, DWORD, DWORD) {
    return unsupported_export("VelmoraKspImportKey");
}

SECURITY_STATUS VelmoraKspPromptUser(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, DWORD) {
    return unsupported_export("VelmoraKspPromptUser");
}

SECURITY_STATUS VelmoraKspNotifyChangeKey(NCRYPT_PROV_HANDLE, HANDLE*, DWORD) {
    return unsupported_export("VelmoraKspNotifyChangeKey");
}

SECURITY_STATUS VelmoraKspSecretAgreement(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE,
                                          NCRYPT_SECRET_HANDLE*, DWORD) {
    return unsupported_export("VelmoraKspSecretAgreement");
}

SECURITY_STATUS VelmoraKspDeriveKey(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE, LPCWSTR, NCryptBufferDesc*, PBYTE, DWORD,
                                    DWORD*, ULONG) {
    return unsupported_export("VelmoraKspDeriveKey");
}

SECURITY_STATUS VelmoraKspFreeSecret(NCRYPT_PROV_HANDLE, NCRYPT_SECRET_HANDLE) {
    return unsupported_export("VelmoraKspFreeSecret");
}

SECURITY_STATUS VelmoraKspKeyDerivation(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCryptBufferDesc*, PUCHAR, DWORD, DWORD*,
                                        ULONG) {
    return unsupported_export("VelmoraKspKeyDerivation");
}

SECURITY_STATUS VelmoraKspCreateClaim(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, DWORD,
                                      NCryptBufferDesc*, PBYTE, DWORD, DWORD*, DWORD) {
    return unsupported_export("VelmoraKspCreateClaim");
}

SECURITY_STATUS VelmoraKspVerifyClaim(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, DWORD,
                                      NCryptBufferDesc*, PBYTE, DWORD, NCryptBufferDesc*, DWORD) {
    return unsupported_export("VelmoraKspVerifyClaim");
}
