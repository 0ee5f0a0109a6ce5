// Random bytes from a one-node simulated cluster through a session (connection choice,
// request driver, retry decision, parse) against the same command sent directly on the
// connection's end-to-end channel, with 8 and 64 concurrent callers, in the same run.
// After the run, the ratio of the two throughputs (session / direct).
//
// Also one AES-CBC and one AES-CTR encryption update of 1 MiB and of 64 MiB through the
// session, a fixed number of times each; after the run, each mode's time per byte of the
// long update against the short one (near 1 when an update costs time in proportion to
// its length), in wall time and in process CPU time (the simulated HSM runs in this
// process too).
//
//   velmora_session_bench --benchmark_counters_tabular=true
//   velmora_session_bench --benchmark_filter=Cipher --benchmark_repetitions=1

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include "async/join.hpp"
#include "caller_runs.hpp"
#include "codec/random_commands.hpp"
#include "common/config_file.hpp"
#include "connection/request_loop.hpp"
#include "provider/provider_factory.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/lifecycle/session_keys.hpp"
#include "session/mechanisms/cipher/aes_block_ciphers.hpp"
#include "session/mechanisms/cipher/aes_ctr.hpp"
#include "session/records/hsm_key.hpp"
#include "sim/client_runtime.hpp"
#include "sim/object_store.hpp"
#include "sim/sim_cluster.hpp"
#include "sim/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = velmora::sim;
namespace provider = velmora::provider;
namespace session = velmora::session;
namespace connection = velmora::connection;
namespace codec = velmora::codec;

// Both callers ask for this length and both check the answer against it, so the two throughputs
// compare equal work.
constexpr std::uint16_t kRandomBytes = 32;

// Everything the benchmarks share: the simulated cluster, the runtime that drives the coroutines,
// and one session and one connection to the same node. `rt` is declared before the provider,
// session and connection pointers, so it is destroyed after them.
struct World {
    sim::TestPki pki = sim::TestPki::generate();
    // The process id keeps two benchmark processes running at once from writing to, or deleting,
    // each other's configuration.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmora-session-bench-" + std::to_string(::getpid()));
    std::unique_ptr<sim::SimCluster> cluster;
    sim::ClientRuntime rt{2};
    std::shared_ptr<provider::Ark1Connection> provider;
    std::shared_ptr<session::BreltonSession> session;
    std::shared_ptr<connection::HsmConnection> member;

    // Each step needs the one before it: the cluster writes its configuration, the configuration
    // yields the provider, and the provider yields the session and the connection. A failure
    // throws. As the object is a function-local static, a throw leaves it unbuilt and the next
    // call of get() starts over.
    World() {
        cluster = std::make_unique<sim::SimCluster>(pki, sim::SimCluster::Options{.nodes = 1});
        const auto written = cluster->write_config(dir);
        auto sdk = velmora::common::SdkConfig::create(written.text);
        if (!sdk) throw std::runtime_error(sdk.error().display());
        auto built = rt.run(provider::instantiate_cluster_providers(
                                sdk->config().clusters,
                                velmora::core::build_client_info(velmora::core::ClientKind::Ksp, std::string("bench")),
                                std::nullopt),
                            120s);
        // Two things can go wrong here: the list may not hold exactly one entry, or its one entry
        // may hold no provider.
        if (built.size() != 1 || !built.front()) throw std::runtime_error("no provider");
        provider = *built.front();
        session = rt.run(session::create_session(provider, true));
        auto members = rt.run(provider->connection_pool()->get_all_connections());
        // With exactly one connection in the pool, the direct callers use the connection that the
        // provider behind the session has, so the ratio doesn't mix in a difference between
        // connections.
        if (members.size() != 1) throw std::runtime_error("one connection expected");
        member = members.front();
    }
    // The client side lets go of its session, connection and provider before the cluster they talk
    // to goes away, and the directory is removed last, once the cluster is gone. The static key in
    // cipher_key is completed after this object and is therefore destroyed before it.
    ~World() {
        session.reset();
        member.reset();
        provider.reset();
        cluster.reset();
        std::filesystem::remove_all(dir);
    }
    // Built by the first benchmark that runs and kept until the process exits, so setup is paid
    // once, and not at all when the filter selects nothing.
    static World& get() {
        static World world;
        return world;
    }
};

// Results of the random-bytes runs, stored under a label and a caller count. main looks them up by
// the same "direct" and "session" strings, so a label changed in one place must be changed in the
// other.
velmora::bench::CallerRuns g_runs;

// One caller, sending its requests one after another. A failed step skips to the next request
// instead of ending the caller, so the result is the number of good answers, from 0 to `requests`.
// The raw pointer stays valid because World holds the connection.
boost::asio::awaitable<int> direct_caller(connection::HsmConnection* c, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto handle = c->get_session_handle();
        if (!handle) continue;
        auto request = codec::create_generate_random_request(*handle, kRandomBytes);
        if (!request) continue;
        auto answer = co_await connection::send_request(*c, std::move(*request));
        if (!answer) continue;
        // The answer is parsed here too, so the direct path pays for decoding as the session path
        // does.
        auto bytes = codec::process_generate_random_response(std::move(*answer), kRandomBytes);
        ok += bytes.has_value() ? 1 : 0;
    }
    co_return ok;
}

// The counterpart of direct_caller through the session. The condition covers both tests: an error
// adds 0, and so does an answer of, say, 16 bytes instead of 32.
boost::asio::awaitable<int> session_caller(session::BreltonSession* s, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto bytes = co_await s->generate_random(kRandomBytes);
        ok += bytes.has_value() && bytes->size() == kRandomBytes ? 1 : 0;
    }
    co_return ok;
}


void BM_Direct(benchmark::State& state) {
    // Set before World::get(), so that messages below warning level are silenced during setup as
    // well as during the measured requests.
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    g_runs.run(state, w.rt, "direct", [&](int n) { return direct_caller(w.member.get(), n); });
}

void BM_Session(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    g_runs.run(state, w.rt, "session", [&](int n) { return session_caller(w.session.get(), n); });
}

// The values travel as the benchmark's integer argument and as the first half of the key in
// `g_cipher`: Cbc is 0, Ctr is 1.
enum class CipherMode : std::int64_t { Cbc, Ctr };
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Wall and CPU seconds and bytes of each mode and update length, over all repetitions.
struct CipherTotal {
    double seconds = 0;
    double cpu_seconds = 0;
    double bytes = 0;
};
// Keyed by mode and length in MiB, so {1, 64} is the long CTR update. Benchmarks add under the
// mutex; main reads without it, after the runs have ended.
struct CipherTotals {
    std::mutex mutex;
    std::map<std::pair<std::int64_t, std::int64_t>, CipherTotal> spent;
} g_cipher;

// Counts the CPU time of all threads of the process, so it can grow faster than wall time. 2 s and
// 500000000 ns give 2.5.
double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// An AES-256 session key on the one HSM.
const session::HsmKey& cipher_key(World& w) {
    // Runs on the first call only; later calls return the same key. The secret is 32 bytes, which
    // is 256 bits, and goes straight into the store of node 0, then is wrapped as a key on that
    // node's connection and tracked by the session before any stream uses it.
    static const session::HsmKey key = [&w] {
        auto handle = w.cluster->store(0).import_secret(sim::kKeyTypeAes, std::vector<std::uint8_t>(32, 0x5A), {});
        if (!handle) throw std::runtime_error("no AES key");
        auto made = session::create_ephemeral_key(*handle, w.member, std::nullopt);
        w.rt.run(session::track_session_key(w.session->internal(), *made.ephemeral()));
        return made;
    }();
    return key;
}

// One stream: one update of all of `data`, then the end. The output length, or nothing
// when a step failed.
boost::asio::awaitable<std::optional<std::size_t>> cbc_stream(std::shared_ptr<session::BreltonSession> s,
                                                              session::HsmKey key, std::vector<std::uint8_t> data) {
    // The benchmark expects as many bytes out as in. Both lengths, 1 MiB and 64 MiB, are whole
    // multiples of the 16-byte AES block, so CBC has no partial block left over.
    auto context = co_await session::aes_cbc_encrypt(s, key, session::AesCbcIv{}, false);
    if (!context) co_return std::nullopt;
    auto updated = co_await (*context)->update(std::move(data));
    if (!updated) co_return std::nullopt;
    auto ended = co_await (*context)->finalize();
    if (!ended) co_return std::nullopt;
    // An update may succeed without returning bytes, which counts as 0; whatever finalize() still
    // delivers is added.
    co_return (*updated ? (*updated)->size() : 0) + ended->size();
}

// The session, key and data are taken by value so that they live in the coroutine's frame across
// its suspensions.
boost::asio::awaitable<std::optional<std::size_t>> ctr_stream(std::shared_ptr<session::BreltonSession> s,
                                                              session::HsmKey key, std::vector<std::uint8_t> data) {
    auto streams = co_await session::aes_ctr_encrypt(s, key, 32, session::AesCtrCounterBytes{});
    if (!streams) co_return std::nullopt;
    std::size_t out = 0;
    {
        // Moved into this block so that the sender is destroyed at the closing brace. That ends
        // the input, and the loop below relies on it to come to an end.
        auto sender = std::move(streams->data_sender);
        if (!sender.send(std::move(data))) co_return std::nullopt;
        auto answer = co_await streams->result_receiver.recv();
        // Two failures: the channel closed without an answer, or the answer is an error. A good
        // answer may still carry no bytes.
        if (!answer || !*answer) co_return std::nullopt;
        if (answer->value()) out += answer->value()->size();
    }
    // Takes what remains after the input has ended, until recv() yields nothing. An error on the
    // way fails the whole stream.
    while (auto answer = co_await streams->result_receiver.recv()) {
        if (!*answer) co_return std::nullopt;
        if (answer->value()) out += answer->value()->size();
    }
    co_return out;
}

// Arguments: the mode and the update's length in MiB. The input is copied for each
// stream outside the timing, as a caller hands over its own buffer.
void BM_CipherUpdate(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    const auto mode = static_cast<CipherMode>(state.range(0));
    const std::size_t length = static_cast<std::size_t>(state.range(1)) * kMiB;
    // Fetched before the loop, so importing the key on first use stays out of the timings.
    const session::HsmKey& key = cipher_key(w);
    const std::vector<std::uint8_t> input(length, 0xA5);
    std::chrono::steady_clock::duration spent{};
    double cpu = 0;
    std::size_t failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint8_t> data = input;
        state.ResumeTiming();
        // CPU time is read just outside the wall clock's interval, so reading it adds nothing to
        // `spent`.
        const double cpu_before = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const auto out = mode == CipherMode::Cbc ? w.rt.run(cbc_stream(w.session, key, std::move(data)), 600s)
                                                 : w.rt.run(ctr_stream(w.session, key, std::move(data)), 600s);
        spent += std::chrono::steady_clock::now() - start;
        cpu += process_cpu_seconds() - cpu_before;
        // `out` is an optional: an empty one differs from any length, so a failed stream and an
        // output of the wrong size are both counted.
        if (out != length) ++failed;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
    state.counters["failed"] = static_cast<double>(failed);
    std::lock_guard lock(g_cipher.mutex);
    // Repetitions add to the same entry: three of the 64 MiB update sum to 201326592 bytes and the
    // time spent on them.
    auto& total = g_cipher.spent[{state.range(0), state.range(1)}];
    total.seconds += std::chrono::duration<double>(spent).count();
    total.cpu_seconds += cpu;
    total.bytes += static_cast<double>(state.iterations() * length);
}

// One iteration per repetition makes the number of streams fixed instead of chosen by the library.
// The lengths 1 and 64 are the ones main looks up.
BENCHMARK(BM_CipherUpdate)
    ->ArgNames({"mode", "MiB"})
    ->Args({static_cast<std::int64_t>(CipherMode::Cbc), 1})
    ->Args({static_cast<std::int64_t>(CipherMode::Cbc), 64})
    ->Args({static_cast<std::int64_t>(CipherMode::Ctr), 1})
    ->Args({static_cast<std::int64_t>(CipherMode::Ctr), 64})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Both benchmarks take the same caller counts, and main's loop over 8 and 64 must match them for
// the ratios to be printed.
BENCHMARK(BM_Direct)->ArgName("callers")->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Session)->ArgName("callers")->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora::bench::InterleavedArgs args(argc, argv);
    benchmark::Initialize(args.argc(), args.argv());
    // Initialize removes the flags it knows, so anything left is a mistake, and the program stops
    // before building the cluster.
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int callers : {8, 64}) {
        const auto direct = g_runs.per_second("direct", callers);
        const auto through = g_runs.per_second("session", callers);
        // A filter can leave out either side, and a ratio needs both.
        if (!direct || !through) continue;
        std::printf("callers %2d: direct %.0f req/s, session %.0f req/s, ratio %.2f\n", callers, *direct,
                    *through, *through / *direct);
    }
    for (const auto& [mode, name] : {std::pair{CipherMode::Cbc, "AES-CBC"}, std::pair{CipherMode::Ctr, "AES-CTR"}}) {
        const auto total = [mode = mode](std::int64_t mib) -> std::optional<CipherTotal> {
            const auto it = g_cipher.spent.find({static_cast<std::int64_t>(mode), mib});
            // No entry means the filter skipped this length. Refusing zero bytes also keeps the
            // divisions below valid.
            if (it == g_cipher.spent.end() || it->second.bytes <= 0) return std::nullopt;
            return it->second;
        };
        const auto short_update = total(1);
        const auto long_update = total(64);
        if (!short_update || !long_update) continue;
        // Nanoseconds per byte: 0.002097152 s for 1048576 bytes is 2.00. If 64 MiB also costs 2.00
        // per byte, the ratio is 1; if time grew with the square of the length, it would be 64.
        const double wall_short = short_update->seconds / short_update->bytes * 1e9;
        const double wall_long = long_update->seconds / long_update->bytes * 1e9;
        const double cpu_short = short_update->cpu_seconds / short_update->bytes * 1e9;
        const double cpu_long = long_update->cpu_seconds / long_update->bytes * 1e9;
        std::printf("%s update: wall 1 MiB %.2f ns/byte, 64 MiB %.2f ns/byte, ratio %.2f; CPU 1 MiB %.2f ns/byte, "
                    "64 MiB %.2f ns/byte, ratio %.2f\n",
                    name, wall_short, wall_long, wall_long / wall_short, cpu_short, cpu_long, cpu_long / cpu_short);
    }
    return 0;
}
