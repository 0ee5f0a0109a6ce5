/*
 * Wraps the system calls that lock pages and keep them out of dumps, turning a refusal into false,
 * and adds wiping and a zero check. A process-wide flag can make locking fail on purpose;
 * unlocking ignores it.
 */
#include "platform/memory_lock.hpp"

#include <atomic>

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

std::atomic<bool> g_force_lock_failure{false};

}  // namespace

std::optional<std::size_t> page_size() noexcept {
    // Initialised once, even with several threads calling, so an empty result is remembered as
    // well.
    static const std::optional<std::size_t> size = []() -> std::optional<std::size_t> {
        const long v = ::sysconf(_SC_PAGESIZE);
        if (v <= 0) return std::nullopt;
        return static_cast<std::size_t>(v);
    }();
    return size;
}

bool lock_memory(const void* addr, std::size_t len) noexcept {
    // Relaxed order is enough, as the flag guards no other data.
    if (g_force_lock_failure.load(std::memory_order_relaxed)) return false;
    // The system calls directly: sanitizer runtimes replace mlock/munlock with no-ops, which
    // would hide a refusal from the fallback path.
    return ::syscall(SYS_mlock, addr, len) == 0;
}

bool unlock_memory(const void* addr, std::size_t len) noexcept {
    return ::syscall(SYS_munlock, addr, len) == 0;
}

bool exclude_from_dumps(void* addr, std::size_t len) noexcept { return ::madvise(addr, len, MADV_DONTDUMP) == 0; }

bool include_in_dumps(void* addr, std::size_t len) noexcept { return ::madvise(addr, len, MADV_DODUMP) == 0; }

void secure_wipe(void* addr, std::size_t len) noexcept {
    if (len != 0) OPENSSL_cleanse(addr, len);
}

bool is_all_zero(const void* addr, std::size_t len) noexcept {
    // Volatile keeps the reads in place. Bytes 0, 4, 1 gather to 5 and give false; a len of 0
    // gives true.
    const volatile unsigned char* p = static_cast<const volatile unsigned char*>(addr);
    unsigned char acc = 0;
    for (std::size_t i = 0; i < len; ++i) acc |= p[i];
    return acc == 0;
}

namespace testing {
void force_lock_failure(bool on) noexcept { g_force_lock_failure.store(on, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace velmora::platform
