#pragma once
// Errors of unwrap targets, ECDH and SP 800-108 derivation, and private key export.

#include <cstdint>
#include <optional>
#include <span>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using core::InnerErrorBox;

// What may be unwrapped. KeyTypeObjectClassNotSupported: KeyType, ObjectClass,
// UnwrapMechanism.
VELMORA_CATALOG_ERROR(UnwrapTargetError, Provider, KeyTypeObjectClassNotSupported);

// An unwrap target check reported by the unwrap: a provider failure stays one; an
// unsupported combination travels boxed inside the provider failure, keeping its
// text and its answers.
[[nodiscard]] UnwrapError unwrap_error_from(UnwrapTargetError error);

// EcPointDerDecoding: the decoding error. The point multiplication's error, and the ECDH
// derivation's; KeyCreation there: the new key's KeyAvailabilityError.
VELMORA_CATALOG_ERROR(EcdhDeriveError, EcPointDerDecoding, Authentication, Device, KeyUsage, Session, Provider);
VELMORA_CATALOG_ERROR(EcdhKeyDerivationError, EcPointDerDecoding, Attribute, Authentication, Device, Provider, Session,
                      KeyUsage, KeyCreation);

// InvalidSp800_108Data: the parameter data's error, when there is one (see
// invalid_sp800_108_data); it prints Some(..) or None.
VELMORA_CATALOG_ERROR(Sp800108DeriveError, Attribute, Authentication, Device, Provider, Session, KeyUsage, KeyCreation,
                      Internal, InvalidSp800_108Data);
VELMORA_OPTIONAL_ERROR(Sp800108DeriveError, InvalidSp800_108Data);
[[nodiscard]] Sp800108DeriveError invalid_sp800_108_data(std::optional<InnerErrorBox> error);

// The extraction step of a private key export. ClearExtractionDisabled: the cluster's
// configuration does not allow a key out in clear.
VELMORA_CATALOG_ERROR(KeyExportError, KeyUnextractable, Provider, KeyUsage, Device, ClearExtractionDisabled);

// Whether a key can be exported in clear. UnexpectedAttribute: the Attribute read instead
// of the key type (not shown).
VELMORA_CATALOG_ERROR(KeyFormatError, Provider, KeyUsage, Device, UnexpectedAttribute);

}  // namespace velmora::session
