// Key objects: the kind a handle gives, the stored handle, the builder's refusals, the
// node set of a persistent key, detaching an ephemeral key and the debug forms.

#include "session/records/hsm_key.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "session/records/key_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace hsm_key_test {

using connection::HsmConnection;
using test_support::IsError;
using test_support::LogCapture;
using test_support::run_sync;
using namespace std::chrono_literals;

// Key objects have no empty state, which run_sync's future would need.
template <class T>
T hsm_key_run(boost::asio::awaitable<T> op) {
    // The optional gives run_sync a result type with an empty state. The operation comes in as a
    // parameter and not as a capture, so it is kept in the coroutine's own frame.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
    };
    return *run_sync(wrapped(std::move(op)));
}

// Never connects: the keys only read a connection's identity and node id.
class IdleBackend final : public connection::ConnectionBackend {
public:
    // Ends at once with Disconnected, so a test that did bring the connection up would get an
    // error and never reach a network.
    boost::asio::awaitable<connection::BringUpResult> bring_up(const HsmConnection&) override {
        co_return std::unexpected(core::HsmConnectionError(core::HsmConnectionErrorKind::Disconnected));
    }
    std::shared_ptr<dispatcher::KeepAliveTarget> keep_alive_target(std::shared_ptr<const connection::ConnectedHsm>) override {
        return nullptr;
    }
    bool servers_healthy(const connection::ConnectedHsm&) const override { return false; }
};

// The node id ends up in the node set of a persistent key, while address and port decide whether a
// detach matches.
std::shared_ptr<HsmConnection> make_connection(std::string ip, std::optional<std::uint32_t> node,
                                               std::uint16_t port = 1792) {
    return HsmConnection::create(nullptr, connection::HsmInfo(std::move(ip), port, 1, node, std::nullopt), nullptr, 5s,
                                 false, std::make_shared<IdleBackend>());
}

// Sets only what the caller gives, so a missing handle or connection is one the builder was never
// told about. An expired weak pointer still counts as given.
std::expected<HsmKey, session::KeyBuilderError> build(std::optional<std::uint64_t> handle,
                                                       std::optional<std::weak_ptr<HsmConnection>> connection,
                                                       bool masked = false) {
    HsmKeyBuilder builder;
    if (handle) builder.set_key_handle(*handle);
    if (connection) builder.set_connection(*connection);
    if (masked) builder.set_masked_object(secret_alloc::SecretVec::copy_of(std::vector<std::uint8_t>{0xDE, 0xAD}));
    // The local builder stays alive for the whole operation, because hsm_key_run drives the
    // coroutine to its end before returning.
    return hsm_key_run(builder.build());
}

TEST(HsmKey, BitSeventeenAloneDecidesTheKindAndTheHandleReadsBack) {
    const auto conn = make_connection("10.0.0.1", 5);
    struct Case {
        std::uint64_t handle;
        bool ephemeral;
    };
    // Bit 17 is the mask 0x20000. The fifth handle has every bit except that one and is
    // persistent; the sixth has it too and is ephemeral. In the last, the byte for bits 16 to 23
    // is 0x04, which sets bit 18 only.
    const Case cases[] = {
        {0x20001, true},
        {0x1, false},
        {0x20000, true},
        {0x0, false},
        {0xFFFFFFFFFFFDFFFFull, false},
        {0xFFFFFFFFFFFFFFFFull, true},
        {0x0102030405040708ull, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handle);
        EXPECT_EQ(is_session_handle(c.handle), c.ephemeral);
        auto key = build(c.handle, conn);
        ASSERT_TRUE(key.has_value());
        // Exactly one of the two accessors gives a pointer, so a null check is enough to tell the
        // kind.
        EXPECT_EQ(key->ephemeral() != nullptr, c.ephemeral);
        EXPECT_EQ(key->persistent() != nullptr, !c.ephemeral);
        EXPECT_EQ(key->handle(), c.handle);
    }
}

TEST(HsmKey, HandleIsStoredBigEndianAndPrintedAsDecimalBytes) {
    const auto conn = make_connection("10.0.0.1", 5);
    const auto ephemeral = build(0x20001, conn);
    ASSERT_TRUE(ephemeral.has_value());
    // 0x20001 is 2 * 65536 + 1, so with the most significant byte first the 2 lands at index 5 and
    // the 1 at index 7.
    const HandleBytes expected{0, 0, 0, 0, 0, 2, 0, 1};
    EXPECT_EQ((*ephemeral->ephemeral())->hsm_handle, expected);
    EXPECT_EQ(ephemeral->debug(),
              "Ephemeral(EphemeralHsmKey { hsm_handle: [0, 0, 0, 0, 0, 2, 0, 1], hsm_connection: RwLock { data: "
              "Some((Weak)) } })");

    // The bytes differ enough for a wrong order to show. The sixth is 4 and not 6 because 6 would
    // set bit 17 of the handle and make the key ephemeral.
    const auto persistent = build(0x0102030405040708ull, conn);
    ASSERT_TRUE(persistent.has_value());
    EXPECT_EQ(persistent->debug(),
              "Persistent(PersistentHsmKey { hsm_handle: [1, 2, 3, 4, 5, 4, 7, 8], available_nodes: {5: ()} })");
}

TEST(HsmKey, BuilderRefusesWhatItCannotBuildAndLogsNothingForIt) {
    const auto conn = make_connection("10.0.0.1", 5);
    // The temporary shared pointer dies at the end of this statement, which leaves a weak pointer
    // that is set but expired.
    std::weak_ptr<HsmConnection> gone = make_connection("10.0.0.9", 9);
    struct Case {
        const char* name;
        std::optional<std::uint64_t> handle;
        std::optional<std::weak_ptr<HsmConnection>> connection;
        std::optional<KeyBuilderErrorKind> error;
        const char* text;
    };
    // When handle and connection are both missing, the handle is the one reported. A session
    // handle needs a connection to be given, though a dropped one is enough; a token handle builds
    // without any.
    const Case cases[] = {
        {"no handle, with connection and masked object", std::nullopt, conn, KeyBuilderErrorKind::KeyHandleRequired,
         "KeyHandle is needed to build the key"},
        {"no handle, nothing else", std::nullopt, std::nullopt, KeyBuilderErrorKind::KeyHandleRequired,
         "KeyHandle is needed to build the key"},
        {"session handle without connection", 0x20001, std::nullopt, KeyBuilderErrorKind::HsmConnectionRequired,
         "HsmConnection is needed to build the key"},
        {"session handle on a dropped connection", 0x20001, gone, std::nullopt, ""},
        {"token handle without connection", 0x1, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const auto key = build(c.handle, c.connection, true);
        if (c.error) {
            EXPECT_THAT(key, IsError(*c.error, c.text));
            EXPECT_TRUE(logs.records().empty());
        } else {
            // The log is not compared here, because creating a persistent key writes a trace line
            // even when all goes well.
            EXPECT_TRUE(key.has_value());
        }
    }
}

TEST(HsmKey, AKeyOnADroppedConnectionHasNoConnection) {
    auto conn = make_connection("10.0.0.1", 5);
    const HsmKey key = create_ephemeral_key(0x20001, conn, std::nullopt);
    const auto& record = **key.ephemeral();
    EXPECT_EQ(run_sync(record.connection()), conn);
    // conn is the last owner, since the key holds its connection weakly. After this the key lives
    // on, but connection() has nothing to return.
    conn.reset();
    EXPECT_EQ(run_sync(record.connection()), nullptr);
}

TEST(HsmKey, CopiesShareOneRecord) {
    const HsmKey key = create_ephemeral_key(0x20001, make_connection("10.0.0.1", 5), std::nullopt);
    const HsmKey copy = key;  // NOLINT(performance-unnecessary-copy-initialization)
    // One address means that a change made through one copy, such as a detach, is seen through the
    // other.
    EXPECT_EQ(key.ephemeral()->get(), copy.ephemeral()->get());
}

TEST(HsmKey, PersistentKeyStartsWithTheNodeOfItsConnection) {
    const auto with_node = make_connection("10.0.0.1", 5);
    const auto without_node = make_connection("10.0.0.2", std::nullopt, 2223);
    std::weak_ptr<HsmConnection> gone = make_connection("10.0.0.3", 7);
    const std::string trace = "trace|Creating Persistent Key.";
    struct Case {
        const char* name;
        std::optional<std::weak_ptr<HsmConnection>> connection;
        std::vector<std::uint32_t> nodes;
        // The whole expected log, in order. A missing or expired connection leaves just the trace
        // line; the warning is for a connection that is alive but has no node id.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no connection", std::nullopt, {}, {trace}},
        {"dropped connection", gone, {}, {trace}},
        {"live connection with a node id", with_node, {5}, {trace}},
        {"live connection without node id",
         without_node,
         {},
         {trace,
          "warning|KS001: Unable to retrieve node ID from connection HSM { IP: \"10.0.0.2\", Port: 2223 }. Skipping "
          "key sync on this node"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const HsmKey key = hsm_key_run(create_persistent_key(0x1, c.connection, std::nullopt));
        ASSERT_NE(key.persistent(), nullptr);
        EXPECT_EQ((*key.persistent())->available_nodes.snapshot(), c.nodes);
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

TEST(HsmKey, DetachTakesTheConnectionOnlyForTheSameHsmAndOnlyOnce) {
    const auto conn = make_connection("10.0.0.1", 5);
    const auto other_address = make_connection("10.0.0.2", 5);
    const auto other_port = make_connection("10.0.0.1", 5, 1793);
    const auto same_hsm = make_connection("10.0.0.1", 6);  // another object, same address and port
    const HsmKey key = create_ephemeral_key(0x20001, conn, std::nullopt);
    auto& record = **key.ephemeral();

    // Address and port must both match. Each of these two connections differs in one of them, so
    // nothing is detached and the key keeps its connection.
    EXPECT_FALSE(run_sync(ephemeral_key_state_write(record, *other_address)).has_value());
    EXPECT_FALSE(run_sync(ephemeral_key_state_write(record, *other_port)).has_value());
    EXPECT_EQ(run_sync(record.connection()), conn);

    // The connection passed in is another object with another node id, yet it matches. What comes
    // back is the connection the key had stored, not the one passed in.
    const auto detached = run_sync(ephemeral_key_state_write(record, *same_hsm));
    ASSERT_TRUE(detached.has_value());
    EXPECT_EQ(detached->lock(), conn);
    EXPECT_EQ(run_sync(record.connection()), nullptr);
    EXPECT_NE(record.debug().find("RwLock { data: None }"), std::string::npos);

    // The first detach left the key without a connection, so even the exact one finds nothing to
    // take now.
    EXPECT_FALSE(run_sync(ephemeral_key_state_write(record, *conn)).has_value());
}

TEST(HsmKey, DebugShowsLockedWhileADetachWaitsForTheLock) {
    const auto conn = make_connection("10.0.0.1", 5);
    const HsmKey key = create_ephemeral_key(0x20001, conn, std::nullopt);
    auto& record = **key.ephemeral();
    // Held until the reset below. The detach needs the lock for writing, so it cannot finish
    // before that.
    auto reader = record.connection_lock.try_read();
    ASSERT_TRUE(reader.has_value());

    boost::asio::io_context ioc;
    // The outer optional stays empty until the coroutine has finished. The inner one is the
    // detach's answer: the connection taken, or nothing.
    std::optional<std::optional<std::weak_ptr<HsmConnection>>> result;
    // The lambda itself is handed over, not the result of calling it, so co_spawn keeps the
    // closure with its captured references for as long as the coroutine runs.
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { result = co_await ephemeral_key_state_write(record, *conn); },
        boost::asio::detached);
    // poll() runs what is ready and returns; run() could block here for good, because the reader
    // is released only further down on this same thread.
    ioc.poll();  // the detach now waits behind the reader
    EXPECT_FALSE(result.has_value());
    // The debug form must not wait for the lock but print a marker instead. Waiting would hang
    // this thread, which is also the one that has to release the reader.
    EXPECT_NE(key.debug().find("hsm_connection: RwLock { data: <locked> }"), std::string::npos);

    // Releasing the read lock lets the detach go on, but its coroutine still needs the io_context
    // to run, hence the call that follows.
    reader.reset();
    test_support::run_all(ioc);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_NE(key.debug().find("hsm_connection: RwLock { data: None }"), std::string::npos);
}

TEST(HsmKey, MaskedObjectNeverAppearsInADebugForm) {
    const auto conn = make_connection("10.0.0.1", 5);
    // One session handle and one token handle, so the debug forms of both kinds are covered.
    for (const std::uint64_t handle : {0x20001ull, 0x1ull}) {
        SCOPED_TRACE(handle);
        const auto key = build(handle, conn, true);
        ASSERT_TRUE(key.has_value());
        const std::string text = key->debug();
        EXPECT_EQ(text.find("masked"), std::string::npos);
        // Bytes are printed in decimal, so a leaked first byte of the masked object would read
        // 222. Neither the handle bytes nor node id 5 can produce that text by chance.
        EXPECT_EQ(text.find("222"), std::string::npos);  // 0xDE
        EXPECT_EQ(text.find("SecretVec"), std::string::npos);
    }
}

TEST(NodeSet, InsertsFromSeveralThreadsAreAllKeptInAscendingOrder) {
    NodeSet nodes;
    constexpr std::uint32_t kThreads = 4;
    constexpr std::uint32_t kEach = 500;
    {
        // The threads are joined when this vector goes out of scope, so every insert has finished
        // before the snapshot below is taken.
        std::vector<std::jthread> writers;
        for (std::uint32_t t = 0; t < kThreads; ++t) {
            writers.emplace_back([&nodes, t] {
                // Thread t walks its own numbers downwards in steps of four: thread 0 inserts
                // 1999, 1995 and so on, and thread 3 ends with 1999 - (499 * 4 + 3) = 0. Together
                // they give 0 to 1999 once each, so the ascending snapshot cannot come from
                // insertion order.
                for (std::uint32_t i = 0; i < kEach; ++i) nodes.insert((kEach * kThreads - 1) - (i * kThreads + t));
            });
        }
    }
    const auto all = nodes.snapshot();
    ASSERT_EQ(all.size(), kEach * kThreads);
    for (std::uint32_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
    EXPECT_TRUE(nodes.contains(0));
    EXPECT_FALSE(nodes.contains(kEach * kThreads));
    nodes.insert(7);  // already there
    EXPECT_EQ(nodes.size(), kEach * kThreads);
}

// The snapshot's one block and the set's size are its count, which repeated inserts and
// erases of absent nodes must leave alone; a shard emptied and filled again is read again.
TEST(NodeSet, SnapshotIsSizedByTheNodesHeld) {
    struct Op {
        bool insert;
        std::uint32_t node;
    };
    struct Case {
        std::string name;
        std::vector<Op> ops;
        std::vector<std::uint32_t> expected;
    };
    // Nodes equal modulo 8 share a shard, such as 9 and 17 or 3 and 11. In "erased, then inserted
    // again" the count goes 1, 2, 1, 1, 2: erasing 9 a second time must not lower it.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"nodes in two shards", {{true, 9}, {true, 4}}, {4, 9}},
        {"nodes in three shards", {{true, 2}, {true, 1}, {true, 3}}, {1, 2, 3}},
        {"a node inserted twice", {{true, 9}, {true, 9}, {true, 17}}, {9, 17}},
        {"an absent node erased", {{true, 9}, {false, 4}}, {9}},
        {"erased, then inserted again", {{true, 9}, {true, 1}, {false, 9}, {false, 9}, {true, 9}}, {1, 9}},
        {"everything erased", {{true, 3}, {true, 11}, {false, 11}, {false, 3}}, {}},
        {"a shard emptied, then another node in it", {{true, 3}, {true, 4}, {false, 3}, {true, 11}}, {4, 11}},
    };
    for (const auto& c : cases) {
        NodeSet nodes;
        for (const auto& op : c.ops) {
            if (op.insert) {
                nodes.insert(op.node);
            } else {
                (void)nodes.erase(op.node);
            }
        }
        const auto all = nodes.snapshot();
        EXPECT_EQ(all, c.expected) << c.name;
        // The contents would be right in a larger block too, so the capacity is what shows that
        // the allocation followed the number of nodes held.
        EXPECT_EQ(all.capacity(), c.expected.size()) << c.name;
        EXPECT_EQ(nodes.size(), c.expected.size()) << c.name;
        EXPECT_EQ(nodes.empty(), c.expected.empty()) << c.name;
    }
}

// Nodes of one shard (equal modulo 8), more than contains() finds without the lock: every
// node is found while held, wherever it went, and none after it is erased.
TEST(NodeSet, ContainsFollowsInsertsAndErasesInOneShard) {
    struct Case {
        std::string name;
        std::vector<std::pair<bool, std::uint32_t>> ops;  // insert, else erase
        std::vector<std::uint32_t> held;
    };
    // In "a place freed, then taken", erasing 9 leaves a gap among 1, 9 and 17 before 25 arrives;
    // afterwards 1, 17 and 25 must all be found and 9 must not.
    const std::vector<Case> cases = {
        {"more nodes than the lock-free look holds", {{true, 1}, {true, 9}, {true, 17}, {true, 25}}, {1, 9, 17, 25}},
        {"a node of the lock-free look erased", {{true, 1}, {true, 9}, {true, 17}, {false, 1}}, {9, 17}},
        {"a node found under the lock erased", {{true, 1}, {true, 9}, {true, 17}, {false, 17}}, {1, 9}},
        {"a place freed, then taken", {{true, 1}, {true, 9}, {true, 17}, {false, 9}, {true, 25}}, {1, 17, 25}},
        {"erased, then inserted again", {{true, 1}, {true, 9}, {false, 1}, {false, 1}, {true, 1}}, {1, 9}},
        {"everything erased, then one again",
         {{true, 1}, {true, 9}, {true, 17}, {false, 17}, {false, 9}, {false, 1}, {true, 17}}, {17}},
    };
    // 33 belongs to the same shard but is never inserted, and 2 belongs to another shard, so both
    // must be reported absent in each case.
    const std::vector<std::uint32_t> asked = {1, 9, 17, 25, 33, 2};
    for (const auto& c : cases) {
        NodeSet nodes;
        for (const auto& [insert, node] : c.ops) {
            if (insert) {
                nodes.insert(node);
            } else {
                (void)nodes.erase(node);
            }
        }
        for (const auto node : asked) {
            const bool held = std::ranges::find(c.held, node) != c.held.end();
            EXPECT_EQ(nodes.contains(node), held) << c.name << ", node " << node;
        }
        EXPECT_EQ(nodes.snapshot(), c.held) << c.name;
    }
}

TEST(NodeSet, DebugIsAMapWithEmptyValues) {
    // The order is by number: as text, 4294967295 would come before 5. It is also the largest
    // 32-bit value, which must be kept as an ordinary node and printed unsigned.
    const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> cases = {
        {{}, "{}"},
        {{9}, "{9: ()}"},
        {{9, 5, 4294967295u}, "{5: (), 9: (), 4294967295: ()}"},
    };
    for (const auto& [inserted, text] : cases) {
        NodeSet nodes;
        for (auto n : inserted) nodes.insert(n);
        EXPECT_EQ(nodes.debug(), text);
    }
}

}  // namespace hsm_key_test
}  // namespace velmora::session
