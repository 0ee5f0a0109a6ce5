#pragma once
// Turning the shared runtime into a usable provider: build the cluster provider,
// open a read-write session, find the credentials and log in; and logging out again.
//
// The cluster provider and its session belong to the layers above; the flow states the
// little of them it needs (ClusterProvider, the factory and common/login_session.hpp) as
// interfaces those layers implement.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/config_file.hpp"
#include "common/credentials.hpp"
#include "common/login_session.hpp"
#include "common/runtime.hpp"
#include "config/config_model.hpp"
#include "core/client_info.hpp"
#include "core/inner_error.hpp"
#include "utils/utf16.hpp"

namespace velmora::common {

// What the flow needs of a cluster provider.
class ClusterProvider {
public:
    virtual ~ClusterProvider() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::shared_ptr<LoginSession>, core::InnerErrorBox>>
    create_session(bool read_only) = 0;
};

using ClusterProviderOutcome = std::expected<std::shared_ptr<ClusterProvider>, core::InnerErrorBox>;

// Builds one cluster provider per configured cluster, in order.
using ClusterProviderFactory = std::function<boost::asio::awaitable<std::vector<ClusterProviderOutcome>>(
    std::vector<config::VelmoraCluster> clusters, core::ClientInfo client_info)>;

class CredentialLoginError final : public core::VelmoraInnerError {
public:
    enum class Kind { NoCredentials, Login, Logout, RuntimeError, StringConversion };

    [[nodiscard]] static CredentialLoginError no_credentials() { return CredentialLoginError(Kind::NoCredentials); }
    [[nodiscard]] static CredentialLoginError login(core::InnerErrorBox e);
    [[nodiscard]] static CredentialLoginError logout(core::InnerErrorBox e);
    [[nodiscard]] static CredentialLoginError runtime_error() { return CredentialLoginError(Kind::RuntimeError); }
    [[nodiscard]] static CredentialLoginError string_conversion(utils::WideStringError e);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const core::Error* source() const noexcept override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override;
    [[nodiscard]] bool is_retryable() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<CredentialLoginError>(*this);
    }

private:
    explicit CredentialLoginError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<core::InnerErrorBox> inner_;
    std::optional<utils::WideStringError> wide_;
};

class ProviderSessionError final : public core::VelmoraInnerError {
public:
    enum class Kind { StringConversion, Initialization, Authentication, Internal };

    [[nodiscard]] static ProviderSessionError string_conversion(utils::WideStringError e);
    [[nodiscard]] static ProviderSessionError initialization(ConfigurationInitError e);
    [[nodiscard]] static ProviderSessionError authentication(CredentialLoginError e);
    [[nodiscard]] static ProviderSessionError internal(core::InnerErrorBox e);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const ConfigurationInitError* initialization_error() const noexcept { return init_ ? &*init_ : nullptr; }
    [[nodiscard]] const CredentialLoginError* authentication_error() const noexcept { return auth_ ? &*auth_ : nullptr; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const core::Error* source() const noexcept override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override;
    [[nodiscard]] bool is_retryable() const noexcept override;
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<ProviderSessionError>(*this);
    }

private:
    explicit ProviderSessionError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<utils::WideStringError> wide_;
    std::optional<ConfigurationInitError> init_;
    std::optional<CredentialLoginError> auth_;
    std::optional<core::InnerErrorBox> internal_;
};

// The runtime, the cluster provider and the logged-in session of one provider.
struct WindowsProvider {
    std::shared_ptr<WindowsRuntime> runtime;
    std::shared_ptr<ClusterProvider> cluster_provider;
    std::shared_ptr<LoginSession> session;
};

// Builds the cluster provider for the runtime's cluster, opens a read-write session
// and logs it in. On failure every reference taken so far is released.
[[nodiscard]] std::expected<WindowsProvider, ProviderSessionError> open_provider_session(std::shared_ptr<WindowsRuntime> runtime,
                                                                                         core::ClientKind client_kind,
                                                                                         const ClusterProviderFactory& factory);

// Finds credentials and logs the session in on every HSM; the credential source (and
// its secrets) is released when the login has finished, whatever its outcome.
[[nodiscard]] std::expected<void, CredentialLoginError> authenticate_session(std::shared_ptr<LoginSession> session);

[[nodiscard]] std::expected<void, CredentialLoginError> block_on_logout(std::shared_ptr<LoginSession> session);

}  // namespace velmora::common
