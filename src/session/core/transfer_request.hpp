#pragma once
// The request driver for the key transfer operations (export, wrap, unwrap): the same
// loop as run_session_request, but a send the driver gives up on is handed whole to the
// operation's own conversion, which decides what is logged.

#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/device_errors.hpp"
#include "session/core/request_driver.hpp"

namespace velmora::session {

template <class Op>
using ConnectionErrorInto = std::function<Op(core::HsmConnectionError)>;

// The answer and its connection; a failed choice through the standard conversion (no
// line), a failed maker unchanged, a lost send through `on_send_error`.
template <class Op>
[[nodiscard]] boost::asio::awaitable<std::expected<Answered, Op>> run_transfer_request(
    const BreltonSessionInternal& session, RequestTarget target, RequestSafety safety, RequestMaker<Op> maker,
    ConnectionErrorInto<Op> on_send_error, const DriverIo& io = default_driver_io()) {
    std::optional<Op> maker_failure;
    driver_detail::ErasedMaker erased = [m = &maker, f = &maker_failure](std::shared_ptr<connection::HsmConnection> c) {
        return driver_detail::make_keeping_error<Op>(m, f, std::move(c));
    };
    auto outcome = co_await driver_detail::run_loop(session, target, safety, std::move(erased), io);
    if (auto* answered = std::get_if<Answered>(&outcome)) co_return std::move(*answered);
    if (auto* choice = std::get_if<GetHsmConnectionError>(&outcome)) {
        co_return std::unexpected(get_hsm_connection_error_into_op_error<Op>(*choice, false));
    }
    if (std::holds_alternative<driver_detail::MakerFailed>(outcome)) co_return std::unexpected(std::move(*maker_failure));
    co_return std::unexpected(on_send_error(std::get<core::HsmConnectionError>(std::move(outcome))));
}

}  // namespace velmora::session
