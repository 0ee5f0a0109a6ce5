#include "session/lifecycle/lifecycle_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_complete;

namespace {

namespace delete_object_op {
using Kind = DeleteObjectErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication), VELMORA_SHARED_ROW(Device),  VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),       VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace delete_object_op

namespace close_session_rows {
using Kind = CloseSessionErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace close_session_rows

}  // namespace

std::span<const Row> DeleteObjectError::table() noexcept { return delete_object_op::kRows; }
std::span<const Row> CloseSessionError::table() noexcept { return close_session_rows::kRows; }

}  // namespace velmora::session
