#include "diagpack/collector.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "diagpack/archive.hpp"
#include "diagpack/file_io.hpp"
#include "diagpack/log_files.hpp"
#include "diagpack/os_info.hpp"
#include "diagpack/package_record.hpp"
#include "diagpack/text.hpp"

namespace velmora::diagpack {

namespace {

namespace fs = std::filesystem;

constexpr int kExitCannotPrepare = 1;
constexpr int kExitUsage = 2;

class Console {
public:
    Console(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    void progress(const std::string& line) { out_ << line << '\n' << std::flush; }
    void failure(const std::string& line) { err_ << line << '\n' << std::flush; }

private:
    std::ostream& out_;
    std::ostream& err_;
};

// nullopt to go on with the run, otherwise the exit status (help or a usage error).
std::optional<int> parse_command_line(std::span<const char* const> args, std::ostream& out,
                                      std::ostream& err) {
    CLI::App app{"Collects Velmora SDK logs and config files", "sdk_info"};
    const char* const no_args[] = {"sdk_info"};
    if (args.empty()) args = no_args;
    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        (void)app.exit(e, out, err);
        return kExitUsage;
    }
    return std::nullopt;
}

StepResult<void> collect_os_info(const CollectorSettings& settings, const fs::path& out_dir) {
    auto content = os_info_text(settings);
    if (!content) return std::unexpected(std::move(content.error()));
    return write_file(out_dir / "osInfo.txt", *content);
}

StepResult<void> collect_logs(const fs::path& config_file, const fs::path& out_dir) {
    auto config_text = read_file(config_file);
    if (!config_text) return std::unexpected(std::move(config_text.error()));
    auto location = log_location_from_config(*config_text);
    if (!location) return std::unexpected(std::move(location.error()));
    // The whole listing first: a listing error copies nothing.
    auto files = matching_log_files(*location);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const auto& file : *files) {
        // Refused if a link took the file's place since the listing.
        if (auto r = copy_regular_into(file, out_dir); !r) return r;
    }
    return {};
}

StepResult<void> collect_package_record(const SupportComponent& component,
                                        const CollectorSettings& settings,
                                        const fs::path& out_dir) {
    // The database's own read error is not shown, only that the query failed.
    const auto status = read_file(settings.dpkg_status_file);
    if (!status) return step_failure("Failed to make wmi query");
    const auto record = installed_package_record(*status, component.package_name);
    if (!record) {
        return step_failure(
            "Wmi Query returned no results. This probably means the package is not installed");
    }
    return write_file(out_dir / fmt::format("{}PackageInfo.txt", component.short_name), *record);
}

}  // namespace

std::string OutputDirError::display() const {
    const std::string shown = lossy_utf8(path.native());
    switch (kind) {
        case Kind::AlreadyExists:
            return fmt::format("Output directory {} already exists.", shown);
        case Kind::CreateFailed:
            return fmt::format("Failed to create output directory {} due to: {}.", shown,
                               system_message);
        case Kind::ConversionFailed:
            break;
    }
    return "Failed to create output directory due to conversion issues.";
}

std::expected<std::string, OutputDirError> prepare_output_dir(const fs::path& temp_dir,
                                                              std::string_view name) {
    const fs::path path = temp_dir / name;
    // One mkdir decides: whatever already sits at the path, a planted link included, is
    // refused rather than reused. Private, as the temporary directory may be shared.
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int errnum = errno;
        if (errnum == EEXIST) {
            return std::unexpected(OutputDirError{OutputDirError::Kind::AlreadyExists, path, {}});
        }
        return std::unexpected(OutputDirError{OutputDirError::Kind::CreateFailed, path,
                                              system_error(errnum).message});
    }
    if (!is_valid_utf8(path.native())) {
        return std::unexpected(OutputDirError{OutputDirError::Kind::ConversionFailed, path, {}});
    }
    return path.native();
}

int collect_component_info(std::span<const char* const> args, const SupportComponent& component,
                           const CollectorSettings& settings, std::ostream& out,
                           std::ostream& err) {
    if (auto status = parse_command_line(args, out, err)) return *status;

    Console console(out, err);
    const auto prepared = prepare_output_dir(settings.temp_dir, component.output_dir_name);
    if (!prepared) {
        console.failure(prepared.error().display());
        return kExitCannotPrepare;
    }
    const std::string& dir_text = *prepared;
    const fs::path out_dir(dir_text);

    console.progress("Collecting os info");
    if (auto r = collect_os_info(settings, out_dir); !r) {
        console.failure(fmt::format("Failed to get os info, skipping. {}", r.error().message));
    }

    const fs::path config_file = settings.config_dir / component.config_file_name;
    console.progress("Collecting config files");
    if (auto r = copy_into(config_file, out_dir); !r) {
        console.failure(fmt::format("Failed to get {} config files, skipping. {}",
                                    component.short_name, r.error().message));
    }

    console.progress("Collecting log files");
    if (auto r = collect_logs(config_file, out_dir); !r) {
        console.failure(fmt::format("Failed to get {} logs, skipping. {}", component.short_name,
                                    r.error().message));
    }

    console.progress(fmt::format("Collecting {} info", component.short_name));
    if (auto r = collect_package_record(component, settings, out_dir); !r) {
        console.failure(fmt::format("Failed to get {} package details, skipping. {}",
                                    component.short_name, r.error().message));
    }

    // Any failure here, ending the archive included, keeps the collected files.
    const std::string archive_text = dir_text + ".tar.gz";
    auto archive_file = create_archive_file(archive_text);
    const StepResult<void> archived =
        archive_file ? write_tar_gz(std::move(*archive_file), out_dir, component.output_dir_name)
                     : std::unexpected(std::move(archive_file.error()));
    if (!archived) {
        console.failure(fmt::format("Failed to archive output directory, {}, skipping. {}",
                                    dir_text, archived.error().message));
        return 0;
    }

    console.progress(fmt::format("Logs and config can be found at {}", archive_text));
    std::error_code ec;
    fs::remove_all(out_dir, ec);
    if (ec) console.failure(fmt::format("Failed to clean up directory, {}", dir_text));
    return 0;
}

}  // namespace velmora::diagpack
