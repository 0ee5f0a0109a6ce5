#pragma once
// Finding the component's log files from its configuration.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "diagpack/step_error.hpp"

namespace velmora::diagpack {

struct LogLocation {
    std::filesystem::path directory;
    std::string file_name;
};

// Splits a configured log file path into its directory and its last component.
[[nodiscard]] StepResult<LogLocation> split_log_path(std::string_view log_file);

// Reads `logging.log_file` from the configuration's JSON text.
[[nodiscard]] StepResult<LogLocation> log_location_from_config(std::string_view config_text);

// Every non-directory entry of the log directory whose name contains the log file's name
// (case-sensitive), so rotated siblings come along. Listing order.
[[nodiscard]] StepResult<std::vector<std::filesystem::path>> matching_log_files(
    const LogLocation& location);

}  // namespace velmora::diagpack
