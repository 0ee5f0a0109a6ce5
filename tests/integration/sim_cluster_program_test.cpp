// The simulated cluster as a program of its own (velmora_hsm_sim_cluster, built beside
// this test): it says when it is ready, its configuration and stored credential let the
// provider's own opening log in on every node, and a stop signal ends it cleanly.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/provider_session.hpp"
#include "common/runtime.hpp"
#include "session/binding/cluster_provider_adapter.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace velmora::integration {
namespace sim_cluster_program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the program makes a PKI first, and a sanitizer build on a loaded machine is slow.
constexpr std::chrono::milliseconds kProgramLimit = 120s;

fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "velmora_hsm_sim_cluster"; }

// Waits until `fd` is readable (or closed), at most `limit`.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (n >= 0) return n == 1;
        if (errno != EINTR) return false;
    }
}

// The program as a child process with its stdout on a pipe; killed if a test leaves it running.
class ClusterProgram {
public:
    explicit ClusterProgram(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        out_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string path = program_path().string();
        std::vector<std::string> all{path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) throw std::runtime_error("cannot start " + path);
    }
    ~ClusterProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    ClusterProgram(const ClusterProgram&) = delete;
    ClusterProgram& operator=(const ClusterProgram&) = delete;

    // The next line of its stdout; nothing at the end of the output.
    std::optional<std::string> read_line() {
        std::string line;
        for (;;) {
            if (!wait_readable(out_, kProgramLimit)) throw test_support::WaitExpired("the program printed nothing");
            char c = 0;
            const ssize_t n = ::read(out_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
            if (c == '\n') return line;
            line += c;
        }
    }

    // Sends `signal` (none: only waits) and returns the exit status once the program has ended.
    int stop(std::optional<int> signal) {
        // glibc 2.36's pidfd_open declaration lacks C linkage for C++.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) throw std::runtime_error("pidfd_open");
        if (signal) ::kill(pid_, *signal);
        const bool ended = wait_readable(pidfd, kProgramLimit);
        ::close(pidfd);
        if (!ended) throw test_support::WaitExpired("the program did not end");
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

class SimClusterProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("velmora-sim-cluster-program-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Only the program's stored credential may log in.
        for (const char* variable : {"VELMORA_PIN", "kelvault_password"}) ::unsetenv(variable);
    }
    void TearDown() override {
        ::unsetenv("CREDENTIALS_DIRECTORY");
        fs::remove_all(dir_);
    }

    // Declared before the runtime the provider opening starts, so it outlives its threads.
    test_support::LogCapture logs_;
    fs::path dir_;
};

TEST_F(SimClusterProgramTest, WritesAConfigurationTheProviderLogsInWithAndStopsOnEitherSignal) {
    struct Case {
        std::vector<std::string> node_args;
        int signal;
        std::size_t servers;
    };
    const Case cases[] = {
        {{}, SIGTERM, 2},
        {{"--nodes", "3"}, SIGINT, 3},
        {{"--nodes", "1", "--sign-service-us", "1000"}, SIGTERM, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.signal << ", " << c.servers << " nodes");
        const fs::path out = dir_ / std::to_string(c.signal);
        std::vector<std::string> args{"--out", out.string()};
        args.insert(args.end(), c.node_args.begin(), c.node_args.end());
        ClusterProgram program(args);

        const auto ready = program.read_line();
        ASSERT_TRUE(ready.has_value());
        const fs::path config = out / "velmora_ksp.json";
        EXPECT_EQ(*ready, "ready " + config.string());

        std::ifstream in(config);
        const auto document = nlohmann::json::parse(in);
        EXPECT_EQ(document.at("clusters").at(0).at("cluster").at("servers").size(), c.servers);
        struct stat st {};
        ASSERT_EQ(::stat((out / "credentials" / "velmora_client").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // The provider's own opening: configuration text, runtime, login on every node.
        ::setenv("CREDENTIALS_DIRECTORY", (out / "credentials").c_str(), 1);
        std::stringstream text;
        text << std::ifstream(config).rdbuf();
        {
            auto started = common::initialize_runtime(text.str());
            ASSERT_TRUE(started.has_value());
            auto runtime = common::WindowsRuntime::create(std::move(*started));
            ASSERT_TRUE(runtime.has_value());
            auto opened = common::open_provider_session(*runtime, core::ClientKind::Ksp,
                                                        session::make_cluster_provider_factory());
            ASSERT_TRUE(opened.has_value()) << opened.error().display();
            EXPECT_TRUE(common::block_on_logout(opened->session).has_value());
        }

        const int status = program.stop(c.signal);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The ready line was its only output.
        EXPECT_EQ(program.read_line(), std::nullopt);
    }
}

TEST_F(SimClusterProgramTest, RefusesANodeCountOutsideOneTo254OrAServiceTimeOutOfRangeWithoutStarting) {
    const std::vector<std::string> cases[] = {
        {"--nodes", "0"},
        {"--nodes", "255"},
        {"--sign-service-us", "-1"},
        {"--sign-service-us", "60000001"},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused[0] + " " + refused[1]);
        std::vector<std::string> args{"--out", dir_.string()};
        args.insert(args.end(), refused.begin(), refused.end());
        ClusterProgram program(args);
        EXPECT_EQ(program.read_line(), std::nullopt);
        const int status = program.stop(std::nullopt);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0);
        EXPECT_FALSE(fs::exists(dir_ / "velmora_ksp.json"));
    }
}

}  // namespace sim_cluster_program_test
}  // namespace velmora::integration
