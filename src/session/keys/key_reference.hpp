#pragma once
// Key references: opaque byte strings, of a length the caller chooses, that carry a key's
// HSM handle between runs of a filler pattern so that the provider can recognise one it
// handed out and turn it back into the handle.
//
//   prefix   P/4 copies of EA FC FC EE        (P = 4 for Ec, 8 for Rsa)
//   handle   8 bytes, little-endian
//   suffix   floor((L - P - 8) / 4) copies of the pattern
//
// The encoded form is up to 3 bytes shorter than L when L - P - 8 is not a multiple of 4;
// those bytes are not checked when decoding. Only Ec and Rsa keys have references.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/value_types.hpp"
#include "session/core/request_driver.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::array<std::uint8_t, 4> kKeyReferencePattern{0xEA, 0xFC, 0xFC, 0xEE};

// UnsupportedKeyType(type) for other key types; BufferTooSmall(length, P + 8); a length
// beyond 32 bits, or one the host cannot allocate, Provider(HostMemory).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, session::KeyReferenceParseError> encode_key_reference(
    std::uint64_t length, std::uint64_t handle, core::KeyType key_type);

// The handle of a reference made for `key_type`: UnsupportedKeyType, BufferTooSmall(length,
// P + 8), InvalidKeyReferencePrefix or InvalidKeyReferenceSuffix otherwise.
[[nodiscard]] std::expected<std::uint64_t, session::KeyReferenceParseError> decode_key_reference(
    std::span<const std::uint8_t> bytes, core::KeyType key_type);

inline constexpr std::string_view kKeyReferenceLogTarget = "velmora_provider::ark1::session::key_reference";

// The reference of `length` bytes for the key, after reading its key type from an HSM. A
// reference that cannot be made is logged at ERROR: another key type is
// KeyUsage(UnsupportedKeyType), a host without the memory Provider(HostMemory), any other
// failure Internal holding it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, session::KeyReferenceOperationError>>
key_reference(const BreltonSessionInternal& session, HsmKey key, std::uint64_t length,
              const DriverIo& io = default_driver_io());

}  // namespace velmora::session
