/*
 * Gives the errors of opening and closing a provider their texts, causes and statuses. A factory
 * fixes the kind and stores the payload that kind needs; display and debug read it back by kind,
 * source hands out the wrapped error, and status looks the kind up in a table whose rows follow
 * the order of the enumerators. open_provider_error_to_status adds the log line, which status
 * itself does not write.
 */
#include "ksp/provider_errors.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "config/log_safe.hpp"
#include "ksp/export_error.hpp"
#include "platform/log.hpp"

namespace velmora::ksp {

using platform::SECURITY_STATUS;

namespace {

using platform::NTE_FAIL;
using platform::NTE_INVALID_HANDLE;
using platform::NTE_INVALID_PARAMETER;

// Row order must match OpenProviderError::Kind: InvalidProviderHandle has the value 7 and its row
// is the eighth. Reordering one side alone still compiles but pairs kinds with the wrong status.
constexpr std::array<StatusRow, 8> kOpenProviderRows{{
    {"UnknownProviderName", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"NullArgument", NTE_INVALID_PARAMETER, StatusFrom::Row},
    {"Utf16Error", NTE_FAIL, StatusFrom::Row},
    {"ConfigurationInit", NTE_FAIL, StatusFrom::Row},
    {"CredentialLogin", NTE_FAIL, StatusFrom::Row},
    {"KeyInsertion", NTE_FAIL, StatusFrom::Row},
    {"ProviderCreation", NTE_FAIL, StatusFrom::Row},
    {"InvalidProviderHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
}};
// Checks the count, not the order, and measures up to InvalidProviderHandle. A kind added behind
// that one needs this line changed along with a new row.
static_assert(kOpenProviderRows.size() == static_cast<std::size_t>(OpenProviderError::Kind::InvalidProviderHandle) + 1);

constexpr std::array<StatusRow, 3> kCloseProviderRows{{
    {"AlreadyClosed", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"InvalidHandle", NTE_INVALID_HANDLE, StatusFrom::Row},
    {"Logout", NTE_FAIL, StatusFrom::Row},
}};
// Logout is the last kind with value 2, so three rows are expected.
static_assert(kCloseProviderRows.size() == static_cast<std::size_t>(CloseProviderError::Kind::Logout) + 1);

}  // namespace

OpenProviderError OpenProviderError::unknown_provider_name(std::string name) {
    OpenProviderError e(Kind::UnknownProviderName);
    e.text_ = std::move(name);
    return e;
}

OpenProviderError OpenProviderError::null_argument(std::string parameter) {
    OpenProviderError e(Kind::NullArgument);
    e.text_ = std::move(parameter);
    return e;
}

OpenProviderError OpenProviderError::utf16_error(utils::WideStringError w) {
    OpenProviderError e(Kind::Utf16Error);
    e.wide_ = std::move(w);
    return e;
}

// The concrete error is boxed, so configuration, login, insertion and creation failures share one
// member and are told apart by kind_ alone.
OpenProviderError OpenProviderError::configuration_init(common::ConfigurationInitError c) {
    OpenProviderError e(Kind::ConfigurationInit);
    e.inner_ = core::InnerErrorBox(std::move(c));
    return e;
}

OpenProviderError OpenProviderError::credential_login(common::CredentialLoginError c) {
    OpenProviderError e(Kind::CredentialLogin);
    e.inner_ = core::InnerErrorBox(std::move(c));
    return e;
}

// Takes a box that is already made, so the cause may be of different error types;
// configuration_init and credential_login box their one fixed type themselves.
OpenProviderError OpenProviderError::key_insertion(core::InnerErrorBox b) {
    OpenProviderError e(Kind::KeyInsertion);
    e.inner_ = std::move(b);
    return e;
}

OpenProviderError OpenProviderError::provider_creation(core::InnerErrorBox b) {
    OpenProviderError e(Kind::ProviderCreation);
    e.inner_ = std::move(b);
    return e;
}

std::string OpenProviderError::display() const {
    switch (kind_) {
        case Kind::UnknownProviderName: return fmt::format("Unable to open provider with name: {}", text_);
        case Kind::NullArgument: return fmt::format("Argument expected to be non-null: {}", text_);
        case Kind::Utf16Error: return wide_ ? wide_->display() : std::string();
        case Kind::InvalidProviderHandle: return "Invalid Provider Handle";
        // Covers the four boxed kinds, which show the cause's text with no prefix. An absent cause
        // gives an empty text instead of reading an empty optional.
        default: return inner_ ? (*inner_)->display() : std::string();
    }
}

// Unlike display, names the kind around the cause, so a login failure and a creation failure with
// the same cause stay distinguishable.
std::string OpenProviderError::debug() const {
    switch (kind_) {
        case Kind::UnknownProviderName: return fmt::format("UnknownProviderName(\"{}\")", text_);
        case Kind::NullArgument: return fmt::format("NullArgument(\"{}\")", text_);
        case Kind::Utf16Error: return fmt::format("Utf16Error({})", wide_ ? wide_->debug() : "");
        case Kind::ConfigurationInit: return fmt::format("ConfigurationInit({})", inner_ ? (*inner_)->debug() : "");
        case Kind::CredentialLogin: return fmt::format("CredentialLogin({})", inner_ ? (*inner_)->debug() : "");
        case Kind::KeyInsertion: return fmt::format("KeyInsertion({})", inner_ ? (*inner_)->debug() : "");
        case Kind::ProviderCreation: return fmt::format("ProviderCreation({})", inner_ ? (*inner_)->debug() : "");
        case Kind::InvalidProviderHandle: return "InvalidProviderHandle";
    }
    return {};
}

// The factories fill at most one of wide_ and inner_, so the order of the tests does not matter.
// The pointer leads into this error's own payload and must not be used after the error is gone.
// Kinds without a cause answer null.
const core::Error* OpenProviderError::source() const noexcept {
    if (wide_) return &*wide_;
    if (inner_) return &inner_->get();
    return nullptr;
}

SECURITY_STATUS OpenProviderError::status() const noexcept {
    return status_row(kOpenProviderRows, kind_).status;
}

SECURITY_STATUS open_provider_error_to_status(const OpenProviderError& error) {
    // The text can contain the provider name a caller passed in, so it goes through log_safe
    // before it reaches the log.
    platform::log(platform::LogLevel::err, kOpenProviderErrorTarget, "{}", config::log_safe(error.display()));
    return error.status();
}

CloseProviderError CloseProviderError::logout(common::CredentialLoginError c) {
    // The handle is set to 0 because this kind reports the login layer's error instead; neither
    // display nor debug prints the handle for it.
    CloseProviderError e(Kind::Logout, 0);
    e.logout_ = core::InnerErrorBox(std::move(c));
    return e;
}

std::string CloseProviderError::display() const {
    switch (kind_) {
        case Kind::AlreadyClosed: return fmt::format("Provider with handle {} already closed", handle_);
        case Kind::InvalidHandle: return fmt::format("Provider with handle {} is not valid", handle_);
        case Kind::Logout: return logout_ ? (*logout_)->display() : std::string();
    }
    // Reached only if kind_ holds no enumerator, as each listed case returns.
    return {};
}

std::string CloseProviderError::debug() const {
    switch (kind_) {
        case Kind::AlreadyClosed: return fmt::format("AlreadyClosed({})", handle_);
        case Kind::InvalidHandle: return fmt::format("InvalidHandle({})", handle_);
        case Kind::Logout: return fmt::format("Logout({})", logout_ ? (*logout_)->debug() : "");
    }
    return {};
}

const core::Error* CloseProviderError::source() const noexcept { return logout_ ? &logout_->get() : nullptr; }

SECURITY_STATUS CloseProviderError::status() const noexcept {
    return status_row(kCloseProviderRows, kind_).status;
}

}  // namespace velmora::ksp
