#pragma once
// A simulated HSM in a process of its own, as an HSM is another machine: the CPU time and
// context switches this process reports are then the client's alone. The child is forked
// before this process starts any thread (a fork copies only the calling thread, so a
// process with threads could leave the child a lock held by one that is gone); it builds
// its simulator, tells its port over a pipe and serves until this process closes the other
// pipe or ends. --sim-cpus=LIST pins the child to those CPUs.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::bench {

// "8-14" or "2,4,6-7"; nothing when the list is malformed or names no CPU.
inline std::optional<cpu_set_t> parse_cpu_list(std::string_view text) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in{std::string(text)};
    std::string part;
    while (std::getline(in, part, ',')) {
        int first = -1;
        int last = -1;
        char dash = 0;
        std::istringstream range(part);
        if (!(range >> first)) return std::nullopt;
        last = first;
        if (range >> dash && (dash != '-' || !(range >> last))) return std::nullopt;
        if (first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
        for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    }
    if (CPU_COUNT(&set) == 0) return std::nullopt;
    return set;
}

// The threads of this process (its tasks under /proc/self/task).
inline int thread_count() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return n;
}

class SimProcess {
public:
    // `serve()` runs in the child: it starts the simulator, keeps it in what it returns and
    // answers its port as `port()` of that. Throws when this process has threads already or
    // the child does not come up.
    template <class Serve>
    SimProcess(const std::optional<cpu_set_t>& cpus, Serve serve) {
        if (thread_count() != 1) throw std::runtime_error("the simulated HSM must be forked before any thread starts");
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        if (::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        const pid_t parent = ::getpid();
        std::fflush(nullptr);  // what is buffered here is not the child's to print
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) ::_exit(126);
            serve_until_closed(serve, ready[1], hold[0]);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        if (pid_ < 0) {
            ::close(ready[0]);
            throw std::runtime_error("fork");
        }
        std::uint16_t port = 0;
        const bool told = read_all(ready[0], &port, sizeof port);
        ::close(ready[0]);
        if (!told || port == 0) {
            stop();
            throw std::runtime_error("the simulated HSM did not start");
        }
        port_ = port;
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    template <class Serve>
    [[noreturn]] static void serve_until_closed(Serve& serve, int ready, int hold) {
        try {
            auto running = serve();
            const std::uint16_t port = running.port();
            if (::write(ready, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
            ::close(ready);
            // Serves until the parent closes its end or is gone; then leaves without tearing
            // down: nobody is left to talk to.
            char c = 0;
            while (::read(hold, &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "simulated HSM: %s\n", e.what());
            ::_exit(1);
        }
    }
    static bool read_all(int fd, void* out, std::size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            const ssize_t got = ::read(fd, p, n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    void stop() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        if (pid_ > 0) {
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int hold_ = -1;
    std::uint16_t port_ = 0;
};

// Takes --sim-cpus=LIST out of the command line; false (after a message) when malformed.
inline bool take_sim_cpus(int& argc, char** argv, std::optional<cpu_set_t>& cpus) {
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (i > 0 && arg.starts_with("--sim-cpus=")) {
            cpus = parse_cpu_list(arg.substr(11));
            if (!cpus) {
                std::fprintf(stderr, "--sim-cpus: a CPU list such as 8-14 or 8,10-12\n");
                return false;
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

}  // namespace velmora::bench
