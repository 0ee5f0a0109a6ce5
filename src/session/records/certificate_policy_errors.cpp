/*
 * Supplies the message tables behind five certificate and policy error classes and turns a failed
 * certificate check into a trust anchor registration error. Each table sits in its own namespace
 * beside a Kind alias for its enumeration, and the table() functions hand it out as a span over
 * constant data. CertificateError departs from the catalog's usual debug form for one variant. The
 * conversion at the end sorts check errors into those about the certificate and those about
 * OpenSSL.
 */
#include "session/records/certificate_policy_errors.hpp"

#include <array>

#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "utils/format.hpp"

namespace velmora::session {

using core::ProviderError;
using core::cause;
using core::rows_complete;
using core::to_operation_error;

namespace {

namespace certificate {
using Kind = CertificateErrorKind;
// The rows stand in the order of the enumerators in the header, so a new variant goes into both
// places at the same position.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(Server, "Server side certificate error, type: {}", No, No),
};
// Names the last enumerator, so a variant appended after Server has to be named here as well.
static_assert(rows_complete<Kind::Server>(kRows));
}  // namespace certificate

// A failing OpenSSL call inside the check counts against the connection's health;
// a bad certificate does not.
namespace certificate_check {
using Kind = CertificateCheckErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(CertificateParsing, "Failed to parse the provided certificate object. Reason: {}", No, No),
    VELMORA_ROW(NoCertificatesFound, "No valid certificates found in the provided object.", No, No),
    VELMORA_ROW(OpensslInternal, "{}. Reason: {}", Yes, No),
    VELMORA_ROW(CertificateExpired, "Expected valid certificate. Found expired certificate at index: {}", No, No),
    VELMORA_ROW(UnsupportedSignatureAlgorithm, "Certificate at index: {} uses unsupported signing algorithm", No, No),
};
static_assert(rows_complete<Kind::UnsupportedSignatureAlgorithm>(kRows));
}  // namespace certificate_check

namespace certificate_chain {
using Kind = CertificateChainErrorKind;
// Both texts are only a placeholder, so the carried value supplies the whole message. Payload
// leaves the flag to the carried check error, whereas a ParsingError has a fixed No.
constexpr Row kRows[] = {
    VELMORA_ROW(X509ChainCheckError, "{}", Payload, No),
    VELMORA_ROW(ParsingError, "{}", No, No),
};
static_assert(rows_complete<Kind::ParsingError>(kRows));
}  // namespace certificate_chain

namespace list_policies {
using Kind = ListPoliciesErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(PolicyNotDefined, "Policy not defined", No, No),
};
static_assert(rows_complete<Kind::PolicyNotDefined>(kRows));
}  // namespace list_policies

namespace set_policy {
using Kind = SetPolicyErrorKind;
// The mTLS and policy refusals have fixed texts without placeholders and carry no detail. Approval
// shows the error it carries and takes both flags from it.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(AdminNotLoggedIn, "An Admin must be logged in to set policy on an HSM", No, No),
    VELMORA_ROW(NoMtlsConnection,
                "Failed to set the mtls enforcement. Current connection must be mtls to set this enforcement.", No, No),
    VELMORA_ROW(TrustAnchorsInconsistent, "Failed to set the mtls enforcement. Trust anchors must have full coverage.",
                No, No),
    VELMORA_ROW(PolicyNotDefined, "Policy not defined", No, No),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::Approval>(kRows));
}  // namespace set_policy

}  // namespace

std::span<const Row> CertificateError::table() noexcept { return certificate::kRows; }
std::span<const Row> CertificateCheckError::table() noexcept { return certificate_check::kRows; }
std::span<const Row> CertificateChainError::table() noexcept { return certificate_chain::kRows; }
std::span<const Row> ListPoliciesError::table() noexcept { return list_policies::kRows; }
std::span<const Row> SetPolicyError::table() noexcept { return set_policy::kRows; }

std::string CertificateError::debug() const {
    // The check for fields comes before front() is called below, since front() on an empty span or
    // vector is undefined. A Server error built without a payload therefore prints in the usual
    // form.
    if (kind() != Kind::Server || fields().empty()) return CatalogError::debug();
    return utils::DebugStruct("Server").field_raw("kind", fields().front().debug()).finish();
}

// Takes the error by value so that it can be moved whole into the result as its cause. For
// example, CertificateExpired for index 2 becomes ExpiredCertificate, and the index stays readable
// in the cause.
RegisterTrustAnchorError register_trust_anchor_error_from(CertificateCheckError error) {
    using Check = CertificateCheckError::Kind;
    using Kind = RegisterTrustAnchorError::Kind;
    // The kind is read before any branch moves the error away. There is no default label, so
    // compilers that warn about unhandled enumerators can point out a new check kind here.
    switch (error.kind()) {
        case Check::CertificateParsing:
        case Check::NoCertificatesFound:
            return RegisterTrustAnchorError(Kind::InvalidCertificate, payload(cause(std::move(error))));
        case Check::CertificateExpired:
            return RegisterTrustAnchorError(Kind::ExpiredCertificate, payload(cause(std::move(error))));
        case Check::UnsupportedSignatureAlgorithm:
            return RegisterTrustAnchorError(Kind::UnsupportedSignatureAlgorithm, payload(cause(std::move(error))));
        case Check::OpensslInternal: break;
    }
    // Reached for OpensslInternal: the error is wrapped as an internal provider error first, so
    // the caller does not see it as a verdict on the certificate.
    return to_operation_error<RegisterTrustAnchorError>(ProviderError::internal(std::move(error)));
}

}  // namespace velmora::session
