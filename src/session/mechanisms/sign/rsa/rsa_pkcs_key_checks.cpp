/*
 * Asks an HSM whether an RSA key may sign or verify and returns the modulus size it answers with.
 * Both public functions go through run_check and differ only in the probe type they give it: the
 * probe supplies the command and the log lines, while ProbeCommand supplies the error conversion
 * the two share. A refused probe passes through the signing conversion first and is then rebuilt
 * as RsaPkcsError, with the fields of the matching kinds unchanged.
 */
#include "session/mechanisms/sign/rsa/rsa_pkcs_key_checks.hpp"

#include <string_view>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "platform/log.hpp"
#include "session/availability/key_command.hpp"
#include "session/mechanisms/sign/rsa_init_commands.hpp"
#include "session/records/crypto_operation_errors.hpp"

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
    auto signing = session::rsa_pkcs_error_from_request_error(std::move(failure));
    using S = session::RsaPkcsSignErrorKind;
    switch (signing.kind()) {
        case S::Authentication: return RsaPkcsError(Kind::Authentication, signing.fields());
        case S::Device: return RsaPkcsError(Kind::Device, signing.fields());
        case S::KeyUsage: return RsaPkcsError(Kind::KeyUsage, signing.fields());
        case S::Provider: return RsaPkcsError(Kind::Provider, signing.fields());
        default: break;
    }
    // A signing kind without a case above is kept whole inside Provider(InternalError), so its
    // details still reach the caller's error.
    return core::to_operation_error<RsaPkcsError>(core::ProviderError::internal(std::move(signing)));
}

// The two probes differ in their command and their lines.
template <class Command>
struct ProbeCommand : Command {
    using Error = RsaPkcsError;

    template <class E, class R>
    static Error error(CommandFailure<E, R> failure) {
        // The handlers stand in a fixed order: a request that could not be built, an answer that
        // was refused, a connection that could not be chosen, and a connection that failed in use.
        // Only the refused answer needs a conversion of its own here.
        return failure.read(
            internal_request_error,
            [](R error) -> Error {
                return from_probe_failure(session::sign_probe_failure_of(std::move(error)));
            },
            standard_choice_error, standard_connection_error);
    }
};

struct SignInitProbe : ProbeCommand<RsaSignInitCommand> {
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaPkcsKeyCheckLogTarget,
        .received = "Received sign operation validation response from the HSM",
        .processed = "Sign operation validation succeeded",
    };
};

struct VerifyInitProbe : ProbeCommand<RsaVerifyInitCommand> {
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kRsaPkcsKeyCheckLogTarget,
        .received = "Received verify operation validation response from the HSM",
        .processed = "Verify operation validation succeeded",
    };
};

template <class Probe>
asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>> run_check(const BreltonSessionInternal& session, HsmKey key,
                                                                      const DriverIo& io) {
    platform::log(LogLevel::trace, kRsaPkcsKeyCheckLogTarget, "Successfully retrieved HSM key for validation");
    // The handle arrives as an argument, so the probe cannot be built before run_key_command knows
    // it. Nothing but the handle is set on the fresh probe.
    auto make = [](std::uint64_t handle) {
        platform::log(LogLevel::trace, kRsaPkcsKeyCheckLogTarget, "HSM key handle is {}", handle);
        Probe probe{};
        probe.key_handle = handle;
        return probe;
    };
    auto size = co_await run_key_command(session, std::move(key), make, io);
    if (!size) co_return std::unexpected(std::move(size.error()));
    // The size is passed on without a range check. A caller that subtracts the padding overhead
    // from it has to compare first, because an unsigned subtraction would wrap.
    co_return size->value;
}

}  // namespace rsa_pkcs_key_check

std::span<const core::Row> RsaPkcsError::table() noexcept { return rsa_pkcs_key_check::kRows; }

asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>> validate_rsa_pkcs_key_for_sign_and_get_modulus_size(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    co_return co_await rsa_pkcs_key_check::run_check<rsa_pkcs_key_check::SignInitProbe>(session, std::move(key), io);
}

asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>> validate_rsa_pkcs_key_for_verify_and_get_modulus_size(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    co_return co_await rsa_pkcs_key_check::run_check<rsa_pkcs_key_check::VerifyInitProbe>(session, std::move(key), io);
}

}  // namespace velmora::session
