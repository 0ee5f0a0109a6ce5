// VelmoraKspGetProviderProperty: one of the provider's constants or its "Use Context".
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/provider_properties.hpp"

SECURITY_STATUS VelmoraKspGetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty, PBYTE pbOutput,
                                              DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
    return velmora::ksp::run_export("VelmoraKspGetProviderProperty",
                                    "velmora_ksp::velmora_ksp::provider::get_provider_property", [&] {
                                        return velmora::ksp::get_provider_property(velmora::ksp::KspContext::instance(),
                                                                                   hProvider, pszProperty, pbOutput,
                                                                                   cbOutput, pcbResult, dwFlags);
                                    });
}
