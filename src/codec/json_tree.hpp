#pragma once
// A JSON text read into a tree that keeps what the text says: keys in their order and
// repeated keys included, so the extension protocol's rules on duplicate keys and key
// order can be applied (the JSON library's own document would fold both away). Also the
// reader's failure texts and the reading of values given by name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::codec::json_tree {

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

// The whole text as a tree; the JSON reader's own message when it is not JSON.
[[nodiscard]] std::expected<Node, std::string> parse_tree(std::span<const std::uint8_t> text);

// How a failure names the value it found: "integer `5`", "map", "unit value", ...
[[nodiscard]] std::string found(const Node& n);
[[nodiscard]] std::unexpected<std::string> invalid_type(const Node& n, std::string_view expected);
[[nodiscard]] std::unexpected<std::string> missing(std::string_view field);
[[nodiscard]] std::unexpected<std::string> duplicate(std::string_view field);
[[nodiscard]] std::unexpected<std::string> invalid_length(std::size_t n, std::string_view expected);
[[nodiscard]] std::unexpected<std::string> trailing();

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
