#pragma once
// Moving an HSM user between clusters: one HSM exports the user as a masked user object,
// and every HSM of the (other) cluster takes it in.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/object_commands.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/core/session_state.hpp"
#include "session/records/login_user_errors.hpp"
#include "session/records/share_users.hpp"

namespace velmora::session {

inline constexpr std::string_view kExtractMaskedUserLogTarget =
    "velmora_provider::ark1::session::user_management::extract_masked_user";
inline constexpr std::string_view kInsertMaskedUserLogTarget =
    "velmora_provider::ark1::session::user_management::insert_masked_user";

// The user as the cluster listed it, its masked object, and its id on the HSM it came from.
struct MaskedUser {
    ListedUser user;
    std::vector<std::uint8_t> masked_object;
    std::uint32_t user_id = 0;
};

// Somebody logged in; the user listed by exactly this name on every HSM with one role
// (missing: UserNotFound; on some HSMs only or with differing roles: InconsistentUser;
// another role: RoleMismatch), all before any extraction is asked for. Then one HSM, the
// load balancer's pick, exports the user it lists under that name.
[[nodiscard]] boost::asio::awaitable<std::expected<MaskedUser, session::ExtractMaskedUserError>> extract_masked_user(
    SessionState& session, std::string username, core::UserRole role);

// A read-write session, the cluster's InsertMaskedUserObject feature and somebody logged
// in; then every HSM in turn. An HSM that refuses the object but already lists the very
// same user counts as done. Failed HSMs are logged at INFO ("Insert Masked Object
// failure: {}") and reported as PartialFailure (failed, all); the others keep the user.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::InsertMaskedUserError>> insert_masked_user(
    SessionState& session, MaskedUser user);

// The extraction's failure: a throttled answer is Device(Throttled); other refusals without
// a reading of their own are boxed, anything else is Internal.
[[nodiscard]] ExtractMaskedUserError extract_masked_user_error_from(codec::ExtractMaskedObjectError error);

}  // namespace velmora::session
