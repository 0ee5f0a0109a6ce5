#include "common/config_file.hpp"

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
        dir_ = fs::temp_directory_path() / ("velmora-cfg-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::unsetenv("VELMORA_CONFIG_FILENAME");
    }
    void TearDown() override {
        ::unsetenv("VELMORA_CONFIG_FILENAME");
        fs::remove_all(dir_);
    }
    fs::path write(const std::string& name, const std::string& content) {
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
    EXPECT_THAT(r, IsError(ConfigFileError::Kind::FileNotFound, "Configuration File '" + missing + "' not found"));
    EXPECT_EQ(ConfigurationInitError::config_initialization(r.error()).display(),
              "Failed to initializing configuration: Configuration File '" + missing + "' not found");
}

TEST_F(ConfigFile, RelativeVariableIsRefusedWithoutReading) {
    // A file of that name in the working directory would otherwise decide the configuration.
    const fs::path def = write("default.cfg", "default");
    for (const char* relative : {"velmora-ksp.cfg", "./velmora-ksp.cfg", "../etc/velmora-ksp.cfg"}) {
        ::setenv("VELMORA_CONFIG_FILENAME", relative, 1);
        auto r = read_config_file(def);
        ASSERT_FALSE(r.has_value()) << relative;
        EXPECT_THAT(r, IsError(ConfigFileError::Kind::RelativePath,
                               "Configuration File '" + std::string(relative) + "' is not an absolute path"));
    }
}

TEST_F(ConfigFile, ReadFailures) {
    const fs::path not_utf8 = write("latin1.cfg", "{\"a\":\"\xE9\"}");
    auto r = read_config_file(not_utf8);
    ASSERT_THAT(r, IsError(ConfigFileError::Kind::IoOtherError));
    EXPECT_THAT(r.error().display(), HasSubstr("error. Error: 'stream did not contain valid UTF-8'"));

    auto dir_as_file = read_config_file(dir_);
    EXPECT_THAT(dir_as_file, IsError(ConfigFileError::Kind::IoOtherError));

    ::setenv("VELMORA_CONFIG_FILENAME", "\xFF\xFE", 1);
    auto invalid = read_config_file(not_utf8);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().display(), "Invalid Configuration FileName Error: 'NotUnicode(\"\\x{ff}\\x{fe}\")'");
    ::unsetenv("VELMORA_CONFIG_FILENAME");

    if (::geteuid() != 0) {  // root reads anything
        const fs::path locked = write("locked.cfg", "{}");
        ::chmod(locked.c_str(), 0);
        auto denied = read_config_file(locked);
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().display(), "Configuration File '" + locked.string() + "' Permission error");
    }

    // Paths from the environment cannot break a log line.
    EXPECT_EQ(ConfigFileError::file_not_found("a\nb").display(), "Configuration File 'a\\nb' not found");
}

TEST_F(ConfigFile, EmptyOrInvalidTextReadsAndFailsAsDeserialization) {
    EXPECT_EQ(read_config_file(write("empty.cfg", "")), "");
    auto parsed = SdkConfig::create("");
    ASSERT_THAT(parsed, IsError(ConfigFileError::Kind::Deserialization));
    EXPECT_THAT(parsed.error().display(), HasSubstr("Configuration Deserialization Error: "));
    EXPECT_THAT(parsed.error().display(), HasSubstr("at line 1 column"));
}

}  // namespace config_file_test
}  // namespace velmora::common
