#pragma once
// The caller's ends of a cipher stream: the caller sends its data in pieces and reads one
// answer per piece (the output the piece released, or nothing yet) and, once it has
// dropped its sender, one answer for the end.
//
// In the streams whose pieces release output (AES-CTR, AES-GCM) a failed piece fails the
// operation for good: its error is the last answer, the task ends, later sends fail and
// the end step never runs. So no counter block or IV is used again after a step whose
// output the caller did not get.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "session/records/message_streams.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

template <class Out, class Err>
struct CipherStreams {
    using Answer = std::expected<std::optional<Out>, Err>;

    async::Sender<StreamBytes> data_sender;
    async::Receiver<Answer> result_receiver;
    std::unique_ptr<ExpectedLengthCalculator<Err>> expected_length_calculator;

    boost::asio::awaitable<std::expected<std::size_t, Err>> request_expected_length(std::size_t n, bool is_final) {
        co_return co_await expected_length_calculator->expected_output_length(n, is_final);
    }
};

// A piece's step: its output (nothing while the mechanism holds data back) or the error.
template <class Out, class Err>
using CipherUpdateStep = std::function<boost::asio::awaitable<std::expected<std::optional<Out>, Err>>(StreamBytes)>;
template <class Out, class Err>
using CipherFinalStep = std::function<boost::asio::awaitable<std::expected<std::optional<Out>, Err>>()>;

template <class Out, class Err>
boost::asio::awaitable<void> run_cipher_stream(async::Receiver<StreamBytes> data,
                                               async::Sender<std::expected<std::optional<Out>, Err>> results,
                                               CipherUpdateStep<Out, Err> update, CipherFinalStep<Out, Err> final_step) {
    while (auto piece = co_await data.recv()) {
        streaming_detail::log_piece_received();
        auto answer = co_await update(std::move(*piece));
        const bool failed = !answer.has_value();
        // Closed before the failure is answered: a caller that has read it finds every
        // later send refused.
        if (failed) data.close();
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
    auto answer = co_await final_step();
    if (!results.send(std::move(answer))) streaming_detail::log_final_undelivered();
}

}  // namespace velmora::session
