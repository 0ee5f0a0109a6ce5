#pragma once
// How the session object's operations keep their session. A coroutine starts only when it
// is awaited, so a method that took its session inside its own body would look at a
// destroyed object once the caller's last reference went before the start. The shared
// pointer is taken here when the operation is made, and the arguments are held in the
// same frame: an operation that takes one by reference reads it there until it is done.

#include <memory>
#include <type_traits>
#include <utility>

#include "session/binding/brelton_session.hpp"

namespace velmora::session::binding_detail {

// `operation(session, args...)` on the kept session, the session released when it ends.
// `operation` is a function, not a lambda: the frame holding a lambda would be a type
// with a member without linkage.
template <class Operation, class... Args>
std::invoke_result_t<Operation&, BreltonSession&, Args...> on_kept_session(std::shared_ptr<BreltonSession> self,
                                                                            Operation operation, Args... args) {
    co_return co_await operation(*self, std::move(args)...);
}

}  // namespace velmora::session::binding_detail
