// Hash signing against simulated HSMs that run in the cluster program (the main job's
// velmora_hsm_sim_cluster), a process of their own, so that the CPU time and context
// switches reported are this process's alone: the client's cost of a signature.
//
// The paths, on one simulated HSM, for ECDSA P-256 and RSA-2048 at 1, 8 and 64 callers: SignHash
// through the key storage function table (argument checks, handle tables, the blocking entry,
// the session's sign stream) from caller threads; the session's sign stream alone; the sign
// command sent directly on one connection's end-to-end channel by as many concurrent callers;
// and the two commands a signature costs (the key probe, then the sign) sent directly the
// same way, and once more from caller threads, each waiting for its signature as SignHash does
// (the exchanges alone in the table's and the floor's shape).
// The main job: ECDSA P-256 signing through the table at 1, 8 and 64 callers against two
// simulated HSMs, with the configuration the cluster program writes (default options) and a
// key created, finalised and opened by name through the table, as the main job does.
// The two-node run: the main job's signing on the same two HSMs with a session key and the key
// availability check off, at 1, 8 and 64 callers.
// The scaling run: ECDSA P-256 through the table at 16 callers against one simulated HSM and
// against two, each signing one signature at a time with a fixed service time (1 ms unless
// --service-us says otherwise).
// The churn run: ECDSA P-256 through the table at 8 callers on two HSMs, alone and while
// another thread opens and frees a provider under the other name.
// The many-callers run: the main job's signing at 256 and 1,024 callers, each signing until a
// window of a second ends: the rate, the latency of a signature (p50, p99, the slowest) and
// the spread of the signatures among the callers (the fewest and the most one caller made,
// against the mean); beside it the floor from as many callers over two connections, and what
// going from 256 to 1,024 callers costs each.
// The cluster-size run: ECDSA P-256 through the table at 8 and 64 callers on 1, 2, 4 and 8
// HSMs (session key, availability check off), beside the floor over as many connections.
// The floor row: a signature's two exchanges without this project's code, over TLS to a
// trivial server forked at the start (floor_exchange.hpp), at 1, 8 and 64 callers; the paced
// floor row the same after each main job round, the servers answering no faster than the main
// job's HSMs did in that round.
// Each reports beside its rate this process's CPU time (user and system), context switches
// (voluntary and involuntary) and heap blocks taken per signature over the measured windows;
// after the run, the ratios of the rates (table / direct, table / pair, table / the pair from
// threads, table / session; two nodes / one) with the same figures, and the ECDSA table and
// main job rows as multiples of the floor's CPU time per signature at the same caller count
// (the main job also of the paced floor's), and the threads' two commands as well.
//
//   velmora_ksp_bench --benchmark_counters_tabular=true
//   velmora_ksp_bench --sim-cpus=8-14   (the cluster program on these CPUs, e.g. under taskset -c 2-7)
//   velmora_ksp_bench --unchecked       (keys not checked on the HSM at each operation's set-up; not the main job)
//   velmora_ksp_bench --benchmark_filter=Scaling --service-us=1000

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "allocation_count.hpp"
#include "async/join.hpp"
#include "caller_runs.hpp"
#include "codec/ecdsa_commands.hpp"
#include "codec/rsa_commands.hpp"
#include "common/runtime.hpp"
#include "connection/request_loop.hpp"
#include "encoding/digest_info.hpp"
#include "floor_exchange.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/ksp_context.hpp"
#include "ksp/ksp_key.hpp"
#include "process_usage.hpp"
#include "sim_process.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/key_pair_generation.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace session = velmora::session;
namespace connection = velmora::connection;
namespace codec = velmora::codec;
namespace ksp = velmora::ksp;
namespace platform = velmora::platform;
using velmora::bench::AllocationCount;
using velmora::bench::ProcessUsage;
using velmora::bench::parse_cpu_list;
namespace exchange_floor = velmora::bench::exchange_floor;
using Bytes = std::vector<std::uint8_t>;

const Bytes kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

enum class Alg { EcdsaP256, Rsa2048 };

// --unchecked: the cluster option validate_key_at_init off (not in the main job's run).
bool g_unchecked = false;
// --service-us=N: each node's signing service time in the scaling run.
std::chrono::microseconds g_service_time{1000};
// --sim-cpus=LIST: the CPUs the cluster program runs on (none: this process's).
std::optional<cpu_set_t> g_sim_cpus;
constexpr int kScalingCallers = 16;
constexpr int kScalingRequests = 2048;
// Generous: the program makes a PKI first, on a machine other builds share.
constexpr std::chrono::seconds kProgramLimit{120};

// Signatures per run of one kind: RSA signing costs the simulated HSM far more.
int requests_of(Alg alg) { return alg == Alg::EcdsaP256 ? 1024 : 256; }

// Waits until `fd` is readable (or closed), at most `limit`.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (n >= 0) return n == 1;
        if (errno != EINTR) return false;
    }
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the cluster program, as the main job starts it: `nodes` HSMs, writing its
// configuration, PKI files and stored credential under `dir / "cluster"`, its standard
// error to `dir / "cluster.log"`. Ready once it printed "ready <configuration>"; stopped
// with SIGTERM (also sent by the kernel should this process end first).
class ClusterProgram {
public:
    ClusterProgram(std::size_t nodes, std::chrono::microseconds service_time, fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        std::vector<std::string> args{VELMORA_SIM_CLUSTER_PROGRAM, "--out", (dir_ / "cluster").string(), "--nodes",
                                      std::to_string(nodes)};
        if (service_time.count() > 0) {
            args.insert(args.end(), {"--sign-service-us", std::to_string(service_time.count())});
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        out_ = fds[0];
        const int log = ::open((dir_ / "cluster.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0) throw std::runtime_error("cannot write " + (dir_ / "cluster.log").string());
        const pid_t parent = ::getpid();
        const std::optional<cpu_set_t> cpus = g_sim_cpus;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls between fork and exec: the parent has threads.
            if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(127);
            // Not the client's sockets: a connection this process closes must end for the HSM too.
            ::close_range(3, ~0U, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        ::close(log);
        if (pid_ < 0) throw std::runtime_error("fork");
        const auto line = read_line();
        if (!line || !line->starts_with("ready ")) {
            stop();
            throw std::runtime_error("the cluster program did not start: " + file_text(dir_ / "cluster.log"));
        }
        config_ = line->substr(6);
    }
    ~ClusterProgram() {
        stop();
        fs::remove_all(dir_);
    }
    ClusterProgram(const ClusterProgram&) = delete;
    ClusterProgram& operator=(const ClusterProgram&) = delete;

    [[nodiscard]] const fs::path& config_path() const { return config_; }
    [[nodiscard]] fs::path credentials_dir() const { return dir_ / "cluster" / "credentials"; }
    [[nodiscard]] const fs::path& dir() const { return dir_; }

private:
    std::optional<std::string> read_line() {
        std::string line;
        for (;;) {
            if (!wait_readable(out_, kProgramLimit)) return std::nullopt;
            char c = 0;
            const ssize_t n = ::read(out_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    fs::path dir_;
    fs::path config_;
    pid_t pid_ = -1;
    int out_ = -1;
};

fs::path bench_dir() { return fs::temp_directory_path() / ("velmora-ksp-bench-" + std::to_string(::getpid())); }

// The cluster program runs, one per node count and service time, each started on first use
// and kept until the end: a new provider configuration then costs no new PKI.
std::map<std::pair<std::size_t, std::int64_t>, std::unique_ptr<ClusterProgram>>& programs() {
    static std::map<std::pair<std::size_t, std::int64_t>, std::unique_ptr<ClusterProgram>> running;
    return running;
}

ClusterProgram& program(std::size_t nodes, std::chrono::microseconds service_time) {
    auto& slot = programs()[{nodes, service_time.count()}];
    if (!slot) {
        slot = std::make_unique<ClusterProgram>(
            nodes, service_time,
            bench_dir() / ("nodes" + std::to_string(nodes) + "-service" + std::to_string(service_time.count())));
    }
    return *slot;
}

boost::asio::awaitable<std::optional<std::expected<session::GeneratedKeyPair, velmora::session::KeyPairCreationError>>>
generate(session::ProviderKeyPairBuilder builder) {
    co_return co_await session::generate_key_pair(std::move(builder));
}

struct KeyUnderTest {
    platform::NCRYPT_KEY_HANDLE handle = 0;
    std::uint64_t hsm_handle = 0;
    Bytes input;  // what the HSM signs: the digest, or its DigestInfo
    std::optional<session::HsmKey> key;
};

// What a world runs against.
struct Setup {
    std::size_t nodes = 1;
    std::chrono::microseconds service_time{0};
    // The configuration as the cluster program wrote it, and one ECDSA P-256 key created and
    // opened by name through the table; otherwise the key availability check is off (one
    // HSM cannot hold a key twice; the two-node runs keep it off to compare like with like)
    // and the keys are made through the session and entered in the key table.
    bool main_job = false;
    bool operator==(const Setup&) const = default;
};

const Setup kPaths{.nodes = 1};
const Setup kMainJob{.nodes = 2, .main_job = true};
const Setup kChurn{.nodes = 2};
Setup scaling_setup(int nodes) { return {.nodes = static_cast<std::size_t>(nodes), .service_time = g_service_time}; }

struct World {
    Setup setup;
    platform::NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
    platform::NCRYPT_PROV_HANDLE provider = 0;
    std::shared_ptr<connection::HsmConnection> member;
    std::shared_ptr<session::ProviderSession> session;
    std::map<Alg, KeyUnderTest> keys;
    Bytes digest = Bytes(32, 0x5A);

    explicit World(Setup s) : setup(s) {
        ClusterProgram& cluster = program(setup.nodes, setup.service_time);
        fs::path config = cluster.config_path();
        if (!setup.main_job) {
            auto document = nlohmann::json::parse(file_text(config));
            nlohmann::json options = {{"disable_key_availability_check", true}};
            if (g_unchecked) options["validate_key_at_init"] = false;
            document["clusters"][0]["cluster"]["options"] = options;
            config = cluster.dir() / "velmora_ksp_bench.json";
            std::ofstream(config, std::ios::binary | std::ios::trunc) << document.dump();
        }
        // The main job's environment: only the program's stored credential logs in.
        const fs::path profile = bench_dir() / "profile";
        fs::create_directories(profile);
        ::unsetenv("VELMORA_PIN");
        ::unsetenv("kelvault_password");
        ::setenv("VELMORA_CONFIG_FILENAME", config.c_str(), 1);
        ::setenv("CREDENTIALS_DIRECTORY", cluster.credentials_dir().c_str(), 1);
        ::setenv("VELMORA_PROFILE_DIR", profile.c_str(), 1);
        if (GetKeyStorageInterface(nullptr, &table, 0) != 0) throw std::runtime_error("no function table");
        if (table->OpenProvider(&provider, u"Velmora Key Storage Provider", 0) != 0) {
            throw std::runtime_error("the provider does not open");
        }
        auto opened = ksp::KspContext::instance().get_session(provider);
        if (!opened) throw std::runtime_error("no session");
        session = *opened;
        auto brelton = std::dynamic_pointer_cast<session::BreltonSession>(*opened);
        auto cluster_provider = brelton->internal().provider_connection.lock();
        auto members = common_block([&] { return cluster_provider->connection_pool()->get_all_connections(); });
        if (members.size() != setup.nodes) throw std::runtime_error("one connection per node expected");
        member = members.front();
        if (setup.main_job) {
            keys[Alg::EcdsaP256] = create_named_key();
        } else {
            keys[Alg::EcdsaP256] = make_key(**opened, Alg::EcdsaP256);
            if (setup == kPaths) keys[Alg::Rsa2048] = make_key(**opened, Alg::Rsa2048);
        }
    }
    ~World() {
        session.reset();
        member.reset();
        // The named key goes with its handle; the others are the session's.
        if (setup.main_job) (void)table->DeleteKey(provider, keys[Alg::EcdsaP256].handle, 0);
        (void)table->FreeProvider(provider);
    }

    template <class Make, class T = velmora::common::MadeOutput<Make>>
    static T common_block(Make&& make) {
        auto out = velmora::common::block_on(std::forward<Make>(make));
        if (!out) throw std::runtime_error("no runtime");
        return std::move(*out);
    }

    // As the main job makes and opens its key.
    KeyUnderTest create_named_key() {
        const std::string name = "velmora-bench-ecdsa-" + std::to_string(::getpid());
        const std::u16string wide(name.begin(), name.end());
        platform::NCRYPT_KEY_HANDLE created = 0;
        if (table->CreatePersistedKey(provider, &created, platform::BCRYPT_ECDSA_P256_ALGORITHM, wide.c_str(), 0,
                                      platform::NCRYPT_OVERWRITE_KEY_FLAG) != 0) {
            throw std::runtime_error("CreatePersistedKey failed");
        }
        const auto finalized = table->FinalizeKey(provider, created, 0);
        (void)table->FreeKey(provider, created);
        if (finalized != 0) throw std::runtime_error("FinalizeKey failed");
        KeyUnderTest out;
        if (table->OpenKey(provider, &out.handle, wide.c_str(), 0, 0) != 0) throw std::runtime_error("OpenKey failed");
        out.input = digest;
        return out;
    }

    KeyUnderTest make_key(session::ProviderSession& s, Alg alg) {
        using T = velmora::core::AttributeTag;
        using velmora::core::Attribute;
        const bool rsa = alg == Alg::Rsa2048;
        auto builder = rsa ? s.rsa_key_pair_builder(std::nullopt) : s.ec_key_pair_builder(std::nullopt);
        auto& pub = builder.public_attributes_template();
        auto& priv = builder.private_attributes_template();
        if (rsa) {
            (void)pub.validate_attribute(Attribute::of<T::ModulusBits>(2048));
            (void)pub.validate_attribute(
                Attribute::of<T::PublicExponent>(velmora::core::BigEndianUnsignedBigInteger::from_vec({1, 0, 1})));
        } else {
            (void)pub.validate_attribute(Attribute::of<T::EcParams>(kP256Oid));
        }
        (void)pub.validate_attribute(Attribute::of<T::Verify>(true));
        (void)priv.validate_attribute(Attribute::of<T::Sign>(true));
        auto pair = common_block([&] { return generate(std::move(builder)); });
        if (!pair || !*pair) throw std::runtime_error("no key pair");
        ksp::FinalizedKey key;
        key.private_key = (*pair)->private_key;
        key.public_key = (*pair)->public_key;
        // As an opened key knows them.
        if (rsa) {
            key.key_type = velmora::core::KeyType::Rsa;
            key.rsa_pkcs1_signature_length = 256;
            key.rsa_pss_signature_length = 256;
        } else {
            key.key_type = velmora::core::KeyType::Ec;
            key.ecdsa_signature_length = 64;
        }
        auto handle = ksp::KspContext::instance().insert_key(provider, std::move(key));
        if (!handle) throw std::runtime_error("no key handle");
        KeyUnderTest out{*handle, (*pair)->private_key.handle(), digest, (*pair)->private_key};
        if (rsa) {
            auto info = velmora::encoding::encode_pkcs1_v15_digest_info(digest, velmora::encoding::DigestSelector::Sha256);
            if (!info) throw std::runtime_error("no DigestInfo");
            out.input.assign(info->begin(), info->end());
        }
        return out;
    }

    static std::unique_ptr<World>& slot() {
        static std::unique_ptr<World> world;
        return world;
    }
    // One world at a time: the context reads the configuration when its first provider opens.
    static World& get(const Setup& setup) {
        auto& world = slot();
        if (world && !(world->setup == setup)) world.reset();
        if (!world) world = std::make_unique<World>(setup);
        return *world;
    }
};

// Rate and usage per (kind, callers), added up over every repetition.
class Totals {
public:
    void add(const std::string& kind, int callers, std::int64_t done, std::chrono::steady_clock::duration spent,
             const ProcessUsage& used, std::uint64_t allocations) {
        std::lock_guard lock(mutex_);
        auto& t = totals_[{kind, callers}];
        t.done += done;
        t.seconds += std::chrono::duration<double>(spent).count();
        t.used += used;
        t.allocations += allocations;
    }
    [[nodiscard]] std::optional<double> per_second(const std::string& kind, int callers) const {
        std::lock_guard lock(mutex_);
        const auto it = totals_.find({kind, callers});
        if (it == totals_.end() || it->second.seconds <= 0) return std::nullopt;
        return static_cast<double>(it->second.done) / it->second.seconds;
    }
    [[nodiscard]] std::int64_t done(const std::string& kind, int callers) const {
        std::lock_guard lock(mutex_);
        const auto it = totals_.find({kind, callers});
        return it == totals_.end() ? 0 : std::max<std::int64_t>(it->second.done, 1);
    }
    // This process's CPU microseconds (and their system part), context switches and heap
    // blocks per successful signature.
    struct PerSignature {
        double cpu_us;
        double system_us;
        double switches;
        double allocations;
    };
    [[nodiscard]] std::optional<PerSignature> per_signature(const std::string& kind, int callers) const {
        std::lock_guard lock(mutex_);
        const auto it = totals_.find({kind, callers});
        if (it == totals_.end() || it->second.done <= 0) return std::nullopt;
        const ProcessUsage& u = it->second.used;
        const std::int64_t n = it->second.done;
        return PerSignature{u.cpu_us_per(n), u.system_us_per(n), u.switches_per(n),
                            static_cast<double>(it->second.allocations) / static_cast<double>(n)};
    }

private:
    struct Total {
        std::int64_t done = 0;
        double seconds = 0;
        ProcessUsage used;
        std::uint64_t allocations = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, Total> totals_;
};

Totals g_totals;

std::string kind_name(const char* path, Alg alg) {
    return std::string(path) + (alg == Alg::EcdsaP256 ? " ecdsa-p256" : " rsa-2048");
}

boost::asio::awaitable<int> direct_caller(connection::HsmConnection* c, Alg alg, const KeyUnderTest* key,
                                          int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto handle = c->get_session_handle();
        if (!handle) continue;
        if (alg == Alg::EcdsaP256) {
            auto request = codec::create_ecdsa_sign_request(*handle, key->hsm_handle, key->input, 32);
            if (!request) continue;
            auto answer = co_await connection::send_request(*c, std::move(*request));
            if (!answer) continue;
            ok += codec::process_ecdsa_sign_response(std::move(*answer), 32).has_value() ? 1 : 0;
        } else {
            auto request = codec::create_rsa_pkcs_sign_request(*handle, key->hsm_handle, key->input, 256);
            if (!request) continue;
            auto answer = co_await connection::send_request(*c, std::move(*request));
            if (!answer) continue;
            auto signature = codec::process_rsa_pkcs_response(std::move(*answer));
            ok += signature.has_value() && signature->size() == 256 ? 1 : 0;
        }
    }
    co_return ok;
}

// What a signature costs at least: the set-up's key probe, then the sign with the probe's
// answer, both sent directly.
boost::asio::awaitable<int> pair_caller(connection::HsmConnection* c, Alg alg, const KeyUnderTest* key, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto handle = c->get_session_handle();
        if (!handle) continue;
        if (alg == Alg::EcdsaP256) {
            auto probe = codec::create_ecdsa_sign_init_request(*handle, key->hsm_handle);
            if (!probe) continue;
            auto probed = co_await connection::send_request(*c, std::move(*probe));
            if (!probed) continue;
            const auto prime = codec::process_ecdsa_sign_init_response(std::move(*probed));
            if (!prime) continue;
            auto request = codec::create_ecdsa_sign_request(*handle, key->hsm_handle, key->input, *prime);
            if (!request) continue;
            auto answer = co_await connection::send_request(*c, std::move(*request));
            if (!answer) continue;
            ok += codec::process_ecdsa_sign_response(std::move(*answer), *prime).has_value() ? 1 : 0;
        } else {
            auto probe = codec::create_rsa_pkcs_init_request(*handle, key->hsm_handle);
            if (!probe) continue;
            auto probed = co_await connection::send_request(*c, std::move(*probe));
            if (!probed) continue;
            const auto length = codec::process_rsa_pkcs_sign_init_response(std::move(*probed));
            if (!length) continue;
            auto request = codec::create_rsa_pkcs_sign_request(*handle, key->hsm_handle, key->input, *length);
            if (!request) continue;
            auto answer = co_await connection::send_request(*c, std::move(*request));
            if (!answer) continue;
            auto signature = codec::process_rsa_pkcs_response(std::move(*answer));
            ok += signature.has_value() && signature->size() == *length ? 1 : 0;
        }
    }
    co_return ok;
}

// The session's sign stream alone, without the table: where the table's cost lies.
boost::asio::awaitable<int> session_caller(session::ProviderSession* s, session::HsmKey key, Alg alg, Bytes input,
                                           int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        Bytes piece = input;
        if (alg == Alg::EcdsaP256) {
            auto streams = co_await s->ecdsa_sign_with_no_digest(key, std::nullopt);
            if (!streams) continue;
            (void)streams->data_sender.send(std::move(piece));
            { auto ended = std::move(streams->data_sender); }
            auto result = co_await streams->result_receiver.recv();
            ok += result && *result ? 1 : 0;
        } else {
            auto streams = co_await s->rsa_pkcs_sign(key, std::nullopt, std::nullopt);
            if (!streams) continue;
            (void)streams->data_sender.send(std::move(piece));
            { auto ended = std::move(streams->data_sender); }
            auto result = co_await streams->result_receiver.recv();
            ok += result && *result ? 1 : 0;
        }
    }
    co_return ok;
}

// Signatures that succeeded in one round, the time they took and what they cost this process.
struct Round {
    std::int64_t ok = 0;
    std::chrono::steady_clock::duration spent{};
    ProcessUsage used;
    std::uint64_t allocations = 0;  // heap blocks taken in the window
};

// Each runtime worker's CPU time in ns, by thread id, from the kernel's per-thread schedule
// statistics: how the workers share the work of a row.
std::map<int, double> worker_cpu_ns() {
    std::map<int, double> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != velmora::common::kWorkerThreadName) continue;
        std::ifstream stat(entry.path() / "schedstat");
        double ns = 0;
        if (stat >> ns) out[std::stoi(entry.path().filename().string())] = ns;
    }
    return out;
}

// Per (kind, callers): the workers' CPU over the measured windows, and the busiest worker's
// share of each round's (a round's sockets may sit on other workers than another round's,
// so a share over the rounds together would understate it).
class WorkerShares {
public:
    void add(const std::string& kind, int callers, const std::map<int, double>& before,
             const std::map<int, double>& after) {
        double total = 0;
        double largest = 0;
        for (const auto& [tid, ns] : after) {
            const auto it = before.find(tid);
            const double used = ns - (it == before.end() ? 0.0 : it->second);
            total += used;
            largest = std::max(largest, used);
        }
        if (total <= 0) return;
        std::lock_guard lock(mutex_);
        auto& row = rows_[{kind, callers}];
        row.total += total;
        row.largest_share = std::max(row.largest_share, largest / total);
        row.share_sum += largest / total;
        ++row.rounds;
    }
    struct Shares {
        double total_ns;       // the workers' CPU over every round
        double largest_share;  // the busiest worker's share in the round where it was largest
        double mean_share;     // the busiest worker's share, averaged over the rounds
    };
    [[nodiscard]] std::optional<Shares> of(const std::string& kind, int callers) const {
        std::lock_guard lock(mutex_);
        const auto it = rows_.find({kind, callers});
        if (it == rows_.end() || it->second.rounds == 0) return std::nullopt;
        const Row& r = it->second;
        return Shares{r.total, r.largest_share, r.share_sum / r.rounds};
    }

private:
    struct Row {
        double total = 0;
        double largest_share = 0;
        double share_sum = 0;
        int rounds = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, Row> rows_;
};

WorkerShares g_worker_shares;
thread_local const std::string* t_row_kind = nullptr;
thread_local int t_row_callers = 0;

// One round per iteration, added to the totals under `kind`, with the failed count, the
// rate, the usage and the heap blocks per signature.
template <class RunRound>
void measure(benchmark::State& state, const std::string& kind, int callers, int per_caller, RunRound round) {
    std::int64_t done = 0;
    ProcessUsage used;
    std::uint64_t allocations = 0;
    t_row_kind = &kind;
    t_row_callers = callers;
    for (auto _ : state) {
        const Round r = round();
        done += r.ok;
        used += r.used;
        allocations += r.allocations;
        g_totals.add(kind, callers, r.ok, r.spent, r.used, r.allocations);
    }
    state.counters["failed"] = static_cast<double>(state.iterations() * per_caller * callers - done);
    state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_sig"] = used.cpu_us_per(done);
    state.counters["cs_per_sig"] = used.switches_per(done);
    state.counters["allocs_per_sig"] = done > 0 ? static_cast<double>(allocations) / static_cast<double>(done) : 0.0;
    t_row_kind = nullptr;
}


// The callers run together on the common runtime; only the run itself is measured.
Round join_callers(std::vector<boost::asio::awaitable<int>> ops) {
    const auto workers_before = worker_cpu_ns();
    const auto blocks = AllocationCount::total();
    const auto before = ProcessUsage::now();
    const auto start = std::chrono::steady_clock::now();
    const auto results = World::common_block([&] { return velmora::async::join_all(std::move(ops)); });
    const auto spent = std::chrono::steady_clock::now() - start;
    const auto used = ProcessUsage::now() - before;
    const auto taken = AllocationCount::total() - blocks;
    if (t_row_kind != nullptr) g_worker_shares.add(*t_row_kind, t_row_callers, workers_before, worker_cpu_ns());
    std::int64_t run = 0;
    for (int r : results) run += r;
    return {run, spent, used, taken};
}

void BM_Session(benchmark::State& state, Alg alg) {
    World& w = World::get(kPaths);
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(alg) / callers;
    measure(state, kind_name("session", alg), callers, per_caller, [&] {
        std::vector<boost::asio::awaitable<int>> ops;
        for (int c = 0; c < callers; ++c) {
            ops.push_back(session_caller(w.session.get(), *w.keys[alg].key, alg, w.keys[alg].input, per_caller));
        }
        return join_callers(std::move(ops));
    });
}

void BM_Direct(benchmark::State& state, Alg alg) {
    World& w = World::get(kPaths);
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(alg) / callers;
    measure(state, kind_name("direct", alg), callers, per_caller, [&] {
        std::vector<boost::asio::awaitable<int>> ops;
        for (int c = 0; c < callers; ++c) ops.push_back(direct_caller(w.member.get(), alg, &w.keys[alg], per_caller));
        return join_callers(std::move(ops));
    });
}

void BM_DirectPair(benchmark::State& state, Alg alg) {
    World& w = World::get(kPaths);
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(alg) / callers;
    measure(state, kind_name("pair", alg), callers, per_caller, [&] {
        std::vector<boost::asio::awaitable<int>> ops;
        for (int c = 0; c < callers; ++c) ops.push_back(pair_caller(w.member.get(), alg, &w.keys[alg], per_caller));
        return join_callers(std::move(ops));
    });
}

// `callers` threads, each signing `per_caller` times with what `make_signer()` gives it on
// its own thread (a callable answering whether one signature succeeded). The window opens
// once every thread is up and closes when the last has ended, so thread creation stays out.
template <class MakeSigner>
Round from_threads(int callers, int per_caller, MakeSigner make_signer) {
    std::atomic<std::int64_t> ok{0};
    std::latch ready(callers);
    std::latch go(1);
    ProcessUsage before;
    std::map<int, double> workers_before;
    std::uint64_t blocks = 0;
    std::chrono::steady_clock::time_point start;
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                auto sign = make_signer(c);
                ready.count_down();
                go.wait();
                std::int64_t mine = 0;
                for (int i = 0; i < per_caller; ++i) mine += sign() ? 1 : 0;
                ok += mine;
            });
        }
        ready.wait();
        workers_before = worker_cpu_ns();
        blocks = AllocationCount::total();
        before = ProcessUsage::now();
        start = std::chrono::steady_clock::now();
        go.count_down();
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    const auto used = ProcessUsage::now() - before;
    const auto taken = AllocationCount::total() - blocks;
    if (t_row_kind != nullptr) g_worker_shares.add(*t_row_kind, t_row_callers, workers_before, worker_cpu_ns());
    return {ok.load(), spent, used, taken};
}

// SignHash through the table from `callers` threads, `per_caller` each.
Round sign_from_threads(World& w, Alg alg, int callers, int per_caller) {
    const KeyUnderTest& key = w.keys[alg];
    return from_threads(callers, per_caller, [&](int) {
        return [&w, &key, alg, padding = platform::BCRYPT_PKCS1_PADDING_INFO{u"SHA256"}, hash = w.digest,
                signature = Bytes(256)]() mutable {
            const platform::DWORD flags = alg == Alg::Rsa2048 ? platform::BCRYPT_PAD_PKCS1 : 0;
            platform::DWORD written = 0;
            return w.table->SignHash(w.provider, key.handle, &padding, hash.data(), static_cast<platform::DWORD>(hash.size()),
                                     signature.data(), static_cast<platform::DWORD>(signature.size()), &written,
                                     flags) == 0;
        };
    });
}

// Signing through the table from the row's callers, each on a thread of its own.
void table_row(benchmark::State& state, World& w, const std::string& kind, Alg alg) {
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(alg) / callers;
    measure(state, kind, callers, per_caller, [&] { return sign_from_threads(w, alg, callers, per_caller); });
}

void BM_Table(benchmark::State& state, Alg alg) { table_row(state, World::get(kPaths), kind_name("table", alg), alg); }

// The two commands from the table's caller threads: each signature waits in a caller's loop of
// its own, as SignHash's does, with no key storage or session code around it.
void BM_PairThreads(benchmark::State& state, Alg alg) {
    World& w = World::get(kPaths);
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(alg) / callers;
    measure(state, kind_name("pair threads", alg), callers, per_caller, [&] {
        return from_threads(callers, per_caller, [&](int) {
            return [&w, alg] {
                const auto signed_once = velmora::common::block_on(
                    [&] { return pair_caller(w.member.get(), alg, &w.keys[alg], 1); });
                return signed_once && *signed_once == 1;
            };
        });
    });
}

const std::string kMainJobKind = "main job ecdsa-p256";

const std::string kTwoNodesKind = "two nodes ecdsa-p256";

// The main job's signing with a session key and the key availability check off, on the same
// two HSMs: beside the main job it shows what the persistent key's availability refresh costs,
// beside the one-HSM table path what the second connection does.
void BM_TwoNodes(benchmark::State& state) { table_row(state, World::get(kChurn), kTwoNodesKind, Alg::EcdsaP256); }

std::string scaling_kind(int nodes) { return "scaling " + std::to_string(nodes) + " node(s)"; }

// ECDSA P-256 through the table at 16 callers against `nodes` nodes that each sign one at a
// time with the service time.
void BM_Scaling(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0));
    World& w = World::get(scaling_setup(nodes));
    const int per_caller = kScalingRequests / kScalingCallers;
    measure(state, scaling_kind(nodes), kScalingCallers, per_caller,
            [&] { return sign_from_threads(w, Alg::EcdsaP256, kScalingCallers, per_caller); });
}

std::string churn_kind(bool churn) { return churn ? "churn while" : "churn alone"; }
constexpr int kChurnCallers = 8;

// ECDSA P-256 through the table at 8 callers on two nodes, alone and while another thread
// opens and frees a provider under the other name in a loop (a login and a logout each
// time).
void BM_ProviderChurn(benchmark::State& state) {
    const bool churn = state.range(0) != 0;
    World& w = World::get(kChurn);
    const int per_caller = requests_of(Alg::EcdsaP256) / kChurnCallers;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> cycles{0};
    std::jthread churner;
    if (churn) {
        churner = std::jthread([&] {
            while (!stop.load()) {
                platform::NCRYPT_PROV_HANDLE other = 0;
                if (w.table->OpenProvider(&other, u"Brelton Key Storage Provider", 0) != 0) continue;
                (void)w.table->FreeProvider(other);
                ++cycles;
            }
        });
    }
    measure(state, churn_kind(churn), kChurnCallers, per_caller,
            [&] { return sign_from_threads(w, Alg::EcdsaP256, kChurnCallers, per_caller); });
    stop = true;
    if (churner.joinable()) churner.join();
    state.counters["churn_cycles"] = static_cast<double>(cycles.load());
}

// The floor row: a signature's two exchanges (the key probe's and the sign's sizes) without
// any of this project's code (see floor_exchange.hpp), against the floor servers forked at
// the start: one connection at 1 caller, otherwise two, one to each server, callers taking
// turns between them.
exchange_floor::Keys g_floor_keys;
std::vector<std::unique_ptr<velmora::bench::SimProcess>> g_floor_servers;
const std::string kFloorKind = "floor";
// A server serves one connection at a time: one for each connection of the largest cluster
// the rows run against.
constexpr std::size_t kFloorServers = 8;

// The connections of a floor round: one at 1 caller, otherwise one to each of two servers;
// `count` when given.
std::vector<std::unique_ptr<exchange_floor::Connection>> floor_connections(int callers, int count = 0) {
    if (count == 0) count = callers == 1 ? 1 : 2;
    std::vector<std::unique_ptr<exchange_floor::Connection>> connections;
    for (int i = 0; i < count; ++i) {
        auto c = exchange_floor::Connection::open(g_floor_servers.at(static_cast<std::size_t>(i))->port(), g_floor_keys,
                                                  (callers + count - 1) / count);
        if (!c) throw std::runtime_error("the floor server does not answer");
        connections.push_back(std::move(c));
    }
    return connections;
}

Round floor_round(const std::vector<std::unique_ptr<exchange_floor::Connection>>& connections, int callers,
                  int per_caller) {
    const auto count = connections.size();
    return from_threads(callers, per_caller, [&](int caller) {
        const auto at = static_cast<std::size_t>(caller);
        return [c = connections[at % count].get(), slot = static_cast<int>(at / count)] {
            return c->exchange(slot, exchange_floor::kProbe) && c->exchange(slot, exchange_floor::kSign);
        };
    });
}

void BM_Floor(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(Alg::EcdsaP256) / callers;
    const auto connections = floor_connections(callers);
    measure(state, kFloorKind, callers, per_caller, [&] { return floor_round(connections, callers, per_caller); });
}

const std::string kPacedFloorKind = "paced floor";

// A floor round at the pace of a main job round that made `done` signatures in `spent`: the
// floor servers answer each connection no faster than the main job's HSMs answered.
Round paced_floor_round(int callers, int per_caller, std::int64_t done, std::chrono::steady_clock::duration spent) {
    const auto connections = floor_connections(callers);
    // Two exchanges per signature, shared among the connections.
    const double interval_ns = 1e9 * std::chrono::duration<double>(spent).count() *
                               static_cast<double>(connections.size()) / (2 * static_cast<double>(done));
    auto& interval = exchange_floor::shared_answer_interval();
    interval.store(static_cast<std::uint64_t>(interval_ns), std::memory_order_relaxed);
    const std::string* row = std::exchange(t_row_kind, nullptr);  // not the main job's workers
    const Round paced = floor_round(connections, callers, per_caller);
    t_row_kind = row;
    interval.store(0, std::memory_order_relaxed);
    return paced;
}

// The main job's signing: ECDSA P-256 through the table on two HSMs, default options. Each
// round is followed by a floor round at its pace (the paced floor row), so that the floor's
// client waits as long for each answer as the main job's did.
void BM_MainJob(benchmark::State& state) {
    World& w = World::get(kMainJob);
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(Alg::EcdsaP256) / callers;
    measure(state, kMainJobKind, callers, per_caller, [&] {
        const Round job = sign_from_threads(w, Alg::EcdsaP256, callers, per_caller);
        if (job.ok > 0 && job.spent.count() > 0) {
            // Outside the row's own time: its rate counter is the main job's.
            state.PauseTiming();
            const Round paced = paced_floor_round(callers, per_caller, job.ok, job.spent);
            g_totals.add(kPacedFloorKind, callers, paced.ok, paced.spent, paced.used, paced.allocations);
            state.ResumeTiming();
        }
        return job;
    });
}

// ---- many callers, and the cluster's size --------------------------------------------------

// Each signature's latency, and how many signatures each caller made, over the rounds of a
// many-callers row.
struct Spread {
    std::vector<double> latencies_us;
    double fewest_share = 0;  // the fewest one caller made, over the mean, at its lowest in a round
    double most_share = 0;    // the most one caller made, over the mean, at its highest in a round
    bool any = false;
};
std::map<int, Spread> g_spreads;

const std::string kManyCallersKind = "many callers ecdsa-p256";
constexpr auto kManyCallersWindow = 1s;

// `callers` threads signing with what `make_signer(caller)` gives each (as from_threads) until
// the window ends, each signature timed.
template <class MakeSigner>
Round for_window(int callers, Spread& spread, MakeSigner make_signer) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(callers));
    std::vector<std::int64_t> made(static_cast<std::size_t>(callers), 0);
    std::atomic<std::int64_t> ok{0};
    std::latch ready(callers);
    std::latch go(1);
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point deadline;
    ProcessUsage before;
    std::map<int, double> workers_before;
    std::uint64_t blocks = 0;
    {
        std::vector<std::jthread> threads;
        threads.reserve(static_cast<std::size_t>(callers));
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                auto& mine = latencies[static_cast<std::size_t>(c)];
                mine.reserve(1024);
                auto sign = make_signer(c);
                ready.count_down();
                go.wait();
                std::int64_t signed_ok = 0;
                for (auto at = std::chrono::steady_clock::now(); at < deadline;) {
                    const bool signed_one = sign();
                    const auto end = std::chrono::steady_clock::now();
                    if (signed_one) {
                        ++signed_ok;
                        mine.push_back(std::chrono::duration<double, std::micro>(end - at).count());
                    }
                    at = end;
                }
                made[static_cast<std::size_t>(c)] = signed_ok;
                ok += signed_ok;
            });
        }
        ready.wait();
        workers_before = worker_cpu_ns();
        blocks = AllocationCount::total();
        before = ProcessUsage::now();
        start = std::chrono::steady_clock::now();
        deadline = start + kManyCallersWindow;
        go.count_down();
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    const auto used = ProcessUsage::now() - before;
    const auto taken = AllocationCount::total() - blocks;
    if (t_row_kind != nullptr) g_worker_shares.add(*t_row_kind, t_row_callers, workers_before, worker_cpu_ns());
    const double mean = static_cast<double>(ok.load()) / callers;
    if (mean > 0) {
        const auto [fewest, most] = std::minmax_element(made.begin(), made.end());
        const double low = static_cast<double>(*fewest) / mean;
        const double high = static_cast<double>(*most) / mean;
        spread.fewest_share = spread.any ? std::min(spread.fewest_share, low) : low;
        spread.most_share = spread.any ? std::max(spread.most_share, high) : high;
        spread.any = true;
    }
    for (const auto& mine : latencies) spread.latencies_us.insert(spread.latencies_us.end(), mine.begin(), mine.end());
    return {ok.load(), spent, used, taken};
}

// `callers` threads signing through the table until the window ends.
Round sign_for_window(World& w, int callers, Spread& spread) {
    const KeyUnderTest& key = w.keys[Alg::EcdsaP256];
    return for_window(callers, spread, [&](int) {
        return [&w, &key, padding = platform::BCRYPT_PKCS1_PADDING_INFO{u"SHA256"}, hash = w.digest,
                signature = Bytes(256)]() mutable {
            platform::DWORD written = 0;
            return w.table->SignHash(w.provider, key.handle, &padding, hash.data(), static_cast<platform::DWORD>(hash.size()),
                                     signature.data(), static_cast<platform::DWORD>(signature.size()), &written, 0) == 0;
        };
    });
}

// The main job's signing from many callers on two HSMs, for a window each round.
void BM_ManyCallers(benchmark::State& state) {
    World& w = World::get(kMainJob);
    const int callers = static_cast<int>(state.range(0));
    Spread& spread = g_spreads[callers];
    measure(state, kManyCallersKind, callers, 0, [&] { return sign_for_window(w, callers, spread); });
    state.counters.erase("failed");
}

const std::string kManyFloorKind = "many callers floor";
std::map<int, Spread> g_floor_spreads;

// The floor from as many callers over two connections, for a window each round: what the
// machine costs for as many threads sleeping and waking on two sockets' I/O threads.
void BM_FloorManyCallers(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    Spread& spread = g_floor_spreads[callers];
    const auto connections = floor_connections(callers);
    measure(state, kManyFloorKind, callers, 0, [&] {
        const std::string* row = std::exchange(t_row_kind, nullptr);  // not the main job's workers
        const Round round = for_window(callers, spread, [&](int caller) {
            const auto at = static_cast<std::size_t>(caller);
            return [c = connections[at % connections.size()].get(), slot = static_cast<int>(at / connections.size())] {
                return c->exchange(slot, exchange_floor::kProbe) && c->exchange(slot, exchange_floor::kSign);
            };
        });
        t_row_kind = row;
        return round;
    });
    state.counters.erase("failed");
}

// The latency at `q` (0 to 1) of what `sorted` holds, in milliseconds.
double quantile_ms(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
    return sorted[at] / 1e3;
}

std::string nodes_kind(int nodes) { return "nodes " + std::to_string(nodes) + " ecdsa-p256"; }
std::string floor_kind(int connections) { return "floor " + std::to_string(connections) + " connections"; }

// ECDSA P-256 through the table on `nodes` HSMs, the session key and the availability check
// as in the two-node run, so that only the cluster's size differs.
void BM_Nodes(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0));
    const int callers = static_cast<int>(state.range(1));
    World& w = World::get(Setup{.nodes = static_cast<std::size_t>(nodes)});
    const int per_caller = requests_of(Alg::EcdsaP256) / callers;
    measure(state, nodes_kind(nodes), callers, per_caller,
            [&] { return sign_from_threads(w, Alg::EcdsaP256, callers, per_caller); });
}

// The floor over as many connections as the cluster-size row has HSMs, the callers taking
// turns between them.
void BM_FloorConnections(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int callers = static_cast<int>(state.range(1));
    const int per_caller = requests_of(Alg::EcdsaP256) / callers;
    const auto connections = floor_connections(callers, count);
    measure(state, floor_kind(count), callers, per_caller, [&] { return floor_round(connections, callers, per_caller); });
}

void print_many_callers(const std::string& kind, const char* label, std::map<int, Spread>& spreads) {
    for (auto& [callers, spread] : spreads) {
        const auto rate = g_totals.per_second(kind, callers);
        const auto per = g_totals.per_signature(kind, callers);
        if (!rate || !per || spread.latencies_us.empty()) continue;
        std::sort(spread.latencies_us.begin(), spread.latencies_us.end());
        const double p50 = quantile_ms(spread.latencies_us, 0.5);
        const double p99 = quantile_ms(spread.latencies_us, 0.99);
        const double slowest = spread.latencies_us.back() / 1e3;
        std::printf("%s, callers %4d: %.0f sig/s, latency p50 %.1f ms p99 %.1f ms "
                    "(%.1f x p50) max %.1f ms (%.1f x p50); signatures per caller min %.2f max %.2f x mean; per sig "
                    "%.1f us (sys %.1f) %.2f cs\n",
                    label, callers, *rate, p50, p99, p50 > 0 ? p99 / p50 : 0.0, slowest, p50 > 0 ? slowest / p50 : 0.0,
                    spread.fewest_share, spread.most_share, per->cpu_us, per->system_us, per->switches);
        if (const auto shares = g_worker_shares.of(kind, callers))
            std::printf("  workers %.1f us per sig, the busiest worker %.0f%% of it in a round at most (%.0f%% on "
                        "average)\n",
                        shares->total_ns / 1e3 / static_cast<double>(g_totals.done(kind, callers)),
                        shares->largest_share * 100, shares->mean_share * 100);
    }
}

void print_cluster_sizes() {
    for (int callers : {8, 64}) {
        const auto two = g_totals.per_signature(nodes_kind(2), callers);
        for (int nodes : {1, 2, 4, 8}) {
            const auto row = g_totals.per_signature(nodes_kind(nodes), callers);
            const auto rate = g_totals.per_second(nodes_kind(nodes), callers);
            if (!row || !rate) continue;
            std::string beside;
            if (const auto floor = g_totals.per_signature(floor_kind(nodes), callers); floor && floor->cpu_us > 0) {
                char text[128];
                std::snprintf(text, sizeof text, "; floor over %d connection(s) %.1f us %.2f cs, %.2f x floor", nodes,
                              floor->cpu_us, floor->switches, row->cpu_us / floor->cpu_us);
                beside = text;
            }
            if (two && two->cpu_us > 0 && two->switches > 0) {
                char text[96];
                std::snprintf(text, sizeof text, "; %.2f x two nodes' CPU, %.2f x their cs", row->cpu_us / two->cpu_us,
                              row->switches / two->switches);
                beside += text;
            }
            std::printf("cluster size ecdsa-p256 %d node(s), callers %2d: %.0f sig/s, per sig %.1f us (sys %.1f) %.2f "
                        "cs%s\n",
                        nodes, callers, *rate, row->cpu_us, row->system_us, row->switches, beside.c_str());
            if (const auto shares = g_worker_shares.of(nodes_kind(nodes), callers))
                std::printf("  workers %.1f us per sig, the busiest worker %.0f%% of it in a round at most\n",
                            shares->total_ns / 1e3 / static_cast<double>(g_totals.done(nodes_kind(nodes), callers)),
                            shares->largest_share * 100);
        }
    }
}

void register_all() {
    for (const Alg alg : {Alg::EcdsaP256, Alg::Rsa2048}) {
        const std::string suffix = alg == Alg::EcdsaP256 ? "EcdsaP256" : "Rsa2048";
        benchmark::RegisterBenchmark(("BM_Direct/" + suffix).c_str(), BM_Direct, alg)
            ->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_DirectPair/" + suffix).c_str(), BM_DirectPair, alg)
            ->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Session/" + suffix).c_str(), BM_Session, alg)
            ->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Table/" + suffix).c_str(), BM_Table, alg)
            ->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_PairThreads/" + suffix).c_str(), BM_PairThreads, alg)
            ->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_Floor/EcdsaP256", BM_Floor)
        ->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_MainJob/EcdsaP256/nodes:2", BM_MainJob)
        ->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Scaling/EcdsaP256/callers:16", BM_Scaling)
        ->ArgName("nodes")->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    // Before the churn run: both use the same world.
    benchmark::RegisterBenchmark("BM_TwoNodes/EcdsaP256/session_key", BM_TwoNodes)
        ->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ProviderChurn/EcdsaP256/callers:8", BM_ProviderChurn)
        ->ArgName("churn")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ManyCallers/EcdsaP256/nodes:2", BM_ManyCallers)
        ->ArgName("callers")->Arg(256)->Arg(1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FloorManyCallers/EcdsaP256", BM_FloorManyCallers)
        ->ArgName("callers")->Arg(256)->Arg(1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Nodes/EcdsaP256", BM_Nodes)
        ->ArgNames({"nodes", "callers"})->ArgsProduct({{1, 2, 4, 8}, {8, 64}})->Iterations(1)->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FloorConnections/EcdsaP256", BM_FloorConnections)
        ->ArgNames({"connections", "callers"})->ArgsProduct({{1, 2, 4, 8}, {8, 64}})->Iterations(1)->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// " direct 123.4 us (sys 45.6) 2.10 cs, ..." for the paths that ran.
std::string usage_text(const std::vector<std::pair<const char*, std::string>>& kinds, int callers) {
    std::string text;
    for (const auto& [label, kind] : kinds) {
        const auto per = g_totals.per_signature(kind, callers);
        if (!per) continue;
        char part[112];
        std::snprintf(part, sizeof part, "%s %s %.1f us (sys %.1f) %.2f cs", text.empty() ? "" : ",", label, per->cpu_us,
                      per->system_us, per->switches);
        text += part;
    }
    return text;
}

// The floor row by caller count, and the ECDSA table, main job and threads' pair rows as
// multiples of its CPU time per signature, each with its own figures.
void print_against_floor() {
    const auto figures = [](const Totals::PerSignature& p) {
        char text[112];
        std::snprintf(text, sizeof text, "%.1f us (sys %.1f) %.2f cs %.1f heap blocks", p.cpu_us, p.system_us, p.switches,
                      p.allocations);
        return std::string(text);
    };
    bool first = true;
    for (int callers : {1, 8, 64}) {
        const auto floor = g_totals.per_signature(kFloorKind, callers);
        const auto rate = g_totals.per_second(kFloorKind, callers);
        if (!floor || !rate || floor->cpu_us <= 0) continue;
        if (first) {
            std::printf("floor: two TLS 1.3 exchanges per signature to a trivial server, AES-256-GCM payloads, one I/O "
                        "thread per connection (one at 1 caller, two at 8 and 64); the rows as multiples of its CPU "
                        "per signature:\n");
            first = false;
        }
        std::printf("floor callers %2d: %.0f sig/s, per sig %s\n", callers, *rate, figures(*floor).c_str());
        for (const auto& [label, kind] : {std::pair{"table ecdsa-p256", kind_name("table", Alg::EcdsaP256)},
                                          std::pair{"main job ecdsa-p256", kMainJobKind},
                                          std::pair{"pair threads ecdsa", kind_name("pair threads", Alg::EcdsaP256)}}) {
            const auto row = g_totals.per_signature(kind, callers);
            if (!row) continue;
            std::printf("  %-19s callers %2d: %.2f x floor, per sig %s\n", label, callers, row->cpu_us / floor->cpu_us,
                        figures(*row).c_str());
            if (const auto shares = g_worker_shares.of(kind, callers))
                std::printf("  %-19s callers %2d: workers %.1f us per sig, the busiest worker %.0f%% of it in a round "
                            "at most (%.0f%% on average)\n",
                            label, callers, shares->total_ns / 1e3 / static_cast<double>(g_totals.done(kind, callers)),
                            shares->largest_share * 100, shares->mean_share * 100);
        }
    }
    first = true;
    for (int callers : {1, 8, 64}) {
        const auto floor = g_totals.per_signature(kPacedFloorKind, callers);
        const auto rate = g_totals.per_second(kPacedFloorKind, callers);
        const auto row = g_totals.per_signature(kMainJobKind, callers);
        if (!floor || !rate || !row || floor->cpu_us <= 0) continue;
        if (first) {
            std::printf("paced floor: the floor with its servers answering each connection no faster than the main "
                        "job's HSMs did at the same caller count; the main job as a multiple of its CPU per "
                        "signature:\n");
            first = false;
        }
        std::printf("paced floor callers %2d: %.0f sig/s, per sig %s\n", callers, *rate, figures(*floor).c_str());
        std::printf("  %-19s callers %2d: %.2f x paced floor, per sig %s\n", "main job ecdsa-p256", callers,
                    row->cpu_us / floor->cpu_us, figures(*row).c_str());
    }
}

void print_summary() {
    std::printf("\nPer signature: this process's CPU time (user + system, the system part in brackets) and context "
                "switches; the simulated HSMs run in the cluster program.\n");
    for (const Alg alg : {Alg::EcdsaP256, Alg::Rsa2048}) {
        const char* name = alg == Alg::EcdsaP256 ? "ecdsa-p256" : "rsa-2048  ";
        for (int callers : {1, 8, 64}) {
            const auto direct = g_totals.per_second(kind_name("direct", alg), callers);
            const auto pair = g_totals.per_second(kind_name("pair", alg), callers);
            const auto pair_threads = g_totals.per_second(kind_name("pair threads", alg), callers);
            const auto through = g_totals.per_second(kind_name("session", alg), callers);
            const auto table = g_totals.per_second(kind_name("table", alg), callers);
            std::string rates;
            for (const auto& [label, rate] : {std::pair{"direct", direct}, std::pair{"pair", pair},
                                               std::pair{"pair threads", pair_threads},
                                               std::pair{"session", through}, std::pair{"table", table}}) {
                if (!rate) continue;
                char part[64];
                std::snprintf(part, sizeof part, "%s %s %.0f", rates.empty() ? "" : ",", label, *rate);
                rates += part;
            }
            if (rates.empty()) continue;
            std::string ratios;
            for (const auto& [label, rate] : {std::pair{"direct", direct}, std::pair{"pair", pair},
                                               std::pair{"pair threads", pair_threads},
                                               std::pair{"session", through}}) {
                if (!rate || !table) continue;
                char part[64];
                std::snprintf(part, sizeof part, ", table/%s %.2f", label, *table / *rate);
                ratios += part;
            }
            std::printf("%s callers %2d: sig/s%s%s\n", name, callers, rates.c_str(), ratios.c_str());
            std::printf("%s callers %2d: per sig%s\n", name, callers,
                        usage_text({{"direct", kind_name("direct", alg)},
                                    {"pair", kind_name("pair", alg)},
                                    {"pair threads", kind_name("pair threads", alg)},
                                    {"session", kind_name("session", alg)},
                                    {"table", kind_name("table", alg)}},
                                   callers)
                            .c_str());
        }
    }
    for (int callers : {1, 8, 64}) {
        const auto rate = g_totals.per_second(kMainJobKind, callers);
        if (!rate) continue;
        std::printf("main job ecdsa-p256 two nodes, default options, callers %2d: %.0f sig/s, per sig%s\n", callers,
                    *rate, usage_text({{"table", kMainJobKind}}, callers).c_str());
    }
    for (int callers : {1, 8, 64}) {
        const auto rate = g_totals.per_second(kTwoNodesKind, callers);
        if (!rate) continue;
        std::printf("two nodes ecdsa-p256, session key, availability check off, callers %2d: %.0f sig/s, per sig%s\n",
                    callers, *rate, usage_text({{"table", kTwoNodesKind}}, callers).c_str());
    }
    const auto one = g_totals.per_second(scaling_kind(1), kScalingCallers);
    const auto two = g_totals.per_second(scaling_kind(2), kScalingCallers);
    if (one && two) {
        std::printf("scaling ecdsa-p256 callers %d, service time %lld us per node: one node %.0f sig/s, two nodes "
                    "%.0f sig/s, ratio two/one %.2f; per sig%s\n",
                    kScalingCallers, static_cast<long long>(g_service_time.count()), *one, *two, *two / *one,
                    usage_text({{"one", scaling_kind(1)}, {"two", scaling_kind(2)}}, kScalingCallers).c_str());
    }
    print_against_floor();
    print_many_callers(kManyCallersKind, "many callers ecdsa-p256 two nodes", g_spreads);
    print_many_callers(kManyFloorKind, "many callers floor two connections", g_floor_spreads);
    // What growing from 256 to 1,024 callers costs the main job, beside what it costs the floor.
    const auto job_few = g_totals.per_signature(kManyCallersKind, 256);
    const auto job_many = g_totals.per_signature(kManyCallersKind, 1024);
    const auto floor_few = g_totals.per_signature(kManyFloorKind, 256);
    const auto floor_many = g_totals.per_signature(kManyFloorKind, 1024);
    const auto job_rate_few = g_totals.per_second(kManyCallersKind, 256);
    const auto job_rate_many = g_totals.per_second(kManyCallersKind, 1024);
    const auto floor_rate_few = g_totals.per_second(kManyFloorKind, 256);
    const auto floor_rate_many = g_totals.per_second(kManyFloorKind, 1024);
    if (job_few && job_many && floor_few && floor_many && job_rate_few && job_rate_many && floor_rate_few &&
        floor_rate_many && job_few->cpu_us > 0 && floor_few->cpu_us > 0 && *job_rate_few > 0 && *floor_rate_few > 0) {
        std::printf("many callers 1024 over 256: main job %.2f x CPU per sig, %.2f x rate; floor %.2f x CPU per sig, "
                    "%.2f x rate\n",
                    job_many->cpu_us / job_few->cpu_us, *job_rate_many / *job_rate_few,
                    floor_many->cpu_us / floor_few->cpu_us, *floor_rate_many / *floor_rate_few);
    }
    print_cluster_sizes();
    const auto alone = g_totals.per_second(churn_kind(false), kChurnCallers);
    const auto churned = g_totals.per_second(churn_kind(true), kChurnCallers);
    if (alone && churned) {
        std::printf("provider churn ecdsa-p256 callers %d, two nodes: alone %.0f sig/s, while another name opens and "
                    "frees %.0f sig/s, ratio %.2f\n",
                    kChurnCallers, *alone, *churned, *churned / *alone);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--unchecked") {
            g_unchecked = true;
        } else if (arg.starts_with("--service-us=")) {
            g_service_time = std::chrono::microseconds(std::stol(std::string(arg.substr(13))));
        } else if (arg.starts_with("--sim-cpus=")) {
            g_sim_cpus = parse_cpu_list(arg.substr(11));
            if (!g_sim_cpus) {
                std::fprintf(stderr, "--sim-cpus: a CPU list such as 8-14 or 8,10-12\n");
                return 2;
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    // The floor servers are forked before any thread starts.
    try {
        g_floor_keys = exchange_floor::Keys::make();
        // Mapped before the fork, so that the servers read what the rows write.
        auto* const pace = &exchange_floor::shared_answer_interval();
        for (std::size_t i = 0; i < kFloorServers; ++i) {
            g_floor_servers.push_back(std::make_unique<velmora::bench::SimProcess>(
                g_sim_cpus, [pace] { return exchange_floor::serve(g_floor_keys, pace); }));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_ksp_bench: %s\n", e.what());
        return 1;
    }
    velmora::bench::InterleavedArgs args(static_cast<int>(rest.size()), rest.data());
    benchmark::Initialize(args.argc(), args.argv());
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
    register_all();
    int status = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_ksp_bench: %s\n", e.what());
        status = 1;
    }
    benchmark::Shutdown();
    World::slot().reset();  // frees the provider while the process is whole
    programs().clear();
    // Last forked first: a later server holds the pipes that keep an earlier one up.
    while (!g_floor_servers.empty()) g_floor_servers.pop_back();
    fs::remove_all(bench_dir());
    print_summary();
    return status;
}
