#pragma once
// Key export through a session: a private key in clear (wrapped under the internal
// wrapping key and decrypted again by the HSM, the padding removed here), whether a key
// may leave in clear, and a key's public bytes.
//
// A private key leaves only when the cluster's "clear_key_extraction" option is true and
// the HSM accepts the wrap (it refuses a key whose extractable attribute is false). No key
// byte, wrapped or clear, is ever logged or put in an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "secret_alloc/secret_vec.hpp"
#include "session/core/request_driver.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

struct BreltonSessionInternal;

inline constexpr std::string_view kKeyExportTarget = "velmora_provider::ark1::session::key_export::export";
inline constexpr std::string_view kKeyExportRequestName = "key_export";

[[nodiscard]] boost::asio::awaitable<std::expected<secret_alloc::SecretVec, session::KeyExportError>>
export_private_key(const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());

// The wrap and decryption steps alone, for a key already found available under `handle`.
[[nodiscard]] boost::asio::awaitable<std::expected<secret_alloc::SecretVec, session::KeyExportError>>
get_private_key_bytes(const BreltonSessionInternal& session, HsmKey key, std::uint64_t handle,
                      const DriverIo& io = default_driver_io());

[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<bool>, session::KeyFormatError>>
get_key_export_format(const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());

[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, session::KeyExportError>>
export_public_key(const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
