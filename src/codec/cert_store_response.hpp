#pragma once
// The answer side of the JSON extension protocol: the response envelope, one body per
// operation plus Error and Unknown, and the reader that turns an answer's payload into a
// Response or into one failure text. The reader is lenient where the protocol says so
// (unknown keys skipped, unknown names read as Unknown, "operation" and "result" in
// either order) and strict otherwise (no duplicate or missing fields, nothing after the
// text, at most 127 nested levels).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/cert_store_records.hpp"
#include "codec/client_data_commands.hpp"

namespace velmora::codec::cert_store {

// Numbered in this order; a name the reader does not know is Unknown.
enum class ErrorResponseKind : std::uint8_t {
    InternalFailure,
    InvalidAction,
    InvalidParameterValue,
    InvalidVersion,
    DuplicateAttribute,     // with the attribute types concerned
    InvalidAttributeValue,  // with the attribute types concerned
    MalformedInput,
    MissingVersion,
    MissingParameter,
    ObjectNotFound,
    ThroughputLimitExceeded,
    MaxObjectsReached,
    Unknown,
};

struct ErrorResponse {
    ErrorResponseKind kind = ErrorResponseKind::Unknown;
    std::vector<AttributeType> attributes;  // DuplicateAttribute and InvalidAttributeValue only
    friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};
struct CreateObjectResponse {
    std::uint64_t object_id = 0;
    friend bool operator==(const CreateObjectResponse&, const CreateObjectResponse&) = default;
};
struct DestroyObjectResponse {
    friend bool operator==(const DestroyObjectResponse&, const DestroyObjectResponse&) = default;
};
struct FindObjectsResponse {
    std::vector<std::uint64_t> object_handles;
    std::optional<std::string> next_token;
    friend bool operator==(const FindObjectsResponse&, const FindObjectsResponse&) = default;
};
// "Some": a type with its value; "None": a type without one.
using MaybeAttribute = std::variant<Attribute, AttributeType>;
struct GetAttributeValuesResponse {
    std::vector<MaybeAttribute> attributes;
    friend bool operator==(const GetAttributeValuesResponse&, const GetAttributeValuesResponse&) = default;
};
struct GetAllAttributeValuesResponse {
    std::vector<MaybeAttribute> attributes;
    friend bool operator==(const GetAllAttributeValuesResponse&, const GetAllAttributeValuesResponse&) = default;
};
struct SetAttributeValuesResponse {
    friend bool operator==(const SetAttributeValuesResponse&, const SetAttributeValuesResponse&) = default;
};
struct GetClientDataResponse {
    std::vector<Feature> allowed_features;
    friend bool operator==(const GetClientDataResponse&, const GetClientDataResponse&) = default;
};
enum class GetClientDataResponseError : std::uint8_t { ConfigFileNotFound };
using GetClientDataOutcome = std::expected<GetClientDataResponse, GetClientDataResponseError>;
struct UnknownResponse {
    friend bool operator==(const UnknownResponse&, const UnknownResponse&) = default;
};

using ResponseBody = std::variant<ErrorResponse, CreateObjectResponse, DestroyObjectResponse, FindObjectsResponse,
                                  GetAttributeValuesResponse, GetAllAttributeValuesResponse, SetAttributeValuesResponse,
                                  GetClientDataOutcome, UnknownResponse>;

struct Response {
    std::string request_id;
    ResponseBody body;
};

// The answer, or the reader's failure text. Logs nothing.
[[nodiscard]] std::expected<Response, std::string> parse_response(std::span<const std::uint8_t> payload);

}  // namespace velmora::codec::cert_store
