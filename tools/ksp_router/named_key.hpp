#pragma once
// A key opened by name for one command, freed when the command is done with it.

#include <optional>
#include <string>
#include <vector>

#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

class NamedKey {
public:
    // Opens `name`; on failure prints the OpenKey status and holds no key.
    NamedKey(Session& session, const std::string& name);
    ~NamedKey();
    NamedKey(const NamedKey&) = delete;
    NamedKey& operator=(const NamedKey&) = delete;

    [[nodiscard]] bool is_open() const noexcept { return handle_ != 0; }
    [[nodiscard]] platform::NCRYPT_KEY_HANDLE handle() const noexcept { return handle_; }
    // The exit code of the failed open.
    [[nodiscard]] int failure() const noexcept { return failure_; }

    // A key property's bytes, or the failing status (printed).
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> property(const std::u16string& name, int& exit_code) const;

private:
    Session& session_;
    platform::NCRYPT_KEY_HANDLE handle_ = 0;
    int failure_ = kExitSuccess;
};

}  // namespace velmora::ksp_router
