#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <set>

#include "scratch_tree.hpp"

namespace velmora::diagpack::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::vector<std::string> kSteps = {"Collecting os info", "Collecting config files",
                                         "Collecting log files", "Collecting ksp info"};

std::vector<std::string> full_run_out() {
    auto lines = kSteps;
    lines.emplace_back("Logs and config can be found at {tmp}/ksp-data.tar.gz");
    return lines;
}

std::set<std::string> entry_names(const ArchiveContents& contents) {
    std::set<std::string> names;
    for (const auto& [name, entry] : contents.entries) names.insert(name);
    return names;
}

std::set<std::string> in_archive(std::initializer_list<std::string_view> files) {
    std::set<std::string> names{"ksp-data"};
    for (auto f : files) names.insert("ksp-data/" + std::string(f));
    return names;
}

// One run of the program on a prepared tree, and what it must leave behind.
struct EdgeCase {
    std::string name{};
    std::function<void(ScratchTree&)> arrange{};
    int status = 0;
    std::vector<std::string> out{};  // exact lines; `{tmp}`/`{root}` expanded
    std::vector<std::string> err{};  // exact lines; a trailing "..." matches a prefix
    // Entries of the archive this run wrote; nullopt when it must not write one.
    std::optional<std::set<std::string>> archive{};
    bool dir_kept = false;
    std::function<void(const ScratchTree&)> verify{};
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

const std::set<std::string> kAllCollected =
    in_archive({"osInfo.txt", "velmora-ksp.cfg", "velmora-ksp.log", "kspPackageInfo.txt"});

std::vector<EdgeCase> edge_cases() {
    return {
        {.name = "complete_run",
         .arrange = [](ScratchTree&) {},
         .out = full_run_out(),
         .archive = kAllCollected},
        {.name = "output_directory_exists",
         .arrange =
             [](ScratchTree& t) {
                 fs::create_directory(t.out_dir());
                 ScratchTree::write(t.archive(), "old archive");
             },
         .status = 1,
         .err = {"Output directory {tmp}/ksp-data already exists."},
         .dir_kept = true,
         .verify =
             [](const ScratchTree& t) {
                 EXPECT_EQ(ScratchTree::read(t.archive()), "old archive");
                 EXPECT_TRUE(fs::is_empty(t.out_dir()));
             }},
        {.name = "link_at_output_directory",
         .arrange = [](ScratchTree& t) { fs::create_directory_symlink(t.root / "elsewhere", t.out_dir()); },
         .status = 1,
         .err = {"Output directory {tmp}/ksp-data already exists."},
         .dir_kept = true,
         .verify = [](const ScratchTree& t) { EXPECT_FALSE(fs::exists(t.root / "elsewhere")); }},
        {.name = "temp_directory_missing",
         .arrange = [](ScratchTree& t) { t.settings.temp_dir = t.root / "gone"; },
         .status = 1,
         .err = {"Failed to create output directory {root}/gone/ksp-data due to: No such file or "
                 "directory."}},
        {.name = "temp_directory_not_utf8",
         .arrange =
             [](ScratchTree& t) {
                 t.settings.temp_dir = t.root / "tmp\xff";
                 fs::create_directory(t.settings.temp_dir);
             },
         .status = 1,
         .err = {"Failed to create output directory due to conversion issues."},
         .dir_kept = true,
         .verify =
             [](const ScratchTree& t) {
                 EXPECT_TRUE(fs::is_directory(t.root / "tmp\xff" / "ksp-data"));
                 EXPECT_FALSE(fs::exists(t.root / "tmp\xff" / "ksp-data.tar.gz"));
             }},
        {.name = "missing_configuration",
         .arrange = [](ScratchTree& t) { fs::remove(t.config_file()); },
         .out = full_run_out(),
         .err = {"Failed to get ksp config files, skipping. No such file or directory",
                 "Failed to get ksp logs, skipping. No such file or directory"},
         .archive = in_archive({"osInfo.txt", "kspPackageInfo.txt"})},
        {.name = "configuration_without_logging",
         .arrange = [](ScratchTree& t) { ScratchTree::write(t.config_file(), R"({"cluster":{}})"); },
         .out = full_run_out(),
         .err = {"Failed to get ksp logs, skipping. Failed to read log location from config"},
         .archive = in_archive({"osInfo.txt", "velmora-ksp.cfg", "kspPackageInfo.txt"})},
        {.name = "logging_to_terminal",
         .arrange =
             [](ScratchTree& t) {
                 ScratchTree::write(t.config_file(),
                                    R"({"logging":{"log_type":"terminal","log_level":"info"}})");
             },
         .out = full_run_out(),
         .err = {"Failed to get ksp logs, skipping. Failed to read log location from config"},
         .archive = in_archive({"osInfo.txt", "velmora-ksp.cfg", "kspPackageInfo.txt"})},
        {.name = "log_file_not_a_string",
         .arrange = [](ScratchTree& t) { ScratchTree::write(t.config_file(), R"({"logging":{"log_file":7}})"); },
         .out = full_run_out(),
         .err = {"Failed to get ksp logs, skipping. Failed to read log location from config"},
         .archive = in_archive({"osInfo.txt", "velmora-ksp.cfg", "kspPackageInfo.txt"})},
        {.name = "configuration_not_json",
         .arrange = [](ScratchTree& t) { ScratchTree::write(t.config_file(), "logging = file"); },
         .out = full_run_out(),
         .err = {"Failed to get ksp logs, skipping. [json.exception.parse_error.101] parse error..."},
         .archive = in_archive({"osInfo.txt", "velmora-ksp.cfg", "kspPackageInfo.txt"})},
        {.name = "log_directory_missing",
         .arrange =
             [](ScratchTree& t) {
                 ScratchTree::write(t.config_file(),
                                    t.expand(R"({"logging":{"log_file":"{root}/nowhere/velmora-ksp.log"}})"));
             },
         .out = full_run_out(),
         .err = {"Failed to get ksp logs, skipping. No such file or directory"},
         .archive = in_archive({"osInfo.txt", "velmora-ksp.cfg", "kspPackageInfo.txt"})},
        {.name = "log_names_match_by_substring_and_case",
         .arrange =
             [](ScratchTree& t) {
                 ScratchTree::write(t.logs / "velmora-ksp.log.2024-05-01", "rotated");
                 ScratchTree::write(t.logs / "old-velmora-ksp.log", "old");
                 ScratchTree::write(t.logs / "Velmora-KSP.log", "other case");
                 ScratchTree::write(t.logs / "unrelated.txt", "unrelated");
                 fs::create_directory(t.logs / "velmora-ksp.log.d");
                 ScratchTree::write(t.logs / "velmora-ksp.log.d" / "inner.log", "inner");
                 // A link to a directory counts as a directory.
                 fs::create_directory_symlink(t.logs / "velmora-ksp.log.d",
                                              t.logs / "velmora-ksp.log.link");
             },
         .out = full_run_out(),
         .archive = in_archive({"osInfo.txt", "velmora-ksp.cfg", "kspPackageInfo.txt",
                                "velmora-ksp.log", "velmora-ksp.log.2024-05-01",
                                "old-velmora-ksp.log"})},
        // The library never writes its logs through a link, so a link among them names some
        // other file, which must stay out of the bundle.
        {.name = "link_among_log_files",
         .arrange =
             [](ScratchTree& t) {
                 ScratchTree::write(t.root / "id_ecdsa", "-----BEGIN PRIVATE KEY-----\n");
                 fs::create_symlink(t.root / "id_ecdsa", t.logs / "velmora-ksp.log.1");
             },
         .out = full_run_out(),
         .archive = kAllCollected},
        // The library logs to the same files when the path ends in a "." component.
        {.name = "log_file_ending_in_a_dot_component",
         .arrange =
             [](ScratchTree& t) {
                 ScratchTree::write(t.config_file(), nlohmann::json{{"logging", {{"log_type", "file"},
                                                                                  {"log_file", (t.logs / "velmora-ksp.log/.").string()}}}}
                                                         .dump());
             },
         .out = full_run_out(),
         .archive = kAllCollected},
        {.name = "package_not_installed",
         .arrange =
             [](ScratchTree& t) {
                 ScratchTree::write(t.root / "status",
                                    "Package: velmora-ksp\nStatus: deinstall ok config-files\n"
                                    "Version: 2.7.4-1\n\nPackage: base-files\n"
                                    "Status: install ok installed\n");
             },
         .out = full_run_out(),
         .err = {"Failed to get ksp package details, skipping. Wmi Query returned no results. "
                 "This probably means the package is not installed"},
         .archive = in_archive({"osInfo.txt", "velmora-ksp.cfg", "velmora-ksp.log"})},
        {.name = "package_database_unreadable",
         .arrange = [](ScratchTree& t) { fs::remove(t.root / "status"); },
         .out = full_run_out(),
         .err = {"Failed to get ksp package details, skipping. Failed to make wmi query"},
         .archive = in_archive({"osInfo.txt", "velmora-ksp.cfg", "velmora-ksp.log"})},
        {.name = "os_version_missing",
         .arrange = [](ScratchTree& t) { ScratchTree::write(t.root / "os-release", "ID=test\n"); },
         .out = full_run_out(),
         .err = {"Failed to get os info, skipping. Failed to retrieve os version"},
         .archive = in_archive({"velmora-ksp.cfg", "velmora-ksp.log", "kspPackageInfo.txt"})},
        {.name = "kernel_release_missing",
         .arrange = [](ScratchTree& t) { t.settings.kernel_release = [] { return std::optional<std::string>(); }; },
         .out = full_run_out(),
         .err = {"Failed to get os info, skipping. Failed to retrieve kernel version"},
         .archive = in_archive({"velmora-ksp.cfg", "velmora-ksp.log", "kspPackageInfo.txt"})},
        {.name = "old_archive_overwritten",
         .arrange = [](ScratchTree& t) { ScratchTree::write(t.archive(), std::string(50000, 'x')); },
         .out = full_run_out(),
         .archive = kAllCollected},
        {.name = "archive_path_is_a_directory",
         .arrange = [](ScratchTree& t) { fs::create_directory(t.archive()); },
         .out = kSteps,
         .err = {"Failed to archive output directory, {tmp}/ksp-data, skipping. Is a directory"},
         .dir_kept = true,
         .verify =
             [](const ScratchTree& t) {
                 EXPECT_TRUE(fs::exists(t.out_dir() / "osInfo.txt"));
                 EXPECT_TRUE(fs::exists(t.out_dir() / "kspPackageInfo.txt"));
             }},
    };
}

class CollectorEdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(CollectorEdgeCases, RunLeavesExpectedOutput) {
    const EdgeCase& c = GetParam();
    ScratchTree tree;
    c.arrange(tree);

    const RunResult result = run_collector(tree.settings);

    EXPECT_EQ(result.status, c.status);
    std::vector<std::string> out;
    for (const auto& line : c.out) out.push_back(tree.expand(line));
    EXPECT_EQ(result.out, out);
    ASSERT_EQ(result.err.size(), c.err.size()) << ::testing::PrintToString(result.err);
    for (std::size_t i = 0; i < c.err.size(); ++i) {
        std::string want = tree.expand(c.err[i]);
        if (want.ends_with("...")) {
            want.resize(want.size() - 3);
            EXPECT_TRUE(result.err[i].starts_with(want)) << result.err[i];
        } else {
            EXPECT_EQ(result.err[i], want);
        }
    }

    EXPECT_EQ(fs::exists(fs::symlink_status(tree.settings.temp_dir / "ksp-data")), c.dir_kept);
    if (c.archive) {
        const ArchiveContents contents = read_archive(tree.archive());
        EXPECT_EQ(contents.error, "");
        EXPECT_EQ(entry_names(contents), *c.archive);
    } else if (!c.verify) {
        EXPECT_FALSE(fs::exists(tree.archive()));
    }
    if (c.verify) c.verify(tree);
}

INSTANTIATE_TEST_SUITE_P(Diagpack, CollectorEdgeCases, ::testing::ValuesIn(edge_cases()),
                         [](const auto& info) { return info.param.name; });

// Help and usage errors end the run before anything is created.
TEST(CollectorCommandLine, HelpAndUnknownArgumentsCreateNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool help_on_out;
    };
    const Case cases[] = {
        {{"-h"}, 0, true},
        {{"--help"}, 0, true},
        {{"--version"}, 2, false},
        {{"--bogus"}, 2, false},
        {{"extra"}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        ScratchTree tree;
        const RunResult result = run_collector(tree.settings, c.args);
        EXPECT_EQ(result.status, c.status);
        if (c.help_on_out) {
            EXPECT_THAT(::testing::PrintToString(result.out), HasSubstr("sdk_info"));
            EXPECT_THAT(::testing::PrintToString(result.out),
                        HasSubstr("Collects Velmora SDK logs and config files"));
            EXPECT_THAT(result.err, IsEmpty());
        } else {
            EXPECT_THAT(result.out, IsEmpty());
            EXPECT_THAT(result.err, ::testing::Not(IsEmpty()));
        }
        EXPECT_TRUE(fs::is_empty(tree.tmp));
    }
}

class CollectorRun : public ::testing::Test {
protected:
    ScratchTree tree;
};

TEST_F(CollectorRun, ArchiveHoldsCollectedFilesWithTheirMetadata) {
    fs::permissions(tree.config_file(), fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read);
    // Copies are fresh files, so their entries carry the time of the run. A file's time may
    // come from the fine clock, a second ahead of time()'s coarse one near a second's end.
    const time_t before = std::time(nullptr);
    const RunResult result = run_collector(tree.settings);
    const time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ASSERT_EQ(result.status, 0);
    ASSERT_THAT(result.err, IsEmpty());

    EXPECT_FALSE(fs::exists(tree.out_dir()));
    EXPECT_EQ(fs::status(tree.archive()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const ArchiveContents contents = read_archive(tree.archive());
    ASSERT_EQ(contents.error, "");
    EXPECT_EQ(contents.filter, ARCHIVE_FILTER_GZIP);
    EXPECT_EQ(contents.format, ARCHIVE_FORMAT_TAR_GNUTAR);
    ASSERT_EQ(entry_names(contents), kAllCollected);

    const auto& e = contents.entries;
    EXPECT_EQ(e.at("ksp-data").type, unsigned{AE_IFDIR});
    EXPECT_EQ(e.at("ksp-data/osInfo.txt").data,
              fmt::format("Platform: linux-{}\nVersion: {}\n", kKernelRelease, kPrettyName));
    EXPECT_EQ(e.at("ksp-data/velmora-ksp.cfg").data, default_config(tree));
    EXPECT_EQ(e.at("ksp-data/velmora-ksp.cfg").perm, mode_t{0640});
    EXPECT_EQ(e.at("ksp-data/velmora-ksp.log").data, kLogContent);
    for (const auto& [name, entry] : e) {
        EXPECT_GE(entry.mtime, before) << name;
        EXPECT_LE(entry.mtime, after) << name;
    }

    // One compact object, first installed record only, no trailing line break.
    const std::string& record = e.at("ksp-data/kspPackageInfo.txt").data;
    EXPECT_EQ(record.find('\n', record.rfind('"')), std::string::npos);
    const auto json = nlohmann::ordered_json::parse(record);
    EXPECT_EQ(json.dump(), record);
    EXPECT_EQ(json.at("Package"), "velmora-ksp");
    EXPECT_EQ(json.at("Version"), "2.7.4-1");
    EXPECT_EQ(json.at("Status"), "install ok installed");
    EXPECT_EQ(json.at("Description"),
              "Velmora key storage provider\n Keeps private keys in a cluster of network HSMs.\n"
              " .\n Second paragraph.");
}

TEST_F(CollectorRun, GzipStreamHasPlainHeaderAndEndsRightAfterTheArchive) {
    ASSERT_EQ(run_collector(tree.settings).status, 0);
    const std::string gz = ScratchTree::read(tree.archive());
    ASSERT_GE(gz.size(), 18u);

    // ID1 ID2 CM=deflate FLG=0 (no name, comment, extra) MTIME=0 XFL=0 (level 6) OS=3 (Unix).
    const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    EXPECT_EQ(gz.substr(0, 10), header);

    const Inflated tar = gunzip(gz);
    ASSERT_EQ(tar.error, "");
    // Trailer: ISIZE is the tar stream's length.
    const auto* t = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
    EXPECT_EQ(std::uint32_t{t[0]} | std::uint32_t{t[1]} << 8 | std::uint32_t{t[2]} << 16 |
                  std::uint32_t{t[3]} << 24,
              tar.data.size());

    // Headers and data blocks of every entry, then exactly the two zero blocks.
    std::size_t expected = 1024;
    for (const auto& [name, entry] : read_archive(tree.archive()).entries) {
        expected += 512 + (entry.data.size() + 511) / 512 * 512;
    }
    EXPECT_EQ(tar.data.size(), expected);
    EXPECT_EQ(tar.data.substr(tar.data.size() - 1024), std::string(1024, '\0'));
}

TEST_F(CollectorRun, LinkPlantedAtArchivePathIsReplacedNotFollowed) {
    const fs::path victim = tree.root / "victim";
    const fs::path absent = tree.root / "absent";
    for (const fs::path& target : {victim, absent}) {
        SCOPED_TRACE(target.filename().string());
        if (target == victim) ScratchTree::write(victim, "precious");
        fs::remove(tree.archive());
        fs::create_symlink(target, tree.archive());

        ASSERT_EQ(run_collector(tree.settings).status, 0);

        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree.archive())));
        EXPECT_EQ(read_archive(tree.archive()).error, "");
        if (target == victim) EXPECT_EQ(ScratchTree::read(victim), "precious");
        else EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
    }
}

TEST_F(CollectorRun, OutputDirectoryIsPrivateWhileCollecting) {
    // Keep the directory by making the archive step fail, then look at it.
    fs::create_directory(tree.archive());
    ASSERT_EQ(run_collector(tree.settings).status, 0);
    EXPECT_EQ(fs::status(tree.out_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace velmora::diagpack::testing
