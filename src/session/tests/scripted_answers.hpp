#pragma once
// Small pieces the session tests build their scripts and keys from: counting bytes, an
// answer carrying output behind its length, the key checks' "result size" answer, a
// persistent key recorded on some nodes, and the error lines a log capture holds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/message_streams.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/log_capture.hpp"

namespace velmora::session::fixtures {

// `n` bytes counting up from `first`.
inline StreamBytes bytes(std::size_t n, std::uint8_t first = 1) {
    StreamBytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// The same answer as a command whose answer is secret reads it.
inline marshaling::SecretHsmResponse secret_answer(std::uint32_t status, std::vector<std::uint8_t> payload = {}) {
    return marshaling::to_secret_response(answer(status, std::move(payload)));
}

// `n` as the big-endian 16-bit length the HSM puts before its output.
inline StreamBytes be16(std::size_t n) { return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)}; }

// A success carrying `out` behind its length.
inline marshaling::HsmResponse output_answer(const StreamBytes& out) {
    auto payload = be16(out.size());
    payload.insert(payload.end(), out.begin(), out.end());
    return answer(0, payload);
}

// The key check's "result size" answer (183) naming the output length (an RSA modulus).
inline marshaling::HsmResponse probe_answer(std::size_t length) { return answer(183, be16(length)); }

// A persistent key under `handle`, recorded on `nodes`.
inline HsmKey persistent_key_on(std::uint64_t handle, const std::vector<std::uint32_t>& nodes = {}) {
    auto key = std::make_shared<PersistentHsmKey>();
    key->hsm_handle = handle_to_bytes(handle);
    for (const auto node : nodes) key->available_nodes.insert(node);
    return HsmKey(key);
}

// The requests each of two scripted sends got from a stream set up with the first, whose
// caller then put the second where the first lay before feeding and ending the stream: a
// stream that kept a copy of its set-up's sends uses the first alone. `open` sets the
// stream up with the DriverIo it is given.
template <class Open>
std::pair<std::size_t, std::size_t> requests_after_setup_sends_replaced(SessionFixture& fx, const Open& open,
                                                                        std::vector<StreamBytes> pieces,
                                                                        const std::vector<ScriptedIo::Step>& script) {
    ScriptedIo setup_sends;
    ScriptedIo later_sends;
    setup_sends.script(script);
    later_sends.script(script);
    std::optional<DriverIo> held(setup_sends.io());
    bool opened = false;
    fx.run([&]() -> boost::asio::awaitable<void> {
        auto streams = co_await open(*held);
        held.reset();
        held.emplace(later_sends.io());
        if (!streams) co_return;
        opened = true;
        for (auto& piece : pieces) (void)streams->data_sender.send(std::move(piece));
        { auto ended = std::move(streams->data_sender); }
        while (auto answer = co_await streams->result_receiver.recv()) {
        }
    }());
    EXPECT_TRUE(opened) << "the set-up failed";
    return {setup_sends.requests().size(), later_sends.requests().size()};
}

// The messages logged at error level, oldest first.
inline std::vector<std::string> error_lines(const test_support::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.level == spdlog::level::err) out.push_back(r.message);
    }
    return out;
}

// A whole input signed as the key storage layer signs it: through the stream the set-up
// `opening` makes (the input as its one piece, or given up unfed: the result's end first),
// or through the one-shot runner over the family's signer (or given up unfed). What each road came to,
// failures as `shape` writes them, "gone" for a signature given up.
struct WholeInputRun {
    std::string setup;
    std::string result;
    std::vector<std::uint8_t> signature;
};

template <class Opened, class Shape>
boost::asio::awaitable<WholeInputRun> sign_by_stream(boost::asio::awaitable<Opened> opening,
                                                     std::optional<std::vector<std::uint8_t>> input, Shape shape) {
    auto streams = co_await std::move(opening);
    if (!streams) co_return WholeInputRun{shape(streams.error()), "", {}};
    if (!input) {
        { auto receiver = std::move(streams->result_receiver); }
        { auto sender = std::move(streams->data_sender); }
        co_return WholeInputRun{"ok", "gone", {}};
    }
    if (!streams->data_sender.send(std::move(*input))) co_return WholeInputRun{"ok", "not sent", {}};
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return WholeInputRun{"ok", "no result", {}};
    if (!*result) co_return WholeInputRun{"ok", shape(result->error()), {}};
    co_return WholeInputRun{"ok", "ok", std::move(**result)};
}

template <class Opened, class Shape>
boost::asio::awaitable<WholeInputRun> sign_by_once_form(boost::asio::awaitable<Opened> opening,
                                                        std::optional<std::vector<std::uint8_t>> input, Shape shape) {
    auto signer = co_await std::move(opening);
    if (!signer) co_return WholeInputRun{shape(signer.error()), "", {}};
    if (!input) {
        give_up_whole_input(*signer);
        co_return WholeInputRun{"ok", "gone", {}};
    }
    auto result = co_await sign_whole_input(*signer, std::move(*input));
    if (!result) co_return WholeInputRun{"ok", shape(result.error()), {}};
    co_return WholeInputRun{"ok", "ok", std::move(*result)};
}

// One whole input of `size` bytes (none: given up unfed) signed both ways on a fresh session
// whose cluster checks keys at set-up or not, each road over its own script (the key check's
// `probe` answer, only with the check, then `signed_answer`): `open_stream(session, key, io)`
// makes the stream's set-up, `open_once(session, key, io)` the family's signer. A stream
// given up unfed ends in its own task; its last line is waited for.
struct WholeInputCase {
    std::optional<std::size_t> size;
    bool at_init;
    marshaling::HsmResponse probe;
    marshaling::HsmResponse signed_answer;
};

struct BothRoads {
    WholeInputRun stream;
    WholeInputRun once;
    std::vector<marshaling::HsmRequest> stream_requests;
    std::vector<marshaling::HsmRequest> once_requests;
    std::vector<std::string> stream_lines;
    std::vector<std::string> once_lines;
};

template <class OpenStream, class OpenOnce, class Shape>
BothRoads sign_both_ways(const WholeInputCase& c, OpenStream open_stream, OpenOnce open_once, Shape shape) {
    SessionFixture fx{{"hsm-a", "hsm-b"},
                      [&](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = c.at_init; },
                      {5, 7}};
    auto session = fx.session_with(nullptr);
    const auto key = create_ephemeral_key(0x1234, fx.member("hsm-a"), std::nullopt);
    std::vector<ScriptedIo::Step> script;
    if (c.at_init) script.push_back(ScriptedIo::reply(c.probe));
    script.push_back(ScriptedIo::reply(c.signed_answer));
    std::optional<StreamBytes> input;
    if (c.size) input = bytes(*c.size);

    BothRoads out;
    {
        ScriptedIo io;
        io.script(script);
        test_support::LogCapture log;
        out.stream = fx.run(sign_by_stream(open_stream(session, key, io.io()), input, shape));
        if (!input) {
            EXPECT_TRUE(log.wait_for(spdlog::level::warn, "UX000: Unable to finalize operation"));
        }
        out.stream_requests = io.requests();
        out.stream_lines = sorted_lines(log);
    }
    ScriptedIo io;
    io.script(script);
    test_support::LogCapture log;
    out.once = fx.run(sign_by_once_form(open_once(session, key, io.io()), input, shape));
    out.once_requests = io.requests();
    out.once_lines = sorted_lines(log);
    return out;
}

// Both roads came to `setup` and `result` after `requests` requests, with the same lines and
// the same signature.
inline void expect_same_roads(const BothRoads& both, const std::string& setup, const std::string& result,
                              std::size_t requests) {
    EXPECT_EQ(both.once.setup, setup);
    EXPECT_EQ(both.once.result, result);
    EXPECT_EQ(both.stream.setup, setup);
    EXPECT_EQ(both.stream.result, result);
    EXPECT_EQ(both.once_requests.size(), requests);
    EXPECT_EQ(both.stream_requests.size(), requests);
    EXPECT_EQ(both.once_lines, both.stream_lines);
    EXPECT_EQ(both.once.signature, both.stream.signature);
}

}  // namespace velmora::session::fixtures
