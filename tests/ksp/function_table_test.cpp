// The table GetKeyStorageInterface hands out, as the router reads it.
#include <cstddef>

#include <gtest/gtest.h>

#include "ksp/exports/ksp_exports.hpp"

namespace velmora::ksp {
namespace function_table_test {

// Calls GetKeyStorageInterface twice, with a null name and zero flags, then with an unrelated name
// and every flag bit set, and expects one table pointer from both. Function entries are compared
// by address, and ASSERT_NE stops a null table from being dereferenced.
TEST(KspFunctionTable, SameTableForEveryNameAndFlag) {
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* first = nullptr;
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* second = nullptr;
    ASSERT_EQ(GetKeyStorageInterface(nullptr, &first, 0), platform::ERROR_SUCCESS);
    ASSERT_EQ(GetKeyStorageInterface(u"Something else", &second, 0xFFFFFFFF), platform::ERROR_SUCCESS);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->Version.MajorVersion, 1);
    EXPECT_EQ(first->Version.MinorVersion, 0);
    EXPECT_EQ(first->OpenProvider, &VelmoraKspOpenProvider);
    EXPECT_EQ(first->VerifyClaim, &VelmoraKspVerifyClaim);
}

}  // namespace function_table_test
}  // namespace velmora::ksp
