#pragma once
// The caller's side of a multi-part operation and the calculators that tell it, before
// the result exists, how many output bytes a step will produce.
//
//   streams.data_sender.send(piece);              // never waits
//   auto n = co_await streams.request_expected_length(size, true);
//   { auto gone = std::move(streams.data_sender); }  // ends the input
//   auto result = co_await streams.result_receiver.recv();
//
// A calculator may share a pending buffer with the operation's streaming task: the task
// appends what it has received and not yet sent on, under the write side of the
// buffer's lock; the calculator reads only its length, under the read side.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "async/rwlock.hpp"
#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using StreamBytes = std::vector<std::uint8_t>;

struct PendingBufferState {
    async::RwLock lock;
    StreamBytes bytes;
};  // writer: the streaming task
using PendingBuffer = std::shared_ptr<PendingBufferState>;

[[nodiscard]] inline PendingBuffer make_pending_buffer() { return std::make_shared<PendingBufferState>(); }

// The buffer's current length, read under its read lock.
[[nodiscard]] boost::asio::awaitable<std::size_t> pending_length(PendingBuffer buffer);

// Appends a piece under the write lock: for update steps that hold data back.
boost::asio::awaitable<void> append_pending(PendingBuffer buffer, const StreamBytes& piece);

// The buffer's length for a debug form, without waiting: "<locked>" while written.
[[nodiscard]] std::string pending_debug(const PendingBuffer& buffer);

// The inner error behind the default answer of a calculator that has no rule for the
// final output length alone.
struct NotImplementedSpec {
    static constexpr std::string_view name = "NotImplemented";
    static constexpr std::string_view text = "not implemented";
    static constexpr bool metric = false;
    static constexpr bool retryable = false;
};
using NotImplementedError = core::UnitError<NotImplementedSpec>;

// Provider(InternalError(not implemented)) of the operation's own error.
template <class Err>
[[nodiscard]] Err not_implemented_error() {
    return core::to_operation_error<Err>(core::ProviderError::internal(NotImplementedError{}));
}

template <class Err>
class ExpectedLengthCalculator {
public:
    virtual ~ExpectedLengthCalculator() = default;
    [[nodiscard]] virtual std::string debug() const = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::size_t, Err>> expected_output_length(
        std::size_t input_length, bool is_final) = 0;
    // Default: Provider(InternalError("not implemented")), never an abort.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::size_t, Err>> expected_output_length_for_sent_data(
        bool is_final);
};

template <class Err>
boost::asio::awaitable<std::expected<std::size_t, Err>> ExpectedLengthCalculator<Err>::expected_output_length_for_sent_data(
    bool /*is_final*/) {
    co_return std::unexpected(not_implemented_error<Err>());
}

// A verification's input: the data to verify, or a piece of the signature, in any order.
struct VerifyMessage {
    enum class Kind : std::uint8_t { Data = 0, Signature = 1 };
    Kind kind = Kind::Data;
    StreamBytes bytes;
};
// 0: the signature verified; a bad signature is an error, never a verdict.
using VerifyVerdict = std::uint8_t;

template <class Out, class Err, class In = StreamBytes>
struct MessageStreams {
    async::Sender<In> data_sender;
    async::OneshotReceiver<std::expected<Out, Err>> result_receiver;
    std::unique_ptr<ExpectedLengthCalculator<Err>> expected_length_calculator;

    boost::asio::awaitable<std::expected<std::size_t, Err>> request_expected_length(std::size_t n, bool is_final) {
        co_return co_await expected_length_calculator->expected_output_length(n, is_final);
    }
    boost::asio::awaitable<std::expected<std::size_t, Err>> request_expected_length_for_sent_data(bool is_final) {
        co_return co_await expected_length_calculator->expected_output_length_for_sent_data(is_final);
    }
};

}  // namespace velmora::session
