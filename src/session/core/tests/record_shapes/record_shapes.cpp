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

// What every shape shares but its facts, its parser and its error function.
struct Parts {
    using Error = Op;
    [[nodiscard]] std::expected<marshaling::HsmRequest, Op> request(std::uint32_t) const { return marshaling::HsmRequest{}; }
};

// The whole record's error function; request and answer fail alike here.
struct Errors {
    static Op error(CommandFailure<Op, Op> failure) {
        return failure.read([](Op e) { return e; }, [](Op e) { return e; }, standard_choice_error,
                            standard_connection_error);
    }
};

// The whole record's line on a refused answer.
struct RefusalLine {
    void refused(const connection::HsmConnection&, const Op&) const {}
};

// The hook the one-connection call is given.
#define VELMORA_HOOK held_session_handle

#if VELMORA_RECORD_SHAPE == 0
// A whole record.
struct Shape : Parts, Errors, RefusalLine {
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable, .log_target = "record_shapes", .refusal_line = true};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
};
#elif VELMORA_RECORD_SHAPE == 1
// A misspelt fact.
struct Shape : Parts, Errors {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .log_targt = "record_shapes"};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
};
#elif VELMORA_RECORD_SHAPE == 2
// Facts without the one that has no default.
struct Shape : Parts, Errors {
    static constexpr CommandTraits kTraits{.log_target = "record_shapes"};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
};
#elif VELMORA_RECORD_SHAPE == 3
// No parser.
struct Shape : Parts, Errors {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};
};
#elif VELMORA_RECORD_SHAPE == 4
// A fact by a name of its own instead of the traits.
struct Shape : Parts, Errors {
    static constexpr RequestSafety kSafety = RequestSafety::Repeatable;
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
};
#elif VELMORA_RECORD_SHAPE == 5
// A misspelt error function, as good as none.
struct Shape : Parts {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
    static Op eror(CommandFailure<Op, Op> failure) {
        return failure.read([](Op e) { return e; }, [](Op e) { return e; }, standard_choice_error,
                            standard_connection_error);
    }
};
#elif VELMORA_RECORD_SHAPE == 6
// An error function that forgets a kind of failure.
struct Shape : Parts {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
    static Op error(CommandFailure<Op, Op> failure) {
        return failure.read([](Op e) { return e; }, [](Op e) { return e; }, standard_choice_error);
    }
};
#elif VELMORA_RECORD_SHAPE == 7
// A misspelt step: the traits name a refusal line the record does not give.
struct Shape : Parts, Errors {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .refusal_line = true};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
    void refuse(const connection::HsmConnection&, const Op&) const {}
};
#elif VELMORA_RECORD_SHAPE == 8
// A misspelt one-connection hook.
struct Shape : Parts, Errors, RefusalLine {
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .refusal_line = true};
    [[nodiscard]] std::expected<void, Op> answer(marshaling::HsmResponse) const { return {}; }
};
#undef VELMORA_HOOK
#define VELMORA_HOOK held_sesion_handle
#endif

boost::asio::awaitable<std::expected<CommandReply<std::monostate>, Op>> any_connection(
    const BreltonSessionInternal& session) {
    return run_session_request(session, AnyConnection{}, Shape{});
}

boost::asio::awaitable<std::expected<std::monostate, Op>> one_connection(connection::HsmConnection& connection) {
    const ConnectionHooksOf<Shape> hooks{.VELMORA_HOOK = 1U};
    return run_command_on(connection, Shape{}, hooks);
}

}  // namespace velmora::session::record_shapes
