/*
 * Checks that a key can start an RSA verification by sending the verify set-up command, for
 * callers that share one result. The body waits for the key's availability, runs the driver's loop
 * with a maker whose error type is erased, and sorts the outcome into the key's size or an
 * RsaPkcsPssVerifyInitError. The last function wraps that body in the shared form.
 */
#include "session/mechanisms/sign/rsa_pss_verify_key_check.hpp"

#include <optional>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/connection_choice.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

asio::awaitable<std::expected<marshaling::HsmRequest, RsaPkcsPssVerifyInitError>> rsa_pss_build_verify_init(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t key_handle) {
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) {
        co_return std::unexpected(
            session::rsa_pss_verify_init_error_from_connection_error(std::move(session_handle.error())));
    }
    auto built = codec::create_rsa_pkcs_verify_init_request(*session_handle, key_handle);
    // The builder's error is reduced to its display text here; its type does not reach the caller.
    if (!built) co_return std::unexpected(session::rsa_pss_verify_init_unexpected(built.error().display()));
    co_return std::move(*built);
}

}  // namespace

RequestMaker<RsaPkcsPssVerifyInitError> make_rsa_pss_verify_init_request(std::uint64_t key_handle) {
    // A plain lambda that passes the handle as an argument: the coroutine's frame then holds its
    // own copy and does not depend on the lambda staying alive.
    return [key_handle](std::shared_ptr<connection::HsmConnection> connection) {
        return rsa_pss_build_verify_init(std::move(connection), key_handle);
    };
}

asio::awaitable<RsaPssVerifyInitOutcome> rsa_pss_verify_init_request_body(std::shared_ptr<BreltonSession> session,
                                                                         HsmKey key, DriverIo io) {
    platform::log(LogLevel::trace, session::kRsaPssVerifyCommonLogTarget, "Successfully retrieved HSM key");
    const BreltonSessionInternal& record = session->internal();
    auto available = co_await update_key_availability(record, key);
    if (!available) {
        co_return std::unexpected(session::rsa_pss_verify_init_error_from_get_hsm_connection_error(available.error()));
    }
    platform::log(LogLevel::trace, session::kRsaPssVerifyCommonLogTarget, "HSM key handle is {}", available->handle);

    // The driver's loop directly: this check reads a transport failure its own way.
    RequestMaker<RsaPkcsPssVerifyInitError> maker = make_rsa_pss_verify_init_request(available->handle);
    // The loop's outcome says only that the maker failed, so the typed error is kept in this slot.
    // The erased maker holds pointers to `maker` and to this slot; both are locals of this frame
    // and must stay in place until run_loop has ended.
    std::optional<RsaPkcsPssVerifyInitError> maker_failure;
    driver_detail::ErasedMaker erased = [m = &maker, f = &maker_failure](std::shared_ptr<connection::HsmConnection> c) {
        return driver_detail::make_keeping_error<RsaPkcsPssVerifyInitError>(m, f, std::move(c));
    };
    RequestTarget target = OneKey{key};
    auto outcome = co_await driver_detail::run_loop(record, target, RequestSafety::Repeatable, std::move(erased), io);
    if (auto* choice = std::get_if<GetHsmConnectionError>(&outcome)) {
        co_return std::unexpected(session::rsa_pss_verify_init_error_from_get_hsm_connection_error(*choice));
    }
    // Relies on make_keeping_error having filled the slot whenever the loop reports MakerFailed.
    if (std::holds_alternative<driver_detail::MakerFailed>(outcome)) co_return std::unexpected(std::move(*maker_failure));
    if (auto* failure = std::get_if<core::HsmConnectionError>(&outcome)) {
        co_return std::unexpected(session::rsa_pss_verify_init_error_from_connection_error(std::move(*failure)));
    }
    // std::get throws on any other alternative, so the failure branches above must come first.
    auto size = codec::process_rsa_pkcs_verify_init_response(std::move(std::get<Answered>(outcome).response));
    if (!size) co_return std::unexpected(session::rsa_pss_verify_init_error_from_response_error(std::move(size.error())));
    platform::log(LogLevel::trace, session::kRsaPssVerifyCommonLogTarget,
                  "Successfully processed Rsa Pkcs Pss verify init response from HSM.");
    // Widens the 16-bit size; the braces would reject a narrowing conversion at compile time.
    co_return std::uint64_t{*size};
}

// The body has not started when it is handed over, and its arguments are moved into its frame, so
// the caller's own variables need not outlive this call.
RsaPssVerifyInitShared rsa_pss_verify_init_shared(std::shared_ptr<BreltonSession> session, HsmKey key, DriverIo io) {
    return RsaPssVerifyInitShared(rsa_pss_verify_init_request_body(std::move(session), std::move(key), std::move(io)));
}

}  // namespace velmora::session
