/*
 * Keeps simulated HSM objects in memory, each entry joining an object's attributes with its key
 * material, either an OpenSSL key or raw bytes. Generation and import prepare material and
 * attributes first, let stamp() add what the HSM sets itself, and take the store's mutex only to
 * file the entry. Handles come from a HandleSource that several stores can share; keys generated
 * in session mode get an extra bit in theirs, which set_attribute() removes when Token is set.
 * Functions ending in _locked expect the caller to hold the mutex. Lookups return copies or shared
 * pointers, which stay usable after the lock is released.
 */
#include "sim/object_store.hpp"
#include "sim/handler_wire.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "sim/noble_helper.hpp"

namespace velmora::sim {

namespace {

using handler_wire::PkeyCtx;
using handler_wire::own;

// A DER OCTET STRING around `content`.
Bytes octet_string(std::span<const std::uint8_t> content) {
    // Picks the shortest DER length form: 65 bytes of content start with 04 41, 133 bytes with 04
    // 81 85, and 300 bytes with 04 82 01 2C. Two length bytes reach 65535, so the content must not
    // be longer.
    Bytes out = {0x04};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes curve_oid_der(int nid) {
    // The first call has no buffer and only measures, the second writes. i2d_ASN1_OBJECT advances
    // the pointer it is given, hence the separate p. An unknown curve gives an empty result.
    const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    const int len = obj != nullptr ? i2d_ASN1_OBJECT(obj, nullptr) : 0;
    if (len <= 0) return {};
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_ASN1_OBJECT(obj, &p);
    return der;
}

Bytes bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    // OpenSSL allocates bn here, so it is freed below. The bytes are big-endian with no leading
    // zeros: 65537 becomes 01 00 01. A missing parameter gives an empty result.
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Fills in what the HSM sets itself on a new key.
void stamp(Attributes& a, std::uint32_t object_class, std::uint32_t key_type, bool local) {
    // Assignments overwrite whatever the template said, while try_emplace only fills gaps, so a
    // caller can choose Token or Extractable but not Class or Local.
    a[attr::kClass] = std::uint64_t{object_class};
    a[attr::kKeyType] = std::uint64_t{key_type};
    a[attr::kLocal] = std::uint64_t{local ? 1u : 0u};
    a.try_emplace(attr::kToken, std::uint64_t{0});
    a.try_emplace(attr::kModifiable, std::uint64_t{1});
    a.try_emplace(attr::kDestroyable, std::uint64_t{1});
    if (object_class != kClassPublicKey) {
        a.try_emplace(attr::kSensitive, std::uint64_t{1});
        a.try_emplace(attr::kExtractable, std::uint64_t{0});
        a[attr::kAlwaysSensitive] = std::uint64_t{1};
        // Reads Extractable, so it must come after the default above has made sure there is a
        // value: 0 there gives 1 here.
        a[attr::kNeverExtractable] = std::uint64_t{std::get<std::uint64_t>(a[attr::kExtractable]) == 0 ? 1u : 0u};
    }
}

}  // namespace

// Flags are stored as numbers; is_number_attribute() includes these types, and through it
// set_attribute() refuses anything but a number for them.
bool is_flag_attribute(std::uint32_t type) noexcept {
    switch (type) {
        case 0x001: case 0x002: case 0x086: case 0x103: case 0x104: case 0x105: case 0x106: case 0x107: case 0x108:
        case 0x109: case 0x10A: case 0x10B: case 0x10C: case 0x162: case 0x163: case 0x164: case 0x165: case 0x170:
        case 0x172: case 0x210: return true;
        default: return false;
    }
}

bool is_number_attribute(std::uint32_t type) noexcept {
    return is_flag_attribute(type) || type == attr::kClass || type == attr::kKeyType || type == attr::kModulusBits ||
           type == attr::kValueLen || type == 0xF000000D || type == 0xF000000F;
}

Bytes public_key_der(EVP_PKEY* key) {
    const int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0) return {};
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
    return der;
}

std::uint64_t HandleSource::take() noexcept { return next_.fetch_add(1); }

void HandleSource::pass(std::uint64_t number) noexcept {
    std::uint64_t next = next_.load();
    // Moves the counter up only, past a handle in use: with 5 next, passing 9 makes it 10 and
    // passing 3 changes nothing. A failed exchange reloads next, so the loop also ends when
    // another thread has gone past the number first.
    while (next <= number && !next_.compare_exchange_weak(next, number + 1)) {
    }
}

ObjectStore::ObjectStore() : ObjectStore(std::make_shared<HandleSource>()) {}

ObjectStore::ObjectStore(std::shared_ptr<HandleSource> handles) : handles_(std::move(handles)) {}

std::uint64_t ObjectStore::add_locked(Entry entry) {
    const std::uint64_t h = handles_->take();
    entry.object.handle = h;
    objects_.emplace(h, std::move(entry));
    return h;
}

std::uint64_t ObjectStore::put_locked(Entry entry) {
    const std::uint64_t h = entry.object.handle;
    // The session bit is cleared first; otherwise restoring one session object would push the
    // counter into the range where plain handles carry that bit. The caller must have checked that
    // h is free, since emplace keeps an existing entry and drops the new one.
    handles_->pass(h & ~kSessionObjectBit);
    objects_.emplace(h, std::move(entry));
    return h;
}

std::uint64_t ObjectStore::add_generated_locked(Entry entry) {
    const auto token = entry.object.attributes.find(attr::kToken);
    const bool token_object = token != entry.object.attributes.end() && token->second == AttrValue(std::uint64_t{1});
    if (!session_objects_ || token_object) return add_locked(std::move(entry));
    // The number is used up, so setting Token later finds its persistent handle free.
    const std::uint64_t h = handles_->take() | kSessionObjectBit;
    // Number 7 thus gives 7 with the session bit added, and the object becomes plain 7 once Token
    // is set.
    entry.object.handle = h;
    objects_.emplace(h, std::move(entry));
    return h;
}

KeyPairHandles ObjectStore::add_pair_locked(Entry public_entry, Entry private_entry) {
    const std::uint64_t pub = add_generated_locked(std::move(public_entry));
    const std::uint64_t priv = add_generated_locked(std::move(private_entry));
    // Each half can name the other only once both have handles, so the links are made after both
    // are filed. Both entries exist by now, so operator[] creates none.
    objects_[pub].object.pair_handle = priv;
    objects_[priv].object.pair_handle = pub;
    return KeyPairHandles{pub, priv};
}

void ObjectStore::set_session_objects(bool on) {
    std::lock_guard lock(mutex_);
    // Affects keys generated from now on; stored objects keep their handles, and imported ones get
    // a plain handle either way.
    session_objects_ = on;
}

std::expected<KeyPairHandles, std::uint32_t> ObjectStore::generate_ec_pair(int curve_nid, Attributes public_attrs,
                                                                           Attributes private_attrs) {
    EVP_PKEY* raw = nullptr;
    // OpenSSL treats Ed25519 as a key type of its own, not as a group of the EC type. Its public
    // key is read below as 32 raw bytes instead of an encoded point.
    if (curve_nid == NID_ED25519) {
        raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    } else {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        const char* group = OBJ_nid2sn(curve_nid);
        if (!ctx || group == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_group_name(ctx.get(), group) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
            raw = nullptr;
        }
    }
    if (raw == nullptr) return std::unexpected(kStatusTemplateInconsistent);
    auto key = own(raw);
    Bytes point;
    if (curve_nid == NID_ED25519) {
        std::size_t len = 32;
        point.resize(len);
        if (EVP_PKEY_get_raw_public_key(key.get(), point.data(), &len) != 1) return std::unexpected(kStatusFunctionFailed);
        point.resize(len);
    } else {
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
        point.resize(len);
        if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1) {
            return std::unexpected(kStatusFunctionFailed);
        }
    }
    for (auto* a : {&public_attrs, &private_attrs}) {
        (*a)[attr::kEcParams] = curve_oid_der(curve_nid);
        (*a)[attr::kEcPoint] = octet_string(point);
        a->erase(attr::kModulusBits);  // the curve number only chose the curve
    }
    stamp(public_attrs, kClassPublicKey, kKeyTypeEc, true);
    stamp(private_attrs, kClassPrivateKey, kKeyTypeEc, true);
    // Taken only now, so slow key generation does not hold up other users of the store. Both
    // entries share one EVP_PKEY, and their handles are 0 until add_pair_locked() assigns them.
    std::lock_guard lock(mutex_);
    return add_pair_locked({SimObject{0, kClassPublicKey, kKeyTypeEc, std::move(public_attrs)}, key, {}},
                           {SimObject{0, kClassPrivateKey, kKeyTypeEc, std::move(private_attrs)}, key, {}});
}

std::expected<KeyPairHandles, std::uint32_t> ObjectStore::generate_rsa_pair(unsigned bits, std::uint64_t exponent,
                                                                            Attributes public_attrs,
                                                                            Attributes private_attrs) {
    // The exponent must be odd and at least 3: 65537 passes, while 65536 gives the same status as
    // a 512-bit size.
    if (bits < 1024 || bits > 4096 || exponent < 3 || exponent % 2 == 0) return std::unexpected(kStatusKeySizeRange);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    BIGNUM* e = BN_new();
    EVP_PKEY* raw = nullptr;
    const bool ok = ctx && e != nullptr && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) == 1 && EVP_PKEY_generate(ctx.get(), &raw) == 1;
    // The set1 call copied e, so it is freed here whether or not generation worked; BN_free
    // accepts null.
    BN_free(e);
    if (!ok) return std::unexpected(kStatusFunctionFailed);
    auto key = own(raw);
    const Bytes n = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes pub_e = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    for (auto* a : {&public_attrs, &private_attrs}) {
        (*a)[attr::kModulus] = n;
        (*a)[attr::kModulusBits] = std::uint64_t{bits};
        (*a)[attr::kPublicExponent] = pub_e;
    }
    stamp(public_attrs, kClassPublicKey, kKeyTypeRsa, true);
    stamp(private_attrs, kClassPrivateKey, kKeyTypeRsa, true);
    std::lock_guard lock(mutex_);
    return add_pair_locked({SimObject{0, kClassPublicKey, kKeyTypeRsa, std::move(public_attrs)}, key, {}},
                           {SimObject{0, kClassPrivateKey, kKeyTypeRsa, std::move(private_attrs)}, key, {}});
}

std::expected<KeyPairHandles, std::uint32_t> ObjectStore::generate_mldsa_pair(int parameter_set,
                                                                              Attributes public_attrs,
                                                                              Attributes private_attrs) {
    auto pair = noble::mldsa_keygen(parameter_set);
    if (!pair) return std::unexpected(kStatusFunctionFailed);
    // Copied, because the same bytes are moved into the entry below. Only the public half gets its
    // key as an attribute here; the private key goes into the entry's secret, and neither half has
    // an EVP_PKEY.
    public_attrs[attr::kValue] = pair->public_key;
    stamp(public_attrs, kClassPublicKey, kKeyTypeMlDsa, true);
    stamp(private_attrs, kClassPrivateKey, kKeyTypeMlDsa, true);
    std::lock_guard lock(mutex_);
    return add_pair_locked(
        {SimObject{0, kClassPublicKey, kKeyTypeMlDsa, std::move(public_attrs)}, nullptr, std::move(pair->public_key)},
        {SimObject{0, kClassPrivateKey, kKeyTypeMlDsa, std::move(private_attrs)}, nullptr, std::move(pair->secret_key)});
}

std::expected<std::uint64_t, std::uint32_t> ObjectStore::generate_secret(std::uint32_t key_type, std::size_t length,
                                                                         Attributes attrs) {
    // AES takes 16, 24 or 32 bytes, triple DES 24, and a generic secret 1 to 800; any other type
    // fails whatever the length. The limits also keep the cast to int for RAND_bytes in range.
    const bool size_ok = key_type == kKeyTypeAes ? (length == 16 || length == 24 || length == 32)
                         : key_type == kKeyTypeDes3 ? length == 24
                         : key_type == kKeyTypeGenericSecret ? (length >= 1 && length <= 800)
                                                             : false;
    if (!size_ok) return std::unexpected(kStatusKeySizeRange);
    Bytes secret(length);
    if (RAND_bytes(secret.data(), static_cast<int>(length)) != 1) return std::unexpected(kStatusFunctionFailed);
    attrs[attr::kValueLen] = std::uint64_t{length};
    stamp(attrs, kClassSecretKey, key_type, true);
    std::lock_guard lock(mutex_);
    return add_generated_locked({SimObject{0, kClassSecretKey, key_type, std::move(attrs)}, nullptr, std::move(secret)});
}

std::expected<std::uint64_t, std::uint32_t> ObjectStore::import_key(std::shared_ptr<EVP_PKEY> key,
                                                                    std::uint32_t object_class, Attributes attrs) {
    if (!key || (object_class != kClassPublicKey && object_class != kClassPrivateKey)) {
        return std::unexpected(kStatusTemplateInconsistent);
    }
    // Anything that is not RSA is filed as EC, Ed25519 included; the branches below only choose
    // how its curve and point are read.
    const std::uint32_t key_type = EVP_PKEY_is_a(key.get(), "RSA") ? kKeyTypeRsa : kKeyTypeEc;
    if (key_type == kKeyTypeRsa) {
        attrs[attr::kModulus] = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
        attrs[attr::kModulusBits] = std::uint64_t{static_cast<std::uint64_t>(EVP_PKEY_get_bits(key.get()))};
        attrs[attr::kPublicExponent] = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    } else if (EVP_PKEY_is_a(key.get(), "ED25519")) {
        // The curve's object identifier and the raw 32-byte key, as the HSM reports them.
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
        Bytes point(len);
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
        attrs[attr::kEcParams] = Bytes{0x06, 0x03, 0x2B, 0x65, 0x70};
        attrs[attr::kEcPoint] = octet_string(point);
        attrs.erase(attr::kModulusBits);
    } else {
        std::array<char, 64> group{};
        std::size_t glen = 0;
        std::size_t len = 0;
        // OpenSSL names the curve, for example prime256v1, and that short name leads to the same
        // identifier that generate_ec_pair() stores, so find() by curve treats imported and
        // generated keys alike.
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &glen);
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
        Bytes point(len);
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
        attrs[attr::kEcParams] = curve_oid_der(OBJ_sn2nid(group.data()));
        attrs[attr::kEcPoint] = octet_string(point);
        attrs.erase(attr::kModulusBits);
    }
    stamp(attrs, object_class, key_type, false);
    std::lock_guard lock(mutex_);
    return add_locked({SimObject{0, object_class, key_type, std::move(attrs)}, std::move(key), {}});
}

std::expected<std::uint64_t, std::uint32_t> ObjectStore::import_secret(std::uint32_t key_type, Bytes value,
                                                                       Attributes attrs) {
    if (value.empty()) return std::unexpected(kStatusKeySizeRange);
    attrs[attr::kValueLen] = std::uint64_t{value.size()};
    stamp(attrs, kClassSecretKey, key_type, false);
    std::lock_guard lock(mutex_);
    return add_locked({SimObject{0, kClassSecretKey, key_type, std::move(attrs)}, nullptr, std::move(value)});
}

std::uint64_t ObjectStore::restore(SimObject object, std::shared_ptr<EVP_PKEY> key, Bytes secret) {
    std::lock_guard lock(mutex_);
    // A handle that is 0 or already taken is replaced by a new one, so callers must use the
    // returned handle. insert() below reports a clash instead.
    if (object.handle == 0 || objects_.contains(object.handle)) return add_locked({std::move(object), key, secret});
    return put_locked({std::move(object), std::move(key), std::move(secret)});
}

std::expected<std::uint64_t, std::uint32_t> ObjectStore::insert(SimObject object, std::shared_ptr<EVP_PKEY> key,
                                                                Bytes secret) {
    std::lock_guard lock(mutex_);
    if (object.handle == 0) return add_locked({std::move(object), std::move(key), std::move(secret)});
    const auto held = objects_.find(object.handle);
    if (held == objects_.end()) return put_locked({std::move(object), std::move(key), std::move(secret)});
    const Entry& e = held->second;
    // Two OpenSSL keys are compared with each other, two absent ones count as equal, and a key on
    // one side only is a difference. Keys held as bytes are told apart by the secret comparison
    // below.
    const bool same_material = key && e.key ? EVP_PKEY_eq(key.get(), e.key.get()) == 1 : !key && !e.key;
    if (e.object.object_class == object.object_class && e.object.key_type == object.key_type && same_material &&
        e.secret == secret) {
        // Inserting the same key again succeeds and changes nothing; the attributes are not
        // compared, and the stored ones stay.
        return object.handle;
    }
    return std::unexpected(kStatusRestoreInvalidKeyHandle);
}

std::optional<SimObject> ObjectStore::object(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    if (it == objects_.end()) return std::nullopt;
    return it->second.object;
}

std::vector<std::uint64_t> ObjectStore::find(const Attributes& criteria) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    for (const auto& [h, e] : objects_) {
        const auto& a = e.object.attributes;
        // Values must match exactly, and an object lacking a wanted attribute does not match.
        // Empty criteria match every object.
        const bool match = std::all_of(criteria.begin(), criteria.end(), [&a](const auto& c) {
            const auto it = a.find(c.first);
            return it != a.end() && it->second == c.second;
        });
        if (match) out.push_back(h);
    }
    return out;
}

std::vector<std::uint64_t> ObjectStore::handles() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    for (const auto& [h, e] : objects_) out.push_back(h);
    return out;
}

std::uint32_t ObjectStore::set_attribute(std::uint64_t handle, std::uint32_t type, AttrValue value) {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    if (it == objects_.end()) return kStatusInvalidObjectHandle;
    auto& a = it->second.object.attributes;
    // What the key is cannot be changed after the fact.
    switch (type) {
        case attr::kClass:
        case attr::kKeyType:
        case attr::kLocal:
        case attr::kModulus:
        case attr::kModulusBits:
        case attr::kPublicExponent:
        case attr::kEcParams:
        case attr::kEcPoint:
        case attr::kValueLen:
        case attr::kAlwaysSensitive:
        case attr::kNeverExtractable: return kStatusAttributeReadOnly;
        default: break;
    }
    // Number types must be given a number and other types must not. This is checked before
    // writing, so a refused value leaves the object as it was.
    if (is_number_attribute(type) != std::holds_alternative<std::uint64_t>(value)) return kStatusAttributeValueInvalid;
    // An object without Modifiable counts as modifiable. Once it is 0, this function refuses every
    // further change, including setting it back to 1.
    if (const auto m = a.find(attr::kModifiable); m != a.end() && m->second == AttrValue(std::uint64_t{0})) {
        return kStatusAttributeReadOnly;
    }
    a[type] = std::move(value);
    // Token set on a session object makes it a token object: same handle without the session bit.
    if (type == attr::kToken && a[type] == AttrValue(std::uint64_t{1}) && (handle & kSessionObjectBit) != 0) {
        const std::uint64_t persistent = handle & ~kSessionObjectBit;
        if (objects_.contains(persistent)) return kStatusFunctionFailed;
        // extract() takes the node out without copying the entry, which allows its map key to be
        // changed. The handle inside the object must change with it, and the old handle no longer
        // finds the object.
        auto moved = objects_.extract(it);
        moved.key() = persistent;
        moved.mapped().object.handle = persistent;
        objects_.insert(std::move(moved));
    }
    return 0;
}

std::uint32_t ObjectStore::share(std::uint64_t handle, std::span<const std::uint16_t> users, bool share) {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    if (it == objects_.end()) return kStatusInvalidObjectHandle;
    auto& shared = it->second.object.shared_users;
    for (std::uint16_t u : users) {
        // Looked up anew for each user, since push_back and erase invalidate iterators. Sharing
        // twice adds no duplicate, and unsharing a user who is not listed does nothing.
        const auto at = std::find(shared.begin(), shared.end(), u);
        if (share && at == shared.end()) shared.push_back(u);
        if (!share && at != shared.end()) shared.erase(at);
    }
    return 0;
}

bool ObjectStore::set_owner(std::uint64_t handle, std::uint16_t owner) {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    if (it == objects_.end()) return false;
    it->second.object.owner = owner;
    return true;
}

bool ObjectStore::destroy(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    // Only this one object goes: the other half of a pair stays, and an EVP_PKEY already handed
    // out lives on through its shared pointer.
    return objects_.erase(handle) == 1;
}

std::size_t ObjectStore::size() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

std::shared_ptr<EVP_PKEY> ObjectStore::evp_pkey(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    // Null means either an unknown handle or an object without an OpenSSL key, such as a generated
    // ML-DSA or secret key.
    return it == objects_.end() ? nullptr : it->second.key;
}

std::optional<Bytes> ObjectStore::mldsa_key_bytes(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    // For a generated pair this gives the public key for the public handle and the secret key for
    // the private one, as both are filed in secret.
    if (it == objects_.end() || it->second.object.key_type != kKeyTypeMlDsa || it->second.secret.empty()) {
        return std::nullopt;
    }
    return it->second.secret;
}

Bytes ObjectStore::stored_bytes(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    return it == objects_.end() ? Bytes{} : it->second.secret;
}

std::optional<Bytes> ObjectStore::secret_bytes(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    // ML-DSA private keys also keep their bytes in secret, but their class differs, so they are
    // not returned here.
    if (it == objects_.end() || it->second.object.object_class != kClassSecretKey) return std::nullopt;
    return it->second.secret;
}

}  // namespace velmora::sim
