#pragma once
// A handle of an object held outside the key store (the HSMs' certificate stores), seen
// by the session's operations without knowing which store made it. A store recovers its
// own handles with handle_cast and refuses any other.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velmora::core {

// Takes the bytes a handle feeds it, in order.
class HandleHasher {
public:
    virtual ~HandleHasher() = default;
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

class ObjectHandle {
public:
    virtual ~ObjectHandle() = default;
    // A new owned handle naming the same object.
    [[nodiscard]] virtual std::unique_ptr<ObjectHandle> duplicate() const = 0;
    // Equal only to a handle of the same implementation naming the same object.
    [[nodiscard]] virtual bool equals(const ObjectHandle& other) const noexcept = 0;
    virtual void feed(HandleHasher& hasher) const = 0;
    [[nodiscard]] virtual std::string text() const = 0;

    friend bool operator==(const ObjectHandle& a, const ObjectHandle& b) noexcept { return a.equals(b); }
};

// The handle as implementation T, or null for a handle of any other.
template <class T>
[[nodiscard]] const T* handle_cast(const ObjectHandle& handle) noexcept {
    return dynamic_cast<const T*>(&handle);
}

// For unordered containers of handles: FNV-1a over what the handle feeds.
struct ObjectHandleHash {
    [[nodiscard]] std::size_t operator()(const ObjectHandle& handle) const {
        struct Fnv final : HandleHasher {
            std::uint64_t state = 0xcbf29ce484222325ULL;
            void write(std::span<const std::uint8_t> bytes) override {
                for (const std::uint8_t b : bytes) state = (state ^ b) * 0x100000001b3ULL;
            }
        } fnv;
        handle.feed(fnv);
        return static_cast<std::size_t>(fnv.state);
    }
};

}  // namespace velmora::core
