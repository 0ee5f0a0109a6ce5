#include "tls/as_continuation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace velmora::tls {
namespace as_continuation_test {

namespace asio = boost::asio;

struct Seen {
    bool continuation = false;
    bool same_executor = false;
    bool same_slot = false;
    int value = -1;
};

// Runs an operation that completes at once with 7 through `token`, noting what its handler carries.
template <class Token>
Seen complete_through(Token token, const asio::strand<asio::io_context::executor_type>& strand,
                      const asio::cancellation_slot& slot, int& delivered) {
    Seen seen;
    asio::async_initiate<Token, void(int)>(
        [&](auto&& handler) {
            seen.continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
            seen.same_executor = asio::get_associated_executor(handler) == strand;
            seen.same_slot = asio::get_associated_cancellation_slot(handler) == slot;
            std::move(handler)(7);
        },
        token);
    seen.value = delivered;
    return seen;
}

// The adapted handler is what the socket sees: marked as a continuation, it must still
// resume the coroutine on its own executor (a task's strand) and keep its cancellation.
TEST(AsContinuation, MarksTheHandlerAndKeepsItsExecutorAndCancellation) {
    asio::io_context io;
    const auto strand = asio::make_strand(io);
    asio::cancellation_signal signal;
    int delivered = -1;
    auto plain = asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(strand, [&](int v) { delivered = v; }));

    struct Case {
        const char* name;
        bool adapted;
    };
    for (const Case c : {Case{"plain token", false}, Case{"adapted token", true}}) {
        SCOPED_TRACE(c.name);
        delivered = -1;
        const Seen seen = c.adapted ? complete_through(detail::AsContinuation<decltype(plain)>{plain}, strand, signal.slot(), delivered)
                                    : complete_through(plain, strand, signal.slot(), delivered);
        EXPECT_EQ(seen.continuation, c.adapted);
        EXPECT_TRUE(seen.same_executor);
        EXPECT_TRUE(seen.same_slot);
        EXPECT_EQ(seen.value, 7);
    }
}

}  // namespace as_continuation_test
}  // namespace velmora::tls
