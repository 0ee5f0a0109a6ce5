// The library's two entry points and the static function table they hand out.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "platform/log.hpp"

namespace {

constexpr NCRYPT_KEY_STORAGE_FUNCTION_TABLE kKspFunctionTable{
    velmora::platform::NCRYPT_KEY_STORAGE_INTERFACE_VERSION,
    &VelmoraKspOpenProvider,
    &VelmoraKspOpenKey,
    &VelmoraKspCreatePersistedKey,
    &VelmoraKspGetProviderProperty,
    &VelmoraKspGetKeyProperty,
    &VelmoraKspSetProviderProperty,
    &VelmoraKspSetKeyProperty,
    &VelmoraKspFinalizeKey,
    &VelmoraKspDeleteKey,
    &VelmoraKspFreeProvider,
    &VelmoraKspFreeKey,
    &VelmoraKspFreeBuffer,
    &VelmoraKspEncrypt,
    &VelmoraKspDecrypt,
    &VelmoraKspIsAlgSupported,
    &VelmoraKspEnumAlgorithms,
    &VelmoraKspEnumKeys,
    &VelmoraKspImportKey,
    &VelmoraKspExportKey,
    &VelmoraKspSignHash,
    &VelmoraKspVerifySignature,
    &VelmoraKspPromptUser,
    &VelmoraKspNotifyChangeKey,
    &VelmoraKspSecretAgreement,
    &VelmoraKspDeriveKey,
    &VelmoraKspFreeSecret,
    &VelmoraKspKeyDerivation,
    &VelmoraKspCreateClaim,
    &VelmoraKspVerifyClaim,
};

}  // namespace

BOOL DllMain(HANDLE /*hinstDLL*/, DWORD fdwReason, PVOID /*lpvReserved*/) {
    // Unloading stops nothing: providers and the runtime live until their last handle goes.
    if (fdwReason != velmora::platform::DLL_PROCESS_ATTACH) return 1;
    return velmora::ksp::ensure_log_bootstrap("DllMain panicked, returning false\n") ? 1 : 0;
}

SECURITY_STATUS GetKeyStorageInterface(LPCWSTR /*pszProviderName*/, NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable,
                                       DWORD /*dwFlags*/) {
    // The router always passes somewhere to write; a null one is refused rather than written through.
    if (ppFunctionTable == nullptr) return velmora::platform::NTE_INVALID_PARAMETER;
    // The table is read-only data; the router's field type is a non-const pointer.
    *ppFunctionTable = const_cast<NCRYPT_KEY_STORAGE_FUNCTION_TABLE*>(&kKspFunctionTable);
    (void)velmora::ksp::ensure_log_bootstrap();
    try {
        velmora::platform::log(velmora::platform::LogLevel::debug, "velmora_ksp::velmora_ksp",
                               "GetKeyStorageInterface completed, returning ERROR_SUCCESS");
    } catch (...) {
    }
    return velmora::platform::ERROR_SUCCESS;
}
