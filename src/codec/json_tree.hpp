#pragma once
// A JSON text read into a tree that keeps what the text says: keys in their order and
// repeated keys included, so the extension protocol's rules on duplicate keys and key
// order can be applied (the JSON library's own document would fold both away). Also the
// reader's failure texts and the reading of values given by name.
//
// Every failure text ends with where the reader stood: " at line L column C", both counted
// from 1, C in bytes. That is the last byte of the value the failure is about (for a
// missing field the object's closing brace, for a repeated key the key's closing quote,
// for a level too deep the bracket that opens it), or, for text that is not JSON, the
// last byte read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::codec::json_tree {

// A byte of the text: line and column from 1 (column 0: nothing read on line 1 yet).
struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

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
    Position start;    // a container's opening bracket
    Position end;      // the value's last byte
    Position key_end;  // a member's key: its closing quote
};
using NodeKind = Node::Kind;

// Nesting the reader may take on (the outermost value is level 1). Deeper containers are
// kept as TooDeep only, so no walk over the tree recurses further than this.
constexpr std::size_t kMaxDepth = 127;

// The whole text as a tree; the JSON reader's own message when it is not JSON, or
// "trailing characters" for anything but white space after the value.
[[nodiscard]] std::expected<Node, std::string> parse_tree(std::span<const std::uint8_t> text);

// How a failure names the value it found: "integer `5`", "map", "unit value", ...
[[nodiscard]] std::string found(const Node& n);
[[nodiscard]] std::string position_suffix(Position p);
// `text` about the value `at`.
[[nodiscard]] std::unexpected<std::string> failure(const Node& at, std::string_view text);
[[nodiscard]] std::unexpected<std::string> invalid_type(const Node& n, std::string_view expected);
[[nodiscard]] std::unexpected<std::string> missing(const Node& object, std::string_view field);
// `member` is the value under the repeated key.
[[nodiscard]] std::unexpected<std::string> duplicate(const Node& member, std::string_view field);
[[nodiscard]] std::unexpected<std::string> invalid_length(const Node& array, std::size_t n, std::string_view expected);
// `surplus` is the first element beyond those expected.
[[nodiscard]] std::unexpected<std::string> trailing(const Node& surplus);
// A value held back when `levels` levels of nesting are left for it: the failure at the
// first container beyond them.
[[nodiscard]] std::unexpected<std::string> too_deep(const Node& value, std::size_t levels);

// Levels of containers in `n` (a scalar has none).
[[nodiscard]] std::size_t nesting(const Node& n);

// A name given as a string, or as an object whose single key is the name. `payload` is
// the value of the object form.
struct NamedValue {
    std::string name;
    const Node* payload = nullptr;  // object form only
};
[[nodiscard]] std::expected<NamedValue, std::string> read_name(const Node& n, std::string_view expected);
// A value without payload: the object form must hold null.
[[nodiscard]] std::expected<std::string, std::string> read_unit_name(const Node& n, std::string_view expected);

// The payload as text for a log line; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string payload_text(std::span<const std::uint8_t> payload);

}  // namespace velmora::codec::json_tree
