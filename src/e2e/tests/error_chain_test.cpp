// A transport failure travels the whole way up: socket error -> dispatcher task error ->
// dispatcher error -> connection error -> operation error, with the answers and log
// lines each step owes.

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "e2e/e2e_errors.hpp"
#include "support/log_capture.hpp"

namespace velmora::e2e {
namespace error_chain_test {

using dispatcher::DispatcherInternalError;

// An operation error with the variants a connection failure can become; its rows are
// the shared ones every operation error uses.
enum class SignErrorKind : std::uint8_t { Device, Provider };
class SignError final : public core::CatalogError<SignError, SignErrorKind> {
public:
    using CatalogError::CatalogError;
    static std::span<const core::Row> table() noexcept {
        using Kind = SignErrorKind;
        static constexpr core::Row rows[] = {VELMORA_SHARED_ROW(Device), VELMORA_SHARED_ROW(Provider)};
        return rows;
    }
};

boost::system::error_code sys(int value) { return {value, boost::system::system_category()}; }

TEST(ErrorChain, TransportFailureEndsAsTheOperationError) {
    struct Row {
        const char* what;
        std::optional<boost::system::error_code> io;        // the bottom, when it is a socket error
        std::optional<DispatcherInternalError> task_error;  // otherwise the task error itself
        std::string display;                                // the operation error's text at the top
        bool counts;
        bool retryable;
        std::vector<std::string> logs;  // error-level lines written on the way
    };
    // A lost connection reaches the caller as the device's own text.
    const std::string kLost = "Communication with the device was lost during the execution of the function.";
    const std::string reset = sys(ECONNRESET).message();
    const std::string timed_out = sys(ETIMEDOUT).message();
    const std::string interrupted = sys(EINTR).message();
    const std::string bad_message = sys(EBADMSG).message();
    const std::vector<Row> rows = {
        {"disconnect", sys(ECONNRESET), std::nullopt, kLost, true, false,
         {"Error in Dispatcher: Reading a packet. Internal Error: " + reset,
          "Disconnected with server. Message: Tls disconnected. Reason: Reading a packet. Internal Error: " + reset}},
        {"peer closed", boost::asio::error::eof, std::nullopt, kLost, true, false,
         {"Disconnected with server. Message: Tls disconnected. Reason: HSM actively closed the connection."}},
        {"socket timeout", sys(ETIMEDOUT), std::nullopt,
         "Failed to send request to the HSM. Failed to send request to the Server. Error: Socket error. Reason: "
         "Reading a packet. Internal Error: " +
             timed_out,
         true, true, {"Error in Dispatcher: Reading a packet. Internal Error: " + timed_out}},
        {"response timeout", std::nullopt, DispatcherInternalError(DispatcherInternalError::Kind::ResponseReceiveTimeout),
         "Timeout while talking to the HSM. Timeout trying to handle the request. Error: Timeout trying to receive "
         "response from server",
         true, true, {}},
        {"send failure", sys(EINTR), std::nullopt,
         "Failed to send request to the HSM. Failed to send request to the Server. Error: Socket error. Reason: "
         "Reading a packet. Internal Error: " +
             interrupted,
         true, true, {"Error in Dispatcher: Reading a packet. Internal Error: " + interrupted}},
        {"invalid data", sys(EBADMSG), std::nullopt, kLost, true, false,
         {"Error in Dispatcher: Reading a packet. Internal Error: " + bad_message,
          "Disconnected with server. Message: Tls disconnected. Reason: Reading a packet. Internal Error: " +
              bad_message}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::LogCapture logs;
        const DispatcherInternalError task =
            r.io ? dispatcher::dispatcher_error_from_io_error(*r.io, "Reading a packet") : *r.task_error;
        const auto sent = dispatcher::dispatcher_error_from_internal_error(task);
        const auto connection = hsm_connection_error_from_dispatcher_error(sent);
        const std::string connection_text = connection.display();
        const auto op = core::to_operation_error<SignError>(connection);

        EXPECT_EQ(op.display(), r.display);
        EXPECT_EQ(op.should_track_error_metric(), r.counts);
        EXPECT_EQ(op.is_retryable(), r.retryable);
        for (const auto& line : r.logs) EXPECT_TRUE(logs.contains(spdlog::level::err, line)) << line;
        // The connection error's text is always logged before it is classified.
        EXPECT_TRUE(logs.contains(spdlog::level::err, connection_text)) << connection_text;
    }
}

}  // namespace error_chain_test
}  // namespace velmora::e2e
