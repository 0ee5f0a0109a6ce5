// ksp_router algorithms: the algorithms the provider offers, on one line.
#include <cstdio>
#include <string>

#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

void register_algorithms(Router& router) {
    router.add_command("algorithms", "List the provider's algorithms", [](Session& s) {
        platform::DWORD count = 0;
        platform::NCryptAlgorithmName* list = nullptr;
        if (const SECURITY_STATUS st = s.table.EnumAlgorithms(s.provider, 0, &count, &list, 0); st != platform::ERROR_SUCCESS) {
            return fail("EnumAlgorithms", st);
        }
        std::string line;
        for (platform::DWORD i = 0; i < count; ++i) {
            if (!line.empty()) line += ' ';
            line += from_wide(list[i].pszName);
        }
        (void)s.table.FreeBuffer(list);
        std::printf("%s\n", line.c_str());
        return kExitSuccess;
    });
}

}  // namespace velmora::ksp_router
