#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "diagpack/archive.hpp"
#include "diagpack/file_io.hpp"
#include "diagpack/log_files.hpp"
#include "diagpack/os_info.hpp"
#include "diagpack/package_record.hpp"
#include "diagpack/text.hpp"
#include "scratch_tree.hpp"

namespace velmora::diagpack::testing {
namespace {

TEST(OsRelease, ReadsShellStyleValues) {
    struct Case {
        std::string_view text;
        std::optional<std::string> pretty;
    };
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single Quoted $HOME'\n", "Single Quoted $HOME"},
        {"PRETTY_NAME=Unquoted\n", "Unquoted"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$x\"", "Say \"hi\" \\ $x"},
        {"# PRETTY_NAME=\"commented\"\nNAME=x\n", std::nullopt},
        {"NAME=x\nPRETTY_NAME_EXTRA=y\n", std::nullopt},
        {"NAME=x\r\nPRETTY_NAME=\"CRLF line ends\"\r\n", "CRLF line ends"},
        {"PRETTY_NAME=\"\"\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_release_value(c.text, "PRETTY_NAME"), c.pretty) << c.text;
    }
}

TEST(PackageRecord, TakesFirstInstalledRecordOfThePackage) {
    const std::string status =
        "Package: velmora-ksp\n"
        "Status: deinstall ok config-files\n"
        "Version: 1.0\n"
        "\n"
        "Package: velmora-ksp-tools\n"
        "Status: install ok installed\n"
        "\n"
        "Package: velmora-ksp\n"
        "Status: hold ok installed\n"
        "Architecture: amd64\n"
        "Version: 2.0\n"
        "Conffiles:\n"
        " /etc/orlinde/velmora/velmora-ksp.cfg 0123abcd\n"
        "\n"
        "Package: velmora-ksp\n"
        "Status: install ok installed\n"
        "Architecture: i386\n"
        "Version: 2.0\n";
    const auto record = installed_package_record(status, "velmora-ksp");
    ASSERT_TRUE(record);
    EXPECT_EQ(*record,
              R"({"Package":"velmora-ksp","Status":"hold ok installed","Architecture":"amd64",)"
              R"("Version":"2.0","Conffiles":"\n /etc/orlinde/velmora/velmora-ksp.cfg 0123abcd"})");
}

TEST(PackageRecord, AbsentOrNotInstalledGivesNothing) {
    const std::string_view statuses[] = {
        "",
        "Package: other\nStatus: install ok installed\n",
        "Package: velmora-ksp\nStatus: install reinstreq half-installed\n",
        "Package: velmora-ksp\nStatus: deinstall ok config-files\n\n",
        "Package: velmora-ksp\n",
    };
    for (auto status : statuses) {
        EXPECT_EQ(installed_package_record(status, "velmora-ksp"), std::nullopt) << status;
    }
}

TEST(PackageRecord, BytesThatAreNotUtf8AreReplaced) {
    const auto record = installed_package_record(
        "Package: velmora-ksp\nStatus: install ok installed\nMaintainer: J\xe9r\xf4me\n",
        "velmora-ksp");
    ASSERT_TRUE(record);
    EXPECT_EQ(nlohmann::json::parse(*record).at("Maintainer"), "J\uFFFDr\uFFFDme");
}

TEST(LogPath, SplitsDirectoryAndName) {
    struct Case {
        std::string_view path;
        std::string_view directory;  // empty with `error` set
        std::string_view name;
        std::string_view error;
    };
    const Case cases[] = {
        {"/var/log/velmora/velmora-ksp.log", "/var/log/velmora", "velmora-ksp.log", ""},
        {"/var/log/velmora//velmora-ksp.log", "/var/log/velmora", "velmora-ksp.log", ""},
        {"/velmora-ksp.log", "/", "velmora-ksp.log", ""},
        {"/var/log/velmora/", "/var/log", "velmora", ""},
        {"velmora-ksp.log", "", "velmora-ksp.log", ""},
        {"", "", "", "Failed to read log file directory from config"},
        {"/", "", "", "Failed to read log file directory from config"},
        {"/var/log/..", "", "", "Failed to read log file name from config"},
        // "." components name nothing, as the library reads the path when it logs.
        {"/var/log/velmora/velmora-ksp.log/.", "/var/log/velmora", "velmora-ksp.log", ""},
        {"/var/./log/velmora/./velmora-ksp.log", "/var/log/velmora", "velmora-ksp.log", ""},
        {"/var/log/velmora/.", "/var/log", "velmora", ""},
        {"/.", "", "", "Failed to read log file directory from config"},
        {"/var/../log/velmora-ksp.log", "/var/../log", "velmora-ksp.log", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto location = split_log_path(c.path);
        if (!c.error.empty()) {
            ASSERT_FALSE(location);
            EXPECT_EQ(location.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(location) << location.error().message;
        EXPECT_EQ(location->directory, fs::path(c.directory));
        EXPECT_EQ(location->file_name, c.name);
    }
}

// A log file replaced by a link after the listing is refused, not followed.
TEST(LogCopy, LinkAtSourceIsRefused) {
    ScratchTree tree;
    ScratchTree::write(tree.root / "id_ecdsa", "-----BEGIN PRIVATE KEY-----\n");
    fs::create_symlink(tree.root / "id_ecdsa", tree.logs / "velmora-ksp.log.1");
    const auto out = tree.tmp / "ksp-data";
    fs::create_directory(out);

    EXPECT_FALSE(copy_regular_into(tree.logs / "velmora-ksp.log.1", out));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "velmora-ksp.log.1")));
    ASSERT_TRUE(copy_regular_into(tree.logs / "velmora-ksp.log", out));
    EXPECT_EQ(ScratchTree::read(out / "velmora-ksp.log"), kLogContent);
}

TEST(Utf8, ValidatesAndReplacesIllFormedSequences) {
    struct Case {
        std::string_view in;
        bool valid;
        std::string_view lossy;
    };
    const Case cases[] = {
        {"ksp-data", true, "ksp-data"},
        {"caf\xc3\xa9", true, "caf\xc3\xa9"},
        {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
        {"\xe2\x82", false, "\xef\xbf\xbd"},         // truncated: one replacement
        {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    }
}

// The stream only reaches the file when the archive and the gzip stream are ended, so a
// full device fails exactly there; that must be reported, not passed over.
TEST(TarGz, FailureWhileEndingTheArchiveIsReported) {
    ScratchTree tree;
    ScratchTree::write(tree.tmp / "small.txt", "small");
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.get(), 0);
    const auto written = write_tar_gz(std::move(full), tree.tmp, "ksp-data");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "No space left on device");
}

TEST(TarGz, UnreadableDirectoryIsReported) {
    ScratchTree tree;
    UniqueFd out(::open((tree.root / "out.tar.gz").c_str(), O_WRONLY | O_CREAT, 0600));
    const auto written = write_tar_gz(std::move(out), tree.root / "missing", "ksp-data");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "No such file or directory");
}

}  // namespace
}  // namespace velmora::diagpack::testing
