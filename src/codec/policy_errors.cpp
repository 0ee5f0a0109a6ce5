/*
 * Holds the message tables for the errors of registering, deregistering and listing trust anchors.
 * Each error class hands out its own table through table(), and a compile-time check next to each
 * table guards its rows against the enum. The shared rows give the common kinds the same
 * definition in each table that uses them.
 */
#include "codec/policy_errors.hpp"

#include <array>

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "utils/format.hpp"

namespace velmora::codec {

using core::Row;
using core::rows_complete;

namespace {

namespace register_trust_anchor {
using Kind = RegisterTrustAnchorErrorKind;
// The Approval message is just "{}", so it adds no words of its own to the error it carries.
constexpr Row kRows[] = {
    VELMORA_ROW(OversizedCertificate, "Oversized Certificate: Certificate is too long", No, No),
    VELMORA_ROW(InvalidCertificate, "Invalid Certificate: Failed to decode the certificate. Error: {}", No, No),
    VELMORA_ROW(ExpiredCertificate, "The provided certificate has expired. Error: {}", No, No),
    VELMORA_ROW(UnsupportedSignatureAlgorithm,
                "The provided certificate uses an unsupported signature algorithm. Error: {}", No, No),
    VELMORA_ROW(DuplicateCertificate, "Invalid Certificate: Trust anchor already exists.", No, No),
    VELMORA_ROW(MaximumCertificateRegistered, "Maximum number of certificates registered.", No, No),
    VELMORA_ROW(AdminNotLoggedIn, "An Admin must be logged in to register mTLS certificate on an HSM", No, No),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
};
// Approval is named as the last kind. A kind added after it needs a row above and must take its
// place here.
static_assert(rows_complete<Kind::Approval>(kRows));
}  // namespace register_trust_anchor

namespace deregister_trust_anchor {
using Kind = DeregisterTrustAnchorErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(CertificateReferenceInvalid, "The specified certificate reference is not valid.", No, No),
    VELMORA_ROW(AdminNotLoggedIn, "An Admin must be logged in to deregister mTLS certificate on an HSM", No, No),
    VELMORA_ROW(CertificateInUse,
                "The specified trust anchor cannot be deregistered as it is in-use by the current connection", No, No),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::Approval>(kRows));
}  // namespace deregister_trust_anchor

namespace list {
using Kind = ListErrorKind;
// Listing has no kinds of its own, only the two shared ones. map_list_trust_anchors_error feeds
// this type from a ProviderError.
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
};
static_assert(rows_complete<Kind::Provider>(kRows));
}  // namespace list

}  // namespace

// The tables have static lifetime, so these spans can be kept.
std::span<const Row> RegisterTrustAnchorError::table() noexcept { return register_trust_anchor::kRows; }
std::span<const Row> DeregisterTrustAnchorError::table() noexcept { return deregister_trust_anchor::kRows; }
std::span<const Row> ListError::table() noexcept { return list::kRows; }

}  // namespace velmora::codec
