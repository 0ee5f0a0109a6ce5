#include "core/client_info.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace velmora::core {
namespace {

constexpr std::array<std::string_view, 8> kClientKindNames = {"Pkcs11", "OpenSSL", "Jce",        "CLI",
                                                        "JceLegacyApi", "Ksp", "Cng", "OpenSSLProvider"};

// "velmora_ksp 5.18.1 <date> <time>" padded with '.' to the fixed length.
constexpr auto make_build_identifier() {
    std::array<char, kBuildIdentifierLength + 1> out{};
    std::size_t n = 0;
    const auto append = [&](std::string_view s) {
        for (char c : s) {
            if (n < kBuildIdentifierLength) out[n++] = c;
        }
    };
    append("velmora_ksp 5.18.1 built ");
    append(__DATE__);
    append(" ");
    append(__TIME__);
    while (n < kBuildIdentifierLength) out[n++] = '.';
    return out;
}

constexpr auto kBuildIdentifier = make_build_identifier();

}  // namespace

std::string_view name_of(ClientKind v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i < kClientKindNames.size() ? kClientKindNames[i] : std::string_view("Unknown");
}

std::string_view build_identifier() noexcept { return {kBuildIdentifier.data(), kBuildIdentifierLength}; }

std::string ClientInfo::display() const {
    return fmt::format("{}:{}.{}.{}-{}:{}", name_of(kind), version.major, version.minor, version.patch, platform,
                       build_identifier);
}

std::optional<std::string> os_version() {
    utsname u{};
    if (uname(&u) != 0) return std::nullopt;
    return std::string(u.release);
}

ClientInfo build_client_info(ClientKind kind) { return build_client_info(kind, os_version()); }

ClientInfo build_client_info(ClientKind kind, std::optional<std::string> version) {
    std::string platform;
    if (version) {
        platform = fmt::format("{}:{}", "windows", *version);
    } else {
        platform::log(platform::LogLevel::warn, "velmora_core::connection::client_info", "Failed to retrieve OS version");
        platform = fmt::format("{}:UNKNOWN_OS_VERSION", "windows");
    }
    return ClientInfo{std::move(platform), build_identifier(), kind, kClientVersion};
}

}  // namespace velmora::core
