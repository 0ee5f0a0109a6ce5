#pragma once
// RSA PKCS#1 v1.5 encryption and decryption on an HSM, as streams: the set-up checks the key
// (with the option to check keys at set-up: the HSM reports the modulus length; else 512 is
// taken as a ceiling), each piece is checked against the longest message the key takes
// before it is kept, and once the input ends the whole message goes to the HSM in one
// request. The host never pads or computes RSA itself.
//
// Decryption answers every failure that may depend on the ciphertext (a refusal by the HSM
// other than a key, login or device fault; an answer it cannot read; a plaintext longer
// than the modulus less 11) with one error, Data(DataInvalid), and one log line that does
// not name the cause. The plaintext stays in secret memory until the caller takes it.
// A ciphertext is exactly as long as the modulus the HSM reported.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/rsa_pkcs_cipher_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaPkcsCipherLogTarget = "velmora_provider::ark1::session::rsa_pkcs::encrypt_decrypt";
inline constexpr std::string_view kRsaPkcsDecryptLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::encrypt_decrypt::decrypt";
inline constexpr std::string_view kRsaPkcsEncryptLogTarget =
    "velmora_provider::ark1::session::rsa_pkcs::encrypt_decrypt::encrypt";

// The checks of lengths this mechanism makes on its own. ModulusTooSmall: the modulus
// length; CiphertextTooLong: the ciphertext's length and the modulus length.
VELMORA_CATALOG_ERROR(RsaPkcsCipherLengthError, ModulusTooSmall, CiphertextTooLong);

enum class RsaPkcsDirection : std::uint8_t { Encrypt, Decrypt };

[[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsEncryptStreams, RsaPkcsCipherSetupError>> rsa_pkcs_encrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsDecryptStreams, RsaPkcsCipherSetupError>> rsa_pkcs_decrypt(
    std::shared_ptr<SessionState> session, HsmKey key, const DriverIo& io = default_driver_io());

// The update step: the piece is kept only when the message stays within
// `maximum_input_length`; a refused piece is dropped and leaves the buffer as it was.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RsaPkcsCipherError>> append_data_with_length_check(
    PendingBuffer pending, StreamBytes piece, std::size_t maximum_input_length, RsaPkcsDirection direction);

// The final steps: the whole pending message to the HSM in one request.
[[nodiscard]] boost::asio::awaitable<std::expected<secret_alloc::SecretVec, RsaPkcsCipherError>>
rsa_pkcs_decrypt_final(std::shared_ptr<SessionState> session, HsmKey key, PendingBuffer pending,
                       RsaPkcsModulus modulus, const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<StreamBytes, RsaPkcsCipherError>> rsa_pkcs_encrypt_final(
    std::shared_ptr<SessionState> session, HsmKey key, PendingBuffer pending, RsaPkcsModulus modulus,
    const DriverIo& io = default_driver_io());

// Whether the HSM may have refused a PKCS#1 v1.5 private-key operation because of its
// input (the padding among it): such a refusal must read the same whatever the cause.
[[nodiscard]] bool rsa_pkcs_refusal_may_depend_on_ciphertext(const core::FirmwareError& error) noexcept;

// A firmware refusal as the direction's error, logged first.
[[nodiscard]] RsaPkcsCipherError rsa_pkcs_error_from_firmware_error(core::FirmwareError error,
                                                                    RsaPkcsDirection direction);
// The HSM's answers: the plaintext of an answer opened in secret memory, which stays
// there, or the ciphertext at the modulus length.
[[nodiscard]] std::expected<secret_alloc::SecretVec, RsaPkcsCipherError> rsa_pkcs_decrypt_output(
    marshaling::SecretHsmResponse response, RsaPkcsModulus modulus);
[[nodiscard]] std::expected<StreamBytes, RsaPkcsCipherError> rsa_pkcs_encrypt_output(marshaling::HsmResponse response,
                                                                                     RsaPkcsModulus modulus);

}  // namespace velmora::session
