#pragma once
// Errors of the certificates stored on the HSM, of registering and removing mTLS
// trust anchors (with the host-side certificate checks), of reading and setting HSM
// policies, and of the listing operations; and the display names of the policies.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/quorum_token_errors.hpp"

namespace velmora::core {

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

// ---------------------------------------------------------------- trust anchors, policies, lists
// InvalidCertificate, ExpiredCertificate, UnsupportedSignatureAlgorithm: the failed
// CertificateCheckError (their source); Approval: an ApproveTokenError.
VELMORA_CATALOG_ERROR(RegisterTrustAnchorError, OversizedCertificate, InvalidCertificate, ExpiredCertificate,
                      UnsupportedSignatureAlgorithm, DuplicateCertificate, MaximumCertificateRegistered,
                      AdminNotLoggedIn, Session, Provider, Authentication, Device, Approval);

VELMORA_CATALOG_ERROR(DeregisterTrustAnchorError, CertificateReferenceInvalid, AdminNotLoggedIn, CertificateInUse,
                      Session, Provider, Authentication, Device, Approval);

VELMORA_CATALOG_ERROR(ListPoliciesError, Device, Provider, Authentication, PolicyNotDefined);

VELMORA_CATALOG_ERROR(SetPolicyError, Device, Provider, Session, Authentication, AdminNotLoggedIn, NoMtlsConnection,
                      TrustAnchorsInconsistent, PolicyNotDefined, Approval);

// Listing HSM users and listing mTLS trust anchors.
VELMORA_CATALOG_ERROR(ListError, Device, Provider);

// Reading one policy on one HSM is the same enumeration.
using GetPolicyError = ListPoliciesError;

// Registering a trust anchor reports a failed certificate check in its own terms,
// keeping the check error as the cause; an OpenSSL failure inside the check is the
// provider's problem, not the certificate's.
[[nodiscard]] RegisterTrustAnchorError register_trust_anchor_error_from(CertificateCheckError error);

// ---------------------------------------------------------------- PolicyType
enum class PolicyType : std::uint8_t { MgmtLogging, CryptoLogging, EnforceMtls, Undefined };

// The variant name (debug form).
[[nodiscard]] std::string_view name_of(PolicyType v) noexcept;
// The name used in log lines, e.g. "mTLS Enforce"; "Mangement Logging" is the
// system's own spelling.
[[nodiscard]] std::string_view display_of(PolicyType v) noexcept;

}  // namespace velmora::core
