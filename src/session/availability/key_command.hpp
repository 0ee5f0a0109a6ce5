#pragma once
// A command on one key through the one command path: the key's availability first, then
// the command to a holder of the key.

#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

// `make` builds the record from the key's HSM handle once the key is available.
template <class Make>
    requires HsmCommand<std::invoke_result_t<Make&, std::uint64_t>>
[[nodiscard]] boost::asio::awaitable<
    std::expected<CommandReply<CommandOutput<std::invoke_result_t<Make&, std::uint64_t>>>,
                  typename std::invoke_result_t<Make&, std::uint64_t>::Error>>
run_key_command(const BreltonSessionInternal& session, HsmKey key, Make make,
                const DriverIo& io = default_driver_io()) {
    using C = std::invoke_result_t<Make&, std::uint64_t>;
    auto handle = co_await require_key_available<typename C::Error>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    RequestTarget target = OneKey{key};
    C command = make(*handle);
    co_return co_await run_session_request(session, std::move(target), std::move(command), io);
}

}  // namespace velmora::session
