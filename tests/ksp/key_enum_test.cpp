// Key enumeration through VelmoraKspEnumKeys against two simulated HSMs: every listable
// key once with its algorithm, the state bound to the provider entry that started it,
// key files in compatibility mode (a bad one passed over), and refused input.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ksp_key_fixture.hpp"
#include "session/keys/key_search.hpp"
#include "sim/object_store.hpp"

namespace velmora::ksp {
namespace key_enum_test {

using platform::ERROR_SUCCESS;
using platform::NTE_FAIL;
using platform::NTE_INVALID_HANDLE;
using platform::NTE_INVALID_PARAMETER;
using platform::NTE_NO_MORE_ITEMS;
using Listing = std::map<std::u16string, std::u16string>;

class EnumSuiteBase {
protected:
    // Every name the enumeration hands out, with its algorithm; each record checked and freed.
    static Listing list_all(NCRYPT_PROV_HANDLE provider, void*& state) {
        Listing out;
        for (int guard = 0; guard < 100; ++guard) {
            NCryptKeyName* name = nullptr;
            const SECURITY_STATUS status = VelmoraKspEnumKeys(provider, nullptr, &name, &state, 0);
            if (status == NTE_NO_MORE_ITEMS) {
                EXPECT_EQ(name, nullptr);
                break;
            }
            EXPECT_EQ(status, ERROR_SUCCESS);
            if (status != ERROR_SUCCESS || name == nullptr) break;
            EXPECT_EQ(name->dwLegacyKeySpec, 0u);
            EXPECT_EQ(name->dwFlags, 0u);
            EXPECT_TRUE(out.emplace(name->pszName, name->pszAlgid).second) << "listed twice";
            EXPECT_EQ(VelmoraKspFreeBuffer(name), ERROR_SUCCESS);
        }
        return out;
    }
};

class KeyEnum : public testing::KspKeySuite, protected EnumSuiteBase {
protected:
    // Object searches the nodes have answered.
    std::size_t find_requests() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            for (const auto& h : cluster_->hsm(i).received_headers()) n += h.opcode == kFindObjectsOpcode ? 1 : 0;
        }
        return n;
    }
    static constexpr std::uint16_t kFindObjectsOpcode = 0xCD;
};
class KeyFileEnum : public testing::KspKeyFileSuite, protected EnumSuiteBase {};

TEST_F(KeyEnum, EachListableKeyOnceWithItsAlgorithm) {
    (void)make_pair(testing::KeyKind::Rsa2048, "e-rsa");
    (void)make_pair(testing::KeyKind::P384, "e-384");
    (void)make_pair(testing::KeyKind::P521, "e-521");
    // A pair whose public half shows no curve: that half is passed over before its name
    // counts as returned, so the private half still lists the key.
    const auto half = make_pair(testing::KeyKind::P256, "e-half");
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
        auto& store = cluster_->store(i);
        auto object = store.object(half.public_key.handle());
        ASSERT_TRUE(object.has_value());
        object->attributes.erase(sim::attr::kEcParams);
        const auto key = store.evp_pkey(object->handle);
        ASSERT_TRUE(store.destroy(object->handle));
        ASSERT_EQ(store.restore(*object, key, {}), half.public_key.handle());
    }

    void* state = nullptr;
    const Listing listed = list_all(provider_, state);
    EXPECT_EQ(listed, (Listing{{u"e-rsa", u"RSA"}, {u"e-384", u"ECDSA_P384"}, {u"e-521", u"ECDSA_P521"},
                               {u"e-half", u"ECDSA_P256"}}));
    ASSERT_NE(state, nullptr);
    NCryptKeyName* name = reinterpret_cast<NCryptKeyName*>(0x1);
    EXPECT_EQ(VelmoraKspEnumKeys(provider_, nullptr, &name, &state, 0), NTE_NO_MORE_ITEMS);
    EXPECT_EQ(name, nullptr);
    EXPECT_TRUE(logs_.contains("error|No more items to enumerate"));
    EXPECT_EQ(VelmoraKspFreeBuffer(state), ERROR_SUCCESS);

    // A freed state is no enumeration any more.
    name = reinterpret_cast<NCryptKeyName*>(0x1);
    EXPECT_EQ(VelmoraKspEnumKeys(provider_, nullptr, &name, &state, 0), NTE_INVALID_PARAMETER);
    EXPECT_EQ(name, reinterpret_cast<NCryptKeyName*>(0x1));
}

// More private keys than one search answer holds: the key the second page names is
// listed as well. The fillers carry no Id, so they are passed over.
TEST_F(KeyEnum, AKeyOnTheSecondPageOfTheListingIsListed) {
    const auto first = make_pair(testing::KeyKind::P256, "p-first");
    // Made on node 0 and copied to node 1 under the same handles.
    auto& store = cluster_->store(0);
    auto filler = store.object(first.private_key.handle());
    ASSERT_TRUE(filler.has_value());
    filler->attributes.erase(sim::attr::kId);
    filler->pair_handle = 0;
    filler->handle = 0;
    for (std::size_t n = 0; n < session::kFindObjectsPage; ++n) {
        const std::uint64_t handle = store.restore(*filler, store.evp_pkey(first.private_key.handle()), {});
        ASSERT_TRUE(cluster_->copy_to_every_node(0, handle));
    }
    (void)make_pair(testing::KeyKind::P384, "p-second");
    const auto pages_before = find_requests();

    void* state = nullptr;
    EXPECT_EQ(list_all(provider_, state), (Listing{{u"p-first", u"ECDSA_P256"}, {u"p-second", u"ECDSA_P384"}}));
    EXPECT_EQ(VelmoraKspFreeBuffer(state), ERROR_SUCCESS);
    // Private keys on two pages, public keys on one, from the HSM asked.
    EXPECT_GE(find_requests() - pages_before, 3u);
}

TEST_F(KeyEnum, TheStateBelongsToTheProviderEntryThatStartedIt) {
    (void)make_pair(testing::KeyKind::P256, "one");
    (void)make_pair(testing::KeyKind::P256, "two");
    void* state = nullptr;
    NCryptKeyName* first = nullptr;
    ASSERT_EQ(VelmoraKspEnumKeys(provider_, nullptr, &first, &state, 0), ERROR_SUCCESS);
    const std::u16string first_name = first->pszName;
    // The record and its name go together: the name buffer is gone with it.
    char16_t* name_buffer = first->pszName;
    EXPECT_EQ(VelmoraKspFreeBuffer(first), ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspFreeBuffer(name_buffer), NTE_FAIL);

    // Another entry (the older provider name) may not continue it, and takes nothing from it.
    const NCRYPT_PROV_HANDLE other = open_provider(testing::kLegacyProviderNameW);
    NCryptKeyName* untouched = reinterpret_cast<NCryptKeyName*>(0x2);
    EXPECT_EQ(VelmoraKspEnumKeys(other, nullptr, &untouched, &state, 0), NTE_INVALID_PARAMETER);
    EXPECT_EQ(untouched, reinterpret_cast<NCryptKeyName*>(0x2));
    EXPECT_TRUE(logs_.contains("error|One or more parameters are invalid"));

    // A second handle of the same entry carries on where the first left off.
    const NCRYPT_PROV_HANDLE same = open_provider();
    const Listing rest = list_all(same, state);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_NE(rest.begin()->first, first_name);
    EXPECT_EQ(VelmoraKspFreeBuffer(state), ERROR_SUCCESS);
}

TEST_F(KeyEnum, NoKeysStillHandsOutAStateToFree) {
    void* state = nullptr;
    NCryptKeyName* name = reinterpret_cast<NCryptKeyName*>(0x1);
    EXPECT_EQ(VelmoraKspEnumKeys(provider_, u"", &name, &state, platform::NCRYPT_MACHINE_KEY_FLAG), NTE_NO_MORE_ITEMS);
    EXPECT_EQ(name, nullptr);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(VelmoraKspFreeBuffer(state), ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspFreeBuffer(state), NTE_FAIL);
}

TEST_F(KeyEnum, BadInputIsRefusedWithoutAnHsmRequest) {
    const std::size_t before = hsm_requests();
    void* state = nullptr;
    NCryptKeyName* name = nullptr;
    std::uint64_t never_issued = 0;
    void* forged = &never_issued;
    EXPECT_EQ(VelmoraKspEnumKeys(provider_, nullptr, nullptr, nullptr, 0), NTE_INVALID_PARAMETER);
    EXPECT_TRUE(logs_.contains("error|Argument expected to be non-null: ppKeyName"));
    EXPECT_EQ(VelmoraKspEnumKeys(provider_, nullptr, &name, nullptr, 0), NTE_INVALID_PARAMETER);
    EXPECT_TRUE(logs_.contains("error|Argument expected to be non-null: ppEnumState"));
    EXPECT_EQ(VelmoraKspEnumKeys(provider_ + 5, nullptr, &name, &state, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(VelmoraKspEnumKeys(0x1000000000000001u, nullptr, &name, &state, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(VelmoraKspEnumKeys(provider_, nullptr, &name, &forged, 0), NTE_INVALID_PARAMETER);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(never_issued, 0u);
    EXPECT_EQ(hsm_requests(), before);
}

TEST_F(KeyFileEnum, KeyFilesNameTheKeysAndABadFileIsPassedOver) {
    const auto one = make_pair(testing::KeyKind::Rsa2048, "f-one");
    const auto two = make_pair(testing::KeyKind::P256, "f-two");
    (void)make_pair(testing::KeyKind::P384, "no-file");  // on the HSMs, but no key file names it
    write_key_file("f-one", one);
    write_key_file("f-two", std::vector<std::uint8_t>(8, 0), handle_bytes(two.public_key));
    write_key_file("f-gone", {0, 0, 0, 0, 0, 0, 0x7E, 0x01}, {0, 0, 0, 0, 0, 0, 0x7E, 0x02});
    {
        auto path = common::build_key_file_path("junk");
        ASSERT_TRUE(path.has_value());
        const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'};
        ASSERT_TRUE(common::write_key_file(*path, junk, common::WriteMode::Replace).has_value());
    }
    {
        // The parse error quotes DEL, a C1 control, a line separator and a byte of no character.
        auto path = common::build_key_file_path("hostile");
        ASSERT_TRUE(path.has_value());
        const std::string body = "{\"name\":\"a\x7f\xC2\x85\xE2\x80\xA8\xFF\"}";
        std::vector<std::uint8_t> file{0, 0, 0, 0, 2, 0, 0, 0};
        file.insert(file.end(), body.begin(), body.end());
        ASSERT_TRUE(common::write_key_file(*path, file, common::WriteMode::Replace).has_value());
    }
    void* state = nullptr;
    EXPECT_EQ(list_all(provider_, state), (Listing{{u"f-one", u"RSA"}, {u"f-two", u"ECDSA_P256"}}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Skipping key file junk"));
    EXPECT_TRUE(logs_.contains(R"(warning|Skipping key file hostile: syntax error while parsing value - invalid string: )"
                               R"(ill-formed UTF-8 byte; last read: '"a\u{7f}\u{85}\u{2028}\x{ff}' at line 1 column 17)"))
        << ::testing::PrintToString(logs_.lines());
    EXPECT_EQ(VelmoraKspFreeBuffer(state), ERROR_SUCCESS);
}

TEST_F(KeyFileEnum, NoKeyDirectoryListsNothing) {
    void* state = nullptr;
    NCryptKeyName* name = nullptr;
    EXPECT_EQ(VelmoraKspEnumKeys(provider_, nullptr, &name, &state, 0), NTE_NO_MORE_ITEMS);
    EXPECT_EQ(name, nullptr);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(VelmoraKspFreeBuffer(state), ERROR_SUCCESS);
}

}  // namespace key_enum_test
}  // namespace velmora::ksp
