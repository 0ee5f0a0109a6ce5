#pragma once
// A completion token adapter: the handler it makes is one the runtime treats as the
// continuation of the work at hand. A socket operation that completes at once queues such
// a handler on the thread that started it, which runs it next, instead of waking an idle
// thread to run it there (the scheduler still wakes one when more work is ready). The
// handler keeps the underlying handler's executor, allocator and cancellation slot.

#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

namespace velmora::tls::detail {

template <class Handler>
struct ContinuingHandler {
    Handler handler;

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

template <class Token>
struct AsContinuation {
    Token token;
};

}  // namespace velmora::tls::detail

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, velmora::tls::detail::ContinuingHandler<Handler>, Default>
    : Associator<Handler, Default> {
    static typename Associator<Handler, Default>::type get(const velmora::tls::detail::ContinuingHandler<Handler>& h) noexcept {
        return Associator<Handler, Default>::get(h.handler);
    }
    static auto get(const velmora::tls::detail::ContinuingHandler<Handler>& h, const Default& d) noexcept
        -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
        return Associator<Handler, Default>::get(h.handler, d);
    }
};

template <class Token, class... Signatures>
struct boost::asio::async_result<velmora::tls::detail::AsContinuation<Token>, Signatures...> {
    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        Token inner = std::forward<RawToken>(token).token;
        return boost::asio::async_initiate<Token, Signatures...>(
            [init = std::forward<Initiation>(initiation)](auto&& handler, auto&&... call_args) mutable {
                using H = std::decay_t<decltype(handler)>;
                std::move(init)(velmora::tls::detail::ContinuingHandler<H>{std::forward<decltype(handler)>(handler)},
                                std::forward<decltype(call_args)>(call_args)...);
            },
            inner, std::forward<Args>(args)...);
    }
};
