// A password read from a credential file or the environment must go into secret storage
// as it is read, and leave no copy behind: every read(2) of the test's thread is checked
// for landing in an ordinary heap block (one a std::vector or std::string owns), every
// ordinary block it frees is searched for the password, and so is every log record. A
// credential read into a plain vector on purpose shows that the probe sees what it looks for.
//
// This file replaces the global allocation operators and read(2), so it is compiled alone.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "common/credentials.hpp"
#include "platform/credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::common::secret_credentials_test {

// Only the test's own thread is watched, and only while a case runs.
thread_local bool t_watching = false;

// The ordinary blocks handed out while watching and not yet freed.
struct Block {
    const std::uint8_t* at;
    std::size_t size;
};
constexpr std::size_t kMaxBlocks = 4096;
std::array<Block, kMaxBlocks> g_live;
std::size_t g_live_count = 0;
bool g_live_overflow = false;

// What the probe saw.
std::string_view g_secret;
bool g_read_into_ordinary = false;
bool g_freed_holding = false;

bool holds(const std::uint8_t* p, std::size_t n, std::string_view secret) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(secret.data());
    return std::search(p, p + n, s, s + secret.size()) != p + n;
}

void track(void* p, std::size_t n) noexcept {
    if (!t_watching) return;
    if (g_live_count == kMaxBlocks) {
        g_live_overflow = true;
        return;
    }
    g_live[g_live_count++] = {static_cast<const std::uint8_t*>(p), n};
}

void untrack(void* p) noexcept {
    if (!t_watching || p == nullptr) return;
    for (std::size_t i = 0; i < g_live_count; ++i) {
        if (g_live[i].at != p) continue;
        if (holds(g_live[i].at, g_live[i].size, g_secret)) g_freed_holding = true;
        g_live[i] = g_live[--g_live_count];
        return;
    }
}

void note_read(const void* buffer, ssize_t got) noexcept {
    if (!t_watching || got <= 0) return;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < g_live_count; ++i) {
        if (p >= g_live[i].at && p < g_live[i].at + g_live[i].size) g_read_into_ordinary = true;
    }
}

}  // namespace velmora::common::secret_credentials_test

namespace probe = velmora::common::secret_credentials_test;

// std::vector and std::string take their blocks from these. Secret storage that the system
// does not let lock comes from the array form, which is not watched: it is wiped all the same.
void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    probe::track(p, n);
    return p;
}
void operator delete(void* p) noexcept {
    probe::untrack(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    probe::untrack(p);
    std::free(p);
}
void* operator new[](std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

extern "C" ssize_t read(int fd, void* buffer, std::size_t n) {
    const auto got = static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, n));
    probe::note_read(buffer, got);
    return got;
}

namespace velmora::common::secret_credentials_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "pw-7Q3vX9-kelvault-Zr41-mT0e";

class SecretCredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-secret-cred-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path file = dir_ / std::string(kClientCredentialTarget);
        std::ofstream(file, std::ios::binary) << "crypto_user\n" << kPassword << "\n";
        ::chmod(file.c_str(), 0600);
        ::unsetenv(std::string(kPinEnvVar).c_str());
        ::unsetenv(std::string(kLegacyPasswordEnvVar).c_str());
    }
    void TearDown() override {
        ::unsetenv("CREDENTIALS_DIRECTORY");
        ::unsetenv(std::string(kPinEnvVar).c_str());
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

struct Seen {
    bool found = false;
    bool read_into_ordinary = false;
    bool freed_holding = false;
    bool logged = false;
};

// Runs `use` watched: it answers whether the password was found where it belongs.
Seen watch(const std::function<bool()>& use) {
    const test_support::LogCapture logs;
    g_secret = kPassword;
    g_live_count = 0;
    g_live_overflow = false;
    g_read_into_ordinary = false;
    g_freed_holding = false;
    t_watching = true;
    const bool found = use();
    t_watching = false;
    EXPECT_FALSE(g_live_overflow) << "more blocks than the probe keeps";
    bool logged = false;
    for (const auto& r : logs.records()) logged = logged || r.message.find(kPassword) != std::string::npos;
    return {found, g_read_into_ordinary, g_freed_holding, logged};
}

bool is_password(const std::optional<SecretVec>& s) { return s && s->as_string_view() == kPassword; }
bool ends_with_password(const std::optional<SecretVec>& s) { return s && s->as_string_view().ends_with(kPassword); }

TEST_F(SecretCredentialsTest, APasswordIsReadIntoSecretStorageAndLeavesNoCopy) {
    struct Case {
        const char* name;
        bool from_environment;
        std::function<bool()> use;
        bool read_into_ordinary;  // the control: a plain vector on purpose
    };
    const auto source_answers = [](const CredentialSource& source) {
        const UserCredentials user = test_support::run_sync(source.get_user_credentials());
        const PinCredentials pin = test_support::run_sync(source.get_pin());
        return is_password(user.password) && ends_with_password(pin.pin);
    };
    const Case cases[] = {
        {"credential file read into a plain vector", false,
         [] {
             const auto stored = platform::read_generic_credential(kClientCredentialTarget);
             return stored && stored->password() == kPassword;
         },
         true},
        {"credential file source", false,
         [source_answers] {
             const auto source = UsernamePasswordBasedAuthentication::from_credential_store(kClientCredentialTarget);
             return source && source_answers(*source);
         },
         false},
        {"the source found in the credential files", false,
         [source_answers] {
             const auto source = find_credential_source();
             return source && source_answers(*source);
         },
         false},
        {"the source found in the environment", true,
         [source_answers] {
             const auto source = find_credential_source();
             return source && source_answers(*source);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("CREDENTIALS_DIRECTORY", dir_.c_str(), 1);
        if (c.from_environment) {
            ::setenv(std::string(kPinEnvVar).c_str(), (std::string("crypto_user:") + std::string(kPassword)).c_str(), 1);
        } else {
            ::unsetenv(std::string(kPinEnvVar).c_str());
        }
        const Seen seen = watch(c.use);
        EXPECT_TRUE(seen.found) << "the password where it belongs";
        EXPECT_EQ(seen.read_into_ordinary, c.read_into_ordinary) << "read into an ordinary block";
        EXPECT_FALSE(seen.freed_holding) << "an ordinary block freed holding the password";
        EXPECT_FALSE(seen.logged) << "the password in a log record";
    }
}

}  // namespace
}  // namespace velmora::common::secret_credentials_test
