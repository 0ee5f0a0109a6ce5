#pragma once
// The RSA-PSS verify key check: a verify-init command with a 50-byte answer area, which a key
// that may verify refuses with the result-size code and its modulus size. One check per
// operation, run at most once and shared by everybody who waits for it.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/once_result.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_verify_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

using RsaPssVerifyInitOutcome = std::expected<std::uint64_t, session::RsaPkcsPssVerifyInitError>;
using RsaPssVerifyInitShared = async::SharableMaybeDoneFuture<RsaPssVerifyInitOutcome>;

// The key's modulus size in bytes, from the codec's verify-init command (a refusal to build
// it is UnexpectedFailure with the codec's text). Nothing counts against a connection here beyond what the
// driver records when it retries.
[[nodiscard]] boost::asio::awaitable<RsaPssVerifyInitOutcome> rsa_pss_verify_init_request_body(
    std::shared_ptr<SessionState> session, HsmKey key, DriverIo io = default_driver_io());

// The check as a shared result: nothing runs until a holder polls it.
[[nodiscard]] RsaPssVerifyInitShared rsa_pss_verify_init_shared(std::shared_ptr<SessionState> session, HsmKey key,
                                                                DriverIo io = default_driver_io());

}  // namespace velmora::session
