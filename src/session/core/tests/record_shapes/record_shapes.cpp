// Records the command driver takes or refuses, one a build (VELMORA_RECORD_SHAPE picks it):
// each refused one must fail for its own reason, which the test reads from the diagnostic.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "marshaling/packet.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/generate_random.hpp"

namespace velmora::session::record_shapes {

using Op = GenerateRandomError;

// What every shape shares but its facts and its parser.
struct Parts {
    using Error = Op;
    [[nodiscard]] std::expected<marshaling::HsmRequest, Op> request(std::uint32_t) const { return marshaling::HsmRequest{}; }
    static Op request_error(Op e) { return e; }
    static Op answer_error(Op e) { return e; }
};

#if VELMORA_RECORD_SHAPE == 0
// A whole record.
struct Shape : Parts {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .log_target = "record_shapes"};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
};
#elif VELMORA_RECORD_SHAPE == 1
// A misspelt fact.
struct Shape : Parts {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .log_targt = "record_shapes"};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
};
#elif VELMORA_RECORD_SHAPE == 2
// Facts without the one that has no default.
struct Shape : Parts {
    static constexpr CommandTraits kTraits{.log_target = "record_shapes"};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
};
#elif VELMORA_RECORD_SHAPE == 3
// No parser.
struct Shape : Parts {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};
};
#elif VELMORA_RECORD_SHAPE == 4
// A fact by a name of its own instead of the traits.
struct Shape : Parts {
    static constexpr RequestSafety kSafety = RequestSafety::Repeatable;
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
};
#endif

boost::asio::awaitable<std::expected<CommandReply<std::monostate>, Op>> any_connection(
    const BreltonSessionInternal& session) {
    return run_command(session, AnyConnection{}, Shape{});
}

boost::asio::awaitable<std::expected<std::monostate, Op>> one_connection(connection::HsmConnection& connection) {
    return run_command_on(connection, Shape{});
}

}  // namespace velmora::session::record_shapes
