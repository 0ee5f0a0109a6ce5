// A template carrying secret values must leave no unwiped copy of them in ordinary memory:
// every ordinary heap block freed while a template is encoded and its request built and
// dropped is searched for the secret, and the secret storage the template used must have
// been wiped before it went back. A request carrying such a template must itself live in
// secret storage until it is dropped.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "codec/attribute_commands.hpp"
#include "codec/attribute_encoding.hpp"
#include "codec/derive_commands.hpp"
#include "codec/gcm_commands.hpp"
#include "codec/key_commands.hpp"
#include "codec/object_commands.hpp"
#include "codec/wrap_commands.hpp"
#include "core/value_types.hpp"
#include "marshaling/packet.hpp"
#include "secret_alloc/maybe_mlock_buffer.hpp"

namespace {

// A value no ordinary buffer holds by chance.
constexpr std::array<std::uint8_t, 24> kSecret = {0xC3, 0x5A, 0x91, 0x07, 0xEE, 0x42, 0x19, 0xB8,
                                                  0x6D, 0xF0, 0x23, 0x8C, 0x54, 0xA7, 0x3E, 0xD1,
                                                  0x0B, 0x99, 0x76, 0x2F, 0xCA, 0x15, 0x88, 0x4B};

// Turned on only around the code under test, so blocks freed by gtest, the case tables or the
// assertions are not searched.
bool g_watching = false;
// Counts blocks, not occurrences: a freed block holding the secret twice still adds one. Each case
// sets it back to 0 before it runs.
int g_leaks = 0;

// Reads the block in place, so it has to run before the memory is given back. A block shorter than
// the 24 bytes of kSecret cannot match: std::search then returns the end, which counts as not
// found.
void inspect(const void* p, std::size_t n) noexcept {
    if (!g_watching || p == nullptr) return;
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (std::search(b, b + n, kSecret.begin(), kSecret.end()) != b + n) ++g_leaks;
}

// Where some bytes lay: an address and a length.
struct Place {
    // Kept as an integer because the place is compared after its block is gone, when a pointer to
    // it would no longer be valid to use.
    std::uintptr_t at = 0;
    std::size_t size = 0;
};

// What the release observer saw during one case. all_wiped starts out true and would stay so if
// nothing were released, so it only means something next to a check that blocks really came back.
struct Released {
    std::size_t blocks = 0;
    std::size_t largest = 0;
    bool all_wiped = true;
    std::vector<Place> places;

    // True when a single released block covers the whole place. A block at 1000 of 2048 bytes
    // holds a place at 1100 of 1700 bytes, since 2800 is not past 3048; two adjoining blocks that
    // only cover it together do not count.
    [[nodiscard]] bool holds(Place p) const {
        return std::any_of(places.begin(), places.end(),
                           [&](const Place& b) { return b.at <= p.at && p.at + p.size <= b.at + b.size; });
    }
};

// Release callback of the secret allocator; context is the Released given when it was registered.
// It reads the bytes at data, so it relies on being called while the block is still readable.
// Growing places uses the ordinary heap while blocks are being searched, but those blocks hold
// only addresses and lengths.
void observe(void* context, const std::uint8_t* data, std::size_t len, bool) {
    auto* r = static_cast<Released*>(context);
    ++r->blocks;
    r->largest = std::max(r->largest, len);
    // Once one block has a byte other than zero the flag stays false, whatever later blocks hold.
    r->all_wiped = r->all_wiped && std::all_of(data, data + len, [](std::uint8_t b) { return b == 0; });
    r->places.push_back({reinterpret_cast<std::uintptr_t>(data), len});
}

}  // namespace

// Ordinary heap blocks are checked as they are freed (sized frees carry the length).
void* operator new(std::size_t n) {
    // malloc may return null for a size of zero, which would be taken for exhaustion here, so an
    // empty request asks for one byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// This form is not told the length, so the block is freed without being searched.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
    // Must come before the free: afterwards the contents may no longer be read.
    inspect(p, n);
    std::free(p);
}

namespace velmora::codec {
namespace {

using core::Attribute;
using T = core::AttributeTag;

core::SecretBytes secret() { return core::SecretBytes(std::span<const std::uint8_t>(kSecret)); }

// Many entries, so the template storage grows several times.
std::vector<Attribute> attributes_with_secret(T tag, int labels = 40) {
    // The 40 labels alone give 40 * 32 = 1280 bytes of text before any entry framing. The secret
    // goes in behind them, so it is encoded when the template already holds plenty of data, and
    // one more entry follows it.
    std::vector<Attribute> v;
    v.push_back(Attribute::of<T::KeyType>(core::KeyType::Aes));
    for (int i = 0; i < labels; ++i) v.push_back(Attribute::of<T::Label>(std::string(32, static_cast<char>('a' + i % 26))));
    v.push_back(*Attribute::make(tag, Attribute::Value(secret())));
    v.push_back(Attribute::of<T::Token>(true));
    return v;
}

TEST(SecretTemplates, NoUnwipedCopyOfASecretValue) {
    struct Case {
        const char* name;
        // The attributes are made inside the call, so their own copies of the secret are also
        // created and destroyed while blocks are searched.
        std::function<bool()> run;  // encodes (and builds) and drops everything; true on success
        std::size_t template_size;  // at least
    };
    const Case cases[] = {
        {"key template with Value", [] { return encode_key_template(attributes_with_secret(T::Value), std::nullopt).has_value(); }, 1600},
        {"key template with a private exponent",
         [] { return encode_key_template(attributes_with_secret(T::PrivateExponent), std::nullopt).has_value(); }, 1600},
        {"Value in a nested template",
         [] {
             // Here the secret is present twice, in the outer template and in the nested one, and
             // either copy left behind would be found.
             SubTemplateMap subs;
             subs[SubTemplateKind::UnwrapTemplate] = {Attribute::of<T::Token>(true),
                                                      *Attribute::make(T::Value, Attribute::Value(secret()))};
             return encode_key_template_with_sub_templates(attributes_with_secret(T::Value), std::move(subs),
                                                           std::vector<std::uint16_t>{3})
                 .has_value();
         },
         1600},
        {"request carrying the template",
         [] {
             auto t = encode_key_template(attributes_with_secret(T::Value), std::nullopt);
             if (!t) return false;
             const auto bytes = t->as_slice();
             auto request = marshaling::new_hsm_request({}, {}, Bytes(bytes.begin(), bytes.end()));
             // Moving the result once puts the moved-from packet under the same check as its
             // successor. Both, and t as well, are destroyed when the lambda returns, which is
             // before the search is switched off.
             auto moved = std::move(request);
             return moved.has_value();
         },
         1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case. The observer holds a pointer to it, so it has to be unregistered
        // before the loop body ends.
        Released released;
        secret_alloc::testing::set_release_observer(&observe, &released);
        g_leaks = 0;
        g_watching = true;
        const bool ok = c.run();
        g_watching = false;
        secret_alloc::testing::set_release_observer(nullptr, nullptr);
        EXPECT_TRUE(ok);
        EXPECT_EQ(g_leaks, 0) << "an ordinary buffer holding the secret was freed unwiped";
        // A template allocated once at its full size would release a single block; several
        // releases show that old storage was given back on growth, which is where a stale copy
        // could remain.
        EXPECT_GT(released.blocks, 2u) << "the template grows in secret storage";
        EXPECT_GE(released.largest, c.template_size) << "the whole template was held in secret storage";
        EXPECT_TRUE(released.all_wiped);
    }
}

// Where a made request's payload (or an encoded record) lay; nothing when making failed.
std::span<const std::uint8_t> bytes_of(const marshaling::RequestPacket& r) { return r.payload(); }
// Lets place_of take an encoded record as well as a request.
std::span<const std::uint8_t> bytes_of(const secret_alloc::SecretVec& v) { return v.as_slice(); }

// Notes the address and length of what was made, without keeping it. The argument is a temporary
// of the caller that lives to the end of the full expression, so the bytes are still in place here
// and are released straight afterwards, where the observer sees them.
template <class Made, class E>
std::optional<Place> place_of(const std::expected<Made, E>& made) {
    if (!made) {
        // The makers report errors in two shapes, one with display() on the error itself and one
        // reached through a pointer. ADD_FAILURE is used because the ASSERT macros return void and
        // cannot stand in a function with a result.
        if constexpr (requires { made.error().display(); }) {
            ADD_FAILURE() << made.error().display();
        } else {
            ADD_FAILURE() << made.error()->display();
        }
        return std::nullopt;
    }
    const auto b = bytes_of(*made);
    return Place{reinterpret_cast<std::uintptr_t>(b.data()), b.size()};
}

// Appends the secret as the last attribute; with an empty list the secret is the only entry.
std::vector<Attribute> with_secret_value(std::vector<Attribute> attributes) {
    attributes.push_back(*Attribute::make(T::Value, Attribute::Value(secret())));
    return attributes;
}
std::vector<Attribute> aes_key() {
    return {Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey), Attribute::of<T::KeyType>(core::KeyType::Aes),
            Attribute::of<T::Size>(32), Attribute::of<T::Sensitive>(true)};
}

TEST(SecretTemplates, RequestsCarryingASecretLiveInSecretStorage) {
    const Bytes prime256v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // An EC key is described by its curve parameters and other kinds by a modulus size, so the two
    // kinds need different public templates.
    const auto pair_public = [&](core::KeyType kt) {
        std::vector<Attribute> v = {Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey),
                                    Attribute::of<T::KeyType>(kt)};
        if (kt == core::KeyType::Ec) {
            v.push_back(Attribute::of<T::EcParams>(prime256v1));
        } else {
            v.push_back(Attribute::of<T::ModulusBits>(2048));
        }
        return v;
    };
    // In the key pair cases the secret is only in this private half, next to a public template
    // without one.
    const auto pair_private = [](core::KeyType kt) {
        return with_secret_value({Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey),
                                  Attribute::of<T::KeyType>(kt), Attribute::of<T::Sign>(true)});
    };
    const KeyWrapIv kw_iv{};
    const GcmIvArea gcm_iv{};
    struct Case {
        const char* name;
        std::function<std::optional<Place>()> make;  // makes it, notes where it lay, drops it
    };
    const Case cases[] = {
        {"RSA key pair", [&] {
             return place_of(create_generate_key_pair_request(5, core::KeyType::Rsa, pair_public(core::KeyType::Rsa), {},
                                                              pair_private(core::KeyType::Rsa), {}, std::nullopt));
         }},
        {"EC key pair", [&] {
             return place_of(create_generate_key_pair_request(5, core::KeyType::Ec, pair_public(core::KeyType::Ec), {},
                                                              pair_private(core::KeyType::Ec), {}, std::nullopt));
         }},
        {"symmetric key", [] {
             return place_of(create_generate_symmetric_key_request(5, with_secret_value(aes_key()), {}, std::nullopt));
         }},
        {"import of an encrypted key",
         [] { return place_of(create_import_encrypted_key_request(5, Bytes(40, 7), with_secret_value(aes_key()), {}, 0)); }},
        {"import of an EC public key", [&] {
             auto attrs = with_secret_value(pair_public(core::KeyType::Ec));
             return place_of(create_import_public_key_request(5, Bytes(91, 4), std::move(attrs), {}));
         }},
        {"unwrap", [&] {
             return place_of(create_aes_pkcs_pad_unwrap_request(5, Bytes(40, 7), 9, kw_iv, with_secret_value(aes_key()),
                                                                {}, std::nullopt));
         }},
        {"Value in the nested template of an unwrap", [&] {
             SubTemplateMap subs;
             // The outer template has no secret here, so the request ends up in secret storage
             // only if the nested template is taken into account too.
             subs[SubTemplateKind::UnwrapTemplate] = with_secret_value(aes_key());
             return place_of(create_aes_pkcs_pad_unwrap_request(5, Bytes(40, 7), 9, kw_iv, aes_key(), std::move(subs),
                                                                std::nullopt));
         }},
        {"AES-GCM unwrap", [&] {
             return place_of(create_aes_gcm_unwrap_request(5, Bytes(44, 7), 9, gcm_iv, std::nullopt, 12,
                                                           with_secret_value(aes_key()), {}, std::nullopt));
         }},
        {"ECDH derivation", [] {
             return place_of(create_ecdh_derive_request(5, 9, core::DigestMechanism::DigestSha256,
                                                        with_secret_value(aes_key()), {}, Bytes(65, 4), std::nullopt));
         }},
        {"SP 800-108 derivation", [] {
             Sp800108CounterForm counter;
             counter.label = Bytes(5, 1);
             counter.context = Bytes(7, 2);
             return place_of(create_sp800_108_derive_request(5, 9, Sp800108Prf::HmacSha256, counter,
                                                             with_secret_value(aes_key()), {}));
         }},
        {"search", [] { return place_of(create_find_objects_request(5, 0, with_secret_value({}), {}, std::nullopt)); }},
        {"set Value", [] {
             return place_of(create_set_attribute_request(5, 9, *Attribute::make(T::Value, Attribute::Value(secret()))));
         }},
        {"set an unwrap template holding a Value",
         [] { return place_of(create_set_attribute_request(5, 9, Attribute::of<T::UnwrapTemplate>(with_secret_value({})))); }},
        {"one template entry", [] {
             // This case and the next have no request around them: the place noted is that of the
             // encoded record itself.
             return place_of(encode_template_attribute(*Attribute::make(T::PrivateExponent, Attribute::Value(secret()))));
         }},
        {"the key template's entry encoder",
         [] { return place_of(attribute_encoder(*Attribute::make(T::Value, Attribute::Value(secret())))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Released released;
        secret_alloc::testing::set_release_observer(&observe, &released);
        g_leaks = 0;
        g_watching = true;
        const auto place = c.make();
        g_watching = false;
        secret_alloc::testing::set_release_observer(nullptr, nullptr);
        // Stops the test before the empty optional is dereferenced below. Searching and observer
        // are already switched off, so returning early leaves nothing pointing at released.
        ASSERT_TRUE(place.has_value());
        EXPECT_EQ(g_leaks, 0) << "an ordinary buffer holding the secret was freed unwiped";
        // Containment is asked for, not equality, because the payload may be only a part of the
        // block it lives in.
        EXPECT_TRUE(released.holds(*place)) << "it lived in ordinary memory";
        EXPECT_TRUE(released.all_wiped);
    }
}

}  // namespace
}  // namespace velmora::codec
