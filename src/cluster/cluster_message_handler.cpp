#include "cluster/cluster_message_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async/log_context.hpp"
#include "cluster/connection_pool.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::cluster {

namespace {

namespace asio = boost::asio;
using connection::HsmConnection;
using connection::HsmInfo;
using platform::LogLevel;

namespace file_error {
using Kind = ClusterInfoFileErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(ZoneIdMissing, "HSM does not have zone id set yet.", No, No),
    VELMORA_ROW(NodeIdMissing, "HSM does not have a node ID yet.", No, No),
    VELMORA_ROW(Serialization, "Error serializing to JSON: {}", No, No),
    VELMORA_ROW(Write, "Failed to save to {} due to: {}", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace file_error

template <class... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    platform::log(level, kClusterInfoMessageLogTarget, format, std::forward<Args>(args)...);
}

ClusterInfoFileError write_error(const std::string& path, int error_number) {
    return ClusterInfoFileError(ClusterInfoFileErrorKind::Write,
                                {core::Field::text(path), core::Field::text(std::strerror(error_number))});
}

using HsmSet = std::unordered_set<HsmInfo, connection::HsmInfoHash>;

// The members of one flag value, first entry of each (host, port) only, in message order.
std::vector<HsmInfo> distinct_with_flag(const std::vector<HsmInfo>& hsms, bool enabled) {
    std::vector<HsmInfo> out;
    HsmSet seen;
    for (const HsmInfo& h : hsms) {
        if ((h.flag() != 0) != enabled) continue;
        if (seen.insert(h).second) out.push_back(h);
    }
    return out;
}

// {HSM { IP: "a", Port: 1 }, ...}
std::string hsm_set_text(const std::vector<HsmInfo>& hsms) {
    std::string list = hsm_list_text(hsms);
    list.front() = '{';
    list.back() = '}';
    return list;
}

asio::awaitable<void> connect_new_member(std::shared_ptr<HsmConnection> member, connection::StateUpdaterRef updater) {
    auto connected = co_await connection::connect_hsm_connection(std::move(member), std::move(updater));
    if (!connected) log(LogLevel::warn, "CC001: Connection to HSM failed with error {}", connected.error().display());
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    // errno of a failed close, else 0.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::string temporary_name(const std::filesystem::path& target) {
    std::random_device entropy;
    return fmt::format(".{}.{:08x}{:08x}.tmp", target.filename().string(), entropy(), entropy());
}

}  // namespace

std::span<const core::Row> ClusterInfoFileError::table() noexcept { return file_error::kRows; }

asio::awaitable<std::expected<std::string, ClusterInfoFileError>> render_cluster_info(
    const connection::ClusterInfoMessage& message) {
    struct Zone {
        std::uint32_t id;
        nlohmann::json servers = nlohmann::json::array();
    };
    std::vector<Zone> zones;
    for (const HsmInfo& hsm : message.hsms) {
        const std::optional<std::uint32_t> zone_id = co_await hsm.second_id().read();
        if (!zone_id) co_return std::unexpected(ClusterInfoFileError(ClusterInfoFileErrorKind::ZoneIdMissing));
        auto zone = std::find_if(zones.begin(), zones.end(), [&](const Zone& z) { return z.id == *zone_id; });
        if (zone == zones.end()) zone = zones.insert(zones.end(), Zone{*zone_id});
        const std::optional<std::uint32_t> node_id = co_await hsm.node_id().read();
        if (!node_id) co_return std::unexpected(ClusterInfoFileError(ClusterInfoFileErrorKind::NodeIdMissing));
        zone->servers.push_back(nlohmann::json{{"enabled", hsm.flag() != 0 ? "yes" : "no"},
                                               {"hostname", hsm.ip()},
                                               {"nodeid", *node_id},
                                               {"port", hsm.port()}});
    }
    nlohmann::json zone_list = nlohmann::json::array();
    for (auto& zone : zones) {
        zone_list.push_back(nlohmann::json{{"Zoneid", zone.id}, {"server_list", std::move(zone.servers)}});
    }
    const nlohmann::json document{{"servers", nlohmann::json{{"zones", std::move(zone_list)}}},
                                  {"version", message.version}};
    try {
        co_return document.dump(2);
    } catch (const nlohmann::json::exception& e) {
        // Host names are checked UTF-8 when the message is decoded; this is the last guard.
        co_return std::unexpected(
            ClusterInfoFileError(ClusterInfoFileErrorKind::Serialization, {core::Field::text(e.what())}));
    }
}

std::expected<void, ClusterInfoFileError> save_cluster_info(const std::string& path, std::string_view text) {
    const std::filesystem::path target(path);
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::filesystem::path temporary = directory / temporary_name(target);

    // A fresh file of our own: never an existing file, never through a link.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(write_error(path, errno));
    const auto fail = [&](int error_number) {
        fd.close();
        ::unlink(temporary.c_str());
        return std::unexpected(write_error(path, error_number));
    };

    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (const int closed = fd.close(); closed != 0) return fail(closed);
    // rename replaces a link at the path itself, not the file it points to.
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
}

ClusterMessageHandler::ClusterMessageHandler(std::optional<std::string> cluster_info_filepath,
                                             std::weak_ptr<ConnectionPool> pool,
                                             connection::StateUpdaterRef state_updater)
    : cluster_info_filepath_(std::move(cluster_info_filepath)),
      pool_(std::move(pool)),
      state_updater_(std::move(state_updater)) {}

std::string ClusterMessageHandler::debug() const {
    return utils::DebugStruct("ClusterMessageHandler").field("cluster_info_filepath", cluster_info_filepath_).finish();
}

asio::awaitable<bool> ClusterMessageHandler::apply_cluster_info(connection::ClusterInfoMessage message) {
    if (!pool_.lock()) co_return false;
    co_await process_cluster_info_message(std::move(message));
    co_return true;
}

asio::awaitable<std::optional<std::weak_ptr<connection::PersistentKeyMitigationTracker>>>
ClusterMessageHandler::upgrade_connection_pool() {
    const std::shared_ptr<ConnectionPool> pool = pool_.lock();
    if (!pool) co_return std::nullopt;
    co_return pool->mitigation_trackers();
}

asio::awaitable<std::shared_ptr<ConnectionPool>> ClusterMessageHandler::get_connection_pool() const {
    co_return pool_.lock();
}

asio::awaitable<void> ClusterMessageHandler::process_cluster_info_message(connection::ClusterInfoMessage message) {
    std::shared_ptr<ConnectionPool> pool = pool_.lock();
    if (!pool) co_return;
    PoolMembership membership(*pool);

    const std::uint32_t incoming = message.version;
    const std::uint32_t current = membership.version().load();
    log(LogLevel::info, "Current cluster version is {}; incoming cluster version is {}", current, incoming);
    const auto up_to_date = [&](std::uint32_t recorded) {
        if (incoming > recorded) return false;
        log(LogLevel::info, "Cluster version {} is up to date. Ignoring cluster version received: {}.", recorded,
            incoming);
        return true;
    };
    if (up_to_date(current)) co_return;

    std::vector<std::shared_ptr<HsmConnection>> added;
    {
        async::WriteGuard guard = co_await membership.lock();
        // Several members may deliver the same message at once: it takes effect once.
        if (up_to_date(membership.version().load())) co_return;
        // Recorded first, so a failure below cannot make this version apply again.
        membership.version().store(incoming);

        if (cluster_info_filepath_) {
            auto text = co_await render_cluster_info(message);
            std::expected<void, ClusterInfoFileError> saved =
                text ? save_cluster_info(*cluster_info_filepath_, *text)
                     : std::expected<void, ClusterInfoFileError>(std::unexpect, std::move(text.error()));
            if (!saved) log(LogLevel::warn, "Failed to save cluster info to file due to {}", saved.error().display());
        }

        log(LogLevel::debug, "Incoming HSMs list: {}", hsm_list_text(message.hsms));
        const std::vector<HsmInfo> to_add = distinct_with_flag(message.hsms, true);
        const std::vector<HsmInfo> to_remove = distinct_with_flag(message.hsms, false);
        log(LogLevel::info, "HSMs to be added: {}", hsm_set_text(to_add));
        log(LogLevel::info, "HSMs to be removed: {}", hsm_set_text(to_remove));

        const HsmSet add_set(to_add.begin(), to_add.end());
        const HsmSet remove_set(to_remove.begin(), to_remove.end());
        PoolMembers& members = membership.members();
        std::vector<PoolMembers::iterator> leaving;
        for (auto it = members.begin(); it != members.end(); ++it) {
            if (!add_set.contains(it->first) || remove_set.contains(it->first)) leaving.push_back(it);
        }
        for (const auto& it : leaving) {
            const std::shared_ptr<connection::StateUpdater> updater = state_updater_.lock();
            if (!updater) continue;
            log(LogLevel::debug, "Cleaning up HSM connection state");
            auto cleaned = co_await updater->cleanup_hsm_connection(it->second);
            if (!cleaned) log(LogLevel::warn, "Hsm connection cleanup failed: {}", cleaned.error()->display());
        }
        // Their connections end when their last holder lets go.
        for (const auto& it : leaving) members.erase(it);

        for (const HsmInfo& info : to_add) {
            if (members.contains(info)) continue;
            auto member = membership.make_member(info);
            log(LogLevel::info, "Adding new connection: {} to cluster configuration.", info.debug());
            members.emplace(info, member);
            added.push_back(std::move(member));
        }
    }

    const auto executor = co_await asio::this_coro::executor;
    for (auto& member : added) {
        log(LogLevel::debug, "Spawning task to attempt connection to {}", member->hsm_info().debug());
        async::spawn_with_log_context(executor, connect_new_member(std::move(member), state_updater_)).detach();
    }
}

}  // namespace velmora::cluster
