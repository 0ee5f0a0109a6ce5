#pragma once
// How an unwrap builder reads a refusal of the codec to build its unwrap-key command. Each
// row logs at most one ERROR line and never fails; a failure without a counterpart travels
// boxed and keeps its own text.

#include <string_view>

#include "codec/wrap_commands.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kUnwrapRequestLogTarget = "velmora_provider::ark1::session::rsa_pkcs_oaep::unwrap";

// A wrapped key too long for the command is Data(DataLenRange); a template too long or with
// too many attributes Attribute(InvalidTemplate); an attribute the template cannot carry
// Attribute(InvalidAttribute) naming it; a bad nested template Attribute(InvalidSubTemplate)
// naming its kind; an access or share-user value Internal holding the template's error; any
// other failure Provider(InternalError) holding it, without a line. The wrapped key's length
// line names `mechanism` ("RSA PKCS", "AES CBC", ...).
[[nodiscard]] UnwrapError unwrap_error_from(codec::UnwrapKeyRequestError error, std::string_view mechanism);

}  // namespace velmora::session
