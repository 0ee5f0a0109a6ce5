/*
 * Turns a JSON payload into a Response or into one failure text. The payload is parsed into a tree
 * of nodes, and small readers walk it from the envelope to the body to the result of the named
 * operation. A reader returns its value or the text of its first failure, and callers pass that
 * text up unchanged, so reading stops at the first problem. Records share one generic reader
 * driven by field callbacks, while the tagged attribute and body have readers of their own for an
 * array form and an object form. The tree has to outlive the walk, because some values are held as
 * pointers into it.
 */
#include "codec/cert_store_response.hpp"

#include <array>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "codec/json_tree.hpp"
#include "utils/base64.hpp"

namespace velmora::codec::cert_store {

namespace {
namespace csr_detail {

using json_tree::Node;
using json_tree::NodeKind;
using Read = std::expected<void, std::string>;
template <class T>
using Out = std::expected<T, std::string>;

// The position of a name is its ErrorResponseKind value, since read_error_kind casts the index:
// "MissingVersion" stands at index 7 and becomes ErrorResponseKind::MissingVersion, which is also
// 7. A name added or moved here has to be added or moved in the enumeration too, with Unknown kept
// after the last of them.
constexpr std::array<std::string_view, 12> kErrorKindNames = {
    "InternalFailure",   "InvalidAction",    "InvalidParameterValue", "InvalidVersion",
    "DuplicateAttribute", "InvalidAttributeValue", "MalformedInput", "MissingVersion",
    "MissingParameter",  "ObjectNotFound",   "ThroughputLimitExceeded", "MaxObjectsReached",
};

// The failure for a bare string that names a variant which must carry a payload, such as "Some" or
// "Ok". Callers test for that form before read_name, because they dereference the payload of such
// a variant afterwards.
std::unexpected<std::string> unit_variant(const Node& n) {
    return json_tree::failure(n, "invalid type: unit variant, expected newtype variant");
}

// A record with fields, from an object (any key order, unknown keys skipped) or from an
// array of its field values in declaration order.
struct FieldReader {
    std::string_view name;
    // Converts the node and stores the result in a variable captured by reference, so a reader is
    // usable only while that variable lives. A failure here ends the whole record.
    std::function<Read(const Node&)> read;
    // Counts for the object form only; the array form needs a value at every position.
    bool may_be_absent = false;
};

// The length_text is quoted when an array is too short. It spells out the number of fields, so it
// has to change together with the field list.
Read read_record(const Node& n, std::string_view record, std::string_view length_text, std::vector<FieldReader> fields) {
    if (n.kind == NodeKind::Array) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Tested inside the loop, so the fields before the gap are read first and a bad one
            // among them is reported instead of the length. For FindObjects, [[1]] reads the
            // handles and then fails with length 1, although next_token may be left out of an
            // object.
            if (i >= n.items.size()) return json_tree::invalid_length(n, n.items.size(), length_text);
            if (auto r = fields[i].read(n.items[i]); !r) return r;
        }
        // Surplus elements are looked at only after every field has been read, and the failure
        // points at the first of them.
        if (n.items.size() > fields.size()) return json_tree::trailing(n.items[fields.size()]);
        return {};
    }
    if (n.kind != NodeKind::Object) return json_tree::invalid_type(n, fmt::format("struct {}", record));
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : n.members) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != key) continue;
            // Has to come before the callback: a second value would otherwise replace the first
            // or, for object_handles, be appended to it.
            if (seen[i]) return json_tree::duplicate(value, key);
            seen[i] = true;
            if (auto r = fields[i].read(value); !r) return r;
        }
    }
    // Keys come in any order, so absence can be judged only after the last member. The first
    // missing field in declaration order is reported. The callback of an absent optional field
    // never runs, which leaves the caller's default in place.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && !fields[i].may_be_absent) return json_tree::missing(n, fields[i].name);
    }
    return {};
}

// A whole number can arrive as either of two node kinds, and both are accepted. Integer 5 gives 5,
// while Integer -1 is reported as an invalid value and not as a wrong type.
Out<std::uint64_t> read_u64(const Node& n) {
    if (n.kind == NodeKind::Unsigned) return n.unsigned_value;
    if (n.kind == NodeKind::Integer) {
        if (n.integer >= 0) return static_cast<std::uint64_t>(n.integer);
        return json_tree::failure(n, fmt::format("invalid value: {}, expected u64", json_tree::found(n)));
    }
    return json_tree::invalid_type(n, "u64");
}

Out<std::int64_t> read_i64(const Node& n) {
    if (n.kind == NodeKind::Integer) return n.integer;
    if (n.kind == NodeKind::Unsigned) {
        // The comparison is made in unsigned arithmetic, where the signed maximum fits without
        // loss: 9223372036854775807 passes and 9223372036854775808 fails. Without it the cast
        // below would turn large numbers negative.
        if (n.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n.unsigned_value);
        }
        return json_tree::failure(n, fmt::format("invalid value: {}, expected i64", json_tree::found(n)));
    }
    return json_tree::invalid_type(n, "i64");
}

Out<std::string> read_string(const Node& n) {
    if (n.kind != NodeKind::String) return json_tree::invalid_type(n, "a string");
    return n.text;
}

Out<std::vector<std::uint8_t>> read_base64(const Node& n) {
    auto text = read_string(n);
    if (!text) return std::unexpected(std::move(text.error()));
    auto bytes = utils::base64_decode(*text);
    if (!bytes) return json_tree::failure(n, "Invalid base64 encoding");
    // The dereferenced value is an lvalue, so without the move the decoded bytes would be copied
    // into the result.
    return std::move(*bytes);
}

// Fails only when the node does not hold a name; an unfamiliar name is still a successful read.
Out<AttributeType> read_type_name(const Node& n) {
    auto name = json_tree::read_unit_name(n, "variant identifier");
    if (!name) return std::unexpected(std::move(name.error()));
    return attribute_type_from_name(*name);
}

Out<std::vector<AttributeType>> read_type_list(const Node& n) {
    if (n.kind != NodeKind::Array) return json_tree::invalid_type(n, "a sequence");
    std::vector<AttributeType> out;
    for (const auto& item : n.items) {
        auto t = read_type_name(item);
        if (!t) return std::unexpected(std::move(t.error()));
        out.push_back(*t);
    }
    return out;
}

// A value enumeration: its first name, or Unknown for any other.
Out<bool> read_first_name(const Node& n, std::string_view first, std::string_view what) {
    auto name = json_tree::read_unit_name(n, what);
    if (!name) return std::unexpected(std::move(name.error()));
    // Any other name gives false, which read_value turns into the Unknown member of the
    // enumeration concerned.
    return *name == first;
}

// The type decides both which JSON kind is expected and which Attribute factory is called. The
// results of date, boolean and bytes are dereferenced without a test, so a case may only route
// types that its factory accepts.
Out<Attribute> read_value(AttributeType type, const Node& v) {
    using T = AttributeType;
    switch (type) {
        case T::CertificateCategory: {
            auto first = read_first_name(v, "Unspecified", "enum CertificateCategory");
            if (!first) return std::unexpected(std::move(first.error()));
            return Attribute::category(*first ? CertificateCategory::Unspecified : CertificateCategory::Unknown);
        }
        case T::CertificateType: {
            auto first = read_first_name(v, "X509PublicKeyCertificate", "enum CertificateType");
            if (!first) return std::unexpected(std::move(first.error()));
            return Attribute::certificate_type(*first ? CertificateType::X509PublicKeyCertificate : CertificateType::Unknown);
        }
        case T::ObjectClass: {
            auto first = read_first_name(v, "Certificate", "enum ObjectClass");
            if (!first) return std::unexpected(std::move(first.error()));
            return Attribute::object_class(*first ? ObjectClass::Certificate : ObjectClass::Unknown);
        }
        case T::Label: {
            auto text = read_string(v);
            if (!text) return std::unexpected(std::move(text.error()));
            return Attribute::label(std::move(*text));
        }
        case T::StartDate:
        case T::EndDate: {
            auto seconds = read_i64(v);
            if (!seconds) return std::unexpected(std::move(seconds.error()));
            return *Attribute::date(type, *seconds);
        }
        case T::Copyable:
        case T::Destroyable:
        case T::Modifiable:
        case T::Private:
        case T::Token:
        case T::Trusted:
            if (v.kind != NodeKind::Boolean) return json_tree::invalid_type(v, "a boolean");
            return *Attribute::boolean(type, v.boolean);
        // The value is not looked at, so one of any shape is accepted for an unknown type.
        case T::Unknown: return Attribute::unknown();
        // Types without a case of their own carry bytes written as base64 text. A type added to
        // AttributeType ends up here until it gets its own case.
        default: break;
    }
    auto bytes = read_base64(v);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return *Attribute::bytes(type, std::move(*bytes));
}

constexpr std::string_view kAttributeEnum = "adjacently tagged enum Attribute";

Out<Attribute> read_attribute(const Node& n) {
    // The array form is exactly the type name and then the value, as in ["Label", "abc"]. An
    // unfamiliar type name still needs its second element here, unlike in the object form.
    if (n.kind == NodeKind::Array) {
        if (n.items.empty()) return json_tree::invalid_length(n, 0, kAttributeEnum);
        if (n.items.front().kind != NodeKind::String) return json_tree::invalid_type(n.items.front(), "variant identifier");
        if (n.items.size() < 2) return json_tree::invalid_length(n, 1, kAttributeEnum);
        if (n.items.size() > 2) return json_tree::trailing(n.items[2]);
        return read_value(attribute_type_from_name(n.items.front().text), n.items[1]);
    }
    if (n.kind != NodeKind::Object) return json_tree::invalid_type(n, kAttributeEnum);
    std::optional<AttributeType> type;
    // The value may come before the type that tells how to read it, so only its address is kept
    // until the loop is over.
    const Node* value = nullptr;
    for (const auto& [key, v] : n.members) {
        if (key == "type") {
            if (type) return json_tree::duplicate(v, key);
            auto t = read_type_name(v);
            if (!t) return std::unexpected(std::move(t.error()));
            type = *t;
        } else if (key == "value") {
            if (value != nullptr) return json_tree::duplicate(v, key);
            value = &v;
        }
    }
    if (!type) return json_tree::missing(n, "type");
    // Has to stand before the test for a missing value: {"type": "Foo"} then reads as an unknown
    // attribute and not as a failure.
    if (*type == AttributeType::Unknown) return Attribute::unknown();
    if (value == nullptr) return json_tree::missing(n, "value");
    return read_value(*type, *value);
}

Out<MaybeAttribute> read_maybe_attribute(const Node& n) {
    if (n.kind == NodeKind::String && (n.text == "Some" || n.text == "None")) return unit_variant(n);
    auto named = json_tree::read_name(n, "enum MaybeAttribute");
    if (!named) return std::unexpected(std::move(named.error()));
    if (named->name == "Some") {
        auto a = read_attribute(*named->payload);
        if (!a) return std::unexpected(std::move(a.error()));
        return MaybeAttribute(std::move(*a));
    }
    if (named->name == "None") {
        auto t = read_type_name(*named->payload);
        if (!t) return std::unexpected(std::move(t.error()));
        return MaybeAttribute(*t);
    }
    // MaybeAttribute has no Unknown alternative to fall back on, so an unfamiliar name fails here,
    // unlike an unfamiliar attribute type.
    return json_tree::failure(n, fmt::format("unknown variant `{}`, expected `Some` or `None`", named->name));
}

Out<std::vector<MaybeAttribute>> read_maybe_list(const Node& n) {
    if (n.kind != NodeKind::Array) return json_tree::invalid_type(n, "a sequence");
    std::vector<MaybeAttribute> out;
    for (const auto& item : n.items) {
        auto m = read_maybe_attribute(item);
        if (!m) return std::unexpected(std::move(m.error()));
        out.push_back(std::move(*m));
    }
    return out;
}

// The list is written only for the two kinds that carry one; for the others it keeps what the
// caller put in, which is an empty list in read_result.
Out<ErrorResponseKind> read_error_kind(const Node& n, std::vector<AttributeType>& attributes) {
    if (n.kind == NodeKind::String && (n.text == "DuplicateAttribute" || n.text == "InvalidAttributeValue")) {
        return unit_variant(n);
    }
    auto named = json_tree::read_name(n, "enum ErrorResponseKind");
    if (!named) return std::unexpected(std::move(named.error()));
    // A name that matches no table entry leaves this value standing.
    ErrorResponseKind kind = ErrorResponseKind::Unknown;
    for (std::size_t i = 0; i < kErrorKindNames.size(); ++i) {
        if (kErrorKindNames[i] == named->name) kind = static_cast<ErrorResponseKind>(i);
    }
    const bool with_list = kind == ErrorResponseKind::DuplicateAttribute || kind == ErrorResponseKind::InvalidAttributeValue;
    if (with_list) {
        // The payload can be dereferenced because the bare string form of these two kinds was
        // turned away at the top.
        auto list = read_type_list(*named->payload);
        if (!list) return std::unexpected(std::move(list.error()));
        attributes = std::move(*list);
    } else if (kind != ErrorResponseKind::Unknown && named->payload != nullptr && named->payload->kind != NodeKind::Null) {
        // Kinds without data come as a bare string or with a null payload, as in
        // {"ObjectNotFound": null}. An unknown kind may carry any payload.
        return json_tree::invalid_type(*named->payload, "unit");
    }
    return kind;
}

Out<std::vector<Feature>> read_features(const Node& n) {
    if (n.kind != NodeKind::Array) return json_tree::invalid_type(n, "a sequence");
    std::vector<Feature> out;
    for (const auto& item : n.items) {
        auto name = json_tree::read_unit_name(item, "enum Feature");
        if (!name) return std::unexpected(std::move(name.error()));
        out.push_back(feature_from_name(*name));
    }
    return out;
}

// Two layers of expected: the outer one fails when the JSON cannot be read, the inner one holds
// the answer itself, which may be a reported error.
Out<GetClientDataOutcome> read_client_data(const Node& n) {
    if (n.kind == NodeKind::String && (n.text == "Ok" || n.text == "Err")) return unit_variant(n);
    auto named = json_tree::read_name(n, "enum Result");
    if (!named) return std::unexpected(std::move(named.error()));
    if (named->name == "Ok") {
        GetClientDataResponse record;
        auto r = read_record(*named->payload, "GetClientDataResponse", "struct GetClientDataResponse with 1 element",
                             {{"allowed_features", [&](const Node& v) -> Read {
                                   auto f = read_features(v);
                                   if (!f) return std::unexpected(std::move(f.error()));
                                   record.allowed_features = std::move(*f);
                                   return {};
                               }}});
        if (!r) return std::unexpected(std::move(r.error()));
        return GetClientDataOutcome(std::move(record));
    }
    if (named->name == "Err") {
        auto kind = json_tree::read_unit_name(*named->payload, "enum GetClientDataResponseError");
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind != "ConfigFileNotFound") {
            return json_tree::failure(*named->payload,
                                      fmt::format("unknown variant `{}`, expected `ConfigFileNotFound`", *kind));
        }
        // Naming the outcome type puts the error into the inner layer, so {"Err":
        // "ConfigFileNotFound"} is a successful parse.
        return GetClientDataOutcome(std::unexpected(GetClientDataResponseError::ConfigFileNotFound));
    }
    return json_tree::failure(n, fmt::format("unknown variant `{}`, expected `Ok` or `Err`", named->name));
}

// Only null stands for a record without fields; an empty object {} is a wrong type.
Read read_unit(const Node& n, std::string_view record) {
    if (n.kind != NodeKind::Null) return json_tree::invalid_type(n, fmt::format("unit struct {}", record));
    return {};
}

// Joins the outcome of read_record with the record its callbacks filled. On failure the record,
// which may be half filled, is dropped and only the text goes on.
template <class R>
Out<ResponseBody> record_body(Read r, R record) {
    if (!r) return std::unexpected(std::move(r.error()));
    return ResponseBody(std::move(record));
}

// The alternative named `op`, from its result.
Out<ResponseBody> read_result(std::string_view op, const Node& n) {
    if (op == "Error") {
        // The callback writes into this local by reference, so read_record has to finish before
        // the record is moved into the body. The other branches with fields follow the same order.
        ErrorResponse e;
        auto r = read_record(n, "ErrorResponse", "struct ErrorResponse with 1 element",
                             {{"kind", [&](const Node& v) -> Read {
                                   auto k = read_error_kind(v, e.attributes);
                                   if (!k) return std::unexpected(std::move(k.error()));
                                   e.kind = *k;
                                   return {};
                               }}});
        return record_body(std::move(r), std::move(e));
    }
    if (op == "CreateObject") {
        CreateObjectResponse c;
        auto r = read_record(n, "CreateObjectResponse", "struct CreateObjectResponse with 1 element",
                             {{"object_id", [&](const Node& v) -> Read {
                                   auto id = read_u64(v);
                                   if (!id) return std::unexpected(std::move(id.error()));
                                   c.object_id = *id;
                                   return {};
                               }}});
        return record_body(std::move(r), c);
    }
    if (op == "DestroyObject") return record_body(read_unit(n, "DestroyObjectResponse"), DestroyObjectResponse{});
    if (op == "SetAttributeValues") {
        return record_body(read_unit(n, "SetAttributeValuesResponse"), SetAttributeValuesResponse{});
    }
    if (op == "FindObjects") {
        FindObjectsResponse f;
        auto handles = [&](const Node& v) -> Read {
            if (v.kind != NodeKind::Array) return json_tree::invalid_type(v, "a sequence");
            for (const auto& item : v.items) {
                auto id = read_u64(item);
                if (!id) return std::unexpected(std::move(id.error()));
                f.object_handles.push_back(*id);
            }
            return {};
        };
        auto token = [&](const Node& v) -> Read {
            // Null means no token, the same as a missing key. The array form has to spell it out,
            // as in [[1, 2], null].
            if (v.kind == NodeKind::Null) return {};
            auto t = read_string(v);
            if (!t) return std::unexpected(std::move(t.error()));
            f.next_token = std::move(*t);
            return {};
        };
        auto r = read_record(n, "FindObjectsResponse", "struct FindObjectsResponse with 2 elements",
                             {{"object_handles", handles}, {"next_token", token, true}});
        return record_body(std::move(r), std::move(f));
    }
    // Both operations have the same shape and differ only in the record name used in failures and
    // in the alternative that receives the list.
    if (op == "GetAttributeValues" || op == "GetAllAttributeValues") {
        std::vector<MaybeAttribute> attributes;
        const bool all = op == "GetAllAttributeValues";
        const std::string record = all ? "GetAllAttributeValuesResponse" : "GetAttributeValuesResponse";
        auto r = read_record(n, record, fmt::format("struct {} with 1 element", record),
                             {{"attributes", [&](const Node& v) -> Read {
                                   auto list = read_maybe_list(v);
                                   if (!list) return std::unexpected(std::move(list.error()));
                                   attributes = std::move(*list);
                                   return {};
                               }}});
        if (all) return record_body(std::move(r), GetAllAttributeValuesResponse{std::move(attributes)});
        return record_body(std::move(r), GetAttributeValuesResponse{std::move(attributes)});
    }
    if (op == "GetClientData") {
        auto outcome = read_client_data(n);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        return ResponseBody(std::move(*outcome));
    }
    // Reached for an operation with no branch above; its result is ignored whatever it holds.
    return ResponseBody(UnknownResponse{});
}

// Has to list the names that read_result handles. If one were left out, read_body would take a
// missing result for that operation as UnknownResponse instead of a failure.
bool is_known_operation(std::string_view op) {
    static constexpr std::array<std::string_view, 8> kKnown = {
        "Error", "CreateObject", "DestroyObject", "FindObjects", "GetAttributeValues", "GetAllAttributeValues",
        "SetAttributeValues", "GetClientData"};
    for (const auto k : kKnown) {
        if (k == op) return true;
    }
    return false;
}

// The body sits at level 2, so a result held back before its operation takes levels
// from 3 on.
constexpr std::size_t kBodyLevel = 2;
constexpr std::string_view kBodyEnum = "adjacently tagged enum ResponseBody";

Out<ResponseBody> read_body(const Node& n) {
    if (n.kind == NodeKind::Array) {
        if (n.items.empty()) return json_tree::invalid_length(n, 0, kBodyEnum);
        if (n.items.front().kind != NodeKind::String) return json_tree::invalid_type(n.items.front(), "variant identifier");
        if (n.items.size() < 2) return json_tree::invalid_length(n, 1, kBodyEnum);
        auto body = read_result(n.items.front().text, n.items[1]);
        // A failure inside the result takes precedence over surplus elements.
        if (body && n.items.size() > 2) return json_tree::trailing(n.items[2]);
        return body;
    }
    if (n.kind != NodeKind::Object) return json_tree::invalid_type(n, kBodyEnum);
    std::optional<std::string> op;
    const Node* held = nullptr;
    // Empty until the result has been read. A failed read returns at once, so after the loop a set
    // outcome holds a body.
    std::optional<Out<ResponseBody>> outcome;
    for (const auto& [key, value] : n.members) {
        if (key == "operation") {
            if (op) return json_tree::duplicate(value, key);
            auto name = json_tree::read_unit_name(value, "variant identifier");
            if (!name) return std::unexpected(std::move(name.error()));
            op = std::move(*name);
            if (held != nullptr) {
                outcome = read_result(*op, *held);
                if (!*outcome) return std::move(*outcome);
            }
        } else if (key == "result") {
            // An earlier result is either still held or already read, so both states mean a
            // duplicate.
            if (outcome || held != nullptr) return json_tree::duplicate(value, key);
            if (op) {
                outcome = read_result(*op, value);
                if (!*outcome) return std::move(*outcome);
            } else {
                // With the limit of 127 levels given in the header, a held result may nest 125
                // deep: 2 + 125 passes, 2 + 126 fails. A result that follows its operation skips
                // this test and is read directly.
                if (kBodyLevel + json_tree::nesting(value) > json_tree::kMaxDepth) {
                    return json_tree::too_deep(value, json_tree::kMaxDepth - kBodyLevel);
                }
                held = &value;
            }
        }
    }
    if (!op) return json_tree::missing(n, "operation");
    if (outcome) return std::move(*outcome);
    // Without a result, {"operation": "Foo"} is still a valid unknown answer.
    if (!is_known_operation(*op)) return ResponseBody(UnknownResponse{});
    // Operations without data need the key as well, written as "result": null.
    return json_tree::missing(n, "result");
}

Out<Response> read_response(const Node& n) {
    // The body starts out as its first alternative, an ErrorResponse. Callers never see that
    // placeholder, because both fields are required below.
    Response response;
    auto r = read_record(n, "Response", "struct Response with 2 elements",
                         {{"request_id",
                           [&](const Node& v) -> Read {
                               auto id = read_string(v);
                               if (!id) return std::unexpected(std::move(id.error()));
                               response.request_id = std::move(*id);
                               return {};
                           }},
                          {"body", [&](const Node& v) -> Read {
                               auto body = read_body(v);
                               if (!body) return std::unexpected(std::move(body.error()));
                               response.body = std::move(*body);
                               return {};
                           }}});
    if (!r) return std::unexpected(std::move(r.error()));
    return response;
}

}  // namespace csr_detail
}  // namespace

std::expected<Response, std::string> parse_response(std::span<const std::uint8_t> payload) {
    auto tree = json_tree::parse_tree(payload);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // The tree is a local that lives until the readers are done, which keeps the node pointers
    // held in read_body and read_attribute valid.
    return csr_detail::read_response(*tree);
}

}  // namespace velmora::codec::cert_store
