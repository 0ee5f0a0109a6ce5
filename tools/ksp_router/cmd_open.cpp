// ksp_router open --name N: opens a key by name and reports its handle.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "ksp_router/named_key.hpp"

namespace velmora::ksp_router {

void register_open(Router& router) {
    auto name = std::make_shared<std::string>();
    CLI::App* command = router.add_command("open", "Open a key by name", [name](Session& s) {
        const NamedKey key(s, *name);
        if (!key.is_open()) return key.failure();
        std::printf("%s\n", fmt::format("Opened key {}: handle 0x{:016X}", *name, key.handle()).c_str());
        return kExitSuccess;
    });
    command->add_option("--name", *name, "Key name")->required();
}

}  // namespace velmora::ksp_router
