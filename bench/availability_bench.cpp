// The cost of refreshing a persistent key's availability on every operation: a get-attribute
// through the request driver on a key held by two simulated HSMs, preceded either by the
// full availability check ("refresh": node-id reads, a background refresh, the count) or by
// a look at the key's record alone ("record"), with 8 concurrent callers in the same run.
// After the run, both throughputs and their ratio (refresh / record).
//
//   velmora_availability_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include "caller_runs.hpp"
#include "codec/attribute_commands.hpp"
#include "common/config_file.hpp"
#include "provider/provider_factory.hpp"
#include "session/availability/find_key_by_hsm_handle.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/core/command_driver.hpp"
#include "session/records/mechanism_errors.hpp"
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
using Op = session::GetAttributeError;

struct World {
    sim::TestPki pki = sim::TestPki::generate();
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velmora-availability-bench-" + std::to_string(::getpid()));
    std::unique_ptr<sim::SimCluster> cluster;
    sim::ClientRuntime rt{2};
    std::shared_ptr<provider::Ark1Connection> provider;
    std::shared_ptr<session::BreltonSession> session;
    std::optional<session::HsmKey> key;

    World() {
        cluster = std::make_unique<sim::SimCluster>(pki, sim::SimCluster::Options{.nodes = 2});
        auto h = cluster->store(0).generate_secret(sim::kKeyTypeAes, 16, {});
        if (!h || !cluster->copy_to_every_node(0, *h)) throw std::runtime_error("no key");
        const std::uint64_t handle = *h;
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
        if (members.size() != 2) throw std::runtime_error("two connections expected");
        auto sh = members.front()->get_session_handle();
        if (!sh) throw std::runtime_error("no session handle");
        auto found = rt.run(session::find_key_by_hsm_handle(members.front(), *sh, handle));
        if (!found || !*found) throw std::runtime_error("key not found");
        key = **found;
        // Both holders recorded, as after the first operation.
        auto first = rt.run(session::update_key_availability(session->internal(), *key));
        if (!first || !first->enough) throw std::runtime_error("key not on both nodes");
    }
    ~World() {
        key.reset();
        session.reset();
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

// The key's type read through the session's request driver; the answer is read below, as
// the session's own read does.
struct ReadKeyType {
    using Error = Op;
    static constexpr session::CommandTraits kTraits{.safety = session::RequestSafety::Repeatable};
    std::uint64_t handle;
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_get_attribute_request(session_handle, handle,
                                                   codec::empty_attribute(velmora::core::AttributeTag::KeyType));
    }
    [[nodiscard]] std::expected<velmora::marshaling::HsmResponse, Op> answer(velmora::marshaling::HsmResponse response) const {
        return response;
    }
    static Op error(session::CommandFailure<velmora::core::InnerErrorBox, Op> failure) {
        return failure.read(session::internal_request_error, [](Op e) { return e; }, session::standard_choice_error,
                            session::standard_connection_error);
    }
};

boost::asio::awaitable<bool> read_key_type(const session::BreltonSessionInternal& s, const session::HsmKey& key,
                                            std::uint64_t handle) {
    // Named: GCC 12 destroys a braced temporary inside a co_await call twice.
    session::RequestTarget target = session::OneKey{key};
    auto answered = co_await session::run_session_request(s, std::move(target), ReadKeyType{handle});
    if (!answered) co_return false;
    // The session's own read takes the answer in secret memory; so does this one.
    co_return codec::process_get_attribute_response(velmora::marshaling::to_secret_response(std::move(answered->value)))
        .has_value();
}

// `refresh`: the full check before each read; otherwise the record alone.
boost::asio::awaitable<int> caller(World* w, bool refresh, int requests) {
    int ok = 0;
    const auto& s = w->session->internal();
    for (int i = 0; i < requests; ++i) {
        std::expected<std::uint64_t, Op> handle;
        if (refresh) {
            handle = co_await session::require_key_available<Op>(s, *w->key);
        } else {
            handle = session::check_key_record<Op>(s, *w->key);
        }
        if (!handle) continue;
        ok += (co_await read_key_type(s, *w->key, *handle)) ? 1 : 0;
    }
    co_return ok;
}

void BM_Refresh(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    g_runs.run(state, w.rt, "refresh", [&](int n) { return caller(&w, true, n); });
}

void BM_Record(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    g_runs.run(state, w.rt, "record", [&](int n) { return caller(&w, false, n); });
}

BENCHMARK(BM_Refresh)->ArgName("callers")->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Record)->ArgName("callers")->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmora::bench::InterleavedArgs args(argc, argv);
    benchmark::Initialize(args.argc(), args.argv());
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto refresh = g_runs.per_second("refresh", 8);
    const auto record = g_runs.per_second("record", 8);
    if (refresh && record) {
        std::printf("callers  8: refresh %.0f req/s, record %.0f req/s, ratio %.2f\n", *refresh, *record,
                    *refresh / *record);
    }
    return 0;
}
