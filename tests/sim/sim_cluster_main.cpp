// The simulated cluster as a program of its own, for the main job and for trying the
// key storage stand-in by hand: a throw-away PKI, N nodes on loopback, and in the output
// folder the configuration file, the PKI files it names and the client's stored
// credential (credentials/velmora_client: the user name, then the password). Prints
// "ready <configuration path>" once every node listens, then runs until SIGINT or SIGTERM.
//
// With --sign-service-us N each node signs one signature at a time, each taking N
// microseconds: the answer is held back on a timer, so the node's other connections and
// commands go on meanwhile and the signature itself is unchanged.
//
//   velmora_hsm_sim_cluster --out /tmp/cluster [--nodes 2] [--sign-service-us 1000]
//   CREDENTIALS_DIRECTORY=/tmp/cluster/credentials VELMORA_CONFIG_FILENAME=/tmp/cluster/velmora_ksp.json ...

#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/sim_cluster.hpp"
#include "sim/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::sim::Bytes;

constexpr const char* kUserName = "demo_user";
constexpr const char* kCredentialTarget = "velmora_client";

std::string fresh_password() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
    std::string hex;
    for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
    OPENSSL_cleanse(raw, sizeof raw);
    return hex;
}

// The credential file must be readable by its owner only, or the client ignores it.
void write_credential(const fs::path& dir, const std::string& password) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path path = dir / kCredentialTarget;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + path.string());
    const std::string text = fmt::format("{}\n{}\n", kUserName, password);
    bool written = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    written = ::close(fd) == 0 && written;
    if (!written) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so every node thread inherits the mask and the
    // signals reach only the sigwait below.
    // A shell starts background jobs with SIGINT ignored; the stop signals are ours to wait on.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"Simulated HSM cluster on loopback, with a throw-away PKI"};
    std::size_t nodes = 2;
    fs::path out;
    app.add_option("--nodes", nodes, "Number of HSMs")->check(CLI::Range(1, 254));
    app.add_option("--out", out, "Folder for the configuration, PKI and credential files")->required();
    std::uint32_t sign_service_us = 0;
    app.add_option("--sign-service-us", sign_service_us,
                   "Each node signs one signature at a time, taking this many microseconds each (0: at once)")
        ->check(CLI::Range(0u, 60'000'000u));
    CLI11_PARSE(app, argc, argv);

    try {
        fs::create_directories(out);
        out = fs::absolute(out);
        const auto pki = velmora::sim::TestPki::generate();
        velmora::sim::SimCluster cluster(pki, {.nodes = nodes});
        const std::string password = fresh_password();
        for (std::size_t i = 0; i < cluster.size(); ++i) {
            cluster.mgmt(i).add_user({kUserName, 1, Bytes(password.begin(), password.end()), {}, {}});
            if (sign_service_us > 0) cluster.asym(i).serve_signs_one_at_a_time(std::chrono::microseconds(sign_service_us));
        }
        write_credential(out / "credentials", password);
        const auto config = cluster.write_config(out);
        // A client key is a secret too.
        fs::permissions(out / "client.key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        for (std::size_t i = 0; i < cluster.size(); ++i) {
            std::cerr << fmt::format("node {} ({}) listens on {}:{}\n", i + 1, cluster.serial(i), cluster.host(i),
                                     cluster.port());
        }
        // The one line a script waits for; nothing else goes to stdout.
        std::cout << "ready " << config.path.string() << std::endl;

        int received = 0;
        if (sigwait(&stop_signals, &received) != 0) throw std::runtime_error("sigwait failed");
        std::cerr << fmt::format("stopping on signal {}\n", received);
    } catch (const std::exception& e) {
        std::cerr << "velmora_hsm_sim_cluster: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "stopped\n";
    return 0;
}
