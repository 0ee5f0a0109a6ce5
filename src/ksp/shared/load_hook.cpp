// Linux has no loader calling DllMain: a load-time constructor of the shared library
// stands in for the process attach.
#include "ksp/exports/ksp_exports.hpp"

namespace {

__attribute__((constructor)) void velmora_ksp_library_loaded() {
    (void)DllMain(nullptr, velmora::platform::DLL_PROCESS_ATTACH, nullptr);
}

}  // namespace
