#pragma once
// The errors of CreatePersistedKey, FinalizeKey and DeleteKey: their variants, display
// texts and statuses, and the conversions of key file store failures into their
// Internal variants (each logs its own prefixed ERROR line).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/key_files.hpp"
#include "common/runtime.hpp"
#include "core/inner_error.hpp"
#include "ksp/ksp_error.hpp"
#include "ksp/provider_errors.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kCreatePersistedKeyErrorTarget =
    "velmora_ksp::velmora_ksp::error::create_persisted_key_error";
inline constexpr std::string_view kFinalizeKeyErrorTarget = "velmora_ksp::velmora_ksp::error::finalize_key_error";
inline constexpr std::string_view kDeleteKeyErrorTarget = "velmora_ksp::velmora_ksp::error::delete_key_error";

namespace detail {

// What the three enumerations carry besides their tag: a number (flags or a key
// handle), a text, a boxed inner error, a UTF-16 error or the provider table's error.
class LifecycleErrorBody : public KspError {
public:
    [[nodiscard]] const core::Error* source() const noexcept override;
    [[nodiscard]] const OpenProviderError* open_provider_error() const noexcept override {
        return open_ ? &*open_ : nullptr;
    }
    [[nodiscard]] const core::VelmoraInnerError* inner() const noexcept { return inner_ ? &inner_->get() : nullptr; }

protected:
    // The inner error's own text, or the provider error's, or the UTF-16 error's.
    [[nodiscard]] std::string inner_text() const;
    [[nodiscard]] std::string inner_debug() const;

    std::uint64_t number_ = 0;
    std::string text_;
    std::optional<core::InnerErrorBox> inner_;
    std::optional<utils::WideStringError> wide_;
    std::optional<OpenProviderError> open_;
};

}  // namespace detail

class CreatePersistedKeyError final : public detail::LifecycleErrorBody {
public:
    enum class Kind : std::uint8_t {
        NullArgument,
        StringConversion,
        OpenProvider,
        KeyLookup,
        Internal,
        InvalidFlags,
        UnsupportedAlgorithm,
        KeyExists,
        InconsistentKey,
        InvalidKeyFilePath,
        InvalidKeyId,
    };

    [[nodiscard]] static CreatePersistedKeyError null_argument(std::string parameter);
    [[nodiscard]] static CreatePersistedKeyError string_conversion(utils::WideStringError e);
    [[nodiscard]] static CreatePersistedKeyError open_provider(OpenProviderError e);
    [[nodiscard]] static CreatePersistedKeyError key_lookup(core::InnerErrorBox e);
    [[nodiscard]] static CreatePersistedKeyError internal(core::InnerErrorBox e);
    [[nodiscard]] static CreatePersistedKeyError invalid_flags(std::uint32_t flags);
    [[nodiscard]] static CreatePersistedKeyError of(Kind kind) { return CreatePersistedKeyError(kind); }
    [[nodiscard]] static CreatePersistedKeyError inconsistent_key(std::string name);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<CreatePersistedKeyError>(*this);
    }

private:
    explicit CreatePersistedKeyError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

class FinalizeKeyError final : public detail::LifecycleErrorBody {
public:
    enum class Kind : std::uint8_t {
        UnsupportedFlags,
        InvalidFlags,
        InvalidProviderHandle,
        InvalidKeyHandle,
        KeyAlreadyFinalized,
        KeyBuilder,
        KeyGeneration,
        KeyPairGeneration,
        InvalidAttribute,
        InvalidTemplate,
        Internal,
        OpenProvider,
        KeyExists,
        KeyStateNotFound,
        KeyLookup,
        UnreplicableKey,
    };

    // Flags or a key handle (UnsupportedFlags, InvalidFlags, InvalidKeyHandle, KeyAlreadyFinalized),
    // or the size of a masked object (UnreplicableKey).
    [[nodiscard]] static FinalizeKeyError numbered(Kind kind, std::uint64_t number);
    [[nodiscard]] static FinalizeKeyError invalid_provider_handle() { return FinalizeKeyError(Kind::InvalidProviderHandle); }
    // KeyBuilder, KeyGeneration, KeyPairGeneration, InvalidAttribute, InvalidTemplate, Internal, KeyLookup.
    [[nodiscard]] static FinalizeKeyError wrapping(Kind kind, core::InnerErrorBox e);
    [[nodiscard]] static FinalizeKeyError open_provider(OpenProviderError e);
    // "HSM" or "File Storage".
    [[nodiscard]] static FinalizeKeyError key_exists(std::string where);
    // "Overwrite Flag" or "Key Path".
    [[nodiscard]] static FinalizeKeyError key_state_not_found(std::string what);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<FinalizeKeyError>(*this);
    }

private:
    explicit FinalizeKeyError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

class DeleteKeyError final : public detail::LifecycleErrorBody {
public:
    enum class Kind : std::uint8_t { InvalidFlags, InvalidProviderHandle, InvalidKeyHandle, Delete, Internal, OpenProvider };

    [[nodiscard]] static DeleteKeyError invalid_flags(std::uint32_t flags);
    [[nodiscard]] static DeleteKeyError invalid_provider_handle() { return DeleteKeyError(Kind::InvalidProviderHandle); }
    [[nodiscard]] static DeleteKeyError invalid_key_handle(std::uint64_t handle);
    [[nodiscard]] static DeleteKeyError delete_object(core::InnerErrorBox e);
    [[nodiscard]] static DeleteKeyError internal(core::InnerErrorBox e);
    [[nodiscard]] static DeleteKeyError open_provider(OpenProviderError e);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<DeleteKeyError>(*this);
    }

private:
    explicit DeleteKeyError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

// The store's failures as Internal errors, each first logged at ERROR under the
// enumeration's module with its prefix: "FileStorage Error. Internal Error: {}" (the key
// directory or the existence probe), "I/O Error. Internal Error: {}" (reading, writing)
// or "SerializeDeserializeError Error. Internal Error: {}" (the content).
[[nodiscard]] CreatePersistedKeyError create_error_from_store(common::KeyStoreError e);
[[nodiscard]] FinalizeKeyError finalize_error_from_store(common::KeyStoreError e);

}  // namespace velmora::ksp
