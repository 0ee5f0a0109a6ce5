/*
 * Exercises credential reading and the choice of profile directory against real files and
 * environment variables. The fixture gives each test a directory of its own and points
 * CREDENTIALS_DIRECTORY at it; a test then writes files, reads them back by target name and
 * compares. The environment belongs to the whole process, so tests that change it must run one
 * after another. One test also starts this program again to get a process with different
 * privileges.
 */
#include "platform/credential_store.hpp"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

#include "platform/profile_dir.hpp"
#include "support/log_capture.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class CredentialFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel processes and separate tests apart; the
        // removal below clears what an earlier run with the same id may have left.
        dir_ = fs::temp_directory_path() / ("velmora-cred-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("CREDENTIALS_DIRECTORY", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CREDENTIALS_DIRECTORY");
        fs::remove_all(dir_);
    }
    // The stream is a temporary that closes at the end of its statement, so the content is written
    // out before the mode changes. chmod sets the exact mode whatever the umask, and the default
    // 0600 meets the owner-only rule.
    void write(const std::string& name, const std::string& content, mode_t mode = 0600) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        ::chmod((dir_ / name).c_str(), mode);
    }
    fs::path dir_;
};

TEST_F(CredentialFiles, LinesGiveUserNameAndPassword) {
    struct Case {
        std::string content;
        std::optional<std::string> user;
        std::optional<std::string> password;
    };
    // Expected results: only line ends separate the fields, so colons and spaces stay in the
    // password, a carriage return before the newline is dropped, and the last newline is optional.
    // An empty line yields no value for its field, yet the read succeeds, even for an empty file.
    const Case cases[] = {
        {"alice\ns3cret:with:colons\n", "alice", "s3cret:with:colons"},
        {"alice\r\npass word\r\n", "alice", "pass word"},
        {"alice\npw", "alice", "pw"},
        {"alice", "alice", std::nullopt},
        {"alice\n", "alice", std::nullopt},
        {"\npw\n", std::nullopt, "pw"},
        {"", std::nullopt, std::nullopt},
        {"\xC3\xA9l\xC3\xA8ve\nmot\n", "\xC3\xA9l\xC3\xA8ve", "mot"},
    };
    for (const Case& c : cases) {
        // Opening for output truncates, so each case replaces the content of the one before.
        write("velmora_client", c.content);
        auto cred = read_generic_credential("velmora_client");
        ASSERT_TRUE(cred.has_value()) << c.content;
        EXPECT_EQ(cred->user_name() ? std::optional<std::string>(*cred->user_name()) : std::nullopt, c.user);
        EXPECT_EQ(cred->password() ? std::optional<std::string>(*cred->password()) : std::nullopt, c.password);
    }
}

// A credential moved from, by construction or by assignment, has no lines left.
TEST_F(CredentialFiles, AMovedFromCredentialHoldsNoLines) {
    write("velmora_client", "alice\npw\n");
    const auto expect_read = [](const auto& cred) {
        EXPECT_EQ(cred.user_name(), std::optional<std::string_view>("alice"));
        EXPECT_EQ(cred.password(), std::optional<std::string_view>("pw"));
    };
    const auto expect_empty = [](const auto& cred) {
        EXPECT_EQ(cred.password(), std::nullopt);
        EXPECT_EQ(cred.user_name(), std::nullopt);
    };
    auto first = read_generic_credential("velmora_client");
    ASSERT_TRUE(first.has_value());
    // Moving out of *first leaves the optional engaged, so the emptied credential can still be
    // inspected below.
    auto constructed(std::move(*first));
    expect_read(constructed);
    expect_empty(*first);

    // This target already holds a credential of its own, so the assignment has old bytes to wipe
    // before it takes over the new ones.
    auto target = read_generic_credential("velmora_client");
    ASSERT_TRUE(target.has_value());
    *target = std::move(constructed);
    expect_read(*target);
    expect_empty(constructed);
}

TEST_F(CredentialFiles, UnusableSourcesCountAsNotFound) {
    EXPECT_FALSE(read_generic_credential("missing").has_value());

    std::vector<test_support::LogRecord> records;
    {
        // The capture lasts for this block only, so the records are copied out before it ends.
        test_support::LogCapture logs;
        write("loose", "u\np\n", 0640);
        EXPECT_FALSE(read_generic_credential("loose").has_value());
        records = logs.records();
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    // The mode is expected in octal, as it was given to write.
    EXPECT_EQ(records[0].message, "Ignoring credential file for loose: it is readable by group or others (mode 0640)");
    // 0604 opens the file to others but not to the group, the counterpart of 0640 above.
    write("world", "u\np\n", 0604);
    EXPECT_FALSE(read_generic_credential("world").has_value());

    // The bytes FF and FE never occur in UTF-8.
    write("not_utf8", "u\n\xFF\xFE\n");
    EXPECT_FALSE(read_generic_credential("not_utf8").has_value());

    write("real", "u\np\n");
    // The link points at a file that is itself accepted two lines further down, so the refusal is
    // due to the link alone.
    fs::create_symlink(dir_ / "real", dir_ / "link");
    EXPECT_FALSE(read_generic_credential("link").has_value());
    EXPECT_TRUE(read_generic_credential("real").has_value());

    fs::create_directory(dir_ / "adir");
    EXPECT_FALSE(read_generic_credential("adir").has_value());
    EXPECT_FALSE(read_generic_credential("../real").has_value());
    EXPECT_FALSE(read_generic_credential("..").has_value());

    ::unsetenv("CREDENTIALS_DIRECTORY");
    // The file still exists; only the variable that leads to it is gone.
    EXPECT_FALSE(read_generic_credential("real").has_value());
    ::setenv("CREDENTIALS_DIRECTORY", (dir_ / "nonexistent").c_str(), 1);
    EXPECT_FALSE(read_generic_credential("real").has_value());
}

// A host started with privileges its caller lacks (set-user-id) takes no credential
// folder from the caller's environment. The test starts itself again as such a process:
// real user nobody, effective user root, so the kernel marks the exec as secure.
TEST_F(CredentialFiles, APrivilegedHostIgnoresTheCallersFolder) {
    write("real", "alice\npw\n");
    // Set only in the process started below, which returns from this branch and so never forks
    // again. It runs SetUp itself and therefore has its own directory and file.
    if (std::getenv("VELMORA_TEST_SECURE_CHILD") != nullptr) {
        ASSERT_EQ(::getauxval(AT_SECURE), 1u);
        EXPECT_FALSE(read_generic_credential("real").has_value());
        return;
    }
    // An ordinary process does find the credential, so the child's empty result has to come from
    // its privileges.
    EXPECT_TRUE(read_generic_credential("real").has_value());
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process whose real and effective users differ needs root";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("VELMORA_TEST_SECURE_CHILD", "1", 1);
        const std::string filter = "--gtest_filter=CredentialFiles.APrivilegedHostIgnoresTheCallersFolder";
        // Real user 65534 with effective and saved user 0 makes the two ids differ at the exec.
        // The filter limits the new process to this test. execl returns only on failure, and _exit
        // then ends the child without running the exit handlers copied from the parent.
        if (::setresuid(65534, 0, 0) == 0) ::execl("/proc/self/exe", "credential_store_test", filter.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 means the child's checks passed; 127 means the user switch or the exec failed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An empty value counts the same as an unset one, an absolute path is taken as it stands, and a
// relative one is an error instead of a return to the default.
TEST(ProfileDirectory, EnvironmentOverridesDefault) {
    ::unsetenv("VELMORA_PROFILE_DIR");
    EXPECT_EQ(default_user_profile_directory().value(), fs::path("/var/lib/orlinde/velmora/profile"));
    ::setenv("VELMORA_PROFILE_DIR", "", 1);
    EXPECT_EQ(default_user_profile_directory().value(), fs::path("/var/lib/orlinde/velmora/profile"));
    ::setenv("VELMORA_PROFILE_DIR", "/tmp/profile", 1);
    EXPECT_EQ(default_user_profile_directory().value(), fs::path("/tmp/profile"));
    ::setenv("VELMORA_PROFILE_DIR", "relative/profile", 1);
    EXPECT_FALSE(default_user_profile_directory().has_value());
    ::unsetenv("VELMORA_PROFILE_DIR");
}

}  // namespace
}  // namespace velmora::platform
