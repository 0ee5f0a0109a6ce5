#pragma once
// A JSON document parsed with nlohmann-json into a small tree that remembers where
// every value sits in the text, plus the strict record reading built on it: exact
// key matching, duplicate keys refused, unknown keys skipped, and error messages in
// the form "<what> at line L column C".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::config::json {

// 1-based line and byte column of one character of the text.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Member;

struct Node {
    enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    double float_value = 0.0;
    std::string text;             // String, and the raw spelling of a Float
    std::vector<Node> items;      // Array
    std::vector<Member> members;  // Object, in document order
    Position start;               // first character of the value
    Position end;                 // last character of the value
};

struct Member {
    std::string key;
    Position key_end;  // closing quote of the key
    Node value;
};

// Deepest nesting of arrays and objects accepted.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON value; nothing but white space may follow it. A byte-order mark
// is refused. The error is the full message with its position.
[[nodiscard]] std::expected<Node, std::string> parse(std::string_view text);

// ---- reading helpers ----------------------------------------------------------

// Every reading failure is the final message text, position included.
using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] std::string at(std::string_view what, Position pos);

// How a value is described after "invalid type: ": `string "x"`, `integer `5``,
// `boolean `true``, `floating point `1.5``, `null`, `sequence`, `map`.
[[nodiscard]] std::string unexpected_text(const Node& node);

// "invalid type: <unexpected>, expected <expected>" at the value's first character.
[[nodiscard]] Error invalid_type(const Node& node, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>" at the value's last character.
[[nodiscard]] Error invalid_value(const Node& node, std::string_view expected);
// "unknown variant `x`, expected ..." listing `names` in order.
[[nodiscard]] Error unknown_variant(const Node& node, std::initializer_list<std::string_view> names);

[[nodiscard]] Result<std::string> read_string(const Node& node);
[[nodiscard]] Result<bool> read_bool(const Node& node);
// Whole non-negative numbers up to `max`; `type_name` is the expected word (u16, u32, u64).
[[nodiscard]] Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view type_name);
// A free-form map of string to string; a repeated key keeps the later value.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> read_string_map(const Node& node);
// One of the exact spellings in `names`; answers its index.
[[nodiscard]] Result<std::size_t> read_variant(const Node& node, std::initializer_list<std::string_view> names);

// Reads one record: walks the object's keys in document order, hands each known key
// to its handler once, refuses a repeated known key, skips unknown keys, then
// reports the first required key that was absent.
class RecordReader {
public:
    using Handler = std::function<Result<void>(const Node&)>;

    struct Field {
        std::string_view name;
        bool required;
        Handler handler;
    };

    // `record_name` is used in "invalid type: ..., expected struct <record_name>".
    explicit RecordReader(std::string_view record_name) : record_name_(record_name) {}

    RecordReader& required(std::string_view name, Handler handler);
    // An optional key whose value is null counts as absent: the handler is not called.
    RecordReader& optional(std::string_view name, Handler handler);

    [[nodiscard]] Result<void> read(const Node& node) const;

private:
    std::string_view record_name_;
    std::vector<Field> fields_;
};

}  // namespace velmora::config::json
