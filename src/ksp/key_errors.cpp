/*
 * Gives the errors of opening, listing, describing and exporting keys their texts and their CNG
 * statuses. Each error class has a namespace with two parallel tables, text rows and status rows,
 * both in the order of its Kind enumeration. The table() functions hand the text rows to the
 * shared base class, which picks one by the kind's number, while the status() functions choose
 * from the status rows and, for some classes, let an error carried in the payload decide instead.
 * Static assertions tie the tables together, so adding a kind means changing the enumeration and
 * both tables in step.
 */
#include "ksp/key_errors.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "ksp/export_error.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::ksp {

using core::Row;
using core::rows_complete;
using namespace platform;

namespace {

// The status rows sit beside the text rows, name for name.
template <std::size_t N>
constexpr bool status_rows_match(const std::array<StatusRow, N>& statuses, std::span<const Row> rows) {
    // Must come first: with 17 status rows and 16 text rows the loop below would read rows[16],
    // past the end.
    if (statuses.size() != rows.size()) return false;
    for (std::size_t i = 0; i < N; ++i) {
        // Compared position by position, so two rows swapped in one table fail the build even
        // though both tables hold the same names.
        if (statuses[i].name != rows[i].name) return false;
    }
    return true;
}

namespace open_key_rows {
using Kind = OpenKeyErrorKind;
// The order is that of OpenKeyErrorKind, because the base class indexes this table with the kind's
// value: FindKey is 5 and must be the sixth row. KeyNotFound, MultipleKeysFound and
// InvalidKeyFilePath share the status NTE_BAD_KEYSET, so a caller that sees just the status cannot
// tell them apart; the text can.
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidHandle, "Invalid Handle", No, No),
    VELMORA_ROW(NullArgument, "Argument expected to be non-null: {}", No, No),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
    VELMORA_ROW(StringConversion, "{}", No, No),
    VELMORA_ROW(OpenProvider, "{}", No, No),
    VELMORA_ROW(FindKey, "Failed to find key. Internal Error: {}", Payload, Payload),
    VELMORA_ROW(GetAttributes, "Failed to get object attribute: {}", Payload, Payload),
    VELMORA_ROW(KeyNotFound, "Key not found", No, No),
    VELMORA_ROW(MultipleKeysFound, "Found more than 1 matching keys", No, No),
    VELMORA_ROW(InvalidKeyFilePath, "Invalid Key file path", No, No),
    VELMORA_ROW(NoKeyHandles, "No key handles found in key file", No, No),
    VELMORA_ROW(RsaPkcs1SignSetup, "{}", Payload, Payload),
    VELMORA_ROW(RsaPssSignSetup, "{}", Payload, Payload),
    VELMORA_ROW(EcdsaSignSetup, "{}", Payload, Payload),
    VELMORA_ROW(RsaPssSignatureLength, "{}", Payload, Payload),
    VELMORA_ROW(RsaPkcs1SignatureLength, "{}", Payload, Payload),
    VELMORA_ROW(EcdsaSignatureLength, "{}", Payload, Payload),
};
// The argument is the enumeration's last kind. A kind appended after it has to be named here in
// its place, as well as getting its rows.
static_assert(rows_complete<Kind::EcdsaSignatureLength>(kRows));
// Without a carried provider-table error the handle was unknown.
constexpr std::array<StatusRow, 17> kStatuses{{
    {"InvalidHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"NullArgument", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"Internal", NTE_FAIL, StatusFrom::Row},
    {"StringConversion", NTE_FAIL, StatusFrom::Row},
    {"OpenProvider", NTE_INVALID_HANDLE, StatusFrom::Wrapped},
    {"FindKey", NTE_FAIL, StatusFrom::Row},
    {"GetAttributes", NTE_FAIL, StatusFrom::Row},
    {"KeyNotFound", NTE_BAD_KEYSET, StatusFrom::Row},
    {"MultipleKeysFound", NTE_BAD_KEYSET, StatusFrom::Row},
    {"InvalidKeyFilePath", NTE_BAD_KEYSET, StatusFrom::Row},
    {"NoKeyHandles", NTE_FAIL, StatusFrom::Row},
    {"RsaPkcs1SignSetup", NTE_FAIL, StatusFrom::Row},
    {"RsaPssSignSetup", NTE_FAIL, StatusFrom::Row},
    {"EcdsaSignSetup", NTE_FAIL, StatusFrom::Row},
    {"RsaPssSignatureLength", NTE_FAIL, StatusFrom::Row},
    {"RsaPkcs1SignatureLength", NTE_FAIL, StatusFrom::Row},
    {"EcdsaSignatureLength", NTE_FAIL, StatusFrom::Row},
}};
// Catches a kind added to, or moved in, one of the two tables alone.
static_assert(status_rows_match(kStatuses, kRows));
}  // namespace open_key_rows

namespace enum_keys_rows {
using Kind = EnumKeysErrorKind;
// NoMoreItems is how a listing normally ends; it travels as an error because the export has to
// answer NTE_NO_MORE_ITEMS. The rows with a bare "{}" have no words of their own and show what
// their field holds, so such an error must be built with a field. NullArgument is filled with the
// parameter's name, such as ppKeyName.
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidProviderHandle, "Invalid Provider Handle", No, No),
    VELMORA_ROW(NoMoreItems, "No more items to enumerate", No, No),
    VELMORA_ROW(NullArgument, "Argument expected to be non-null: {}", No, No),
    VELMORA_ROW(InvalidParameters, "One or more parameters are invalid", No, No),
    VELMORA_ROW(OpenProvider, "{}", No, No),
    VELMORA_ROW(KeyLookup, "{}", Payload, Payload),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
};
// Internal is the last of the seven kinds, with value 6.
static_assert(rows_complete<Kind::Internal>(kRows));
// Without a carried provider-table error the handle was unknown.
constexpr std::array<StatusRow, 7> kStatuses{{
    {"InvalidProviderHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"NoMoreItems", NTE_NO_MORE_ITEMS, StatusFrom::Row},
    {"NullArgument", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"InvalidParameters", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"OpenProvider", NTE_INVALID_HANDLE, StatusFrom::Wrapped},
    {"KeyLookup", NTE_FAIL, StatusFrom::Row},
    {"Internal", NTE_FAIL, StatusFrom::Row},
}};
// The names are compared, not the statuses: a wrong status beside the right name still compiles.
static_assert(status_rows_match(kStatuses, kRows));
}  // namespace enum_keys_rows

namespace get_key_property_rows {
using Kind = GetKeyPropertyErrorKind;
// Placeholders are filled in the order of the error's fields. A BufferTooSmall built with 4 and
// then 8 reads "The provider buffer is length 4 but the requested property is length 8"; swapping
// the fields would compile and print the lengths the wrong way round. PropertyNameTooLong likewise
// takes the actual length, then the maximum.
constexpr Row kRows[] = {
    VELMORA_ROW(NullArgument, "Argument expected to be non-null: {}", No, No),
    VELMORA_ROW(InvalidFlags, "Invalid Flags provided: {}", No, No),
    VELMORA_ROW(InvalidProviderHandle, "Invalid Provider Handle", No, No),
    VELMORA_ROW(InvalidKeyHandle, "Invalid key handle: {}", No, No),
    VELMORA_ROW(UnsupportedProperty, "The key property name {} is not supported", No, No),
    VELMORA_ROW(PropertyNameTooLong, "Property name length {} greater than max length {}", No, No),
    VELMORA_ROW(PropertyListNotFound, "The property list cannot be found", No, No),
    VELMORA_ROW(InvalidParameters, "One or more parameters are invalid", No, No),
    VELMORA_ROW(BufferTooSmall, "The provider buffer is length {} but the requested property is length {}", No, No),
    VELMORA_ROW(GetAttributes, "Failed to get object attribute: {}", Payload, Payload),
    VELMORA_ROW(StringConversion, "{}", No, No),
    VELMORA_ROW(Utf8Conversion, "{}", No, No),
    VELMORA_ROW(IntConversion, "out of range integral type conversion attempted", No, No),
    VELMORA_ROW(FunctionFailed, "The requested function could not be performed.", No, No),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
};
// Internal closes this enumeration too, here as the fifteenth kind.
static_assert(rows_complete<Kind::Internal>(kRows));
// Every row answers its own status, and GetKeyPropertyError::status relies on that: it reads the
// status column and ignores the StatusFrom one. A property this provider does not support
// (NTE_NOT_SUPPORTED) is kept distinct from a property list that cannot be found (NTE_NOT_FOUND).
constexpr std::array<StatusRow, 15> kStatuses{{
    {"NullArgument", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"InvalidFlags", NTE_BAD_FLAGS, StatusFrom::Row},
    {"InvalidProviderHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"InvalidKeyHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"UnsupportedProperty", NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"PropertyNameTooLong", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"PropertyListNotFound", NTE_NOT_FOUND, StatusFrom::Row},
    {"InvalidParameters", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"BufferTooSmall", NTE_BUFFER_TOO_SMALL, StatusFrom::Row},
    {"GetAttributes", NTE_FAIL, StatusFrom::Row},
    {"StringConversion", NTE_FAIL, StatusFrom::Row},
    {"Utf8Conversion", NTE_FAIL, StatusFrom::Row},
    {"IntConversion", NTE_FAIL, StatusFrom::Row},
    {"FunctionFailed", NTE_FAIL, StatusFrom::Row},
    {"Internal", NTE_FAIL, StatusFrom::Row},
}};
// With the sizes checked as equal, each kind has a status row as well as a text row.
static_assert(status_rows_match(kStatuses, kRows));
}  // namespace get_key_property_rows

namespace set_key_property_rows {
using Kind = SetKeyPropertyErrorKind;
// Length errors come in two sorts: PropertyNameTooLong is about the property's name, and its
// fields are the length and the maximum, while ValueTooShort and ValueTooLong are about the value
// being set and take no fields.
constexpr Row kRows[] = {
    VELMORA_ROW(NullArgument, "Argument expected to be non-null: {}", No, No),
    VELMORA_ROW(InvalidFlags, "Invalid Flags provided: {}", No, No),
    VELMORA_ROW(InvalidProviderHandle, "Invalid Provider Handle", No, No),
    VELMORA_ROW(InvalidKeyHandle, "Invalid key handle: {}", No, No),
    VELMORA_ROW(InvalidParameters, "One or more parameters are invalid", No, No),
    VELMORA_ROW(UnsupportedProperty, "The key property name {} is not supported", No, No),
    VELMORA_ROW(PropertyNameTooLong, "Property name length {} greater than max length {}", No, No),
    VELMORA_ROW(ValueTooShort, "Slice is too short for given variable length type", No, No),
    VELMORA_ROW(ValueTooLong, "Slice is too long for given variable length type", No, No),
    VELMORA_ROW(FunctionFailed, "The requested function could not be performed.", No, No),
    VELMORA_ROW(SetAttribute, "Failed to set key attribute: {}", Payload, Payload),
    VELMORA_ROW(StringConversion, "{}", No, No),
};
// StringConversion, not Internal, is the last kind here; this class has no Internal kind.
static_assert(rows_complete<Kind::StringConversion>(kRows));
// A value of the wrong length answers NTE_BAD_DATA, a name that is too long NTE_INVALID_PARAMETER.
// As for reading properties, all rows are StatusFrom::Row, and SetKeyPropertyError::status depends
// on it.
constexpr std::array<StatusRow, 12> kStatuses{{
    {"NullArgument", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"InvalidFlags", NTE_BAD_FLAGS, StatusFrom::Row},
    {"InvalidProviderHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"InvalidKeyHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"InvalidParameters", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"UnsupportedProperty", NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"PropertyNameTooLong", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"ValueTooShort", NTE_BAD_DATA, StatusFrom::Row},
    {"ValueTooLong", NTE_BAD_DATA, StatusFrom::Row},
    {"FunctionFailed", NTE_FAIL, StatusFrom::Row},
    {"SetAttribute", NTE_FAIL, StatusFrom::Row},
    {"StringConversion", NTE_FAIL, StatusFrom::Row},
}};
// Guards the order as well: ValueTooShort and ValueTooLong exchanged in one table would stop the
// build.
static_assert(status_rows_match(kStatuses, kRows));
}  // namespace set_key_property_rows

namespace export_key_rows {
using Kind = ExportKeyErrorKind;
// InvalidFlags and UnsupportedFlags both print the flags but answer differently, NTE_BAD_FLAGS
// against NTE_NOT_SUPPORTED, so the code raising them has to choose the right one. BufferTooSmall
// takes two fields, and the rest take one or none.
constexpr Row kRows[] = {
    VELMORA_ROW(NullArgument, "Argument expected to be non-null: {}", No, No),
    VELMORA_ROW(InvalidFlags, "Invalid Flags provided: {}", No, No),
    VELMORA_ROW(UnsupportedFlags, "Unsupported flags provided: {}", No, No),
    VELMORA_ROW(InvalidProviderHandle, "Invalid Provider Handle", No, No),
    VELMORA_ROW(InvalidKeyHandle, "Invalid Key Handle: {}", No, No),
    VELMORA_ROW(KeyInProgress, "Bad key state: export key is not supported on in progress key.", No, No),
    VELMORA_ROW(InvalidParameters, "One or more parameters are invalid", No, No),
    VELMORA_ROW(UnsupportedBlobType, "Unsupported key blob provided: {}", No, No),
    VELMORA_ROW(GetAttributes, "Failed to get object attribute: {}", Payload, Payload),
    VELMORA_ROW(StringConversion, "{}", No, No),
    VELMORA_ROW(IntConversion, "out of range integral type conversion attempted", No, No),
    VELMORA_ROW(FunctionFailed, "The requested function could not be performed.", No, No),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
    VELMORA_ROW(BufferTooSmall, "The provider buffer is length {} but the key blob is length {}", No, No),
};
// BufferTooSmall is the last kind, with value 13, so the table has fourteen rows.
static_assert(rows_complete<Kind::BufferTooSmall>(kRows));
// GetAttributes is the one row marked StatusFrom::Handle: its status depends on why the attribute
// read failed, and STATUS_INTERNAL_ERROR is what it answers when the key handle is still known.
// The other classes with a GetAttributes kind answer NTE_FAIL for it.
constexpr std::array<StatusRow, 14> kStatuses{{
    {"NullArgument", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"InvalidFlags", NTE_BAD_FLAGS, StatusFrom::Row},
    {"UnsupportedFlags", NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"InvalidProviderHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"InvalidKeyHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"KeyInProgress", NTE_BAD_KEY_STATE, StatusFrom::Row},
    {"InvalidParameters", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"UnsupportedBlobType", NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"GetAttributes", STATUS_INTERNAL_ERROR, StatusFrom::Handle},
    {"StringConversion", NTE_FAIL, StatusFrom::Row},
    {"IntConversion", NTE_FAIL, StatusFrom::Row},
    {"FunctionFailed", NTE_FAIL, StatusFrom::Row},
    {"Internal", STATUS_INTERNAL_ERROR, StatusFrom::Row},
    {"BufferTooSmall", NTE_BUFFER_TOO_SMALL, StatusFrom::Row},
}};
// StatusFrom is not compared either, so the Handle mark on GetAttributes has to be kept by hand.
static_assert(status_rows_match(kStatuses, kRows));
}  // namespace export_key_rows

// The attribute read's verdict that the HSM no longer knows the key handle.
bool key_handle_gone(const session::GetAttributesError* read) noexcept {
    // Looks two levels down: the export error carries a GetAttributesError, which may in turn
    // carry a KeyUsageError. A null argument, a read that failed for another cause or any other
    // usage error gives false.
    const auto* usage = read != nullptr ? read->payload_as<core::KeyUsageError>() : nullptr;
    return usage != nullptr && usage->kind() == core::KeyUsageErrorKind::KeyHandleInvalid;
}

}  // namespace

// The tables share the name kRows across namespaces, so pairing a class with another's table would
// still compile and print wrong texts. The spans stay valid because the arrays have static
// storage.
std::span<const Row> OpenKeyError::table() noexcept { return open_key_rows::kRows; }
std::span<const Row> EnumKeysError::table() noexcept { return enum_keys_rows::kRows; }
std::span<const Row> GetKeyPropertyError::table() noexcept { return get_key_property_rows::kRows; }
std::span<const Row> SetKeyPropertyError::table() noexcept { return set_key_property_rows::kRows; }
std::span<const Row> ExportKeyError::table() noexcept { return export_key_rows::kRows; }

// open_provider_error() searches the fields for an OpenProviderError and gives null if there is
// none. It matters for the OpenProvider row, marked Wrapped: a carried error supplies the status,
// and otherwise the row's NTE_INVALID_HANDLE stands.
SECURITY_STATUS OpenKeyError::status() const noexcept {
    return row_status(status_row(open_key_rows::kStatuses, kind()), open_provider_error());
}

// enum_keys builds OpenProvider around the error it got from compatibility_mode; if that is an
// OpenProviderError, its status is the one the caller sees.
SECURITY_STATUS EnumKeysError::status() const noexcept {
    return row_status(status_row(enum_keys_rows::kStatuses, kind()), open_provider_error());
}

// Takes the status straight from the row, without row_status. A row changed to Wrapped or Handle
// would have no effect until this goes through row_status as well.
SECURITY_STATUS GetKeyPropertyError::status() const noexcept {
    return status_row(get_key_property_rows::kStatuses, kind()).status;
}

// The same direct read as for GetKeyPropertyError, with the same condition on its table.
SECURITY_STATUS SetKeyPropertyError::status() const noexcept {
    return status_row(set_key_property_rows::kStatuses, kind()).status;
}

// The handle check is worked out for every kind. An error without a GetAttributesError among its
// fields yields null there, and so false.
SECURITY_STATUS ExportKeyError::status() const noexcept {
    return row_status(status_row(export_key_rows::kStatuses, kind()), open_provider_error(),
                      key_handle_gone(payload_as<session::GetAttributesError>()));
}

}  // namespace velmora::ksp
