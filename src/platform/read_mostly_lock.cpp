#include "platform/read_mostly_lock.hpp"

#include <atomic>

namespace velmora::platform {

std::size_t thread_stripe() noexcept {
    static std::atomic<std::size_t> next{0};
    // 0 until this thread first asks; constant-initialised, so reading it needs no set-up.
    thread_local std::size_t mine = 0;
    if (mine == 0) mine = next.fetch_add(1, std::memory_order_relaxed) + 1;
    return mine - 1;
}

}  // namespace velmora::platform
