#pragma once
// Proof on an HSM that an RSA key may sign or verify with PKCS#1 v1.5 padding, which also
// tells the key's modulus size: a sign command without data and without room for the
// signature, or a verify command with 50 zero bytes of signature and no data. A key the
// HSM accepts is answered with the result-size code and the size the result needs; any
// other answer fails the check. The size is handed on as the HSM reported it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_validation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kRsaPkcsKeyCheckLogTarget = "velmora_provider::ark1::session::rsa_pkcs::common";

// The checks' error. Their own failures are KeyUsage(KeyHandleInvalid or
// KeyAvailabilityCheckFailed) and Device(Disconnected); the rest come from the connection
// and firmware conversions.
VELMORA_CATALOG_ERROR(RsaPkcsError, ArgumentsBad, Authentication, Device, KeyUsage, Provider, Session);

// An RsaPkcsError as an operation error with the same-named variants, payload unchanged.
// A variant the operation lacks (ArgumentsBad, usually) becomes Provider(InternalError)
// holding the whole check error.
template <class Op>
[[nodiscard]] Op rsa_pkcs_error_into(RsaPkcsError error) {
    using K = RsaPkcsErrorKind;
    const auto same = [&error](typename Op::Kind kind) { return Op(kind, error.fields()); };
    switch (error.kind()) {
        case K::ArgumentsBad:
            if constexpr (requires { Op::Kind::ArgumentsBad; }) return same(Op::Kind::ArgumentsBad);
            break;
        case K::Authentication:
            if constexpr (requires { Op::Kind::Authentication; }) return same(Op::Kind::Authentication);
            break;
        case K::Device:
            if constexpr (requires { Op::Kind::Device; }) return same(Op::Kind::Device);
            break;
        case K::KeyUsage:
            if constexpr (requires { Op::Kind::KeyUsage; }) return same(Op::Kind::KeyUsage);
            break;
        case K::Provider:
            if constexpr (requires { Op::Kind::Provider; }) return same(Op::Kind::Provider);
            break;
        case K::Session:
            if constexpr (requires { Op::Kind::Session; }) return same(Op::Kind::Session);
            break;
    }
    return core::to_operation_error<Op>(core::ProviderError::internal(core::InnerErrorBox(std::move(error))));
}

// The key's modulus size in bytes, from the probe's init command (a connection error through
// the standard conversion; a builder refusal is Provider(InternalError) holding the codec's
// error). The key's availability is brought up to date first: a persistent key on fewer
// than two HSMs is refused before anything is sent. Only a failed answer counts against the
// connection that gave it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>>
validate_rsa_pkcs_key_for_sign_and_get_modulus_size(const BreltonSessionInternal& session, HsmKey key,
                                                    const DriverIo& io = default_driver_io());
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint16_t, RsaPkcsError>>
validate_rsa_pkcs_key_for_verify_and_get_modulus_size(const BreltonSessionInternal& session, HsmKey key,
                                                      const DriverIo& io = default_driver_io());

}  // namespace velmora::session
