#pragma once
// The support information run: OS facts, configuration, logs and package record gathered
// into an output directory under the temporary directory, then packed into an archive.

#include <expected>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>

#include "diagpack/component.hpp"
#include "diagpack/settings.hpp"

namespace velmora::diagpack {

// Why the output directory cannot be prepared; the only failure that stops a run.
struct OutputDirError {
    enum class Kind { AlreadyExists, CreateFailed, ConversionFailed };
    Kind kind;
    std::filesystem::path path;
    // The system's text, for CreateFailed.
    std::string system_message;

    [[nodiscard]] std::string display() const;
};

// Creates `temp_dir/name` with one mkdir (nothing already there is reused, links included),
// private to the caller, and returns it as UTF-8 text.
[[nodiscard]] std::expected<std::string, OutputDirError> prepare_output_dir(
    const std::filesystem::path& temp_dir, std::string_view name);

// The whole program: parses `args` (argv), runs every step for `component` and returns the
// exit status (0 after a run or for help, 1 when the output directory cannot be prepared,
// 2 for a command-line error). Progress goes to `out`, failures to `err`.
[[nodiscard]] int collect_component_info(std::span<const char* const> args,
                                         const SupportComponent& component,
                                         const CollectorSettings& settings, std::ostream& out,
                                         std::ostream& err);

}  // namespace velmora::diagpack
