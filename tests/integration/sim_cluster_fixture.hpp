#pragma once
// Base of the tests that run a simulated cluster: one PKI per suite (making it is the
// slow part) and a fresh folder per test for the configuration and credential files.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "sim/test_pki.hpp"

namespace velmora::sim::testing {

class SimClusterSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new TestPki(TestPki::generate()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    inline static TestPki* pki_ = nullptr;
    std::filesystem::path dir_;
};

}  // namespace velmora::sim::testing
