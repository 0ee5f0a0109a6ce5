/*
 * Answers which algorithms the provider offers and whether one named algorithm is among them. Both
 * functions check handle and arguments one by one, return the first failure as an error value, and
 * write no output until every check has passed. enum_algorithms builds its list in a block from
 * BufferRegistry and files it there, which is what lets free_buffer release it later. The two
 * error classes render a failure as text through display and debug and map it to a SECURITY_STATUS
 * through the row tables, so a new Kind needs a table row and a case in both switches.
 */
#include "ksp/algorithms.hpp"

#include <array>
#include <cstddef>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "config/log_safe.hpp"
#include "ksp/buffer_registry.hpp"
#include "ksp/export_error.hpp"
#include "ksp/handles.hpp"
#include "platform/log.hpp"

namespace velmora::ksp {

namespace {

constexpr std::string_view kEnumAlgorithmsTarget = "velmora_ksp::velmora_ksp::provider::enum_algorithms";
constexpr std::string_view kIsAlgSupportedTarget = "velmora_ksp::velmora_ksp::provider::is_alg_supported";

// Constant data: the records handed out point here and are never freed.
constexpr char16_t kRsaAlgorithmName[] = u"RSA";
// These UTF-16 names are what callers receive from the enumeration, while is_algorithm_supported
// compares with the narrow strings in kSupportedAlgorithms. The two spellings have to agree, or a
// name taken from the list would be refused by the look-up.
constexpr char16_t kP256AlgorithmName[] = u"ECDSA_P256";
constexpr char16_t kP384AlgorithmName[] = u"ECDSA_P384";
constexpr char16_t kP521AlgorithmName[] = u"ECDSA_P521";

// Rows stand in the order of EnumAlgorithmError::Kind. ProviderContext is the one row marked
// Wrapped, since its cause is another error with a status of its own.
constexpr std::array<StatusRow, 4> kEnumAlgorithmRows{{
    {"ProviderContext", platform::NTE_FAIL, StatusFrom::Wrapped},
    {"NullArgument", platform::NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"UnsupportedOperation", platform::NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"InvalidFlags", platform::NTE_BAD_FLAGS, StatusFrom::Row},
}};
// Ties the table length to the last enumerator: InvalidFlags is 3, so four rows are required.
// Whoever appends a Kind after it must name the new last one here.
static_assert(kEnumAlgorithmRows.size() == static_cast<std::size_t>(EnumAlgorithmError::Kind::InvalidFlags) + 1);

// ArgumentConversion and UnsupportedOperation share NTE_NOT_SUPPORTED, so by status alone a name
// that cannot be converted looks like an unknown algorithm; the kind and the text keep them apart.
constexpr std::array<StatusRow, 5> kIsAlgorithmSupportedRows{{
    {"NullArgument", platform::NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"ArgumentConversion", platform::NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"UnsupportedOperation", platform::NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"InvalidFlags", platform::NTE_BAD_FLAGS, StatusFrom::Row},
    {"InvalidHandle", platform::NTE_INVALID_HANDLE, StatusFrom::Row},
}};
static_assert(kIsAlgorithmSupportedRows.size() ==
              static_cast<std::size_t>(IsAlgorithmSupportedError::Kind::InvalidHandle) + 1);

// Serves twice: as the filter that decides whether a request concerns this provider at all, and as
// the operations advertised for RSA, the one algorithm here that does both.
constexpr std::uint32_t kAlgorithmOperationsServed =
    platform::NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | platform::NCRYPT_SIGNATURE_OPERATION;

// The record keeps the pointer, not a copy of the text, so the name must outlive every list handed
// out; the constant arrays above do.
platform::NCryptAlgorithmName algorithm_record(const char16_t* name, std::uint32_t interface, std::uint32_t operations) {
    // The router's record type names a mutable string; the caller only reads it.
    return platform::NCryptAlgorithmName{const_cast<char16_t*>(name), interface, operations, 0};
}

}  // namespace

// The validation error is kept whole, so its text, its debug form and its status remain reachable
// through the new error.
EnumAlgorithmError EnumAlgorithmError::provider_context(OpenProviderError e) {
    EnumAlgorithmError out(Kind::ProviderContext);
    out.context_ = std::move(e);
    return out;
}

EnumAlgorithmError EnumAlgorithmError::null_argument(std::string parameter) {
    EnumAlgorithmError out(Kind::NullArgument);
    out.parameter_ = std::move(parameter);
    return out;
}

EnumAlgorithmError EnumAlgorithmError::invalid_flags(std::uint32_t flags) {
    EnumAlgorithmError out(Kind::InvalidFlags);
    out.flags_ = flags;
    return out;
}

// The text depends on the kind alone, and each case reads just the payload its factory filled in.
// Flags print in decimal here, whereas the trace lines pass them through hex_word.
std::string EnumAlgorithmError::display() const {
    switch (kind_) {
        case Kind::ProviderContext: return context_ ? context_->display() : std::string();
        case Kind::NullArgument: return fmt::format("Argument expected to be non-null: {}", parameter_);
        case Kind::UnsupportedOperation: return "Unsupported Operation";
        case Kind::InvalidFlags: return fmt::format("Invalid Flags: {}", flags_);
    }
    // Reached only if kind_ holds a value outside the enumerators; each named kind returns above.
    return {};
}

std::string EnumAlgorithmError::debug() const {
    switch (kind_) {
        case Kind::ProviderContext: return fmt::format("ProviderContext({})", context_ ? context_->debug() : "");
        case Kind::NullArgument: return fmt::format("NullArgument(\"{}\")", parameter_);
        case Kind::UnsupportedOperation: return "UnsupportedOperation";
        case Kind::InvalidFlags: return fmt::format("InvalidFlags({})", flags_);
    }
    return {};
}

// The wrapped error goes along with the row because the ProviderContext row is marked Wrapped; for
// the other kinds the pointer is null.
platform::SECURITY_STATUS EnumAlgorithmError::status() const noexcept {
    return row_status(status_row(kEnumAlgorithmRows, kind_), open_provider_error());
}

IsAlgorithmSupportedError IsAlgorithmSupportedError::null_argument(std::string parameter) {
    IsAlgorithmSupportedError out(Kind::NullArgument);
    out.parameter_ = std::move(parameter);
    return out;
}

// Keeps the converter's error so that display, debug and source can still tell what was wrong with
// the text.
IsAlgorithmSupportedError IsAlgorithmSupportedError::argument_conversion(utils::WideStringError e) {
    IsAlgorithmSupportedError out(Kind::ArgumentConversion);
    out.wide_ = std::move(e);
    return out;
}

IsAlgorithmSupportedError IsAlgorithmSupportedError::invalid_flags(std::uint32_t flags) {
    IsAlgorithmSupportedError out(Kind::InvalidFlags);
    out.flags_ = flags;
    return out;
}

std::string IsAlgorithmSupportedError::display() const {
    switch (kind_) {
        case Kind::NullArgument: return fmt::format("Argument expected to be non-null: {}", parameter_);
        case Kind::ArgumentConversion: return wide_ ? wide_->display() : std::string();
        case Kind::UnsupportedOperation: return "Unsupported Operation";
        case Kind::InvalidFlags: return fmt::format("Invalid Flags: {}", flags_);
        case Kind::InvalidHandle: return "Invalid Handle";
    }
    return {};
}

std::string IsAlgorithmSupportedError::debug() const {
    switch (kind_) {
        case Kind::NullArgument: return fmt::format("NullArgument(\"{}\")", parameter_);
        case Kind::ArgumentConversion: return fmt::format("ArgumentConversion({})", wide_ ? wide_->debug() : "");
        case Kind::UnsupportedOperation: return "UnsupportedOperation";
        case Kind::InvalidFlags: return fmt::format("InvalidFlags({})", flags_);
        case Kind::InvalidHandle: return "InvalidHandle";
    }
    return {};
}

// No row of this table is marked Wrapped, so the row's status is taken as it stands, even when a
// conversion error is held.
platform::SECURITY_STATUS IsAlgorithmSupportedError::status() const noexcept {
    return status_row(kIsAlgorithmSupportedRows, kind_).status;
}

std::expected<void, EnumAlgorithmError> enum_algorithms(KspContext& context, std::uint64_t provider,
                                                        std::uint32_t operations, std::uint32_t* count,
                                                        platform::NCryptAlgorithmName** list, std::uint32_t flags) {
    using E = EnumAlgorithmError;
    // The handle comes first: with a bad handle the caller gets ProviderContext whatever else is
    // wrong, and neither trace line below is written.
    if (auto valid = context.validate_provider(provider); !valid) return std::unexpected(E::provider_context(valid.error()));
    platform::log(platform::LogLevel::trace, kEnumAlgorithmsTarget, "EnumAlgorithms with flags: {}", hex_word(flags));
    // Clears the silent bit and refuses if anything is left. Zero and NCRYPT_SILENT_FLAG alone
    // pass; the silent flag plus one other bit fails, and the error reports the whole word, silent
    // bit included.
    if ((flags & ~platform::NCRYPT_SILENT_FLAG) != 0) return std::unexpected(E::invalid_flags(flags));
    platform::log(platform::LogLevel::trace, kEnumAlgorithmsTarget, "Enumerating operations: {}", hex_word(operations));
    // Any request touching encryption or signing gets the whole list, not a narrowed one.
    if (operations != 0 && (operations & kAlgorithmOperationsServed) == 0) return std::unexpected(E::unsupported_operation());
    // Checked before the block is made, so a refused call allocates nothing.
    if (count == nullptr) return std::unexpected(E::null_argument("pdwAlgCount"));
    // The two pointers are tested separately so the error can name the one at fault; when both are
    // null, pdwAlgCount is reported.
    if (list == nullptr) return std::unexpected(E::null_argument("ppAlgList"));

    // The size and alignment must be the same here and in register_buffer below, because
    // free_buffer hands the registered alignment to the aligned delete.
    void* block = BufferRegistry::allocate(kAlgorithmListBytes, alignof(platform::NCryptAlgorithmName));
    // Running out of memory has no Kind of its own, so it leaves as an exception instead of an
    // error value, and callers have to expect both.
    if (block == nullptr) throw std::bad_alloc();
    auto* records = static_cast<platform::NCryptAlgorithmName*>(block);
    // The order follows kSupportedAlgorithms. RSA is listed under the encryption interface though
    // its operations include signing; the three curves below offer signing alone.
    records[0] = algorithm_record(kRsaAlgorithmName, platform::NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE,
                                  kAlgorithmOperationsServed);
    records[1] = algorithm_record(kP256AlgorithmName, platform::NCRYPT_SIGNATURE_INTERFACE, platform::NCRYPT_SIGNATURE_OPERATION);
    records[2] = algorithm_record(kP384AlgorithmName, platform::NCRYPT_SIGNATURE_INTERFACE, platform::NCRYPT_SIGNATURE_OPERATION);
    records[3] = algorithm_record(kP521AlgorithmName, platform::NCRYPT_SIGNATURE_INTERFACE, platform::NCRYPT_SIGNATURE_OPERATION);
    *count = static_cast<std::uint32_t>(kSupportedAlgorithms.size());
    // Registered before *list is written, so by the time the caller can see the pointer,
    // free_buffer already recognises it. If registration throws, *list keeps its old value.
    BufferRegistry::instance().register_buffer(block, kAlgorithmListBytes, alignof(platform::NCryptAlgorithmName));
    *list = records;
    // Success carries no value; the results are in *count and *list.
    return {};
}

// The order of checks differs from enum_algorithms: the name is tested and converted before the
// handle. A null name with a bad handle therefore gives NullArgument, not InvalidHandle.
std::expected<void, IsAlgorithmSupportedError> is_algorithm_supported(KspContext& context, std::uint64_t provider,
                                                                      const char16_t* algorithm, std::uint32_t flags) {
    using E = IsAlgorithmSupportedError;
    if (algorithm == nullptr) return std::unexpected(E::null_argument("pszAlgId"));
    auto name = utils::pcwstr_to_string(algorithm);
    if (!name) return std::unexpected(E::argument_conversion(name.error()));
    // The reason validation failed is dropped here and any failure becomes InvalidHandle, while
    // enum_algorithms wraps the same error and keeps it.
    if (!context.validate_provider(provider)) return std::unexpected(E::invalid_handle());
    platform::log(platform::LogLevel::trace, kIsAlgSupportedTarget, "IsAlgSupported flags: {}", hex_word(flags));
    if ((flags & ~platform::NCRYPT_SILENT_FLAG) != 0) return std::unexpected(E::invalid_flags(flags));
    platform::log(platform::LogLevel::trace, kIsAlgSupportedTarget, "Algorithm id: {}", config::log_safe(*name));
    // The comparison is exact and case-sensitive: "ECDSA_P256" matches the second entry,
    // "ecdsa_p256" matches none and falls through to UnsupportedOperation.
    for (std::string_view supported : kSupportedAlgorithms) {
        if (*name == supported) return {};
    }
    return std::unexpected(E::unsupported_operation());
}

}  // namespace velmora::ksp
