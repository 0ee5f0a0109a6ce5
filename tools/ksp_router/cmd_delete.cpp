// ksp_router delete --name N: opens the key and deletes it for good.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

void register_delete(Router& router) {
    auto name = std::make_shared<std::string>();
    CLI::App* command = router.add_command("delete", "Delete a key", [name](Session& s) {
        const std::u16string wide = to_wide(*name);
        platform::NCRYPT_KEY_HANDLE key = 0;
        SECURITY_STATUS st = s.table.OpenKey(s.provider, &key, wide.c_str(), 0, 0);
        if (st != platform::ERROR_SUCCESS) return fail("OpenKey", st);
        st = s.table.DeleteKey(s.provider, key, 0);
        if (st != platform::ERROR_SUCCESS) {
            (void)s.table.FreeKey(s.provider, key);
            return fail("DeleteKey", st);
        }
        std::printf("%s\n", fmt::format("deleted {}", *name).c_str());
        return kExitSuccess;
    });
    command->add_option("--name", *name, "Key name")->required();
}

}  // namespace velmora::ksp_router
