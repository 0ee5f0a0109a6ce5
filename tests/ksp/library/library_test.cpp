// libvelmora_ksp.so as the router sees it: loaded with dlopen, its table taken through
// GetKeyStorageInterface and called only through that table, and nothing exported beyond
// the two entry points and the 29 table functions.
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/cng.hpp"

namespace velmora::ksp {
namespace library_test {

using platform::NCRYPT_KEY_STORAGE_FUNCTION_TABLE;
using platform::SECURITY_STATUS;

constexpr std::array<const char*, 29> kTableOrder{
    "VelmoraKspOpenProvider",    "VelmoraKspOpenKey",         "VelmoraKspCreatePersistedKey",
    "VelmoraKspGetProviderProperty", "VelmoraKspGetKeyProperty", "VelmoraKspSetProviderProperty",
    "VelmoraKspSetKeyProperty",  "VelmoraKspFinalizeKey",     "VelmoraKspDeleteKey",
    "VelmoraKspFreeProvider",    "VelmoraKspFreeKey",         "VelmoraKspFreeBuffer",
    "VelmoraKspEncrypt",         "VelmoraKspDecrypt",         "VelmoraKspIsAlgSupported",
    "VelmoraKspEnumAlgorithms",  "VelmoraKspEnumKeys",        "VelmoraKspImportKey",
    "VelmoraKspExportKey",       "VelmoraKspSignHash",        "VelmoraKspVerifySignature",
    "VelmoraKspPromptUser",      "VelmoraKspNotifyChangeKey", "VelmoraKspSecretAgreement",
    "VelmoraKspDeriveKey",       "VelmoraKspFreeSecret",      "VelmoraKspKeyDerivation",
    "VelmoraKspCreateClaim",     "VelmoraKspVerifyClaim",
};

using GetInterfaceFn = SECURITY_STATUS (*)(const char16_t*, NCRYPT_KEY_STORAGE_FUNCTION_TABLE**, platform::DWORD);

class KspLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { handle_ = ::dlopen(VELMORA_KSP_LIBRARY, RTLD_NOW | RTLD_LOCAL); }
    void SetUp() override { ASSERT_NE(handle_, nullptr) << ::dlerror(); }
    static NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table() {
        auto get = reinterpret_cast<GetInterfaceFn>(::dlsym(handle_, "GetKeyStorageInterface"));
        NCRYPT_KEY_STORAGE_FUNCTION_TABLE* out = nullptr;
        EXPECT_NE(get, nullptr);
        if (get != nullptr) {
            EXPECT_EQ(get(u"Velmora Key Storage Provider", &out, 0), platform::ERROR_SUCCESS);
        }
        return out;
    }
    inline static void* handle_ = nullptr;
};

TEST_F(KspLibrary, TableHoldsTheTwentyNineFunctionsInOrder) {
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* first = table();
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* second = table();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->Version.MajorVersion, 1);
    EXPECT_EQ(first->Version.MinorVersion, 0);
    const auto* entries = reinterpret_cast<void* const*>(reinterpret_cast<const unsigned char*>(first) + 8);
    for (std::size_t i = 0; i < kTableOrder.size(); ++i) {
        void* exported = ::dlsym(handle_, kTableOrder[i]);
        ASSERT_NE(exported, nullptr) << kTableOrder[i];
        EXPECT_EQ(entries[i], exported) << "entry " << i + 1 << " " << kTableOrder[i];
    }
}

TEST_F(KspLibrary, CallsThroughTheTableAnswerWithoutAProvider) {
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->OpenProvider(nullptr, u"Velmora Key Storage Provider", 0), platform::NTE_INVALID_PARAMETER);
    EXPECT_EQ(t->Encrypt(0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0), platform::NTE_NOT_SUPPORTED);
    EXPECT_EQ(t->IsAlgSupported(0x2000000000000001, u"RSA", 0), platform::NTE_INVALID_HANDLE);
    EXPECT_EQ(t->FreeProvider(0x1000000000000001), platform::NTE_INVALID_HANDLE);
    EXPECT_EQ(t->FreeBuffer(nullptr), platform::ERROR_SUCCESS);
}

TEST_F(KspLibrary, ExportsNothingElse) {
    std::unique_ptr<FILE, int (*)(FILE*)> nm(::popen("nm -D --defined-only " VELMORA_KSP_LIBRARY, "r"), ::pclose);
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), nm.get()) != nullptr) {
        std::istringstream fields(line.data());
        std::string address, type, name;
        if (fields >> address >> type >> name) exported.insert(name);
    }
    std::set<std::string> expected(kTableOrder.begin(), kTableOrder.end());
    expected.insert("GetKeyStorageInterface");
    expected.insert("DllMain");
    EXPECT_EQ(exported, expected);
}

}  // namespace library_test
}  // namespace velmora::ksp
