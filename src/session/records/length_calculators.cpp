/*
 * Adds the pending length to the announced one and returns nothing instead of a wrapped sum.
 */
#include "session/records/length_calculators.hpp"

#include <limits>

namespace velmora::session {

std::optional<std::size_t> calc_checked_add(std::size_t a, std::size_t b) {
    // The subtraction cannot wrap, whereas testing a + b would come too late.
    if (a > std::numeric_limits<std::size_t>::max() - b) return std::nullopt;
    return a + b;
}

boost::asio::awaitable<std::optional<std::size_t>> calc_total(const PendingBuffer& pending, std::size_t input_length) {
    const std::size_t held = co_await pending_length(pending);
    co_return calc_checked_add(held, input_length);
}

}  // namespace velmora::session
