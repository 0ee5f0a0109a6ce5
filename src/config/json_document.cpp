#include "config/json_document.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/format.hpp"

namespace velmora::config::json {

namespace {

// Input iterator that counts the characters the lexer has taken, so that each parse
// event knows how far into the text it is.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}

    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        if (consumed_ != nullptr) ++*consumed_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

private:
    const char* p_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

class LineTable {
public:
    explicit LineTable(std::string_view text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') starts_.push_back(i + 1);
        }
    }
    // Position of the character at byte offset `offset`.
    [[nodiscard]] Position of(std::size_t offset) const {
        auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
        const std::size_t line = static_cast<std::size_t>(it - starts_.begin());
        return Position{line, offset - starts_[line - 1] + 1};
    }

private:
    std::vector<std::size_t> starts_;
};

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the positioned tree from the parser's events.
class TreeBuilder {
public:
    TreeBuilder(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed), lines_(text) {}

    bool null() { return scalar(literal_node(Node::Kind::Null, 4)); }
    bool boolean(bool v) {
        Node n = literal_node(Node::Kind::Bool, v ? 4 : 5);
        n.boolean = v;
        return scalar(std::move(n));
    }
    bool number_integer(std::int64_t v) {
        Node n = number_node(Node::Kind::Signed);
        n.signed_value = v;
        return scalar(std::move(n));
    }
    bool number_unsigned(std::uint64_t v) {
        Node n = number_node(Node::Kind::Unsigned);
        n.unsigned_value = v;
        return scalar(std::move(n));
    }
    bool number_float(double v, const std::string& raw) {
        Node n = number_node(Node::Kind::Float);
        n.float_value = v;
        n.text = raw;
        return scalar(std::move(n));
    }
    bool string(std::string& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        const std::size_t close = last();
        n.end = lines_.of(close);
        n.start = lines_.of(opening_quote(close));
        return scalar(std::move(n));
    }
    bool binary(nlohmann::json::binary_t& /*unused*/) { return false; }

    bool start_object(std::size_t /*unused*/) { return open(Node::Kind::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*unused*/) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        pending_key_ = std::move(k);
        pending_key_end_ = lines_.of(last());
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
        // A number beyond the range of a double is reported without a position.
        if (ex.id == kNumberOverflow) {
            error_ = at(without_id(ex.what()), number_node(Node::Kind::Float).end);
        } else {
            error_ = syntax_message(ex.what());
        }
        return false;
    }

    std::optional<Node> root;
    std::optional<std::string> error_;

private:
    // Offset of the character the lexer took last.
    [[nodiscard]] std::size_t last() const { return *consumed_ == 0 ? 0 : *consumed_ - 1; }

    [[nodiscard]] std::size_t opening_quote(std::size_t close) const {
        std::size_t i = close;
        while (i > 0) {
            --i;
            if (text_[i] != '"') continue;
            std::size_t slashes = 0;
            std::size_t j = i;
            while (j > 0 && text_[j - 1] == '\\') {
                ++slashes;
                --j;
            }
            if (slashes % 2 == 0) return i;
        }
        return 0;
    }

    Node literal_node(Node::Kind kind, std::size_t length) {
        Node n;
        n.kind = kind;
        const std::size_t end = last();
        n.end = lines_.of(end);
        n.start = lines_.of(end + 1 >= length ? end + 1 - length : 0);
        return n;
    }

    // The lexer reads one character past a number before it reports it, and a number always
    // ends in a digit: the character after it may be a sign, a dot or an exponent mark.
    Node number_node(Node::Kind kind) {
        Node n;
        n.kind = kind;
        std::size_t end = std::min(*consumed_, text_.size());
        while (end > 0 && (text_[end - 1] < '0' || text_[end - 1] > '9')) --end;
        std::size_t start = end;
        while (start > 0 && is_number_char(text_[start - 1])) --start;
        n.start = lines_.of(start);
        n.end = lines_.of(end == 0 ? 0 : end - 1);
        return n;
    }

    bool scalar(Node n) {
        attach(std::move(n));
        return true;
    }

    bool open(Node::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error_ = at("recursion limit exceeded", lines_.of(last()));
            return false;
        }
        Node n;
        n.kind = kind;
        n.start = lines_.of(last());
        stack_.push_back(Frame{std::move(n), std::move(pending_key_), pending_key_end_});
        pending_key_.clear();
        return true;
    }

    bool close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        f.node.end = lines_.of(last());
        pending_key_ = std::move(f.key);
        pending_key_end_ = f.key_end;
        attach(std::move(f.node));
        return true;
    }

    void attach(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            return;
        }
        Node& parent = stack_.back().node;
        if (parent.kind == Node::Kind::Array) {
            parent.items.push_back(std::move(n));
        } else {
            parent.members.push_back(Member{std::move(pending_key_), pending_key_end_, std::move(n)});
            pending_key_.clear();
        }
    }

    static constexpr int kNumberOverflow = 406;

    // "[json.exception.out_of_range.N] <what>" -> "<what>".
    static std::string without_id(std::string_view what) {
        if (what.starts_with('[')) {
            if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        return std::string(what);
    }

    // nlohmann's text is "[json.exception.parse_error.N] parse error at line L, column C: <what>";
    // keep <what> and put the position at the end like every other message.
    static std::string syntax_message(std::string_view what) {
        constexpr std::string_view kLine = "at line ";
        const auto line_at = what.find(kLine);
        const auto colon = what.find(": ", line_at == std::string_view::npos ? 0 : line_at);
        if (line_at == std::string_view::npos || colon == std::string_view::npos) return std::string(what);
        std::string where(what.substr(line_at, colon - line_at));  // "at line L, column C"
        if (auto comma = where.find(", column"); comma != std::string::npos) where.erase(comma, 1);
        std::string rest(what.substr(colon + 2));
        return rest + " " + where;
    }

    struct Frame {
        Node node;
        std::string key;  // key under which this container sits in its parent
        Position key_end;
    };

    std::string_view text_;
    const std::size_t* consumed_;
    LineTable lines_;
    std::vector<Frame> stack_;
    std::string pending_key_;
    Position pending_key_end_;
};

std::string float_text(const Node& node) {
    // Whole numbers keep a decimal point, as "8443.0".
    std::string s = fmt::format("{}", node.float_value);
    if (std::isfinite(node.float_value) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string join_expected(std::initializer_list<std::string_view> names) {
    std::vector<std::string_view> v(names);
    if (v.empty()) return "nothing";
    if (v.size() == 1) return fmt::format("`{}`", v[0]);
    if (v.size() == 2) return fmt::format("`{}` or `{}`", v[0], v[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("`{}`", v[i]);
    }
    return out;
}

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(at("expected value", Position{1, 1}));

    std::size_t consumed = 0;
    TreeBuilder builder(text, &consumed);
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), nullptr);
    const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    if (!ok || !builder.root) {
        return std::unexpected(builder.error_.value_or(at("EOF while parsing a value", Position{1, 0})));
    }
    // The lexer takes a NUL for the end of the input; whatever follows it is still text
    // after the value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(at("trailing characters", LineTable(text).of(nul)));
    }
    return std::move(*builder.root);
}

std::string at(std::string_view what, Position pos) { return fmt::format("{} at line {} column {}", what, pos.line, pos.column); }

std::string unexpected_text(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return fmt::format("boolean `{}`", node.boolean);
        case Node::Kind::Signed: return fmt::format("integer `{}`", node.signed_value);
        case Node::Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
        case Node::Kind::Float: return fmt::format("floating point `{}`", float_text(node));
        case Node::Kind::String: return "string " + utils::debug_str(node.text);
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

Error invalid_type(const Node& node, std::string_view expected) {
    return at(fmt::format("invalid type: {}, expected {}", unexpected_text(node), expected), node.start);
}

Error invalid_value(const Node& node, std::string_view expected) {
    return at(fmt::format("invalid value: {}, expected {}", unexpected_text(node), expected), node.end);
}

Error unknown_variant(const Node& node, std::initializer_list<std::string_view> names) {
    return at(fmt::format("unknown variant `{}`, expected {}", node.text, join_expected(names)), node.end);
}

Result<std::string> read_string(const Node& node) {
    if (node.kind != Node::Kind::String) return std::unexpected(invalid_type(node, "a string"));
    return node.text;
}

Result<bool> read_bool(const Node& node) {
    if (node.kind != Node::Kind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
    return node.boolean;
}

Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view type_name) {
    switch (node.kind) {
        case Node::Kind::Unsigned:
            if (node.unsigned_value > max) return std::unexpected(invalid_value(node, type_name));
            return node.unsigned_value;
        case Node::Kind::Signed:
            if (node.signed_value < 0 || static_cast<std::uint64_t>(node.signed_value) > max) {
                return std::unexpected(invalid_value(node, type_name));
            }
            return static_cast<std::uint64_t>(node.signed_value);
        default: return std::unexpected(invalid_type(node, type_name));
    }
}

Result<std::vector<std::pair<std::string, std::string>>> read_string_map(const Node& node) {
    if (node.kind != Node::Kind::Object) return std::unexpected(invalid_type(node, "a map"));
    std::vector<std::pair<std::string, std::string>> out;
    for (const Member& m : node.members) {
        auto value = read_string(m.value);
        if (!value) return std::unexpected(value.error());
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == m.key; });
        if (same != out.end()) {
            same->second = std::move(*value);
        } else {
            out.emplace_back(m.key, std::move(*value));
        }
    }
    return out;
}

Result<std::size_t> read_variant(const Node& node, std::initializer_list<std::string_view> names) {
    if (node.kind != Node::Kind::String) return std::unexpected(invalid_type(node, "variant identifier"));
    std::size_t i = 0;
    for (std::string_view n : names) {
        if (node.text == n) return i;
        ++i;
    }
    return std::unexpected(unknown_variant(node, names));
}

RecordReader& RecordReader::required(std::string_view name, Handler handler) {
    fields_.push_back(Field{name, true, std::move(handler)});
    return *this;
}

RecordReader& RecordReader::optional(std::string_view name, Handler handler) {
    fields_.push_back(Field{name, false, std::move(handler)});
    return *this;
}

Result<void> RecordReader::read(const Node& node) const {
    if (node.kind != Node::Kind::Object) return std::unexpected(invalid_type(node, fmt::format("struct {}", record_name_)));
    std::vector<bool> seen(fields_.size(), false);
    for (const Member& m : node.members) {
        auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == m.key; });
        if (it == fields_.end()) continue;
        const auto index = static_cast<std::size_t>(it - fields_.begin());
        if (seen[index]) return std::unexpected(at(fmt::format("duplicate field `{}`", it->name), m.key_end));
        seen[index] = true;
        if (!it->required && m.value.kind == Node::Kind::Null) continue;
        if (auto r = it->handler(m.value); !r) return r;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].required && !seen[i]) {
            return std::unexpected(at(fmt::format("missing field `{}`", fields_[i].name), node.end));
        }
    }
    return {};
}

}  // namespace velmora::config::json
