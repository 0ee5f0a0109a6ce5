#pragma once
// Proof on an HSM that a key may encrypt or decrypt, before a stream accepts data: a real
// cipher request that leaves the HSM no room for its output. Only the result-size answer
// passes; a plain success or any other code fails. Nothing is cached: every call probes.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_validation_errors.hpp"

namespace velmora::session {


// AES keys of every mode are probed with the CBC request.
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_aes_encrypt(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_aes_decrypt(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());

// The modulus size in bytes that the HSM reports.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> validate_key_for_rsa_encrypt(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, KeyValidationError>> validate_key_for_rsa_decrypt(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io = default_driver_io());

// Run inside the key's usage tracker, which has already resolved the key and its handle;
// no availability step here. With `triple_des_key_reuse` the probe carries the key handle
// as extended header, as the data requests do.
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_des3_encrypt(
    const BreltonSessionInternal& session, HsmKey key, std::uint64_t handle, bool triple_des_key_reuse,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_des3_decrypt(
    const BreltonSessionInternal& session, HsmKey key, std::uint64_t handle, bool triple_des_key_reuse,
    const DriverIo& io = default_driver_io());

// A failed probe as the set-up error of the operation that asked, kind for kind.
template <class Setup>
[[nodiscard]] Setup setup_error_from_key_check(const KeyValidationError& e) {
    using K = session::KeyValidationErrorKind;
    switch (e.kind()) {
        case K::Authentication: return Setup(Setup::Kind::Authentication, e.fields());
        case K::Device: return Setup(Setup::Kind::Device, e.fields());
        case K::KeyUsage: return Setup(Setup::Kind::KeyUsage, e.fields());
        case K::Provider: break;
    }
    return Setup(Setup::Kind::Provider, e.fields());
}

}  // namespace velmora::session
