#pragma once
// The session's state in the numbering the token interface uses (0 read-only public, 1
// read-only user, 2 read-write public, 3 read-write user, 4 read-write officer), from
// its mode and the user logged in on the cluster, and the outcomes that have no number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"

namespace velmora::session {

inline constexpr std::string_view kSessionInfoLogTarget = "velmora_provider::ark1::session::session_info";

struct BreltonSessionInternal;

class SessionInfo {
public:
    enum class Kind : std::uint8_t { State, UnsupportedUserRole, OfficerOnReadOnlySession, NoConnection, ProviderDisconnected };

    [[nodiscard]] static SessionInfo state(std::uint8_t number) { return SessionInfo(Kind::State, number, std::nullopt); }
    [[nodiscard]] static SessionInfo unsupported_user_role(core::UserRole role) {
        return SessionInfo(Kind::UnsupportedUserRole, 0, role);
    }
    [[nodiscard]] static SessionInfo of(Kind kind) { return SessionInfo(kind, 0, std::nullopt); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // Only for State.
    [[nodiscard]] std::uint8_t state_number() const noexcept { return state_; }
    // Only for UnsupportedUserRole.
    [[nodiscard]] const std::optional<core::UserRole>& role() const noexcept { return role_; }
    // State(3), UnsupportedUserRole(Internal("APPLIANCE_USER")), NoConnection, ...
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;

private:
    SessionInfo(Kind kind, std::uint8_t state, std::optional<core::UserRole> role)
        : kind_(kind), state_(state), role_(role) {}
    Kind kind_;
    std::uint8_t state_;
    std::optional<core::UserRole> role_;
};

// One usable HSM connection must be had (none: NoConnection), then the provider's login
// state decides; the provider gone: ERROR "Failed to retrieve provider connection." and
// ProviderDisconnected. `read_write` is the session's mode.
[[nodiscard]] boost::asio::awaitable<SessionInfo> get_session_info(const BreltonSessionInternal& session,
                                                                   bool read_write);

}  // namespace velmora::session
