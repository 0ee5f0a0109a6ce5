#pragma once
// A private directory tree per test standing in for the machine: temporary directory,
// configuration directory, log directory, dpkg status and os-release.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "diagpack/settings.hpp"

namespace velmora::diagpack::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kKernelRelease = "6.1.0-test";
inline constexpr std::string_view kPrettyName = "Test Linux 1 (scratch)";

class ScratchTree {
public:
    ScratchTree();
    ~ScratchTree();
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;

    fs::path root;
    fs::path tmp;   // stands in for TMPDIR
    fs::path etc;   // configuration directory
    fs::path logs;  // log directory named by the default configuration
    CollectorSettings settings;

    [[nodiscard]] fs::path config_file() const { return etc / "velmora-ksp.cfg"; }
    [[nodiscard]] fs::path out_dir() const { return tmp / "ksp-data"; }
    [[nodiscard]] fs::path archive() const { return tmp / "ksp-data.tar.gz"; }

    // `{tmp}` and `{root}` replaced by this tree's paths.
    [[nodiscard]] std::string expand(std::string_view text) const;

    static void write(const fs::path& path, std::string_view content);
    static std::string read(const fs::path& path);
};

// Default file contents the tree starts with.
std::string default_config(const ScratchTree& tree);
std::string default_status();
inline constexpr std::string_view kLogContent = "2024-05-02T10:00:00Z INFO started\n";

struct RunResult {
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

RunResult run_collector(const CollectorSettings& settings, std::vector<std::string> args = {});

struct ArchiveEntry {
    unsigned type = 0;  // AE_IFREG, AE_IFDIR, ...
    std::string data;
    mode_t perm = 0;
    time_t mtime = 0;
};

struct ArchiveContents {
    int filter = 0;  // ARCHIVE_FILTER_*
    int format = 0;  // ARCHIVE_FORMAT_* of the entries
    std::map<std::string, ArchiveEntry> entries;  // names without a trailing slash
    std::string error;                            // empty when read to the end
};

ArchiveContents read_archive(const fs::path& path);

// The gzip member inflated; `error` set when the stream is not one complete member.
struct Inflated {
    std::string data;
    std::string error;
};
Inflated gunzip(std::string_view compressed);

}  // namespace velmora::diagpack::testing
