/*
 * Exercises read_regular_file and the descriptor owner UniqueFd on real files, a directory, a
 * FIFO, a symlink and a procfs entry. The fixture gives each of its tests a scratch directory and
 * a helper that writes a file with an exact mode. One table covers the accepted and refused cases,
 * and smaller tests cover the reported mode, directory-relative names and files that report size
 * 0. Ownership is checked by asking the kernel whether a raw descriptor number is still open.
 */
#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using Kind = FileReadError::Kind;

class FileReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep both parallel processes and the tests within one
        // process in separate directories.
        dir_ = fs::temp_directory_path() / ("velmora-file-read-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The unnamed stream is destroyed at the end of its statement, so the content is flushed and
    // closed before the chmod. Setting the mode afterwards makes it exact whatever the umask.
    std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        ::chmod((dir_ / name).c_str(), mode);
        return (dir_ / name).string();
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(FileReadTest, ReadsWholeRegularFilesAndRefusesTheRest) {
    // The length is given because the literal holds a NUL: 5 + 1 + 5 = 11 bytes. Without it the
    // string would end at "hello", and a read that stopped at the NUL would go unnoticed.
    write("small", std::string("hello\0world", 11), 0644);
    write("empty", "");
    // 16 and 17 bytes sit on either side of max_size = 16: a file of exactly the limit is read,
    // one byte more is TooLarge.
    write("at-limit", std::string(16, 'a'));
    write("over-limit", std::string(17, 'a'));
    write("shared", "key", 0640);
    write("writable-by-others", "key", 0602);
    fs::create_directory(dir_ / "sub");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "small", dir_ / "link");

    const FileReadOptions plain{.max_size = 16};
    // The refused bits are 0077. 0640 & 0077 leaves 0040 and 0602 & 0077 leaves 0002, so one group
    // or other bit is enough to refuse a file.
    const FileReadOptions private_key{.max_size = 16, .follow_symlinks = false, .refused_mode_bits = S_IRWXG | S_IRWXO};
    struct Case {
        std::string path;
        FileReadOptions options;
        // An empty string is still a value: the "empty" row expects a successful read of zero
        // bytes, not a fault.
        std::optional<std::string> content;  // else the fault
        Kind kind = Kind::Os;
        // Compared on every failing row, so a fault of a kind other than Os has to report 0 here.
        int os_error = 0;
    };
    // In the last row a C string call would stop at the NUL and open "small", which exists; the
    // row expects NulInPath instead of that file's content.
    const Case cases[] = {
        {path("small"), plain, std::string("hello\0world", 11)},
        {path("empty"), plain, ""},
        {path("at-limit"), plain, std::string(16, 'a')},
        {path("over-limit"), plain, std::nullopt, Kind::TooLarge},
        {path("link"), plain, std::string("hello\0world", 11)},
        {path("link"), private_key, std::nullopt, Kind::Os, ELOOP},
        {path("shared"), plain, "key"},
        {path("shared"), private_key, std::nullopt, Kind::RefusedMode},
        {path("writable-by-others"), private_key, std::nullopt, Kind::RefusedMode},
        {path("missing"), plain, std::nullopt, Kind::Os, ENOENT},
        {path("small/below"), plain, std::nullopt, Kind::Os, ENOTDIR},
        {path("sub"), plain, std::nullopt, Kind::Directory},
        {path("fifo"), plain, std::nullopt, Kind::NotRegular},  // and no wait for a writer
        {path("small") + std::string(1, '\0') + "x", plain, std::nullopt, Kind::NulInPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The paths are absolute, so the directory argument plays no part in these rows.
        auto read = read_regular_file(AT_FDCWD, c.path, c.options);
        if (c.content) {
            ASSERT_TRUE(read.has_value()) << static_cast<int>(read.error().kind) << " " << read.error().os_error;
            EXPECT_EQ(text(*read), *c.content);
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, c.kind);
        EXPECT_EQ(read.error().os_error, c.os_error);
    }
}

TEST_F(FileReadTest, ReportsTheModeOfARefusedFile) {
    write("shared", "key", 0640);
    // The mask is 0044 and 0640 & 0044 is 0040: group read alone triggers the refusal, although
    // others have no access.
    auto read = read_regular_file(AT_FDCWD, path("shared"), {.max_size = 16, .refused_mode_bits = S_IROTH | S_IRGRP});
    ASSERT_FALSE(read.has_value());
    // Masking with 07777 drops any file type bits, so only the permission bits are compared.
    EXPECT_EQ(read.error().mode & 07777, 0640U);
}

TEST_F(FileReadTest, NamesAreRelativeToTheGivenDirectory) {
    write("entry", "content");
    // The bare name "entry" can be found only through this descriptor, unless the working
    // directory happens to hold a file of that name.
    const UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.ok());
    // The explicit template argument asks for the content as a std::string, so no conversion
    // through text() is needed.
    auto read = read_regular_file<std::string>(dir.get(), "entry", {.max_size = 64});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "content");
}

// A file that reports no size yet has content, as a file growing during the read does.
TEST(FileRead, ReadsPastTheReportedSizeUpToTheLimit) {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    // Precondition of the test: if procfs reported a real size here, the reads below would prove
    // nothing about going past it.
    ASSERT_EQ(st.st_size, 0);

    auto whole = read_regular_file(AT_FDCWD, "/proc/self/status", {.max_size = 1 << 20});
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(text(*whole).starts_with("Name:"));
    EXPECT_GT(whole->size(), 64U);

    // The content was just shown to be longer than 64 bytes while its reported size is 0, so this
    // fault can come only from counting the bytes actually read.
    auto capped = read_regular_file(AT_FDCWD, "/proc/self/status", {.max_size = 64});
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error().kind, Kind::TooLarge);
}

// F_GETFD fails on a closed number. The answer holds only until another open reuses that number,
// so a check for closure has to come before the next open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhateverWayItGoes) {
    const auto open_null = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };

    int raw = -1;
    {
        UniqueFd fd(open_null());
        raw = fd.get();
        ASSERT_TRUE(fd.ok());
    }
    EXPECT_FALSE(is_open(raw)) << "closed at the end of its scope";

    UniqueFd moved_to;
    {
        UniqueFd from(open_null());
        raw = from.get();
        moved_to = std::move(from);
        EXPECT_FALSE(from.ok());  // NOLINT(bugprone-use-after-move)
    }
    EXPECT_TRUE(is_open(raw)) << "the moved-from owner leaves it open";
    // An explicit close returns the result of closing and leaves the owner empty, so its
    // destructor has nothing left to close.
    EXPECT_EQ(moved_to.close(), 0);
    EXPECT_FALSE(is_open(raw));
    EXPECT_FALSE(moved_to.ok());

    {
        UniqueFd kept(open_null());
        raw = kept.release();
    }
    EXPECT_TRUE(is_open(raw)) << "released descriptors belong to the caller";
    ::close(raw);

    UniqueFd replaced(open_null());
    raw = replaced.get();
    // The new descriptor is opened while the old one is still open, so the two numbers differ and
    // the check on raw cannot mistake one for the other.
    replaced = UniqueFd(open_null());
    EXPECT_FALSE(is_open(raw)) << "assignment closes the descriptor it replaces";
}

}  // namespace
}  // namespace velmora::platform
