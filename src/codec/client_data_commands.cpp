/*
 * Builds the client data query and turns the JSON answer into a list of features. An answer is
 * parsed into a tree once, then read from the outside in: response, body, result, record, feature
 * list, where the first error ends the reading and travels back up as a message. Structs and the
 * body are accepted both as objects and as arrays in field order. The body reader must know the
 * operation before it can decode the result, so it can hold a result that comes first. The public
 * functions then map the outcome to features or to a catalog error.
 */
#include "codec/client_data_commands.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codec/cert_store_records.hpp"
#include "codec/json_tree.hpp"
#include "platform/log.hpp"
#include "utils/utf16.hpp"

namespace velmora::codec {

using platform::LogLevel;

namespace {

namespace cd_json = json_tree;

namespace client_data_error {
using Kind = GetClientDataErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(RequestFailed, "Failed to create get client data request", No, No),
    VELMORA_ROW(ResponseFailed, "Failed to process get client data response", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace client_data_error

// The position in this array is the numeric value of the Feature, so "AllowMldsa" at index 10 must
// stay the eleventh enumerator. With too few names the array would still compile and end in empty
// views, so a new feature needs its name here, its enumerator and a higher kFeatureCount.
// "Unknown" must stay last, because both lookups below rely on that.
constexpr std::array<std::string_view, kFeatureCount> kFeatureNames = {
    "MtlsConfiguration", "CertificateOperations", "EcdsaCheckCurveId",      "EcdsaVerify",
    "Ed25519ph",         "Ed25519",               "InsertMaskedUserObject", "EcdhWithKdf",
    "AllowEcdsaWithWeakHash", "EcdhWithDigestKdf", "AllowMldsa",           "CryptoAuditLoggingConfiguration",
    "Unknown",
};

// ---------------------------------------------------------------- reading rules
using ClientDataRead = std::expected<ClientDataAnswer, std::string>;

// Order and repeats are kept, and a name without a match becomes Unknown instead of an error:
// ["Ed25519","Foo"] gives Ed25519, Unknown. An item that can't be read as a name fails the whole
// list.
std::expected<std::vector<Feature>, std::string> read_feature_list(const cd_json::Node& n) {
    if (n.kind != cd_json::NodeKind::Array) return cd_json::invalid_type(n, "a sequence");
    std::vector<Feature> out;
    out.reserve(n.items.size());
    for (const auto& item : n.items) {
        auto name = cd_json::read_unit_name(item, "enum Feature");
        if (!name) return std::unexpected(std::move(name.error()));
        out.push_back(feature_from_name(*name));
    }
    return out;
}

constexpr std::string_view kClientDataRecord = "struct GetClientDataResponse with 1 element";

// Takes the record as {"allowed_features":[...]} or as the one-element array [[...]].
std::expected<std::vector<Feature>, std::string> read_client_data_record(const cd_json::Node& n) {
    if (n.kind == cd_json::NodeKind::Array) {
        if (n.items.empty()) return cd_json::invalid_length(n, 0, kClientDataRecord);
        auto features = read_feature_list(n.items.front());
        if (!features) return features;
        // Checked after the first element is read, so an error inside the list is reported before
        // the surplus element.
        if (n.items.size() > 1) return cd_json::trailing(n.items[1]);
        return features;
    }
    if (n.kind != cd_json::NodeKind::Object) return cd_json::invalid_type(n, "struct GetClientDataResponse");
    std::optional<std::vector<Feature>> features;
    for (const auto& [key, value] : n.members) {
        if (key != "allowed_features") continue;
        // Tested before the value is read, so a second key is reported as a duplicate even if its
        // value is malformed.
        if (features) return cd_json::duplicate(value, key);
        auto read = read_feature_list(value);
        if (!read) return std::unexpected(std::move(read.error()));
        features = std::move(*read);
    }
    if (!features) return cd_json::missing(n, "allowed_features");
    return std::move(*features);
}

// The outcome of GetClientData: {"Ok": <record>} or {"Err": "ConfigFileNotFound"}.
ClientDataRead read_client_data_result(const cd_json::Node& n) {
    if (n.kind == cd_json::NodeKind::String) {
        // A bare string carries no payload, and both variants need one, so a known name gets a
        // different message from an unknown one.
        if (n.text == "Ok" || n.text == "Err") return cd_json::failure(n, "invalid type: unit variant, expected newtype variant");
        return cd_json::failure(n, fmt::format("unknown variant `{}`, expected `Ok` or `Err`", n.text));
    }
    auto named = cd_json::read_name(n, "enum Result");
    if (!named) return std::unexpected(std::move(named.error()));
    if (named->name == "Ok") {
        auto features = read_client_data_record(*named->payload);
        if (!features) return std::unexpected(std::move(features.error()));
        return ClientDataAllowed{std::move(*features)};
    }
    if (named->name == "Err") {
        auto kind = cd_json::read_unit_name(*named->payload, "enum GetClientDataResponseError");
        if (!kind) return std::unexpected(std::move(kind.error()));
        // Stricter than the feature names: an error name other than this one makes the answer
        // unreadable.
        if (*kind != "ConfigFileNotFound") {
            return cd_json::failure(*named->payload, fmt::format("unknown variant `{}`, expected `ConfigFileNotFound`", *kind));
        }
        // The refusal was read correctly, so it is returned as a value and not as an error.
        return ClientDataConfigMissing{};
    }
    return cd_json::failure(n, fmt::format("unknown variant `{}`, expected `Ok` or `Err`", named->name));
}

// Other and Unknown both end as OtherOperationAnswer, but they differ in read_body: an object body
// with an Unknown operation may lack its result, one with an Other operation may not.
enum class Operation : std::uint8_t { GetClientData, Other, Unknown };

// Never fails: a name outside both groups is Unknown, and read_body decides what that means.
Operation operation_named(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kOthers = {
        "Error", "CreateObject", "DestroyObject", "FindObjects", "GetAttributeValues", "GetAllAttributeValues",
        "SetAttributeValues"};
    if (name == "GetClientData") return Operation::GetClientData;
    if (std::find(kOthers.begin(), kOthers.end(), name) != kOthers.end()) return Operation::Other;
    return Operation::Unknown;
}

// Only the client data's own result is decoded; any other operation is an answer to
// something else whatever its result holds.
ClientDataRead read_result(Operation op, const cd_json::Node& result) {
    if (op == Operation::GetClientData) return read_client_data_result(result);
    return OtherOperationAnswer{};
}

// The body sits at level 2 of the text, so a result held back before its operation
// takes levels from 3 on.
constexpr std::size_t kBodyLevel = 2;

ClientDataRead read_body(const cd_json::Node& n) {
    constexpr std::string_view kBody = "adjacently tagged enum ResponseBody";
    if (n.kind == cd_json::NodeKind::Array) {
        if (n.items.empty()) return cd_json::invalid_length(n, 0, kBody);
        if (n.items.front().kind != cd_json::NodeKind::String) return cd_json::invalid_type(n.items.front(), "variant identifier");
        const Operation op = operation_named(n.items.front().text);
        // The array form needs both elements whatever the operation is, so ["Foo"] fails here
        // although {"operation":"Foo"} is accepted below.
        if (n.items.size() < 2) return cd_json::invalid_length(n, 1, kBody);
        auto read = read_result(op, n.items[1]);
        if (read && n.items.size() > 2) return cd_json::trailing(n.items[2]);
        return read;
    }
    if (n.kind != cd_json::NodeKind::Object) return cd_json::invalid_type(n, kBody);

    // These three carry the state across members in either order. With "operation" first, op is
    // set and the result is decoded on sight into outcome. With "result" first, held points at it
    // until the operation arrives and outcome is filled from there.
    std::optional<Operation> op;
    const cd_json::Node* held = nullptr;
    std::optional<ClientDataRead> outcome;
    for (const auto& [key, value] : n.members) {
        if (key == "operation") {
            if (op) return cd_json::duplicate(value, key);
            auto name = cd_json::read_unit_name(value, "variant identifier");
            if (!name) return std::unexpected(std::move(name.error()));
            op = operation_named(*name);
            if (held != nullptr) {
                outcome = read_result(*op, *held);
                if (!*outcome) return std::move(*outcome);
            }
        } else if (key == "result") {
            // Two tests are needed because an earlier result is either already decoded or still
            // held back.
            if (outcome || held != nullptr) return cd_json::duplicate(value, key);
            if (op) {
                outcome = read_result(*op, value);
                if (!*outcome) return std::move(*outcome);
            } else {
                // Held back until the operation is known: read whole, and counted.
                if (kBodyLevel + cd_json::nesting(value) > cd_json::kMaxDepth) {
                    return cd_json::too_deep(value, cd_json::kMaxDepth - kBodyLevel);
                }
                // Points into the tree, which the caller keeps alive for the whole call, so
                // nothing is copied.
                held = &value;
            }
        }
    }
    if (!op) return cd_json::missing(n, "operation");
    // Past this line no result was present, since a held one is decoded as soon as the operation
    // is known. So {"operation":"GetClientData"} ends as a missing "result".
    if (outcome) return std::move(*outcome);
    if (*op == Operation::Unknown) return OtherOperationAnswer{};
    return cd_json::missing(n, "result");
}

// Also gives the answer's request id.
ClientDataRead read_response(const cd_json::Node& n, std::string& request_id) {
    // Stores the id as soon as it is seen, so it may be set even when the body then fails. Callers
    // may use it only after a successful read.
    const auto request_id_ok = [&request_id](const cd_json::Node& v) -> std::expected<void, std::string> {
        if (v.kind != cd_json::NodeKind::String) return cd_json::invalid_type(v, "a string");
        request_id = v.text;
        return {};
    };
    if (n.kind == cd_json::NodeKind::Array) {
        constexpr std::string_view kResponse = "struct Response with 2 elements";
        if (n.items.empty()) return cd_json::invalid_length(n, 0, kResponse);
        if (auto ok = request_id_ok(n.items.front()); !ok) return std::unexpected(std::move(ok.error()));
        if (n.items.size() < 2) return cd_json::invalid_length(n, 1, kResponse);
        auto body = read_body(n.items[1]);
        if (body && n.items.size() > 2) return cd_json::trailing(n.items[2]);
        return body;
    }
    if (n.kind != cd_json::NodeKind::Object) return cd_json::invalid_type(n, "struct Response");
    // A flag of its own is needed because an empty string is an accepted id and can't stand for a
    // missing one.
    bool request_id_seen = false;
    std::optional<ClientDataRead> body;
    for (const auto& [key, value] : n.members) {
        if (key == "request_id") {
            if (request_id_seen) return cd_json::duplicate(value, key);
            request_id_seen = true;
            if (auto ok = request_id_ok(value); !ok) return std::unexpected(std::move(ok.error()));
        } else if (key == "body") {
            if (body) return cd_json::duplicate(value, key);
            body = read_body(value);
            // Leaves at once, so a bad body is reported even if "request_id" has not been seen
            // yet.
            if (!*body) return std::move(*body);
        }
    }
    if (!request_id_seen) return cd_json::missing(n, "request_id");
    if (!body) return cd_json::missing(n, "body");
    return std::move(*body);
}

}  // namespace

// The rows have static storage, so the returned span stays valid for the whole run.
std::span<const core::Row> GetClientDataError::table() noexcept { return client_data_error::kRows; }

std::string_view name_of(Feature f) noexcept {
    const auto i = static_cast<std::size_t>(f);
    // A value cast from a number past the end, such as 200, gives "Unknown" instead of reading
    // outside the array.
    return i < kFeatureNames.size() ? kFeatureNames[i] : kFeatureNames.back();
}

Feature feature_from_name(std::string_view name) noexcept {
    // "Unknown" itself is not a feature the HSM can name; it reads as Unknown anyway.
    for (std::size_t i = 0; i + 1 < kFeatureNames.size(); ++i) {
        if (kFeatureNames[i] == name) return static_cast<Feature>(i);
    }
    return Feature::Unknown;
}

std::expected<cert_store::ExtensionRequest, GetClientDataError> create_get_client_data_request() {
    auto id = cert_store::new_request_id();
    if (!id) {
        platform::log(LogLevel::err, kClientDataLogTarget, "Unexpected error received for create get client data request");
        return std::unexpected(GetClientDataError(GetClientDataErrorKind::RequestFailed));
    }
    // The id is passed without a move because the next line still needs it: the caller gets it
    // along with the text and hands it back to match the answer.
    auto text = cert_store::serialize_request(cert_store::Request{id, cert_store::GetClientDataParameters{}});
    return cert_store::ExtensionRequest{std::move(text), std::move(*id)};
}

// The id must be present and a string, but it is not compared with anything here;
// process_get_client_data_response does that.
std::expected<ClientDataAnswer, std::string> read_client_data_answer(std::span<const std::uint8_t> payload) {
    auto tree = cd_json::parse_tree(payload);
    if (!tree) return std::unexpected(std::move(tree.error()));
    std::string request_id;
    return read_response(*tree, request_id);
}

std::expected<std::vector<Feature>, GetClientDataError> process_get_client_data_response(
    std::span<const std::uint8_t> payload, std::string_view request_id) {
    const auto failed = std::unexpected(GetClientDataError(GetClientDataErrorKind::ResponseFailed));
    // Parses the payload itself instead of calling read_client_data_answer, because that function
    // drops the id needed below.
    auto tree = cd_json::parse_tree(payload);
    if (!tree) return failed;
    std::string answered_id;
    auto answer = read_response(*tree, answered_id);
    if (!answer) return failed;
    // Features another request was answered with are not this HSM's answer to us.
    if (answered_id != request_id) {
        platform::log(LogLevel::err, kClientDataLogTarget, "Response request id <{}> does not match the request id <{}>",
                      answered_id, request_id);
        return failed;
    }
    // An empty list is a success too. ClientDataConfigMissing matches neither this test nor the
    // next and falls through to the final return.
    if (auto* allowed = std::get_if<ClientDataAllowed>(&*answer)) return std::move(allowed->features);
    if (std::holds_alternative<OtherOperationAnswer>(*answer)) {
        platform::log(LogLevel::err, kClientDataLogTarget,
                      "Unexpected response body received for process get client data response. Value: {}",
                      cd_json::payload_text(payload));
    }
    return failed;
}

}  // namespace velmora::codec
