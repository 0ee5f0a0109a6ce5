#pragma once
// How the session's operations keep their session. A coroutine starts only when it is
// awaited, so a method that took its session inside its own body would look at a
// destroyed object once the caller's last reference went before the start. The shared
// pointer is taken here when the operation is made, and the arguments are held in the
// same frame: an operation that takes one by reference reads it there until it is done.
// An operation that hands the session on (streams, quorum steps, a key holder) takes the
// shared pointer itself instead.

#include <memory>
#include <type_traits>
#include <utility>

namespace velmora::session::binding_detail {

// `operation(session, args...)` on the kept session, the session released when it ends.
// `operation` is a function, not a lambda: the frame holding a lambda would be a type
// with a member without linkage.
template <class Session, class Operation, class... Args>
std::invoke_result_t<Operation&, Session&, Args...> on_kept_session(std::shared_ptr<Session> self, Operation operation,
                                                                     Args... args) {
    co_return co_await operation(*self, std::move(args)...);
}

}  // namespace velmora::session::binding_detail
