#include "ksp_router/router.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "utils/utf16.hpp"

namespace velmora::ksp_router {

namespace {

using GetInterfaceFn = SECURITY_STATUS (*)(const char16_t*, NCRYPT_KEY_STORAGE_FUNCTION_TABLE**, platform::DWORD);

struct StatusName {
    SECURITY_STATUS status;
    std::string_view name;
};

constexpr std::array<StatusName, 16> kStatusNames{{
    {platform::ERROR_SUCCESS, "ERROR_SUCCESS"},
    {platform::NTE_BAD_DATA, "NTE_BAD_DATA"},
    {platform::NTE_BAD_SIGNATURE, "NTE_BAD_SIGNATURE"},
    {platform::NTE_BAD_FLAGS, "NTE_BAD_FLAGS"},
    {platform::NTE_BAD_KEY_STATE, "NTE_BAD_KEY_STATE"},
    {platform::NTE_EXISTS, "NTE_EXISTS"},
    {platform::NTE_NOT_FOUND, "NTE_NOT_FOUND"},
    {platform::NTE_BAD_KEYSET, "NTE_BAD_KEYSET"},
    {platform::NTE_FAIL, "NTE_FAIL"},
    {platform::NTE_INVALID_HANDLE, "NTE_INVALID_HANDLE"},
    {platform::NTE_INVALID_PARAMETER, "NTE_INVALID_PARAMETER"},
    {platform::NTE_BUFFER_TOO_SMALL, "NTE_BUFFER_TOO_SMALL"},
    {platform::NTE_NOT_SUPPORTED, "NTE_NOT_SUPPORTED"},
    {platform::NTE_NO_MORE_ITEMS, "NTE_NO_MORE_ITEMS"},
    {platform::NTE_INTERNAL_ERROR, "NTE_INTERNAL_ERROR"},
    {platform::STATUS_INTERNAL_ERROR, "STATUS_INTERNAL_ERROR"},
}};

}  // namespace

Router::Router(CLI::App& app) : app_(app) {
    app_.add_option("--library", library_, "libvelmora_ksp.so to load")->capture_default_str();
}

CLI::App* Router::add_command(const std::string& name, const std::string& description, std::function<int(Session&)> body) {
    CLI::App* command = app_.add_subcommand(name, description);
    command->callback([this, body = std::move(body)] { exit_code_ = run(body); });
    return command;
}

int Router::run(const std::function<int(Session&)>& body) {
    // Left loaded: the library keeps its runtime until the process ends.
    void* library = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", library_.c_str(), ::dlerror());
        return kExitFailure;
    }
    auto get_interface = reinterpret_cast<GetInterfaceFn>(::dlsym(library, "GetKeyStorageInterface"));
    if (get_interface == nullptr) {
        std::fprintf(stderr, "%s has no GetKeyStorageInterface\n", library_.c_str());
        return kExitFailure;
    }
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
    if (const SECURITY_STATUS s = get_interface(kRouterProviderName, &table, 0); s != platform::ERROR_SUCCESS) {
        return fail("GetKeyStorageInterface", s);
    }
    NCRYPT_PROV_HANDLE provider = 0;
    if (const SECURITY_STATUS s = table->OpenProvider(&provider, kRouterProviderName, 0); s != platform::ERROR_SUCCESS) {
        return fail("OpenProvider", s);
    }
    Session session{*table, provider};
    const int code = body(session);
    if (const SECURITY_STATUS s = table->FreeProvider(provider); s != platform::ERROR_SUCCESS) {
        const int freed = fail("FreeProvider", s);
        return code == kExitSuccess ? freed : code;
    }
    return code;
}

std::string status_text(SECURITY_STATUS status) {
    const std::string hex = fmt::format("0x{:08X}", static_cast<std::uint32_t>(status));
    for (const auto& known : kStatusNames) {
        if (known.status == status) return hex + " " + std::string(known.name);
    }
    return hex;
}

int fail(std::string_view what, SECURITY_STATUS status) {
    std::fprintf(stderr, "%s\n", fmt::format("{} failed: {}", what, status_text(status)).c_str());
    return kExitFailure;
}

std::u16string to_wide(std::string_view text) { return utils::utf8_to_utf16(text); }

std::string from_wide_bytes(const std::uint8_t* bytes, std::size_t size) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    // Lone surrogates become U+FFFD, so what is printed is always text.
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            units[i] = 0xFFFD;
        }
    }
    return utils::utf16_to_utf8(units).value_or(std::string());
}

std::string from_wide(const char16_t* text) {
    std::size_t units = 0;
    while (text[units] != 0) ++units;
    return from_wide_bytes(reinterpret_cast<const std::uint8_t*>(text), units * 2);
}

}  // namespace velmora::ksp_router
