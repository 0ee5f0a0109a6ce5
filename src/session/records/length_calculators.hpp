#pragma once
// What the expected-length calculators of every mechanism family share; each family's
// calculators come with the family.
//
// Where a rule counts what was already sent, the total is the pending buffer's length
// plus the announced length; a total that does not fit a size_t is the operation's
// Data(DataLenRange), as is a total above the record's limit.

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

template <class Err>
Err calc_data_len_range() {
    return core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange));
}

std::optional<std::size_t> calc_checked_add(std::size_t a, std::size_t b);

// The pending length plus the announced one, or nothing when it overflows.
boost::asio::awaitable<std::optional<std::size_t>> calc_total(const PendingBuffer& pending, std::size_t input_length);

}  // namespace velmora::session
