#pragma once
// Finding one key on the cluster by its HSM handle or by a key reference that carries it.
// A node that does not hold the key is an answer, not a failure.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

struct BreltonSessionInternal;

// Handle: 8 bytes, most significant first. Reference: a key reference of the given type.
struct KeyLookup {
    enum class Kind : std::uint8_t { Reference, Handle } kind;
    std::vector<std::uint8_t> bytes;
};
// The key type byte that gives no key type.
inline constexpr std::uint8_t kNoKeyType = 6;

using FoundKey = std::expected<std::optional<HsmKey>, session::KeyReferenceError>;

// The one-HSM lookup's failure as a search reports it; a template refusal is logged.
[[nodiscard]] session::KeyReferenceError search_error_from_lookup_error(const session::FindKeyError& error);

// One HSM: the key, nothing (not held there), or the failure (WARN naming the HSM).
[[nodiscard]] boost::asio::awaitable<FoundKey> find_key_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, KeyLookup lookup, std::uint8_t key_type);

// Every HSM at once; two different handles found is an error.
[[nodiscard]] boost::asio::awaitable<FoundKey> find_key_by_reference_on_cluster(const BreltonSessionInternal& session,
                                                                               KeyLookup lookup, std::uint8_t key_type);

// Crypto users ask every HSM for the handle; officers list all keys and keep it.
[[nodiscard]] boost::asio::awaitable<FoundKey> find_key_by_handle(const BreltonSessionInternal& session,
                                                                 std::vector<std::uint8_t> handle);

[[nodiscard]] boost::asio::awaitable<FoundKey> find_key_by_reference(const BreltonSessionInternal& session,
                                                                    std::vector<std::uint8_t> reference,
                                                                    std::uint8_t key_type);

}  // namespace velmora::session
