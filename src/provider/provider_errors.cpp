#include "provider/provider_errors.hpp"

namespace velmora::provider {

using core::Row;
using core::rows_in_order;

namespace {

namespace find_key {
using Kind = FindKeyErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Device, "{}", Yes, Payload),
    VELMORA_ROW(Provider, "{}", Payload, Payload),
    VELMORA_ROW(KeyNotFound, "Key not found", No, Yes),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
    VELMORA_ROW(TooManyKeysFound, "UX000: Expected to find utmost 1 key. Found {} keys", Yes, No),
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute provided to FindObjects. Attribute: {}.", No, No),
    VELMORA_ROW(InvalidAttribute, "Invalid attribute for Ark1. Attribute: {}, Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidSubTemplate, "Invalid sub template {} for Ark1. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace find_key

namespace key_builder {
using Kind = KeyBuilderErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(HsmConnectionRequired, "HsmConnection is needed to build the key", No, No),
    VELMORA_ROW(HsmConnectionDisconnected, "HsmConnection has disconnected. Reason: {}", Payload, Payload),
    VELMORA_ROW(KeyHandleRequired, "KeyHandle is needed to build the key", No, No),
    VELMORA_ROW(InvalidOperationMode, "Invalid OperationMode for key creation.", No, No),
    VELMORA_ROW(InternalError, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace key_builder

namespace key_mitigation {
using Kind = KeyMitigationErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(SessionHandleRetrieval, "Session handle retrieval failed. Reason: {}", Yes, No),
    VELMORA_ROW(ExtractMaskedObject, "Extract masked object failed. Reason: {}", Yes, No),
    VELMORA_ROW(InsertMaskedObject, "Insert masked object failed. Reason: {}", Yes, No),
    VELMORA_ROW(OperationTrackerUnavailable, "Operation tracker is unavailable. Reason: {}", Yes, No),
    VELMORA_ROW(MitigateFutureUnavailable, "UX001: Mitigation future is unavailable after mitigation is complete.", Yes, No),
    VELMORA_ROW(GetProviderConnection, "Unable to get underlying provider connection: {}", Yes, Yes),
};
static_assert(rows_in_order(kRows));
}  // namespace key_mitigation

namespace operation_tracker {
using Kind = OperationTrackerErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(GetProviderConnection, "Unable to get underlying provider connection: {}", Yes, Yes),
    VELMORA_ROW(KeyUnavailable, "Key with hsm-handle {} is not available on any HSMs.", No, No),
    VELMORA_ROW(MitigationInProgress, "Mitigation is in progress for key with handle {}.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace operation_tracker

namespace mldsa {
using Kind = MldsaAlgorithmErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(AlgorithmValueInvalid, "The algorithm value from HSM, {}, is not valid.", Yes, No),
    VELMORA_ROW(UnsupportedAlgorithm, "The algorithm value {} does not map to a supported MLDSA algorithm.", Yes, No),
    VELMORA_ROW(IncorrectAttributeResponse, "The HSM returned the wrong attribute.", Yes, Yes),
};
static_assert(rows_in_order(kRows));
}  // namespace mldsa

}  // namespace

std::span<const Row> FindKeyError::table() noexcept { return find_key::kRows; }
std::span<const Row> KeyBuilderError::table() noexcept { return key_builder::kRows; }
std::span<const Row> KeyMitigationError::table() noexcept { return key_mitigation::kRows; }
std::span<const Row> OperationTrackerError::table() noexcept { return operation_tracker::kRows; }
std::span<const Row> MldsaAlgorithmError::table() noexcept { return mldsa::kRows; }

}  // namespace velmora::provider
