#pragma once
// How often the simulated HSM lets a key be used before it refuses it for too many
// records, until the key is reset (re-created from its masked object, or mitigated on
// request). Shared by the handlers of one node; every member is thread-safe.
//
//   sim::UsageLimits limits(3);
//   if (!limits.use(handle)) return failure(kUsageLimitStatus);
//   limits.reset(handle);

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace velmora::sim {

// The status of a request refused for too many records.
inline constexpr std::uint32_t kUsageLimitStatus = 153;

class UsageLimits {
public:
    explicit UsageLimits(std::size_t limit) : limit_(limit) {}

    // Counts one use; false, counting nothing, once the key has reached its limit.
    [[nodiscard]] bool use(std::uint64_t handle) {
        std::lock_guard lock(mutex_);
        auto& used = keys_[handle].used;
        if (used >= limit_) return false;
        ++used;
        return true;
    }
    void reset(std::uint64_t handle) {
        std::lock_guard lock(mutex_);
        auto& k = keys_[handle];
        k.used = 0;
        ++k.resets;
    }
    [[nodiscard]] std::size_t resets(std::uint64_t handle) const {
        std::lock_guard lock(mutex_);
        const auto it = keys_.find(handle);
        return it == keys_.end() ? 0 : it->second.resets;
    }
    [[nodiscard]] std::size_t refusals(std::uint64_t handle) const {
        std::lock_guard lock(mutex_);
        const auto it = keys_.find(handle);
        return it == keys_.end() ? 0 : it->second.refused;
    }
    // Counts a refusal (the handlers call it when use() said no).
    void refused(std::uint64_t handle) {
        std::lock_guard lock(mutex_);
        ++keys_[handle].refused;
    }

private:
    struct Key {
        std::size_t used = 0;
        std::size_t resets = 0;
        std::size_t refused = 0;
    };
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Key> keys_;
};

}  // namespace velmora::sim
