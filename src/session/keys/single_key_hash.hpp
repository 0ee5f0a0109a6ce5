#pragma once
// The 32-byte hash one HSM reports for one key: two HSMs that report the same hash hold
// the same key. Only a key on the HSMs has one; any other key object is refused before
// anything is built or sent.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/object_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/provider_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kSingleKeyHashLogTarget = "velmora_provider::ark1::session::get_single_key_hash";

using KeyHash = std::array<std::uint8_t, codec::kKeyHashLength>;
using KeyHashResult = std::expected<KeyHash, session::GetSingleKeyHashError>;

// `session_handle` is the one read from `connection` beforehand. A key that is not an
// HsmKey: KeyUsage(UnsupportedKeyType). A refused build: Provider(InternalError) holding
// it; a failed send as every connection failure reads (logged); the HSM's refusal read by
// kind and return code (an access-denied key is InadequateKeyPermissions, a missing one
// KeyNotFound). The key is read before the first suspension, so it need not outlive the call.
[[nodiscard]] boost::asio::awaitable<KeyHashResult> get_single_key_hash(
    const ProviderKey& key, std::shared_ptr<connection::HsmConnection> connection, std::uint32_t session_handle);

}  // namespace velmora::session
