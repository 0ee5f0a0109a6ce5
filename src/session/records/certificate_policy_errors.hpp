#pragma once
// Errors of the certificates stored on the HSM, of the host-side certificate checks
// behind trust anchors, and of reading and setting HSM policies.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/policy_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"

namespace velmora::session {

using core::Attribute;
using core::CatalogError;
using core::Row;
using core::carry_over;
using core::payload;
using codec::RegisterTrustAnchorError;

// ---------------------------------------------------------------- CertificateError
enum class CertificateErrorKind : std::uint8_t { Attribute, Device, Provider, Session, Server };

// A certificate operation on the HSM. Server carries the error kind named by the HSM's
// JSON error response, as its named field `kind`.
class CertificateError final : public CatalogError<CertificateError, CertificateErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static CertificateError server(std::string kind) {
        return CertificateError(Kind::Server, payload(std::move(kind)));
    }
    // Server { kind: "..." }; every other variant in the usual form.
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

// The object search reports a certificate failure in its own error: the shared
// variants move across, a server-side failure is boxed whole.
template <class Target>
[[nodiscard]] Target certificate_error_into(const CertificateError& error) {
    return carry_over<Target>(error, {"Attribute", "Device", "Provider", "Session"});
}

// ---------------------------------------------------------------- host-side certificate checks
// CertificateParsing: OpenSSL error stack; OpensslInternal: text, OpenSSL error stack;
// CertificateExpired and UnsupportedSignatureAlgorithm: index of the certificate.
VELMORA_CATALOG_ERROR(CertificateCheckError, CertificateParsing, NoCertificatesFound, OpensslInternal,
                      CertificateExpired, UnsupportedSignatureAlgorithm);

// X509ChainCheckError: a CertificateCheckError; ParsingError: text.
VELMORA_CATALOG_ERROR(CertificateChainError, X509ChainCheckError, ParsingError);

VELMORA_CATALOG_ERROR(ListPoliciesError, Device, Provider, Authentication, PolicyNotDefined);

VELMORA_CATALOG_ERROR(SetPolicyError, Device, Provider, Session, Authentication, AdminNotLoggedIn, NoMtlsConnection,
                      TrustAnchorsInconsistent, PolicyNotDefined, Approval);

// Reading one policy on one HSM is the same enumeration.
using GetPolicyError = ListPoliciesError;

// Registering a trust anchor reports a failed certificate check in its own terms,
// keeping the check error as the cause; an OpenSSL failure inside the check is the
// provider's problem, not the certificate's.
[[nodiscard]] RegisterTrustAnchorError register_trust_anchor_error_from(CertificateCheckError error);

}  // namespace velmora::session
