/*
 * Declares the list of algorithm names, the two queries over it and an error type for each query.
 * A query returns an empty expected on success or its own error class, which the caller can turn
 * into text, a status or a clone. Errors are built through static factories that set the kind
 * together with the payload that kind needs. The name list, the byte size below it and the records
 * written by enum_algorithms describe the same four entries and have to change together.
 */
#pragma once
// The four asymmetric algorithms the provider offers, and their enumeration and look-up.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ksp/ksp_context.hpp"
#include "ksp/ksp_error.hpp"
#include "platform/cng.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

// The names CreatePersistedKey accepts, in the order EnumAlgorithms lists them.
inline constexpr std::array<std::string_view, 4> kSupportedAlgorithms{"RSA", "ECDSA_P256", "ECDSA_P384", "ECDSA_P521"};
// The 4 is written out, not taken from the array above. A fifth algorithm needs this number raised
// too, or its record would not fit in the block. With 8-byte pointers a record takes 24 bytes, so
// the block has 96.
inline constexpr std::size_t kAlgorithmListBytes = 4 * sizeof(platform::NCryptAlgorithmName);

// One kind plus the payload that belongs to it; the other payload members stay at their defaults.
// The private constructor makes the factories the way to build a fresh error, which keeps kind and
// payload in step.
class EnumAlgorithmError final : public KspError {
public:
    // The order matters: the status table in algorithms.cpp lists its rows the same way, and its
    // length is checked against InvalidFlags as the last value.
    enum class Kind : std::uint8_t { ProviderContext, NullArgument, UnsupportedOperation, InvalidFlags };

    [[nodiscard]] static EnumAlgorithmError provider_context(OpenProviderError e);
    [[nodiscard]] static EnumAlgorithmError null_argument(std::string parameter);
    [[nodiscard]] static EnumAlgorithmError unsupported_operation() { return EnumAlgorithmError(Kind::UnsupportedOperation); }
    [[nodiscard]] static EnumAlgorithmError invalid_flags(std::uint32_t flags);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    // Points into this object, so the result is valid only while this error lives. Null for every
    // kind but ProviderContext.
    [[nodiscard]] const core::Error* source() const noexcept override { return context_ ? &*context_ : nullptr; }
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override;
    // The same object as source(), but with its concrete type, which status() needs for the
    // wrapped case.
    [[nodiscard]] const OpenProviderError* open_provider_error() const noexcept override {
        return context_ ? &*context_ : nullptr;
    }
    // Copies every member, the wrapped error included, so the clone does not depend on the
    // original's lifetime.
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<EnumAlgorithmError>(*this);
    }

private:
    explicit EnumAlgorithmError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string parameter_;
    std::uint32_t flags_ = 0;
    std::optional<OpenProviderError> context_;
};

// Built like EnumAlgorithmError, but the error it may hold comes from converting the name, and a
// bad handle is a plain kind without a cause attached.
class IsAlgorithmSupportedError final : public KspError {
public:
    // InvalidHandle has to stay last, or the length check beside the status table must name the
    // new last value.
    enum class Kind : std::uint8_t { NullArgument, ArgumentConversion, UnsupportedOperation, InvalidFlags, InvalidHandle };

    [[nodiscard]] static IsAlgorithmSupportedError null_argument(std::string parameter);
    [[nodiscard]] static IsAlgorithmSupportedError argument_conversion(utils::WideStringError e);
    [[nodiscard]] static IsAlgorithmSupportedError unsupported_operation() {
        return IsAlgorithmSupportedError(Kind::UnsupportedOperation);
    }
    [[nodiscard]] static IsAlgorithmSupportedError invalid_flags(std::uint32_t flags);
    [[nodiscard]] static IsAlgorithmSupportedError invalid_handle() { return IsAlgorithmSupportedError(Kind::InvalidHandle); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    // Set for ArgumentConversion alone; the pointer refers to a member and ends with this object.
    [[nodiscard]] const core::Error* source() const noexcept override { return wide_ ? &*wide_ : nullptr; }
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<IsAlgorithmSupportedError>(*this);
    }

private:
    explicit IsAlgorithmSupportedError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string parameter_;
    std::uint32_t flags_ = 0;
    std::optional<utils::WideStringError> wide_;
};

// VelmoraKspEnumAlgorithms' work: on success *count is 4 and *list a registered block of
// four records whose names are constant data (FreeBuffer releases the block alone).
[[nodiscard]] std::expected<void, EnumAlgorithmError> enum_algorithms(KspContext& context, std::uint64_t provider,
                                                                      std::uint32_t operations, std::uint32_t* count,
                                                                      platform::NCryptAlgorithmName** list,
                                                                      std::uint32_t flags);

// An algorithm that is not offered comes back as the UnsupportedOperation error, not as a false
// value, so the caller must look at the kind to tell "no" from a bad argument or handle.
[[nodiscard]] std::expected<void, IsAlgorithmSupportedError> is_algorithm_supported(KspContext& context,
                                                                                    std::uint64_t provider,
                                                                                    const char16_t* algorithm,
                                                                                    std::uint32_t flags);

}  // namespace velmora::ksp
