/*
 * Runs create_directories against a table of starting trees and checks its result, its error code
 * and the mode bits left on disk. The fixture owns one scratch directory, which the loop empties
 * and rebuilds for each row, so no row depends on the one before. Each row then puts its obstacle
 * in place, makes the call and compares modes.
 */
#include "platform/directories.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/umask.hpp"

namespace velmora::platform {
namespace directories_test {

namespace fs = std::filesystem;

class CreateDirectories : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's tree.
        dir_ = fs::temp_directory_path() / ("velmora-directories-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Each level made gets the mode asked for, even under umask 000; something other than a
// directory in the way fails with ENOTDIR and nothing is made below it.
TEST_F(CreateDirectories, MadeLevelsTakeTheModeAskedFor) {
    // With no bits masked, a level made too wide shows up as it is; under umask 022 a level made
    // with 0777 would read back as 0755.
    const test_support::UmaskScope open_umask(0);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string target;  // below dir_
        // No value means the call is expected to succeed.
        std::optional<int> error;
        std::vector<std::string> made;  // below dir_, each 0710
    };
    const std::vector<Case> cases = {
        {"a missing tree", [] {}, "a/b/c", std::nullopt, {"a", "a/b", "a/b/c"}},
        {"a trailing separator", [] {}, "a/b/", std::nullopt, {"a", "a/b"}},
        {"all of it there already", [&] { fs::create_directories(dir_ / "a"); }, "a", std::nullopt, {}},
        {"a file at a middle level", [&] { std::ofstream(dir_ / "a") << "x"; }, "a/b", ENOTDIR, {}},
        {"a file at the last level", [&] { std::ofstream(dir_ / "a") << "x"; }, "a", ENOTDIR, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        // Under umask 0 this directory comes out as 0777, so the chmod pins it to the 0755 that
        // the check after the call compares with.
        fs::create_directories(dir_);
        ::chmod(dir_.c_str(), 0755);
        c.arrange();
        const auto made = create_directories(dir_ / c.target, 0710);
        if (c.error) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().value(), *c.error);
        } else {
            ASSERT_TRUE(made) << made.error().message();
        }
        EXPECT_EQ(test_support::mode_of(dir_.c_str()), 0755) << "an existing level keeps its mode";
        for (const auto& level : c.made) EXPECT_EQ(test_support::mode_of((dir_ / level).c_str()), 0710) << level;
    }
}

}  // namespace directories_test
}  // namespace velmora::platform
