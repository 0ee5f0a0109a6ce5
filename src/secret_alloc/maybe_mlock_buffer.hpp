#pragma once
// Storage for secret bytes: page-aligned and locked in memory where the system allows,
// otherwise ordinary zero-filled heap memory. Either way the bytes are wiped, checked and
// only then released.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

namespace velmora::secret_alloc {

inline constexpr const char* kMemlockLogTarget =
    "velmora_secret_alloc::maybe_mlock_buffer::memlocked_data_buffer";

// Sole owner of one ordinary heap block; zero-filled when created.
class ZeroizeOnDropBox {
public:
    ZeroizeOnDropBox() noexcept = default;
    // A zero-filled block of len bytes (allocation failure throws std::bad_alloc).
    explicit ZeroizeOnDropBox(std::size_t len);
    ZeroizeOnDropBox(ZeroizeOnDropBox&& other) noexcept;
    ZeroizeOnDropBox& operator=(ZeroizeOnDropBox&& other) noexcept;
    ZeroizeOnDropBox(const ZeroizeOnDropBox&) = delete;
    ZeroizeOnDropBox& operator=(const ZeroizeOnDropBox&) = delete;
    ~ZeroizeOnDropBox();

    [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t len() const noexcept { return len_; }

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
};

// Sole owner of one page-aligned allocation locked in memory for its whole life.
// A fresh buffer is not cleared.
class MemlockedDataBuffer {
public:
    // Nothing when the page size is unknown, the request is invalid, the allocation
    // fails or the system refuses the lock.
    [[nodiscard]] static std::optional<MemlockedDataBuffer> create(std::size_t len);

    MemlockedDataBuffer(MemlockedDataBuffer&& other) noexcept;
    MemlockedDataBuffer& operator=(MemlockedDataBuffer&& other) noexcept;
    MemlockedDataBuffer(const MemlockedDataBuffer&) = delete;
    MemlockedDataBuffer& operator=(const MemlockedDataBuffer&) = delete;
    ~MemlockedDataBuffer();

    [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t len() const noexcept { return len_; }
    [[nodiscard]] std::size_t align() const noexcept { return align_; }

private:
    MemlockedDataBuffer(std::uint8_t* data, std::size_t len, std::size_t align) noexcept
        : data_(data), len_(len), size_(len), align_(align) {}
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t size_ = 0;
    std::size_t align_ = 0;
};

// Locked storage when it can be had, else plain storage.
class MaybeMlockBuffer {
public:
    // Empty plain storage.
    MaybeMlockBuffer() noexcept : storage_(ZeroizeOnDropBox()) {}
    // len bytes: locked (contents unspecified) or plain (zero-filled).
    [[nodiscard]] static MaybeMlockBuffer create(std::size_t len);
    // New storage holding a copy of bytes. The source stays the caller's to wipe.
    [[nodiscard]] static MaybeMlockBuffer copy_of(std::span<const std::uint8_t> bytes);

    MaybeMlockBuffer(MaybeMlockBuffer&&) noexcept = default;
    MaybeMlockBuffer& operator=(MaybeMlockBuffer&&) noexcept = default;
    MaybeMlockBuffer(const MaybeMlockBuffer&) = delete;
    MaybeMlockBuffer& operator=(const MaybeMlockBuffer&) = delete;

    [[nodiscard]] MaybeMlockBuffer clone() const { return copy_of({data(), len()}); }

    [[nodiscard]] std::uint8_t* data() noexcept;
    [[nodiscard]] const std::uint8_t* data() const noexcept;
    [[nodiscard]] std::size_t len() const noexcept;
    [[nodiscard]] bool is_memlocked() const noexcept {
        return std::holds_alternative<MemlockedDataBuffer>(storage_);
    }

private:
    explicit MaybeMlockBuffer(std::variant<MemlockedDataBuffer, ZeroizeOnDropBox> s) noexcept
        : storage_(std::move(s)) {}

    std::variant<MemlockedDataBuffer, ZeroizeOnDropBox> storage_;
};

namespace testing {

// Called for every block a secret storage gives back, after it has been wiped, checked
// and unlocked and just before it is freed: tests use it to see what reaches the allocator.
using ReleaseObserver = void (*)(void* context, const std::uint8_t* data, std::size_t len, bool memlocked);

// Installs the observer (nullptr removes it). Process-wide; not for concurrent use.
void set_release_observer(ReleaseObserver observer, void* context) noexcept;

}  // namespace testing

}  // namespace velmora::secret_alloc
