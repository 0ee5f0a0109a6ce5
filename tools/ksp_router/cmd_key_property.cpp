// ksp_router key-property --name N <PROPERTY>: one property of a key, as text or numbers.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "ksp_router/named_key.hpp"

namespace velmora::ksp_router {

namespace {

std::uint32_t dword_at(const std::vector<std::uint8_t>& v, std::size_t at) {
    return static_cast<std::uint32_t>(v[at]) | static_cast<std::uint32_t>(v[at + 1]) << 8 |
           static_cast<std::uint32_t>(v[at + 2]) << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

std::string shown_key_property(const std::string& name, const std::vector<std::uint8_t>& value) {
    if (name == "Name" || name == "Unique Name" || name == "Algorithm Name" || name == "Algorithm Group") {
        return from_wide_bytes(value.data(), value.size());
    }
    if (name == "Lengths" && value.size() == 16) {
        return fmt::format("min {} max {} increment {} default {}", dword_at(value, 0), dword_at(value, 4),
                           dword_at(value, 8), dword_at(value, 12));
    }
    if (value.size() == 4) return std::to_string(dword_at(value, 0));
    std::string hex;
    for (std::uint8_t b : value) hex += fmt::format("{:02X}", b);
    return hex;
}

}  // namespace

void register_key_property(Router& router) {
    auto key_name = std::make_shared<std::string>();
    auto property = std::make_shared<std::string>();
    CLI::App* command = router.add_command("key-property", "Read one property of a key", [key_name, property](Session& s) {
        const NamedKey key(s, *key_name);
        if (!key.is_open()) return key.failure();
        int exit_code = kExitSuccess;
        const auto value = key.property(to_wide(*property), exit_code);
        if (!value) return exit_code;
        std::printf("%s\n", fmt::format("{}: {}", *property, shown_key_property(*property, *value)).c_str());
        return kExitSuccess;
    });
    command->add_option("--name", *key_name, "Key name")->required();
    command->add_option("property", *property, "Property name, e.g. \"Length\" or \"Algorithm Name\"")->required();
}

}  // namespace velmora::ksp_router
