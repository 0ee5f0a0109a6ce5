#pragma once
// Provider properties: five constants and the "Use Context" text, the only one that can be set.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ksp/ksp_context.hpp"
#include "ksp/ksp_error.hpp"
#include "platform/cng.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

inline constexpr std::uint32_t kProviderImplType = platform::NCRYPT_IMPL_HARDWARE_FLAG | platform::NCRYPT_IMPL_REMOVABLE_FLAG;
inline constexpr std::uint32_t kProviderVersion = 0x16;
inline constexpr std::uint32_t kProviderMaxNameLength = 42;
inline constexpr std::uint32_t kProviderSecurityDescrSupport = 5;

// The failures of getting (Get) and setting (Set) a provider property.
class ProviderPropertyError final : public KspError {
public:
    enum class Kind : std::uint8_t {
        NullArgument,
        Utf16Error,             // Set: the name or the value is not valid UTF-16
        InvalidProviderHandle,
        InvalidFlags,
        PropertyNameTooLong,
        UnsupportedProperty,
        BufferTooSmall,         // Get
        InvalidValue,           // Set: fewer than 2 bytes, an odd count, or no terminating zero unit
    };

    [[nodiscard]] static ProviderPropertyError null_argument(std::string parameter);
    [[nodiscard]] static ProviderPropertyError utf16_error(utils::WideStringError e);
    [[nodiscard]] static ProviderPropertyError invalid_provider_handle() { return ProviderPropertyError(Kind::InvalidProviderHandle); }
    [[nodiscard]] static ProviderPropertyError invalid_flags(std::uint32_t flags);
    [[nodiscard]] static ProviderPropertyError property_name_too_long(std::uint64_t length);
    [[nodiscard]] static ProviderPropertyError unsupported_property(std::string name);
    [[nodiscard]] static ProviderPropertyError buffer_too_small(std::uint32_t given, std::uint32_t needed);
    [[nodiscard]] static ProviderPropertyError invalid_value(std::uint32_t bytes);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const core::Error* source() const noexcept override { return wide_ ? &*wide_ : nullptr; }
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<ProviderPropertyError>(*this);
    }

private:
    explicit ProviderPropertyError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string text_;
    std::uint64_t first_ = 0;
    std::uint64_t second_ = 0;
    std::optional<utils::WideStringError> wide_;
};

// VelmoraKspGetProviderProperty's work. A too small buffer reports the needed size in
// *pcbResult and writes nothing else.
[[nodiscard]] std::expected<void, ProviderPropertyError> get_provider_property(
    KspContext& context, std::uint64_t provider, const char16_t* property, std::uint8_t* output, std::uint32_t output_size,
    std::uint32_t* result_size, std::uint32_t flags);

// VelmoraKspSetProviderProperty's work. The value of "Use Context" is UTF-16LE text ending
// in one zero unit, which `input_size` counts.
[[nodiscard]] std::expected<void, ProviderPropertyError> set_provider_property(
    KspContext& context, std::uint64_t provider, const char16_t* property, const std::uint8_t* input,
    std::uint32_t input_size, std::uint32_t flags);

}  // namespace velmora::ksp
