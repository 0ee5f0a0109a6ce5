// VelmoraKspDecrypt: decrypts a ciphertext with the private half of an RSA key.
#include "ksp/crypto_exports.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

// The definition takes its C linkage from the declaration in ksp_exports.hpp, so the parameter
// types must match it exactly.
SECURITY_STATUS VelmoraKspDecrypt(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput,
                                  void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
    // Capturing by reference holds because run_export calls the body on this thread before it
    // returns.
    return velmora::ksp::run_export("VelmoraKspDecrypt", "velmora_ksp::velmora_ksp::provider::decrypt", [&] {
        return velmora::ksp::decrypt(velmora::ksp::KspContext::instance(), hProvider, hKey, pbInput, cbInput,
                                     pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
    });
}
