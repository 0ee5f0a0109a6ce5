/*
 * Declares what a failed open, close or key release carries up to the exports. The two provider
 * errors are built through static factories, which keep the kind and its payload in step, while
 * RemoveKeyError has no state because its answer is fixed. Each class supplies the texts, the
 * status and a clone that the KspError base asks for, so a caller can handle them through that
 * base without knowing the concrete type.
 */
#pragma once
// Errors of the provider table and of opening, closing and releasing through it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/config_file.hpp"
#include "common/provider_session.hpp"
#include "core/inner_error.hpp"
#include "ksp/ksp_error.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kOpenProviderErrorTarget = "velmora_ksp::velmora_ksp::error::open_provider_error";

// A tagged error: kind_ says which of text_, wide_ and inner_ is filled, and InvalidProviderHandle
// fills none.
class OpenProviderError final : public KspError {
public:
    // The numeric values select rows of the status table in provider_errors.cpp, so a kind is
    // inserted or moved here and there together.
    enum class Kind : std::uint8_t {
        UnknownProviderName,
        NullArgument,
        Utf16Error,
        ConfigurationInit,
        CredentialLogin,
        KeyInsertion,
        ProviderCreation,
        InvalidProviderHandle,
    };

    [[nodiscard]] static OpenProviderError unknown_provider_name(std::string name);
    [[nodiscard]] static OpenProviderError null_argument(std::string parameter);
    [[nodiscard]] static OpenProviderError utf16_error(utils::WideStringError e);
    [[nodiscard]] static OpenProviderError configuration_init(common::ConfigurationInitError e);
    [[nodiscard]] static OpenProviderError credential_login(common::CredentialLoginError e);
    [[nodiscard]] static OpenProviderError key_insertion(core::InnerErrorBox e);
    [[nodiscard]] static OpenProviderError provider_creation(core::InnerErrorBox e);
    [[nodiscard]] static OpenProviderError invalid_provider_handle() { return OpenProviderError(Kind::InvalidProviderHandle); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }  // name or parameter
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const core::Error* source() const noexcept override;
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override;
    // Copies the whole error, payload included, through the public copy constructor; the private
    // one that takes a kind is out of reach for make_unique.
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<OpenProviderError>(*this);
    }

private:
    // Private, because a bare kind such as Utf16Error would lack its payload and display as an
    // empty text.
    explicit OpenProviderError(Kind kind) : kind_(kind) {}
    Kind kind_;
    // Empty unless the kind is UnknownProviderName or NullArgument.
    std::string text_;
    std::optional<utils::WideStringError> wide_;
    // The cause for ConfigurationInit, CredentialLogin, KeyInsertion and ProviderCreation.
    std::optional<core::InnerErrorBox> inner_;
};

// Logs the error's text at ERROR under its own module and returns its status.
platform::SECURITY_STATUS open_provider_error_to_status(const OpenProviderError& error);

// AlreadyClosed and InvalidHandle carry the handle and share one status, so their texts are what
// separates them. Logout carries the login error instead and has a different status.
class CloseProviderError final : public KspError {
public:
    enum class Kind : std::uint8_t { AlreadyClosed, InvalidHandle, Logout };

    [[nodiscard]] static CloseProviderError already_closed(std::uint64_t handle) { return {Kind::AlreadyClosed, handle}; }
    [[nodiscard]] static CloseProviderError invalid_handle(std::uint64_t handle) { return {Kind::InvalidHandle, handle}; }
    [[nodiscard]] static CloseProviderError logout(common::CredentialLoginError e);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint64_t handle() const noexcept { return handle_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const core::Error* source() const noexcept override;
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<CloseProviderError>(*this);
    }

private:
    // Not explicit, since already_closed and invalid_handle return a braced list, which an
    // explicit constructor would reject.
    CloseProviderError(Kind kind, std::uint64_t handle) : kind_(kind), handle_(handle) {}
    Kind kind_;
    std::uint64_t handle_ = 0;
    // Set by logout() alone; source() answers null for the other two kinds.
    std::optional<core::InnerErrorBox> logout_;
};

// VelmoraKspFreeKey's only failure: the provider or the key handle is not in the table.
class RemoveKeyError final : public KspError {
public:
    // The same texts and status as OpenProviderError's InvalidProviderHandle, so the result does
    // not tell whether the provider or the key was missing.
    [[nodiscard]] std::string display() const override { return "Invalid Provider Handle"; }
    [[nodiscard]] std::string debug() const override { return "InvalidProviderHandle"; }
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override { return platform::NTE_INVALID_HANDLE; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<RemoveKeyError>(*this);
    }
};

}  // namespace velmora::ksp
