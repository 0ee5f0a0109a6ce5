#include "common/key_files.hpp"

#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/json_document.hpp"
#include "config/log_safe.hpp"
#include "platform/directories.hpp"
#include "platform/file_read.hpp"
#include "platform/log.hpp"
#include "platform/profile_dir.hpp"
#include "utils/base64.hpp"
#include "utils/format.hpp"
#include "utils/random.hpp"
#include "utils/utf16.hpp"

namespace velmora::common {

namespace {

namespace json = config::json;
using spdlog::level::level_enum;

constexpr std::string_view kKeyFilesTarget = "velmora_sdk_common::key_files::file_storage";
constexpr std::string_view kKeyDirSuffix = "AppData/Roaming/Microsoft/Crypto/BreltonKSP/GlobalPartition";
constexpr std::string_view kTempPrefix = ".velmora-tmp-";
// Every account of the machine reads the store, as it reads the key files (0644); only the
// owner may add, remove or replace a file, whatever the host's umask.
constexpr mode_t kKeyDirectoryMode = 0755;
// Key files are a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxKeyFileSize = 1024 * 1024;

// ---- KeyData JSON ---------------------------------------------------------------------

json::Result<std::vector<std::uint8_t>> read_handle(const json::Node& node) {
    auto text = json::read_string(node);
    if (!text) return std::unexpected(text.error());
    auto bytes = utils::base64_decode(*text);
    if (!bytes) return std::unexpected(json::at(bytes.error(), node.end));
    return std::move(*bytes);
}

json::Result<KeyData> read_key_data(const json::Node& root) {
    KeyData key;
    if (root.kind == json::Node::Kind::Array) {
        // The three values in field order.
        if (root.items.size() < 3) {
            return std::unexpected(json::at(fmt::format("invalid length {}, expected struct KeyData with 3 elements", root.items.size()),
                                            root.end));
        }
        if (root.items.size() > 3) return std::unexpected(json::at("trailing characters", root.items[3].start));
        auto name = json::read_string(root.items[0]);
        if (!name) return std::unexpected(name.error());
        auto priv = read_handle(root.items[1]);
        if (!priv) return std::unexpected(priv.error());
        auto pub = read_handle(root.items[2]);
        if (!pub) return std::unexpected(pub.error());
        return KeyData{std::move(*name), std::move(*priv), std::move(*pub)};
    }
    auto store = [](auto& target, auto read) {
        return [&target, read](const json::Node& v) -> json::Result<void> {
            auto r = read(v);
            if (!r) return std::unexpected(r.error());
            target = std::move(*r);
            return {};
        };
    };
    auto r = json::RecordReader("KeyData")
                 .required("name", store(key.name, json::read_string))
                 .required("private_key_handle", store(key.private_key_handle, read_handle))
                 .required("public_key_handle", store(key.public_key_handle, read_handle))
                 .read(root);
    if (!r) return std::unexpected(r.error());
    return key;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

// ---- files ------------------------------------------------------------------------------

using platform::UniqueFd;

IoError last_os_error() { return IoError(errno); }

std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(last_os_error());
    return fd;
}

// Opens the key's file for reading without following a link, and checks that it is
// a regular file. O_NONBLOCK keeps a FIFO planted in the directory from blocking us.
std::expected<UniqueFd, IoError> open_key_file(const KeyFilePath& path) {
    if (!path.has_file()) return std::unexpected(IoError(ENOENT));
    auto dir = open_directory(path.directory());
    if (!dir) return std::unexpected(dir.error());
    UniqueFd fd(::openat(dir->get(), path.name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError(EINVAL, "key file is not a regular file"));
    return fd;
}

bool means_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

std::string temp_name() {
    static std::atomic<std::uint64_t> counter{0};
    // The process id and the counter keep names apart even if the draw fails (0).
    return fmt::format("{}{}-{}-{:016x}", kTempPrefix, ::getpid(), counter.fetch_add(1), utils::random_u64());
}

bool write_all(int fd, std::span<const std::uint8_t> content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Publishes `tmp` under `name` without replacing an existing entry.
int publish_new(int dir, const char* tmp, const char* name) {
    if (::renameat2(dir, tmp, dir, name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without the no-replace rename: a hard link fails on an existing name too.
    if (::linkat(dir, tmp, dir, name, 0) != 0) return -1;
    ::unlinkat(dir, tmp, 0);
    return 0;
}

}  // namespace

// ---- errors -------------------------------------------------------------------------------

std::string IoError::display() const {
    if (!message_.empty()) return message_;
    return fmt::format("{} (os error {})", std::strerror(os_error_), os_error_);
}

std::string IoError::debug() const {
    if (!message_.empty()) return utils::DebugStruct("Custom").field("kind", os_error_).field("error", message_).finish();
    return utils::DebugStruct("Os").field("code", os_error_).field_raw("message", utils::debug_str(std::strerror(os_error_))).finish();
}

std::string KeyFileError::display() const {
    if (kind_ == Kind::Version) return fmt::format("Unsupported key file version {}", version_);
    return text_;
}

std::string KeyFileError::debug() const {
    switch (kind_) {
        case Kind::Io: return utils::debug_variant("Io", *io_);
        case Kind::Json: return utils::DebugTuple("Json").field_raw(utils::debug_str(text_)).finish();
        case Kind::Version: return utils::debug_variant("Version", version_);
        case Kind::Utf16: return "Utf16(DecodeUtf16Error)";
    }
    return "KeyFileError";
}

const core::Error* KeyFileError::source() const noexcept {
    // Io reports what its I/O error reports, so its text and cause are those of the I/O error.
    if (kind_ == Kind::Io && io_) return io_->source();
    return nullptr;
}

const core::VelmoraInnerError& KeyStoreError::inner() const noexcept {
    return std::visit([](const auto& e) -> const core::VelmoraInnerError& { return e; }, error_);
}

// ---- records ----------------------------------------------------------------------------

std::expected<KeyData, KeyFileError> decode_key_file(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return std::unexpected(KeyFileError::io(IoError::unexpected_eof()));
    const std::uint32_t version = le32(bytes, 4);
    if (version == 2) {
        const std::string_view body(reinterpret_cast<const char*>(bytes.data() + 8), bytes.size() - 8);
        auto root = json::parse(body);
        if (!root) return std::unexpected(KeyFileError::json(std::move(root.error())));
        auto key = read_key_data(*root);
        if (!key) return std::unexpected(KeyFileError::json(std::move(key.error())));
        return std::move(*key);
    }
    if (version != 1) return std::unexpected(KeyFileError::version(version));

    if (bytes.size() < 48) return std::unexpected(KeyFileError::io(IoError::unexpected_eof()));
    const std::uint64_t name_offset = le32(bytes, 12);
    const std::uint64_t units = le32(bytes, 44) / 2;
    const std::uint64_t name_start = 48 + name_offset;
    if (name_start > bytes.size() || units > (bytes.size() - name_start) / 2) {
        return std::unexpected(KeyFileError::io(IoError::unexpected_eof()));
    }
    std::u16string name16;
    name16.reserve(units);
    for (std::uint64_t i = 0; i < units; ++i) {
        const std::size_t at = static_cast<std::size_t>(name_start + 2 * i);
        name16.push_back(static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8)));
    }
    auto name = utils::utf16_to_utf8(name16);
    if (!name) return std::unexpected(KeyFileError::utf16());
    // The file holds each handle least significant byte first; handles are kept most
    // significant byte first, so the eight bytes come out reversed.
    KeyData key;
    key.name = std::move(*name);
    for (std::size_t i = 0; i < 8; ++i) {
        key.private_key_handle.push_back(bytes[23 - i]);
        key.public_key_handle.push_back(bytes[31 - i]);
    }
    return key;
}

std::expected<std::vector<std::uint8_t>, KeyFileError> encode_key_file(const KeyData& key) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["name"] = key.name;
    record["private_key_handle"] = utils::base64_encode(key.private_key_handle);
    record["public_key_handle"] = utils::base64_encode(key.public_key_handle);
    std::string text;
    try {
        text = record.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(KeyFileError::json(e.what()));
    }
    std::vector<std::uint8_t> out{0, 0, 0, 0, 2, 0, 0, 0};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// ---- the store ---------------------------------------------------------------------------

bool is_plain_key_file_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == ".." || name.starts_with(kTempPrefix)) return false;
    if (name.size() > NAME_MAX) return false;  // no directory entry can hold it
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
    });
}

std::expected<std::filesystem::path, IoError> legacy_global_partition_dir() {
    auto profile = platform::default_user_profile_directory();
    if (!profile) {
        IoError e(profile.error().value());
        platform::log(level_enum::err, kKeyFilesTarget, "winerror {}", e.display());
        return std::unexpected(std::move(e));
    }
    return *profile / kKeyDirSuffix;
}

std::expected<KeyFilePath, IoError> build_key_file_path(std::string_view key_name) {
    platform::log(level_enum::trace, kKeyFilesTarget, "Building key file path");
    auto dir = legacy_global_partition_dir();
    if (!dir) return std::unexpected(dir.error());
    return KeyFilePath(std::move(*dir), std::string(key_name));
}

std::expected<bool, IoError> key_file_exists(const KeyFilePath& path) {
    auto fd = open_key_file(path);
    if (!fd) {
        if (fd.error().os_error() != 0 && means_absent(fd.error().os_error())) {
            platform::log(level_enum::debug, kKeyFilesTarget, "Could not open file: {}", fd.error().display());
            return false;
        }
        platform::log(level_enum::err, kKeyFilesTarget, "Failed to open file: {}", fd.error().display());
        return std::unexpected(fd.error());
    }
    if (fd->close() != 0) return std::unexpected(last_os_error());
    return true;
}

std::expected<std::vector<std::uint8_t>, IoError> read_key_file(const KeyFilePath& path) {
    auto fd = open_key_file(path);
    if (!fd) return std::unexpected(fd.error());
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 4096> buf{};
    while (true) {
        const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error());
        if (n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        if (out.size() > kMaxKeyFileSize) return std::unexpected(IoError(EFBIG, "key file is too large"));
    }
    return out;
}

namespace {

// The content written to a temporary file of the key directory, ready to be published.
struct StagedKeyFile {
    UniqueFd dir;
    std::string tmp;

    // Removes the temporary file and passes the error on.
    std::unexpected<IoError> discard(IoError e) const {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return std::unexpected(std::move(e));
    }
};

std::expected<StagedKeyFile, IoError> stage_key_file(const KeyFilePath& path, std::span<const std::uint8_t> content) {
    if (!path.has_file()) return std::unexpected(IoError(EINVAL, "key name is not a plain file name"));
    if (auto made = platform::create_directories(path.directory(), kKeyDirectoryMode); !made) {
        return std::unexpected(IoError(made.error().value()));
    }
    auto dir = open_directory(path.directory());
    if (!dir) return std::unexpected(dir.error());

    StagedKeyFile staged{std::move(*dir), temp_name()};
    UniqueFd fd(::openat(staged.dir.get(), staged.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.ok()) return std::unexpected(last_os_error());
    if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) return staged.discard(last_os_error());
    if (fd.close() != 0) return staged.discard(last_os_error());
    return staged;
}

std::expected<void, IoError> publish_staged(const StagedKeyFile& staged, const KeyFilePath& path, WriteMode mode) {
    const int rc = mode == WriteMode::CreateNew
                       ? publish_new(staged.dir.get(), staged.tmp.c_str(), path.name().c_str())
                       : ::renameat(staged.dir.get(), staged.tmp.c_str(), staged.dir.get(), path.name().c_str());
    if (rc != 0) return staged.discard(last_os_error());
    ::fsync(staged.dir.get());
    return {};
}

KeyHandles handles_named(KeyData key) {
    auto handle = [](std::vector<std::uint8_t>& bytes) -> std::optional<std::vector<std::uint8_t>> {
        if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
        return std::move(bytes);
    };
    return KeyHandles{handle(key.private_key_handle), handle(key.public_key_handle)};
}

// The key directory's lock, which a check of the file and the change that follows hold.
std::expected<void, IoError> lock_key_directory(int dir) {
    while (::flock(dir, LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
    return {};
}

// The handles the key file of `name` names now; nothing when there is no file; an error
// when what stands there is not a key file.
std::expected<std::optional<KeyHandles>, IoError> handles_present(int dir, const std::string& name) {
    using Kind = platform::FileReadError::Kind;
    auto present = platform::read_regular_file(dir, name, {.max_size = kMaxKeyFileSize, .follow_symlinks = false});
    if (!present) {
        const auto& e = present.error();
        switch (e.kind) {
            case Kind::Os:
                if (e.os_error == ENOENT) return std::nullopt;
                return std::unexpected(IoError(e.os_error));
            case Kind::Directory: return std::unexpected(IoError(EISDIR));
            case Kind::TooLarge: return std::unexpected(IoError(EFBIG, "key file is too large"));
            default: return std::unexpected(IoError(EINVAL, "key file is not a regular file"));
        }
    }
    auto key = decode_key_file(*present);
    if (!key) return std::unexpected(IoError(EINVAL, "the key file cannot be decoded"));
    return handles_named(std::move(*key));
}

}  // namespace

std::expected<void, IoError> write_key_file(const KeyFilePath& path, std::span<const std::uint8_t> content, WriteMode mode) {
    auto staged = stage_key_file(path, content);
    if (!staged) return std::unexpected(staged.error());
    return publish_staged(*staged, path, mode);
}

std::expected<bool, IoError> replace_recorded_key_file(const KeyFilePath& path, std::span<const std::uint8_t> content,
                                                       const KeyHandles& recorded) {
    auto staged = stage_key_file(path, content);
    if (!staged) return std::unexpected(staged.error());
    // Held until the new file is published; closing the directory releases it.
    if (auto locked = lock_key_directory(staged->dir.get()); !locked) return staged->discard(locked.error());
    const auto replaced_meanwhile = [&] {
        return staged->discard(IoError(EEXIST, "the key file was replaced by another caller"));
    };
    auto present = handles_present(staged->dir.get(), path.name());
    if (!present) return replaced_meanwhile();
    if (!*present) {
        auto created = publish_staged(*staged, path, WriteMode::CreateNew);
        if (!created) return std::unexpected(created.error());
        return false;
    }
    if (**present != recorded) return replaced_meanwhile();
    auto replaced = publish_staged(*staged, path, WriteMode::Replace);
    if (!replaced) return std::unexpected(replaced.error());
    return true;
}

std::expected<void, IoError> delete_key_file(const KeyFilePath& path) {
    platform::log(level_enum::trace, kKeyFilesTarget, "Deleting file with symlink");
    if (!path.has_file()) return std::unexpected(IoError(ENOENT));
    auto dir = open_directory(path.directory());
    if (!dir) return std::unexpected(dir.error());
    if (::unlinkat(dir->get(), path.name().c_str(), 0) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<bool, IoError> delete_recorded_key_file(const KeyFilePath& path, const KeyHandles& recorded) {
    platform::log(level_enum::trace, kKeyFilesTarget, "Deleting file with symlink");
    if (!path.has_file()) return std::unexpected(IoError(ENOENT));
    auto dir = open_directory(path.directory());
    if (!dir) return std::unexpected(dir.error());
    // The replacement of an overwrite checks and publishes under this lock too, so a file
    // it published is never taken for the one read here.
    if (auto locked = lock_key_directory(dir->get()); !locked) return std::unexpected(locked.error());
    auto present = handles_present(dir->get(), path.name());
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::unexpected(IoError(ENOENT));
    if (**present != recorded) return false;
    if (::unlinkat(dir->get(), path.name().c_str(), 0) != 0) return std::unexpected(last_os_error());
    return true;
}

std::expected<std::vector<std::string>, IoError> list_key_file_names() {
    auto dir_path = legacy_global_partition_dir();
    if (!dir_path) return std::unexpected(dir_path.error());
    auto dir = open_directory(*dir_path);
    if (!dir) {
        if (means_absent(dir.error().os_error())) return std::vector<std::string>{};
        return std::unexpected(dir.error());
    }
    const int listing_fd = ::dup(dir->get());
    if (listing_fd < 0) return std::unexpected(last_os_error());
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return std::unexpected(last_os_error());
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (!is_plain_key_file_name(name)) continue;
        struct stat st {};
        if (::fstatat(dir->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            names.emplace_back(name);
        }
        errno = 0;
    }
    const int err = errno;
    ::closedir(listing);
    if (err != 0) return std::unexpected(IoError(err));
    std::sort(names.begin(), names.end());
    return names;
}

std::expected<bool, KeyStoreError> check_for_key_handles_in_file_storage(const KeyFilePath& path) {
    platform::log(level_enum::trace, kKeyFilesTarget, "Checking for key handles in file storage");
    auto exists = key_file_exists(path);
    if (!exists) return std::unexpected(KeyStoreError(KeyStoreError::Kind::FileStorage, exists.error()));
    return *exists;
}

std::expected<KeyHandles, KeyStoreError> get_key_handles_from_file_storage(const KeyFilePath& path) {
    platform::log(level_enum::trace, kKeyFilesTarget, "Getting key handles from file storage");
    auto content = read_key_file(path);
    if (!content) return std::unexpected(KeyStoreError(KeyStoreError::Kind::Io, content.error()));
    auto key = decode_key_file(*content);
    if (!key) return std::unexpected(KeyStoreError(key.error()));
    return handles_named(std::move(*key));
}

}  // namespace velmora::common
