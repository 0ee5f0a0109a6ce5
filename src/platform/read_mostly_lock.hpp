#pragma once
// A read-write lock for state that many threads read at once and few change: a reader
// counts itself in one of several stripes, chosen by its thread, and only looks at the
// writer's word, so readers on different threads share no cache line they write. A writer
// raises its word, which turns new readers away until it is done, waits until every
// stripe is empty, and wakes the readers it turned away as it lets go: a writer is never
// starved by a stream of readers. As with WriterPreferringRwLock, a reader that already
// holds it must not take it again; and a reader lets go on the thread that took it.
// Satisfies SharedLockable (std::shared_lock) and Lockable (std::unique_lock).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace velmora::platform {

// A small number for the calling thread, handed out in turn as threads first ask: spreads
// threads over the stripes of what many of them write at once.
[[nodiscard]] std::size_t thread_stripe() noexcept;

class ReadMostlyLock {
public:
    ReadMostlyLock() noexcept = default;
    ReadMostlyLock(const ReadMostlyLock&) = delete;
    ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

    void lock_shared() noexcept {
        Stripe& s = stripes_[stripe_of_this_thread()];
        for (;;) {
            s.readers.fetch_add(1, std::memory_order_seq_cst);
            if (writing_.load(std::memory_order_seq_cst) == 0) return;
            // A writer is in or on its way: make way for it and wait until it is done.
            leave(s);
            writing_.wait(1, std::memory_order_acquire);
        }
    }
    void unlock_shared() noexcept { leave(stripes_[stripe_of_this_thread()]); }

    void lock() noexcept {
        writers_.lock();
        writing_.store(1, std::memory_order_seq_cst);
        for (Stripe& s : stripes_) {
            for (std::uint32_t n = s.readers.load(std::memory_order_seq_cst); n != 0;
                 n = s.readers.load(std::memory_order_seq_cst)) {
                s.readers.wait(n, std::memory_order_seq_cst);
            }
        }
    }
    void unlock() noexcept {
        writing_.store(0, std::memory_order_seq_cst);
        writing_.notify_all();
        writers_.unlock();
    }

private:
    static constexpr std::size_t kStripes = 16;

    struct alignas(64) Stripe {
        std::atomic<std::uint32_t> readers{0};
    };

    static std::size_t stripe_of_this_thread() noexcept { return thread_stripe() % kStripes; }

    void leave(Stripe& s) noexcept {
        // The last reader out of a stripe wakes a writer that waits for it.
        if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 && writing_.load(std::memory_order_seq_cst) != 0)
            s.readers.notify_all();
    }

    Stripe stripes_[kStripes];
    // 1 while a writer is in or waits for the readers to leave; on a line of its own, which
    // readers only read while no writer comes.
    alignas(64) std::atomic<std::uint32_t> writing_{0};
    std::mutex writers_;  // one writer at a time
};

}  // namespace velmora::platform
