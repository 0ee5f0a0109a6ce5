/*
 * Turns the parsed `logging` object into terminal or file settings. read_log_details picks the
 * variant from the `log_type` tag, then gives the remaining keys to a RecordReader whose handlers
 * call the read_* helpers here. Those helpers fetch the string and leave its meaning to the public
 * parse functions, so the accepted spellings live in one place. Errors travel back as finished
 * message texts; a string that was read but has no valid meaning is also logged, after passing
 * through log_safe.
 */
#include "config/log_details.hpp"

#include <array>
#include <charconv>

#include "config/log_safe.hpp"
#include "platform/log.hpp"

namespace velmora::config {

namespace {

constexpr std::string_view kHelperTarget = "velmora_config::serde_helpers";

// Folds A-Z by hand, so the result does not depend on the locale, and bytes outside ASCII must
// match exactly. The size check comes first because the loop indexes `b` with positions of `a`.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A failure of read_string is passed on without a log record; the record is written when the
// string was read but names no level. The returned error is built from the node, which carries the
// position.
json::Result<LogLevel> read_level(const json::Node& node) {
    auto text = json::read_string(node);
    if (!text) return std::unexpected(text.error());
    if (auto level = parse_log_level(*text)) return *level;
    platform::log(spdlog::level::err, kHelperTarget, "Invalid value {}. Error {}", log_safe(*text),
                "error parsing level: expected one of \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 1-5");
    return std::unexpected(json::invalid_value(node, "Log level - trace, debug, info, warn, error"));
}

json::Result<LogInterval> read_interval(const json::Node& node) {
    auto text = json::read_string(node);
    if (!text) return std::unexpected(text.error());
    if (auto interval = parse_log_interval(*text)) return *interval;
    platform::log(spdlog::level::err, kHelperTarget, "The log rotation interval must be daily, hourly, or never. Found: {}", log_safe(*text));
    return std::unexpected(json::invalid_value(node, "The log rotation interval. Either daily, hourly, or never"));
}

// Looks at the spelling of the path alone: nothing here checks that the file or its directory
// exists.
json::Result<std::string> read_log_file(const json::Node& node) {
    auto text = json::read_string(node);
    if (!text) return std::unexpected(text.error());
    if (is_absolute_log_path(*text)) return std::move(*text);
    platform::log(spdlog::level::err, kHelperTarget, "log file must be an absolute path. Found {}", log_safe(*text));
    return std::unexpected(json::invalid_value(node, "An absolute path string"));
}

}  // namespace

// The enum value is the array index, so the names must stay in the order of LogLevel, from Trace =
// 0 to Error = 4. A value cast from outside that range would index past the array.
std::string_view log_level_name(LogLevel level) noexcept {
    static constexpr std::array<std::string_view, 5> kNames{"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    return kNames[static_cast<std::size_t>(level)];
}

std::optional<LogLevel> parse_log_level(std::string_view text) noexcept {
    // Drops one plus sign at most: "+3" leaves "3", while "++3" leaves "+3", which is not all
    // digits and matches no name below either.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    // Text made of digits is settled inside this block and never compared with the names. An empty
    // text or a lone "+" skips the block and ends as nullopt.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        unsigned long long n = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // A digit run too long for unsigned long long is reported through `ec` and refused, while
        // "0003" converts to 3 and goes on to the switch.
        if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
        // The numbers run against the enum: "1" means Error, whose value is 4, and "5" means
        // Trace, whose value is 0. That is why `n` is mapped case by case and not cast.
        switch (n) {
            case 1: return LogLevel::Error;
            case 2: return LogLevel::Warn;
            case 3: return LogLevel::Info;
            case 4: return LogLevel::Debug;
            case 5: return LogLevel::Trace;
            default: return std::nullopt;
        }
    }
    static constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kNames{{
        {"error", LogLevel::Error},
        {"warn", LogLevel::Warn},
        {"info", LogLevel::Info},
        {"debug", LogLevel::Debug},
        {"trace", LogLevel::Trace},
    }};
    for (const auto& [name, level] : kNames) {
        // Compares the whole text, not `digits`, so a plus sign is tolerated before a number but
        // "+info" is refused.
        if (iequals(text, name)) return level;
    }
    return std::nullopt;
}

std::optional<LogInterval> parse_log_interval(std::string_view text) noexcept {
    if (iequals(text, "never")) return LogInterval::Never;
    if (iequals(text, "hourly")) return LogInterval::Hourly;
    if (iequals(text, "daily")) return LogInterval::Daily;
    return std::nullopt;
}

// "/" alone passes; "logs/app.log" and the empty text do not.
bool is_absolute_log_path(std::string_view path) noexcept { return path.starts_with('/'); }

json::Result<LogDetails> read_log_details(const json::Node& node) {
    if (node.kind != json::Node::Kind::Object) return std::unexpected(json::invalid_type(node, "internally tagged enum LogDetails"));

    // The tag may stand anywhere in the object; find it first.
    const json::Node* tag = nullptr;
    // The loop goes on after finding the tag so that a second `log_type` is refused before any
    // other field is read or logged.
    for (const json::Member& m : node.members) {
        if (m.key != "log_type") continue;
        if (tag != nullptr) return std::unexpected(json::at("duplicate field `log_type`", m.key_end));
        tag = &m.value;
    }
    // An absent key has no position of its own, so the message points at the last character of the
    // object.
    if (tag == nullptr) return std::unexpected(json::at("missing field `log_type`", node.end));
    // The tag is a name, or the variant's index as a number (0 term, 1 file).
    json::Result<std::size_t> variant = 0;
    if (tag->kind == json::Node::Kind::Unsigned) {
        // Checked on the 64-bit value before the cast to size_t, so a huge number cannot shrink
        // into a valid index.
        if (tag->unsigned_value >= 2) return std::unexpected(json::invalid_value(*tag, "variant index 0 <= i < 2"));
        variant = static_cast<std::size_t>(tag->unsigned_value);
    } else {
        // The order of this list fixes the indexes: "term" is 0 and "file" is 1, matching the
        // numeric form above and the test of `*variant` below.
        variant = json::read_variant(*tag, {"term", "file"});
        if (!variant) return std::unexpected(variant.error());
    }

    // The tag itself is not a field of either record.
    json::Node body = node;
    // The tag is removed from a copy because `node` is const. The copy keeps its start and end
    // positions, so messages from the reader still point into the original text.
    std::erase_if(body.members, [](const json::Member& m) { return m.key == "log_type"; });

    if (*variant == 0) {
        TermLogDetails term;
        json::RecordReader reader("TermLogDetails");
        // The handler writes into `term` by reference, which is sound because the reader is used
        // and destroyed within this block. An absent or null key leaves the default, Error.
        reader.optional("log_level", [&](const json::Node& v) -> json::Result<void> {
            auto level = read_level(v);
            if (!level) return std::unexpected(level.error());
            term.log_level = *level;
            return {};
        });
        if (auto r = reader.read(body); !r) return std::unexpected(r.error());
        return term;
    }

    FileLogDetails file;
    json::RecordReader reader("FileLogDetails");
    // The default level here is Info, not Error as for the terminal, and the default interval is
    // Daily; both stand when their keys are absent or null. `log_file` has no usable default and
    // is therefore required. Handlers run in the order of the keys in the document, not in the
    // order of registration.
    reader
        .required("log_file",
                  [&](const json::Node& v) -> json::Result<void> {
                      auto path = read_log_file(v);
                      if (!path) return std::unexpected(path.error());
                      file.log_file = std::move(*path);
                      return {};
                  })
        .optional("log_level",
                  [&](const json::Node& v) -> json::Result<void> {
                      auto level = read_level(v);
                      if (!level) return std::unexpected(level.error());
                      file.log_level = *level;
                      return {};
                  })
        .optional("log_interval", [&](const json::Node& v) -> json::Result<void> {
            auto interval = read_interval(v);
            if (!interval) return std::unexpected(interval.error());
            file.log_interval = *interval;
            return {};
        });
    if (auto r = reader.read(body); !r) return std::unexpected(r.error());
    return file;
}

}  // namespace velmora::config
