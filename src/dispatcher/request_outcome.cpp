#include "dispatcher/request_outcome.hpp"

#include "platform/log.hpp"

namespace velmora::dispatcher {

Outcome settle_wait(std::optional<std::optional<Outcome>> received) {
    using K = DispatcherInternalError::Kind;
    if (!received) return std::unexpected(DispatcherInternalError(K::ResponseReceiveTimeout));
    if (!*received) {
        platform::log(platform::LogLevel::err, "velmora_provider_common::dispatcher::reader",
                      "Dispatcher failed to process request. Error: {}", "RecvError");
        return std::unexpected(DispatcherInternalError::channel_receive_error());
    }
    return std::move(**received);
}

}  // namespace velmora::dispatcher
