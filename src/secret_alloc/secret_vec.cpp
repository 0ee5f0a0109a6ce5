/*
 * Builds, grows and empties byte vectors on top of MaybeMlockBuffer, which does the locking and
 * the wiping on release. The factories fill a buffer and pass it to the private constructor, which
 * takes the capacity from the buffer's length. Appending and lengthening go through reserve, which
 * moves the bytes to a larger buffer and lets the old one wipe itself. Throughout, len_ stays at
 * or below capacity_, and bytes past len_ have no defined content.
 */
#include "secret_alloc/secret_vec.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/memory_lock.hpp"

namespace velmora::secret_alloc {
namespace {

constexpr std::size_t kDefaultCapacity = 64;

// Wipes a container's whole allocation, spare capacity included, then frees it.
template <class Container>
void wipe_and_release(Container& c) {
    c.resize(c.capacity());  // within capacity: no reallocation, every byte now addressable
    platform::secure_wipe(c.data(), c.size() * sizeof(typename Container::value_type));
    // The temporary takes over the allocation and frees it at the end of the statement; clear()
    // would keep it. The wipe has to come first, while the memory is still owned.
    Container().swap(c);
}

}  // namespace

SecretVec::SecretVec() : SecretVec(MaybeMlockBuffer::create(kDefaultCapacity), 0) {}

SecretVec SecretVec::with_capacity(std::size_t n) { return SecretVec(MaybeMlockBuffer::create(n), 0); }

SecretVec SecretVec::from_vec(std::vector<std::uint8_t>&& bytes) {
    SecretVec out(MaybeMlockBuffer::copy_of(bytes), bytes.size());
    wipe_and_release(bytes);
    return out;
}

SecretVec SecretVec::from_string(std::string&& text) {
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    SecretVec out(MaybeMlockBuffer::copy_of(view), text.size());
    wipe_and_release(text);
    return out;
}

SecretVec SecretVec::copy_of(std::span<const std::uint8_t> bytes) {
    return SecretVec(MaybeMlockBuffer::copy_of(bytes), bytes.size());
}

std::optional<SecretVec> SecretVec::from_utf16(std::u16string_view units) {
    // One byte per unit is exact for ASCII; other text grows on the way, as U+20AC is one unit but
    // three bytes.
    SecretVec out = with_capacity(units.size());
    // Holds the encoded bytes of one character. The destructor wipes them on every way out, the
    // early returns included.
    struct Group {
        std::uint8_t bytes[4] = {};
        ~Group() { platform::secure_wipe(bytes, sizeof bytes); }
    } scratch;
    std::uint8_t* group = scratch.bytes;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        // A low surrogate is valid only after a high one, and that pair is consumed together
        // below, so one met here is unpaired.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units.size()) return std::nullopt;
            const char32_t low = units[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Joins the ten payload bits of each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600, encoded below as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        std::size_t n = 0;
        if (cp < 0x80) {
            group[n++] = static_cast<std::uint8_t>(cp);
        } else if (cp < 0x800) {
            group[n++] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
            group[n++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            group[n++] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
            group[n++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            group[n++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        } else {
            group[n++] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
            group[n++] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            group[n++] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            group[n++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        }
        if (!out.extend_from_slice(std::span<const std::uint8_t>(group, n))) return std::nullopt;
    }
    return out;
}

SecretVec::SecretVec(SecretVec&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      len_(std::exchange(other.len_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {
    // Resets the source to empty plain storage, so it no longer reports itself as locked and can
    // be used again: its next one-byte append allocates a capacity of 1.
    other.buffer_ = MaybeMlockBuffer();
}

SecretVec& SecretVec::operator=(SecretVec&& other) noexcept {
    // Without this check, self-assignment would drop the vector's own bytes when the source is
    // reset.
    if (this != &other) {
        buffer_ = std::move(other.buffer_);
        other.buffer_ = MaybeMlockBuffer();
        len_ = std::exchange(other.len_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretVec SecretVec::clone() const { return copy_of(as_slice()); }

Growth SecretVec::reserve(std::size_t additional) {
    // No object may be larger than this, so neither may a vector's storage: refusing
    // here keeps the allocator from being asked for the impossible.
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    // Written as a subtraction because len_ + additional could wrap around; len_ never exceeds
    // kMax, so this cannot.
    if (additional > kMax - len_) return std::unexpected(CapacityOverflow{});
    const std::size_t needed = len_ + additional;
    if (needed <= capacity_) return {};
    const std::size_t doubled = capacity_ > kMax / 2 ? kMax : capacity_ * 2;
    const std::size_t target = std::max(doubled, needed);
    // With 60 of 64 bytes used, adding 10 needs 70, doubling gives 128 and the capacity becomes
    // 128. A copy with capacity 5 that needs 6 doubles to 10 and rounds up to 16. Above kMax / 2 +
    // 1 the next power of two would exceed kMax, so the exact need is used.
    const std::size_t new_capacity = target > (kMax / 2 + 1) ? needed : std::bit_ceil(target);

    // Allocated before anything is changed, so a std::bad_alloc leaves the vector as it was.
    MaybeMlockBuffer grown = MaybeMlockBuffer::create(new_capacity);
    if (len_ != 0) std::memcpy(grown.data(), buffer_.data(), len_);
    buffer_ = std::move(grown);  // the old storage is wiped, checked and freed here
    capacity_ = new_capacity;
    return {};
}

Growth SecretVec::extend_from_slice(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    const auto* src = bytes.data();
    // Appending part of this vector to itself: growth frees the storage the bytes are in,
    // so find them again in the new storage.
    const auto base = reinterpret_cast<std::uintptr_t>(buffer_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(src);
    // Compared as integers, since ordering pointers into unrelated objects is unspecified. The
    // offset has to be taken before reserve, while the old address still means something.
    const bool own = buffer_.data() != nullptr && at >= base && at < base + capacity_;
    const std::size_t offset = own ? static_cast<std::size_t>(at - base) : 0;
    if (auto grown = reserve(bytes.size()); !grown) return grown;
    if (own) src = buffer_.data() + offset;
    // Without growth, source and destination may lie in the same storage, so the copy must
    // tolerate overlap.
    std::memmove(buffer_.data() + len_, src, bytes.size());
    len_ += bytes.size();
    return {};
}

Growth SecretVec::resize(std::size_t new_len) {
    if (new_len > len_) {
        if (auto grown = reserve(new_len - len_); !grown) return grown;
        // The bytes past len_ may be left over from a truncation or never initialised, so they are
        // cleared before being exposed.
        std::memset(buffer_.data() + len_, 0, new_len - len_);
    }
    len_ = new_len;
    return {};
}

std::string SecretVec::debug() const {
    return "SecretVec { len: " + std::to_string(len_) + ", capacity: " + std::to_string(capacity_) + " }";
}

}  // namespace velmora::secret_alloc
