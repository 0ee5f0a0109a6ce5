#include "codec/cert_store_operations.hpp"

#include <iterator>

#include <fmt/format.h>

#include "codec/json_tree.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"

namespace velmora::codec::cert_store {

namespace {
namespace cso_detail {

using platform::LogLevel;
using Error = CertificateStoreError;

namespace object_error {
using Kind = CertificateObjectErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(NotFound, "The certificate object was not found", No, No),
    VELMORA_ROW(HandleInvalid, "The handle is not a certificate handle", No, No),
    VELMORA_ROW(NotFoundOnDestroy, "The certificate object to destroy was not found", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace object_error

namespace store_error {
using Kind = CertificateStoreErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_ROW(Object, "{}", No, No),
    VELMORA_ROW(InvalidParameter, "Invalid parameter", No, No),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Authentication),
};
static_assert(core::rows_in_order(kRows));
}  // namespace store_error

Error function_failed() {
    return core::to_operation_error<Error>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
}
Error object(CertificateObjectErrorKind kind) {
    return Error(Error::Kind::Object, {core::Field::value(CertificateObjectError(kind))});
}
Error template_error(core::AttributeTemplateError e) { return core::to_operation_error<Error>(std::move(e)); }
const CertificateHandle* own_handle(const core::ObjectHandle& handle) noexcept {
    return core::handle_cast<CertificateHandle>(handle);
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

std::expected<std::vector<Attribute>, Error> convert_all(const std::vector<core::Attribute>& attributes) {
    std::vector<Attribute> out;
    out.reserve(attributes.size());
    for (const core::Attribute& a : attributes) {
        auto converted = to_cert_store_attribute(a);
        if (!converted) {
            return std::unexpected(template_error(
                core::AttributeTemplateError::about(core::AttributeTemplateErrorKind::InvalidAttribute, a.kind())));
        }
        out.push_back(std::move(*converted));
    }
    return out;
}

StoreText write(RequestBody body) {
    auto id = new_request_id();
    if (!id) return std::unexpected(function_failed());
    auto text = serialize_request(Request{id, std::move(body)});
    return ExtensionRequest{std::move(text), std::move(*id)};
}

// The answer's body for the operation, or its error: unreadable, another operation's
// body, or the store's refusal.
std::expected<ResponseBody, Error> read_answer(StoreOperation op, std::span<const std::uint8_t> payload,
                                               std::string_view request_id, std::size_t own_index) {
    auto response = parse_response(payload);
    if (!response) {
        if (op == StoreOperation::Find) {
            platform::log(LogLevel::err, kCertStoreFindLogTarget,
                          "Find Certificates response JSON deserialization failed. Error: <{}>, response value: <{}>, hex: <{}>",
                          response.error(), json_tree::payload_text(payload), hex_of(payload));
        }
        return std::unexpected(function_failed());
    }
    // Even a refusal is not taken from an answer to some other request.
    if (response->request_id != request_id) {
        platform::log(LogLevel::err, kCertStoreResponseLogTarget,
                      "Response request id <{}> does not match the request id <{}>", response->request_id, request_id);
        return std::unexpected(function_failed());
    }
    if (response->body.index() == own_index) return std::move(response->body);
    if (const auto* refusal = std::get_if<ErrorResponse>(&response->body)) {
        return std::unexpected(error_from_store_refusal(op, *refusal));
    }
    if (op == StoreOperation::Find) {
        platform::log(LogLevel::err, kCertStoreFindLogTarget,
                      "Unexpected response body received for find certificates process response. Value: {}",
                      json_tree::payload_text(payload));
    }
    return std::unexpected(function_failed());
}

template <class T>
std::size_t index_of() {
    return ResponseBody(T{}).index();
}

std::vector<AttributeValueEntry> entries_of(const std::vector<MaybeAttribute>& attributes) {
    std::vector<AttributeValueEntry> out;
    out.reserve(attributes.size());
    for (const auto& a : attributes) out.push_back(to_provider_attribute_entry(a));
    return out;
}

}  // namespace cso_detail
}  // namespace

std::span<const core::Row> CertificateObjectError::table() noexcept { return cso_detail::object_error::kRows; }
std::span<const core::Row> CertificateStoreError::table() noexcept { return cso_detail::store_error::kRows; }

CertificateStoreError error_from_store_refusal(StoreOperation operation, const ErrorResponse& refusal) {
    using K = ErrorResponseKind;
    using Op = StoreOperation;
    const bool names_object = operation != Op::Create && operation != Op::Find;
    switch (refusal.kind) {
        case K::DuplicateAttribute:
        case K::InvalidAttributeValue: {
            const auto kinds = to_provider_attribute_kinds(refusal.attributes);
            const auto kind = refusal.kind == K::DuplicateAttribute
                                  ? core::AttributeTemplateErrorKind::DuplicateAttributeSet
                                  : core::AttributeTemplateErrorKind::InvalidAttributeValueSet;
            return cso_detail::template_error(core::AttributeTemplateError::about_set(kind, kinds));
        }
        case K::ThroughputLimitExceeded:
            return core::to_operation_error<CertificateStoreError>(core::DeviceError(core::DeviceErrorKind::Throttled));
        case K::ObjectNotFound:
            if (operation == Op::Destroy) return cso_detail::object(CertificateObjectErrorKind::NotFoundOnDestroy);
            if (names_object) return cso_detail::object(CertificateObjectErrorKind::NotFound);
            break;
        case K::InvalidParameterValue:
            if (operation == Op::GetAttributeValues) return CertificateStoreError(CertificateStoreErrorKind::InvalidParameter);
            if (operation == Op::GetAllAttributeValues) {
                return cso_detail::template_error(
                    core::AttributeTemplateError(core::AttributeTemplateErrorKind::InvalidTemplate));
            }
            break;
        default: break;
    }
    return cso_detail::function_failed();
}

StoreText create_certificate_request(std::vector<core::Attribute> object_template) {
    auto attributes = cso_detail::convert_all(object_template);
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    return cso_detail::write(CreateObjectParameters{std::move(*attributes)});
}

StoreText create_destroy_certificate_request(const core::ObjectHandle& handle) {
    const auto* own = cso_detail::own_handle(handle);
    if (own == nullptr) return std::unexpected(cso_detail::object(CertificateObjectErrorKind::HandleInvalid));
    return cso_detail::write(DestroyObjectParameters{own->object_id()});
}

std::expected<std::optional<ExtensionRequest>, CertificateStoreError> create_find_certificates_request(
    std::vector<core::Attribute> object_template, std::optional<std::string> start_token,
    std::optional<std::uint64_t> max_items) {
    if (max_items && *max_items > kMaxFindItems) {
        platform::log(platform::LogLevel::err, kCertStoreFindLogTarget,
                      "Set max certificates for find request to {}, but maximum is {}", *max_items, kMaxFindItems);
        return std::unexpected(cso_detail::function_failed());
    }
    auto attributes = cso_detail::convert_all(object_template);
    if (!attributes) return std::optional<ExtensionRequest>{};
    std::optional<std::int32_t> limit;
    if (max_items) limit = static_cast<std::int32_t>(*max_items);
    auto text = cso_detail::write(FindObjectsParameters{std::move(*attributes), std::move(start_token), limit});
    if (!text) {
        platform::log(platform::LogLevel::err, kCertStoreFindLogTarget, "Find Certificates request JSON serialization failed");
        return std::unexpected(std::move(text.error()));
    }
    return std::optional<ExtensionRequest>(std::move(*text));
}

std::expected<AttributeValuesRequest, CertificateStoreError> create_get_attribute_values_request(
    const core::ObjectHandle& handle, std::vector<core::AttributeKind> kinds) {
    const auto* own = cso_detail::own_handle(handle);
    if (own == nullptr) return std::unexpected(cso_detail::object(CertificateObjectErrorKind::HandleInvalid));
    auto split = split_requested_attribute_kinds(kinds);
    auto text = cso_detail::write(GetAttributeValuesParameters{own->object_id(), std::move(split.types)});
    if (!text) return std::unexpected(std::move(text.error()));
    return AttributeValuesRequest{std::move(text->text), std::move(text->request_id), std::move(split.set_aside)};
}

StoreText create_get_all_attribute_values_request(const core::ObjectHandle& handle) {
    const auto* own = cso_detail::own_handle(handle);
    if (own == nullptr) return std::unexpected(cso_detail::object(CertificateObjectErrorKind::HandleInvalid));
    return cso_detail::write(GetAllAttributeValuesParameters{own->object_id()});
}

StoreText create_set_attributes_request(const core::ObjectHandle& handle, std::vector<core::Attribute> attributes) {
    auto converted = cso_detail::convert_all(attributes);
    if (!converted) return std::unexpected(std::move(converted.error()));
    const auto* own = cso_detail::own_handle(handle);
    if (own == nullptr) return std::unexpected(cso_detail::object(CertificateObjectErrorKind::HandleInvalid));
    return cso_detail::write(SetAttributeValuesParameters{own->object_id(), std::move(*converted)});
}

std::expected<CertificateHandle, CertificateStoreError> process_create_certificate_response(
    std::span<const std::uint8_t> payload, std::string_view request_id) {
    auto body = cso_detail::read_answer(StoreOperation::Create, payload, request_id,
                                        cso_detail::index_of<CreateObjectResponse>());
    if (!body) return std::unexpected(std::move(body.error()));
    return CertificateHandle(std::get<CreateObjectResponse>(*body).object_id);
}

std::expected<void, CertificateStoreError> process_destroy_certificate_response(std::span<const std::uint8_t> payload,
                                                                              std::string_view request_id) {
    auto body = cso_detail::read_answer(StoreOperation::Destroy, payload, request_id,
                                        cso_detail::index_of<DestroyObjectResponse>());
    if (!body) return std::unexpected(std::move(body.error()));
    return {};
}

std::expected<FoundCertificates, CertificateStoreError> process_find_certificates_response(
    std::span<const std::uint8_t> payload, std::string_view request_id) {
    auto body = cso_detail::read_answer(StoreOperation::Find, payload, request_id,
                                        cso_detail::index_of<FindObjectsResponse>());
    if (!body) return std::unexpected(std::move(body.error()));
    auto& found = std::get<FindObjectsResponse>(*body);
    FoundCertificates out;
    for (const std::uint64_t id : found.object_handles) out.handles.emplace_back(id);
    out.next_token = std::move(found.next_token);
    return out;
}

std::expected<std::vector<AttributeValueEntry>, CertificateStoreError> process_get_attribute_values_response(
    std::span<const std::uint8_t> payload, std::string_view request_id) {
    auto body = cso_detail::read_answer(StoreOperation::GetAttributeValues, payload, request_id,
                                        cso_detail::index_of<GetAttributeValuesResponse>());
    if (!body) return std::unexpected(std::move(body.error()));
    return cso_detail::entries_of(std::get<GetAttributeValuesResponse>(*body).attributes);
}

std::expected<std::vector<AttributeValueEntry>, CertificateStoreError> process_get_all_attribute_values_response(
    std::span<const std::uint8_t> payload, std::string_view request_id) {
    auto body = cso_detail::read_answer(StoreOperation::GetAllAttributeValues, payload, request_id,
                                        cso_detail::index_of<GetAllAttributeValuesResponse>());
    if (!body) return std::unexpected(std::move(body.error()));
    return cso_detail::entries_of(std::get<GetAllAttributeValuesResponse>(*body).attributes);
}

std::expected<void, CertificateStoreError> process_set_attributes_response(std::span<const std::uint8_t> payload,
                                                                          std::string_view request_id) {
    auto body = cso_detail::read_answer(StoreOperation::SetAttributes, payload, request_id,
                                        cso_detail::index_of<SetAttributeValuesResponse>());
    if (!body) return std::unexpected(std::move(body.error()));
    return {};
}

}  // namespace velmora::codec::cert_store
