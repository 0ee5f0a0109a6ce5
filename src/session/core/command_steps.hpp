#pragma once
// The steps both paths of a command share: a failed connection read the record's way, the
// record's TRACE lines, and its answer through the record's parser.

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "platform/log.hpp"
#include "session/core/command_record.hpp"
#include "session/core/metrics.hpp"

namespace velmora::session::command_detail {

template <HsmCommand C>
typename C::Error connection_error(core::HsmConnectionError error, ConnectionStep step) {
    return C::error(FailureOf<C>::connection(std::move(error), step));
}

template <HsmCommand C, std::string_view CommandTraits::*Line>
void trace() {
    constexpr std::string_view target = C::kTraits.log_target;
    constexpr std::string_view line = C::kTraits.*Line;
    if constexpr (!target.empty() && !line.empty()) platform::log(platform::LogLevel::trace, target, "{}", line);
}

template <HsmCommand C>
void trace_received() {
    trace<C, &CommandTraits::received>();
}

template <HsmCommand C>
void trace_processed() {
    trace<C, &CommandTraits::processed>();
}

template <HsmCommand C>
void trace_sending() {
    trace<C, &CommandTraits::sending>();
}

// The answer through the record's parser, with its lines; a refusal is left for refusal().
// The answer by reference: the parser's own argument is the one move it takes.
template <HsmCommand C>
auto parse_answer(const C& command, AnswerOf<C>&& response) {
    trace_received<C>();
    auto read = command.answer(std::move(response));
    if (read) trace_processed<C>();
    return read;
}

// An answer the parser took.
template <HsmCommand C, class Parsed>
CommandOutput<C> accepted(Parsed& read) {
    if constexpr (std::is_void_v<ParsedValue<C>>) {
        (void)read;
        return std::monostate{};
    } else {
        return std::move(*read);
    }
}

// A refusal is charged to the connection that gave it: the only part of reading an
// answer that may wait, so an accepted answer costs no frame.
template <HsmCommand C>
boost::asio::awaitable<typename C::Error> refusal(const C& command, AnswerErrorOf<C> refused,
                                                  connection::HsmConnection& connection) {
    if constexpr (C::kTraits.refusal_charge == RefusalCharge::Own) {
        auto charged = co_await C::charge_refusal(std::as_const(refused), connection);
        if (!charged) co_return std::move(charged.error());
        co_return C::error(FailureOf<C>::answer(std::move(refused)));
    } else {
        auto error = C::error(FailureOf<C>::answer(std::move(refused)));
        if constexpr (C::kTraits.refusal_line) command.refused(connection, error);
        if constexpr (C::kTraits.refusal_charge == RefusalCharge::Metrics) co_await update_metrics(error, connection);
        co_return error;
    }
}

}  // namespace velmora::session::command_detail
