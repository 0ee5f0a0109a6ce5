/*
 * Checks host names and ports, parses "host:port" texts into replacements, and answers look-ups of
 * an HSM name against a map of such replacements. The mode decides what the map means: passthrough
 * never consults it, strict refuses a name it lacks, and loose returns such a name unchanged. Host
 * and port are looked up separately under the same name, so both calls must be given the
 * configured name, not one already translated. Failures are returned as values carrying the
 * offending text.
 */
#include "config/address_translation.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "utils/format.hpp"

namespace velmora::config {

namespace {

using Kind = AddressTranslationError::Kind;

// The view is copied into the error, which may therefore outlive the text being parsed.
std::unexpected<AddressTranslationError> fail(Kind kind, std::string_view text) {
    return std::unexpected(AddressTranslationError(kind, std::string(text)));
}

bool is_ip_address(const std::string& text) {
    // inet_pton reads up to the first NUL: "10.0.0.1\0x" is not an address.
    if (text.find('\0') != std::string::npos) return false;
    // Sixteen bytes hold an IPv6 address, the larger of the two forms; the converted bytes
    // themselves are discarded.
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Accepts one leading plus sign and leading zeros: "+443" gives 443 and "0080" gives 80, while
// "++1", "-1", "+" and "65536" give nothing. Zero is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    unsigned long value = 0;
    // A digit string too long for the type is reported through ec rather than wrapped, so the
    // range test only sees a true value.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || ptr != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string AddressTranslationError::display() const {
    switch (kind_) {
        case Kind::AddressNotFound: return fmt::format("Address not found in translation map: {}.", text_);
        case Kind::InvalidAddressFormat: return fmt::format("Address not correctly formatted: {}.", text_);
        case Kind::InvalidHostname: return fmt::format("Invalid hostname provided: {}.", text_);
        case Kind::InvalidPort: return fmt::format("Invalid port provided: {}.", text_);
        case Kind::InvalidProxyType:
            return fmt::format("Invalid proxy type provided: {}. The valid values are loose, passthrough, strict.", text_);
        case Kind::TranslationFailed: return fmt::format("Unable to translate address. Error: {}", text_);
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return text_;
}

std::string AddressTranslationError::debug() const {
    // Indexed by the numeric value of kind_, so the names must stay in the order of the
    // enumerators in Kind.
    static constexpr std::string_view kNames[] = {"AddressNotFound", "InvalidAddressFormat", "InvalidHostname",
                                                  "InvalidPort",     "InvalidProxyType",     "TranslationFailed"};
    return utils::debug_variant(kNames[static_cast<int>(kind_)], text_);
}

std::expected<ProxyType, AddressTranslationError> parse_proxy_type(std::string_view text) {
    if (text == "passthrough") return ProxyType::Passthrough;
    if (text == "strict") return ProxyType::Strict;
    if (text == "loose") return ProxyType::Loose;
    return fail(Kind::InvalidProxyType, text);
}

bool is_valid_hostname(std::string_view text) noexcept {
    if (text.empty() || text.size() > 253) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    // Walks the labels between dots. "a..b" fails on its empty middle label, and "hsm.local."
    // fails because an empty label follows the last dot.
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::optional<std::string> check_server_hostname(std::string text) {
    // Dotted IPv4 text already passes as a host name; the address test is what admits IPv6, whose
    // colons a host name may not hold.
    if (is_valid_hostname(text) || is_ip_address(text)) return text;
    return std::nullopt;
}

std::expected<TranslatedAddress, AddressTranslationError> parse_host_port(std::string_view text) {
    if (text.empty()) return fail(Kind::InvalidAddressFormat, text);
    const std::size_t colon = text.find(':');
    // A second colon is refused before any splitting, so a bare IPv6 address cannot be given as
    // the host.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
        return fail(Kind::InvalidAddressFormat, text);
    }
    // Without a colon the length is npos, which takes the whole text.
    const std::string_view host = text.substr(0, colon);
    TranslatedAddress out;
    if (!host.empty()) {
        if (!is_valid_hostname(host)) return fail(Kind::InvalidHostname, host);
        out.host = std::string(host);
    }
    if (colon != std::string_view::npos) {
        const std::string_view port = text.substr(colon + 1);
        // An empty port stays absent: "hsm1:" equals "hsm1", and ":2225" sets the port alone.
        if (!port.empty()) {
            auto value = parse_port(port);
            if (!value) return fail(Kind::InvalidPort, port);
            out.port = *value;
        }
    }
    return out;
}

std::expected<std::string, AddressTranslationError> AddressTranslator::translate_host(std::string_view name) const {
    if (mode_ == ProxyType::Passthrough) return std::string(name);
    auto it = mappings_.find(std::string(name));
    // A mapped name whose entry has no host keeps its own name, even in strict mode; only a
    // missing entry is an error there.
    if (it != mappings_.end()) return it->second.host.value_or(std::string(name));
    if (mode_ == ProxyType::Strict) return fail(Kind::AddressNotFound, name);
    return std::string(name);
}

std::expected<std::uint16_t, AddressTranslationError> AddressTranslator::translate_port(std::string_view name,
                                                                                        std::uint16_t port) const {
    if (mode_ == ProxyType::Passthrough) return port;
    auto it = mappings_.find(std::string(name));
    // With "hsm1" mapped to port 2225, a configured 2223 becomes 2225; an entry without a port
    // leaves 2223.
    if (it != mappings_.end()) return it->second.port.value_or(port);
    if (mode_ == ProxyType::Strict) return fail(Kind::AddressNotFound, name);
    return port;
}

}  // namespace velmora::config
