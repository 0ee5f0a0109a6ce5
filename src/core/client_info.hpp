#pragma once
// The identification record every connection reports to its HSM: platform, build
// identifier, client kind and client version.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

enum class ClientKind : std::uint8_t {
    Pkcs11 = 0,
    OpenSSL = 1,
    Jce = 2,
    CLI = 3,
    JceLegacyApi = 4,
    Ksp = 5,
    Cng = 6,
    OpenSSLProvider = 7,
};
[[nodiscard]] std::string_view name_of(ClientKind v) noexcept;

struct ClientVersion {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint8_t patch;
};

inline constexpr ClientVersion kClientVersion{5, 18, 1};
inline constexpr std::size_t kBuildIdentifierLength = 71;

// The build identifier fixed into the program when it was built (71 characters).
[[nodiscard]] std::string_view build_identifier() noexcept;

struct ClientInfo {
    std::string platform;
    std::string_view build_identifier;
    ClientKind kind;
    ClientVersion version;

    // "Ksp:5.18.1-windows:<os version>:<build identifier>"
    [[nodiscard]] std::string display() const;
};

// The record for `kind` on this machine. An unreadable OS version is replaced by
// UNKNOWN_OS_VERSION and logged as a warning.
[[nodiscard]] ClientInfo build_client_info(ClientKind kind);
// The same with a given OS version text (none: unreadable).
[[nodiscard]] ClientInfo build_client_info(ClientKind kind, std::optional<std::string> os_version);

// The operating system's version text, if it can be read.
[[nodiscard]] std::optional<std::string> os_version();

}  // namespace velmora::core
