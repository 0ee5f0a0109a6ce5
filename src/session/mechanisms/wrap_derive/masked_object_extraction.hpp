#pragma once
// A persistent key's masked object taken from one HSM, after making sure the key's copies
// on the cluster agree: officers compare the key's hash as every HSM reports it, crypto
// users the key information and attributes. Only a caller whose role allows the check may
// extract, whether the check itself is skipped or not.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/object_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/device_errors.hpp"
#include "session/availability/key_info_tally.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/get_all_attributes.hpp"
#include "session/keys/single_key_hash.hpp"
#include "session/mechanisms/wrap_derive/masked_object_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kExtractMaskedObjectLogTarget =
    "velmora_provider::ark1::session::key_management::extract_masked_object::extract_masked_object_impl";

// A lost, connecting or unauthorised connection: Device(Disconnected); a throttled answer:
// Device(Throttled); anything else ConnectionFailure holding it.
[[nodiscard]] session::ExtractMaskedObjectError extract_error_from_connection_error(core::HsmConnectionError error);

// Every HSM asked holds the key with agreeing owners, shares and quorum values (the
// information), and no attribute is reported inconsistent; the first inconsistent
// attribute is logged at INFO.
[[nodiscard]] bool key_copies_consistent(const KeyInfo& info, std::span<const AttributeConsistency> attributes);

// No role: Authentication(UserNotLoggedIn); a role other than officer or crypto user:
// InternalError(UserNotLoggedIn), nothing sent, whatever `skip_check` says. A session key:
// KeyNotPersistent. Copies that disagree: KeyUsage(KeyNotSynchronized); a check that
// cannot be made: KeyVerificationUnavailable.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, session::ExtractMaskedObjectError>>
session_extract_masked_object(const SessionState& session, HsmKey key, bool skip_check);

}  // namespace velmora::session
