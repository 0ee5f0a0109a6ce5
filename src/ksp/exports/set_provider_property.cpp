// VelmoraKspSetProviderProperty: "Use Context" is the only provider property that can be set.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/provider_properties.hpp"

SECURITY_STATUS VelmoraKspSetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty, PBYTE pbInput,
                                              DWORD cbInput, DWORD dwFlags) {
    return velmora::ksp::run_export("VelmoraKspSetProviderProperty",
                                    "velmora_ksp::velmora_ksp::provider::set_provider_property", [&] {
                                        return velmora::ksp::set_provider_property(velmora::ksp::KspContext::instance(),
                                                                                   hProvider, pszProperty, pbInput,
                                                                                   cbInput, dwFlags);
                                    });
}
