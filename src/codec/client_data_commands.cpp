#include "codec/client_data_commands.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "platform/log.hpp"
#include "utils/utf16.hpp"

namespace velmora::codec {

using platform::LogLevel;

namespace {

namespace client_data_error {
using Kind = GetClientDataErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(RequestFailed, "Failed to create get client data request", No, No),
    VELMORA_ROW(ResponseFailed, "Failed to process get client data response", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace client_data_error

constexpr std::array<std::string_view, kFeatureCount> kFeatureNames = {
    "MtlsConfiguration", "CertificateOperations", "EcdsaCheckCurveId",      "EcdsaVerify",
    "Ed25519ph",         "Ed25519",               "InsertMaskedUserObject", "EcdhWithKdf",
    "AllowEcdsaWithWeakHash", "EcdhWithDigestKdf", "AllowMldsa",           "CryptoAuditLoggingConfiguration",
    "Unknown",
};

// ---------------------------------------------------------------- JSON tree
// The reader keeps what the text says, keys in order and repeated keys included, so the
// rules on duplicates and key order can be applied; the JSON library's own document
// would fold both away.
struct Node {
    enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object, TooDeep };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_value = 0;
    double floating = 0;
    std::string text;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
};
using NodeKind = Node::Kind;

// Nesting the reader may take on (the outermost value is level 1). Deeper containers are
// kept as TooDeep only, so no walk over the tree recurses further than this.
constexpr std::size_t kMaxDepth = 127;

class TreeBuilder {
public:
    using json = nlohmann::json;

    bool null() { return put(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = NodeKind::Boolean;
        n.boolean = v;
        return put(std::move(n));
    }
    bool number_integer(json::number_integer_t v) {
        Node n;
        n.kind = NodeKind::Integer;
        n.integer = v;
        return put(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n;
        n.kind = NodeKind::Unsigned;
        n.unsigned_value = v;
        return put(std::move(n));
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        Node n;
        n.kind = NodeKind::Float;
        n.floating = v;
        return put(std::move(n));
    }
    bool string(json::string_t& v) {
        Node n;
        n.kind = NodeKind::String;
        n.text = std::move(v);
        return put(std::move(n));
    }
    bool binary(json::binary_t&) { return put(Node{}); }  // not produced by the text reader
    bool start_object(std::size_t) { return open(NodeKind::Object); }
    bool key(json::string_t& k) {
        if (skipping_ == 0) key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(NodeKind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    [[nodiscard]] Node take_root() { return std::move(root_); }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

private:
    // Stores `n` in the open container (or as the whole text); the stored node.
    Node* place(Node n) {
        if (stack_.empty()) {
            root_ = std::move(n);
            return &root_;
        }
        Node& parent = *stack_.back();
        if (parent.kind == NodeKind::Array) {
            parent.items.push_back(std::move(n));
            return &parent.items.back();
        }
        parent.members.emplace_back(std::move(key_), std::move(n));
        return &parent.members.back().second;
    }
    bool put(Node n) {
        if (skipping_ == 0) place(std::move(n));
        return true;
    }
    // Only the open containers are held by pointer, and a container only grows while it
    // is the innermost one, so the pointers stay valid.
    bool open(NodeKind kind) {
        if (skipping_ > 0) {
            ++skipping_;
        } else if (stack_.size() >= kMaxDepth) {
            Node deep;
            deep.kind = NodeKind::TooDeep;
            place(std::move(deep));
            skipping_ = 1;
        } else {
            Node n;
            n.kind = kind;
            stack_.push_back(place(std::move(n)));
        }
        return true;
    }
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    Node root_;
    std::vector<Node*> stack_;
    std::string key_;
    std::size_t skipping_ = 0;
    std::string error_;
};

// ---------------------------------------------------------------- reading rules
using ClientDataRead = std::expected<ClientDataAnswer, std::string>;

std::string found(const Node& n) {
    switch (n.kind) {
        case NodeKind::Null: return "unit value";
        case NodeKind::Boolean: return fmt::format("boolean `{}`", n.boolean);
        case NodeKind::Integer: return fmt::format("integer `{}`", n.integer);
        case NodeKind::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
        case NodeKind::Float: return fmt::format("floating point `{}`", n.floating);
        case NodeKind::String: return fmt::format("string \"{}\"", n.text);
        case NodeKind::Array: return "sequence";
        case NodeKind::Object: return "map";
        case NodeKind::TooDeep: return "sequence";
    }
    return "value";
}
std::unexpected<std::string> invalid_type(const Node& n, std::string_view expected) {
    if (n.kind == NodeKind::TooDeep) return std::unexpected(std::string("recursion limit exceeded"));
    return std::unexpected(fmt::format("invalid type: {}, expected {}", found(n), expected));
}
std::unexpected<std::string> missing(std::string_view field) {
    return std::unexpected(fmt::format("missing field `{}`", field));
}
std::unexpected<std::string> duplicate(std::string_view field) {
    return std::unexpected(fmt::format("duplicate field `{}`", field));
}
std::unexpected<std::string> invalid_length(std::size_t n, std::string_view expected) {
    return std::unexpected(fmt::format("invalid length {}, expected {}", n, expected));
}
std::unexpected<std::string> trailing() { return std::unexpected(std::string("trailing characters")); }

// Levels of containers in `n` (a scalar has none).
std::size_t nesting(const Node& n) {
    switch (n.kind) {
        case NodeKind::TooDeep: return kMaxDepth + 1;
        case NodeKind::Array: {
            std::size_t deepest = 0;
            for (const auto& i : n.items) deepest = std::max(deepest, nesting(i));
            return deepest + 1;
        }
        case NodeKind::Object: {
            std::size_t deepest = 0;
            for (const auto& [k, v] : n.members) deepest = std::max(deepest, nesting(v));
            return deepest + 1;
        }
        default: return 0;
    }
}

// A name given as a string, or as an object whose single key is the name and whose value
// is null. `payload` receives the value of the object form when the caller accepts one.
struct NamedValue {
    std::string name;
    const Node* payload = nullptr;  // object form only
};
std::expected<NamedValue, std::string> read_name(const Node& n, std::string_view expected) {
    if (n.kind == NodeKind::String) return NamedValue{n.text, nullptr};
    if (n.kind != NodeKind::Object) return invalid_type(n, expected);
    if (n.members.size() != 1) return invalid_length(n.members.size(), "map with a single key");
    return NamedValue{n.members.front().first, &n.members.front().second};
}
// A value without payload: the object form must hold null.
std::expected<std::string, std::string> read_unit_name(const Node& n, std::string_view expected) {
    auto named = read_name(n, expected);
    if (!named) return std::unexpected(std::move(named.error()));
    if (named->payload != nullptr && named->payload->kind != NodeKind::Null) return invalid_type(*named->payload, "unit");
    return std::move(named->name);
}

std::expected<std::vector<Feature>, std::string> read_feature_list(const Node& n) {
    if (n.kind != NodeKind::Array) return invalid_type(n, "a sequence");
    std::vector<Feature> out;
    out.reserve(n.items.size());
    for (const auto& item : n.items) {
        auto name = read_unit_name(item, "enum Feature");
        if (!name) return std::unexpected(std::move(name.error()));
        out.push_back(feature_from_name(*name));
    }
    return out;
}

constexpr std::string_view kClientDataRecord = "struct GetClientDataResponse with 1 element";

std::expected<std::vector<Feature>, std::string> read_client_data_record(const Node& n) {
    if (n.kind == NodeKind::Array) {
        if (n.items.empty()) return invalid_length(0, kClientDataRecord);
        auto features = read_feature_list(n.items.front());
        if (!features) return features;
        if (n.items.size() > 1) return trailing();
        return features;
    }
    if (n.kind != NodeKind::Object) return invalid_type(n, "struct GetClientDataResponse");
    std::optional<std::vector<Feature>> features;
    for (const auto& [key, value] : n.members) {
        if (key != "allowed_features") continue;
        if (features) return duplicate(key);
        auto read = read_feature_list(value);
        if (!read) return std::unexpected(std::move(read.error()));
        features = std::move(*read);
    }
    if (!features) return missing("allowed_features");
    return std::move(*features);
}

// The outcome of GetClientData: {"Ok": <record>} or {"Err": "ConfigFileNotFound"}.
ClientDataRead read_client_data_result(const Node& n) {
    if (n.kind == NodeKind::String) {
        if (n.text == "Ok" || n.text == "Err") return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
        return std::unexpected(fmt::format("unknown variant `{}`, expected `Ok` or `Err`", n.text));
    }
    auto named = read_name(n, "enum Result");
    if (!named) return std::unexpected(std::move(named.error()));
    if (named->name == "Ok") {
        auto features = read_client_data_record(*named->payload);
        if (!features) return std::unexpected(std::move(features.error()));
        return ClientDataAllowed{std::move(*features)};
    }
    if (named->name == "Err") {
        auto kind = read_unit_name(*named->payload, "enum GetClientDataResponseError");
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind != "ConfigFileNotFound") {
            return std::unexpected(fmt::format("unknown variant `{}`, expected `ConfigFileNotFound`", *kind));
        }
        return ClientDataConfigMissing{};
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected `Ok` or `Err`", named->name));
}

enum class Operation : std::uint8_t { GetClientData, Other, Unknown };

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
ClientDataRead read_result(Operation op, const Node& result) {
    if (op == Operation::GetClientData) return read_client_data_result(result);
    return OtherOperationAnswer{};
}

// The body sits at level 2 of the text, so a result held back before its operation
// takes levels from 3 on.
constexpr std::size_t kBodyLevel = 2;

ClientDataRead read_body(const Node& n) {
    constexpr std::string_view kBody = "adjacently tagged enum ResponseBody";
    if (n.kind == NodeKind::Array) {
        if (n.items.empty()) return invalid_length(0, kBody);
        if (n.items.front().kind != NodeKind::String) return invalid_type(n.items.front(), "variant identifier");
        const Operation op = operation_named(n.items.front().text);
        if (n.items.size() < 2) return invalid_length(1, kBody);
        auto read = read_result(op, n.items[1]);
        if (read && n.items.size() > 2) return trailing();
        return read;
    }
    if (n.kind != NodeKind::Object) return invalid_type(n, kBody);

    std::optional<Operation> op;
    const Node* held = nullptr;
    std::optional<ClientDataRead> outcome;
    for (const auto& [key, value] : n.members) {
        if (key == "operation") {
            if (op) return duplicate(key);
            auto name = read_unit_name(value, "variant identifier");
            if (!name) return std::unexpected(std::move(name.error()));
            op = operation_named(*name);
            if (held != nullptr) {
                outcome = read_result(*op, *held);
                if (!*outcome) return std::move(*outcome);
            }
        } else if (key == "result") {
            if (outcome || held != nullptr) return duplicate(key);
            if (op) {
                outcome = read_result(*op, value);
                if (!*outcome) return std::move(*outcome);
            } else {
                // Held back until the operation is known: read whole, and counted.
                if (kBodyLevel + nesting(value) > kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
                held = &value;
            }
        }
    }
    if (!op) return missing("operation");
    if (outcome) return std::move(*outcome);
    if (*op == Operation::Unknown) return OtherOperationAnswer{};
    return missing("result");
}

ClientDataRead read_response(const Node& n) {
    const auto request_id_ok = [](const Node& v) -> std::expected<void, std::string> {
        if (v.kind != NodeKind::String) return invalid_type(v, "a string");
        return {};
    };
    if (n.kind == NodeKind::Array) {
        constexpr std::string_view kResponse = "struct Response with 2 elements";
        if (n.items.empty()) return invalid_length(0, kResponse);
        if (auto ok = request_id_ok(n.items.front()); !ok) return std::unexpected(std::move(ok.error()));
        if (n.items.size() < 2) return invalid_length(1, kResponse);
        auto body = read_body(n.items[1]);
        if (body && n.items.size() > 2) return trailing();
        return body;
    }
    if (n.kind != NodeKind::Object) return invalid_type(n, "struct Response");
    bool request_id_seen = false;
    std::optional<ClientDataRead> body;
    for (const auto& [key, value] : n.members) {
        if (key == "request_id") {
            if (request_id_seen) return duplicate(key);
            request_id_seen = true;
            if (auto ok = request_id_ok(value); !ok) return std::unexpected(std::move(ok.error()));
        } else if (key == "body") {
            if (body) return duplicate(key);
            body = read_body(value);
            if (!*body) return std::move(*body);
        }
    }
    if (!request_id_seen) return missing("request_id");
    if (!body) return missing("body");
    return std::move(*body);
}

// The payload as text for a log line; bytes that are not UTF-8 become U+FFFD.
std::string payload_text(std::span<const std::uint8_t> payload) {
    const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::string out;
    out.reserve(raw.size());
    for (std::size_t pos = 0; pos < raw.size();) {
        if (const auto c = utils::decode_utf8_char(raw, pos)) {
            out.append(raw.substr(pos, c->length));
            pos += c->length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++pos;
        }
    }
    return out;
}

// A version 4 UUID in its lowercase hyphenated form.
std::optional<std::string> new_request_id() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
    }
    return out;
}

}  // namespace

std::span<const core::Row> GetClientDataError::table() noexcept { return client_data_error::kRows; }

std::string_view name_of(Feature f) noexcept {
    const auto i = static_cast<std::size_t>(f);
    return i < kFeatureNames.size() ? kFeatureNames[i] : kFeatureNames.back();
}

Feature feature_from_name(std::string_view name) noexcept {
    // "Unknown" itself is not a feature the HSM can name; it reads as Unknown anyway.
    for (std::size_t i = 0; i + 1 < kFeatureNames.size(); ++i) {
        if (kFeatureNames[i] == name) return static_cast<Feature>(i);
    }
    return Feature::Unknown;
}

std::expected<marshaling::Bytes, GetClientDataError> create_get_client_data_request() {
    const auto id = new_request_id();
    if (!id) {
        platform::log(LogLevel::err, kClientDataLogTarget, "Unexpected error received for create get client data request");
        return std::unexpected(GetClientDataError(GetClientDataErrorKind::RequestFailed));
    }
    marshaling::Bytes out;
    out.reserve(128);
    const std::string text =
        fmt::format(R"({{"request_id":"{}","body":{{"operation":"GetClientData","parameters":null}}}})", *id);
    out.assign(text.begin(), text.end());
    return out;
}

std::expected<ClientDataAnswer, std::string> read_client_data_answer(std::span<const std::uint8_t> payload) {
    TreeBuilder builder;
    const bool parsed = nlohmann::json::sax_parse(payload.begin(), payload.end(), &builder);
    if (!parsed) return std::unexpected(builder.error().empty() ? std::string("unreadable JSON") : builder.error());
    return read_response(builder.take_root());
}

std::expected<std::vector<Feature>, GetClientDataError> process_get_client_data_response(
    std::span<const std::uint8_t> payload) {
    const auto failed = std::unexpected(GetClientDataError(GetClientDataErrorKind::ResponseFailed));
    auto answer = read_client_data_answer(payload);
    if (!answer) return failed;
    if (auto* allowed = std::get_if<ClientDataAllowed>(&*answer)) return std::move(allowed->features);
    if (std::holds_alternative<OtherOperationAnswer>(*answer)) {
        platform::log(LogLevel::err, kClientDataLogTarget,
                      "Unexpected response body received for process get client data response. Value: {}",
                      payload_text(payload));
    }
    return failed;
}

}  // namespace velmora::codec
