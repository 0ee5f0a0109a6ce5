/*
 * Parses JSON with nlohmann's event reader into a Node tree whose values carry positions, and
 * words the failure texts that quote those positions. parse_tree feeds the bytes through
 * TrackedIterator, which tells ReadTracker about each byte it passes; the reader's events reach
 * TreeBuilder, which asks the same tracker where a value ended. The tracker is therefore shared by
 * the iterators and the builder and has to outlive them. The helpers after parse_tree work on
 * finished nodes: some check shape or depth, others build the error for a node.
 */
#include "codec/json_tree.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/utf16.hpp"

namespace velmora::codec::json_tree {

namespace {

// Where the JSON reader stands: the last byte it took, and the one before (a number is
// known to end only once the byte after it is taken).
class ReadTracker {
public:
    void take(std::uint8_t byte) noexcept {
        before_ = now_;
        if (after_newline_) {
            ++now_.line;
            now_.column = 1;
        } else {
            ++now_.column;
        }
        after_newline_ = byte == '\n';
        last_ = byte;
    }
    [[nodiscard]] Position now() const noexcept { return now_; }
    // The last byte of a number just read: the byte before when the last one taken cannot
    // belong to a number.
    [[nodiscard]] Position number_end() const noexcept {
        // In "[12]" the reader takes the bracket to learn that 12 is over, so last_ is ']' and the
        // answer is before_, column 3. In the bare text "12" no byte follows, last_ is '2' and
        // now_, column 2, is right.
        const bool in_number = (last_ >= '0' && last_ <= '9') || last_ == '.' || last_ == 'e' || last_ == 'E' ||
                               last_ == '+' || last_ == '-';
        return in_number ? now_ : before_;
    }

private:
    Position now_;
    Position before_;
    bool after_newline_ = false;
    std::uint8_t last_ = 0;
};

// The text's bytes as the JSON reader takes them, one at a time, told to the tracker.
class TrackedIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    TrackedIterator() = default;
    TrackedIterator(const std::uint8_t* at, ReadTracker* tracker) : at_(at), tracker_(tracker) {}
    char operator*() const noexcept { return static_cast<char>(*at_); }
    // Advancing is what counts a byte as taken; reading through * does not. Copies share one
    // tracker, so a byte is counted once as long as a single copy walks the text.
    TrackedIterator& operator++() noexcept {
        tracker_->take(*at_);
        ++at_;
        return *this;
    }
    TrackedIterator operator++(int) noexcept {
        TrackedIterator was = *this;
        ++*this;
        return was;
    }
    friend bool operator==(const TrackedIterator& a, const TrackedIterator& b) noexcept { return a.at_ == b.at_; }

private:
    const std::uint8_t* at_ = nullptr;
    ReadTracker* tracker_ = nullptr;
};

// Receives the reader's events and keeps the path of open containers in stack_. A handler returns
// true to let the reader go on; parse_error is the one that returns false. stack_ can point at the
// builder's own root_, so the builder must stay where it is while a container is open.
class TreeBuilder {
public:
    using json = nlohmann::json;

    explicit TreeBuilder(const ReadTracker& tracker) : tracker_(tracker) {}

    bool null() { return put(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = NodeKind::Boolean;
        n.boolean = v;
        return put(std::move(n));
    }
    // nlohmann reports integers with a minus sign here and the others through number_unsigned, so
    // -5 becomes Integer and 5 becomes Unsigned. An integer too large for its 64-bit type arrives
    // as a float.
    bool number_integer(json::number_integer_t v) {
        Node n;
        n.kind = NodeKind::Integer;
        n.integer = v;
        return put_number(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n;
        n.kind = NodeKind::Unsigned;
        n.unsigned_value = v;
        return put_number(std::move(n));
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        Node n;
        n.kind = NodeKind::Float;
        n.floating = v;
        return put_number(std::move(n));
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
        // Keys inside a skipped container are dropped with their values. Otherwise the key waits
        // in key_ until place() moves it into the open object beside its value.
        if (skipping_ == 0) {
            key_ = std::move(k);
            key_end_ = tracker_.now();
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(NodeKind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // The reader's complaint about a second value is, to this protocol, trailing text.
        error_ = complete_ ? std::string("trailing characters") : std::string(e.what());
        error_ += position_suffix(tracker_.now());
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
        n.key_end = key_end_;
        parent.members.emplace_back(std::move(key_), std::move(n));
        return &parent.members.back().second;
    }
    bool put_at(Node n, Position end) {
        if (skipping_ == 0) {
            n.start = end;
            n.end = end;
            complete_ = stack_.empty();
            place(std::move(n));
        }
        return true;
    }
    bool put(Node n) { return put_at(std::move(n), tracker_.now()); }
    bool put_number(Node n) { return put_at(std::move(n), tracker_.number_end()); }
    // Only the open containers are held by pointer, and a container only grows while it
    // is the innermost one, so the pointers stay valid.
    bool open(NodeKind kind) {
        if (skipping_ > 0) {
            ++skipping_;
        } else if (stack_.size() >= kMaxDepth) {
            // With 127 containers open, the next one is stored as a TooDeep leaf and not pushed.
            // skipping_ then counts the brackets still open from that leaf inwards, and contents
            // are ignored until close() has brought the count back to 0.
            Node deep;
            deep.kind = NodeKind::TooDeep;
            deep.start = tracker_.now();
            deep.end = deep.start;
            place(std::move(deep));
            skipping_ = 1;
        } else {
            Node n;
            n.kind = kind;
            n.start = tracker_.now();
            stack_.push_back(place(std::move(n)));
        }
        return true;
    }
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
        } else {
            stack_.back()->end = tracker_.now();
            stack_.pop_back();
            complete_ = stack_.empty();
        }
        return true;
    }

    const ReadTracker& tracker_;
    Node root_;
    std::vector<Node*> stack_;
    std::string key_;
    Position key_end_;
    std::size_t skipping_ = 0;
    bool complete_ = false;  // the whole value is read
    std::string error_;
};

// The first container of `n` that lies more than `levels` levels deep (`n` at level 1).
const Node* first_beyond(const Node& n, std::size_t levels) {
    const bool container = n.kind == NodeKind::Array || n.kind == NodeKind::Object || n.kind == NodeKind::TooDeep;
    if (!container) return nullptr;
    // The walk follows the order of the text and spends one level per container. For "[[1],[[2]]]"
    // with 2 levels, [1] fits and the walk goes on to [[2]], whose inner [2] is reached with 0
    // levels left and is returned. A TooDeep node counts as beyond whatever levels remain.
    if (levels == 0 || n.kind == NodeKind::TooDeep) return &n;
    for (const auto& i : n.items) {
        if (const Node* deep = first_beyond(i, levels - 1)) return deep;
    }
    for (const auto& [k, v] : n.members) {
        if (const Node* deep = first_beyond(v, levels - 1)) return deep;
    }
    return nullptr;
}

}  // namespace

std::expected<Node, std::string> parse_tree(std::span<const std::uint8_t> text) {
    ReadTracker tracker;
    TreeBuilder builder(tracker);
    const TrackedIterator first(text.data(), &tracker);
    const TrackedIterator last(text.data() + text.size(), &tracker);
    const bool parsed = nlohmann::json::sax_parse(first, last, &builder);
    if (!parsed) {
        // A refused text normally leaves its message in the builder; the second return is a
        // fallback for a reader that stops without calling parse_error.
        if (!builder.error().empty()) return std::unexpected(builder.error());
        return std::unexpected("unreadable JSON" + position_suffix(tracker.now()));
    }
    return builder.take_root();
}

std::string position_suffix(Position p) { return fmt::format(" at line {} column {}", p.line, p.column); }

std::unexpected<std::string> failure(const Node& at, std::string_view text) {
    return std::unexpected(std::string(text) + position_suffix(at.end));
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
    // Caught before found() is asked, so that a container whose contents were skipped is reported
    // as a nesting failure and not as a wrong type.
    if (n.kind == NodeKind::TooDeep) return failure(n, "recursion limit exceeded");
    return failure(n, fmt::format("invalid type: {}, expected {}", found(n), expected));
}
std::unexpected<std::string> missing(const Node& object, std::string_view field) {
    return failure(object, fmt::format("missing field `{}`", field));
}
std::unexpected<std::string> duplicate(const Node& member, std::string_view field) {
    return std::unexpected(fmt::format("duplicate field `{}`", field) + position_suffix(member.key_end));
}
std::unexpected<std::string> invalid_length(const Node& array, std::size_t n, std::string_view expected) {
    return failure(array, fmt::format("invalid length {}, expected {}", n, expected));
}
std::unexpected<std::string> trailing(const Node& surplus) { return failure(surplus, "trailing characters"); }
std::unexpected<std::string> too_deep(const Node& value, std::size_t levels) {
    const Node* deep = first_beyond(value, levels);
    return std::unexpected("recursion limit exceeded" + position_suffix(deep != nullptr ? deep->start : value.end));
}

std::size_t nesting(const Node& n) {
    switch (n.kind) {
        // Counts as 128 by itself, so a value holding one exceeds every limit up to kMaxDepth. For
        // the other kinds a scalar gives 0, [] gives 1 and {"a":[1]} gives 2.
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
    // Repeated keys are separate members, so {"a":1,"a":2} is refused here with length 2, just as
    // {} is with length 0. The payload returned below points into n, which must outlive it.
    if (n.members.size() != 1) return invalid_length(n, n.members.size(), "map with a single key");
    return NamedValue{n.members.front().first, &n.members.front().second};
}
std::expected<std::string, std::string> read_unit_name(const Node& n, std::string_view expected) {
    auto named = read_name(n, expected);
    if (!named) return std::unexpected(std::move(named.error()));
    // Both "X" and {"X":null} are accepted. For {"X":5} the failure is placed at the 5, not at the
    // object.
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
            // Each byte the decoder refuses gives its own U+FFFD, written here in UTF-8, and moves
            // the position by 1 so that the loop ends. Bytes 61 FF 62 become a, U+FFFD, b.
            out.append("\xEF\xBF\xBD");
            ++pos;
        }
    }
    return out;
}


}  // namespace velmora::codec::json_tree
