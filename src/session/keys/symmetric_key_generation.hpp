#pragma once
// Generating an AES, Triple-DES or generic secret key on one HSM of the cluster through the
// common creation flow: the generate command goes through the request driver (a connection
// chosen anew per attempt, never repeated once it may have reached an HSM, a throttled
// answer retried), and the flow makes the key object of the handle it returns.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/key_commands.hpp"
#include "core/firmware_error.hpp"
#include "session/core/request_driver.hpp"
#include "session/keys/key_creation.hpp"
#include "session/records/key_builders.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kSymmetricKeyBuilderLogTarget =
    "velmora_provider::ark1::session::key_management::symmetric::symmetric_key_builder_impl";
inline constexpr std::string_view kSymmetricKeyGeneratorLogTarget =
    "velmora_provider::ark1::session::key_management::symmetric::symmetric_key_generator";

// The HSM's refusal of a generation; rows that name a template fault or a device failure
// first log the firmware error's text at ERROR. Never retried.
[[nodiscard]] session::KeyCreationError symmetric_key_error_from_firmware_error(core::FirmwareError error);

// The codec's refusal of the template: a missing or unusable key type or size is ERROR
// "<text>" and Attribute(InvalidAttributeValue(Unknown)); an invalid or unsupported
// attribute ERROR "<text>" and Attribute(InvalidAttribute(<its kind>)); a sub-template
// Attribute(InvalidSubTemplate(<kind>)); the rest Provider(InternalError).
[[nodiscard]] session::KeyCreationError symmetric_key_error_from_request_error(
    codec::GenerateSymmetricKeyRequestError error);

// The creation step: sends the command and returns the new handle with the connection
// that made it. No usable HSM is Device(Disconnected) without a further attempt.
[[nodiscard]] boost::asio::awaitable<std::expected<CreatedObject, session::KeyCreationError>> generate_symmetric_key_on_hsm(
    CreationInput input, const DriverIo& io = default_driver_io());

// The builder of a GenerateAesKey, GenerateTripleDesKey or GenerateGenericSecretKey
// template: Session(SessionHandleInvalid) when its session is gone, Session(SessionReadOnly),
// Device(Disconnected) when no HSM is usable, else the creation flow's result.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::KeyCreationError>> generate_symmetric_key(
    ProviderKeyBuilder builder);
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::KeyCreationError>> generate_symmetric_key(
    ProviderKeyBuilder builder, const DriverIo& io);

}  // namespace velmora::session
