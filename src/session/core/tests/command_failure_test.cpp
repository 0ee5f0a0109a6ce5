// A command's failure read by a record's error function: each kind reaches its own reader
// even when the builder's and the parser's errors are one type, the standard readers give
// the conversions the driver used to apply, and a failure passed to an error function that
// names a wider type keeps its kind.

#include <string>

#include <gtest/gtest.h>

#include "session/core/command_driver.hpp"
#include "session/core/generate_random.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace command_failure_test {

using fixtures::dropped;
using K = provider::GetHsmConnectionErrorKind;
using Op = GenerateRandomError;
using Failure = CommandFailure<Op, Op>;

// Which reader ran, and with what.
struct Reading {
    std::string reader;
    std::string error;
};

Reading read_by_own(Failure failure) {
    Reading seen;
    const Op made = failure.read(
        [&seen](Op e) {
            seen = {"request", e.debug()};
            return e;
        },
        [&seen](Op e) {
            seen = {"answer", e.debug()};
            return e;
        },
        [&seen](GetHsmConnectionError e) {
            seen = {"choice", std::string(e.name())};
            return Op(GenerateRandomErrorKind::Device);
        },
        [&seen](core::HsmConnectionError e, ConnectionStep step) {
            seen = {step == ConnectionStep::Send ? "connection at the send" : "connection at the session handle",
                    e.display()};
            return Op(GenerateRandomErrorKind::Device);
        });
    (void)made;
    return seen;
}

TEST(CommandFailureTest, EachKindReachesItsOwnReader) {
    const struct {
        std::string name;
        Failure failure;
        Reading expected;
    } cases[] = {
        {"the builder's error", Failure::request(Op(GenerateRandomErrorKind::BadArguments)), {"request", "BadArguments"}},
        {"the parser's refusal, of the same type", Failure::answer(Op(GenerateRandomErrorKind::ResponseLengthMismatch)),
         {"answer", "ResponseLengthMismatch"}},
        {"the choice", Failure::choice(GetHsmConnectionError(K::NoMatchingHsmFound)),
         {"choice", std::string(GetHsmConnectionError(K::NoMatchingHsmFound).name())}},
        {"the session handle", Failure::connection(dropped(), ConnectionStep::SessionHandle),
         {"connection at the session handle", dropped().display()}},
        {"the send", Failure::connection(dropped(), ConnectionStep::Send), {"connection at the send", dropped().display()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seen = read_by_own(c.failure);
        EXPECT_EQ(seen.reader, c.expected.reader);
        EXPECT_EQ(seen.error, c.expected.error);
    }
}

TEST(CommandFailureTest, TheStandardReadersGiveTheStandardConversions) {
    const auto by_standard = [](Failure failure) {
        return failure
            .read([](Op e) { return e; }, [](Op e) { return e; }, standard_choice_error, standard_connection_error)
            .debug();
    };
    const GetHsmConnectionError gone(K::HsmDisconnected);
    const GetHsmConnectionError none(K::NoMatchingHsmFound);
    EXPECT_EQ(by_standard(Failure::choice(gone)), get_hsm_connection_error_into_op_error<Op>(gone, false).debug());
    EXPECT_EQ(by_standard(Failure::choice(none)), get_hsm_connection_error_into_op_error<Op>(none, false).debug());
    for (const auto step : {ConnectionStep::SessionHandle, ConnectionStep::Send}) {
        EXPECT_EQ(by_standard(Failure::connection(dropped(), step)), core::to_operation_error<Op>(dropped()).debug());
    }
}

// A record whose error function boxes the builder's error takes the driver's failure as it is.
// The logged choice reader gives what the standard one gives, and only it writes the
// choice's text, once, at ERROR.
TEST(CommandFailureTest, OnlyTheLoggedChoiceReaderWritesTheChoiceError) {
    const GetHsmConnectionError gone(K::HsmDisconnected);
    const auto read = [&](auto on_choice) {
        return Failure::choice(gone)
            .read([](Op e) { return e; }, [](Op e) { return e; }, on_choice, standard_connection_error)
            .debug();
    };
    test_support::LogCapture logs;
    const std::string plain = read(standard_choice_error);
    EXPECT_EQ(logs.count(spdlog::level::err, gone.display()), 0u);
    EXPECT_EQ(read(logged_choice_error), plain);
    EXPECT_EQ(logs.count(spdlog::level::err, gone.display()), 1u);
}

// A request the codec could not build is the provider's own fault, whatever the codec said;
// the other kinds still reach the record's readers.
TEST(CommandFailureTest, AnUnbuiltRequestReadsAsTheProvidersInternalError) {
    using Boxed = CommandFailure<core::InnerErrorBox, Op>;
    const auto read = [](Boxed failure) {
        return failure.read(internal_request_error, [](Op e) { return e; }, standard_choice_error,
                            standard_connection_error);
    };
    const Op unbuilt = read(Boxed::request(core::InnerErrorBox(dropped())));
    EXPECT_NE(unbuilt.debug().find("InternalError"), std::string::npos) << unbuilt.debug();
    EXPECT_NE(unbuilt.debug().find(dropped().debug()), std::string::npos) << unbuilt.debug();
    const Op refused(GenerateRandomErrorKind::Device);
    EXPECT_EQ(read(Boxed::answer(refused)).debug(), refused.debug());
}

TEST(CommandFailureTest, AFailurePassedAsAWiderOneKeepsItsKind) {
    using Narrow = CommandFailure<core::HsmConnectionError, Op>;
    using Wide = CommandFailure<core::InnerErrorBox, Op>;
    const auto reader_of = [](Wide failure) {
        return failure.read([](core::InnerErrorBox e) { return "request " + e->display(); },
                            [](Op e) { return "answer " + e.debug(); },
                            [](GetHsmConnectionError) { return std::string("choice"); },
                            [](core::HsmConnectionError, ConnectionStep step) {
                                return std::string(step == ConnectionStep::Send ? "send" : "session handle");
                            });
    };
    EXPECT_EQ(reader_of(Narrow::request(dropped())), "request " + dropped().display());
    EXPECT_EQ(reader_of(Narrow::answer(Op(GenerateRandomErrorKind::BadArguments))), "answer BadArguments");
    EXPECT_EQ(reader_of(Narrow::choice(GetHsmConnectionError(K::HsmDisconnected))), "choice");
    EXPECT_EQ(reader_of(Narrow::connection(dropped(), ConnectionStep::Send)), "send");
    EXPECT_EQ(reader_of(Narrow::connection(dropped(), ConnectionStep::SessionHandle)), "session handle");
}

}  // namespace command_failure_test
}  // namespace velmora::session
