#include "session/keys/attribute_read_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;

namespace {

// A miscount means the HSM answered something other than what was asked: worth booking
// and worth another attempt.
namespace get_attributes_util {
using Kind = GetAttributesUtilErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(GetObjectAttributes, "{}", Payload, Payload),
    VELMORA_ROW(UnexpectedNumberOfResponse, "IE000: Expected exactly {} attribute response, but got {}", Yes, Yes),
    VELMORA_SHARED_ROW(Provider),
};
static_assert(core::rows_complete<Kind::Provider>(kRows));
}  // namespace get_attributes_util

}  // namespace

std::span<const Row> GetAttributesUtilError::table() noexcept { return get_attributes_util::kRows; }

}  // namespace velmora::session
