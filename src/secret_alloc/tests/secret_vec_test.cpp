/*
 * Checks SecretVec's growth, conversions, moves and wiping by looking at memory as it is given
 * back. Source buffers of std::vector and std::string are caught in a replaced global operator
 * delete that inspects one armed address, while SecretVec's own blocks are reported to a
 * registered observer. Locking is tested with a refusal forced through a hook, with a refusal by
 * the kernel in a forked child, and through the flags in /proc/self/smaps. The armed address and
 * the observer are shared state, so a test sets them up before the action it checks and reads the
 * results afterwards.
 */
#include "secret_alloc/secret_vec.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/memory_lock.hpp"
#include "support/log_capture.hpp"

// ---- Inspection of blocks freed through the global allocator ----
// Replaced for the whole test binary; only the one watched address is inspected.
namespace {
// Address to inspect at its next sized delete; null while nothing is armed. A test sets it and
// clears g_watched_freed first, and the other two results mean something only once g_watched_freed
// is true.
const void* g_watched = nullptr;
bool g_watched_freed = false;
bool g_watched_zero = false;
std::size_t g_watched_size = 0;

// Has to run before std::free, since the bytes may not be read afterwards. The size n is that of
// the whole allocation, so spare capacity past the container's size() is checked as well.
void inspect_free(void* p, std::size_t n) {
    if (p != nullptr && p == g_watched) {
        g_watched_freed = true;
        g_watched_size = n;
        g_watched_zero = std::all_of(static_cast<unsigned char*>(p), static_cast<unsigned char*>(p) + n,
                                     [](unsigned char b) { return b == 0; });
        // Disarms after one hit. malloc may hand the same address out again, and freeing that
        // unrelated block would otherwise overwrite the recorded result.
        g_watched = nullptr;
    }
}
}  // namespace

// malloc(0) may return null, which would be mistaken for exhaustion here, so a request for zero
// bytes asks for one.
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// This form receives no length, so nothing can be inspected: a watched block freed through it
// leaves g_watched_freed false and the test's assertion fails.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
    inspect_free(p, n);
    std::free(p);
}

namespace velmora::secret_alloc {
namespace {

std::vector<std::uint8_t> bytes_of(const SecretVec& v) { return {v.as_slice().begin(), v.as_slice().end()}; }

// Records every block secret storage hands back to the allocator.
struct ReleaseLog {
    struct Entry {
        std::size_t len;
        bool all_zero;
        bool memlocked;
    };
    std::vector<Entry> entries;

    // The observer receives this object's address as its context, so the log must outlive its
    // registration. The destructor unregisters it, and no later release reaches a dead log.
    ReleaseLog() { testing::set_release_observer(&ReleaseLog::observe, this); }
    ~ReleaseLog() { testing::set_release_observer(nullptr, nullptr); }

    // Static because the hook takes a plain function pointer, with the log passed through ctx. The
    // bytes are judged during the call and just the verdict is stored, so no entry points into a
    // released block.
    static void observe(void* ctx, const std::uint8_t* data, std::size_t len, bool memlocked) {
        const bool zero = std::all_of(data, data + len, [](std::uint8_t b) { return b == 0; });
        static_cast<ReleaseLog*>(ctx)->entries.push_back({len, zero, memlocked});
    }
};

// Runs the body with memory locking refused, as under RLIMIT_MEMLOCK 0.
struct LockRefused {
    // The destructor sets the hook to false and does not restore an earlier state, so with two
    // nested guards the refusal would end with the inner one.
    LockRefused() { platform::testing::force_lock_failure(true); }
    ~LockRefused() { platform::testing::force_lock_failure(false); }
};

TEST(SecretVec, CapacityGrowth) {
    EXPECT_EQ(SecretVec().capacity(), 64u);
    EXPECT_EQ(SecretVec().size(), 0u);

    // Doubling zero stays zero, so the first push has to grow from the need of one byte. After
    // that the fifth byte needs 5 > 4 and doubles the capacity to 8.
    SecretVec bytewise = SecretVec::with_capacity(0);
    std::vector<std::size_t> caps;
    for (std::uint8_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(bytewise.push_back(i).has_value());
        caps.push_back(bytewise.capacity());
    }
    EXPECT_EQ(caps, (std::vector<std::size_t>{1, 2, 4, 4, 8}));
    EXPECT_EQ(bytes_of(bytewise), (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));

    // The reserve amount counts from the length, not from the capacity: 60 + 10 = 70 exceeds 64
    // and doubles to 128, 0 + 300 exceeds even 128 and rounds up to 512, and 60 + 4 = 64 fits
    // exactly.
    struct Case {
        std::size_t len_before;
        std::size_t reserve;
        std::size_t capacity_after;
    };
    const Case cases[] = {
        {60, 10, 128},  // doubling wins
        {0, 300, 512},  // the need wins, rounded to a power of two
        {60, 4, 64},    // fits: no growth
    };
    for (const auto& c : cases) {
        SecretVec v;
        ASSERT_TRUE(v.resize(c.len_before).has_value());
        ASSERT_TRUE(v.reserve(c.reserve).has_value());
        EXPECT_EQ(v.capacity(), c.capacity_after) << c.len_before << "+" << c.reserve;
        EXPECT_EQ(v.size(), c.len_before);
    }
}

TEST(SecretVec, ReserveWithinCapacityKeepsStorage) {
    SecretVec v;
    ASSERT_TRUE(v.extend_from_slice(std::string_view("secret")).has_value());
    const auto* before = v.data();
    // 6 + 50 = 56 still fits in 64, so pointers taken earlier must stay valid.
    ASSERT_TRUE(v.reserve(50).has_value());
    EXPECT_EQ(v.data(), before);
    EXPECT_EQ(v.as_string_view(), "secret");
}

// Growth no storage can hold is refused as a value, through every path that grows,
// and leaves the vector as it was.
TEST(SecretVec, GrowthBeyondTheLargestObjectIsRefused) {
    constexpr auto kMaxObject = static_cast<std::size_t>(PTRDIFF_MAX);
    struct Case {
        const char* what;
        Growth (*grow)(SecretVec&);
    };
    // Three bytes are held when each case runs. SIZE_MAX - 1 + 3 wraps round to 1, which an
    // unchecked sum would take as fitting, while kMaxObject - 2 + 3 does not wrap but lands one
    // past the limit. The resize cases give a total length, so the three bytes do not add to it.
    const Case cases[] = {
        {"reserve wrapping the machine word", [](SecretVec& v) { return v.reserve(SIZE_MAX - 1); }},
        {"reserve of the whole word", [](SecretVec& v) { return v.reserve(SIZE_MAX); }},
        {"reserve one past the largest object", [](SecretVec& v) { return v.reserve(kMaxObject - 2); }},
        {"resize to the whole word", [](SecretVec& v) { return v.resize(SIZE_MAX); }},
        {"resize past the largest object", [](SecretVec& v) { return v.resize(kMaxObject + 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SecretVec v;
        ASSERT_TRUE(v.extend_from_slice(std::string_view("abc")).has_value());
        const auto* storage = v.data();
        const Growth r = c.grow(v);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "Allocation Error: Too much memory requested");
        EXPECT_EQ(v.as_string_view(), "abc");
        EXPECT_EQ(v.capacity(), 64u);
        EXPECT_EQ(v.data(), storage);
    }
}

TEST(SecretVec, ResizeExposesZerosEvenOverOldContents) {
    SecretVec v;
    ASSERT_TRUE(v.extend_from_slice(std::string_view("abcdef")).has_value());
    ASSERT_TRUE(v.resize(2).has_value());
    EXPECT_EQ(v.capacity(), 64u);
    EXPECT_EQ(v.as_string_view(), "ab");
    // Growing back from 2 to 6 stays within the capacity, so no fresh block hides the old "cdef";
    // resize itself has to zero bytes 2 to 5.
    ASSERT_TRUE(v.resize(6).has_value());
    EXPECT_EQ(bytes_of(v), (std::vector<std::uint8_t>{'a', 'b', 0, 0, 0, 0}));
    v.truncate(1);
    v.truncate(5);  // truncate never grows
    EXPECT_EQ(v.as_string_view(), "a");
}

TEST(SecretVec, FromVecTakesLengthAsCapacityAndWipesWholeOriginal) {
    std::vector<std::uint8_t> src(10, 0xAB);
    src.reserve(110);
    // Taken after reserve, which moves the bytes to a new block; an address read earlier would
    // belong to a block already freed.
    g_watched = src.data();
    g_watched_freed = false;
    SecretVec v = SecretVec::from_vec(std::move(src));
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v.capacity(), 10u);
    EXPECT_EQ(bytes_of(v), std::vector<std::uint8_t>(10, 0xAB));
    ASSERT_TRUE(g_watched_freed);
    EXPECT_GE(g_watched_size, 110u);  // spare capacity went back too ...
    EXPECT_TRUE(g_watched_zero);      // ... wiped
    // 10 + 1 = 11 would round to 16, but doubling gives 20 first, and rounding that to a power of
    // two gives 32.
    ASSERT_TRUE(v.reserve(1).has_value());
    EXPECT_EQ(v.capacity(), 32u);

    SecretVec empty = SecretVec::from_vec({});
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.capacity(), 0u);
}

TEST(SecretVec, FromStringWipesTheText) {
    // Forty characters plus the reserve put the text on the heap. A short string may live inside
    // the string object and would never pass through operator delete.
    std::string password(40, 'p');
    password.reserve(200);
    g_watched = password.data();
    g_watched_freed = false;
    SecretVec v = SecretVec::from_string(std::move(password));
    EXPECT_EQ(v.as_string_view(), std::string(40, 'p'));
    ASSERT_TRUE(g_watched_freed);
    EXPECT_TRUE(g_watched_zero);
}

TEST(SecretVec, FromUtf16) {
    struct Case {
        std::u16string in;
        std::vector<std::uint8_t> utf8;
    };
    // One case for each UTF-8 length from one to four bytes, then the empty input. The surrogate
    // pair decodes as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes.
    const Case ok[] = {
        {u"abc", {0x61, 0x62, 0x63}},
        {u"\u00E9", {0xC3, 0xA9}},
        {u"\u20AC", {0xE2, 0x82, 0xAC}},
        {{0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
        {u"", {}},
    };
    for (const auto& c : ok) {
        auto v = SecretVec::from_utf16(c.in);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(bytes_of(*v), c.utf8);
    }
    // A low surrogate alone, a high one at the end, a high one before a plain character, and a
    // high one before another high one. In the last, the valid pair that follows must not rescue
    // the input.
    const std::u16string bad[] = {{0xDC00}, {u'a', 0xD800}, {0xD800, u'a'}, {0xD83D, 0xD83D, 0xDE00}};
    for (const auto& b : bad) EXPECT_FALSE(SecretVec::from_utf16(b).has_value());
}

TEST(SecretVec, FailedUtf16DecodeWipesPartialSecret) {
    ReleaseLog log;
    EXPECT_FALSE(SecretVec::from_utf16(std::u16string{u'p', u'w', 0xDC00}).has_value());
    // Without this check the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(log.entries.empty());
    for (const auto& e : log.entries) EXPECT_TRUE(e.all_zero);
}

TEST(SecretVec, AppendingItselfSurvivesGrowth) {
    SecretVec v = SecretVec::with_capacity(4);
    ASSERT_TRUE(v.extend_from_slice(std::string_view("abcd")).has_value());
    ASSERT_TRUE(v.extend_from_slice(v.as_slice()).has_value());  // grows: the source storage is released meanwhile
    EXPECT_EQ(v.as_string_view(), "abcdabcd");
    // Bytes 2 to 4 are "cda", and 8 + 3 = 11 exceeds the capacity again, so a source starting in
    // the middle of the vector must also survive the move to new storage.
    ASSERT_TRUE(v.extend_from_slice(v.as_slice().subspan(2, 3)).has_value());
    EXPECT_EQ(v.as_string_view(), "abcdabcdcda");
}

TEST(SecretVec, CloneIsIndependentAndTight) {
    SecretVec v;
    ASSERT_TRUE(v.extend_from_slice(std::string_view("pin1234")).has_value());
    SecretVec c = v.clone();
    EXPECT_EQ(c.capacity(), 7u);
    c.as_mut_slice()[0] = 'X';
    EXPECT_EQ(v.as_string_view(), "pin1234");
    EXPECT_EQ(c.as_string_view(), "Xin1234");
}

TEST(SecretVec, MovedFromIsEmptyAndUsable) {
    SecretVec a;
    ASSERT_TRUE(a.extend_from_slice(std::string_view("k")).has_value());
    SecretVec b = std::move(a);
    EXPECT_EQ(b.as_string_view(), "k");
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): defined state is the point
    ASSERT_TRUE(a.extend_from_slice(std::string_view("again")).has_value());
    EXPECT_EQ(a.as_string_view(), "again");
    b = std::move(a);
    EXPECT_EQ(b.as_string_view(), "again");
    EXPECT_EQ(b.debug().find("again"), std::string::npos);
}

// Wipe on release and on growth, for whichever storage the system gives and for plain
// storage with locking refused.
TEST(SecretVec, EveryReleasedStorageIsWiped) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "lock refused" : "lock as the system allows");
        // Declared ahead of the vector so that the refusal covers its first allocation and its
        // growth; it is optional because one of the two passes runs without it.
        std::optional<LockRefused> guard;
        if (refuse) guard.emplace();
        ReleaseLog log;
        {
            SecretVec v = SecretVec::with_capacity(4);
            if (refuse) {
                EXPECT_FALSE(v.is_memlocked());
            }
            ASSERT_TRUE(v.extend_from_slice(std::string_view("abcd")).has_value());
            ASSERT_TRUE(v.extend_from_slice(std::string_view("efgh")).has_value());  // growth: old 4-byte storage released
            ASSERT_EQ(log.entries.size(), 1u);
            EXPECT_EQ(log.entries[0].len, 4u);
            EXPECT_TRUE(log.entries[0].all_zero);
            EXPECT_EQ(v.as_string_view(), "abcdefgh");
            ASSERT_TRUE(v.resize(2).has_value());  // shortening wipes nothing yet
            EXPECT_EQ(log.entries.size(), 1u);
        }
        // After resize(2) just "ab" is live, yet the block still spans 8 bytes. Requiring all 8 to
        // be zero shows that the wipe covers the capacity, not the length.
        ASSERT_EQ(log.entries.size(), 2u);
        EXPECT_EQ(log.entries[1].len, 8u);
        EXPECT_TRUE(log.entries[1].all_zero);
        if (refuse) {
            EXPECT_FALSE(log.entries[1].memlocked);
        }
    }
}

TEST(SecretVec, LockedStorageIsWipedAndUnlocked) {
    ReleaseLog log;
    {
        SecretVec v;
        if (!v.is_memlocked()) GTEST_SKIP() << "memory locking not available here";
        ASSERT_TRUE(v.extend_from_slice(std::string_view("locked secret")).has_value());
    }
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_TRUE(log.entries[0].memlocked);
    EXPECT_TRUE(log.entries[0].all_zero);
}

// The VmFlags of the mapping of /proc/self/smaps that holds `address`; empty when none does.
std::vector<std::string> dump_flags_of(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream head(line);
        // A mapping's first line starts with "start-end" in hex and has a space before its first
        // colon. Attribute lines such as "Rss:" have the colon first, and that keeps them from
        // being taken for a new mapping.
        if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            // The end address is exclusive. The result holds for the attribute lines that follow,
            // until the next mapping's first line.
            inside = start <= at && at < end;
            continue;
        }
        if (inside && line.starts_with("VmFlags:")) {
            std::istringstream words(line.substr(8));
            std::vector<std::string> flags;
            for (std::string w; words >> w;) flags.push_back(w);
            return flags;
        }
    }
    return {};
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// A core dump of the host would otherwise hold every secret kept: the locked pages are
// left out of dumps while they hold one, and dumped as any heap page once given back.
TEST(SecretVec, LockedStorageIsLeftOutOfCoreDumps) {
    const void* address = nullptr;
    {
        // 6000 bytes cannot fit in one 4 KiB page, so the check of byte 5999 below reaches a
        // different page from the first.
        SecretVec v = SecretVec::with_capacity(6000);
        if (!v.is_memlocked()) GTEST_SKIP() << "memory locking not available here";
        ASSERT_TRUE(v.extend_from_slice(std::string_view("kept out of dumps")).has_value());
        address = v.as_slice().data();
        const auto flags = dump_flags_of(address);
        ASSERT_FALSE(flags.empty()) << "no mapping holds the storage";
        EXPECT_TRUE(has_flag(flags, "lo"));
        EXPECT_TRUE(has_flag(flags, "dd"));
        EXPECT_TRUE(has_flag(dump_flags_of(static_cast<const std::uint8_t*>(address) + 5999), "dd")) << "the last page";
    }
    // The address is used here just as a number and never dereferenced. If the mapping is gone,
    // the list is empty and both expectations still hold.
    const auto after = dump_flags_of(address);
    EXPECT_FALSE(has_flag(after, "lo"));
    EXPECT_FALSE(has_flag(after, "dd"));
}

TEST(SecretVec, LockRefusalIsLoggedAtDebugAndOtherwiseInvisible) {
    test_support::LogCapture logs;
    {
        // Must precede the vector, because a default SecretVec already has storage of 64 bytes.
        LockRefused refuse;
        SecretVec v;
        ASSERT_TRUE(v.extend_from_slice(std::string_view("x")).has_value());
        EXPECT_EQ(v.as_string_view(), "x");
    }
    bool found = false;
    for (const auto& r : logs.records()) {
        if (r.message == "Unable to memlock allocated memory") {
            found = true;
            EXPECT_EQ(r.target, kMemlockLogTarget);
            EXPECT_EQ(r.level, spdlog::level::debug);
        }
    }
    EXPECT_TRUE(found);
}

// A real refusal from the kernel: RLIMIT_MEMLOCK 0 and no CAP_IPC_LOCK, in a child process.
TEST(SecretVec, WorksWhenTheKernelRefusesToLock) {
    // Dropping the capability and the hard limit may be impossible to undo, so it happens in a
    // child. The child leaves through _exit, which skips the test framework's teardown, and its
    // exit code tells which step failed.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        // Version 3 of the capability interface uses two 32-bit halves, hence the array of two;
        // CAP_IPC_LOCK lies in the first. It must go because a process holding it is not bound by
        // RLIMIT_MEMLOCK. The result of capset is ignored: a failed drop shows up as exit code 11.
        if (::syscall(SYS_capget, &hdr, caps) == 0) {
            caps[0].effective &= ~(1u << CAP_IPC_LOCK);
            caps[0].permitted &= ~(1u << CAP_IPC_LOCK);
            (void)::syscall(SYS_capset, &hdr, caps);
        }
        const rlimit zero{0, 0};
        if (::setrlimit(RLIMIT_MEMLOCK, &zero) != 0) ::_exit(10);
        SecretVec v;
        if (v.is_memlocked()) ::_exit(11);
        // 100 bytes exceed the initial 64, so growth under refusal is exercised too.
        if (!v.extend_from_slice(std::string(100, 's'))) ::_exit(13);
        SecretVec c = v.clone();
        if (c.as_string_view() != std::string(100, 's') || c.is_memlocked()) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has meaning only after a normal exit; a child killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora::secret_alloc
