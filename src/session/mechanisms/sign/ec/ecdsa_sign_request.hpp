#pragma once
// The one HSM exchange of an ECDSA signature: the sign command for a key handle, sent
// through the command driver, and the two halves of the answer.

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/ecdsa_commands.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kEcdsaSignLogTarget = "velmora_provider::ark1::session::ecdsa::sign::common";

// Data the command cannot carry (length not a digest's, 65536 bytes or more) fails it; an
// answer for another prime length is an internal error, never a signature.
struct EcdsaSignCommand {
    using Error = session::EcdsaSignError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kEcdsaSignLogTarget,
        .received = "Successfully received ECDSA Sign response from HSM",
        .processed = "Successfully processed ECDSA Sign response from HSM",
    };

    std::uint64_t key_handle = 0;
    StreamBytes data;
    std::uint16_t prime_length = 0;

    // Every attempt builds from the data the command keeps: it outlives the attempts.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_ecdsa_sign_request(session_handle, key_handle, data, prime_length);
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        return codec::process_ecdsa_sign_response(std::move(response), prime_length);
    }
    static Error error(CommandFailure<codec::CreateEcdsaSignRequestError, codec::EcdsaSignResponseError> failure);
};

// The signature, its halves cut to `prime_length`. A failed answer counts against its
// connection where the error says so.
[[nodiscard]] boost::asio::awaitable<std::expected<codec::Ark1EcdsaSignature, session::EcdsaSignError>>
ecdsa_sign_request_body(const BreltonSessionInternal& session, HsmKey key, std::uint64_t key_handle,
                        StreamBytes data, std::uint16_t prime_length, const DriverIo& io = default_driver_io());

}  // namespace velmora::session
