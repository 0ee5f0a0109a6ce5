// Hash signing through the key storage function table (argument checks, handle tables,
// the blocking entry, the session's sign stream) from 1, 8 and 64 caller threads, against
// the same sign command sent directly on one connection's end-to-end channel by as many
// concurrent callers, against the two commands a signature costs (the key probe, then the
// sign) sent directly the same way, and against the session's sign stream alone, on a
// one-node simulated cluster, for ECDSA P-256 and RSA-2048 in the same run. After the run,
// the ratios of the throughputs (table / direct, table / pair, table / session) and the
// process CPU time per signature of each path (the simulated HSM runs in this process too,
// so each path's figure includes the HSM's share of its commands).
// The scaling run: ECDSA P-256 hash signing through the table at 16 callers against one
// simulated node and against two, each node signing one signature at a time with a fixed
// service time (1 ms unless --service-us says otherwise); after the run, the ratio of the two.
// The churn run: ECDSA P-256 hash signing through the table at 8 callers on two nodes, alone
// and while another thread opens and frees a provider under the other name; after the run,
// the ratio of the two.
//
//   velmora_ksp_bench --benchmark_counters_tabular=true
//   velmora_ksp_bench --unchecked   (keys not checked on the HSM at each operation's set-up)
//   velmora_ksp_bench --benchmark_filter=Scaling --service-us=1000

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/join.hpp"
#include "caller_runs.hpp"
#include "codec/ecdsa_commands.hpp"
#include "codec/rsa_commands.hpp"
#include "common/runtime.hpp"
#include "connection/throttled_send.hpp"
#include "encoding/digest_info.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/ksp_context.hpp"
#include "ksp/ksp_key.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/keys/key_pair_generation.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/sim_cluster.hpp"
#include "sim/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = velmora::sim;
namespace session = velmora::session;
namespace connection = velmora::connection;
namespace codec = velmora::codec;
namespace ksp = velmora::ksp;
namespace platform = velmora::platform;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUser = "benchuser";
constexpr std::string_view kPassword = "Bench-pa55-never-logged";
const Bytes kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

enum class Alg { EcdsaP256, Rsa2048 };

// --unchecked: the cluster option validate_key_at_init off.
bool g_unchecked = false;
// --service-us=N: each node's signing service time in the scaling run.
std::chrono::microseconds g_service_time{1000};
constexpr int kScalingCallers = 16;
constexpr int kScalingRequests = 2048;

// Signatures per run of one kind: RSA signing costs the simulated HSM far more.
int requests_of(Alg alg) { return alg == Alg::EcdsaP256 ? 1024 : 256; }

boost::asio::awaitable<std::optional<std::expected<session::GeneratedKeyPair, velmora::provider::KeyPairCreationError>>>
generate(session::ProviderKeyPairBuilder builder) {
    co_return co_await session::generate_key_pair(std::move(builder));
}

struct KeyUnderTest {
    platform::NCRYPT_KEY_HANDLE handle = 0;
    std::uint64_t hsm_handle = 0;
    Bytes input;  // what the HSM signs: the digest, or its DigestInfo
    std::optional<session::HsmKey> key;
};

struct World {
    sim::TestPki pki = sim::TestPki::generate();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmora-ksp-bench-" + std::to_string(::getpid()));
    std::unique_ptr<sim::SimCluster> cluster;
    platform::NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = nullptr;
    platform::NCRYPT_PROV_HANDLE provider = 0;
    std::shared_ptr<connection::HsmConnection> member;
    std::shared_ptr<session::ProviderSession> session;
    std::map<Alg, KeyUnderTest> keys;
    Bytes digest = Bytes(32, 0x5A);
    std::size_t nodes = 1;
    bool one_at_a_time = false;

    // `nodes` simulated HSMs; with `serve_one_at_a_time` each signs through one worker with the
    // scaling run's service time.
    explicit World(std::size_t node_count = 1, bool serve_one_at_a_time = false)
        : nodes(node_count), one_at_a_time(serve_one_at_a_time) {
        // Each connection's session its own handle, as on an HSM: a second provider name's
        // logout then leaves the first one's login be.
        cluster = std::make_unique<sim::SimCluster>(
            pki, sim::SimCluster::Options{.nodes = nodes, .configure = [](std::size_t, sim::SimNodeConfig& node) {
                                              node.e2e_session_handle_step = 1;
                                          }});
        for (std::size_t i = 0; i < nodes; ++i) {
            cluster->mgmt(i).add_user(
                sim::SimUser{std::string(kUser), 1, Bytes(kPassword.begin(), kPassword.end()), {}, {}});
            if (one_at_a_time) cluster->asym(i).serve_signs_one_at_a_time(g_service_time);
        }
        // One HSM: the check that a key is held by two would refuse every signature (and
        // the two-node run keeps it off too, to compare like with like).
        nlohmann::json options = {{"disable_key_availability_check", true}};
        if (g_unchecked) options["validate_key_at_init"] = false;
        auto written = cluster->write_config(dir, {}, options.dump());
        auto config = nlohmann::json::parse(written.text);
        config["logging"] = {{"log_type", "term"}, {"log_level", "error"}};
        std::ofstream(written.path, std::ios::binary | std::ios::trunc) << config.dump();
        std::filesystem::create_directories(dir / "profile");
        ::setenv("VELMORA_CONFIG_FILENAME", written.path.c_str(), 1);
        ::setenv("VELMORA_PROFILE_DIR", (dir / "profile").c_str(), 1);
        ::setenv("VELMORA_PIN", (std::string(kUser) + ":" + std::string(kPassword)).c_str(), 1);
        if (GetKeyStorageInterface(nullptr, &table, 0) != 0) throw std::runtime_error("no function table");
        if (table->OpenProvider(&provider, u"Velmora Key Storage Provider", 0) != 0) {
            throw std::runtime_error("the provider does not open");
        }
        auto opened = ksp::KspContext::instance().get_session(provider);
        if (!opened) throw std::runtime_error("no session");
        session = *opened;
        auto brelton = std::dynamic_pointer_cast<session::BreltonSession>(*opened);
        auto cluster_provider = brelton->internal().provider_connection.lock();
        auto members = common_block(cluster_provider->connection_pool()->get_all_connections());
        if (members.size() != nodes) throw std::runtime_error("one connection per node expected");
        member = members.front();
        keys[Alg::EcdsaP256] = make_key(**opened, Alg::EcdsaP256);
        keys[Alg::Rsa2048] = make_key(**opened, Alg::Rsa2048);
    }
    ~World() {
        session.reset();
        member.reset();
        (void)table->FreeProvider(provider);
        cluster.reset();
        std::filesystem::remove_all(dir);
    }

    template <class T>
    static T common_block(boost::asio::awaitable<T> future) {
        auto out = velmora::common::block_on(std::move(future));
        if (!out) throw std::runtime_error("no runtime");
        return std::move(*out);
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
        auto pair = common_block(generate(std::move(builder)));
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

    // Commands every node has received so far.
    [[nodiscard]] std::size_t requests_received() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < nodes; ++i) n += cluster->hsm(i).requests_received();
        return n;
    }

    static std::unique_ptr<World>& slot() {
        static std::unique_ptr<World> world;
        return world;
    }
    // One world at a time: the context reads the configuration when its first provider opens.
    static World& get(std::size_t node_count = 1, bool serve_one_at_a_time = false) {
        auto& world = slot();
        if (world && (world->nodes != node_count || world->one_at_a_time != serve_one_at_a_time)) world.reset();
        if (!world) world = std::make_unique<World>(node_count, serve_one_at_a_time);
        return *world;
    }
};

// Throughput per (kind, callers), added up over every repetition.
class Totals {
public:
    void add(const std::string& kind, int callers, std::int64_t done, std::chrono::steady_clock::duration spent,
             double cpu_seconds) {
        std::lock_guard lock(mutex_);
        auto& t = totals_[{kind, callers}];
        t.done += done;
        t.seconds += std::chrono::duration<double>(spent).count();
        t.cpu_seconds += cpu_seconds;
    }
    [[nodiscard]] std::optional<double> per_second(const std::string& kind, int callers) const {
        std::lock_guard lock(mutex_);
        const auto it = totals_.find({kind, callers});
        if (it == totals_.end() || it->second.seconds <= 0) return std::nullopt;
        return static_cast<double>(it->second.done) / it->second.seconds;
    }
    // Process CPU microseconds per successful request.
    [[nodiscard]] std::optional<double> cpu_us_per_request(const std::string& kind, int callers) const {
        std::lock_guard lock(mutex_);
        const auto it = totals_.find({kind, callers});
        if (it == totals_.end() || it->second.done <= 0) return std::nullopt;
        return it->second.cpu_seconds * 1e6 / static_cast<double>(it->second.done);
    }

private:
    struct Total {
        std::int64_t done = 0;
        double seconds = 0;
        double cpu_seconds = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, Total> totals_;
};

// CPU time of the whole process (every thread: callers, runtime workers, simulated HSM).
double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Totals g_totals;

std::string kind_name(const char* path, Alg alg) {
    return std::string(path) + (alg == Alg::EcdsaP256 ? " ecdsa-p256" : " rsa-2048");
}

boost::asio::awaitable<int> direct_caller(connection::HsmConnection* c, Alg alg, const KeyUnderTest* key,
                                          int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto handle = co_await c->get_session_handle();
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
        auto handle = co_await c->get_session_handle();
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

using Round = std::pair<std::int64_t, std::chrono::steady_clock::duration>;

// One round per iteration (`round()` gives the requests that succeeded and the time they
// took), added to the totals under `kind`, with the failed count and the rate.
template <class RunRound>
void measure(benchmark::State& state, const std::string& kind, int callers, int per_caller, RunRound round) {
    World& w = *World::slot();
    const auto requests_before = w.requests_received();
    std::int64_t done = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_before = process_cpu_seconds();
        const auto [ok, spent] = round();
        const double cpu_spent = process_cpu_seconds() - cpu_before;
        done += ok;
        cpu += cpu_spent;
        g_totals.add(kind, callers, ok, spent, cpu_spent);
    }
    if (done > 0) state.counters["cpu_us_per_sig"] = cpu * 1e6 / static_cast<double>(done);
    state.counters["failed"] = static_cast<double>(state.iterations() * per_caller * callers - done);
    state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    // HSM commands per signature: the round trips the path adds over the sign command itself.
    if (done > 0) {
        state.counters["hsm_cmds_per_sig"] =
            static_cast<double>(w.requests_received() - requests_before) / static_cast<double>(done);
    }
}

// The callers run together on the common runtime; only the run itself is timed.
Round join_callers(std::vector<boost::asio::awaitable<int>> ops) {
    const auto start = std::chrono::steady_clock::now();
    const auto results = World::common_block(velmora::async::join_all(std::move(ops)));
    const auto spent = std::chrono::steady_clock::now() - start;
    std::int64_t run = 0;
    for (int r : results) run += r;
    return {run, spent};
}

void BM_Session(benchmark::State& state, Alg alg) {
    World& w = World::get();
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
    World& w = World::get();
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(alg) / callers;
    measure(state, kind_name("direct", alg), callers, per_caller, [&] {
        std::vector<boost::asio::awaitable<int>> ops;
        for (int c = 0; c < callers; ++c) ops.push_back(direct_caller(w.member.get(), alg, &w.keys[alg], per_caller));
        return join_callers(std::move(ops));
    });
}

void BM_DirectPair(benchmark::State& state, Alg alg) {
    World& w = World::get();
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(alg) / callers;
    measure(state, kind_name("pair", alg), callers, per_caller, [&] {
        std::vector<boost::asio::awaitable<int>> ops;
        for (int c = 0; c < callers; ++c) ops.push_back(pair_caller(w.member.get(), alg, &w.keys[alg], per_caller));
        return join_callers(std::move(ops));
    });
}

// SignHash through the table from `callers` threads, `per_caller` each: the signatures made
// and the time they took.
Round sign_from_threads(World& w, Alg alg, int callers, int per_caller) {
    const KeyUnderTest& key = w.keys[alg];
    std::atomic<std::int64_t> ok{0};
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&] {
                platform::BCRYPT_PKCS1_PADDING_INFO padding{u"SHA256"};
                const platform::DWORD flags = alg == Alg::Rsa2048 ? platform::BCRYPT_PAD_PKCS1 : 0;
                Bytes hash = w.digest;
                Bytes signature(256);
                for (int i = 0; i < per_caller; ++i) {
                    platform::DWORD written = 0;
                    const auto status =
                        w.table->SignHash(w.provider, key.handle, &padding, hash.data(), static_cast<platform::DWORD>(hash.size()),
                                          signature.data(), static_cast<platform::DWORD>(signature.size()), &written, flags);
                    ok += status == 0 ? 1 : 0;
                }
            });
        }
    }
    return {ok.load(), std::chrono::steady_clock::now() - start};
}

void BM_Table(benchmark::State& state, Alg alg) {
    World& w = World::get();
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = requests_of(alg) / callers;
    measure(state, kind_name("table", alg), callers, per_caller, [&] { return sign_from_threads(w, alg, callers, per_caller); });
}

std::string scaling_kind(int nodes) { return "scaling " + std::to_string(nodes) + " node(s)"; }

// ECDSA P-256 through the table at 16 callers against `nodes` nodes that each sign one at a
// time with the service time.
void BM_Scaling(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0));
    World& w = World::get(static_cast<std::size_t>(nodes), true);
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
    World& w = World::get(2, false);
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

void print_churn() {
    const auto alone = g_totals.per_second(churn_kind(false), kChurnCallers);
    const auto churned = g_totals.per_second(churn_kind(true), kChurnCallers);
    if (!alone || !churned) return;
    std::printf("provider churn ecdsa-p256 callers %d, two nodes: alone %.0f sig/s, while another name opens and frees "
                "%.0f sig/s, ratio %.2f\n",
                kChurnCallers, *alone, *churned, *churned / *alone);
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
    }
    benchmark::RegisterBenchmark("BM_Scaling/EcdsaP256/callers:16", BM_Scaling)
        ->ArgName("nodes")->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ProviderChurn/EcdsaP256/callers:8", BM_ProviderChurn)
        ->ArgName("churn")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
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
        } else {
            rest.push_back(argv[i]);
        }
    }
    velmora::bench::InterleavedArgs args(static_cast<int>(rest.size()), rest.data());
    benchmark::Initialize(args.argc(), args.argv());
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    World::slot().reset();  // frees the provider while the process is whole
    for (const Alg alg : {Alg::EcdsaP256, Alg::Rsa2048}) {
        for (int callers : {1, 8, 64}) {
            const auto direct = g_totals.per_second(kind_name("direct", alg), callers);
            const auto pair = g_totals.per_second(kind_name("pair", alg), callers);
            const auto table = g_totals.per_second(kind_name("table", alg), callers);
            const auto through = g_totals.per_second(kind_name("session", alg), callers);
            const char* name = alg == Alg::EcdsaP256 ? "ecdsa-p256" : "rsa-2048  ";
            if (direct && table && through) {
                std::printf("%s callers %2d: direct %.0f sig/s, session %.0f sig/s, table %.0f sig/s, ratio table/direct "
                            "%.2f, table/session %.2f\n",
                            name, callers, *direct, *through, *table, *table / *direct, *table / *through);
            }
            if (pair && table) {
                std::printf("%s callers %2d: two-command direct %.0f sig/s, table %.0f sig/s, ratio table/pair %.2f\n",
                            name, callers, *pair, *table, *table / *pair);
            }
            std::string cpu_line;
            for (const char* path : {"direct", "pair", "session", "table"}) {
                if (const auto cpu = g_totals.cpu_us_per_request(kind_name(path, alg), callers)) {
                    cpu_line += " " + std::string(path) + " " + std::to_string(static_cast<long long>(*cpu + 0.5));
                }
            }
            if (!cpu_line.empty()) std::printf("%s callers %2d: CPU per signature (us):%s\n", name, callers, cpu_line.c_str());
        }
    }
    const auto one = g_totals.per_second(scaling_kind(1), kScalingCallers);
    const auto two = g_totals.per_second(scaling_kind(2), kScalingCallers);
    if (one && two) {
        std::printf("scaling ecdsa-p256 callers %d, service time %lld us per node: one node %.0f sig/s, two nodes "
                    "%.0f sig/s, ratio two/one %.2f\n",
                    kScalingCallers, static_cast<long long>(g_service_time.count()), *one, *two, *two / *one);
    }
    print_churn();
    return 0;
}
