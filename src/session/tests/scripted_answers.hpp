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

}  // namespace velmora::session::fixtures
