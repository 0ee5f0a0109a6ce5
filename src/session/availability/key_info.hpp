#pragma once
// What the HSMs know of keys: per connection, the key information answers of the keys
// with their owner and shared users named from that HSM's own user list (ids differ per
// HSM); per session, the records of every connection combined, for a logged-in crypto user.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/object_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "provider/session_errors.hpp"
#include "session/availability/key_info_tally.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/record_collection.hpp"

namespace velmora::session {

inline constexpr std::string_view kKeyInfoLogTarget = "velmora_provider::ark1::session::key_info";
// HSMs a persistent key must be on before its information is asked for.
inline constexpr std::uint64_t kKeyInfoMinimumAvailability = 2;

struct BreltonSessionInternal;

// FunctionFailed: Provider(FunctionFailed); DeviceFailure: Device(DeviceError);
// InvalidObject, KeyNotFound: NoKeyFound; Throttled: Device(Throttled); else
// Provider(InternalError).
[[nodiscard]] session::GetKeyInfoError key_info_error_from_firmware_error(core::FirmwareError error);

[[nodiscard]] boost::asio::awaitable<std::expected<codec::KeyObjectInfo, session::GetKeyInfoError>>
get_key_info_on_connection(std::shared_ptr<connection::HsmConnection> connection, std::uint32_t session_handle,
                           std::uint64_t key_handle);

// The users are listed while the keys are asked for; one entry per handle, in order.
[[nodiscard]] boost::asio::awaitable<std::expected<KeyInfoEntries, session::GetKeyInfoError>>
get_key_info_with_users_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                      std::vector<std::uint64_t> handles);

// Whether the key is on enough HSMs; an error: the lookup behind the answer failed.
using KeyAvailabilityCheck = std::function<boost::asio::awaitable<std::expected<bool, provider::GetHsmConnectionError>>(
    const BreltonSessionInternal&, const HsmKey&, bool read_only)>;  // empty: is_key_available_on_enough_hsms
// A session key passes; a persistent key once its record, refreshed from the HSMs as
// update_key_availability does, shows it on enough of them.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, provider::GetHsmConnectionError>>
is_key_available_on_enough_hsms(const BreltonSessionInternal& session, HsmKey key, bool read_only);

// KeyUsage(KeyAvailabilityCheckFailed(handle, 2)) when the key is on too few HSMs.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::GetKeyInfoError>> check_key_availability_for_info(
    const BreltonSessionInternal& session, HsmKey key, bool read_only, const KeyAvailabilityCheck& check);

// Lookup failures: a lost provider or HSM is Device(Disconnected), anything else
// Provider(InternalError) holding the lookup error.
[[nodiscard]] session::GetKeyInfoError key_info_error_from_lookup(provider::GetHsmConnectionError error);

// Nobody logged in: NotLoggedIn; another role than a crypto user: CryptoUserNotLoggedIn;
// nothing is sent in either case. The answers of every connection are tallied key by key
// against the number of connections asked; the first failing connection ends the
// operation, and a key no HSM holds is NoKeyFound.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<KeyInfo>, session::GetKeyInfoError>> get_key_info(
    const BreltonSessionInternal& session, bool read_only, std::vector<HsmKey> keys, KeyAvailabilityCheck check = {});
// The same for one key.
[[nodiscard]] boost::asio::awaitable<std::expected<KeyInfo, session::GetKeyInfoError>> get_single_key_info(
    const BreltonSessionInternal& session, bool read_only, HsmKey key);

}  // namespace velmora::session
