#include "core/io_error.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/error_matchers.hpp"

namespace velmora::core {
namespace {

using test_support::IsError;

TEST(IoErrorClassification, OsCodesByKind) {
    const struct {
        std::errc code;
        IoErrorKind kind;
        bool counts;
        bool retryable;
    } cases[] = {
        {std::errc::connection_reset, IoErrorKind::ConnectionReset, false, true},
        {std::errc::timed_out, IoErrorKind::TimedOut, false, true},
        {std::errc::permission_denied, IoErrorKind::PermissionDenied, false, false},
        {std::errc::broken_pipe, IoErrorKind::BrokenPipe, true, false},
        {std::errc::operation_would_block, IoErrorKind::WouldBlock, true, false},
        {std::errc::host_unreachable, IoErrorKind::HostUnreachable, true, true},
        {std::errc::no_space_on_device, IoErrorKind::StorageFull, true, true},
        {std::errc::not_enough_memory, IoErrorKind::OutOfMemory, true, true},
        {std::errc::bad_message, IoErrorKind::Uncategorized, true, true},
    };
    for (const auto& c : cases) {
        const IoError e{std::make_error_code(c.code)};
        SCOPED_TRACE(e.debug());
        EXPECT_THAT(e, IsError(c.kind));
        EXPECT_EQ(e.should_track_error_metric(), c.counts);
        EXPECT_EQ(e.is_retryable(), c.retryable);
        EXPECT_EQ(e.display(), std::make_error_code(c.code).message());
    }
    EXPECT_EQ(io_error_kind_of(std::make_error_code(std::future_errc::no_state)), IoErrorKind::Other);
    const IoError eof(IoErrorKind::UnexpectedEof, "early eof");
    EXPECT_TRUE(eof.should_track_error_metric());
    EXPECT_FALSE(eof.is_retryable());
}

}  // namespace
}  // namespace velmora::core
