#pragma once
// One ECDSA verify command on an HSM holding the key. The answer carries only a status:
// success means the signature verified. A policy refusal is read as "not implemented
// here", the answer on which the verify streams fall back to a local verification.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"
#include "encoding/ecdsa_signature.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kEcdsaVerifyCommonLogTarget = "velmora_provider::ark1::session::ecdsa::verify::common";

// `r` and `s` are each exactly `prime_length` bytes (the caller normalised them). A key
// on too few HSMs is refused before anything is built. Every attempt builds the command
// from copies of the digest and the halves; a connection that is not up gives its
// connection error, a builder failure its conversion.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::EcdsaVerifyError>> ecdsa_verify_request_body(
    StreamBytes digest, encoding::SignatureHalves signature, HsmKey key, const BreltonSessionInternal& session,
    std::uint16_t prime_length, const DriverIo& io = default_driver_io());

// Provider(OperationNotImplemented): the HSM refused to verify at all (policy), as
// opposed to refusing the key or the signature.
template <class Err>
[[nodiscard]] bool is_operation_not_implemented(const Err& error) {
    const auto* provider = error.template payload_as<core::ProviderError>();
    return provider != nullptr && provider->kind() == core::ProviderErrorKind::OperationNotImplemented;
}

}  // namespace velmora::session
