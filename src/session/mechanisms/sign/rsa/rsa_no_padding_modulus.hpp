#pragma once
// The modulus a raw RSA operation's data is held below: the key's `Modulus` attribute, read
// from an HSM that holds the key. A modulus the caller supplies is only compared with it: a
// caller cannot make the host let through data the key's own modulus would refuse.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/attribute_read_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

// The key's modulus as unsigned big-endian bytes. A failed read keeps its kind when it is a
// key, login, device or session failure (an unknown object is KeyUsage(KeyHandleInvalid), a
// missing login Authentication(UserNotLoggedIn), a lost connection Device(Disconnected));
// anything else, and a caller's modulus of another value, is a Message with its text.
[[nodiscard]] boost::asio::awaitable<std::expected<StreamBytes, RsaNoPaddingModulusError>> rsa_no_padding_key_modulus(
    const BreltonSessionInternal& session, HsmKey key, std::optional<StreamBytes> caller_modulus,
    const DriverIo& io = default_driver_io());

// A failed attribute read as the modulus error, by the rules above.
[[nodiscard]] RsaNoPaddingModulusError rsa_no_padding_modulus_error(const session::GetAttributesUtilError& error);

}  // namespace velmora::session
