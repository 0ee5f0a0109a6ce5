#pragma once
// Login credentials: where they are looked up and the sources the login reads them
// from. Passwords and PINs live only in SecretVec.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "secret_alloc/secret_vec.hpp"

namespace velmora::common {

namespace detail {
// Log target of the credential look-up and of the provider login.
inline constexpr std::string_view kAuthenticationTarget =
    "velmora_sdk_common::windows_common::context::windows_authentication";
}  // namespace detail

using secret_alloc::SecretVec;

// The HSM user kind a credential logs in as; Internal carries its own text.
struct UserType {
    enum class Kind { Admin, CryptoUser, UnactivatedAdmin, Internal };
    Kind kind = Kind::CryptoUser;
    std::string internal_text;

    [[nodiscard]] static UserType crypto_user() { return UserType{Kind::CryptoUser, {}}; }
    bool operator==(const UserType&) const = default;
};

struct UserCredentials {
    UserType user_type;
    std::optional<std::string> username;
    std::optional<SecretVec> password;
};

// "<user>:<password>" as one secret, with the user type.
struct PinCredentials {
    UserType user_type;
    std::optional<SecretVec> pin;
};

// What a login reads its credentials from. Neither operation can fail.
class CredentialSource {
public:
    virtual ~CredentialSource() = default;
    [[nodiscard]] virtual boost::asio::awaitable<PinCredentials> get_pin() const = 0;
    [[nodiscard]] virtual boost::asio::awaitable<UserCredentials> get_user_credentials() const = 0;
};

// Credentials from an environment variable holding "<user>:<password>".
class PinBasedAuthentication final : public CredentialSource {
public:
    // Nothing when the variable is not set or not valid UTF-8. An empty value is a
    // source without a PIN.
    [[nodiscard]] static std::optional<PinBasedAuthentication> from_env(std::string_view variable);
    explicit PinBasedAuthentication(std::optional<SecretVec> pin) : pin_(std::move(pin)) {}

    [[nodiscard]] boost::asio::awaitable<PinCredentials> get_pin() const override;
    // Split at the first ':' only: the user name before it, the password after it (it may
    // itself contain ':'). Without one there is no password, and the user name is as many
    // kPinStandIn as the PIN has bytes, never the PIN itself.
    [[nodiscard]] boost::asio::awaitable<UserCredentials> get_user_credentials() const override;

    static constexpr std::string_view kDelimiter = ":";
    static constexpr char kPinStandIn = '*';

private:
    std::optional<SecretVec> pin_;
};

// Credentials from a stored generic credential (user name and password).
class UsernamePasswordBasedAuthentication final : public CredentialSource {
public:
    // Nothing when no usable credential is stored under `target`.
    [[nodiscard]] static std::optional<UsernamePasswordBasedAuthentication> from_credential_store(std::string_view target);
    UsernamePasswordBasedAuthentication(std::optional<std::string> username, std::optional<SecretVec> password)
        : username_(std::move(username)), password_(std::move(password)) {}

    [[nodiscard]] boost::asio::awaitable<PinCredentials> get_pin() const override;
    [[nodiscard]] boost::asio::awaitable<UserCredentials> get_user_credentials() const override;

private:
    std::optional<std::string> username_;
    std::optional<SecretVec> password_;
};

// Where credentials are looked up, in this order.
inline constexpr std::string_view kPinEnvVar = "VELMORA_PIN";
inline constexpr std::string_view kLegacyPasswordEnvVar = "kelvault_password";
inline constexpr std::string_view kPinCredentialTarget = "VELMORA_PIN";
inline constexpr std::string_view kClientCredentialTarget = "velmora_client";

// The first source found: "VELMORA_PIN", then "kelvault_password" in the environment,
// then the stored credentials "VELMORA_PIN" and "velmora_client". A source that is
// found ends the search even when it turns out unusable.
// Credentials found in the environment log a WARN, once per process.
[[nodiscard]] std::unique_ptr<CredentialSource> find_credential_source();

namespace testing {
// The next credentials found in the environment warn again.
void forget_environment_warning() noexcept;
}  // namespace testing

}  // namespace velmora::common
