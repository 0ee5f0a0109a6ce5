#pragma once
// A read-write lock on which a waiting writer goes before the readers that come after it,
// so a writer is never starved by a stream of readers (glibc's default, and so
// std::shared_mutex, lets new readers in as long as one still holds the lock). A reader
// that already holds it must not take it again: a writer waiting in between would stop it.

#include <pthread.h>

namespace velmora::platform {

class WriterPreferringRwLock {
public:
    WriterPreferringRwLock() noexcept {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~WriterPreferringRwLock() { pthread_rwlock_destroy(&lock_); }
    WriterPreferringRwLock(const WriterPreferringRwLock&) = delete;
    WriterPreferringRwLock& operator=(const WriterPreferringRwLock&) = delete;

    void lock() noexcept { pthread_rwlock_wrlock(&lock_); }
    void unlock() noexcept { pthread_rwlock_unlock(&lock_); }
    void lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace velmora::platform
