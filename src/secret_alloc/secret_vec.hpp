#pragma once
// Growable byte vector for secrets (PINs, passwords, key material, decrypted payloads).
//
// Its storage is locked in memory where the system allows, and every storage it gives up
// (when it grows or is destroyed) is wiped and checked before it is unlocked and freed.
// Only the bytes [0, size()) are exposed. Move-only: copies are made with clone(), so
// that every copy of a secret is deliberate.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret_alloc/maybe_mlock_buffer.hpp"

namespace velmora::secret_alloc {

// A growth that no storage can hold: the new length exceeds the largest object the
// address space allows. The vector is left as it was.
struct CapacityOverflow {
    static constexpr std::string_view kText = "Allocation Error: Too much memory requested";
    [[nodiscard]] std::string display() const { return std::string(kText); }
    bool operator==(const CapacityOverflow&) const = default;
};

// Result of every operation that may grow a vector.
using Growth = std::expected<void, CapacityOverflow>;

class SecretVec {
public:
    // Empty, capacity 64.
    SecretVec();
    // Empty, capacity n.
    [[nodiscard]] static SecretVec with_capacity(std::size_t n);
    // Takes the bytes of an ordinary vector: they are copied into secret storage and the
    // vector's whole allocation (spare capacity included) is wiped and released.
    // size() == capacity() == the vector's length.
    [[nodiscard]] static SecretVec from_vec(std::vector<std::uint8_t>&& bytes);
    // The same for the bytes of a text (e.g. a password read from the environment).
    [[nodiscard]] static SecretVec from_string(std::string&& text);
    // A copy of bytes the caller keeps (and remains responsible for wiping).
    [[nodiscard]] static SecretVec copy_of(std::span<const std::uint8_t> bytes);
    // The UTF-8 form of UTF-16 text; nothing when it holds an unpaired surrogate (the
    // partly built secret is wiped).
    [[nodiscard]] static std::optional<SecretVec> from_utf16(std::u16string_view units);

    SecretVec(SecretVec&& other) noexcept;
    SecretVec& operator=(SecretVec&& other) noexcept;
    SecretVec(const SecretVec&) = delete;
    SecretVec& operator=(const SecretVec&) = delete;
    ~SecretVec() = default;

    // A copy of the bytes in use, with capacity() == size().
    [[nodiscard]] SecretVec clone() const;

    [[nodiscard]] std::size_t size() const noexcept { return len_; }
    [[nodiscard]] bool empty() const noexcept { return len_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return buffer_.data(); }
    [[nodiscard]] std::uint8_t* data() noexcept { return buffer_.data(); }
    [[nodiscard]] std::span<const std::uint8_t> as_slice() const noexcept { return {buffer_.data(), len_}; }
    [[nodiscard]] std::span<std::uint8_t> as_mut_slice() noexcept { return {buffer_.data(), len_}; }
    // The bytes in use as text (for secrets that are text, e.g. passwords).
    [[nodiscard]] std::string_view as_string_view() const noexcept {
        return {reinterpret_cast<const char*>(buffer_.data()), len_};
    }
    // Whether the current storage is locked in memory (diagnostics and tests).
    [[nodiscard]] bool is_memlocked() const noexcept { return buffer_.is_memlocked(); }

    // Makes room for size() + additional bytes. Capacities grow to the next power of two
    // of at least twice the old capacity. A total beyond the largest possible object is
    // refused with CapacityOverflow, as is every growth below that builds on reserve.
    [[nodiscard]] Growth reserve(std::size_t additional);
    [[nodiscard]] Growth extend_from_slice(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Growth extend_from_slice(std::string_view text) {
        return extend_from_slice(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    [[nodiscard]] Growth push_back(std::uint8_t byte) { return extend_from_slice(std::span<const std::uint8_t>(&byte, 1)); }
    // Growing exposes zero bytes; shortening keeps the storage (wiped on release).
    [[nodiscard]] Growth resize(std::size_t new_len);
    void truncate(std::size_t new_len) noexcept {
        if (new_len < len_) len_ = new_len;
    }
    void clear() noexcept { len_ = 0; }

    // Debug form: sizes only, never the bytes.
    [[nodiscard]] std::string debug() const;

private:
    SecretVec(MaybeMlockBuffer buffer, std::size_t len) noexcept
        : buffer_(std::move(buffer)), len_(len), capacity_(buffer_.len()) {}

    MaybeMlockBuffer buffer_;
    std::size_t len_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace velmora::secret_alloc
