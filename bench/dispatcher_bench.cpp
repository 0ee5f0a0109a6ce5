// Small requests through one dispatcher to a simulated HSM, against the same exchange
// over a bare TLS socket (no identifiers, no waiters: answers are taken in order), in
// two forms: one write per request, and answers of one read replaced in one write.
//
//   velmora_dispatcher_bench --benchmark_counters_tabular=true
//   velmora_dispatcher_bench --sim-cpus=8-12   (the simulated HSM on these CPUs, e.g. under taskset -c 2-7)
//
// The simulated HSM runs in a process of its own, forked before this one starts a thread, so the
// CPU time and context switches reported per request are the client's alone. The client is one
// runtime of two threads on one connection. Each dispatcher caller is a task of its own on the
// runtime; the "OneStrand" form runs all callers on one strand instead, for comparison, and the
// "OneWorker" form on a runtime of one thread instead, as each of the library's workers is; the
// "OnRuntime" form runs each caller as a thread of its own waiting in a caller's loop on the
// library's runtime, as an export does, the shape of the floor exchange below. On two threads of
// one context Asio's scheduler hands its poll of the sockets to the other thread whenever it
// takes a handler with another queued, its poll among them, so the forms on the two-thread
// runtime pay a wake of the second thread per request that a one-thread worker does not.
// The "HandOffFloor" forms measure the hand-offs alone, without a socket. Each reports beside
// its rate this process's CPU time, context switches and heap blocks per request; after the
// run, a summary of every form by caller count. The "BareTcp"
// form is the unbatched bare exchange over plain TCP to an echo in a process of its own: what the
// runtime and the kernel cost a request on this machine before any TLS, the floor under the other
// forms. The "ExchangeFloor" form is the key storage benchmark's floor (floor_exchange.hpp) on one
// connection to its trivial server, also in a process of its own: the key probe's and the sign's
// exchanges in turn, each counted as one request, so that the summary puts the dispatcher's CPU
// per request beside one floor exchange's, measured the same way in the same run. Each form
// repeats in shuffled order (caller_runs.hpp), so a busy moment of the machine does not land on
// one of the two forms of a ratio only; the summary adds up every repetition.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include <spdlog/spdlog.h>

#include "async/join.hpp"
#include "common/runtime.hpp"
#include "dispatcher/connect.hpp"
#include "allocation_count.hpp"
#include "caller_runs.hpp"
#include "floor_exchange.hpp"
#include "process_usage.hpp"
#include "sim_process.hpp"
#include "sim/client_runtime.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/test_pki.hpp"
#include "tls/buffered_tls_stream.hpp"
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
using velmora::bench::AllocationCount;
using velmora::bench::ProcessUsage;

constexpr std::uint8_t kType = 0x57;
constexpr std::uint16_t kOpcode = 0x21C;
constexpr std::size_t kPayload = 16;
constexpr int kRequestsPerIteration = 4096;
constexpr int kClientThreads = 2;

// Made before the simulated HSM's process is forked: both sides hold the same PKI.
std::optional<sim::TestPki> g_pki;
std::unique_ptr<velmora::bench::SimProcess> g_hsm;
std::unique_ptr<velmora::bench::SimProcess> g_echo;
velmora::bench::exchange_floor::Keys g_floor_keys;
std::unique_ptr<velmora::bench::SimProcess> g_floor_server;

// In the simulated HSM's process: the echo of the benchmark's command.
struct Served {
    std::unique_ptr<sim::HsmSimulator> hsm;
    [[nodiscard]] std::uint16_t port() const { return hsm->port(); }
};

Served serve() {
    auto options = sim::HsmSimulator::Options::from(*g_pki);
    options.record_headers = false;  // a list that grows with every request
    Served s{std::make_unique<sim::HsmSimulator>(options)};
    s.hsm->on(kType, kOpcode, [](const sim::SimRequest& r) {
        return std::optional(sim::SimReply::ok(Bytes(r.payload().begin(), r.payload().end())));
    });
    return s;
}

// In a process of its own: a plain TCP echo on loopback, a blocking thread per connection.
struct Echo {
    int listener = -1;
    std::uint16_t bound = 0;
    [[nodiscard]] std::uint16_t port() const { return bound; }
};

Echo serve_echo() {
    Echo e;
    e.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (e.listener < 0 || ::bind(e.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(e.listener, 8) != 0 || ::getsockname(e.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("echo listener");
    }
    e.bound = ntohs(address.sin_port);
    std::thread([listener = e.listener] {
        for (;;) {
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([c] {
                std::vector<char> buf(64 * 1024);
                for (;;) {
                    const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                    if (n <= 0) break;
                    for (ssize_t sent = 0; sent < n;) {
                        const ssize_t w = ::send(c, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                        if (w <= 0) break;
                        sent += w;
                    }
                }
                ::close(c);
            }).detach();
        }
    }).detach();
    return e;
}

// The stream interface bare_exchange reads and writes, over a plain TCP socket.
class BareTcpStream {
public:
    explicit BareTcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)), buffer_(64 * 1024) {}

    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> async_write(std::span<const std::uint8_t> data) {
        co_return co_await boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    boost::asio::awaitable<boost::system::error_code> async_fill() {
        if (begin_ == end_) begin_ = end_ = 0;
        if (end_ == buffer_.size()) {
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_),
                      buffer_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        end_ += n;
        co_return ec;
    }
    [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept { return {buffer_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n) noexcept { begin_ += n; }

private:
    boost::asio::ip::tcp::socket socket_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The stream interface bare_exchange reads and writes, over the outer TLS stream: each of
// its steps made until done, waiting between steps for what it asks.
class SteppedTlsStream {
public:
    explicit SteppedTlsStream(tls::BufferedTlsStream& stream) : stream_(stream) {}

    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> async_write(std::span<const std::uint8_t> data) {
        tls::TlsStep step = stream_.write(data);
        std::size_t taken = step.bytes;
        while (!step.ec && step.next != tls::TlsNext::Complete) {
            auto [ec] = co_await stream_.async_wait(step.next, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return std::tuple{ec, taken};
            step = stream_.write(data.subspan(taken));
            taken += step.bytes;
        }
        co_return std::tuple{step.ec, taken};
    }
    boost::asio::awaitable<boost::system::error_code> async_fill() {
        tls::TlsStep step = stream_.fill();
        while (step.next != tls::TlsNext::Complete) {
            auto [ec] = co_await stream_.async_wait(step.next, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return ec;
            step = stream_.fill();
        }
        co_return step.ec;
    }
    [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept { return stream_.buffered(); }
    void consume(std::size_t n) noexcept { stream_.consume(n); }

private:
    tls::BufferedTlsStream& stream_;
};

struct World {
    sim::ClientRuntime rt{kClientThreads};
    // One thread on its own context, as each of the library's workers is.
    sim::ClientRuntime one_worker{1};

    tls::ServerTlsConfig client_tls() const {
        tls::ServerTlsConfig c;
        c.ca_certificates = {g_pki->ca.cert_pem()};
        c.client_identity =
            tls::ClientIdentityPem{g_pki->client.cert_pem, tls::SecretBytes::from_string(std::string(g_pki->client.key_pem))};
        return c;
    }
    static tls::HsmAddress hsm_address() { return tls::HsmAddress{"127.0.0.1", g_hsm->port()}; }
    static World& get() {
        static World world;
        return world;
    }
};

// What this process spent over a measured window: CPU time, context switches and heap blocks.
struct Spent {
    ProcessUsage used;
    std::uint64_t allocations = 0;
};

class Window {
public:
    Window() : used_(ProcessUsage::now()), allocations_(AllocationCount::total()) {}
    [[nodiscard]] Spent spent() const { return {ProcessUsage::now() - used_, AllocationCount::total() - allocations_}; }

private:
    ProcessUsage used_;
    std::uint64_t allocations_;
};

// `callers` threads started together once all are up, caller c running `body(c)`, which
// answers how many of its requests succeeded; the window opens as they start and its cost
// is added to `used`. How many succeeded in all.
template <class Body>
std::int64_t run_threads(int callers, Spent& used, Body body) {
    std::atomic<std::int64_t> ok{0};
    std::latch ready(callers);
    std::latch go(1);
    std::optional<Window> measured;
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                ready.count_down();
                go.wait();
                ok += body(c);
            });
        }
        ready.wait();
        measured.emplace();
        go.count_down();
    }
    const Spent spent = measured->spent();
    used.used += spent.used;
    used.allocations += spent.allocations;
    return ok.load();
}

// Each form's client CPU microseconds, context switches and heap blocks per request, by
// caller count, for the summary.
struct Usage {
    std::int64_t done = 0;
    ProcessUsage used;
    std::uint64_t allocations = 0;
};
std::mutex g_usage_mutex;
std::map<std::pair<std::string, int>, Usage> g_usage;

// Its payload has room for the header in front, as a sealed request's has: the packet is
// laid out in the payload's own buffer, as the library's commands are.
HsmRequest small_request() {
    MessageHeader h{};
    h.msg_type = kType;
    h.opcode = kOpcode;
    h.inconnid = velmora::marshaling::kUnassignedInconnid;
    Bytes payload;
    payload.reserve(kHeaderSize + kPayload);
    payload.assign(kPayload, 0xA5);
    return *velmora::marshaling::new_hsm_request(h, {}, std::move(payload));
}

boost::asio::awaitable<int> caller(dispatcher::Dispatcher* d, int requests) {
    int ok = 0;
    for (int i = 0; i < requests; ++i) {
        auto r = co_await d->send_dispatched_request(small_request(), 10s);
        ok += r.has_value() ? 1 : 0;
    }
    co_return ok;
}

// The rate, and the client's CPU (every thread of this process), context switches and heap
// blocks per request: what a change costs or saves, less sensitive than the rate to what
// else the machine runs. Kept under `form` for the summary.
void report(benchmark::State& state, const char* form, std::int64_t done, const Spent& spent) {
    state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_req"] = spent.used.cpu_us_per(done);
    state.counters["cs_per_req"] = spent.used.switches_per(done);
    state.counters["sys_us_per_req"] = spent.used.system_us_per(done);
    state.counters["allocs_per_req"] =
        done > 0 ? static_cast<double>(spent.allocations) / static_cast<double>(done) : 0.0;
    std::lock_guard lock(g_usage_mutex);
    auto& total = g_usage[{form, static_cast<int>(state.range(0))}];
    total.done += done;
    total.used += spent.used;
    total.allocations += spent.allocations;
}

// `callers` tasks of their own, each made by `make_op()`; what they answer, summed.
template <class MakeOp>
int run_as_tasks(sim::ClientRuntime& rt, int callers, MakeOp make_op) {
    std::vector<std::future<int>> results;
    results.reserve(static_cast<std::size_t>(callers));
    for (int c = 0; c < callers; ++c)
        results.push_back(boost::asio::co_spawn(rt.executor(), make_op(), boost::asio::use_future));
    int done = 0;
    for (auto& r : results) done += r.get();
    return done;
}

// The callers of one iteration: each a task of its own, or all on one strand.
enum class Callers { OwnTasks, OneStrand };

int run_callers(sim::ClientRuntime& rt, dispatcher::Dispatcher* d, int callers, int per_caller, Callers how) {
    if (how == Callers::OwnTasks) return run_as_tasks(rt, callers, [&] { return caller(d, per_caller); });
    std::vector<boost::asio::awaitable<int>> ops;
    for (int c = 0; c < callers; ++c) ops.push_back(caller(d, per_caller));
    int done = 0;
    for (int r : rt.run(velmora::async::join_all(std::move(ops)))) done += r;
    return done;
}

void dispatcher_run(benchmark::State& state, Callers how, const char* form, bool one_worker = false) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    sim::ClientRuntime& rt = one_worker ? w.one_worker : w.rt;
    const int callers = static_cast<int>(state.range(0));
    const auto tls_config = w.client_tls();
    const auto translation = tls::AddressTranslation::passthrough();
    auto [oob_tx, oob_rx] = velmora::async::make_channel<velmora::marshaling::HsmResponse>();
    auto notifier = std::make_shared<velmora::async::Notifier>();
    auto d = rt.run(dispatcher::tls_connect_with_timeout(
        dispatcher::ServerConnectionInputs{tls_config, translation, World::hsm_address()}, oob_tx,
        notifier));
    if (!d) {
        state.SkipWithError(d.error().display().c_str());
        return;
    }
    const int per_caller = kRequestsPerIteration / callers;
    std::int64_t done = 0;
    const Window measured;
    for (auto _ : state) done += run_callers(rt, d->get(), callers, per_caller, how);
    const Spent used = measured.spent();
    if (done != static_cast<std::int64_t>(state.iterations()) * per_caller * callers) state.SkipWithError("a request failed");
    state.SetItemsProcessed(done);
    report(state, form, done, used);
}

void BM_Dispatcher(benchmark::State& state) { dispatcher_run(state, Callers::OwnTasks, "dispatcher"); }
void BM_DispatcherOneStrand(benchmark::State& state) { dispatcher_run(state, Callers::OneStrand, "one strand"); }
// The same on a runtime of one thread: a socket and the tasks sending on it share a worker
// in the library, with no second thread of the same context to wake.
void BM_DispatcherOneWorker(benchmark::State& state) { dispatcher_run(state, Callers::OwnTasks, "one worker", true); }

// The dispatcher as the library runs it: each caller a thread of its own that waits for its
// requests in a caller's loop (common::block_on), the socket on one of the runtime's workers,
// the same shape as the floor exchange's caller and I/O thread.
void BM_DispatcherOnRuntime(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    static auto claim = velmora::common::create_runtime();
    if (!claim) {
        state.SkipWithError("no runtime");
        return;
    }
    World& w = World::get();
    const int callers = static_cast<int>(state.range(0));
    const auto tls_config = w.client_tls();
    const auto translation = tls::AddressTranslation::passthrough();
    auto [oob_tx, oob_rx] = velmora::async::make_channel<velmora::marshaling::HsmResponse>();
    auto notifier = std::make_shared<velmora::async::Notifier>();
    auto d = velmora::common::block_on([&] {
        return dispatcher::tls_connect_with_timeout(
            dispatcher::ServerConnectionInputs{tls_config, translation, World::hsm_address()}, oob_tx, notifier);
    });
    if (!d || !*d) {
        state.SkipWithError("no connection");
        return;
    }
    dispatcher::Dispatcher* const dispatcher = d->value().get();
    const int per_caller = kRequestsPerIteration / callers;
    std::int64_t done = 0;
    Spent used;
    for (auto _ : state) {
        done += run_threads(callers, used, [&](int) -> std::int64_t {
            return velmora::common::block_on([&] { return caller(dispatcher, per_caller); }).value_or(0);
        });
    }
    if (done != static_cast<std::int64_t>(state.iterations()) * per_caller * callers) state.SkipWithError("a request failed");
    state.SetItemsProcessed(done);
    report(state, "on runtime", done, used);
    // Dropped on a caller's loop: the dispatcher ends its socket task on the runtime.
    (void)velmora::common::block_on([&] {
        return [](std::unique_ptr<dispatcher::Dispatcher> gone) -> boost::asio::awaitable<int> {
            gone.reset();
            co_return 0;
        }(std::move(d->value()));
    });
}

// The same exchange without a dispatcher: one coroutine keeps `window` requests in
// flight on a bare stream and takes the answers in order (no identifiers, no waiters).
// Unbatched, each request goes out in a write of its own, as each caller would send it;
// batched, the answers found in one read are replaced by as many requests in one write,
// an upper bound that callers acting on their own cannot reach.
template <class Stream>
boost::asio::awaitable<int> bare_exchange(Stream* s, int window, int total, bool batched) {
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

// The bare exchange's iterations on `stream`, measured and reported under `form`.
template <class Stream>
void measure_bare(benchmark::State& state, World& w, Stream& stream, int window, bool batched, const char* form) {
    std::int64_t done = 0;
    const Window measured;
    for (auto _ : state) done += w.rt.run(bare_exchange(&stream, window, kRequestsPerIteration, batched));
    const Spent used = measured.spent();
    if (done != static_cast<std::int64_t>(state.iterations()) * kRequestsPerIteration) state.SkipWithError("exchange broke off");
    state.SetItemsProcessed(done);
    report(state, form, done, used);
}

void bare_tls(benchmark::State& state, bool batched, const char* form) {
    spdlog::set_level(spdlog::level::warn);
    World& w = World::get();
    const int window = static_cast<int>(state.range(0));
    const auto tls_config = w.client_tls();
    auto stream = w.rt.run(tls::connect_tls_to_server(tls_config, tls::AddressTranslation::passthrough(),
                                                      World::hsm_address()));
    if (!stream) {
        state.SkipWithError(stream.error().display().c_str());
        return;
    }
    SteppedTlsStream stepped(*stream);
    measure_bare(state, w, stepped, window, batched, form);
}

void BM_BareTls(benchmark::State& state) { bare_tls(state, false, "bare"); }
void BM_BareTlsBatched(benchmark::State& state) { bare_tls(state, true, "bare batched"); }

boost::asio::awaitable<std::optional<BareTcpStream>> connect_echo(boost::asio::any_io_executor executor) {
    boost::asio::ip::tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect({boost::asio::ip::address_v4::loopback(), g_echo->port()},
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    co_return BareTcpStream(std::move(socket));
}

void BM_BareTcp(benchmark::State& state) {
    World& w = World::get();
    const int window = static_cast<int>(state.range(0));
    auto stream = w.rt.run(connect_echo(w.rt.executor()));
    if (!stream) {
        state.SkipWithError("the echo did not answer");
        return;
    }
    measure_bare(state, w, *stream, window, false, "bare tcp");
}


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
    const Window measured;
    for (auto _ : state) done += run_as_tasks(w.rt, callers, [&] { return floor_caller(&tx, per_caller); });
    const Spent used = measured.spent();
    { auto gone = std::move(tx); }
    server.get();
    report(state, "floor", done, used);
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
    const Window measured;
    for (auto _ : state) done += run_as_tasks(w.rt, callers, [&] { return asio_floor_caller(&server, per_caller); });
    report(state, "asio floor", done, measured.spent());
}

// One exchange of the key storage benchmark's floor per request, from `callers` threads of
// their own on one connection (each handing its request to the connection's I/O thread and
// sleeping until the answer is back), the probe's and the sign's sizes in turn. The window
// opens once the threads are up, as the key storage benchmark's floor row does.
void BM_ExchangeFloor(benchmark::State& state) {
    namespace exchange_floor = velmora::bench::exchange_floor;
    const int callers = static_cast<int>(state.range(0));
    const int per_caller = kRequestsPerIteration / callers;
    auto connection = exchange_floor::Connection::open(g_floor_server->port(), g_floor_keys, callers);
    if (!connection) {
        state.SkipWithError("the floor server did not answer");
        return;
    }
    std::int64_t done = 0;
    Spent used;
    for (auto _ : state) {
        done += run_threads(callers, used, [&](int c) {
            std::int64_t mine = 0;
            for (int i = 0; i < per_caller; ++i) {
                mine += connection->exchange(c, i % 2 == 0 ? exchange_floor::kProbe : exchange_floor::kSign) ? 1 : 0;
            }
            return mine;
        });
    }
    if (done != static_cast<std::int64_t>(state.iterations()) * per_caller * callers) state.SkipWithError("an exchange failed");
    state.SetItemsProcessed(done);
    report(state, "exchange floor", done, used);
}

BENCHMARK(BM_ExchangeFloor)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOffFloor)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioHandOffFloor)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BareTcp)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTls)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTlsBatched)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatcher)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatcherOneStrand)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatcherOneWorker)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatcherOnRuntime)->ArgName("callers")->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_summary() {
    std::lock_guard lock(g_usage_mutex);
    const auto per = [](const char* form, int callers) -> std::optional<std::tuple<double, double, double>> {
        const auto it = g_usage.find({form, callers});
        if (it == g_usage.end() || it->second.done <= 0) return std::nullopt;
        const Usage& u = it->second;
        return std::tuple{u.used.cpu_us_per(u.done), u.used.switches_per(u.done),
                          static_cast<double>(u.allocations) / static_cast<double>(u.done)};
    };
    for (int callers : {1, 8, 64}) {
        std::string line;
        for (const char* form :
             {"dispatcher", "one strand", "one worker", "on runtime", "bare", "bare batched", "bare tcp", "exchange floor", "floor",
              "asio floor"}) {
            const auto u = per(form, callers);
            if (!u) continue;
            const auto [cpu, switches, allocations] = *u;
            char part[128];
            std::snprintf(part, sizeof part, "%s%s %.1f us %.2f cs %.1f allocs", line.empty() ? "" : ", ", form, cpu,
                          switches, allocations);
            line += part;
        }
        if (!line.empty()) std::printf("callers %2d, client CPU, context switches and heap blocks per request: %s\n", callers, line.c_str());
    }
    // The dispatcher beside one floor exchange (half a signature's floor), from this run's rows.
    for (int callers : {1, 8, 64}) {
        const auto f = per("exchange floor", callers);
        if (!f || std::get<0>(*f) <= 0) continue;
        for (const char* form : {"dispatcher", "one worker", "on runtime"}) {
            const auto d = per(form, callers);
            if (!d) continue;
            std::printf("callers %2d, %s / one floor exchange: CPU %.2f x (%.1f us against %.1f us), context "
                        "switches %.2f against %.2f\n",
                        callers, form, std::get<0>(*d) / std::get<0>(*f), std::get<0>(*d), std::get<0>(*f),
                        std::get<1>(*d), std::get<1>(*f));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<cpu_set_t> sim_cpus;
    if (!velmora::bench::take_sim_cpus(argc, argv, sim_cpus)) return 2;
    velmora::bench::InterleavedArgs args(argc, argv);
    benchmark::Initialize(args.argc(), args.argv());
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv())) return 1;
    int status = 0;
    try {
        g_pki = sim::TestPki::generate();
        g_hsm = std::make_unique<velmora::bench::SimProcess>(sim_cpus, serve);
        g_echo = std::make_unique<velmora::bench::SimProcess>(sim_cpus, serve_echo);
        g_floor_keys = velmora::bench::exchange_floor::Keys::make();
        g_floor_server = std::make_unique<velmora::bench::SimProcess>(
            sim_cpus, [] { return velmora::bench::exchange_floor::serve(g_floor_keys); });
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_dispatcher_bench: %s\n", e.what());
        status = 1;
    }
    benchmark::Shutdown();
    print_summary();
    // Last forked first: a later child holds the pipes that keep an earlier one up.
    g_floor_server.reset();
    g_echo.reset();
    g_hsm.reset();
    return status;
}
