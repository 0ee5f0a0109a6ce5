#include "codec/json_tree.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/utf16.hpp"

namespace velmora::codec::json_tree {

namespace {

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


}  // namespace

std::expected<Node, std::string> parse_tree(std::span<const std::uint8_t> text) {
    TreeBuilder builder;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    if (!parsed) return std::unexpected(builder.error().empty() ? std::string("unreadable JSON") : builder.error());
    return builder.take_root();
}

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

std::expected<NamedValue, std::string> read_name(const Node& n, std::string_view expected) {
    if (n.kind == NodeKind::String) return NamedValue{n.text, nullptr};
    if (n.kind != NodeKind::Object) return invalid_type(n, expected);
    if (n.members.size() != 1) return invalid_length(n.members.size(), "map with a single key");
    return NamedValue{n.members.front().first, &n.members.front().second};
}
std::expected<std::string, std::string> read_unit_name(const Node& n, std::string_view expected) {
    auto named = read_name(n, expected);
    if (!named) return std::unexpected(std::move(named.error()));
    if (named->payload != nullptr && named->payload->kind != NodeKind::Null) return invalid_type(*named->payload, "unit");
    return std::move(named->name);
}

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


}  // namespace velmora::codec::json_tree
