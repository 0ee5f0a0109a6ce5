// Key properties through VelmoraKspGetKeyProperty and VelmoraKspSetKeyProperty: values
// read from the HSMs for opened keys, the templates of a key being created, buffers the
// caller sizes, flags, and input refused before any HSM request.
#include <gtest/gtest.h>

#include "ksp_key_fixture.hpp"

namespace velmora::ksp {
namespace key_property_test {

using platform::ERROR_SUCCESS;
using platform::NTE_BAD_DATA;
using platform::NTE_BAD_FLAGS;
using platform::NTE_BUFFER_TOO_SMALL;
using platform::NTE_FAIL;
using platform::NTE_INVALID_HANDLE;
using platform::NTE_INVALID_PARAMETER;
using platform::NTE_NOT_FOUND;
using platform::NTE_NOT_SUPPORTED;
using Bytes = std::vector<std::uint8_t>;

// Reads and sets key properties through the provider's two property calls and compares raw bytes,
// statuses and log lines. Opened keys are made on the simulated HSMs and answer from there, while
// a key still being created is put straight into the key table and answers from its local
// templates. The helpers build expected byte values, the pending key and a shorthand for setting.
// Tests that claim no HSM traffic take the request count after their keys are opened, because the
// set-up itself may send requests.
class KeyProperty : public testing::KspKeySuite {
protected:
    // Builds the expected "Lengths" value: four DWORDs in the order minimum, maximum, increment,
    // default, 16 bytes in all. For RSA, lengths(2048, 4096, 256, 2048) allows 2048, 2304 and so
    // on up to 4096.
    Bytes lengths(std::uint32_t min, std::uint32_t max, std::uint32_t inc, std::uint32_t def) {
        Bytes out;
        for (std::uint32_t v : {min, max, inc, def}) {
            const auto b = dword_bytes(v);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
    // A key being created, placed in the key table the way key creation leaves it.
    NCRYPT_KEY_HANDLE pending_rsa_key() {
        using core::Attribute;
        using T = core::AttributeTag;
        InProgressKey key;
        // Sign and Decrypt together are what "Key Usage" later reports as 3. The key starts
        // extractable, so setting "Export Policy" to 0 asks for a real change.
        key.private_template = {Attribute::of<T::KeyType>(core::KeyType::Rsa), Attribute::of<T::Id>(Bytes{'n', 'e', 'w'}),
                                Attribute::of<T::Sign>(true), Attribute::of<T::Decrypt>(true),
                                Attribute::of<T::Extractable>(true)};
        // The modulus size sits in the public template only. It starts at 2048, so reading back
        // 3072 later proves that the set took effect.
        key.public_template = {Attribute::of<T::KeyType>(core::KeyType::Rsa), Attribute::of<T::ModulusBits>(2048u)};
        key.name = "new";
        // The entry is tied to this provider handle, so property calls must pass the same
        // provider_. The key is moved in and must not be used afterwards.
        auto handle = KspContext::instance().insert_key(provider_, KspKey(std::move(key)));
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here and 0 goes back in place of a handle.
        EXPECT_TRUE(handle.has_value());
        return handle ? *handle : 0;
    }
    // Returns the status unchecked, so that the same helper serves accepted and refused values.
    SECURITY_STATUS set(NCRYPT_KEY_HANDLE key, const char16_t* name, Bytes value) {
        return VelmoraKspSetKeyProperty(provider_, key, name, value.data(), static_cast<DWORD>(value.size()), 0);
    }
};

TEST_F(KeyProperty, OpenedKeysAnswerFromTheirHsmAttributes) {
    (void)make_pair(testing::KeyKind::Rsa2048, "rsa-p");
    (void)make_pair(testing::KeyKind::P521, "ec-p");
    const NCRYPT_KEY_HANDLE rsa = opened(u"rsa-p");
    const NCRYPT_KEY_HANDLE ec = opened(u"ec-p");
    // "Block Length" is the modulus in bytes, 2048 / 8 = 256. "Key Usage" adds 1 for decryption
    // and 2 for signing, so RSA gives 3 and an EC key 2. A curve has one size, so its "Lengths"
    // repeats 521 with an increment of 0.
    struct Case {
        NCRYPT_KEY_HANDLE key;
        const char16_t* name;
        Bytes value;
    } cases[] = {
        {rsa, u"Name", wide_bytes(u"rsa-p")},
        {rsa, u"Unique Name", wide_bytes(u"rsa-p")},
        {rsa, u"Length", dword_bytes(2048)},
        {rsa, u"Lengths", lengths(2048, 4096, 256, 2048)},
        {rsa, u"Block Length", dword_bytes(256)},
        {rsa, u"Key Type", dword_bytes(0)},
        {rsa, u"Key Usage", dword_bytes(3)},
        {rsa, u"Export Policy", dword_bytes(0)},
        {rsa, u"Algorithm Name", wide_bytes(u"RSA")},
        {rsa, u"Algorithm Group", wide_bytes(u"RSA")},
        {ec, u"Name", wide_bytes(u"ec-p")},
        {ec, u"Length", dword_bytes(521)},
        {ec, u"Lengths", lengths(521, 521, 0, 521)},
        {ec, u"Key Usage", dword_bytes(2)},
        {ec, u"Algorithm Name", wide_bytes(u"ECDSA_P521")},
        {ec, u"Algorithm Group", wide_bytes(u"ECDSA")},
    };
    for (const auto& c : cases) {
        // Narrowing one unit at a time works because the property names in the table are plain
        // ASCII.
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        EXPECT_EQ(property(c.key, c.name), c.value);
    }
    DWORD size = 0;
    // The same property succeeds for the RSA key above, so support depends on the key type and not
    // only on the name.
    EXPECT_EQ(VelmoraKspGetKeyProperty(provider_, ec, u"Block Length", nullptr, 0, &size, 0), NTE_NOT_SUPPORTED);
    // The flag selects a part of the descriptor. With no flag the same property is refused as
    // NTE_BAD_FLAGS instead, as the table of bad input shows.
    EXPECT_EQ(VelmoraKspGetKeyProperty(provider_, ec, u"Security Descr", nullptr, 0, &size, 0x4), NTE_NOT_SUPPORTED);
    EXPECT_EQ(VelmoraKspGetKeyProperty(provider_, ec, u"Colour", nullptr, 0, &size, 0), NTE_NOT_SUPPORTED);
    EXPECT_TRUE(logs_.contains("error|The key property name Colour is not supported"));
}

TEST_F(KeyProperty, AKeyWithoutPrivateHalfAnswersFromItsPublicHalf) {
    const auto pair = make_pair(testing::KeyKind::P384, "pub-p");
    for (std::size_t i = 0; i < cluster_->size(); ++i) (void)cluster_->store(i).destroy(pair.private_key.handle());
    // Opened only after the private half is gone, so the record holds the public handle alone and
    // each answer has to come from it.
    const NCRYPT_KEY_HANDLE key = opened(u"pub-p");
    EXPECT_EQ(property(key, u"Name"), wide_bytes(u"pub-p"));
    EXPECT_EQ(property(key, u"Length"), dword_bytes(384));
    EXPECT_EQ(property(key, u"Algorithm Name"), wide_bytes(u"ECDSA_P384"));
}

TEST_F(KeyProperty, TheCallersBufferGetsTheValueOrTheSizeItNeeds) {
    (void)make_pair(testing::KeyKind::P256, "k1");
    const NCRYPT_KEY_HANDLE key = opened(u"k1");
    DWORD size = 0;
    ASSERT_EQ(VelmoraKspGetKeyProperty(provider_, key, u"Name", nullptr, 0, &size, 0), ERROR_SUCCESS);
    // String values are UTF-16 with their terminator, counted in bytes: (2 + 1) * 2 = 6.
    EXPECT_EQ(size, 6u);

    // The fill byte shows whether the call wrote anything. One byte short must leave the buffer as
    // it was, with no truncated name in it, and still report the size needed.
    Bytes buffer(5, 0xEE);
    DWORD needed = 0;
    EXPECT_EQ(VelmoraKspGetKeyProperty(provider_, key, u"Name", buffer.data(), 5, &needed, 0), NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 6u);
    EXPECT_EQ(buffer, Bytes(5, 0xEE));
    EXPECT_TRUE(logs_.contains("error|The provider buffer is length 5 but the requested property is length 6"));
    Bytes empty_buffer(1, 0xEE);
    // A buffer of length 0 with a non-null pointer is a buffer that is too small, not a size
    // query; only a null pointer turns the call into one.
    EXPECT_EQ(VelmoraKspGetKeyProperty(provider_, key, u"Lengths", empty_buffer.data(), 0, &needed, 0), NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 16u);

    // Two bytes larger than the value, to show that the call reports the bytes it wrote and not
    // the capacity.
    Bytes exact(8, 0xEE);
    DWORD written = 0;
    EXPECT_EQ(VelmoraKspGetKeyProperty(provider_, key, u"Name", exact.data(), 8, &written, 0), ERROR_SUCCESS);
    EXPECT_EQ(written, 6u);
    // Little-endian "k1" and its two-byte terminator fill six bytes; the last two keep the fill.
    EXPECT_EQ(exact, (Bytes{'k', 0, '1', 0, 0, 0, 0xEE, 0xEE}));
}

TEST_F(KeyProperty, SettingChangesOnlyAKeyBeingCreated) {
    (void)make_pair(testing::KeyKind::Rsa2048, "fixed");
    const NCRYPT_KEY_HANDLE fixed = opened(u"fixed");
    const NCRYPT_KEY_HANDLE pending = pending_rsa_key();
    // Counted after the open above, which may itself ask the HSMs.
    const std::size_t before = hsm_requests();

    EXPECT_EQ(set(pending, u"Length", dword_bytes(3072)), ERROR_SUCCESS);
    EXPECT_EQ(property(pending, u"Length"), dword_bytes(3072));
    EXPECT_EQ(set(pending, u"Key Usage", dword_bytes(0xFF)), ERROR_SUCCESS);
    // Usage bits that an RSA key has no use for are dropped without an error: 0xFF is accepted but
    // reads back as 1 + 2 = 3.
    EXPECT_EQ(property(pending, u"Key Usage"), dword_bytes(3));
    EXPECT_EQ(set(pending, u"Export Policy", dword_bytes(0)), ERROR_SUCCESS);
    EXPECT_EQ(property(pending, u"Export Policy"), dword_bytes(0));
    EXPECT_EQ(property(pending, u"Name"), wide_bytes(u"new"));

    // The lengths fit the range reported for RSA keys: 1024 is below the minimum, and 3000 is not
    // on a step of 256 from 2048, while 3072 is (2048 + 4 * 256). The two bytes {0, 12} would read
    // as 3072 in little-endian order, so their size alone is refused. For the export policy, 2 is
    // a defined flag that is not supported, while 16 lies outside the defined flags.
    struct Case {
        const char16_t* name;
        Bytes value;
        SECURITY_STATUS status;
    } refused[] = {
        {u"Length", dword_bytes(1024), NTE_NOT_SUPPORTED},
        {u"Length", dword_bytes(3000), NTE_NOT_SUPPORTED},
        {u"Length", Bytes{0, 12}, NTE_BAD_DATA},
        {u"Export Policy", Bytes(8, 0), NTE_BAD_DATA},
        {u"Export Policy", dword_bytes(2), NTE_NOT_SUPPORTED},
        {u"Export Policy", dword_bytes(16), NTE_BAD_FLAGS},
        {u"Impl Type", dword_bytes(1), NTE_NOT_SUPPORTED},
        {u"Colour", dword_bytes(1), NTE_NOT_SUPPORTED},
    };
    for (const auto& c : refused) EXPECT_EQ(set(pending, c.name, c.value), c.status);
    EXPECT_EQ(property(pending, u"Length"), dword_bytes(3072));  // refusals changed nothing
    EXPECT_EQ(hsm_requests(), before);                           // a key being created is local

    // A generated key has nothing to set; its values stay the HSM's.
    EXPECT_EQ(set(fixed, u"Key Usage", dword_bytes(0)), NTE_NOT_SUPPORTED);
    // Logged as information and not as an error, although the caller gets a failure status.
    EXPECT_TRUE(logs_.contains("info|Set key property received unimplemented property name: Key Usage"));
    EXPECT_EQ(property(fixed, u"Key Usage"), dword_bytes(3));
}

TEST_F(KeyProperty, BadInputIsRefusedWithoutAnHsmRequest) {
    (void)make_pair(testing::KeyKind::P256, "bad-in");
    const NCRYPT_KEY_HANDLE key = opened(u"bad-in");
    // A second handle to the same key is freed, so the number was once valid while the key itself
    // can still be reached through the first.
    const NCRYPT_KEY_HANDLE freed = opened(u"bad-in");
    ASSERT_EQ(VelmoraKspFreeKey(provider_, freed), ERROR_SUCCESS);
    // One character over the limit of 64.
    const std::u16string long_name(65, u'x');
    // 0xDC00 is a low surrogate with no high one before it, the opposite case to a high surrogate
    // cut off at the end.
    const char16_t lone[] = {u'N', 0xDC00, 0};
    // Both opens and the free come earlier, so their own traffic does not count.
    const std::size_t before = hsm_requests();
    DWORD size = 0;
    // Each row changes one thing in an otherwise valid call, except the row with both pointers
    // null. Handles must also be of the right kind: a live provider handle passed as the key is
    // refused like a freed one.
    struct Case {
        const char* what;
        NCRYPT_PROV_HANDLE provider;
        NCRYPT_KEY_HANDLE key;
        const char16_t* name;
        DWORD* result;
        DWORD flags;
        SECURITY_STATUS status;
    } cases[] = {
        {"null result", provider_, key, u"Name", nullptr, 0, NTE_INVALID_PARAMETER},
        {"null result and name", provider_, key, nullptr, nullptr, 0, NTE_INVALID_PARAMETER},
        {"null name", provider_, key, nullptr, &size, 0, NTE_INVALID_PARAMETER},
        {"lone surrogate", provider_, key, lone, &size, 0, NTE_FAIL},
        {"unknown provider", provider_ + 7, key, u"Name", &size, 0, NTE_INVALID_HANDLE},
        {"freed key", provider_, freed, u"Name", &size, 0, NTE_INVALID_HANDLE},
        {"provider as key", provider_, provider_, u"Name", &size, 0, NTE_INVALID_HANDLE},
        {"name too long", provider_, key, long_name.c_str(), &size, 0, NTE_INVALID_PARAMETER},
        {"unknown flag", provider_, key, u"Length", &size, 0x1, NTE_BAD_FLAGS},
        {"persisted only", provider_, key, u"Length", &size, platform::NCRYPT_PERSIST_ONLY_FLAG, NTE_NOT_FOUND},
        {"descriptor without a part", provider_, key, u"Security Descr", &size, 0, NTE_BAD_FLAGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // These are size queries with a null buffer, so the refusals hold even when no value would
        // be copied.
        EXPECT_EQ(VelmoraKspGetKeyProperty(c.provider, c.key, c.name, nullptr, 0, c.result, c.flags), c.status);
    }
    // The log is not cleared inside the loop, so these checks look through the lines of the whole
    // table.
    EXPECT_TRUE(logs_.contains("error|Argument expected to be non-null: pcbResult"));
    EXPECT_TRUE(logs_.contains("error|Property name length 65 greater than max length 64"));
    EXPECT_TRUE(logs_.contains(fmt::format("error|Invalid key handle: {}", freed)));

    Bytes value = dword_bytes(2048);
    // Name and value are null too, yet the status is for the handle, so the handle is checked
    // before the pointers.
    EXPECT_EQ(VelmoraKspSetKeyProperty(provider_, freed, nullptr, nullptr, 0, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(VelmoraKspSetKeyProperty(provider_ + 7, key, u"Length", value.data(), 4, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(VelmoraKspSetKeyProperty(provider_, key, nullptr, value.data(), 4, 0), NTE_INVALID_PARAMETER);
    // The length says four bytes while the pointer is null; setting has no counterpart to the size
    // query, so this is an error.
    EXPECT_EQ(VelmoraKspSetKeyProperty(provider_, key, u"Length", nullptr, 4, 0), NTE_INVALID_PARAMETER);
    EXPECT_EQ(VelmoraKspSetKeyProperty(provider_, key, long_name.c_str(), value.data(), 4, 0), NTE_INVALID_PARAMETER);
    EXPECT_EQ(VelmoraKspSetKeyProperty(provider_, key, lone, value.data(), 4, 0), NTE_FAIL);
    // Covers the read table and the set calls together, since the count was taken before both.
    EXPECT_EQ(hsm_requests(), before);
}

}  // namespace key_property_test
}  // namespace velmora::ksp
