#pragma once
// A masked object put back into every HSM of the cluster at once, under the handle it
// was taken from; it succeeds only when every HSM accepted it, and nothing is undone on
// those that did.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/core/session_state.hpp"
#include "session/mechanisms/wrap_derive/masked_object_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kInsertMaskedObjectLogTarget =
    "velmora_provider::ark1::session::key_management::insert_masked_object::insert_masked_object_impl";

// Session(SessionReadOnly), then Authentication(UserNotLoggedIn) without a login, then
// KeyUsage(KeyHandleInvalid) for a handle that is not 8 bytes; the connections not
// obtained Device(Disconnected) or KeyUsage(KeyHandleInvalid), none usable
// Device(Disconnected); HSMs that refused
// FailedOnConnections(refused, tried), each logged at INFO.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::InsertMaskedKeyError>> session_insert_masked_object(
    const SessionState& session, std::vector<std::uint8_t> key_handle, std::span<const std::uint8_t> masked_object);

}  // namespace velmora::session
