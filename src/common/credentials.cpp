/*
 * Finds login credentials and hands them out either as one PIN or as a user name and password.
 * find_credential_source tries two environment variables, then two credential store entries, and
 * returns the first hit as a source. An environment source holds the joined form and splits it on
 * request; a store source holds the two parts and joins them on request. Answers get copies of the
 * secrets, so a source can be asked again.
 */
#include "common/credentials.hpp"

#include <cstdlib>
#include <atomic>
#include <span>

#include "platform/credential_store.hpp"
#include "platform/log.hpp"
#include "utils/utf16.hpp"

namespace velmora::common {

namespace {

constexpr std::string_view kPinTarget = "velmora_sdk_common::authentication::pin_based_authentication";

// Keeps nullopt as nullopt, so a missing secret stays distinct from an empty one.
std::optional<SecretVec> clone(const std::optional<SecretVec>& s) {
    if (!s) return std::nullopt;
    return s->clone();
}

SecretVec secret_of(std::string_view text) {
    return SecretVec::copy_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// ---- environment -------------------------------------------------------------------------------

std::optional<PinBasedAuthentication> PinBasedAuthentication::from_env(std::string_view variable) {
    // Gives null in a set-user-id process even when the variable is set, so such a host moves on
    // to the credential store.
    const char* value = ::secure_getenv(std::string(variable).c_str());
    if (value == nullptr || !utils::is_valid_utf8(value)) return std::nullopt;
    const std::string_view text(value);
    // Set but empty still counts as found: the source exists without a PIN, and
    // find_credential_source stops here without asking the store.
    if (text.empty()) return PinBasedAuthentication(std::nullopt);
    return PinBasedAuthentication(secret_of(text));
}

// The coroutine reads pin_ through this when it runs, so the source must outlive the awaitable.
boost::asio::awaitable<PinCredentials> PinBasedAuthentication::get_pin() const {
    co_return PinCredentials{UserType::crypto_user(), clone(pin_)};
}

// Splits at the first delimiter, so later ones belong to the password: with ':' as delimiter,
// "alice:s3:x" gives "alice" and "s3:x".
boost::asio::awaitable<UserCredentials> PinBasedAuthentication::get_user_credentials() const {
    UserCredentials out{UserType::crypto_user(), std::nullopt, std::nullopt};
    if (!pin_) {
        platform::log(spdlog::level::trace, kPinTarget, "Pin is not set.");
        co_return out;
    }
    const std::string_view pin = pin_->as_string_view();
    const std::size_t colon = pin.find(kDelimiter);
    if (colon == std::string_view::npos) {
        // The whole PIN would be the user name, and an ordinary string: a stand-in of its
        // length (a NUL where it has one) gets the same checks and the same refusal for want
        // of a password, and the PIN stays in secret storage.
        std::string stand_in(pin.size(), kPinStandIn);
        for (std::size_t i = 0; i < pin.size(); ++i) {
            if (pin[i] == '\0') stand_in[i] = '\0';
        }
        out.username = std::move(stand_in);
        co_return out;
    }
    out.username = std::string(pin.substr(0, colon));
    // With the delimiter last, the remainder is empty and the password is present but empty,
    // unlike the case above, which leaves it unset.
    out.password = secret_of(pin.substr(colon + 1));
    co_return out;
}

// ---- stored credentials -------------------------------------------------------------------------

std::optional<UsernamePasswordBasedAuthentication> UsernamePasswordBasedAuthentication::from_credential_store(
    std::string_view target) {
    // Read straight into secret storage, which wipes this copy when it goes out of scope here.
    auto stored = platform::read_generic_credential<SecretVec>(target);
    if (!stored) return std::nullopt;
    std::optional<std::string> username;
    // Name and password are optional independently of each other, and both are copied out before
    // the stored entry is wiped.
    if (auto user = stored->user_name()) username = std::string(*user);
    std::optional<SecretVec> password;
    if (auto pw = stored->password()) password = secret_of(*pw);
    return UsernamePasswordBasedAuthentication(std::move(username), std::move(password));
}

boost::asio::awaitable<PinCredentials> UsernamePasswordBasedAuthentication::get_pin() const {
    // With both parts missing there is no PIN at all; joining them would yield a lone delimiter.
    if (!username_ && !password_) co_return PinCredentials{UserType::crypto_user(), std::nullopt};
    SecretVec pin;
    // The delimiter goes in even when one part is missing, so the sides stay distinguishable: with
    // ':' a lone name gives "alice:" and a lone password ":s3". The chain stops at the first
    // append that fails.
    const bool built = (!username_ || pin.extend_from_slice(std::string_view(*username_))) &&
                       pin.extend_from_slice(PinBasedAuthentication::kDelimiter) &&
                       (!password_ || pin.extend_from_slice(password_->as_slice()));
    // Parts too large to be held together leave the source without a PIN.
    if (!built) co_return PinCredentials{UserType::crypto_user(), std::nullopt};
    co_return PinCredentials{UserType::crypto_user(), std::move(pin)};
}

boost::asio::awaitable<UserCredentials> UsernamePasswordBasedAuthentication::get_user_credentials() const {
    co_return UserCredentials{UserType::crypto_user(), username_, clone(password_)};
}

// ---- lookup -------------------------------------------------------------------------------------

namespace {
// Shared by all lookups in the process; the atomic exchange lets exactly one of several concurrent
// callers log the warning.
std::atomic<bool> environment_warned{false};
}  // namespace

namespace testing {
// Lets the next lookup that finds an environment credential warn again.
void forget_environment_warning() noexcept { environment_warned.store(false); }
}  // namespace testing

std::unique_ptr<CredentialSource> find_credential_source() {
    platform::log(spdlog::level::debug, detail::kAuthenticationTarget, "Looking for credentials in environment...");
    // Order is precedence: the first variable that is set to valid UTF-8 wins over the second, and
    // either wins over the store.
    for (std::string_view variable : {kPinEnvVar, kLegacyPasswordEnvVar}) {
        if (auto source = PinBasedAuthentication::from_env(variable)) {
            // Any process of the user can read the environment; say so once, never the value.
            if (!environment_warned.exchange(true)) {
                platform::log(spdlog::level::warn, detail::kAuthenticationTarget,
                              "Credentials are taken from the environment variable {}; the credential store keeps "
                              "them from other processes",
                              variable);
            }
            return std::make_unique<PinBasedAuthentication>(std::move(*source));
        }
    }
    platform::log(spdlog::level::debug, detail::kAuthenticationTarget, "Looking for credentials in Windows Credential Manager...");
    for (std::string_view target : {kPinCredentialTarget, kClientCredentialTarget}) {
        if (auto source = UsernamePasswordBasedAuthentication::from_credential_store(target)) {
            return std::make_unique<UsernamePasswordBasedAuthentication>(std::move(*source));
        }
    }
    // Null means that none of the four places held usable credentials; callers must check for it.
    return nullptr;
}

}  // namespace velmora::common
