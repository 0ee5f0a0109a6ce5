#pragma once
// Translation of the HSM host names of the configuration into the addresses the
// connections actually dial (proxies, port forwards, private names).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_model.hpp"
#include "core/inner_error.hpp"

namespace velmora::config {

class AddressTranslationError final : public core::VelmoraInnerError {
public:
    enum class Kind { AddressNotFound, InvalidAddressFormat, InvalidHostname, InvalidPort, InvalidProxyType, TranslationFailed };

    AddressTranslationError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The host name, address, port or mode text the error names.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    // A bad mapping is a configuration fault: no HSM is to blame and retrying cannot help.
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<AddressTranslationError>(*this);
    }

private:
    Kind kind_;
    std::string text_;  // for TranslationFailed: the underlying error's text
};

// The replacement for one HSM host name; an absent part keeps the configured value.
struct TranslatedAddress {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool operator==(const TranslatedAddress&) const = default;
};

// Exactly "passthrough", "strict" or "loose".
[[nodiscard]] std::expected<ProxyType, AddressTranslationError> parse_proxy_type(std::string_view text);

// Letters, digits, hyphens and dots; labels of 1 to 63 bytes that neither begin nor
// end with a hyphen; 1 to 253 bytes in all.
[[nodiscard]] bool is_valid_hostname(std::string_view text) noexcept;

// The text when it is a valid host name or an IPv4 or IPv6 address, else nothing.
[[nodiscard]] std::optional<std::string> check_server_hostname(std::string text);

// "host", "host:port", ":port", "host:" or ":".
[[nodiscard]] std::expected<TranslatedAddress, AddressTranslationError> parse_host_port(std::string_view text);

class AddressTranslator {
public:
    [[nodiscard]] static AddressTranslator passthrough() { return AddressTranslator({}, ProxyType::Passthrough); }
    AddressTranslator(std::optional<std::map<std::string, TranslatedAddress>> mappings, ProxyType mode)
        : mappings_(mappings ? std::move(*mappings) : std::map<std::string, TranslatedAddress>{}), mode_(mode) {}

    [[nodiscard]] ProxyType mode() const noexcept { return mode_; }
    [[nodiscard]] const std::map<std::string, TranslatedAddress>& mappings() const noexcept { return mappings_; }

    [[nodiscard]] std::expected<std::string, AddressTranslationError> translate_host(std::string_view name) const;
    [[nodiscard]] std::expected<std::uint16_t, AddressTranslationError> translate_port(std::string_view name,
                                                                                       std::uint16_t port) const;

private:
    std::map<std::string, TranslatedAddress> mappings_;  // exact, case-sensitive keys
    ProxyType mode_;
};

}  // namespace velmora::config
