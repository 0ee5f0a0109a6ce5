/*
 * Runs ML-DSA and Ed25519ph operations in a child node process, with one JSON line per request and
 * one per answer over a socket pair. The public functions turn byte arguments into hex, hand a
 * request to the one shared Helper, and turn the answer back into bytes or a verdict. Helper
 * starts the process on the first request and holds a mutex through the whole exchange, so answers
 * cannot be mixed up between threads. A failed start or a broken connection is remembered and
 * returned to later callers.
 */
#include "sim/noble_helper.hpp"

#include <cerrno>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "noble_helper_dir.hpp"

extern char** environ;

namespace velmora::sim::noble {

namespace {

using json = nlohmann::json;

constexpr const char* kSetUpHint =
    "the ML-DSA and Ed25519ph helper (tests/sim/noble) is not usable: run scripts/test.sh, which installs "
    "node and npm and runs `npm ci` in tests/sim/noble";

std::string to_hex(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * b.size());
    for (const auto v : b) {
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 0xF]);
    }
    return out;
}

// Takes either letter case and refuses odd lengths and other characters, without returning a
// partial result. "a7" gives (10 << 4) | 7 = 167.
std::optional<Bytes> from_hex(const std::string& s) {
    if (s.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]);
        const int lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

// The node process behind one pair of socket ends (writes to a gone child fail instead
// of raising SIGPIPE). Requests are served one at a time.
class Helper {
public:
    // The socket must be closed before the wait: node sees end of input only then, and waitpid
    // would block for as long as it kept running. After lost() the socket is already closed, but
    // the child still has to be reaped.
    ~Helper() {
        if (fd_ >= 0) ::close(fd_);  // end of input: the program ends
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    std::expected<json, std::string> ask(const json& request) {
        std::lock_guard lock(mutex_);
        // start() is tried once per Helper; if it fails, fd_ stays -1 and failure_ answers this
        // and later requests.
        if (!started_) start();
        if (fd_ < 0) return std::unexpected(failure_);
        // dump() without indentation escapes line breaks inside strings, so the newline added here
        // is the only one and marks the end of the request.
        const std::string line = request.dump() + "\n";
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return lost("could not write to the helper");
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        for (;;) {
            // A read can stop in the middle of a line or carry bytes past it. What is left over
            // stays in buffered_ for the next pass or the next request.
            const auto end = buffered_.find('\n');
            if (end != std::string::npos) {
                answer = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                break;
            }
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return lost("the helper ended without answering");
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
        json parsed = json::parse(answer, nullptr, false);
        if (parsed.is_discarded()) return std::unexpected("unreadable answer from the helper: " + answer);
        // An error reported by the helper concerns this request alone; unlike lost(), it leaves
        // the connection open for the next one.
        if (parsed.contains("error")) return std::unexpected(parsed["error"].get<std::string>());
        return parsed;
    }

private:
    // Ends the connection for good: started_ stays true, so the child is not started again and
    // later requests get the same text.
    std::expected<json, std::string> lost(std::string what) {
        ::close(fd_);
        fd_ = -1;
        failure_ = what + "; " + kSetUpHint;
        return std::unexpected(failure_);
    }

    void start() {
        started_ = true;
        const std::string dir = kNobleHelperDir;
        if (::access((dir + "/node_modules/@noble/post-quantum/package.json").c_str(), R_OK) != 0 ||
            ::access((dir + "/node_modules/@noble/curves/package.json").c_str(), R_OK) != 0) {
            failure_ = std::string("no packages in ") + dir + "/node_modules; " + kSetUpHint;
            return;
        }
        int ends[2];
        // One two-way socket serves as the child's stdin and stdout. Close-on-exec keeps the
        // original descriptors out of node, while the dup2 copies below lose that flag and
        // survive. If node inherited ends[0], it would hold its own peer open and never see end of
        // input.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            failure_ = std::string("socketpair failed; ") + kSetUpHint;
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        const std::string script = dir + "/helper.js";
        char node[] = "node";
        std::string script_arg = script;
        char* argv[] = {node, script_arg.data(), nullptr};
        const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
        // The parent's copy of the child's end is closed next, whether or not the spawn worked;
        // left open, it would keep read() in ask() from reporting that node had exited.
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (spawned != 0) {
            ::close(ends[0]);
            // posix_spawnp leaves the pid unspecified on failure, and the destructor waits for any
            // positive value.
            pid_ = 0;
            failure_ = std::string("node could not be started; ") + kSetUpHint;
            return;
        }
        fd_ = ends[0];
    }

    std::mutex mutex_;
    bool started_ = false;
    int fd_ = -1;
    pid_t pid_ = 0;
    std::string buffered_;
    std::string failure_;
};

// Built on the first call and destroyed at normal process exit, which is when node is told to end.
Helper& helper() {
    static Helper instance;
    return instance;
}

std::expected<Bytes, std::string> hex_field(const json& answer, const char* name) {
    if (!answer.contains(name) || !answer[name].is_string()) return std::unexpected(std::string("no ") + name);
    auto bytes = from_hex(answer[name].get<std::string>());
    if (!bytes) return std::unexpected(std::string(name) + " is not hex");
    return std::move(*bytes);
}

// A signature that does not verify is a value of false; the error side means that no verdict was
// obtained, so callers must tell the two apart.
std::expected<bool, std::string> verdict(std::expected<json, std::string> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->contains("valid") || !(*answer)["valid"].is_boolean()) return std::unexpected("no verdict");
    return (*answer)["valid"].get<bool>();
}

}  // namespace

std::expected<MldsaPair, std::string> mldsa_keygen(int parameter_set) {
    auto answer = helper().ask({{"op", "mldsa_keygen"}, {"set", parameter_set}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto pub = hex_field(*answer, "public");
    auto secret = hex_field(*answer, "secret");
    if (!pub) return std::unexpected(std::move(pub.error()));
    if (!secret) return std::unexpected(std::move(secret.error()));
    return MldsaPair{std::move(*pub), std::move(*secret)};
}

std::expected<Bytes, std::string> mldsa_sign(int parameter_set, const Bytes& secret_key, const Bytes& data, bool mu) {
    auto answer = helper().ask(
        {{"op", "mldsa_sign"}, {"set", parameter_set}, {"secret", to_hex(secret_key)}, {"data", to_hex(data)}, {"mu", mu}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return hex_field(*answer, "signature");
}

std::expected<bool, std::string> mldsa_verify(int parameter_set, const Bytes& public_key, const Bytes& data,
                                              const Bytes& signature, bool mu) {
    return verdict(helper().ask({{"op", "mldsa_verify"},
                                 {"set", parameter_set},
                                 {"public", to_hex(public_key)},
                                 {"data", to_hex(data)},
                                 {"signature", to_hex(signature)},
                                 {"mu", mu}}));
}

std::expected<Bytes, std::string> ed25519ph_sign(const Bytes& secret_key, const Bytes& hash) {
    auto answer = helper().ask({{"op", "ed25519ph_sign"}, {"secret", to_hex(secret_key)}, {"hash", to_hex(hash)}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return hex_field(*answer, "signature");
}

std::expected<bool, std::string> ed25519ph_verify(const Bytes& public_key, const Bytes& hash, const Bytes& signature) {
    return verdict(helper().ask({{"op", "ed25519ph_verify"},
                                 {"public", to_hex(public_key)},
                                 {"hash", to_hex(hash)},
                                 {"signature", to_hex(signature)}}));
}

std::optional<std::string> unavailable() {
    // A known answer (RFC 8032, Ed25519ph "abc") proves the helper runs and computes.
    const auto secret = from_hex("833536428a98040dbef1fa00c60dfccac0b6d05da66217b5d9444327b5023ecd");
    const auto hash = from_hex(
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    const auto expected = from_hex(
        "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
    // Ed25519ph signing is deterministic, so a fixed key and hash must give these exact bytes.
    auto sig = ed25519ph_sign(*secret, *hash);
    if (!sig) return sig.error();
    if (*sig != *expected) return std::string("the helper's Ed25519ph signature differs from RFC 8032's; ") + kSetUpHint;
    return std::nullopt;
}

}  // namespace velmora::sim::noble
