#pragma once
// Errors of the provider layer: key search and key building, key mitigation and its
// operation tracker.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::DeviceError;
using core::ProviderError;
using core::UnitError;

// Key search by attributes, by handle and of all keys.
VELMORA_CATALOG_ERROR(FindKeyError, Device /* DeviceError */, Provider /* ProviderError */, KeyNotFound,
                      Internal /* inner */, TooManyKeysFound /* count */, UnsupportedAttribute /* attribute */,
                      InvalidAttribute /* attribute, inner */, InvalidSubTemplate /* sub-template kind, inner */);

// Turning a connection, a key handle and an operation mode into a key object.
VELMORA_CATALOG_ERROR(KeyBuilderError, HsmConnectionRequired, HsmConnectionDisconnected /* inner */,
                      KeyHandleRequired, InvalidOperationMode, InternalError /* inner */);

// Mitigation of a session key that the chosen HSM lacks.
VELMORA_CATALOG_ERROR(KeyMitigationError, SessionHandleRetrieval /* reason */, ExtractMaskedObject /* reason */,
                      InsertMaskedObject /* reason */, OperationTrackerUnavailable /* OperationTrackerError */,
                      MitigateFutureUnavailable, GetProviderConnection /* reason */);

// Whether an operation on a key may proceed.
VELMORA_CATALOG_ERROR(OperationTrackerError, GetProviderConnection /* reason */, KeyUnavailable /* key handle */,
                      MitigationInProgress /* key handle */);

// Reading the ML-DSA parameter set of a key.
VELMORA_CATALOG_ERROR(MldsaAlgorithmError, AlgorithmValueInvalid /* number */, UnsupportedAlgorithm /* number */,
                      IncorrectAttributeResponse);

struct UnexpectedNumberOfResponseSpec {
    static constexpr std::string_view name = "UnexpectedNumberOfResponse";
    static constexpr std::string_view text =
        "Unexpected number of responses received for authentication operation on cluster.";
    static constexpr bool metric = true;
    static constexpr bool retryable = false;
};
// The cluster-wide logout got another number of answers than it expected.
using UnexpectedNumberOfResponse = UnitError<UnexpectedNumberOfResponseSpec>;

}  // namespace velmora::provider
