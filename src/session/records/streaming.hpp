#pragma once
// The streaming task of a multi-part operation: it applies the update step to every
// piece of input in order and, once the input has ended, runs the final step.
//
// The first failing update decides the outcome: later pieces are not updated, the final
// step never runs and that failure is the result. When nobody waits for the result any
// more by the time the input ends, the final step does not run either; it runs at most
// once in every case. An after step, when given, runs once on every road: after the final
// step has delivered or dropped its result, and after a failed update before that failure
// is delivered.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/log_context.hpp"
#include "async/oneshot.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

inline constexpr std::string_view kStreamingLogTarget = "velmora_provider::ark1::session::utils";
// The text of a result that found its receiver gone.
inline constexpr std::string_view kChannelClosedText = "channel closed";

// Move-only: a step that holds one shared pointer stays inside the object, with no block
// of its own.
template <class Err, class In = StreamBytes>
using UpdateStep = std::move_only_function<boost::asio::awaitable<std::expected<void, Err>>(In)>;
template <class Out, class Err>
using FinalStep = std::move_only_function<boost::asio::awaitable<std::expected<Out, Err>>()>;
// Runs once when the stream's task ends, whatever it delivered; a failed update waits for it.
using AfterStream = std::move_only_function<boost::asio::awaitable<void>()>;

namespace streaming_detail {
void log_piece_received();
void log_input_ended();
void log_update_undelivered();
void log_final_undelivered();
}  // namespace streaming_detail

// One result for the whole stream. A failed update is delivered once the after step has
// ended, so a caller that tries again at once meets nothing this stream left behind; the
// rest of the input is then drained unread, so the caller's sends keep succeeding until it ends.
template <class Out, class Err, class In = StreamBytes>
boost::asio::awaitable<void> run_streaming_operation(async::Receiver<In> data,
                                                     async::OneshotSender<std::expected<Out, Err>> result,
                                                     std::type_identity_t<UpdateStep<Err, In>> update,
                                                     FinalStep<Out, Err> final_step, AfterStream after = {}) {
    // One frame for the whole task: every road ends at the after step.
    bool failed = false;
    while (auto piece = co_await data.recv()) {
        if (failed) continue;
        streaming_detail::log_piece_received();
        auto updated = co_await update(std::move(*piece));
        if (!updated) {
            failed = true;
            if (after) {
                // Run here, and not again at the end.
                AfterStream cleanup = std::move(after);
                after = nullptr;
                co_await cleanup();
            }
            (void)std::move(result).send(std::unexpected(std::move(updated.error())));
        }
    }
    if (!failed) {
        streaming_detail::log_input_ended();
        if (result.is_closed()) {
            streaming_detail::log_final_undelivered();
        } else {
            auto out = co_await final_step();
            if (!std::move(result).send(std::move(out))) streaming_detail::log_final_undelivered();
        }
    }
    if (after) co_await after();
}

// A result for every piece (empty on success) and one for the end (the output). A failed
// update is answered and ends the task.
template <class Out, class Err, class In = StreamBytes>
boost::asio::awaitable<void> run_streaming_operation(async::Receiver<In> data,
                                                     async::Sender<std::expected<std::optional<Out>, Err>> results,
                                                     std::type_identity_t<UpdateStep<Err, In>> update,
                                                     FinalStep<Out, Err> final_step) {
    using Answer = std::expected<std::optional<Out>, Err>;
    while (auto piece = co_await data.recv()) {
        streaming_detail::log_piece_received();
        auto updated = co_await update(std::move(*piece));
        const bool failed = !updated.has_value();
        Answer answer = failed ? Answer(std::unexpect, std::move(updated.error())) : Answer(std::nullopt);
        if (!results.send(std::move(answer))) {
            streaming_detail::log_update_undelivered();
            co_return;
        }
        if (failed) co_return;
    }
    streaming_detail::log_input_ended();
    if (results.is_closed()) {
        streaming_detail::log_final_undelivered();
        co_return;
    }
    auto out = co_await final_step();
    Answer answer = out ? Answer(std::in_place, std::move(*out)) : Answer(std::unexpect, std::move(out.error()));
    if (!results.send(std::move(answer))) streaming_detail::log_final_undelivered();
}

// Sets a stream up: its channels, its streaming task (detached; it ends with the stream)
// and the caller's three ends.
template <class Out, class Err, class In = StreamBytes>
[[nodiscard]] MessageStreams<Out, Err, In> open_message_streams(
    const boost::asio::any_io_executor& executor, std::unique_ptr<ExpectedLengthCalculator<Err>> calculator,
    std::type_identity_t<UpdateStep<Err, In>> update, FinalStep<Out, Err> final_step, AfterStream after = {}) {
    auto [data_sender, data_receiver] = async::make_channel<In>();
    auto [result_sender, result_receiver] = async::make_oneshot<std::expected<Out, Err>>();
    async::spawn_with_log_context(executor, run_streaming_operation<Out, Err, In>(
                                                std::move(data_receiver), std::move(result_sender), std::move(update),
                                                std::move(final_step), std::move(after)))
        .detach();
    return MessageStreams<Out, Err, In>{std::move(data_sender), std::move(result_receiver), std::move(calculator)};
}

}  // namespace velmora::session
