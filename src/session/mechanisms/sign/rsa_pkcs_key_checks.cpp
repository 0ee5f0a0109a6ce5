/*
 * Checks that an RSA key can start a signature or a verification by sending the set-up command to
 * an HSM, and returns the 16-bit size from its answer. Both public checks fill a Probe with their
 * request maker, parser and log lines and give it to run_check, which waits for the key's handle,
 * sends the request through the session's driver and parses the response. A failure at any stage
 * comes back as an RsaPkcsError, and one the HSM reports in its answer also updates the metrics of
 * the connection that answered.
 */
#include "session/mechanisms/sign/rsa_pkcs_key_checks.hpp"

#include <string_view>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/metrics.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace rsa_pkcs_key_check {

using core::Row;

using Kind = RsaPkcsErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(ArgumentsBad), VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),     VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
};
static_assert(core::rows_complete<Kind::Session>(kRows));

// The probes' firmware mapping is the signing one; what it yields has the same variants here.
RsaPkcsError from_probe_failure(session::SignProbeFailure failure) {
    // Only the kind changes type: the fields pass over as they are, so the error keeps its details
    // under the matching RsaPkcsError kind.
    auto signing = session::rsa_pkcs_error_from_request_error(std::move(failure));
    using S = provider::RsaPkcsSignErrorKind;
    switch (signing.kind()) {
        case S::Authentication: return RsaPkcsError(Kind::Authentication, signing.fields());
        case S::Device: return RsaPkcsError(Kind::Device, signing.fields());
        case S::KeyUsage: return RsaPkcsError(Kind::KeyUsage, signing.fields());
        case S::Provider: return RsaPkcsError(Kind::Provider, signing.fields());
        default: break;
    }
    // A signing kind without a case above is wrapped whole in an internal provider error. Because
    // of the default, a kind added to the signing error ends up here without a switch warning.
    return core::to_operation_error<RsaPkcsError>(core::ProviderError::internal(std::move(signing)));
}

template <class E>
using Built = std::expected<marshaling::HsmRequest, E>;

// E is deduced from `build`, since the sign and verify builders fail with different types. The
// returned lambda is itself a coroutine that reads its captures after suspending, so the maker
// must outlive the awaitable it returned; the connection is a parameter and lives in the frame.
template <class E>
RequestMaker<RsaPkcsError> probe_maker(std::uint64_t hsm_handle, Built<E> (*build)(std::uint32_t, std::uint64_t)) {
    return [hsm_handle, build](std::shared_ptr<connection::HsmConnection> connection)
               -> asio::awaitable<std::expected<marshaling::HsmRequest, RsaPkcsError>> {
        // The session handle comes from the connection passed in, so it is fetched on each call; a
        // request built for one connection must not be reused on another.
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) {
            co_return std::unexpected(core::to_operation_error<RsaPkcsError>(std::move(session_handle.error())));
        }
        auto built = build(*session_handle, hsm_handle);
        if (!built) {
            co_return std::unexpected(
                core::to_operation_error<RsaPkcsError>(core::ProviderError::internal(std::move(built.error()))));
        }
        co_return std::move(*built);
    };
}

// What tells the two checks apart.
template <class ParseError>
struct Probe {
    // A function rather than a finished maker, because the HSM handle it needs is known only once
    // run_check has found the key available.
    RequestMaker<RsaPkcsError> (*maker)(std::uint64_t);
    std::expected<std::uint16_t, ParseError> (*parse)(marshaling::HsmResponse);
    std::string_view received;
    std::string_view succeeded;
};

// The session, key and probe are held in this frame, and the shared_ptr keeps the session behind
// `record` alive across the waits. `io` is a reference: the caller must keep it alive until the
// awaitable ends.
template <class ParseError>
asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>> run_check(std::shared_ptr<BreltonSession> session,
                                                                      HsmKey key, Probe<ParseError> probe,
                                                                      const DriverIo& io) {
    platform::log(LogLevel::trace, kRsaPkcsKeyCheckLogTarget, "Successfully retrieved HSM key for validation");
    const BreltonSessionInternal& record = session->internal();
    auto handle = co_await require_key_available<RsaPkcsError>(record, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::trace, kRsaPkcsKeyCheckLogTarget, "HSM key handle is {}", *handle);

    RequestTarget target = OneKey{key};
    auto maker = probe.maker(*handle);
    ChoiceErrorInto<RsaPkcsError> standard_choice_error;
    auto answered = co_await run_session_request<RsaPkcsError>(record, std::move(target), RequestSafety::Repeatable,
                                                               std::move(maker), std::move(standard_choice_error), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    platform::log(LogLevel::trace, kRsaPkcsKeyCheckLogTarget, "{}", probe.received);
    // Parsing takes the response out of `answered`, but its connection stays usable for the
    // metrics below.
    auto size = probe.parse(std::move(answered->response));
    if (!size) {
        // Both parsers' error types pass through sign_probe_failure_of, so a verify failure is
        // sorted by the signing rules too. The metrics need the error before it is moved into the
        // result, so these steps must keep their order.
        auto error = from_probe_failure(session::sign_probe_failure_of(std::move(size.error())));
        co_await update_metrics(error, *answered->connection);
        co_return std::unexpected(std::move(error));
    }
    platform::log(LogLevel::trace, kRsaPkcsKeyCheckLogTarget, "{}", probe.succeeded);
    co_return *size;
}

}  // namespace rsa_pkcs_key_check

std::span<const core::Row> RsaPkcsError::table() noexcept { return rsa_pkcs_key_check::kRows; }

RequestMaker<RsaPkcsError> make_rsa_pkcs_sign_init_request(std::uint64_t hsm_handle) {
    return rsa_pkcs_key_check::probe_maker(hsm_handle, &codec::create_rsa_pkcs_init_request);
}

RequestMaker<RsaPkcsError> make_rsa_pkcs_verify_init_request(std::uint64_t hsm_handle) {
    return rsa_pkcs_key_check::probe_maker(hsm_handle, &codec::create_rsa_pkcs_verify_init_request);
}

// An RSA signature is as long as the modulus in bytes, so the length the sign set-up answers
// serves as the modulus size: 256 for a 2048-bit key.
asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>> validate_rsa_pkcs_key_for_sign_and_get_modulus_size(
    std::shared_ptr<BreltonSession> session, HsmKey key, const DriverIo& io) {
    const rsa_pkcs_key_check::Probe<codec::RsaPkcsSignInitError> probe{
        &make_rsa_pkcs_sign_init_request, &codec::process_rsa_pkcs_sign_init_response,
        "Received sign operation validation response from the HSM", "Sign operation validation succeeded"};
    auto size = co_await rsa_pkcs_key_check::run_check(std::move(session), std::move(key), probe, io);
    co_return size;
}

asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>> validate_rsa_pkcs_key_for_verify_and_get_modulus_size(
    std::shared_ptr<BreltonSession> session, HsmKey key, const DriverIo& io) {
    // The template argument must be the error type of the parser named below, or the function
    // pointer does not convert.
    const rsa_pkcs_key_check::Probe<codec::RsaPkcsVerifyInitError> probe{
        &make_rsa_pkcs_verify_init_request, &codec::process_rsa_pkcs_verify_init_response,
        "Received verify operation validation response from the HSM", "Verify operation validation succeeded"};
    auto size = co_await rsa_pkcs_key_check::run_check(std::move(session), std::move(key), probe, io);
    co_return size;
}

}  // namespace velmora::session
