#pragma once
// What one HSM's server key cache is told: which nodes hold a new key (addition), that a
// persistent key is gone (tombstone), and that a session key's creating operation is
// over (op done). None of these travels through the end-to-end channel. The cache's
// answer to an addition or a tombstone is judged: a refusal is returned as its error.
// Failures are returned, never logged here; the callers log them.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/key_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/inner_error.hpp"

namespace velmora::session {

inline constexpr std::string_view kServerKeyCacheLogTarget = "velmora_provider::ark1::session::server_key_cache";

[[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> send_server_key_cache_addition(
    connection::HsmConnection& connection, std::uint64_t handle, const std::vector<std::uint32_t>& node_ids,
    codec::KeyCacheOperation operation);

[[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> send_server_key_cache_tombstone(
    connection::HsmConnection& connection, std::uint64_t handle, const std::vector<std::uint32_t>& node_ids);

// Queued without waiting: the cache sends no answer to it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> send_server_key_cache_op_done(
    connection::HsmConnection& connection);

}  // namespace velmora::session
