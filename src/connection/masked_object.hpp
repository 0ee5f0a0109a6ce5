#pragma once
// Copying a key between HSMs on one connection each: the HSM that holds the key hands out
// its masked object, an opaque blob only HSMs of the cluster can open, and the other HSM
// takes it in under the same handle. Both travel on the cryptographic connection and are
// sent again while the HSM answers that it is throttled.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "connection/connection_errors.hpp"
#include "connection/hsm_connection.hpp"
#include "core/inner_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::connection {

// `session_handle` must be the cryptographic connection's; another one ends as an
// internal error. A failed send is a lost or throttled device, or an internal error.
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::Bytes, MaskedObjectError>> extract_masked_object(
    HsmConnection& connection, std::uint64_t key_handle, std::uint32_t session_handle);

// The error is the builder's, the connection's or the HSM's, unconverted: the caller
// decides what a failure on this HSM means for the copy.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> insert_masked_object(
    HsmConnection& connection, std::uint64_t key_handle, std::span<const std::uint8_t> masked_object,
    std::uint32_t session_handle);

}  // namespace velmora::connection
