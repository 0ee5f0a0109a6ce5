/*
 * Checks which configuration file read_config_file picks, what it returns and how it words its
 * failures. Each test writes its files into a private directory and steers the reader through
 * VELMORA_CONFIG_FILENAME, which wins over the path argument when it is set and not empty. The
 * variable belongs to the whole process, so the fixture clears it before and after each test, and
 * two of these tests cannot run at once in one process. The last test goes one step further, into
 * SdkConfig::create, to show that empty text is read successfully and fails at parsing.
 */
#include "common/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/error_matchers.hpp"

namespace velmora::common {
namespace config_file_test {

using test_support::IsError;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent test runs apart, the test name keeps tests of one run
        // apart.
        dir_ = fs::temp_directory_path() / ("velmora-cfg-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left; a missing directory
        // is no error here.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::unsetenv("VELMORA_CONFIG_FILENAME");
    }
    void TearDown() override {
        ::unsetenv("VELMORA_CONFIG_FILENAME");
        fs::remove_all(dir_);
    }
    fs::path write(const std::string& name, const std::string& content) {
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the path is handed out. Binary mode keeps the bytes as given.
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return dir_ / name;
    }
    fs::path dir_;
};

TEST_F(ConfigFile, DefaultPath) { EXPECT_EQ(default_config_path(), fs::path("/etc/orlinde/velmora/velmora-ksp.cfg")); }

TEST_F(ConfigFile, VariableChoosesTheFile) {
    const fs::path def = write("default.cfg", "default");
    const fs::path other = write("other.cfg", "other");

    EXPECT_EQ(read_config_file(def), "default");
    ::setenv("VELMORA_CONFIG_FILENAME", "", 1);  // empty counts as not set
    EXPECT_EQ(read_config_file(def), "default");
    ::setenv("VELMORA_CONFIG_FILENAME", other.c_str(), 1);
    EXPECT_EQ(read_config_file(def), "other");

    // A missing file named by the variable fails; the default is not tried.
    const std::string missing = (dir_ / "missing.cfg").string();
    ::setenv("VELMORA_CONFIG_FILENAME", missing.c_str(), 1);
    auto r = read_config_file(def);
    ASSERT_FALSE(r.has_value());
    // The message names the file from the variable, not `def`, although `def` exists and could be
    // read.
    EXPECT_THAT(r, IsError(ConfigFileError::Kind::FileNotFound, "Configuration File '" + missing + "' not found"));
    EXPECT_EQ(ConfigurationInitError::config_initialization(r.error()).display(),
              "Failed to initializing configuration: Configuration File '" + missing + "' not found");
}

TEST_F(ConfigFile, RelativeVariableIsRefusedWithoutReading) {
    // A file of that name in the working directory would otherwise decide the configuration.
    const fs::path def = write("default.cfg", "default");
    // None of these files needs to exist: the expected kind is RelativePath rather than
    // FileNotFound, so the form of the name decides.
    for (const char* relative : {"velmora-ksp.cfg", "./velmora-ksp.cfg", "../etc/velmora-ksp.cfg"}) {
        ::setenv("VELMORA_CONFIG_FILENAME", relative, 1);
        auto r = read_config_file(def);
        ASSERT_FALSE(r.has_value()) << relative;
        EXPECT_THAT(r, IsError(ConfigFileError::Kind::RelativePath,
                               "Configuration File '" + std::string(relative) + "' is not an absolute path"));
    }
}

TEST_F(ConfigFile, ReadFailures) {
    // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows instead of a continuation byte,
    // so the text is invalid.
    const fs::path not_utf8 = write("latin1.cfg", "{\"a\":\"\xE9\"}");
    auto r = read_config_file(not_utf8);
    ASSERT_THAT(r, IsError(ConfigFileError::Kind::IoOtherError));
    EXPECT_THAT(r.error().display(), HasSubstr("error. Error: 'stream did not contain valid UTF-8'"));

    auto dir_as_file = read_config_file(dir_);
    EXPECT_THAT(dir_as_file, IsError(ConfigFileError::Kind::IoOtherError));

    ::setenv("VELMORA_CONFIG_FILENAME", "\xFF\xFE", 1);
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. The error is about the name, which shows that
    // the fallback argument, itself a bad file, was not read.
    auto invalid = read_config_file(not_utf8);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().display(), "Invalid Configuration FileName Error: 'NotUnicode(\"\\x{ff}\\x{fe}\")'");
    ::unsetenv("VELMORA_CONFIG_FILENAME");

    if (::geteuid() != 0) {  // root reads anything
        const fs::path locked = write("locked.cfg", "{}");
        ::chmod(locked.c_str(), 0);
        // Mode 0 denies reading even to the owner. TearDown can still remove the file, since that
        // takes write permission on the directory only.
        auto denied = read_config_file(locked);
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().display(), "Configuration File '" + locked.string() + "' Permission error");
    }

    // Paths from the environment cannot break a log line.
    EXPECT_EQ(ConfigFileError::file_not_found("a\nb").display(), "Configuration File 'a\\nb' not found");
}

// Only a regular file of bounded size is read: a FIFO (with or without a writer) or a
// device at the path fails at once instead of hanging the open or filling memory.
TEST_F(ConfigFile, OnlyABoundedRegularFileIsRead) {
    const fs::path fifo = dir_ / "fifo.cfg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path fed = dir_ / "fed.cfg";
    ASSERT_EQ(::mkfifo(fed.c_str(), 0600), 0);
    const int reader = ::open(fed.c_str(), O_RDONLY | O_NONBLOCK);
    // The order of the two opens matters: a non-blocking open for writing fails with ENXIO while
    // no reader has the FIFO open.
    const int writer = ::open(fed.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "{}", 2), 2);
    // One byte over the limit: 1048576 + 1 = 1048577.
    const fs::path huge = write("huge.cfg", std::string((std::size_t{1} << 20) + 1, ' '));
    const struct {
        fs::path path;
        const char* error;
    } cases[] = {
        {fifo, "not a regular file"},
        {fed, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {huge, "file is larger than the limit of 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ::setenv("VELMORA_CONFIG_FILENAME", c.path.c_str(), 1);
        // The argument plays no part here, because the variable is set in each round; the expected
        // message therefore names `c.path`.
        auto r = read_config_file(fifo);
        EXPECT_THAT(r, IsError(ConfigFileError::Kind::IoOtherError,
                               "Configuration File '" + c.path.string() + "' error. Error: '" + c.error + "'"));
    }
    ::close(writer);
    ::close(reader);
    ::unsetenv("VELMORA_CONFIG_FILENAME");
    // Just within the bound is read.
    EXPECT_EQ(read_config_file(write("large.cfg", std::string(std::size_t{1} << 20, ' '))),
              std::string(std::size_t{1} << 20, ' '));
}

TEST_F(ConfigFile, EmptyOrInvalidTextReadsAndFailsAsDeserialization) {
    EXPECT_EQ(read_config_file(write("empty.cfg", "")), "");
    auto parsed = SdkConfig::create("");
    ASSERT_THAT(parsed, IsError(ConfigFileError::Kind::Deserialization));
    EXPECT_THAT(parsed.error().display(), HasSubstr("Configuration Deserialization Error: "));
    // The column is left out of the comparison; only the line is pinned.
    EXPECT_THAT(parsed.error().display(), HasSubstr("at line 1 column"));
}

}  // namespace config_file_test
}  // namespace velmora::common
