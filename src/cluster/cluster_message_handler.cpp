/*
 * Turns a cluster information message into JSON text, stores such text on disk, and works out
 * which pool members a message adds or drops. ClusterMessageHandler holds the pool only weakly:
 * each call locks it anew and reports or ignores its absence, and a live pool receives the message
 * together with the file path and the state updater. The rendering, saving and planning functions
 * are free functions without shared state, so each works from its arguments alone. Saving goes
 * through a temporary file that is renamed over the target as the last step.
 */
#include "cluster/cluster_message_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cluster/connection_pool.hpp"
#include "utils/format.hpp"
#include "utils/random.hpp"

namespace velmora::cluster {

// One zone of the cluster information file; it lives in a coroutine frame, so it is not file-local.
namespace cluster_message_handler_detail {
struct Zone {
    std::uint32_t id;
    nlohmann::json servers = nlohmann::json::array();
};
}  // namespace cluster_message_handler_detail

namespace {

namespace asio = boost::asio;
using connection::HsmInfo;

namespace file_error {
using Kind = ClusterInfoFileErrorKind;
// The placeholders are filled from the fields given at construction, in order: Write takes the
// path and then the system's error text, Serialization the exception's text. A change to a row's
// placeholders needs the same change where that error is built.
constexpr core::Row kRows[] = {
    VELMORA_ROW(ZoneIdMissing, "HSM does not have zone id set yet.", No, No),
    VELMORA_ROW(NodeIdMissing, "HSM does not have a node ID yet.", No, No),
    VELMORA_ROW(Serialization, "Error serializing to JSON: {}", No, No),
    VELMORA_ROW(Write, "Failed to save to {} due to: {}", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace file_error

// Callers pass the target path, not the temporary name, so the message names the file that was
// asked for.
ClusterInfoFileError write_error(const std::string& path, int error_number) {
    return ClusterInfoFileError(ClusterInfoFileErrorKind::Write,
                                {core::Field::text(path), core::Field::text(std::strerror(error_number))});
}

using HsmSet = std::unordered_set<HsmInfo, connection::HsmInfoHash>;

// The members of one flag value, first entry of each (host, port) only, in message order.
std::vector<HsmInfo> distinct_with_flag(const std::vector<HsmInfo>& hsms, bool enabled) {
    // An entry listed under both flag values ends up in both lists. For A on, B off, A on, A off,
    // the enabled list is [A] and the disabled one [B, A].
    std::vector<HsmInfo> out;
    HsmSet seen;
    for (const HsmInfo& h : hsms) {
        if ((h.flag() != 0) != enabled) continue;
        if (seen.insert(h).second) out.push_back(h);
    }
    return out;
}

// Sole owner of one descriptor; a copy would close the same number twice. The destructor discards
// the close error, so a writer that cares must call close() itself.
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
        // Cleared even when the close failed, so a later call or the destructor does nothing
        // instead of closing a number that may by then belong to another file.
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Opened with O_EXCL: a name that repeats (a failed draw gives 0) fails, never overwrites.
std::string temporary_name(const std::filesystem::path& target) {
    // For the target cluster.json and a draw of 255 this gives .cluster.json.00000000000000ff.tmp.
    return fmt::format(".{}.{:016x}.tmp", target.filename().string(), utils::random_u64());
}

}  // namespace

std::span<const core::Row> ClusterInfoFileError::table() noexcept { return file_error::kRows; }

asio::awaitable<std::expected<std::string, ClusterInfoFileError>> render_cluster_info(
    const connection::ClusterInfoMessage& message) {
    using cluster_message_handler_detail::Zone;
    // A vector with a linear search keeps zones in order of first appearance: HSMs in zones 2, 1,
    // 2 give zone 2 with two servers, then zone 1 with one. The first HSM without a zone or node
    // id ends the whole rendering, so no partial document is returned. An empty message gives an
    // empty zones array.
    std::vector<Zone> zones;
    for (const HsmInfo& hsm : message.hsms) {
        const std::optional<std::uint32_t> zone_id = hsm.second_id().read();
        if (!zone_id) co_return std::unexpected(ClusterInfoFileError(ClusterInfoFileErrorKind::ZoneIdMissing));
        auto zone = std::find_if(zones.begin(), zones.end(), [&](const Zone& z) { return z.id == *zone_id; });
        if (zone == zones.end()) zone = zones.insert(zones.end(), Zone{*zone_id});
        const std::optional<std::uint32_t> node_id = hsm.node_id().read();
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
    // The temporary file must sit in the target's own directory, because rename cannot move a file
    // across file systems. A bare file name has no parent path and uses the current directory.
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::filesystem::path temporary = directory / temporary_name(target);

    // A fresh file of our own: never an existing file, never through a link.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Returns directly rather than through fail: no file was created, so there is nothing to close
    // or unlink.
    if (fd.get() < 0) return std::unexpected(write_error(path, errno));
    // The error number is taken by value before the cleanup, since close and unlink may overwrite
    // errno.
    const auto fail = [&](int error_number) {
        fd.close();
        ::unlink(temporary.c_str());
        return std::unexpected(write_error(path, error_number));
    };
    // The new version takes the place of the file an operator may have given its mode and
    // owner: it keeps them (the owner where the process may give it). A new file, or a link
    // at the path, gives an owner-only file, whatever the umask.
    struct stat existing {};
    // lstat looks at the path itself, so a link there is not a regular file and its target's mode
    // and owner are not taken over.
    const bool replaces_file = ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (replaces_file && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
        // When the full change is refused, the group alone is tried; -1 leaves the owner as it is.
        // A failure here does not stop the save.
        if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) (void)::fchown(fd.get(), -1, existing.st_gid);
    }
    // Comes after the ownership change, so the file stays at 0600 until then. The mask drops the
    // set-id and sticky bits: 04755 becomes 0755.
    if (::fchmod(fd.get(), replaces_file ? existing.st_mode & 0777 : 0600) != 0) return fail(errno);

    std::size_t written = 0;
    // write may take only part of the data: if 4 of 10 bytes are accepted, the next call starts at
    // offset 4 with 6 left. An interrupted call is repeated from the same offset.
    while (written < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // A close can still report a write error, so it is checked while the old target is untouched.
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

// False tells the caller that the pool is gone; true comes only after the processing has been
// awaited.
asio::awaitable<bool> ClusterMessageHandler::apply_cluster_info(connection::ClusterInfoMessage message) {
    if (!pool_.lock()) co_return false;
    co_await process_cluster_info_message(std::move(message));
    co_return true;
}

// An empty optional means the pool is gone. The weak pointer inside does not keep the trackers
// alive, so the caller has to lock it and handle null.
asio::awaitable<std::optional<std::weak_ptr<connection::PersistentKeyMitigationTracker>>>
ClusterMessageHandler::mitigation_trackers() {
    const std::shared_ptr<ConnectionPool> pool = pool_.lock();
    if (!pool) co_return std::nullopt;
    co_return pool->mitigation_trackers();
}

asio::awaitable<std::shared_ptr<ConnectionPool>> ClusterMessageHandler::get_connection_pool() const {
    co_return pool_.lock();
}

asio::awaitable<void> ClusterMessageHandler::process_cluster_info_message(connection::ClusterInfoMessage message) {
    // The strong pointer stays in the coroutine frame, so the pool cannot be destroyed while it
    // applies the message.
    std::shared_ptr<ConnectionPool> pool = pool_.lock();
    if (!pool) co_return;
    co_await pool->apply_cluster_info(std::move(message), cluster_info_filepath_, state_updater_);
}

// With members A, B, C and a message of A on, B off, D on, to_add is [A, D], to_remove [B],
// leaving [B, C] and joining [D]. C leaves because the message does not list it as enabled, so an
// empty message makes every member leave.
MembershipChange plan_membership(const std::vector<HsmInfo>& members, const std::vector<HsmInfo>& hsms) {
    MembershipChange change;
    change.to_add = distinct_with_flag(hsms, true);
    change.to_remove = distinct_with_flag(hsms, false);
    const HsmSet add_set(change.to_add.begin(), change.to_add.end());
    const HsmSet remove_set(change.to_remove.begin(), change.to_remove.end());
    HsmSet staying;
    for (const HsmInfo& member : members) {
        // The disabled flag wins for a current member listed both ways: it is put in leaving and
        // not in staying, and so also shows up in joining.
        if (!add_set.contains(member) || remove_set.contains(member)) {
            change.leaving.push_back(member);
        } else {
            staying.insert(member);
        }
    }
    for (const HsmInfo& info : change.to_add) {
        if (!staying.contains(info)) change.joining.push_back(info);
    }
    return change;
}

}  // namespace velmora::cluster
