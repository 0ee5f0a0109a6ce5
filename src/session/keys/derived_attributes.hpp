#pragma once
// The four attributes the HSM does not report under their own number: an EC key's curve
// (EcParams) and an ML-DSA key's parameter set come from the attribute numbered like
// ModulusBits, an EC key's point from the public key export, and ModulusBits itself only
// for RSA keys.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "codec/object_commands.hpp"
#include "core/attribute.hpp"
#include "marshaling/packet.hpp"
#include "session/core/command_driver.hpp"
#include "session/keys/get_attributes.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

// MldsaAlgorithm, EcParams, EcPoint, ModulusBits.
[[nodiscard]] bool is_derived_attribute(core::AttributeTag tag) noexcept;

// One result for `tag` (one of the four), or the error that ends the whole query.
[[nodiscard]] boost::asio::awaitable<std::expected<GetAttributeResult, session::GetAttributesError>>
read_derived_attribute(const BreltonSessionInternal& session, HsmKey key, core::AttributeTag tag,
                       const DriverIo& io = default_driver_io());

// The public key export of a key handle. A refused answer comes back boxed as the
// query's internal error, whose payload is the codec's refusal (`export_refusal`): the
// query reads it as the attribute's own failure. Not charged to the connection.
struct ExportPublicKeyCommand {
    using Error = session::GetAttributesError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kGetAttributeLogTarget,
        .sending = "Created export public key request",
        .refusal_charge = RefusalCharge::None,
    };

    std::uint64_t key_handle = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_export_public_key_request(key_handle, session_handle);
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        return codec::process_export_public_key_response(std::move(response));
    }
    // Lookup failures end the query without a line of their own.
    static Error error(CommandFailure<codec::ExportPublicKeyRequestError, codec::ExportPublicKeyResponseError> failure);
};

// The HSM's refusal inside an export's error; none for any other failure.
[[nodiscard]] const codec::ExportPublicKeyResponseError* export_refusal(const session::GetAttributesError& error);

}  // namespace velmora::session
