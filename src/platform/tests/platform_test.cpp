/*
 * Pins down three separate areas: the CNG status values and function table layout, the memory
 * locking and wiping helpers, and the log front end. The log test captures records through a
 * fixture and passes an argument whose formatter counts its own calls, which shows whether a
 * record was formatted at all. That formatter is specialised between two halves of the namespace,
 * because a template of fmt cannot be specialised from inside velmora::platform.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "platform/cng.hpp"
#include "platform/log.hpp"
#include "platform/memory_lock.hpp"
#include "support/log_capture.hpp"

namespace velmora::platform {
namespace {

// The codes are signed 32-bit values: NTE_FAIL is 0x80090020, or 2148073504 unsigned, and less
// 4294967296 that gives -2146893792.
TEST(Cng, StatusCodesLogAsSignedDecimals) {
    struct Case {
        SECURITY_STATUS status;
        const char* logged;
    };
    const Case cases[] = {
        {ERROR_SUCCESS, "0"},
        {NTE_FAIL, "-2146893792"},
        {NTE_INVALID_HANDLE, "-2146893786"},
        {NTE_INVALID_PARAMETER, "-2146893785"},
        {NTE_NOT_SUPPORTED, "-2146893783"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.status), c.logged);
}

SECURITY_STATUS not_supported_free_provider(NCRYPT_PROV_HANDLE) { return NTE_NOT_SUPPORTED; }

TEST(Cng, FunctionTableSlotsAreWhereTheRouterReadsThem) {
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE table{};
    table.Version = NCRYPT_KEY_STORAGE_INTERFACE_VERSION;
    table.FreeProvider = &not_supported_free_provider;
    const auto* raw = reinterpret_cast<const unsigned char*>(&table);
    std::uint16_t major = 0;
    std::memcpy(&major, raw, 2);
    EXPECT_EQ(major, 1);
    void* slot10 = nullptr;  // FreeProvider is the tenth function
    // Eight bytes of version and padding come first, then nine pointers of eight bytes: 8 + 8 * 9
    // = 80.
    std::memcpy(&slot10, raw + 8 + 8 * 9, 8);
    EXPECT_EQ(slot10, reinterpret_cast<void*>(&not_supported_free_provider));
}

TEST(MemoryLock, LockWipeAndCheck) {
    const auto page = page_size();
    ASSERT_TRUE(page.has_value());
    EXPECT_GT(*page, 0u);
    void* mem = std::aligned_alloc(*page, *page);
    ASSERT_NE(mem, nullptr);
    std::memset(mem, 0x5A, *page);
    EXPECT_FALSE(is_all_zero(mem, *page));
    // Locking can fail because of the process's memory limit, so a refusal is accepted here and
    // unlocking is checked only after a lock that succeeded.
    if (lock_memory(mem, *page)) {
        EXPECT_TRUE(unlock_memory(mem, *page));
    }
    secure_wipe(mem, *page);
    EXPECT_TRUE(is_all_zero(mem, *page));
    secure_wipe(nullptr, 0);  // empty wipe is a no-op

    testing::force_lock_failure(true);
    // EXPECT rather than ASSERT, so that the switch is reset and the page freed even when this
    // check fails.
    EXPECT_FALSE(lock_memory(mem, *page));
    testing::force_lock_failure(false);
    std::free(mem);
}

class TargetLog : public ::testing::Test {
protected:
    test_support::LogCapture logs_;
};

struct CountsFormatting {
    int* count;
};

}  // namespace
}  // namespace velmora::platform

template <>
struct fmt::formatter<velmora::platform::CountsFormatting> : fmt::formatter<int> {
    // The object is const but the counter it points to is not, so each formatting raises the
    // caller's count and prints the new value.
    auto format(const velmora::platform::CountsFormatting& c, fmt::format_context& ctx) const {
        return fmt::formatter<int>::format(++*c.count, ctx);
    }
};

namespace velmora::platform {
namespace {

TEST_F(TargetLog, RecordsCarryTheirTargetAndHonourTheDefaultLevel) {
    // At info, the debug record below is disabled while the warn and info records pass.
    spdlog::default_logger()->set_level(spdlog::level::info);
    int formatted = 0;
    log(LogLevel::debug, "velmora_test::quiet", "never {}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);  // a disabled record is never formatted
    log(LogLevel::warn, "velmora_test::loud", "value {}", 42);

    EXPECT_EQ(logs_.records(), (std::vector<test_support::LogRecord>{{spdlog::level::warn, "velmora_test::loud", "value 42"}}));

    // Replacing the default logger redirects later records: nothing is bound at first use.
    {
        test_support::LogCapture other;
        log(LogLevel::info, "velmora_test::loud", "moved");
        EXPECT_EQ(other.records().size(), 1u);
    }
    // Still one: "moved" went to the other capture alone.
    EXPECT_EQ(logs_.records().size(), 1u);
}

}  // namespace
}  // namespace velmora::platform
