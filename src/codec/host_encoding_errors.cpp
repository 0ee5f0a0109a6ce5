/*
 * Holds the message rows of the two SP 800-108 error types and hands them out through each type's
 * table(). Both arrays are called kRows, so each sits in a namespace of its own beside the
 * matching Kind alias.
 */
#include "codec/host_encoding_errors.hpp"

#include "core/error_payload.hpp"

namespace velmora::codec {

using core::Row;
using core::rows_complete;

namespace {

// ------------------------------------------------------------ SP 800-108 parameters
namespace sp800108_parameter {
using Kind = Sp800108ParameterErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(ContextLengthToU32, "Failed to convert Context length {} from usize to u32", No, No),
    VELMORA_ROW(EncInfoLengthToU32, "Failed to convert encoded fixed info data length {} from usize to u32", No, No),
    VELMORA_ROW(LabelLengthToU32, "Failed to convert Label length {} from usize to u32", No, No),
    VELMORA_ROW(CounterWidthError, "Counter width provided was {}. The supported widths are: 16 and 32", No, No),
    VELMORA_ROW(DKMWidthError, "DKM width provided was {}. The supported widths are: 16, 32 and 64.", No, No),
    VELMORA_ROW(UnsupportedKdfType, "KDF type {} is not supported for this operation.", No, No),
};
// The argument is the last kind declared, so a kind appended after UnsupportedKdfType has to be
// named here as well as given a row.
static_assert(rows_complete<Kind::UnsupportedKdfType>(kRows));
}  // namespace sp800108_parameter

namespace sp800108_data {
using Kind = Sp800108DataErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Internal, "{}", Payload, Payload),
    VELMORA_ROW(InvalidEncodingData, "The SP 800-108 parameter data could not be encoded", No, No),
};
static_assert(rows_complete<Kind::InvalidEncodingData>(kRows));
}  // namespace sp800108_data

}  // namespace

// The span views a namespace-scope constant array, so it stays valid for the whole run and nothing
// is copied.
std::span<const Row> Sp800108ParameterError::table() noexcept { return sp800108_parameter::kRows; }
std::span<const Row> Sp800108DataError::table() noexcept { return sp800108_data::kRows; }

}  // namespace velmora::codec
