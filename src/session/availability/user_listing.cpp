/*
 * Reads the user table of one HSM in a loop of list commands, run one after another because each
 * request carries the largest id of the pages before it. get_users_on_connection fetches the
 * management handle and passes it to list_users_on_connection, which builds a ListUsersPageCommand
 * for each page and collects the records. A refusal is turned into a ListError by
 * list_error_from_firmware_error inside the command's answer and ends the whole listing; pages
 * read before it are dropped.
 */
#include "session/availability/user_listing.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using codec::ListError;
using platform::LogLevel;
using ListedUserRecords = std::vector<codec::UserRecord>;

// Compares length as well as bytes, so "ali" does not find "alice". The pointer leads into the
// caller's storage and is good for as long as that is.
const codec::UserRecord* find_user_by_name(std::span<const codec::UserRecord> users,
                                          std::span<const std::uint8_t> name) noexcept {
    for (const auto& user : users) {
        if (std::ranges::equal(marshaling::username_bytes(user.username), name)) return &user;
    }
    return nullptr;
}

ListError list_error_from_firmware_error(core::FirmwareError error) {
    using FwKind = core::FirmwareErrorKind;
    switch (error.kind()) {
        case FwKind::FunctionFailed:
            return core::to_operation_error<ListError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FwKind::DeviceFailure:
            return core::to_operation_error<ListError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        // Throttled goes on as the firmware error itself, without the ERROR line below.
        case FwKind::Throttled: return core::to_operation_error<ListError>(std::move(error));
        default: break;
    }
    platform::log(LogLevel::err, kUserListingLogTarget, "Received unexpected FirmwareError {}", error.display());
    return core::to_operation_error<ListError>(core::ProviderError::internal(std::move(error)));
}

namespace user_listing_detail {

// One page of the listing over the management session handle its caller holds. A refusal is
// read into the listing's error and logged with the connection before it is charged.
struct ListUsersPageCommand {
    using Error = ListError;
    // Repeatable fits because the request carries its own starting id: sent twice, it asks for the
    // same page.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kUserListingLogTarget,
        .sending = "Sending a list users request over e2e",
        .received = "Processing a list users response",
    };

    // Borrowed, and read when a refusal is logged, so it has to be set and to outlive the command.
    const connection::HsmConnection* connection = nullptr;
    std::uint32_t largest_user_id = 0;

    [[nodiscard]] auto request(std::uint32_t handle) const {
        platform::log(LogLevel::trace, kUserListingLogTarget, "Generating a list users request packet to send over e2e");
        return codec::create_list_users_request(handle, largest_user_id);
    }
    [[nodiscard]] std::expected<codec::UsersPage, ListError> answer(marshaling::HsmResponse response) const {
        auto page = codec::process_list_users_response(std::move(response));
        if (page) return std::move(*page);
        auto error = list_error_from_firmware_error(std::move(page.error()));
        platform::log(LogLevel::err, kUserListingLogTarget, "Received error on connection {}:{}", connection->debug(),
                      error.display());
        return std::unexpected(std::move(error));
    }
    // The HSM's refusal is already a ListError from answer and passes unchanged; the request,
    // choice and connection failures go through the shared handlers.
    static Error error(CommandFailure<codec::ListUsersRequestError, ListError> failure) {
        return failure.read(
            internal_request_error,
            [](ListError error) -> Error { return error; },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace user_listing_detail

asio::awaitable<std::expected<ListedUserRecords, ListError>> list_users_on_connection(connection::HsmConnection& connection,
                                                                               std::uint32_t session_handle) {
    ListedUserRecords users;
    std::uint32_t largest_user_id = 0;
    std::uint32_t page_counter = 0;
    bool last_page = false;
    for (;;) {
        // The first 1024 rounds raise the counter; round 1025 finds it full and marks itself as
        // the last, so the limit acts after that page is read.
        if (page_counter < kUserListingPageLimit) {
            ++page_counter;
        } else {
            last_page = true;
        }
        user_listing_detail::ListUsersPageCommand command{&connection, largest_user_id};
        auto page = co_await run_command_on(connection, std::move(command), {.held_session_handle = session_handle});
        if (!page) co_return std::unexpected(std::move(page.error()));
        platform::log(LogLevel::debug, kUserListingLogTarget, "Successfully listed users on connection {}",
                      connection.debug());
        // Judged for each page: with 451 users and pages of 200 the sizes and counts are 200 of
        // 451, 200 of 251, 51 of 51. An empty page with a count of zero is complete too.
        const bool complete = page->users.size() == page->reported_count;
        const std::uint32_t previous_largest = largest_user_id;
        for (auto& user : page->users) {
            // The id is read before the record is moved, and taking the maximum makes the order
            // within a page irrelevant.
            largest_user_id = std::max(largest_user_id, user.user_id);
            users.push_back(std::move(user));
        }
        // Checked before both failures below, so a table that ends exactly on the last allowed
        // page is still returned.
        if (complete) co_return users;
        // More users are reported but the page brought none past the last id: asking
        // again would only repeat it, and stopping here would hand out part of the table.
        if (largest_user_id == previous_largest) {
            platform::log(LogLevel::err, kUserListingLogTarget,
                          "Unable to list all users, a page on connection {} brought no further users",
                          connection.debug());
            co_return std::unexpected(
                core::to_operation_error<ListError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
        }
        if (last_page) {
            platform::log(LogLevel::err, kUserListingLogTarget, "Unable to list all users, reached user retrieval limit");
            co_return std::unexpected(
                core::to_operation_error<ListError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
        }
    }
}

// Takes the shared pointer by value, so the coroutine's frame keeps the connection alive until the
// last page is read.
asio::awaitable<std::expected<ListedUserRecords, ListError>> get_users_on_connection(
    std::shared_ptr<connection::HsmConnection> connection) {
    auto handle = connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<ListError>(std::move(handle.error())));
    co_return co_await list_users_on_connection(*connection, *handle);
}

}  // namespace velmora::session
