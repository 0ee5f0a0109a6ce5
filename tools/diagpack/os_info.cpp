#include "diagpack/os_info.hpp"

#include <fmt/format.h>

#include "diagpack/file_io.hpp"
#include "diagpack/text.hpp"

namespace velmora::diagpack {

namespace {

// Shell-style value: double quotes allow \" \\ \$ \` escapes, single quotes are literal.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
        return std::string(v.substr(1, v.size() - 2));
    }
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size() &&
                std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
                ++i;
            }
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
        return unquote(trim(line.substr(eq + 1)));
    }
    return std::nullopt;
}

StepResult<std::string> os_info_text(const CollectorSettings& settings) {
    const std::optional<std::string> release =
        settings.kernel_release ? settings.kernel_release() : std::nullopt;
    if (!release || release->empty()) return step_failure("Failed to retrieve kernel version");
    const std::string platform = "linux-" + *release;

    const auto os_release = read_file(settings.os_release_file);
    const std::optional<std::string> pretty_name =
        os_release ? os_release_value(*os_release, "PRETTY_NAME") : std::nullopt;
    if (!pretty_name) return step_failure("Failed to retrieve os version");

    return fmt::format("Platform: {}\nVersion: {}\n", platform, *pretty_name);
}

}  // namespace velmora::diagpack
