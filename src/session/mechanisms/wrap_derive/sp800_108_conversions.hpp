#pragma once
// How an SP 800-108 derivation reads the refusal of its request and the HSM's answer.

#include <string_view>

#include "codec/derive_commands.hpp"
#include "core/firmware_error.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kSp800108ErrorLogTarget =
    "velmora_provider::ark1::session::key_management::derive::sp800_108_derive::builder";

// Template problems are the caller's (logged first); refused parameters
// InvalidSp800_108Data; codec limits Internal.
[[nodiscard]] Sp800108DeriveError sp800_108_error_from_request_error(codec::Sp800108DeriveRequestError error);
// Each listed answer is logged with its text first; the others are Provider(InternalError)
// without a line.
[[nodiscard]] Sp800108DeriveError sp800_108_error_from_firmware_error(core::FirmwareError error);

}  // namespace velmora::session
