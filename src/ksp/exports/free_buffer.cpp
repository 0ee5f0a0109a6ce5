// VelmoraKspFreeBuffer: releases a block an export handed out. An unknown address is
// NTE_FAIL without an ERROR line and without touching the memory.
#include "ksp/buffer_registry.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"

SECURITY_STATUS VelmoraKspFreeBuffer(PVOID pvInput) {
    return velmora::ksp::run_export("VelmoraKspFreeBuffer", "velmora_ksp::velmora_ksp::provider::free_buffer", [&] {
        return velmora::ksp::BufferRegistry::instance().free_buffer(pvInput) ? velmora::platform::ERROR_SUCCESS
                                                                             : velmora::platform::NTE_FAIL;
    });
}
