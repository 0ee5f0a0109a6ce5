// The cluster provider built from a configuration file naming simulated HSMs, as a
// provider start builds it: its allowed features and device records come from every
// node, its choices spread over them, it keeps serving from the other node while one
// goes down and takes the node back once it returns; and a key copied between two nodes
// as a masked object arrives unchanged.

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "codec/random_commands.hpp"
#include "common/config_file.hpp"
#include "connection/masked_object.hpp"
#include "connection/request_loop.hpp"
#include "core/firmware_error.hpp"
#include "provider/device_info.hpp"
#include "provider/provider_factory.hpp"
#include "sim/client_runtime.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_cluster_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::integration {
namespace cluster_provider_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using provider::Ark1Connection;
using StateKind = connection::HsmConnectionState::Kind;

// Generous: under the sanitizers on a loaded machine a TLS handshake may take seconds.
constexpr std::chrono::seconds kLongWait{120};

// The production hooks but for bring-up limits fit for a loaded machine, short back-offs
// and the pool monitor's period.
provider::ProviderHooks network_hooks(std::chrono::milliseconds monitor_period) {
    // Fields not set here keep the defaults of `BringUpTimings`.
    connection::BringUpTimings timings;
    timings.request_limit = 30s;
    timings.connect_schedule.attempt_limit = 30s;
    // One retry makes two attempts, each cut off after 30 s, with a wait of 10 ms between them:
    // about 60 s at worst. That has to stay below `kLongWait`, or a slow connect would end in the
    // run's limit instead of its own error.
    timings.connect_schedule.retries = 1;
    timings.connect_schedule.base_delay = 10ms;
    timings.connect_schedule.max_delay = 20ms;
    provider::ProviderHooks hooks;
    hooks.pool.backend = connection::make_network_backend(timings, {std::chrono::minutes(10), 3});
    // The tests choose this to suit what they watch: an hour where a repeated check must play no
    // part, 200 ms where such a check has to find a restarted node.
    hooks.pool.monitor.period = monitor_period;
    hooks.pool_retry_initial = 10ms;
    hooks.pool_retry_maximum = 20ms;
    return hooks;
}

// Which node a connection reaches: its index, or the node count for none.
std::size_t node_of(const std::vector<std::string>& hosts, const connection::HsmConnection& c) {
    // A linear search, so an address listed twice yields its first index. An unknown address
    // yields `hosts.size()`, which is out of range for `hosts` itself: callers either keep one
    // extra slot for it or check the value before they index with it.
    std::size_t i = 0;
    while (i < hosts.size() && hosts[i] != c.hsm_info().ip()) ++i;
    return i;
}

// Position i holds the address of simulated node i. This order lets the result of `node_of` stand
// for a node number in calls such as `cluster.store(i)` and `cluster.mgmt(i)`.
std::vector<std::string> hosts_of(const sim::SimCluster& cluster) {
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < cluster.size(); ++i) hosts.push_back(cluster.host(i));
    return hosts;
}

// `rounds` look-ups and choices; how often each node was chosen (the last slot: none).
asio::awaitable<std::vector<std::size_t>> count_choices(std::shared_ptr<Ark1Connection> p, std::vector<std::string> hosts,
                                                        int rounds) {
    // For two nodes this makes three slots. A failed look-up, an empty choice and a connection
    // whose address is not in `hosts` all end in slot 2, so the counts add up to `rounds` whatever
    // happens.
    std::vector<std::size_t> counts(hosts.size() + 1, 0);
    for (int i = 0; i < rounds; ++i) {
        auto found = co_await p->get_hsm_connection();
        if (!found) {
            ++counts.back();
            continue;
        }
        // The list is moved into the balancer, so it cannot be used for a second choice; the next
        // round starts with a look-up of its own.
        auto chosen = p->choose_with_load_balancer(std::move(*found));
        ++counts[chosen ? node_of(hosts, *chosen) : hosts.size()];
    }
    co_return counts;
}

// `build` reports trouble by throwing because it returns a value: the fatal assertions of
// GoogleTest work only in functions returning void. A throw ends the test with the error's text.
class ClusterProviderTest : public sim::testing::SimClusterSuite {
protected:
    // The file read and parsed as a provider start does, then the factory over its entries.
    std::shared_ptr<Ark1Connection> build(sim::ClientRuntime& rt, const sim::SimClusterConfig& written,
                                          provider::ProviderHooks hooks) {
        auto text = common::read_config_file(written.path);
        if (!text) throw std::runtime_error(text.error().display());
        auto sdk = common::SdkConfig::create(*text);
        if (!sdk) throw std::runtime_error(sdk.error().display());
        auto built = rt.run(provider::instantiate_cluster_providers(
                                sdk->config().clusters, core::build_client_info(core::ClientKind::Ksp, std::string("test-os")),
                                std::nullopt, std::move(hooks)),
                            kLongWait);
        // Tested before `front()`, which is undefined on an empty vector. The written file
        // describes one cluster, so one entry is expected, and that entry can still hold an error.
        if (built.size() != 1) throw std::runtime_error("one provider expected");
        if (!built.front()) throw std::runtime_error(built.front().error().display());
        return *built.front();
    }

};

// ---------------------------------------------------------------- built from the file

TEST_F(ClusterProviderTest, ServesEveryNodeOfTheConfiguredCluster) {
    // One row of the test; each gets a cluster, a runtime and a provider of its own, so nothing
    // carries over between rows.
    struct Case {
        const char* name;
        bool ipv6;
        std::vector<std::size_t> configured;  // the others join through discovery
    };
    const std::vector<Case> cases = {
        {"both nodes configured", false, {0, 1}},
        {"node 0 on an IPv6 literal", true, {0, 1}},
        {"node 1 discovered", false, {0}},
    };
    // Asked once and used twice: to pass over the IPv6 row and, after the loop, to report the
    // skip. `GTEST_SKIP` returns from the test body, so raising it inside the loop would drop the
    // rows that follow.
    const bool have_ipv6 = sim::SimCluster::ipv6_loopback_available();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ipv6 && !have_ipv6) continue;  // reported by the skip below
        test_support::LogCapture logs;
        // The two nodes grant different lists that share one name. Two lists of two names with one
        // in common merge to three features, which is why three numbers are expected below; a
        // provider that asked one node alone would end up with two.
        sim::SimCluster cluster(*pki_, {.nodes = 2, .ipv6 = c.ipv6, .configure = [](std::size_t node, sim::SimNodeConfig& n) {
                                            n.mgmt.allowed_features =
                                                node == 0 ? std::vector<std::string>{"MtlsConfiguration", "CertificateOperations"}
                                                          : std::vector<std::string>{"CertificateOperations",
                                                                                     "AllowEcdsaWithWeakHash"};
                                        }});
        const std::vector<std::string> hosts = hosts_of(cluster);
        // Declared after the cluster, and so destroyed before it: the client side is gone before
        // the simulated nodes it talks to.
        sim::ClientRuntime rt;
        auto p = build(rt, cluster.write_config(dir_, c.configured), network_hooks(std::chrono::hours(1)));

        auto found = rt.run(p->get_hsm_connection(), kLongWait);
        ASSERT_TRUE(found) << found.error().display();
        std::vector<std::string> order;
        // A set, since the order in which nodes appear in the list is not fixed. An unknown
        // address would add the value 2 and fail the comparison, just as a missing node would.
        std::set<std::size_t> nodes;
        for (const auto& connection : *found) {
            order.push_back(connection->display());
            nodes.insert(node_of(hosts, *connection));
        }
        EXPECT_EQ(nodes, (std::set<std::size_t>{0, 1}));

        // Each node was asked once, in the clear; the grants merge and the weak hash follows them.
        for (std::size_t i = 0; i < 2; ++i) {
            // Holds for the discovered node as well: a node that joins through discovery is asked
            // for its features once, like a configured one.
            EXPECT_EQ(cluster.mgmt(i).client_data_requests(), 1U) << "node " << i;
            EXPECT_TRUE(cluster.mgmt(i).client_data_requests_were_plain()) << "node " << i;
        }
        EXPECT_EQ(p->client_data()->read_allowed_features(), (cluster::FeatureSet{0, 1, 8}));
        // Node 1 alone grants the weak hash, so one node's grant is enough to turn the flag on for
        // the whole provider.
        EXPECT_TRUE(p->flags().enable_ecdsa_with_weak_hash);

        // One record per node, in connection order, named by address (no cluster id).
        auto records = rt.run(provider::get_all_device_info(*p), kLongWait);
        // Fatal, because the loop below indexes `order` by record number.
        ASSERT_EQ(records.size(), 2U);
        std::set<std::string> serials;
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(records[i]) << records[i].error().display();
            EXPECT_EQ(records[i]->name, order[i]);
            serials.insert(records[i]->texts[0]);
            EXPECT_EQ(records[i]->manufacturer, "Hollent Semiconductors, Inc.");
            EXPECT_EQ(records[i]->fips_state, "2 [FIPS mode with single factor authentication]");
            EXPECT_EQ(records[i]->server_features, (std::vector<std::uint8_t>{0, 1, 8}));
        }
        // Compared as sets: together with the size of two, this shows that the records come from
        // different nodes and not twice from one.
        EXPECT_EQ(serials, (std::set<std::string>{cluster.serial(0), cluster.serial(1)}));
        // The single query may be answered by either node, so the test asks only that the serial
        // is one of the two.
        auto one = rt.run(provider::get_device_info(*p), kLongWait);
        ASSERT_TRUE(one) << one.error().display();
        EXPECT_TRUE(serials.contains(one->texts[0]));
        // Counts both queries above together, the one for all nodes and the one for a single node.
        EXPECT_EQ(logs.count(spdlog::level::info, "Retrieving HSM information."), 2U);

        // Idle nodes weigh the same: the random tie-break spreads the choices.
        const auto counts = rt.run(count_choices(p, hosts, 1000), kLongWait);
        // With an even split each node expects 500 of 1000 choices, with a standard deviation of
        // about 16. The bound of 334 lies some ten deviations lower, so chance will not fail the
        // test, while a balancer that favours one node by more than two to one will.
        EXPECT_GE(counts[0], 334U);
        EXPECT_GE(counts[1], 334U);
        EXPECT_EQ(counts[2], 0U) << "every round found and chose a connection";
        // Gives up the test's reference while the runtime and the simulated nodes still exist.
        p.reset();
    }
    if (!have_ipv6) GTEST_SKIP() << "no ::1 on this machine: the IPv6 row did not run";
}

// ---------------------------------------------------------------- failover

// One caller's call: look-up, choice, random bytes on the chosen connection.
struct CallOutcome {
    // Fixed at the start: a call begun while the node was stopping is judged by that phase even if
    // it ends in the next one.
    int phase = 0;  // when the call started
    // Holds the node count, 2 in the failover test, when the call ended before a connection was
    // chosen.
    std::size_t node = 0;
    bool ok = false;
    bool retryable = false;
    // The connection was found between a reconnect's states.
    bool connecting = false;
    // Empty for a successful call.
    std::string error;
};

// Shared by the test, the calling coroutines and their completion handlers, which hold it through
// a `shared_ptr`; the last of them to finish frees it. The arrays are indexed by the failover
// test's `Phase`, 0 to 4, so a further phase needs a further slot in both.
struct Callers {
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0};
    std::array<test_support::Counter, 5> successes;       // by phase started
    std::array<test_support::Counter, 5> node1_successes;  // by phase started
    // Raised by the completion handler of each coroutine, whether it returned or threw, so waiting
    // for the number of callers means that none is still running.
    test_support::Counter ended;
    std::atomic<int> threw{0};
    std::mutex mutex;
    std::vector<CallOutcome> outcomes;  // guarded by `mutex`
};

// `connecting` is kept apart from `retryable` because the failover test accepts either of them as
// the mark of a node that is coming back.
void note_failure(CallOutcome& out, const core::HsmConnectionError& e) {
    out.retryable = e.is_retryable();
    out.connecting = e.kind() == core::HsmConnectionErrorKind::ConnectingInProgress;
    out.error = e.display();
}

// The provider and the hosts are taken by value: they live in the coroutine's frame and stay valid
// across its suspensions, which references to a caller's locals might not. Each step that fails
// ends the call with what is known so far, and `ok` is set after the last one.
asio::awaitable<CallOutcome> one_call(std::shared_ptr<Ark1Connection> p, std::vector<std::string> hosts, int phase) {
    CallOutcome out;
    out.phase = phase;
    // Replaced once a connection is chosen. Until then it keeps a failed look-up from being blamed
    // on node 0, the field's default.
    out.node = hosts.size();
    auto found = co_await p->get_hsm_connection();
    if (!found) {
        out.retryable = found.error().is_retryable();
        out.error = found.error().display();
        co_return out;
    }
    auto chosen = p->choose_with_load_balancer(std::move(*found));
    if (!chosen) {
        out.error = "no connection chosen";
        co_return out;
    }
    // Recorded before the steps that can fail on this connection, so their errors carry the node
    // they came from.
    out.node = node_of(hosts, *chosen);
    auto handle = chosen->get_session_handle();
    if (!handle) {
        note_failure(out, handle.error());
        co_return out;
    }
    auto request = codec::create_generate_random_request(*handle, 8);
    if (!request) {
        out.error = request.error().display();
        co_return out;
    }
    auto answer = co_await connection::send_request(*chosen, std::move(*request));
    if (!answer) {
        note_failure(out, answer.error());
        co_return out;
    }
    // The length must match the one in the request above, 8 bytes.
    auto bytes = codec::process_generate_random_response(std::move(*answer), 8);
    if (!bytes) {
        out.retryable = bytes.error().is_retryable();
        out.error = bytes.error().display();
        co_return out;
    }
    out.ok = true;
    co_return out;
}

asio::awaitable<void> call_until_stopped(std::shared_ptr<Ark1Connection> p, std::vector<std::string> hosts,
                                         std::shared_ptr<Callers> callers) {
    while (!callers->stop.load()) {
        // The phase is read once, before the call starts, and travels with its outcome.
        CallOutcome out = co_await one_call(p, hosts, callers->phase.load());
        if (out.ok) {
            const auto phase = static_cast<std::size_t>(out.phase);
            callers->successes[phase].add();
            if (out.node == 1) callers->node1_successes[phase].add();
        }
        // Taken after the call has finished, so no suspension happens while the mutex is held. It
        // is needed because the failover test's runtime has two threads and callers can finish at
        // the same moment.
        std::lock_guard lock(callers->mutex);
        callers->outcomes.push_back(std::move(out));
    }
}

TEST_F(ClusterProviderTest, KeepsServingWhileANodeIsDownAndTakesItBack) {
    // The order matters twice: the values index the arrays in `Callers`, and they convert to the
    // `int` stored in `phase`.
    enum Phase { Running, Stopping, Noticed, Restarting, Back };
    sim::SimCluster cluster(*pki_, {.nodes = 2});
    const std::vector<std::string> hosts = hosts_of(cluster);
    sim::ClientRuntime rt(2);
    // A short monitor period: the restarted node is taken back at the next check.
    auto p = build(rt, cluster.write_config(dir_), network_hooks(200ms));
    // The pool's own object for node 1. The test follows this one object through the stop and the
    // restart, so it also relies on the pool reviving the connection in place.
    std::shared_ptr<connection::HsmConnection> member1;
    for (const auto& member : rt.run(p->connection_pool()->get_all_connections())) {
        if (node_of(hosts, *member) == 1) member1 = member;
    }
    ASSERT_NE(member1, nullptr);

    auto callers = std::make_shared<Callers>();
    // The number 8 recurs in the two waits on `ended`; changing it here alone would make them
    // return early or run into their limit.
    for (int i = 0; i < 8; ++i) {
        asio::co_spawn(rt.executor(), call_until_stopped(p, hosts, callers), [callers](std::exception_ptr e) {
            if (e) callers->threw.fetch_add(1);
            callers->ended.add();
        });
    }
    // Stops the callers however the test ends.
    struct StopCallers {
        // Needed for the early returns of the fatal assertions: without it the coroutines would go
        // on calling while the test's locals are destroyed. Declared after the runtime and the
        // cluster, it is destroyed before them, so both still work while it waits. On the normal
        // path the callers have already ended and the wait returns at once.
        std::shared_ptr<Callers> callers;
        ~StopCallers() {
            callers->stop = true;
            static_cast<void>(callers->ended.wait_for_at_least(8, kLongWait));
        }
    } stop_callers{callers};

    ASSERT_TRUE(callers->successes[Running].wait_for_at_least(40, kLongWait));
    // Set before the stop, so calls begun from here on are not counted as `Running`. One already
    // under way can still fail, which is why the checks at the end excuse that phase too.
    callers->phase = Stopping;
    cluster.stop(1);
    // The strict phase begins only once the client itself has seen the loss. Until then the
    // balancer may still pick node 1.
    rt.run(member1->state_reached(StateKind::Disconnected), kLongWait);
    callers->phase = Noticed;
    ASSERT_TRUE(callers->successes[Noticed].wait_for_at_least(40, kLongWait));

    // Ends the strict phase before the node returns: a call that meets node 1 half connected must
    // not carry the `Noticed` label.
    callers->phase = Restarting;
    // Read while the node is down, so one request more can only have come after the restart.
    const std::size_t requests_before = cluster.hsm(1).requests_received();
    cluster.restart(1);
    rt.run(member1->state_reached(StateKind::Ready), kLongWait);
    callers->phase = Back;
    EXPECT_TRUE(cluster.hsm(1).wait_for(sim::HsmSimulator::Counter::RequestsReceived, requests_before + 1, kLongWait));
    // Stricter than the count of requests: it takes a caller's complete call, begun after the
    // connection was ready and answered by node 1.
    ASSERT_TRUE(callers->node1_successes[Back].wait_for_at_least(1, kLongWait)) << "node 1 is chosen again";

    callers->stop = true;
    ASSERT_TRUE(callers->ended.wait_for_at_least(8, kLongWait));
    EXPECT_EQ(callers->threw.load(), 0);
    std::lock_guard lock(callers->mutex);
    for (const auto& out : callers->outcomes) {
        SCOPED_TRACE(::testing::Message() << "phase " << out.phase << ", node " << out.node << ": " << out.error);
        // While the loss is known, no call may fail or touch node 1. In the other phases a failure
        // is excused if it came from node 1 and can be retried or met a reconnect; a failed
        // look-up or choice carries node 2 and so fails the test.
        if (out.phase == Noticed) {
            EXPECT_TRUE(out.ok);
            EXPECT_EQ(out.node, 0U);
        } else if (!out.ok) {
            // A call that reached node 1 between a reconnect's states finds it connecting.
            EXPECT_TRUE(out.retryable || out.connecting);
            EXPECT_EQ(out.node, 1U) << "only the stopped node fails";
        }
    }
    p.reset();
}

// ---------------------------------------------------------------- masked objects

std::vector<unsigned char> private_der(EVP_PKEY* key) {
    // A null pointer makes `i2d_PrivateKey` allocate the buffer itself and store its address here.
    // The caller then owns it, hence the copy into a vector and the `OPENSSL_free`.
    unsigned char* out = nullptr;
    const int n = i2d_PrivateKey(key, &out);
    if (n <= 0) return {};
    std::vector<unsigned char> der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// Why a copy failed: the extraction's error, or the insertion's boxed one.
struct CopyFailure {
    std::string text;
    // Empty when the extraction went well and the insertion failed, and also when a session handle
    // was missing.
    std::optional<connection::MaskedObjectErrorKind> extraction;
    bool firmware = false;  // the insertion's error is the HSM's answer
};

// Masks the object on one node and unmasks it on the other, each under that node's own session.
// The same handle goes to both calls, and the test then looks the copy up under it.
asio::awaitable<std::expected<void, CopyFailure>> copy_object(std::shared_ptr<connection::HsmConnection> from,
                                                              std::shared_ptr<connection::HsmConnection> to,
                                                              std::uint64_t handle) {
    auto from_session = from->get_session_handle();
    auto to_session = to->get_session_handle();
    if (!from_session || !to_session) co_return std::unexpected(CopyFailure{"no session handle"});
    auto blob = co_await connection::extract_masked_object(*from, handle, *from_session);
    if (!blob) co_return std::unexpected(CopyFailure{blob.error().debug(), blob.error().kind()});
    auto inserted = co_await connection::insert_masked_object(*to, handle, *blob, *to_session);
    if (!inserted) {
        // The reference points into `inserted`, which lives until the coroutine ends. The cast is
        // made on a pointer so that another type of error gives null instead of an exception.
        const core::VelmoraInnerError& e = inserted.error().get();
        co_return std::unexpected(
            CopyFailure{e.debug(), std::nullopt, dynamic_cast<const core::FirmwareError*>(&e) != nullptr});
    }
    co_return std::expected<void, CopyFailure>{};
}

TEST_F(ClusterProviderTest, AMaskedObjectCopiesAKeyBetweenNodes) {
    // Node 2 masks under a key of its own: it is not of this cluster's HSMs.
    sim::SimCluster cluster(*pki_, {.nodes = 3, .configure = [](std::size_t node, sim::SimNodeConfig& n) {
                                        // Nodes 0 and 1 keep the key they have in common, which is
                                        // what lets a blob from one be opened by the other.
                                        if (node == 2) n.keys.masking_key = sim::Bytes(32, 0x5A);
                                    }});
    const std::vector<std::string> hosts = hosts_of(cluster);
    sim::ClientRuntime rt;
    auto p = build(rt, cluster.write_config(dir_), network_hooks(std::chrono::hours(1)));
    std::array<std::shared_ptr<connection::HsmConnection>, 3> members;
    for (const auto& member : rt.run(p->connection_pool()->get_all_connections())) {
        const std::size_t node = node_of(hosts, *member);
        // Must come before the write: an unknown address gives 3, one past the end of `members`.
        ASSERT_LT(node, 3U);
        members[node] = member;
    }

    sim::ObjectStore& source = cluster.store(0);
    const sim::Attributes label = {{sim::attr::kLabel, sim::Bytes{'k', '1'}}, {sim::attr::kExtractable, 1U}};
    const auto aes = source.generate_secret(sim::kKeyTypeAes, 32, label);
    const auto ec = source.generate_ec_pair(NID_X9_62_prime256v1, label, label);
    ASSERT_TRUE(aes && ec);

    const struct {
        const char* name;
        std::uint64_t handle;
    } copies[] = {{"AES key", *aes}, {"EC private key", ec->private_handle}, {"EC public key", ec->public_handle}};
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        auto copied = rt.run(copy_object(members[0], members[1], c.handle), kLongWait);
        ASSERT_TRUE(copied) << copied.error().text;
        const auto original = source.object(c.handle);
        const auto copy = cluster.store(1).object(c.handle);
        ASSERT_TRUE(original && copy);
        EXPECT_EQ(copy->object_class, original->object_class);
        EXPECT_EQ(copy->key_type, original->key_type);
        EXPECT_EQ(copy->attributes, original->attributes);
        EXPECT_EQ(cluster.store(1).secret_bytes(c.handle), source.secret_bytes(c.handle));
        const auto original_key = source.evp_pkey(c.handle);
        const auto copied_key = cluster.store(1).evp_pkey(c.handle);
        // Both stores must agree on whether the object has an `EVP_PKEY` at all. Being fatal, this
        // also means that a non-null original guarantees a non-null copy below.
        ASSERT_EQ(original_key == nullptr, copied_key == nullptr);
        if (original_key) {
            EXPECT_EQ(EVP_PKEY_eq(original_key.get(), copied_key.get()), 1);
            // `EVP_PKEY_eq` compares the public parts and parameters, so a private key is compared
            // by its encoding as well.
            if (original->object_class == sim::kClassPrivateKey) {
                EXPECT_EQ(private_der(copied_key.get()), private_der(original_key.get()));
            }
        }
    }

    // Each row breaks a different half of the copy: the unknown handle stops at the extraction on
    // node 0, while the other passes it and is refused by the HSM of node 2.
    const struct {
        const char* name;
        std::uint64_t handle;
        std::size_t to;
        std::optional<connection::MaskedObjectErrorKind> extraction;
        bool firmware;
    } failures[] = {
        {"an unknown handle", 0xDEAD, 1, connection::MaskedObjectErrorKind::Internal, false},
        {"a node masking under another key", *aes, 2, std::nullopt, true},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        auto copied = rt.run(copy_object(members[0], members[f.to], f.handle), kLongWait);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().extraction, f.extraction) << copied.error().text;
        EXPECT_EQ(copied.error().firmware, f.firmware) << copied.error().text;
    }
    // The refused insertion must leave nothing behind under the handle it was given.
    EXPECT_FALSE(cluster.store(2).object(*aes)) << "nothing arrived";
    p.reset();
}

}  // namespace cluster_provider_test
}  // namespace velmora::integration
