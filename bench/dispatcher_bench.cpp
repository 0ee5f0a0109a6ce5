// Small requests through one dispatcher to the simulated HSM, against the same exchange
// over a bare TLS socket (no identifiers, no waiters: answers are taken in order), in
// two forms: one write per request, and answers of one read replaced in one write.
//
//   velmora_dispatcher_bench --benchmark_counters_tabular=true
//
// Both run on one client runtime of two threads against one simulator connection. Each
// dispatcher caller is a task of its own on the runtime, as each export call is (the
// blocking entry spawns it on the runtime's executor); the "OneStrand" form runs all
// callers on one strand instead, for comparison. The "HandOffFloor" forms measure the
// hand-offs alone, without a socket. Each reports beside its rate the process's CPU time
// and context switches per request (the simulated HSM runs in this process, on a thread of
// its own, so its share is in them).

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include <spdlog/spdlog.h>

#include "async/join.hpp"
#include "dispatcher/connect.hpp"
#include "process_usage.hpp"
#include "sim/client_runtime.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/test_pki.hpp"
#include "tls/outer_connection.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::marshaling::Bytes;
using velmora::marshaling::MessageHeader;
using velmora::marshaling::HsmRequest;
using velmora::marshaling::kHeaderSize;
namespace sim = velmora::sim;
namespace tls = velmora::tls;
namespace dispatcher = velmora::dispatcher;

constexpr std::uint8_t kType = 0x57;
constexpr std::uint16_t kOpcode = 0x21C;
constexpr std::size_t kPayload = 16;
constexpr int kRequestsPerIteration = 4096;
constexpr int kClientThreads = 2;

struct World {
    sim::TestPki pki = sim::TestPki::generate();
    std::unique_ptr<sim::HsmSimulator> hsm;
    sim::ClientRuntime rt{kClientThreads};

    World() {
        auto options = sim::HsmSimulator::Options::from(pki);
        options.record_headers = false;
        hsm = std::make_unique<sim::HsmSimulator>(options);
        hsm->on(kType, kOpcode, [](const sim::SimRequest& r) {
            return std::optional(sim::SimReply::ok(Bytes(r.payload().begin(), r.payload().end())));
        });
    }
    tls::ServerTlsConfig client_tls() const {
        tls::ServerTlsConfig c;
        c.ca_certificates = {pki.ca.cert_pem()};
        c.client_identity = tls::ClientIdentityPem{pki.client.cert_pem, tls::SecretBytes::from_string(std::string(pki.client.key_pem))};
        return c;
    }
    static World& get() {
        static World world;
        return world;
    }
};

HsmRequest small_request() {
    MessageHeader h{};
    h.msg_type = kType;
    h.opcode = kOpcode;
    h.inconnid = velmora::marshaling::kUnassignedInconnid;
    return *velmora::marshaling::new_hsm_request(h, {}, Bytes(kPayload, 0xA5));
}

boost::asio::awaitable<int> caller(dispatcher::Dispatcher* d, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto r = co_await d->send_dispatched_request(small_request(), 10s);
        ok += r.has_value() ? 1 : 0;
    }
    co_return ok;
}

using velmora::bench::ProcessUsage;

// The rate, and the CPU of every thread (client and simulated HSM) and the context switches
// per request: what a change costs or saves, less sensitive than the rate to what else the
// machine runs.
void report(benchmark::State& state, std::int64_t done, const ProcessUsage& used) {
    state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_req"] = used.cpu_us_per(done);
    state.counters["cs_per_req"] = used.switches_per(done);
}

// `callers` tasks of their own, each made by `make_op()`; what they answer, summed.
template <class MakeOp>
int run_as_tasks(World& w, int callers, MakeOp make_op) {
    std::vector<std::future<int>> results;
    results.reserve(static_cast<std::size_t>(callers));
    for (int c = 0; c < callers; ++c)
        results.push_back(boost::asio::co_spawn(w.rt.executor(), make_op(), boost::asio::use_future));
    int done = 0;
    for (auto& r : results) done += r.get();
    return done;
}

// The callers of one iteration: each a task of its own, or all on one strand.
enum class Callers { OwnTasks, OneStrand };

int run_callers(World& w, dispatcher::Dispatcher* d, int callers, int per_caller, Callers how) {
    if (how == Callers::OwnTasks) return run_as_tasks(w, callers, [&] { return caller(d, per_caller); });
    std::vector<boost::asio::awaitable<int>> ops;
    for (int c = 0; c < callers; ++c) ops.push_back(caller(d, per_caller));
    int done = 0;
    for (int r : w.rt.run(velmora::async::join_all(std::move(ops)))) done += r;
    return done;
}

void dispatcher_run(benchmark::State& state, Callers how) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    const int callers = static_cast<int>(state.range(0));
    const auto tls_config = w.client_tls();
    const auto translation = tls::AddressTranslation::passthrough();
    auto [oob_tx, oob_rx] = velmora::async::make_channel<velmora::marshaling::HsmResponse>();
    auto notifier = std::make_shared<velmora::async::Notifier>();
    auto d = w.rt.run(dispatcher::tls_connect_with_timeout(
        dispatcher::ServerConnectionInputs{tls_config, translation, tls::HsmAddress{"127.0.0.1", w.hsm->port()}}, oob_tx,
        notifier));
    if (!d) {
        state.SkipWithError(d.error().display().c_str());
        return;
    }
    const int per_caller = kRequestsPerIteration / callers;
    std::int64_t done = 0;
    const auto before = ProcessUsage::now();
    for (auto _ : state) done += run_callers(w, d->get(), callers, per_caller, how);
    const auto used = ProcessUsage::now() - before;
    if (done != static_cast<std::int64_t>(state.iterations()) * per_caller * callers) state.SkipWithError("a request failed");
    state.SetItemsProcessed(done);
    report(state, done, used);
}

void BM_Dispatcher(benchmark::State& state) { dispatcher_run(state, Callers::OwnTasks); }
void BM_DispatcherOneStrand(benchmark::State& state) { dispatcher_run(state, Callers::OneStrand); }

// The same exchange without a dispatcher: one coroutine keeps `window` requests in
// flight on a bare stream and takes the answers in order (no identifiers, no waiters).
// Unbatched, each request goes out in a write of its own, as each caller would send it;
// batched, the answers found in one read are replaced by as many requests in one write,
// an upper bound that callers acting on their own cannot reach.
boost::asio::awaitable<int> bare_exchange(tls::BufferedTlsStream* s, int window, int total, bool batched) {
    MessageHeader h{};
    h.msg_type = kType;
    h.opcode = kOpcode;
    h.in_len = kPayload;
    std::uint64_t next_id = 1;
    Bytes out;
    auto add_request = [&] {
        h.inconnid = next_id++;
        const auto header = h.to_bytes();
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), kPayload, 0xA5);
    };
    auto flush = [&]() -> boost::asio::awaitable<bool> {
        if (out.empty()) co_return true;
        auto [ec, n] = co_await s->async_write(out);
        out.clear();
        co_return !ec;
    };
    int sent = 0;
    int received = 0;
    for (; sent < std::min(window, total); ++sent) {
        add_request();
        if (!batched && !co_await flush()) co_return received;
    }
    std::size_t need = kHeaderSize;
    bool in_payload = false;
    while (received < total) {
        if (!co_await flush()) co_return received;
        if (co_await s->async_fill()) co_return received;
        auto data = s->buffered();
        std::size_t used = 0;
        while (data.size() - used >= need) {
            if (!in_payload) {
                const auto rh = MessageHeader::from_bytes(std::span<const std::uint8_t, kHeaderSize>(data.data() + used, kHeaderSize));
                used += kHeaderSize;
                need = rh.in_len;
                in_payload = true;
                continue;
            }
            used += need;
            need = kHeaderSize;
            in_payload = false;
            ++received;
            if (sent < total) {
                add_request();
                ++sent;
                if (!batched && !co_await flush()) co_return received;
            }
        }
        s->consume(used);
    }
    co_return received;
}

void bare_tls(benchmark::State& state, bool batched) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    const int window = static_cast<int>(state.range(0));
    const auto tls_config = w.client_tls();
    auto stream = w.rt.run(tls::connect_tls_to_server(tls_config, tls::AddressTranslation::passthrough(),
                                                      tls::HsmAddress{"127.0.0.1", w.hsm->port()}));
    if (!stream) {
        state.SkipWithError(stream.error().display().c_str());
        return;
    }
    std::int64_t done = 0;
    const auto before = ProcessUsage::now();
    for (auto _ : state) done += w.rt.run(bare_exchange(&*stream, window, kRequestsPerIteration, batched));
    const auto used = ProcessUsage::now() - before;
    if (done != static_cast<std::int64_t>(state.iterations()) * kRequestsPerIteration) state.SkipWithError("exchange broke off");
    state.SetItemsProcessed(done);
    report(state, done, used);
}

void BM_BareTls(benchmark::State& state) { bare_tls(state, false); }
void BM_BareTlsBatched(benchmark::State& state) { bare_tls(state, true); }


// The floor under any dispatcher: the same callers, each a task of its own, hand a
// message to one server task and wait for its answer, with no socket and no simulated
// HSM behind them: the two hand-offs every request makes, through this project's channel
// and one-shot. The Asio form hops to the server's strand and back, with nothing else.
struct FloorItem {
    velmora::async::OneshotSender<int> reply;
};

boost::asio::awaitable<void> floor_server(velmora::async::Receiver<FloorItem> rx) {
    while (auto item = co_await rx.recv()) (void)std::move(item->reply).send(1);
}

boost::asio::awaitable<int> floor_caller(velmora::async::Sender<FloorItem>* tx, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto [reply, answer] = velmora::async::make_oneshot<int>();
        if (!tx->send(FloorItem{std::move(reply)})) co_return ok;
        auto r = co_await answer.recv();
        ok += r ? *r : 0;
    }
    co_return ok;
}

void BM_HandOffFloor(benchmark::State& state) {
    World& w = World::get();
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = kRequestsPerIteration / callers;
    auto [tx, rx] = velmora::async::make_channel<FloorItem>();
    auto server =
        boost::asio::co_spawn(boost::asio::make_strand(w.rt.executor()), floor_server(std::move(rx)), boost::asio::use_future);
    std::int64_t done = 0;
    const auto before = ProcessUsage::now();
    for (auto _ : state) done += run_as_tasks(w, callers, [&] { return floor_caller(&tx, per_caller); });
    const auto used = ProcessUsage::now() - before;
    { auto gone = std::move(tx); }
    server.get();
    report(state, done, used);
}

boost::asio::awaitable<int> asio_floor_caller(boost::asio::strand<boost::asio::any_io_executor>* server, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        co_await boost::asio::post(*server, boost::asio::use_awaitable);
        ++ok;
    }
    co_return ok;
}

void BM_AsioHandOffFloor(benchmark::State& state) {
    World& w = World::get();
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = kRequestsPerIteration / callers;
    auto server = boost::asio::make_strand(w.rt.executor());
    std::int64_t done = 0;
    const auto before = ProcessUsage::now();
    for (auto _ : state) done += run_as_tasks(w, callers, [&] { return asio_floor_caller(&server, per_caller); });
    report(state, done, ProcessUsage::now() - before);
}

BENCHMARK(BM_HandOffFloor)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioHandOffFloor)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BareTls)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTlsBatched)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatcher)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatcherOneStrand)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
