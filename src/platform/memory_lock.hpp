#pragma once
// Locking pages in physical memory and wiping memory in a way the optimiser keeps.

#include <cstddef>
#include <optional>

namespace velmora::platform {

// The system page size, read once per process; nothing when the system does not report one.
[[nodiscard]] std::optional<std::size_t> page_size() noexcept;

// Locks the pages spanning [addr, addr + len) in memory. False when the system refuses
// (no privilege, RLIMIT_MEMLOCK exhausted, ...).
[[nodiscard]] bool lock_memory(const void* addr, std::size_t len) noexcept;

// Unlocks the pages spanning [addr, addr + len). False when the system refuses.
[[nodiscard]] bool unlock_memory(const void* addr, std::size_t len) noexcept;

// Leaves the pages spanning [addr, addr + len) out of core dumps, or puts them back in;
// addr is page-aligned. The process's own dump settings stay as the host set them. False
// when the system refuses.
[[nodiscard]] bool exclude_from_dumps(void* addr, std::size_t len) noexcept;
[[nodiscard]] bool include_in_dumps(void* addr, std::size_t len) noexcept;

// Overwrites len bytes with zeros; the stores are never optimised away.
void secure_wipe(void* addr, std::size_t len) noexcept;

// True when every one of the len bytes reads as zero. The reads are not elided, so this
// really inspects memory that is about to be released.
[[nodiscard]] bool is_all_zero(const void* addr, std::size_t len) noexcept;

namespace testing {
// While set, lock_memory fails as if the system had refused; lets tests reach the
// fallback path even with CAP_IPC_LOCK. Process-wide.
void force_lock_failure(bool on) noexcept;
}  // namespace testing

}  // namespace velmora::platform
