#pragma once
// Errors of registering and removing mTLS trust anchors and of the listing commands.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error_catalog.hpp"

namespace velmora::codec {

// ---------------------------------------------------------------- trust anchors, policies, lists
// InvalidCertificate, ExpiredCertificate, UnsupportedSignatureAlgorithm: the failed
// CertificateCheckError (their source); Approval: an ApproveTokenError.
VELMORA_CATALOG_ERROR(RegisterTrustAnchorError, OversizedCertificate, InvalidCertificate, ExpiredCertificate,
                      UnsupportedSignatureAlgorithm, DuplicateCertificate, MaximumCertificateRegistered,
                      AdminNotLoggedIn, Session, Provider, Authentication, Device, Approval);

VELMORA_CATALOG_ERROR(DeregisterTrustAnchorError, CertificateReferenceInvalid, AdminNotLoggedIn, CertificateInUse,
                      Session, Provider, Authentication, Device, Approval);

// Listing HSM users and listing mTLS trust anchors.
VELMORA_CATALOG_ERROR(ListError, Device, Provider);

}  // namespace velmora::codec
