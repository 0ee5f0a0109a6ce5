#include "diagpack/log_files.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "diagpack/text.hpp"

namespace velmora::diagpack {

namespace {

using nlohmann::json;

// Captures the reader's message for text that does not parse, without exceptions.
class ParseErrorText final : public nlohmann::json_sax<json> {
public:
    std::string message;

    bool null() override { return true; }
    bool boolean(bool /*value*/) override { return true; }
    bool number_integer(number_integer_t /*value*/) override { return true; }
    bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
    bool string(string_t& /*value*/) override { return true; }
    bool binary(binary_t& /*value*/) override { return true; }
    bool start_object(std::size_t /*size*/) override { return true; }
    bool key(string_t& /*value*/) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t /*size*/) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const json::exception& ex) override {
        message = ex.what();
        return false;
    }
};

StepResult<json> parse_json(std::string_view text) {
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) return value;
    ParseErrorText error;
    json::sax_parse(text, &error);
    return step_failure(error.message.empty() ? "invalid JSON" : error.message);
}

}  // namespace

StepResult<LogLocation> split_log_path(std::string_view log_file) {
    // Split as the library splits it when it opens the log: empty and "." components name
    // nothing, so "/var/log/ksp.log/." logs to /var/log as "ksp.log"; ".." stays a component.
    const bool rooted = log_file.starts_with('/');
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= log_file.size();) {
        std::size_t slash = log_file.find('/', start);
        if (slash == std::string_view::npos) slash = log_file.size();
        const std::string_view part = log_file.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) return step_failure("Failed to read log file directory from config");
    if (parts.back() == "..") return step_failure("Failed to read log file name from config");
    std::string parent = rooted ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i != 0) parent += '/';
        parent += parts[i];
    }
    return LogLocation{.directory = std::filesystem::path(parent), .file_name = std::string(parts.back())};
}

StepResult<LogLocation> log_location_from_config(std::string_view config_text) {
    auto config = parse_json(config_text);
    if (!config) return std::unexpected(std::move(config.error()));
    const json* log_file = nullptr;
    if (config->is_object()) {
        const auto logging = config->find("logging");
        if (logging != config->end() && logging->is_object()) {
            const auto it = logging->find("log_file");
            if (it != logging->end() && it->is_string()) log_file = &*it;
        }
    }
    if (log_file == nullptr) return step_failure("Failed to read log location from config");
    return split_log_path(log_file->get_ref<const std::string&>());
}

StepResult<std::vector<std::filesystem::path>> matching_log_files(const LogLocation& location) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(location.directory, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // The library never writes its logs through a link, so a link here is not one of
        // them and may point anywhere.
        std::error_code link_ec;
        if (it->is_symlink(link_ec)) continue;
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !type_ec) continue;
        if (lossy_utf8(it->path().filename().native()).find(location.file_name) !=
            std::string::npos) {
            found.push_back(it->path());
        }
    }
    if (ec) return std::unexpected(StepError{ec.message()});
    return found;
}

}  // namespace velmora::diagpack
