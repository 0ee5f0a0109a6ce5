#pragma once
// Errors of the layers between a session and the wire: the connection bring-up
// commands, the end-to-end channel, one HSM connection and the persistent-key
// mitigation, with the conversions that carry them upward:
//
//   end-to-end error  -> HsmConnectionError           (hsm_connection_error_from)
//   dispatcher error  -> HsmConnectionError           (end-to-end layer, with the factories below)
//   HsmConnectionError -> any operation error         (to_operation_error<Op>)
//
// The dispatcher's own errors live with the dispatcher; here they travel boxed.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"

namespace velmora::provider {

using core::CatalogError;
using core::Field;
using core::InnerErrorBox;
using core::Row;
using core::cause;

enum class PersistentKeyMitigationErrorKind : std::uint8_t {
    RequestCreation,  // inner, key handle
    Internal,         // inner, key handle
    ProcessResponse,  // inner, key handle
    NodeIdNotFound,   // node id
    HsmConnectionNodeIdUnavailable,
};

// Bringing a persistent key back to a node that reported it missing.
class PersistentKeyMitigationError final
    : public CatalogError<PersistentKeyMitigationError, PersistentKeyMitigationErrorKind> {
public:
    using CatalogError::CatalogError;
    [[nodiscard]] static PersistentKeyMitigationError about_key(Kind kind, InnerErrorBox inner, std::uint64_t key_handle) {
        return PersistentKeyMitigationError(kind, {Field::cause(std::move(inner)), Field::number(key_handle)});
    }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

}  // namespace velmora::provider
