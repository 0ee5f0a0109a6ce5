#pragma once
// RSA-OAEP encryption and decryption on an HSM, as streams. The HSM does the OAEP encoding
// and the RSA operation; the host only checks the parameters (one hash for OAEP and MGF1,
// no label), collects the message and sends it in one request once the input ends. With
// the option to check keys at set-up the HSM reports the modulus size; else 512 bytes is
// taken as a ceiling. A message is at most the modulus less twice the digest and 2 bytes;
// a decrypted plaintext stays in secret memory until the caller takes it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "core/firmware_error.hpp"
#include "core/value_types.hpp"
#include "marshaling/packet.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "provider/provider_operation_errors.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/rsa_oaep_streams.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaOaepEncryptLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs_oaep::encrypt_decrypt::encryption";
inline constexpr std::string_view kRsaOaepDecryptLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs_oaep::encrypt_decrypt::decryption";

// The bytes OAEP adds around a message under `hash`: 2 digests and 2 bytes.
[[nodiscard]] std::uint64_t oaep_overhead(core::HashAlgorithm hash) noexcept;

[[nodiscard]] boost::asio::awaitable<std::expected<RsaOaepEncryptStreams, RsaOaepSetupError>> rsa_pkcs_oaep_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash,
    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<RsaOaepDecryptStreams, RsaOaepSetupError>> rsa_pkcs_oaep_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash,
    const DriverIo& io = default_driver_io());

// The final steps: the whole pending message to the HSM in one request.
[[nodiscard]] boost::asio::awaitable<std::expected<StreamBytes, RsaOaepStreamError>> rsa_oaep_encrypt_final(
    std::shared_ptr<SessionState> session, HsmKey key, PendingBuffer pending, std::uint64_t modulus_size,
    core::HashAlgorithm hash, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<secret_alloc::SecretVec, RsaOaepStreamError>> rsa_oaep_decrypt_final(
    std::shared_ptr<SessionState> session, HsmKey key, PendingBuffer pending, std::uint64_t modulus_size,
    core::HashAlgorithm hash, const DriverIo& io = default_driver_io());

// The HSM's refusals. Encryption logs only what it maps; decryption logs every one.
[[nodiscard]] RsaOaepStreamError rsa_oaep_encrypt_error_from_firmware_error(core::FirmwareError error);
[[nodiscard]] RsaOaepStreamError rsa_oaep_decrypt_error_from_firmware_error(core::FirmwareError error);

// The decryption's answer, opened in secret memory: the plaintext, which stays there.
[[nodiscard]] std::expected<secret_alloc::SecretVec, RsaOaepStreamError> rsa_oaep_decrypt_output(
    marshaling::SecretHsmResponse response);
// A plaintext is at most the modulus less the OAEP overhead; a modulus smaller than the
// overhead is Provider(FunctionFailed), logged.
[[nodiscard]] std::expected<void, RsaOaepStreamError> check_oaep_plaintext_length(std::uint64_t length,
                                                                                std::uint64_t modulus_size,
                                                                                core::HashAlgorithm hash);

}  // namespace velmora::session
