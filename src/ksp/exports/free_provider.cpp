// VelmoraKspFreeProvider: releases one provider handle; the entry's last handle logs out.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/ksp_context.hpp"

SECURITY_STATUS VelmoraKspFreeProvider(NCRYPT_PROV_HANDLE hProvider) {
    return velmora::ksp::run_export("VelmoraKspFreeProvider", "velmora_ksp::velmora_ksp::provider::free_provider",
                                    [&] { return velmora::ksp::KspContext::instance().close_provider(hProvider); });
}
