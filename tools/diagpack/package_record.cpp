#include "diagpack/package_record.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "diagpack/text.hpp"

namespace velmora::diagpack {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string_view field(const Fields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return {};
}

// "want flag state": only the state word says whether the files are on disk.
bool is_installed(std::string_view status) {
    const auto last_space = status.find_last_of(' ');
    return last_space != std::string_view::npos && status.substr(last_space + 1) == "installed";
}

bool matches(const Fields& fields, std::string_view package) {
    return !fields.empty() && field(fields, "Package") == package &&
           is_installed(field(fields, "Status"));
}

}  // namespace

std::optional<std::string> installed_package_record(std::string_view status_text,
                                                    std::string_view package) {
    Fields fields;
    auto finish_paragraph = [&]() -> std::optional<std::string> {
        if (!matches(fields, package)) {
            fields.clear();
            return std::nullopt;
        }
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        for (auto& [key, value] : fields) record[key] = std::move(value);
        // Old records may hold bytes that are not UTF-8; replace them instead of failing.
        return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };

    while (!status_text.empty()) {
        const auto eol = status_text.find('\n');
        std::string_view line = status_text.substr(0, eol);
        status_text =
            eol == std::string_view::npos ? std::string_view{} : status_text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (trim(line).empty()) {
            if (auto record = finish_paragraph()) return record;
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            if (!fields.empty()) {
                fields.back().second += '\n';
                fields.back().second += line;
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        fields.emplace_back(std::string(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
    }
    return finish_paragraph();
}

}  // namespace velmora::diagpack
