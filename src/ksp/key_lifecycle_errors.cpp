#include "ksp/key_lifecycle_errors.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "config/log_safe.hpp"
#include "ksp/export_error.hpp"
#include "marshaling/requests/key_import_requests.hpp"
#include "platform/log.hpp"

namespace velmora::ksp {

using platform::SECURITY_STATUS;

namespace detail {

const core::Error* LifecycleErrorBody::source() const noexcept {
    if (open_) return &*open_;
    if (wide_) return &*wide_;
    if (inner_) return &inner_->get();
    return nullptr;
}

std::string LifecycleErrorBody::inner_text() const {
    if (open_) return open_->display();
    if (wide_) return wide_->display();
    if (inner_) return (*inner_)->display();
    return {};
}

std::string LifecycleErrorBody::inner_debug() const {
    if (open_) return open_->debug();
    if (wide_) return wide_->debug();
    if (inner_) return (*inner_)->debug();
    return {};
}

}  // namespace detail

namespace {

std::string_view store_prefix(common::KeyStoreError::Kind kind) {
    switch (kind) {
        case common::KeyStoreError::Kind::FileStorage: return "FileStorage Error. Internal Error: {}";
        case common::KeyStoreError::Kind::Io: return "I/O Error. Internal Error: {}";
        case common::KeyStoreError::Kind::Format: break;
    }
    return "SerializeDeserializeError Error. Internal Error: {}";
}

void log_store_error(std::string_view target, const common::KeyStoreError& e) {
    platform::log(platform::LogLevel::err, target, fmt::runtime(store_prefix(e.kind())), config::log_safe(e.display()));
}

using platform::NTE_BAD_FLAGS;
using platform::NTE_EXISTS;
using platform::NTE_FAIL;
using platform::NTE_INTERNAL_ERROR;
using platform::NTE_INVALID_HANDLE;
using platform::NTE_INVALID_PARAMETER;
using platform::NTE_NOT_SUPPORTED;

constexpr std::array<StatusRow, 11> kCreatePersistedKeyRows{{
    {"NullArgument", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"StringConversion", NTE_FAIL, StatusFrom::Row},
    {"OpenProvider", NTE_FAIL, StatusFrom::Wrapped},
    {"KeyLookup", NTE_FAIL, StatusFrom::Row},
    {"Internal", NTE_FAIL, StatusFrom::Row},
    {"InvalidFlags", NTE_BAD_FLAGS, StatusFrom::Row},
    {"UnsupportedAlgorithm", NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"KeyExists", NTE_EXISTS, StatusFrom::Row},
    {"InconsistentKey", NTE_FAIL, StatusFrom::Row},
    {"InvalidKeyFilePath", NTE_FAIL, StatusFrom::Row},
    {"InvalidKeyId", NTE_INVALID_PARAMETER, StatusFrom::Row},
}};
static_assert(kCreatePersistedKeyRows.size() ==
              static_cast<std::size_t>(CreatePersistedKeyError::Kind::InvalidKeyId) + 1);

constexpr std::array<StatusRow, 16> kFinalizeKeyRows{{
    {"UnsupportedFlags", NTE_NOT_SUPPORTED, StatusFrom::Row},
    {"InvalidFlags", NTE_BAD_FLAGS, StatusFrom::Row},
    {"InvalidProviderHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"InvalidKeyHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"KeyAlreadyFinalized", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"KeyBuilder", NTE_FAIL, StatusFrom::Row},
    {"KeyGeneration", NTE_FAIL, StatusFrom::Row},
    {"KeyPairGeneration", NTE_FAIL, StatusFrom::Row},
    {"InvalidAttribute", NTE_FAIL, StatusFrom::Row},
    {"InvalidTemplate", NTE_FAIL, StatusFrom::Row},
    {"Internal", NTE_FAIL, StatusFrom::Row},
    {"OpenProvider", NTE_FAIL, StatusFrom::Wrapped},
    {"KeyExists", NTE_FAIL, StatusFrom::Row},
    {"KeyStateNotFound", NTE_FAIL, StatusFrom::Row},
    {"KeyLookup", NTE_FAIL, StatusFrom::Row},
    // The key's name makes it too large to copy: the caller's argument, as for a bad name.
    {"UnreplicableKey", NTE_INVALID_PARAMETER, StatusFrom::Row},
}};
static_assert(kFinalizeKeyRows.size() == static_cast<std::size_t>(FinalizeKeyError::Kind::UnreplicableKey) + 1);

constexpr std::array<StatusRow, 6> kDeleteKeyRows{{
    {"InvalidFlags", NTE_BAD_FLAGS, StatusFrom::Row},
    {"InvalidProviderHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"InvalidKeyHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"Delete", NTE_INTERNAL_ERROR, StatusFrom::Row},
    {"Internal", NTE_FAIL, StatusFrom::Row},
    {"OpenProvider", NTE_FAIL, StatusFrom::Wrapped},
}};
static_assert(kDeleteKeyRows.size() == static_cast<std::size_t>(DeleteKeyError::Kind::OpenProvider) + 1);

}  // namespace

// ---- CreatePersistedKeyError ----

CreatePersistedKeyError CreatePersistedKeyError::null_argument(std::string parameter) {
    CreatePersistedKeyError e(Kind::NullArgument);
    e.text_ = std::move(parameter);
    return e;
}
CreatePersistedKeyError CreatePersistedKeyError::string_conversion(utils::WideStringError w) {
    CreatePersistedKeyError e(Kind::StringConversion);
    e.wide_ = w;
    return e;
}
CreatePersistedKeyError CreatePersistedKeyError::open_provider(OpenProviderError o) {
    CreatePersistedKeyError e(Kind::OpenProvider);
    e.open_ = std::move(o);
    return e;
}
CreatePersistedKeyError CreatePersistedKeyError::key_lookup(core::InnerErrorBox b) {
    CreatePersistedKeyError e(Kind::KeyLookup);
    e.inner_ = std::move(b);
    return e;
}
CreatePersistedKeyError CreatePersistedKeyError::internal(core::InnerErrorBox b) {
    CreatePersistedKeyError e(Kind::Internal);
    e.inner_ = std::move(b);
    return e;
}
CreatePersistedKeyError CreatePersistedKeyError::invalid_flags(std::uint32_t flags) {
    CreatePersistedKeyError e(Kind::InvalidFlags);
    e.number_ = flags;
    return e;
}
CreatePersistedKeyError CreatePersistedKeyError::inconsistent_key(std::string name) {
    CreatePersistedKeyError e(Kind::InconsistentKey);
    e.text_ = std::move(name);
    return e;
}

std::string CreatePersistedKeyError::display() const {
    switch (kind_) {
        case Kind::NullArgument: return fmt::format("Argument expected to be non-null: {}", text_);
        case Kind::InvalidFlags: return fmt::format("Invalid Flags: {}", number_);
        case Kind::UnsupportedAlgorithm: return "Unsupported Algorithm provided";
        case Kind::KeyExists: return "Overwrite flag not set. Matching key is not being overwritten";
        case Kind::InconsistentKey:
            return fmt::format(
                "Inconsistent Key. Key with id: {} exists in HSM, but key file in the File Storage does not exist.",
                text_);
        case Kind::InvalidKeyFilePath: return "Invalid Key file path";
        case Kind::InvalidKeyId: return "Invalid Key ID value";
        default: return inner_text();
    }
}

std::string CreatePersistedKeyError::debug() const {
    switch (kind_) {
        case Kind::NullArgument: return fmt::format("NullArgument(\"{}\")", text_);
        case Kind::StringConversion: return fmt::format("StringConversion({})", inner_debug());
        case Kind::OpenProvider: return fmt::format("OpenProvider({})", inner_debug());
        case Kind::KeyLookup: return fmt::format("KeyLookup({})", inner_debug());
        case Kind::Internal: return fmt::format("Internal({})", inner_debug());
        case Kind::InvalidFlags: return fmt::format("InvalidFlags({})", number_);
        case Kind::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
        case Kind::KeyExists: return "KeyExists";
        case Kind::InconsistentKey: return fmt::format("InconsistentKey(\"{}\")", text_);
        case Kind::InvalidKeyFilePath: return "InvalidKeyFilePath";
        case Kind::InvalidKeyId: return "InvalidKeyId";
    }
    return {};
}

SECURITY_STATUS CreatePersistedKeyError::status() const noexcept {
    return row_status(status_row(kCreatePersistedKeyRows, kind_), open_provider_error());
}

// ---- FinalizeKeyError ----

FinalizeKeyError FinalizeKeyError::numbered(Kind kind, std::uint64_t number) {
    FinalizeKeyError e(kind);
    e.number_ = number;
    return e;
}
FinalizeKeyError FinalizeKeyError::wrapping(Kind kind, core::InnerErrorBox b) {
    FinalizeKeyError e(kind);
    e.inner_ = std::move(b);
    return e;
}
FinalizeKeyError FinalizeKeyError::open_provider(OpenProviderError o) {
    FinalizeKeyError e(Kind::OpenProvider);
    e.open_ = std::move(o);
    return e;
}
FinalizeKeyError FinalizeKeyError::key_exists(std::string where) {
    FinalizeKeyError e(Kind::KeyExists);
    e.text_ = std::move(where);
    return e;
}
FinalizeKeyError FinalizeKeyError::key_state_not_found(std::string what) {
    FinalizeKeyError e(Kind::KeyStateNotFound);
    e.text_ = std::move(what);
    return e;
}

std::string FinalizeKeyError::display() const {
    switch (kind_) {
        case Kind::UnsupportedFlags: return fmt::format("Unsupported flags provided: {}", number_);
        case Kind::InvalidFlags: return fmt::format("Invalid Flags provided: {}", number_);
        case Kind::InvalidProviderHandle: return "Invalid Provider Handle";
        case Kind::InvalidKeyHandle: return fmt::format("Invalid key handle: {}", number_);
        case Kind::KeyAlreadyFinalized: return fmt::format("Provider key handle {} has already been finalized", number_);
        case Kind::KeyBuilder: return fmt::format("Failed to generate key builder: {}", inner_text());
        case Kind::KeyGeneration: return fmt::format("Failed to generate key: {}", inner_text());
        case Kind::KeyPairGeneration: return fmt::format("Failed to generate key pair: {}", inner_text());
        case Kind::InvalidAttribute: return fmt::format("Invalid Attribute found for key: {}", inner_text());
        case Kind::InvalidTemplate: return fmt::format("Invalid Attribute Template found for key: {}", inner_text());
        case Kind::KeyExists: return fmt::format("Failed to finalize key, Key already exist on {}", text_);
        case Kind::KeyStateNotFound: return fmt::format("InvalidKey Key State failed to find {}", text_);
        case Kind::UnreplicableKey:
            return fmt::format("Key name too long: the key's masked object of {} bytes is larger than the {} bytes an HSM "
                               "accepts, so the key cannot be copied to other HSMs",
                               number_, marshaling::kMaxInsertableMaskedObject);
        case Kind::Internal:
        case Kind::OpenProvider:
        case Kind::KeyLookup: break;
    }
    return inner_text();
}

std::string FinalizeKeyError::debug() const {
    const auto name = status_row(kFinalizeKeyRows, kind_).name;
    switch (kind_) {
        case Kind::InvalidProviderHandle: return std::string(name);
        case Kind::UnsupportedFlags:
        case Kind::InvalidFlags:
        case Kind::InvalidKeyHandle:
        case Kind::KeyAlreadyFinalized:
        case Kind::UnreplicableKey: return fmt::format("{}({})", name, number_);
        case Kind::KeyExists:
        case Kind::KeyStateNotFound: return fmt::format("{}(\"{}\")", name, text_);
        default: return fmt::format("{}({})", name, inner_debug());
    }
}

SECURITY_STATUS FinalizeKeyError::status() const noexcept {
    return row_status(status_row(kFinalizeKeyRows, kind_), open_provider_error());
}

// ---- DeleteKeyError ----

DeleteKeyError DeleteKeyError::invalid_flags(std::uint32_t flags) {
    DeleteKeyError e(Kind::InvalidFlags);
    e.number_ = flags;
    return e;
}
DeleteKeyError DeleteKeyError::invalid_key_handle(std::uint64_t handle) {
    DeleteKeyError e(Kind::InvalidKeyHandle);
    e.number_ = handle;
    return e;
}
DeleteKeyError DeleteKeyError::delete_object(core::InnerErrorBox b) {
    DeleteKeyError e(Kind::Delete);
    e.inner_ = std::move(b);
    return e;
}
DeleteKeyError DeleteKeyError::internal(core::InnerErrorBox b) {
    DeleteKeyError e(Kind::Internal);
    e.inner_ = std::move(b);
    return e;
}
DeleteKeyError DeleteKeyError::open_provider(OpenProviderError o) {
    DeleteKeyError e(Kind::OpenProvider);
    e.open_ = std::move(o);
    return e;
}

std::string DeleteKeyError::display() const {
    switch (kind_) {
        case Kind::InvalidFlags: return fmt::format("Invalid Flags provided: {}", number_);
        case Kind::InvalidProviderHandle: return "Invalid Provider Handle";
        case Kind::InvalidKeyHandle: return fmt::format("Invalid key handle: {}", number_);
        default: return inner_text();
    }
}

std::string DeleteKeyError::debug() const {
    switch (kind_) {
        case Kind::InvalidFlags: return fmt::format("InvalidFlags({})", number_);
        case Kind::InvalidProviderHandle: return "InvalidProviderHandle";
        case Kind::InvalidKeyHandle: return fmt::format("InvalidKeyHandle({})", number_);
        case Kind::Delete: return fmt::format("Delete({})", inner_debug());
        case Kind::Internal: return fmt::format("Internal({})", inner_debug());
        case Kind::OpenProvider: return fmt::format("OpenProvider({})", inner_debug());
    }
    return {};
}

SECURITY_STATUS DeleteKeyError::status() const noexcept {
    return row_status(status_row(kDeleteKeyRows, kind_), open_provider_error());
}

// ---- Store failures ----

CreatePersistedKeyError create_error_from_store(common::KeyStoreError e) {
    log_store_error(kCreatePersistedKeyErrorTarget, e);
    return CreatePersistedKeyError::internal(core::InnerErrorBox(std::move(e)));
}

FinalizeKeyError finalize_error_from_store(common::KeyStoreError e) {
    log_store_error(kFinalizeKeyErrorTarget, e);
    return FinalizeKeyError::wrapping(FinalizeKeyError::Kind::Internal, core::InnerErrorBox(std::move(e)));
}


}  // namespace velmora::ksp
