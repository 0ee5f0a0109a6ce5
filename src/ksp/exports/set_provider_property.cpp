#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspSetProviderProperty(NCRYPT_PROV_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD) {
    return velmora::ksp::run_export("VelmoraKspSetProviderProperty",
                                    "velmora_ksp::velmora_ksp::provider::set_provider_property",
                                    [] { return velmora::platform::NTE_NOT_SUPPORTED; });
}
