// Random bytes from a one-node simulated cluster through a session (connection choice,
// request driver, retry decision, parse) against the same command sent directly on the
// connection's end-to-end channel, with 8 and 64 concurrent callers, in the same run.
// After the run, the ratio of the two throughputs (session / direct).
//
//   velmora_session_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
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
#include "connection/throttled_send.hpp"
#include "provider/provider_factory.hpp"
#include "session/brelton_session.hpp"
#include "sim/client_runtime.hpp"
#include "sim/sim_cluster.hpp"
#include "sim/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = velmora::sim;
namespace provider = velmora::provider;
namespace session = velmora::session;
namespace connection = velmora::connection;
namespace codec = velmora::codec;

constexpr std::uint16_t kRandomBytes = 32;

struct World {
    sim::TestPki pki = sim::TestPki::generate();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmora-session-bench-" + std::to_string(::getpid()));
    std::unique_ptr<sim::SimCluster> cluster;
    sim::ClientRuntime rt{2};
    std::shared_ptr<provider::Ark1Connection> provider;
    std::shared_ptr<session::BreltonSession> session;
    std::shared_ptr<connection::HsmConnection> member;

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
        if (built.size() != 1 || !built.front()) throw std::runtime_error("no provider");
        provider = *built.front();
        session = rt.run(session::create_session(provider, true));
        auto members = rt.run(provider->connection_pool()->get_all_connections());
        if (members.size() != 1) throw std::runtime_error("one connection expected");
        member = members.front();
    }
    ~World() {
        session.reset();
        member.reset();
        provider.reset();
        cluster.reset();
        std::filesystem::remove_all(dir);
    }
    static World& get() {
        static World world;
        return world;
    }
};

velmora::bench::CallerRuns g_runs;

boost::asio::awaitable<int> direct_caller(connection::HsmConnection* c, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto handle = co_await c->get_session_handle();
        if (!handle) continue;
        auto request = codec::create_generate_random_request(*handle, kRandomBytes);
        if (!request) continue;
        auto answer = co_await connection::send_request(*c, std::move(*request));
        if (!answer) continue;
        auto bytes = codec::process_generate_random_response(std::move(*answer), kRandomBytes);
        ok += bytes.has_value() ? 1 : 0;
    }
    co_return ok;
}

boost::asio::awaitable<int> session_caller(session::BreltonSession* s, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto bytes = co_await s->generate_random(kRandomBytes);
        ok += bytes.has_value() && bytes->size() == kRandomBytes ? 1 : 0;
    }
    co_return ok;
}


void BM_Direct(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    g_runs.run(state, w.rt, "direct", [&](int n) { return direct_caller(w.member.get(), n); });
}

void BM_Session(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    g_runs.run(state, w.rt, "session", [&](int n) { return session_caller(w.session.get(), n); });
}

BENCHMARK(BM_Direct)->ArgName("callers")->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Session)->ArgName("callers")->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora::bench::InterleavedArgs args(argc, argv);
    benchmark::Initialize(args.argc(), args.argv());
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int callers : {8, 64}) {
        const auto direct = g_runs.per_second("direct", callers);
        const auto through = g_runs.per_second("session", callers);
        if (!direct || !through) continue;
        std::printf("callers %2d: direct %.0f req/s, session %.0f req/s, ratio %.2f\n", callers, *direct,
                    *through, *through / *direct);
    }
    return 0;
}
