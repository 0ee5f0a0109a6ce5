#pragma once
// The simulated HSM's objects: keys generated with OpenSSL (EC P-256/P-384/P-521, Ed25519,
// RSA, AES, generic secret, triple DES), ML-DSA pairs made by the node helper (OpenSSL 3.0
// has no ML-DSA) and imported keys, each under a handle with its
// attributes, as the key and object commands create, find, read, change and delete them.
// Later command handlers run real cryptography on the keys through evp_pkey() and
// secret_bytes().
//
// Attribute values are kept by the HSM's attribute type number: numbers and flags as
// numbers (flags 0 or 1), everything else as bytes.
//
//   sim::ObjectStore store;
//   auto pair = store.generate_ec_pair(NID_X9_62_prime256v1, pub_attrs, priv_attrs);
//   EVP_PKEY* key = store.evp_pkey(pair->private_handle).get();
//
// Thread-safe: every call takes the store's lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <openssl/evp.h>

namespace velmora::sim {

using Bytes = std::vector<std::uint8_t>;

// Attribute type numbers the store gives meaning to.
namespace attr {
inline constexpr std::uint32_t kClass = 0x000;
inline constexpr std::uint32_t kToken = 0x001;
inline constexpr std::uint32_t kPrivate = 0x002;
inline constexpr std::uint32_t kLabel = 0x003;
inline constexpr std::uint32_t kValue = 0x011;
inline constexpr std::uint32_t kKeyType = 0x100;
inline constexpr std::uint32_t kId = 0x102;
inline constexpr std::uint32_t kSensitive = 0x103;
inline constexpr std::uint32_t kModulus = 0x120;
inline constexpr std::uint32_t kModulusBits = 0x121;
inline constexpr std::uint32_t kPublicExponent = 0x122;
inline constexpr std::uint32_t kValueLen = 0x161;
inline constexpr std::uint32_t kExtractable = 0x162;
inline constexpr std::uint32_t kLocal = 0x163;
inline constexpr std::uint32_t kNeverExtractable = 0x164;
inline constexpr std::uint32_t kAlwaysSensitive = 0x165;
inline constexpr std::uint32_t kModifiable = 0x170;
inline constexpr std::uint32_t kDestroyable = 0x172;
inline constexpr std::uint32_t kEcParams = 0x180;
inline constexpr std::uint32_t kEcPoint = 0x181;
inline constexpr std::uint32_t kWrapTemplate = 0x40000211;
inline constexpr std::uint32_t kUnwrapTemplate = 0x40000212;
}  // namespace attr

// Object classes and key types as the HSM numbers them.
inline constexpr std::uint32_t kClassPublicKey = 2;
inline constexpr std::uint32_t kClassPrivateKey = 3;
inline constexpr std::uint32_t kClassSecretKey = 4;
inline constexpr std::uint32_t kKeyTypeRsa = 0;
inline constexpr std::uint32_t kKeyTypeEc = 3;
inline constexpr std::uint32_t kKeyTypeGenericSecret = 16;
inline constexpr std::uint32_t kKeyTypeDes3 = 21;
inline constexpr std::uint32_t kKeyTypeAes = 31;
inline constexpr std::uint32_t kKeyTypeMlDsa = 49;

// Bit 17 of a handle marks a session object.
inline constexpr std::uint64_t kSessionObjectBit = 0x20000;

// Return codes the store answers with.
inline constexpr std::uint32_t kStatusInvalidObjectHandle = 168;
// A masked object inserted under a handle another object holds (RET_RESTORE_INVALID_KEY_HANDLE).
inline constexpr std::uint32_t kStatusRestoreInvalidKeyHandle = 557;
inline constexpr std::uint32_t kStatusAttributeValueInvalid = 170;
inline constexpr std::uint32_t kStatusAttributeReadOnly = 174;
inline constexpr std::uint32_t kStatusTemplateInconsistent = 176;
inline constexpr std::uint32_t kStatusKeySizeRange = 177;
inline constexpr std::uint32_t kStatusFunctionFailed = 172;

using AttrValue = std::variant<std::uint64_t, Bytes>;
using Attributes = std::map<std::uint32_t, AttrValue>;

// Whether the store keeps a type's value as a number (flags and counts included).
[[nodiscard]] bool is_number_attribute(std::uint32_t type) noexcept;
[[nodiscard]] bool is_flag_attribute(std::uint32_t type) noexcept;

struct SimObject {
    std::uint64_t handle = 0;
    std::uint32_t object_class = 0;
    std::uint32_t key_type = 0;
    Attributes attributes{};  // class and key type included
    std::uint16_t owner = 0;
    std::vector<std::uint16_t> shared_users{};
    std::uint64_t pair_handle = 0;  // the other half of a key pair, 0 for none
};

struct KeyPairHandles {
    std::uint64_t public_handle = 0;
    std::uint64_t private_handle = 0;
};

// Where new handles come from. The HSMs of one cluster share one, so a handle any of them
// hands out names one key on every node: a key copied to another node keeps its handle there.
class HandleSource {
public:
    // Handles are handed out upwards from here (objects below it are the HSM's own).
    static constexpr std::uint64_t kFirstHandle = 0x100;

    // A number no store of this source has handed out or holds.
    [[nodiscard]] std::uint64_t take() noexcept;
    // `number` is in use (an object put under a handle of its own): later takes go above it.
    void pass(std::uint64_t number) noexcept;

private:
    std::atomic<std::uint64_t> next_{kFirstHandle};
};

class ObjectStore {
public:
    // New handles from a source of the store's own, or from one it shares with the other
    // nodes of its cluster.
    ObjectStore();
    explicit ObjectStore(std::shared_ptr<HandleSource> handles);
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    // ---- creation (errors are HSM return codes) ----
    // With `on`, a generated object whose Token is not 1 is a session object: its handle
    // carries kSessionObjectBit. Off by default, so that every handle looks persistent.
    void set_session_objects(bool on);
    // A key pair on the curve of `curve_nid`: EcParams (DER object identifier) and
    // EcPoint (DER OCTET STRING of the uncompressed point; for Ed25519, NID_ED25519, of
    // the raw 32 bytes) are set on both halves.
    [[nodiscard]] std::expected<KeyPairHandles, std::uint32_t> generate_ec_pair(int curve_nid, Attributes public_attrs,
                                                                                Attributes private_attrs);
    // An RSA pair; Modulus, ModulusBits and PublicExponent are set on both halves.
    [[nodiscard]] std::expected<KeyPairHandles, std::uint32_t> generate_rsa_pair(unsigned bits, std::uint64_t exponent,
                                                                                 Attributes public_attrs,
                                                                                 Attributes private_attrs);
    // An ML-DSA pair of the parameter set 44, 65 or 87, made by the node helper
    // (sim/noble_helper.hpp): key type kKeyTypeMlDsa, the public half's Value is the public
    // key; each half keeps its own key bytes (mldsa_key_bytes). FunctionFailed when the
    // helper cannot be reached.
    [[nodiscard]] std::expected<KeyPairHandles, std::uint32_t> generate_mldsa_pair(int parameter_set,
                                                                                  Attributes public_attrs,
                                                                                  Attributes private_attrs);
    // A secret key of `key_type` with `length` random bytes (AES 16/24/32, DES3 24, generic 1..800).
    [[nodiscard]] std::expected<std::uint64_t, std::uint32_t> generate_secret(std::uint32_t key_type,
                                                                              std::size_t length, Attributes attrs);
    // An object around an existing key: a public or private key, or secret bytes.
    [[nodiscard]] std::expected<std::uint64_t, std::uint32_t> import_key(std::shared_ptr<EVP_PKEY> key,
                                                                         std::uint32_t object_class, Attributes attrs);
    [[nodiscard]] std::expected<std::uint64_t, std::uint32_t> import_secret(std::uint32_t key_type, Bytes value,
                                                                            Attributes attrs);
    // Puts an object under a given handle (0, or one another object holds: a new one), as a
    // test sets a node up.
    [[nodiscard]] std::uint64_t restore(SimObject object, std::shared_ptr<EVP_PKEY> key, Bytes secret);
    // A masked object's key recreated under its handle (0: a new one), as the insert command
    // does: a handle that already holds this key keeps it as it is; one another object holds
    // is refused (kStatusRestoreInvalidKeyHandle) and nothing changes.
    [[nodiscard]] std::expected<std::uint64_t, std::uint32_t> insert(SimObject object, std::shared_ptr<EVP_PKEY> key,
                                                                     Bytes secret);

    // ---- reading and changing ----
    [[nodiscard]] std::optional<SimObject> object(std::uint64_t handle) const;
    // Handles of the objects whose attributes hold every criterion, in creation order.
    [[nodiscard]] std::vector<std::uint64_t> find(const Attributes& criteria) const;
    // Every key's handle, in creation order.
    [[nodiscard]] std::vector<std::uint64_t> handles() const;
    // 0, or the HSM return code of the refusal (unknown handle, read-only attribute).
    // Token set to 1 on a session object moves it to its handle without the session bit.
    [[nodiscard]] std::uint32_t set_attribute(std::uint64_t handle, std::uint32_t type, AttrValue value);
    [[nodiscard]] std::uint32_t share(std::uint64_t handle, std::span<const std::uint16_t> users, bool share);
    // The id of the user that owns the object; false for an unknown handle.
    bool set_owner(std::uint64_t handle, std::uint16_t owner);
    // false for an unknown handle.
    bool destroy(std::uint64_t handle);
    [[nodiscard]] std::size_t size() const;

    // ---- key material, for the handlers that compute with it ----
    // The OpenSSL key of a public or private key object (the private half holds both parts).
    [[nodiscard]] std::shared_ptr<EVP_PKEY> evp_pkey(std::uint64_t handle) const;
    // The value of a secret key object.
    [[nodiscard]] std::optional<Bytes> secret_bytes(std::uint64_t handle) const;
    // The key bytes of an ML-DSA half (public or secret key, as the helper encodes them).
    [[nodiscard]] std::optional<Bytes> mldsa_key_bytes(std::uint64_t handle) const;
    // Whatever bytes an object keeps besides its OpenSSL key, as a masked object carries them.
    [[nodiscard]] Bytes stored_bytes(std::uint64_t handle) const;

private:
    struct Entry {
        SimObject object;
        std::shared_ptr<EVP_PKEY> key{};
        Bytes secret{};
    };
    std::uint64_t add_locked(Entry entry);
    // Under the object's own handle, which no object holds.
    std::uint64_t put_locked(Entry entry);
    // A generated object: a session handle when session objects are on and Token is not 1.
    std::uint64_t add_generated_locked(Entry entry);
    KeyPairHandles add_pair_locked(Entry public_entry, Entry private_entry);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> objects_;
    std::shared_ptr<HandleSource> handles_;
    bool session_objects_ = false;
};

// DER SubjectPublicKeyInfo of a key's public part.
[[nodiscard]] Bytes public_key_der(EVP_PKEY* key);

}  // namespace velmora::sim
