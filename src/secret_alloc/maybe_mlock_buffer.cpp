#include "secret_alloc/maybe_mlock_buffer.hpp"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/log.hpp"
#include "platform/memory_lock.hpp"

namespace velmora::secret_alloc {
namespace {

std::atomic<testing::ReleaseObserver> g_observer{nullptr};
std::atomic<void*> g_observer_context{nullptr};

void notify_release(const std::uint8_t* data, std::size_t len, bool memlocked) noexcept {
    if (auto* observer = g_observer.load(std::memory_order_acquire)) {
        observer(g_observer_context.load(std::memory_order_acquire), data, len, memlocked);
    }
}

// Wipes the bytes, then reads them back. A byte that is still set would mean a secret
// goes back to the allocator: caught by the assertion in debug builds; otherwise the
// wipe is repeated, since there is nobody to report to from a release.
void wipe_and_check(std::uint8_t* data, std::size_t len) noexcept {
    platform::secure_wipe(data, len);
    const bool zero = platform::is_all_zero(data, len);
    assert(zero && "ZeroizeOnDropBox box failed to zeroize on drop");
    if (!zero) {
        for (std::size_t i = 0; i < len; ++i) static_cast<volatile std::uint8_t*>(data)[i] = 0;
    }
}

}  // namespace

namespace testing {
void set_release_observer(ReleaseObserver observer, void* context) noexcept {
    g_observer_context.store(context, std::memory_order_release);
    g_observer.store(observer, std::memory_order_release);
}
}  // namespace testing

// ---- ZeroizeOnDropBox ----

ZeroizeOnDropBox::ZeroizeOnDropBox(std::size_t len) : data_(len ? new std::uint8_t[len]() : nullptr), len_(len) {}

ZeroizeOnDropBox::ZeroizeOnDropBox(ZeroizeOnDropBox&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), len_(std::exchange(other.len_, 0)) {}

ZeroizeOnDropBox& ZeroizeOnDropBox::operator=(ZeroizeOnDropBox&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        len_ = std::exchange(other.len_, 0);
    }
    return *this;
}

ZeroizeOnDropBox::~ZeroizeOnDropBox() { release(); }

void ZeroizeOnDropBox::release() noexcept {
    if (data_ == nullptr) return;
    wipe_and_check(data_, len_);
    notify_release(data_, len_, false);
    delete[] data_;
    data_ = nullptr;
    len_ = 0;
}

// ---- MemlockedDataBuffer ----

std::optional<MemlockedDataBuffer> MemlockedDataBuffer::create(std::size_t len) {
    const auto page = platform::page_size();
    if (!page || *page == 0) {
        platform::log(platform::LogLevel::debug, kMemlockLogTarget, "Unable to determine page size");
        return std::nullopt;
    }
    const std::size_t align = *page;
    // Invalid requests (and empty ones, which have nothing to lock) fall back silently.
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (len == 0 || (align & (align - 1)) != 0 || len > kMax - (align - 1)) return std::nullopt;
    // Whole pages, so no other allocation ever shares a locked page and unlocking this
    // buffer never unlocks someone else's bytes.
    const std::size_t rounded = (len + align - 1) / align * align;
    void* mem = std::aligned_alloc(align, rounded);
    if (mem == nullptr) return std::nullopt;
    if (!platform::lock_memory(mem, len)) {
        platform::log(platform::LogLevel::debug, kMemlockLogTarget, "Unable to memlock allocated memory");
        std::free(mem);
        return std::nullopt;
    }
    // Kept out of core dumps too, best effort as the lock is: the pages are this buffer's alone.
    (void)platform::exclude_from_dumps(mem, rounded);
    return MemlockedDataBuffer(static_cast<std::uint8_t*>(mem), len, align);
}

MemlockedDataBuffer::MemlockedDataBuffer(MemlockedDataBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      size_(std::exchange(other.size_, 0)),
      align_(std::exchange(other.align_, 0)) {}

MemlockedDataBuffer& MemlockedDataBuffer::operator=(MemlockedDataBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        len_ = std::exchange(other.len_, 0);
        size_ = std::exchange(other.size_, 0);
        align_ = std::exchange(other.align_, 0);
    }
    return *this;
}

MemlockedDataBuffer::~MemlockedDataBuffer() { release(); }

void MemlockedDataBuffer::release() noexcept {
    if (data_ == nullptr) return;
    wipe_and_check(data_, len_);
    platform::secure_wipe(data_, size_);
    if (!platform::unlock_memory(data_, size_)) {
        platform::log(platform::LogLevel::warn, kMemlockLogTarget, "Unable to unlock memlocked memory");
    }
    // The pages go back to the heap, whose later blocks are dumped as the host's settings say.
    (void)platform::include_in_dumps(data_, (size_ + align_ - 1) / align_ * align_);
    notify_release(data_, size_, true);
    std::free(data_);
    data_ = nullptr;
    len_ = size_ = 0;
}

// ---- MaybeMlockBuffer ----

MaybeMlockBuffer MaybeMlockBuffer::create(std::size_t len) {
    if (auto locked = MemlockedDataBuffer::create(len)) return MaybeMlockBuffer(std::move(*locked));
    return MaybeMlockBuffer(ZeroizeOnDropBox(len));
}

MaybeMlockBuffer MaybeMlockBuffer::copy_of(std::span<const std::uint8_t> bytes) {
    MaybeMlockBuffer out = create(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

std::uint8_t* MaybeMlockBuffer::data() noexcept {
    return std::visit([](auto& s) { return s.data(); }, storage_);
}

const std::uint8_t* MaybeMlockBuffer::data() const noexcept {
    return std::visit([](const auto& s) { return s.data(); }, storage_);
}

std::size_t MaybeMlockBuffer::len() const noexcept {
    return std::visit([](const auto& s) { return s.len(); }, storage_);
}

}  // namespace velmora::secret_alloc
