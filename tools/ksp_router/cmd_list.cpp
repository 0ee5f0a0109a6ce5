// ksp_router list: every key the provider can open, with its algorithm, on one line.
#include <cstdio>
#include <string>

#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

void register_list(Router& router) {
    router.add_command("list", "List the keys by name and algorithm", [](Session& s) {
        std::string line;
        platform::PVOID state = nullptr;
        int exit_code = kExitSuccess;
        for (;;) {
            platform::NCryptKeyName* key = nullptr;
            const SECURITY_STATUS st = s.table.EnumKeys(s.provider, nullptr, &key, &state, 0);
            if (st == platform::NTE_NO_MORE_ITEMS) break;
            if (st != platform::ERROR_SUCCESS) {
                exit_code = fail("EnumKeys", st);
                break;
            }
            if (!line.empty()) line += ", ";
            line += from_wide(key->pszName) + " (" + from_wide(key->pszAlgid) + ")";
            (void)s.table.FreeBuffer(key);
        }
        if (state != nullptr) (void)s.table.FreeBuffer(state);
        if (exit_code != kExitSuccess) return exit_code;
        std::printf("Keys: %s\n", line.empty() ? "(none)" : line.c_str());
        return kExitSuccess;
    });
}

}  // namespace velmora::ksp_router
