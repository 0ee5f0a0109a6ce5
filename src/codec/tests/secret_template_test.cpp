// A template carrying secret values must leave no unwiped copy of them in ordinary memory:
// every ordinary heap block freed while a template is encoded and its request built and
// dropped is searched for the secret, and the secret storage the template used must have
// been wiped before it went back.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "codec/attribute_encoding.hpp"
#include "marshaling/packet.hpp"
#include "core/value_types.hpp"
#include "secret_alloc/maybe_mlock_buffer.hpp"

namespace {

// A value no ordinary buffer holds by chance.
constexpr std::array<std::uint8_t, 24> kSecret = {0xC3, 0x5A, 0x91, 0x07, 0xEE, 0x42, 0x19, 0xB8,
                                                  0x6D, 0xF0, 0x23, 0x8C, 0x54, 0xA7, 0x3E, 0xD1,
                                                  0x0B, 0x99, 0x76, 0x2F, 0xCA, 0x15, 0x88, 0x4B};

bool g_watching = false;
int g_leaks = 0;

void inspect(const void* p, std::size_t n) noexcept {
    if (!g_watching || p == nullptr) return;
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (std::search(b, b + n, kSecret.begin(), kSecret.end()) != b + n) ++g_leaks;
}

struct Released {
    std::size_t blocks = 0;
    std::size_t largest = 0;
    bool all_wiped = true;
};

void observe(void* context, const std::uint8_t* data, std::size_t len, bool) {
    auto* r = static_cast<Released*>(context);
    ++r->blocks;
    r->largest = std::max(r->largest, len);
    r->all_wiped = r->all_wiped && std::all_of(data, data + len, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Ordinary heap blocks are checked as they are freed (sized frees carry the length).
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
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
        std::function<bool()> run;  // encodes (and builds) and drops everything; true on success
        std::size_t template_size;  // at least
    };
    const Case cases[] = {
        {"key template with Value", [] { return encode_key_template(attributes_with_secret(T::Value), std::nullopt).has_value(); }, 1600},
        {"key template with a private exponent",
         [] { return encode_key_template(attributes_with_secret(T::PrivateExponent), std::nullopt).has_value(); }, 1600},
        {"Value in a nested template",
         [] {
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
             auto moved = std::move(request);
             return moved.has_value();
         },
         1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Released released;
        secret_alloc::testing::set_release_observer(&observe, &released);
        g_leaks = 0;
        g_watching = true;
        const bool ok = c.run();
        g_watching = false;
        secret_alloc::testing::set_release_observer(nullptr, nullptr);
        EXPECT_TRUE(ok);
        EXPECT_EQ(g_leaks, 0) << "an ordinary buffer holding the secret was freed unwiped";
        EXPECT_GT(released.blocks, 2u) << "the template grows in secret storage";
        EXPECT_GE(released.largest, c.template_size) << "the whole template was held in secret storage";
        EXPECT_TRUE(released.all_wiped);
    }
}

}  // namespace
}  // namespace velmora::codec
