// Echo commands through a connection's end-to-end channel to a simulated HSM, against
// the same commands over the outer TLS connection alone (dispatcher, no inner session),
// with 1, 8 and 64 concurrent callers. After the run, the ratio of the two throughputs and
// this process's CPU time and context switches per request of each: the simulated HSM runs
// in a process of its own, forked before this one starts a thread, so they are the
// client's alone.
// The callers share one strand; the "tasks" pair runs each caller as a task of its own, as
// the tasks an export spawns are, so that work outside the channel's lock runs side by side.
//
//   velmora_e2e_bench --benchmark_counters_tabular=true
//   velmora_e2e_bench --sim-cpus=8-12   (the simulated HSM on these CPUs, e.g. under taskset -c 2-7)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include "async/join.hpp"
#include "async/task.hpp"
#include "caller_runs.hpp"
#include "codec/e2e_commands.hpp"
#include "dispatcher/connect.hpp"
#include "e2e/e2e_channel.hpp"
#include "sim/client_runtime.hpp"
#include "sim/e2e_server.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/test_pki.hpp"
#include "sim_process.hpp"
#include "tls/outer_connection.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::marshaling::MessageHeader;
using velmora::marshaling::Bytes;
using velmora::marshaling::HsmRequest;
namespace sim = velmora::sim;
namespace tls = velmora::tls;
namespace dispatcher = velmora::dispatcher;
namespace e2e = velmora::e2e;

constexpr std::uint8_t kType = 0x57;
constexpr std::uint16_t kOpcode = 0x21C;
constexpr std::size_t kData = 16;

// An assembled command body: one input of kData bytes, one output of as many.
Bytes echo_body() {
    Bytes b(40, 0);
    b[1] = 1;
    b[2] = 1;
    b[8] = b[10] = kData;
    const Bytes descriptors{0, 0, 0, 0, kData, 0, 1, 0, 0, 0, kData, 0};
    b.insert(b.end(), descriptors.begin(), descriptors.end());
    b.insert(b.end(), kData, 0xA5);
    return b;
}

HsmRequest echo_request(std::uint32_t session) {
    MessageHeader h{};
    h.msg_type = kType;
    h.opcode = kOpcode;
    h.session_handle = session;
    h.inconnid = velmora::marshaling::kUnassignedInconnid;
    return *velmora::marshaling::new_hsm_request(h, {}, echo_body());
}

// Made before the simulated HSM's process is forked: both sides hold the same PKI.
std::optional<sim::TestPki> g_pki;
std::unique_ptr<velmora::bench::SimProcess> g_hsm;

// In the simulated HSM's process: the echo of the benchmark's command, plain and in records.
struct Served {
    std::unique_ptr<sim::HsmSimulator> hsm;
    std::unique_ptr<sim::E2eServer> e2e_server;
    [[nodiscard]] std::uint16_t port() const { return hsm->port(); }
};

Served serve() {
    auto options = sim::HsmSimulator::Options::from(*g_pki);
    options.record_headers = false;  // a list that grows with every request
    Served s{std::make_unique<sim::HsmSimulator>(options), nullptr};
    // Plain commands echo their payload; commands in records echo their input data.
    s.hsm->on(kType, kOpcode, [](const sim::SimRequest& r) {
        if (r.header.e2e_msg == 2) {
            auto cmd = sim::parse_inner_command(r.payload());
            return std::optional(cmd ? sim::SimReply::ok(cmd->data) : sim::SimReply::with_status(0x81));
        }
        return std::optional(sim::SimReply::ok(Bytes(r.payload().begin(), r.payload().end())));
    });
    s.e2e_server = std::make_unique<sim::E2eServer>(sim::E2eServer::Options::from(*g_pki));
    s.e2e_server->install(*s.hsm);
    return s;
}

struct World {
    sim::ClientRuntime rt{2};
    std::string ca_file;

    World() {
        ca_file = (std::filesystem::temp_directory_path() /
                   ("velmora-e2e-bench-ca-" + std::to_string(::getpid()) + ".pem")).string();
        std::ofstream(ca_file) << g_pki->ca.cert_pem();
    }
    ~World() { std::filesystem::remove(ca_file); }
    tls::ServerTlsConfig client_tls() const {
        tls::ServerTlsConfig c;
        c.ca_certificates = {g_pki->ca.cert_pem()};
        c.client_identity =
            tls::ClientIdentityPem{g_pki->client.cert_pem, tls::SecretBytes::from_string(std::string(g_pki->client.key_pem))};
        return c;
    }
    static World& get() {
        static World world;
        return world;
    }
};

velmora::bench::CallerRuns g_runs;

std::shared_ptr<dispatcher::Dispatcher> connect(World& w) {
    const auto tls_config = w.client_tls();
    const auto translation = tls::AddressTranslation::passthrough();
    auto [oob_tx, oob_rx] = velmora::async::make_channel<velmora::marshaling::HsmResponse>();
    auto d = w.rt.run(dispatcher::tls_connect_with_timeout(
        dispatcher::ServerConnectionInputs{tls_config, translation, tls::HsmAddress{"127.0.0.1", g_hsm->port()}}, oob_tx,
        std::make_shared<velmora::async::Notifier>()));
    if (!d) return nullptr;
    return std::shared_ptr<dispatcher::Dispatcher>(std::move(*d));
}

boost::asio::awaitable<int> outer_caller(dispatcher::Dispatcher* d, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto r = co_await d->send_dispatched_request(echo_request(0x2A), 10s);
        ok += r.has_value() ? 1 : 0;
    }
    co_return ok;
}

boost::asio::awaitable<int> e2e_caller(e2e::ServerConnection* server, e2e::HsmConnectionMetrics* metrics,
                                       int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto formatted = velmora::codec::prepare_e2e_request(echo_request(server->e2e_session_handle));
        auto r = co_await e2e::send_e2e_request(10s, formatted->request, formatted->lengths, *server, *metrics);
        ok += r.has_value() && r->payload.size() == kData ? 1 : 0;
    }
    co_return ok;
}

// The caller as a task on a strand of its own; its result once it ends.
boost::asio::awaitable<int> as_task(boost::asio::awaitable<int> op) {
    int result = 0;
    auto body = [](boost::asio::awaitable<int> o, int& out) -> boost::asio::awaitable<void> {
        out = co_await std::move(o);
    };
    auto task = velmora::async::spawn(co_await boost::asio::this_coro::executor, body(std::move(op), result));
    co_await task.join();
    co_return result;
}

void outer_only(benchmark::State& state, bool tasks) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    auto d = connect(w);
    if (!d) {
        state.SkipWithError("connect failed");
        return;
    }
    if (tasks) {
        g_runs.run(state, w.rt, "outer tasks", [&](int n) { return as_task(outer_caller(d.get(), n)); });
    } else {
        g_runs.run(state, w.rt, "outer", [&](int n) { return outer_caller(d.get(), n); });
    }
}

void end_to_end(benchmark::State& state, bool tasks) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    auto d = connect(w);
    if (!d) {
        state.SkipWithError("connect failed");
        return;
    }
    auto sender = std::make_shared<e2e::DispatcherRequestSender>(d);
    e2e::E2eTlsConfig config;
    config.hsm_ca_file = w.ca_file;
    auto negotiated = w.rt.run(e2e::negotiate_e2e_session(*sender, config, 1, e2e::ConnectionKind::Cryptographic));
    if (!negotiated) {
        state.SkipWithError(negotiated.error().display().c_str());
        return;
    }
    e2e::ServerConnection server{sender, negotiated->channel, negotiated->e2e_session_handle};
    e2e::HsmConnectionMetrics metrics;
    g_runs.run(state, w.rt, tasks ? "e2e tasks" : "e2e", [&](int n) {
        return tasks ? as_task(e2e_caller(&server, &metrics, n)) : e2e_caller(&server, &metrics, n);
    });
}

void BM_OuterOnly(benchmark::State& state) { outer_only(state, false); }
void BM_OuterOnlyTasks(benchmark::State& state) { outer_only(state, true); }
void BM_EndToEnd(benchmark::State& state) { end_to_end(state, false); }
void BM_EndToEndTasks(benchmark::State& state) { end_to_end(state, true); }

BENCHMARK(BM_OuterOnly)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEnd)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OuterOnlyTasks)->ArgName("callers")->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEndTasks)->ArgName("callers")->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::optional<cpu_set_t> sim_cpus;
    if (!velmora::bench::take_sim_cpus(argc, argv, sim_cpus)) return 2;
    velmora::bench::InterleavedArgs args(argc, argv);
    benchmark::Initialize(args.argc(), args.argv());
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
    try {
        g_pki = sim::TestPki::generate();
        g_hsm = std::make_unique<velmora::bench::SimProcess>(sim_cpus, serve);
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_e2e_bench: %s\n", e.what());
        benchmark::Shutdown();
        return 1;
    }
    benchmark::Shutdown();
    // "CPU us/req" and "cs/req": this process's (the client's), over the timed windows of every repetition.
    const auto print = [](int callers, const char* form, const char* outer_kind, const char* inner_kind) {
        const auto outer = g_runs.per_second(outer_kind, callers);
        const auto inner = g_runs.per_second(inner_kind, callers);
        if (!outer || !inner) return;
        const auto outer_usage = g_runs.usage_per_request(outer_kind, callers).value_or(std::pair{0.0, 0.0});
        const auto inner_usage = g_runs.usage_per_request(inner_kind, callers).value_or(std::pair{0.0, 0.0});
        std::printf("callers %2d%s: outer %.0f req/s, end-to-end %.0f req/s, ratio %.2f; CPU us/req outer %.1f, "
                    "end-to-end %.1f; cs/req outer %.2f, end-to-end %.2f\n",
                    callers, form, *outer, *inner, *inner / *outer, outer_usage.first, inner_usage.first,
                    outer_usage.second, inner_usage.second);
    };
    for (int callers : {1, 8, 64}) print(callers, "", "outer", "e2e");
    for (int callers : {8, 64}) print(callers, " as tasks", "outer tasks", "e2e tasks");
    g_hsm.reset();
    return 0;
}
