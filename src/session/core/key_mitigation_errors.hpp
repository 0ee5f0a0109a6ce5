#pragma once
// The error of bringing a persistent key back to a node that reported it missing.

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

namespace velmora::session {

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

}  // namespace velmora::session
