/*
 * Asks the HSM whether a key may verify and brings back its modulus size in bytes. The
 * availability update comes first, because it yields the handle that the command carries; the
 * session driver then sends the command and reads its answer. Failures of either step end as the
 * same RsaPkcsPssVerifyInitError, through the conversions the command struct names. The shared
 * form wraps this one coroutine, so its holders get one outcome.
 */
#include "session/mechanisms/sign/rsa/rsa_pss_verify_key_check.hpp"

#include <string_view>
#include <utility>

#include "codec/rsa_commands.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/mechanisms/sign/rsa_init_commands.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace rsa_pss_verify_key_check_detail {

// A transport failure is read this check's way; a refused answer counts against nobody.
struct RsaPssVerifyInitCommand : RsaVerifyInitCommand {
    using Error = RsaPkcsPssVerifyInitError;
    // The log target is the one the error conversions write to, so the driver's lines and the
    // failure lines of a check appear together.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = session::kRsaPssVerifyCommonLogTarget,
        .processed = "Successfully processed Rsa Pkcs Pss verify init response from HSM.",
        .refusal_charge = RefusalCharge::None,
    };

    template <class E>
    static Error error(CommandFailure<E, codec::RsaPkcsVerifyInitError> failure) {
        // One reader for each source of failure: building the command, the HSM's answer, finding
        // an HSM, and the connection. The last ignores its ConnectionStep, so failing to get a
        // session handle and failing to send read alike.
        return failure.read(
            [](const E& error) -> Error {
                return session::rsa_pss_verify_init_unexpected(error.display());
            },
            [](codec::RsaPkcsVerifyInitError error) -> Error {
                return session::rsa_pss_verify_init_error_from_response_error(std::move(error));
            },
            [](GetHsmConnectionError error) -> Error {
                return session::rsa_pss_verify_init_error_from_get_hsm_connection_error(error);
            },
            [](core::HsmConnectionError error, ConnectionStep) -> Error {
                return session::rsa_pss_verify_init_error_from_connection_error(std::move(error));
            });
    }
};

}  // namespace rsa_pss_verify_key_check_detail

asio::awaitable<RsaPssVerifyInitOutcome> rsa_pss_verify_init_request_body(std::shared_ptr<SessionState> session,
                                                                         HsmKey key, DriverIo io) {
    platform::log(LogLevel::trace, session::kRsaPssVerifyCommonLogTarget, "Successfully retrieved HSM key");
    // The reference points into the session. The coroutine holds its own shared_ptr, which keeps
    // the record alive across both co_awaits.
    const BreltonSessionInternal& record = session->internal();
    auto available = co_await update_key_availability(record, key);
    if (!available) {
        co_return std::unexpected(session::rsa_pss_verify_init_error_from_get_hsm_connection_error(available.error()));
    }
    platform::log(LogLevel::trace, session::kRsaPssVerifyCommonLogTarget, "HSM key handle is {}", available->handle);

    // The key is moved only here, after the availability update has used it; from this line on,
    // only the handle may be read.
    RequestTarget target = OneKey{std::move(key)};
    rsa_pss_verify_key_check_detail::RsaPssVerifyInitCommand command{{available->handle}};
    auto size = co_await run_session_request(record, std::move(target), std::move(command), io);
    if (!size) co_return std::unexpected(std::move(size.error()));
    // The braces make a narrowing conversion of the size a compile error.
    co_return std::uint64_t{size->value};
}

// The arguments move into the coroutine's frame, so the shared result owns the session reference
// and the key, and a caller need not keep either alive.
RsaPssVerifyInitShared rsa_pss_verify_init_shared(std::shared_ptr<SessionState> session, HsmKey key, DriverIo io) {
    return RsaPssVerifyInitShared(rsa_pss_verify_init_request_body(std::move(session), std::move(key), std::move(io)));
}

}  // namespace velmora::session
