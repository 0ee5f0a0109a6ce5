// Listing the users of one simulated HSM page by page: a listing over several pages, the
// page limit, and what the HSM's refusals become, with the lines and metrics each leaves.

#include "session/availability/user_listing.hpp"

#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/tests/loopback_fixture.hpp"
#include "sim/handler_wire.hpp"

namespace velmora::session {
namespace user_listing_test {

using connection::testing::kManagementHandle;
using spdlog::level::debug;
using spdlog::level::err;

// Has to be the opcode the list request carries: otherwise the forced status would not reach the
// listing and the refusal rows would succeed.
constexpr std::uint16_t kListUsersOpcode = 0xFD;

// Starts a simulator for each listing scenario and connects to it over loopback; the tests then
// read the log capture and the connection's error metrics.
class UserListingTest : public connection::testing::LoopbackHsmTest {
protected:
    // The simulator with `users` crypto users beside the officer, `page_limit` users per
    // page at most, and every listing answered `status` when that is not 0.
    std::shared_ptr<connection::HsmConnection> start(std::size_t users, std::uint32_t page_limit, std::uint32_t status) {
        sim::MgmtConfig config;
        config.users_page_limit = page_limit;
        start_simulator("user-listing", config);
        for (std::size_t i = 0; i < users; ++i) {
            sim::SimUser user;
            user.name = "user" + std::to_string(i);
            mgmt_->add_user(std::move(user));
        }
        // The override covers this one opcode, so connecting is answered as usual and the refusal
        // shows up at the first page.
        if (status != 0) {
            sim_->on(sim::handler_wire::kMsgLibrary, kListUsersOpcode,
                     [status](const sim::SimRequest&) { return sim::handler_wire::failure(status); });
        }
        auto c = unconnected();
        auto connected = rt_.run(connection::connect_hsm_connection(c));
        // A fatal assertion cannot be used in a function that returns a value, so a failed connect
        // is recorded and the connection is returned all the same.
        if (!connected) ADD_FAILURE() << connected.error().display();
        return c;
    }
    // Counts the errors charged to the connection, which differ from the errors logged: an
    // unexpected answer logs two lines and charges none.
    std::size_t errors_recorded(const std::shared_ptr<connection::HsmConnection>& c) {
        auto metrics = c->get_connection_metrics().value();
        return metrics->error_timestamps().size();
    }
    // Captures from the fixture's construction on, so lines from connecting are in it until a test
    // clears it.
    test_support::LogCapture logs_;
};

// 450 users and the officer make 451, read as pages of 200, 200 and 51. The reported count covers
// what is left after the last id, so 51 of 51 ends the listing at the third page.
TEST_F(UserListingTest, PagesUntilOneHoldsWhatTheHsmReports) {
    auto c = start(450, 200, 0);
    auto users = rt_.run(get_users_on_connection(c));
    ASSERT_TRUE(users.has_value()) << users.error().display();
    ASSERT_EQ(users->size(), 451u);
    // A set drops repeats, so 451 distinct ids prove that no page overlapped another.
    std::set<std::uint32_t> ids;
    for (const auto& u : *users) ids.insert(u.user_id);
    EXPECT_EQ(ids.size(), 451u);
    EXPECT_EQ(logs_.count(debug, "Successfully listed users on connection HsmConnection"), 3u);
    EXPECT_EQ(logs_.count(err, ""), 0u);
    EXPECT_EQ(errors_recorded(c), 0u);
}

// With one user per page, 1030 users and the officer would need 1031 pages; the listing gives up
// after 1025. Each of those pages logs its success before the limit ends the listing.
TEST_F(UserListingTest, Failures) {
    const struct {
        const char* name;
        std::size_t users;
        std::uint32_t page_limit;
        std::uint32_t status;
        std::string error;  // the display text
        std::vector<std::string> error_lines;
        std::size_t metrics;
        std::size_t pages;  // success lines
    } cases[] = {
        {"page limit reached", 1030, 1, 0, "The requested function could not be performed.",
         {"Unable to list all users, reached user retrieval limit"}, 0, 1025},
        {"a page bringing nobody", 2, 0, 0, "The requested function could not be performed.",
         {"Unable to list all users, a page on connection HsmConnection"}, 0, 1},
        {"device failure", 2, 200, 152, "", {"Received error on connection HsmConnection"}, 1, 0},
        {"function failed", 2, 200, 192, "The requested function could not be performed.", {"Received error on connection HsmConnection"}, 1, 0},
        {"another answer", 2, 200, 161, "",
         {"Received unexpected FirmwareError", "Received error on connection HsmConnection"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = start(c.users, c.page_limit, c.status);
        // Drops what connecting logged, so the counts below belong to the listing alone.
        logs_.clear();
        auto users = rt_.run(list_users_on_connection(*connection, kManagementHandle));
        ASSERT_FALSE(users.has_value());
        if (!c.error.empty()) {
            EXPECT_THAT(users.error().display(), ::testing::HasSubstr(c.error));
        }
        for (const auto& line : c.error_lines) EXPECT_EQ(logs_.count(err, line), 1u) << line;
        EXPECT_EQ(logs_.count(debug, "Successfully listed users on connection"), c.pages);
        EXPECT_EQ(errors_recorded(connection), c.metrics);
        // The connection is released before its simulator is torn down, and the next row starts a
        // new one. The framework calls TearDown again after the test, so it has to bear a repeated
        // call.
        connection.reset();
        TearDown();
    }
}

TEST_F(UserListingTest, DeviceFailureIsTheDevicePart) {
    auto c = start(0, 200, 152);
    auto users = rt_.run(list_users_on_connection(*c, kManagementHandle));
    ASSERT_FALSE(users.has_value());
    ASSERT_NE(users.error().payload_as<core::DeviceError>(), nullptr);
    EXPECT_EQ(users.error().payload_as<core::DeviceError>()->kind(), core::DeviceErrorKind::DeviceError);
}

// Finding a listed user by name: the used bytes compared exactly, the first match wins.
TEST(UserListingSearch, FindUserByName) {
    // An empty name leaves the username field at its default, which serves as the record with no
    // used bytes.
    const auto record = [](std::uint32_t id, std::string_view name) {
        codec::UserRecord r;
        r.user_id = id;
        if (!name.empty()) r.username = marshaling::new_fixed_username(name).value();
        return r;
    };
    // alice appears with ids 1 and 4; getting id 1 shows that the scan goes from the front.
    const std::vector<codec::UserRecord> users = {record(1, "alice"), record(2, ""), record(3, "bob"), record(4, "alice")};
    // Turns the found pointer into an id, so a miss compares as nullopt.
    const auto find = [&](std::span<const codec::UserRecord> listed, std::string_view name) -> std::optional<std::uint32_t> {
        const auto* found =
            find_user_by_name(listed, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
        return found ? std::optional(found->user_id) : std::nullopt;
    };
    const struct {
        const char* what;
        std::string_view name;
        std::optional<std::uint32_t> id;
    } cases[] = {
        {"the first of two with one name", "alice", 1},
        {"a later record", "bob", 3},
        {"an empty name matches the record with none", "", 2},
        {"letter case counts", "Alice", std::nullopt},
        {"a prefix is not the name", "ali", std::nullopt},
        {"no such user", "carol", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(find(users, c.name), c.id);
    }
    EXPECT_EQ(find({}, "alice"), std::nullopt) << "an empty listing";
}

}  // namespace user_listing_test
}  // namespace velmora::session
