#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::payload;
using core::rows_complete;
using core::to_operation_error;

namespace {

namespace unwrap_target {
using Kind = UnwrapTargetErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(KeyTypeObjectClassNotSupported,
                "The combination of KeyType {} and ObjectClass {} is not supported for {} Unwrap", No, No),
};
static_assert(rows_complete<Kind::KeyTypeObjectClassNotSupported>(kRows));
}  // namespace unwrap_target

namespace ecdh_derive_rows {
using Kind = EcdhDeriveErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(EcPointDerDecoding, "Failed to decode the peer's EC point: {}", Payload, Payload),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Provider),
};
static_assert(rows_complete<Kind::Provider>(kRows));
}  // namespace ecdh_derive_rows

namespace ecdh_key_derivation {
using Kind = EcdhKeyDerivationErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(EcPointDerDecoding, "Failed to decode the peer's EC point: {}", Payload, Payload),
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
};
static_assert(rows_complete<Kind::KeyCreation>(kRows));
}  // namespace ecdh_key_derivation

// Without an error inside, invalid parameter data is the caller's and does not count.
namespace sp800108_derive {
using Kind = Sp800108DeriveErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(InvalidSp800_108Data, "Invalid SP 800-108 derivation data {:?}", Payload, Payload),
};
static_assert(rows_complete<Kind::InvalidSp800_108Data>(kRows));
}  // namespace sp800108_derive

namespace key_export_op {
using Kind = KeyExportErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(KeyUnextractable, "The key's attributes do not allow it to be extracted.", No, No),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_ROW(ClearExtractionDisabled, "Clear key extraction is not enabled for this cluster.", No, No),
};
static_assert(rows_complete<Kind::ClearExtractionDisabled>(kRows));
}  // namespace key_export_op

namespace key_format {
using Kind = KeyFormatErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_ROW(UnexpectedAttribute, "Got an unexpected attribute when querying for KeyType for key export format",
                No, No),
};
static_assert(rows_complete<Kind::UnexpectedAttribute>(kRows));
}  // namespace key_format

}  // namespace

std::span<const Row> UnwrapTargetError::table() noexcept { return unwrap_target::kRows; }
std::span<const Row> EcdhDeriveError::table() noexcept { return ecdh_derive_rows::kRows; }
std::span<const Row> EcdhKeyDerivationError::table() noexcept { return ecdh_key_derivation::kRows; }
std::span<const Row> Sp800108DeriveError::table() noexcept { return sp800108_derive::kRows; }
std::span<const Row> KeyExportError::table() noexcept { return key_export_op::kRows; }
std::span<const Row> KeyFormatError::table() noexcept { return key_format::kRows; }

Sp800108DeriveError invalid_sp800_108_data(std::optional<InnerErrorBox> error) {
    return Sp800108DeriveError(Sp800108DeriveError::Kind::InvalidSp800_108Data, payload(std::move(error)));
}

UnwrapError unwrap_error_from(UnwrapTargetError error) {
    if (error.kind() == UnwrapTargetError::Kind::Provider)
        return UnwrapError(UnwrapError::Kind::Provider, error.fields());
    return to_operation_error<UnwrapError>(core::ProviderError::internal(std::move(error)));
}

}  // namespace velmora::session
