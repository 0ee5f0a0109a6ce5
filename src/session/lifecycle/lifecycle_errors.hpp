#pragma once
// Errors of the session's lifecycle: closing the session, deleting an object and the
// cluster-wide logout.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::UnitError;

VELMORA_CATALOG_ERROR(DeleteObjectError, Authentication, Device, KeyUsage, Provider, Session);

struct UnexpectedNumberOfResponseSpec {
    static constexpr std::string_view name = "UnexpectedNumberOfResponse";
    static constexpr std::string_view text =
        "Unexpected number of responses received for authentication operation on cluster.";
    static constexpr bool metric = true;
    static constexpr bool retryable = false;
};
// The cluster-wide logout got another number of answers than it expected.
using UnexpectedNumberOfResponse = UnitError<UnexpectedNumberOfResponseSpec>;

// Why a session could not be closed: only a provider already gone is reported; every
// later problem is logged and the close still succeeds.
VELMORA_CATALOG_ERROR(CloseSessionError, Device, Provider, Session);

}  // namespace velmora::session
