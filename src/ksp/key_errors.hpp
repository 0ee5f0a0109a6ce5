#pragma once
// The errors of the exports that open, list, describe and export keys, and the status
// each one answers. Each is a kind and its payload fields printed from one row table, as
// the catalogue's enumerations are, on the export frame's error base.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error_catalog.hpp"
#include "ksp/ksp_error.hpp"
#include "ksp/provider_errors.hpp"
#include "platform/cng.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

template <class Derived, class K>
class KeyExportError : public KspError {
public:
    using Kind = K;

    explicit KeyExportError(K kind, core::Fields fields = {}) : kind_(kind), fields_(std::move(fields)) {}

    [[nodiscard]] K kind() const noexcept { return kind_; }
    [[nodiscard]] const core::Fields& fields() const noexcept { return fields_; }
    [[nodiscard]] std::string_view name() const noexcept { return row().name; }

    template <class T>
    [[nodiscard]] const T* payload_as() const noexcept {
        for (const auto& f : fields_) {
            if (const auto* e = dynamic_cast<const T*>(f.payload())) return e;
        }
        return nullptr;
    }

    [[nodiscard]] std::string display() const override { return core::render_text(row().text, fields_); }
    [[nodiscard]] std::string debug() const override { return core::render_debug(row().name, fields_); }
    [[nodiscard]] const core::Error* source() const noexcept override { return core::first_source(fields_); }
    [[nodiscard]] const OpenProviderError* open_provider_error() const noexcept override {
        return payload_as<OpenProviderError>();
    }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }

private:
    [[nodiscard]] const core::Row& row() const noexcept {
        return Derived::table()[static_cast<std::size_t>(kind_)];
    }

    K kind_;
    core::Fields fields_;
};

#define VELMORA_KEY_EXPORT_ERROR(Name, ...)                                                   \
    enum class Name##Kind : std::uint8_t { __VA_ARGS__ };                                     \
    class Name final : public KeyExportError<Name, Name##Kind> {                              \
    public:                                                                                   \
        using KeyExportError::KeyExportError;                                                 \
        [[nodiscard]] static std::span<const core::Row> table() noexcept;                     \
        [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override;             \
    }

// OpenProvider carries the provider table's own error, whose status it answers.
VELMORA_KEY_EXPORT_ERROR(OpenKeyError, InvalidHandle, NullArgument, Internal, StringConversion, OpenProvider, FindKey,
                         GetAttributes, KeyNotFound, MultipleKeysFound, InvalidKeyFilePath, NoKeyHandles,
                         RsaPkcs1SignSetup, RsaPssSignSetup, EcdsaSignSetup, RsaPssSignatureLength,
                         RsaPkcs1SignatureLength, EcdsaSignatureLength);

VELMORA_KEY_EXPORT_ERROR(EnumKeysError, InvalidProviderHandle, NoMoreItems, NullArgument, InvalidParameters,
                         OpenProvider, KeyLookup, Internal);

// BufferTooSmall: the buffer's length, then the property's.
VELMORA_KEY_EXPORT_ERROR(GetKeyPropertyError, NullArgument, InvalidFlags, InvalidProviderHandle, InvalidKeyHandle,
                         UnsupportedProperty, PropertyNameTooLong, PropertyListNotFound, InvalidParameters,
                         BufferTooSmall, GetAttributes, StringConversion, Utf8Conversion, IntConversion,
                         FunctionFailed, Internal);

VELMORA_KEY_EXPORT_ERROR(SetKeyPropertyError, NullArgument, InvalidFlags, InvalidProviderHandle, InvalidKeyHandle,
                         InvalidParameters, UnsupportedProperty, PropertyNameTooLong, ValueTooShort, ValueTooLong,
                         FunctionFailed, SetAttribute, StringConversion);

// BufferTooSmall: the buffer's length, then the blob's. GetAttributes answers
// NTE_INVALID_HANDLE only when the HSM no longer knows the key handle.
VELMORA_KEY_EXPORT_ERROR(ExportKeyError, NullArgument, InvalidFlags, UnsupportedFlags, InvalidProviderHandle,
                         InvalidKeyHandle, KeyInProgress, InvalidParameters, UnsupportedBlobType, GetAttributes,
                         StringConversion, IntConversion, FunctionFailed, Internal, BufferTooSmall);

#undef VELMORA_KEY_EXPORT_ERROR

// A failed UTF-16 argument, shown with its own text.
[[nodiscard]] inline core::Field wide_string_field(const utils::WideStringError& e) {
    return core::Field::rendered(e.display(), e.debug());
}

// A lower-layer failure boxed as the error's source: Internal shows its text alone.
template <class E>
[[nodiscard]] E internal_key_error(core::InnerErrorBox inner) {
    return E(E::Kind::Internal, {core::Field::cause(std::move(inner))});
}

}  // namespace velmora::ksp
