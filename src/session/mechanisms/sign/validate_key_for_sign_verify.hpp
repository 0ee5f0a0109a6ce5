#pragma once
// Proof on an HSM that a key may sign or verify, before a stream accepts data: the
// mechanism's init command for the key (a probe) and nothing else. Usability probes pass on
// the "key operation sane" answer (ECDSA and EdDSA verify also on the result-size answer);
// sign probes pass on the result-size answer, whose payload names the size of the
// signature the key makes. A plain success proves nothing and fails.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "core/value_types.hpp"
#include "session/core/brelton_session.hpp"
#include "session/core/request_driver.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_validation_errors.hpp"

namespace velmora::session {

using provider::EcSignValidationError;

// Request makers, one per probe, for the request driver. A connection that is not up
// gives Device(Disconnected) (CMAC without a line; the verify probes through the logged
// connection-error conversion); a builder failure an internal error (verify probes) or an
// unexpected failure with the builder's text (sign probes).
[[nodiscard]] RequestMaker<KeyValidationError> make_cmac_sign_init_request(std::uint64_t key_handle);
[[nodiscard]] RequestMaker<KeyValidationError> make_cmac_verify_init_request(std::uint64_t key_handle);
[[nodiscard]] RequestMaker<KeyValidationError> make_ecdsa_verify_init_request(std::uint64_t key_handle);
[[nodiscard]] RequestMaker<KeyValidationError> make_eddsa_verify_init_request(std::uint64_t key_handle,
                                                                              core::Ed25519Variant variant);
[[nodiscard]] RequestMaker<KeyValidationError> make_mldsa_verify_init_request(std::uint64_t key_handle);
[[nodiscard]] RequestMaker<EcSignValidationError> make_ecdsa_sign_init_request(std::uint64_t key_handle);
[[nodiscard]] RequestMaker<EcSignValidationError> make_eddsa_sign_init_request(std::uint64_t key_handle,
                                                                               core::Ed25519Variant variant);
[[nodiscard]] RequestMaker<MldsaSignValidationError> make_mldsa_sign_init_request(std::uint64_t key_handle);

// Usability probes with their own failure mappings; the key's availability is checked
// first (a persistent key on too few HSMs is refused before anything is sent).
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_cmac_sign(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_cmac_verify(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_eddsa_verify(
    const BreltonSessionInternal& session, const HsmKey& key, core::Ed25519Variant variant,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_mldsa_verify(
    const BreltonSessionInternal& session, const HsmKey& key, std::uint64_t key_handle,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<void, KeyValidationError>> validate_key_for_ecdsa_verify(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io = default_driver_io());

// The curve's prime length. The caller has brought the key's availability up to date.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>>
send_ec_sign_init_validation_request(const BreltonSessionInternal& session, const HsmKey& key,
                                     const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, EcSignValidationError>>
send_eddsa_sign_init_validation_request(const BreltonSessionInternal& session, const HsmKey& key,
                                        core::Ed25519Variant variant, const DriverIo& io = default_driver_io());
// The signature length; the key's availability is checked first.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint32_t, MldsaSignValidationError>>
send_mldsa_sign_init_validation_request(const BreltonSessionInternal& session, const HsmKey& key,
                                        const DriverIo& io = default_driver_io());

// The signature length of an RSA PKCS#1 v1.5 key, asked when the signing stream wants its
// final output length; a query that is not final answers 0 and sends nothing. Every
// failure is one internal error holding the signing error.
[[nodiscard]] RequestMaker<provider::RsaPkcsSignError> make_rsa_pkcs_init_request(std::uint64_t key_handle);
[[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, provider::RsaPkcsSignError>>
send_rsa_pkcs_sign_validation_request(const BreltonSessionInternal& session, const HsmKey& key, bool is_final,
                                      const DriverIo& io = default_driver_io());

}  // namespace velmora::session
