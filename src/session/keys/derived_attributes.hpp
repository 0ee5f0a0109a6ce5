#pragma once
// The four attributes the HSM does not report under their own number: an EC key's curve
// (EcParams) and an ML-DSA key's parameter set come from the attribute numbered like
// ModulusBits, an EC key's point from the public key export, and ModulusBits itself only
// for RSA keys.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "core/attribute.hpp"
#include "marshaling/packet.hpp"
#include "provider/key_management_errors.hpp"
#include "session/keys/get_attributes.hpp"

namespace velmora::session {

// MldsaAlgorithm, EcParams, EcPoint, ModulusBits.
[[nodiscard]] bool is_derived_attribute(core::AttributeTag tag) noexcept;

// One result for `tag` (one of the four), or the error that ends the whole query.
[[nodiscard]] boost::asio::awaitable<std::expected<GetAttributeResult, provider::GetAttributesError>>
read_derived_attribute(const BreltonSessionInternal& session, HsmKey key, core::AttributeTag tag,
                       const DriverIo& io = default_driver_io());

// The public key export command of `handle` on `connection`, as the request driver's
// maker builds it (with its TRACE and ERROR lines).
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::HsmRequest, provider::GetAttributesError>>
export_public_key_request_for(std::shared_ptr<connection::HsmConnection> connection, std::uint64_t handle);

}  // namespace velmora::session
