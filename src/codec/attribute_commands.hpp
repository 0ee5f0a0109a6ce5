#pragma once
// Get attribute (one attribute, or one nested template, of an object) and set attribute,
// and the decoding of text-coded attribute values out of answers: attribute lists read
// through get attribute and the entries of nested templates.
//
// Text values are read in three forms: the bare digits, digits and a line feed, digits
// and a NUL.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/attribute_encoding.hpp"
#include "codec/command_errors.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/binding_records.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::codec {

VELMORA_CATALOG_ERROR(GetAttributeRequestError, InternalError /* inner */, UnhandledReturnCode /* code */,
                      UnsupportedAttribute /* attribute */);
// A list that cannot be taken apart: Malformed (message), UnknownAttributeId (number).
using AttributeListError = codec::AttributeResponseError;
using AttributeListErrorKind = codec::AttributeResponseErrorKind;
// One value that cannot become an attribute.
using AttributeValueError = core::AttributeValueError;
using AttributeValueErrorKind = core::AttributeValueErrorKind;
using SetAttributeRequestError = core::AttributeEncodingError;
using SetAttributeRequestErrorKind = core::AttributeEncodingErrorKind;

// The 20 bytes that open a get-attribute answer.
struct GetAttributeResponse {
    marshaling::ResponseHeader header;
    std::uint32_t ulAttrLen = 0;
    [[nodiscard]] std::string debug() const;
};
inline constexpr std::size_t kGetAttributeResponseSize = 20;
// Value buffer the session layer offers for a nested template.
inline constexpr std::uint32_t kSubTemplateBufferLength = 8192;

[[nodiscard]] std::expected<marshaling::HsmRequest, GetAttributeRequestError> create_get_attribute_request(
    std::uint32_t session_handle, std::uint64_t object_handle, const core::Attribute& attribute);
[[nodiscard]] std::expected<marshaling::HsmRequest, GetAttributeRequestError> create_get_sub_template_request(
    std::uint32_t session_handle, std::uint64_t object_handle, SubTemplateKind kind, std::uint32_t buffer_length);

[[nodiscard]] std::expected<std::pair<GetAttributeResponse, std::span<const std::uint8_t>>, GetAttributeResponseError>
verify_attribute_response(std::span<const std::uint8_t> payload, std::uint32_t status);
// Exactly ulAttrLen value bytes, in secret memory from the answer on: a value (or a nested
// template's record) may be key material.
[[nodiscard]] std::expected<secret_alloc::SecretVec, GetAttributeResponseError> process_get_attribute_response(
    marshaling::SecretHsmResponse response);

using AttributeResult = std::expected<core::Attribute, AttributeValueError>;
// The entries of an attribute list in answer order; a value that cannot be decoded fails
// only its own entry. Secret components are copied into secret memory, nothing else of
// theirs is kept.
[[nodiscard]] std::expected<std::vector<AttributeResult>, AttributeListError> parse_attribute_list(
    std::span<const std::uint8_t> value);
// The value of `kind` (its own value is ignored) decoded from text-coded bytes; a flag is
// one digit and nothing after it.
[[nodiscard]] AttributeResult decode_attribute_value(const core::Attribute& kind, std::span<const std::uint8_t> value);
// The same for an entry of a template, which keeps the text form templates are written in:
// a flag's digit may be followed by a line feed or a NUL.
[[nodiscard]] AttributeResult decode_template_attribute_value(const core::Attribute& kind,
                                                              std::span<const std::uint8_t> value);

// In secret memory: the new value may be key material.
[[nodiscard]] std::expected<marshaling::SecretHsmRequest, SetAttributeRequestError> create_set_attribute_request(
    std::uint32_t session_handle, std::uint64_t object_handle, core::Attribute attribute);
[[nodiscard]] std::expected<void, core::FirmwareError> process_set_attribute_response(
    const marshaling::HsmResponse& response);

// The type number set attribute sends for a kind (SignRecover 0x109, VerifyRecover
// 0x10B, quorum values 0xF000000D); nothing for kinds it refuses.
[[nodiscard]] std::optional<std::uint32_t> set_attribute_type_number(core::AttributeTag tag) noexcept;
// The value bytes set attribute sends (binary, mostly followed by one zero byte), in
// secret storage.
[[nodiscard]] std::expected<TemplateBytes, SetAttributeRequestError> set_attribute_value(
    const core::Attribute& attribute);

}  // namespace velmora::codec
