#pragma once
// Checks of PEM certificate bundles: before a bundle is registered as an mTLS trust
// anchor (parses, not empty, nothing expired, no weak signature digest), and the
// extended-key-usage facts of a configured client certificate.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/inner_error.hpp"
#include "tls/openssl_error_queue.hpp"
#include "tls/openssl_ptr.hpp"

namespace velmora::tls {

class CertificateError : public core::Error {
public:
    enum class Kind : std::uint8_t {
        CertificateParsing,             // OpensslErrorQueue
        NoCertificatesFound,            // none
        OpensslInternal,                // message, OpensslErrorQueue
        CertificateExpired,             // index
        UnsupportedSignatureAlgorithm,  // index
        Message,                        // text
        CertificateNotYetValid,         // index
    };

    static CertificateError certificate_parsing(OpensslErrorQueue q) { return {Kind::CertificateParsing, {}, std::move(q), 0}; }
    static CertificateError no_certificates_found() { return {Kind::NoCertificatesFound, {}, {}, 0}; }
    static CertificateError openssl_internal(std::string message, OpensslErrorQueue q) {
        return {Kind::OpensslInternal, std::move(message), std::move(q), 0};
    }
    static CertificateError certificate_expired(std::size_t index) { return {Kind::CertificateExpired, {}, {}, index}; }
    static CertificateError unsupported_signature_algorithm(std::size_t index) {
        return {Kind::UnsupportedSignatureAlgorithm, {}, {}, index};
    }
    static CertificateError message(std::string text) { return {Kind::Message, std::move(text), {}, 0}; }
    static CertificateError certificate_not_yet_valid(std::size_t index) {
        return {Kind::CertificateNotYetValid, {}, {}, index};
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::size_t index() const noexcept { return index_; }
    [[nodiscard]] const OpensslErrorQueue& queue() const noexcept { return queue_; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;

private:
    CertificateError(Kind k, std::string text, OpensslErrorQueue q, std::size_t index)
        : kind_(k), text_(std::move(text)), queue_(std::move(q)), index_(index) {}

    Kind kind_;
    std::string text_;
    OpensslErrorQueue queue_;
    std::size_t index_;
};

// A check's failure held inside another layer's error. A bad certificate stays bad and
// says nothing about any HSM: never counted against a connection, never retried.
class CertificateInnerError final : public core::VelmoraInnerError {
public:
    explicit CertificateInnerError(CertificateError error) : error_(std::move(error)) {}
    [[nodiscard]] std::string display() const override { return error_.display(); }
    [[nodiscard]] std::string debug() const override { return error_.debug(); }
    [[nodiscard]] const core::Error* source() const noexcept override { return &error_; }
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<CertificateInnerError>(*this);
    }

private:
    CertificateError error_;
};

// Every certificate of a PEM text, in order.
[[nodiscard]] std::expected<std::vector<X509Ptr>, CertificateError> parse_pem_certificates(std::string_view pem);

// Parses the bundle and refuses an empty one or one holding a certificate outside its
// validity period (the first such one is named, expired or not yet valid).
[[nodiscard]] std::expected<std::vector<X509Ptr>, CertificateError> check_certificates_valid(std::string_view pem);

// Refuses a certificate signed with MD2, MD4, MD5 or SHA-1, with RSA-PSS whose hash or
// mask hash is not SHA-2, or with an algorithm OpenSSL cannot split into digest and
// key algorithm.
[[nodiscard]] std::expected<void, CertificateError> check_certificate_signature_algorithms(
    const std::vector<X509Ptr>& certificates);

// Extended-key-usage facts of the first certificate of a bundle.
struct ClientCertificateUsage {
    // As X509_get_extended_key_usage reports it: all bits set without the extension.
    std::uint32_t extended_key_usage = 0;
    bool extension_critical = false;

    // XKU_SSL_CLIENT
    static constexpr std::uint32_t kTlsClientAuth = 0x2;
    [[nodiscard]] bool allows_tls_client() const noexcept { return (extended_key_usage & kTlsClientAuth) != 0; }
    friend bool operator==(const ClientCertificateUsage&, const ClientCertificateUsage&) = default;
};

[[nodiscard]] std::expected<ClientCertificateUsage, CertificateError> client_certificate_usage(std::string_view pem);

}  // namespace velmora::tls
