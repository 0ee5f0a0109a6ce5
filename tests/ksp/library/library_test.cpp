// libvelmora_ksp.so as the router sees it: loaded with dlopen, its table taken through
// GetKeyStorageInterface and called only through that table, and nothing exported beyond
// the two entry points and the 29 table functions; and a host that loads, uses and unloads
// it twice, in a process of its own.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A host keeps a little static thread-local space for libraries it loads later (512 bytes
// by default in glibc); a block that fits is read without a lookup call on every access.
TEST_F(KspLibrary, ThreadLocalBlockFitsTheSpaceKeptForLaterLoads) {
    struct Found {
        std::string_view path;
        std::optional<std::size_t> tls_size;
    } found{VELMORA_KSP_LIBRARY, std::nullopt};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* f = static_cast<Found*>(data);
            if (info->dlpi_name == nullptr || f->path != info->dlpi_name) return 0;
            f->tls_size = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_TLS) f->tls_size = info->dlpi_phdr[i].p_memsz;
            }
            return 1;
        },
        &found);
    ASSERT_TRUE(found.tls_size.has_value()) << "the loaded library is not listed";
    EXPECT_LE(*found.tls_size, 512u);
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

// ---- a host that unloads the library ----------------------------------------------------------

namespace fs = std::filesystem;

constexpr std::string_view kUnloadRoundsArgument = "--unload-rounds";

// A host's use of the loaded library: open, create a key, sign with it, delete it, free
// the provider. Non-zero names the step that failed.
int use_library(void* library, int round) {
    auto get = reinterpret_cast<GetInterfaceFn>(::dlsym(library, "GetKeyStorageInterface"));
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* t = nullptr;
    if (get == nullptr || get(u"Velmora Key Storage Provider", &t, 0) != platform::ERROR_SUCCESS) return 11;
    const auto failed = [](const char* step, SECURITY_STATUS status) {
        std::fprintf(stderr, "%s: 0x%08x\n", step, static_cast<unsigned>(status));
        return 12;
    };
    platform::NCRYPT_PROV_HANDLE provider = 0;
    if (auto st = t->OpenProvider(&provider, u"Velmora Key Storage Provider", 0); st != platform::ERROR_SUCCESS)
        return failed("OpenProvider", st);
    const std::string name = "unload-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    const std::u16string wide(name.begin(), name.end());
    platform::NCRYPT_KEY_HANDLE key = 0;
    if (auto st = t->CreatePersistedKey(provider, &key, platform::BCRYPT_ECDSA_P256_ALGORITHM, wide.c_str(), 0, 0);
        st != platform::ERROR_SUCCESS)
        return failed("CreatePersistedKey", st);
    if (auto st = t->FinalizeKey(provider, key, 0); st != platform::ERROR_SUCCESS) return failed("FinalizeKey", st);
    std::array<unsigned char, 32> hash{};
    hash.fill(static_cast<unsigned char>(round + 1));
    std::array<unsigned char, 64> signature{};
    platform::DWORD written = 0;
    if (auto st = t->SignHash(provider, key, nullptr, hash.data(), hash.size(), signature.data(), signature.size(),
                              &written, 0);
        st != platform::ERROR_SUCCESS || written != signature.size())
        return failed("SignHash", st);
    if (auto st = t->DeleteKey(provider, key, 0); st != platform::ERROR_SUCCESS) return failed("DeleteKey", st);
    if (auto st = t->FreeProvider(provider); st != platform::ERROR_SUCCESS) return failed("FreeProvider", st);
    return 0;
}

// Two rounds of load, use on a thread that ends (its thread-local data would otherwise
// keep the library mapped) and unload, then a normal exit.
int unload_rounds() {
    for (int round = 0; round < 2; ++round) {
        void* library = ::dlopen(VELMORA_KSP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
            return 10;
        }
        int result = 1;
        std::thread([&] { result = use_library(library, round); }).join();
        if (result != 0) return result;
        if (::dlclose(library) != 0) {
            std::fprintf(stderr, "dlclose: %s\n", ::dlerror());
            return 13;
        }
    }
    return 0;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `argv` with `env` added to this process's environment, its output into `log`;
// the raw wait status.
int run_child(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
            return entry.substr(0, entry.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1);
        });
        const bool credential = entry.starts_with("VELMORA_PIN=") || entry.starts_with("kelvault_password=");
        if (!replaced && !credential) environment.emplace_back(entry);
    }
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(127);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// The simulated cluster program with two HSMs, writing under `dir`; ready once it printed
// "ready <configuration>", stopped with SIGTERM (also when this process ends first).
class ClusterProgram {
public:
    explicit ClusterProgram(const fs::path& dir) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const int log = ::open((dir / "cluster.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string program = VELMORA_SIM_CLUSTER_PROGRAM, out = "--out", where = (dir / "cluster").string();
        std::array<char*, 4> argv{program.data(), out.data(), where.data(), nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (log < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(127);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (log >= 0) ::close(log);
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        if (line.starts_with("ready ")) config_ = line.substr(6);
    }
    ~ClusterProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ClusterProgram(const ClusterProgram&) = delete;
    ClusterProgram& operator=(const ClusterProgram&) = delete;

    // Empty when the program did not start.
    [[nodiscard]] const std::optional<fs::path>& config() const { return config_; }

private:
    pid_t pid_ = -1;
    std::optional<fs::path> config_;
};

// The host loads the library, uses it against the simulated cluster and unloads it, twice,
// each time from a thread that ends, and then exits: nothing of the library may be left
// behind in the process (a logger of spdlog's held our code, and the exit or the second
// load ran into the unmapped library).
TEST(KspLibraryUnload, AHostThatUnloadsItTwiceAndExitsEndsNormally) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-unload-" + std::to_string(::getpid()));
    fs::create_directories(dir / "profile");
    {
        ClusterProgram cluster(dir);
        ASSERT_TRUE(cluster.config().has_value()) << file_text(dir / "cluster.log");
        const int status = run_child({"/proc/self/exe", std::string(kUnloadRoundsArgument)},
                                     {"VELMORA_CONFIG_FILENAME=" + cluster.config()->string(),
                                      "CREDENTIALS_DIRECTORY=" + (dir / "cluster" / "credentials").string(),
                                      "VELMORA_PROFILE_DIR=" + (dir / "profile").string()},
                                     dir / "host.log");
        const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(clean_exit) << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status)))
            << "\n" << file_text(dir / "host.log");
    }
    fs::remove_all(dir);
}

}  // namespace library_test
}  // namespace velmora::ksp

// The host of the unload rounds is this program run again, where nothing has loaded the
// library yet; otherwise the tests.
int main(int argc, char** argv) {
    if (argc == 2 && argv[1] == velmora::ksp::library_test::kUnloadRoundsArgument) {
        return velmora::ksp::library_test::unload_rounds();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
