#pragma once
// What every command of the stand-in shares: the loaded library and its table, a provider
// handle opened for the command's run, the status names, and the UTF-16 conversions.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "platform/cng.hpp"

namespace velmora::ksp_router {

using platform::NCRYPT_KEY_STORAGE_FUNCTION_TABLE;
using platform::NCRYPT_PROV_HANDLE;
using platform::SECURITY_STATUS;

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 2;  // 1 is left to "the signature did not verify"
inline constexpr const char16_t* kRouterProviderName = u"Velmora Key Storage Provider";

// What a command's body gets: the table and a provider handle, freed after the body.
struct Session {
    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& table;
    NCRYPT_PROV_HANDLE provider;
};

class Router {
public:
    // Adds the --library option to `app`.
    explicit Router(CLI::App& app);

    // A subcommand whose body runs with the library loaded and a provider open; the body's
    // result is the exit code.
    CLI::App* add_command(const std::string& name, const std::string& description, std::function<int(Session&)> body);

    [[nodiscard]] int exit_code() const noexcept { return exit_code_; }

private:
    int run(const std::function<int(Session&)>& body);

    CLI::App& app_;
    std::string library_ = VELMORA_KSP_DEFAULT_LIBRARY;
    int exit_code_ = kExitSuccess;
};

// "0x80090029 NTE_NOT_SUPPORTED"; an unknown value has its hex form alone.
[[nodiscard]] std::string status_text(SECURITY_STATUS status);
// Prints "<what> failed: <status>" to standard error and returns kExitFailure.
int fail(std::string_view what, SECURITY_STATUS status);

// Zero-terminated UTF-16 for the library's arguments.
[[nodiscard]] std::u16string to_wide(std::string_view text);
// UTF-16LE bytes up to the first zero unit, as text; units that are not text become U+FFFD.
[[nodiscard]] std::string from_wide_bytes(const std::uint8_t* bytes, std::size_t size);
// A zero-terminated UTF-16 string in the host's order, as text.
[[nodiscard]] std::string from_wide(const char16_t* text);

}  // namespace velmora::ksp_router
