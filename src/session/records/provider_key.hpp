#pragma once
// What the provider hands its operations as a key. The keys that live on the HSMs
// (HsmKey) are one kind; an operation that needs an HSM handle recovers that kind with
// key_cast and refuses any other.

namespace velmora::session {

class ProviderKey {
public:
    virtual ~ProviderKey() = default;

protected:
    ProviderKey() = default;
    ProviderKey(const ProviderKey&) = default;
    ProviderKey(ProviderKey&&) = default;
    ProviderKey& operator=(const ProviderKey&) = default;
    ProviderKey& operator=(ProviderKey&&) = default;
};

// The key as kind T, or null for a key of any other kind.
template <class T>
[[nodiscard]] const T* key_cast(const ProviderKey& key) noexcept {
    return dynamic_cast<const T*>(&key);
}

}  // namespace velmora::session
