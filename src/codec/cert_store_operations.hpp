#pragma once
// The certificate store's six operations on the codec side: each builder checks and
// converts the provider's values and returns the JSON text of one request (ready for
// create_tarsel_ext_request); each processor reads the answer's payload and returns the
// result or the operation's error. Nothing here sends, retries or blocks.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cert_store_conversions.hpp"
#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec::cert_store {

inline constexpr std::string_view kCertStoreFindLogTarget = "cert_store_marshaling::find";
inline constexpr std::string_view kCertStoreResponseLogTarget = "cert_store_marshaling::response";
inline constexpr std::uint64_t kMaxFindItems = 2147483647;

// NotFoundOnDestroy is the destroy operation's own NotFound.
VELMORA_CATALOG_ERROR(CertificateObjectError, NotFound, HandleInvalid, NotFoundOnDestroy);

// One error for the six operations. Provider, Device, Attribute, Session and
// Authentication are the shared parts; Object holds a CertificateObjectError;
// InvalidParameter has no value.
VELMORA_CATALOG_ERROR(CertificateStoreError, Provider, Device, Attribute, Object, InvalidParameter, Session,
                      Authentication);

enum class StoreOperation : std::uint8_t { Create, Destroy, Find, GetAttributeValues, GetAllAttributeValues, SetAttributes };

using StoreText = std::expected<ExtensionRequest, CertificateStoreError>;

[[nodiscard]] StoreText create_certificate_request(std::vector<core::Attribute> object_template);
// The handle builders refuse a handle of another implementation: Object(HandleInvalid).
[[nodiscard]] StoreText create_destroy_certificate_request(const core::ObjectHandle& handle);
// None to send when the template holds an attribute no store object can carry: the
// search then finds nothing.
[[nodiscard]] std::expected<std::optional<ExtensionRequest>, CertificateStoreError> create_find_certificates_request(
    std::vector<core::Attribute> object_template, std::optional<std::string> start_token,
    std::optional<std::uint64_t> max_items);
struct AttributeValuesRequest {
    marshaling::Bytes text;
    std::string request_id;
    std::vector<core::AttributeKind> set_aside;  // requested kinds the store does not know
};
[[nodiscard]] std::expected<AttributeValuesRequest, CertificateStoreError> create_get_attribute_values_request(
    const core::ObjectHandle& handle, std::vector<core::AttributeKind> kinds);
[[nodiscard]] StoreText create_get_all_attribute_values_request(const core::ObjectHandle& handle);
// The attributes are checked before the handle.
[[nodiscard]] StoreText create_set_attributes_request(const core::ObjectHandle& handle,
                                                      std::vector<core::Attribute> attributes);

// Each processor takes the identifier of the request it answers: an answer carrying
// another one is not for that request and fails as FunctionFailed, logging ERROR
// "Response request id <{}> does not match the request id <{}>".
struct FoundCertificates {
    std::vector<CertificateHandle> handles;
    std::optional<std::string> next_token;
};

[[nodiscard]] std::expected<CertificateHandle, CertificateStoreError> process_create_certificate_response(
    std::span<const std::uint8_t> payload, std::string_view request_id);
[[nodiscard]] std::expected<void, CertificateStoreError> process_destroy_certificate_response(
    std::span<const std::uint8_t> payload, std::string_view request_id);
[[nodiscard]] std::expected<FoundCertificates, CertificateStoreError> process_find_certificates_response(
    std::span<const std::uint8_t> payload, std::string_view request_id);
[[nodiscard]] std::expected<std::vector<AttributeValueEntry>, CertificateStoreError>
process_get_attribute_values_response(std::span<const std::uint8_t> payload,
                                                       std::string_view request_id);
[[nodiscard]] std::expected<std::vector<AttributeValueEntry>, CertificateStoreError>
process_get_all_attribute_values_response(std::span<const std::uint8_t> payload,
                                                       std::string_view request_id);
[[nodiscard]] std::expected<void, CertificateStoreError> process_set_attributes_response(
    std::span<const std::uint8_t> payload, std::string_view request_id);

// The operation's error for the store's refusal.
[[nodiscard]] CertificateStoreError error_from_store_refusal(StoreOperation operation, const ErrorResponse& refusal);

}  // namespace velmora::codec::cert_store
