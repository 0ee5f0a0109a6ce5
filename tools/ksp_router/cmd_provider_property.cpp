// ksp_router provider-property <NAME>: one provider property, as text or as a number.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

void register_provider_property(Router& router) {
    auto name = std::make_shared<std::string>();
    CLI::App* command = router.add_command("provider-property", "Read one provider property", [name](Session& s) {
        const std::u16string wide = to_wide(*name);
        platform::DWORD size = 0;
        SECURITY_STATUS st = s.table.GetProviderProperty(s.provider, wide.c_str(), nullptr, 0, &size, 0);
        if (st != platform::ERROR_SUCCESS) return fail("GetProviderProperty", st);
        std::vector<std::uint8_t> value(size);
        st = s.table.GetProviderProperty(s.provider, wide.c_str(), value.data(), size, &size, 0);
        if (st != platform::ERROR_SUCCESS) return fail("GetProviderProperty", st);
        value.resize(size);
        std::string shown;
        if (*name == "Name" || *name == "Use Context") {
            shown = from_wide_bytes(value.data(), value.size());
        } else if (value.size() == 4) {
            shown = std::to_string(value[0] | (value[1] << 8) | (value[2] << 16) | (static_cast<std::uint32_t>(value[3]) << 24));
        } else {
            for (std::uint8_t b : value) shown += fmt::format("{:02X}", b);
        }
        std::printf("%s\n", fmt::format("{}: {}", *name, shown).c_str());
        return kExitSuccess;
    });
    command->add_option("name", *name, "Property name, e.g. \"Name\" or \"Impl Type\"")->required();
}

}  // namespace velmora::ksp_router
