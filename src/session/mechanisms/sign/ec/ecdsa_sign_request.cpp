/*
 * Converts the failures of the ECDSA sign command into the sign error, and offers the single
 * exchange as a coroutine for callers that already hold the key handle and the prime length.
 */
#include "session/mechanisms/sign/ec/ecdsa_sign_request.hpp"

#include <utility>

#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"

namespace velmora::session {

namespace asio = boost::asio;

EcdsaSignError EcdsaSignCommand::error(
    CommandFailure<codec::CreateEcdsaSignRequestError, codec::EcdsaSignResponseError> failure) {
    // One reader for each source of failure: a request that could not be built, the HSM's
    // response, no connection to be had, and the standard conversion for the connection's own
    // errors.
    return failure.read(
        [](codec::CreateEcdsaSignRequestError e) { return ecdsa_sign_error_from_request_error(std::move(e)); },
        [](codec::EcdsaSignResponseError e) { return ecdsa_sign_error_from_response_error(std::move(e)); },
        [](GetHsmConnectionError e) { return ecdsa_sign_error_from_get_connection_error(std::move(e)); },
        standard_connection_error);
}

asio::awaitable<std::expected<codec::Ark1EcdsaSignature, EcdsaSignError>> ecdsa_sign_request_body(
    const BreltonSessionInternal& session, HsmKey key, std::uint64_t key_handle, StreamBytes data,
    std::uint16_t prime_length, const DriverIo& io) {
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = OneKey{std::move(key)};
    // Takes over the data, which must last through repeated attempts.
    EcdsaSignCommand command{key_handle, std::move(data), prime_length};
    auto signed_ = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!signed_) co_return std::unexpected(std::move(signed_.error()));
    co_return std::move(signed_->value);
}

}  // namespace velmora::session
