#pragma once
// What a request's wait for its answer ended with, as its caller gets it.

#include <optional>

#include "dispatcher/pending_request_table.hpp"

namespace velmora::dispatcher {

// `received` is nothing when the time limit passed first (ResponseReceiveTimeout), and
// holds nothing when the waiter went away without an outcome (ChannelReceiveError, with
// ERROR "Dispatcher failed to process request. Error: RecvError").
[[nodiscard]] Outcome settle_wait(std::optional<std::optional<Outcome>> received);

}  // namespace velmora::dispatcher
