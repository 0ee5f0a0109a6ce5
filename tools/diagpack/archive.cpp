#include "diagpack/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::diagpack {

namespace {

constexpr int kGzipLevel = 6;
// 15-bit window; +16 asks zlib for a gzip wrapper with its plain header: no name, no
// comment, no extra field, mtime 0.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

// Streams bytes through deflate into a file descriptor.
class GzipWriter {
public:
    explicit GzipWriter(int fd) : fd_(fd) {}
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;
    ~GzipWriter() {
        if (initialised_) deflateEnd(&stream_);
    }

    StepResult<void> init() {
        const int rc = deflateInit2(&stream_, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                                    Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) return zlib_failure(rc);
        initialised_ = true;
        return {};
    }

    StepResult<void> write(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const Bytef*>(data);
        while (size > 0) {
            const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
            stream_.next_in = const_cast<Bytef*>(bytes);  // zlib's API is not const-correct
            stream_.avail_in = chunk;
            if (auto r = pump(Z_NO_FLUSH); !r) return r;
            bytes += chunk;
            size -= chunk;
        }
        return {};
    }

    // Flushes what deflate holds and writes the gzip trailer.
    StepResult<void> finish() {
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        return pump(Z_FINISH);
    }

private:
    StepResult<void> pump(int flush) {
        for (;;) {
            stream_.next_out = out_.data();
            stream_.avail_out = static_cast<uInt>(out_.size());
            const int rc = deflate(&stream_, flush);
            if (rc == Z_STREAM_ERROR) return zlib_failure(rc);
            const std::size_t produced = out_.size() - stream_.avail_out;
            if (auto r = write_all(fd_, std::string_view(reinterpret_cast<const char*>(out_.data()),
                                                         produced));
                !r) {
                return r;
            }
            if (flush != Z_FINISH) {
                // Room left over means deflate took all the input it was given.
                if (stream_.avail_out != 0) return {};
                continue;
            }
            if (rc == Z_STREAM_END) return {};
            if (rc == Z_BUF_ERROR && produced == 0) return zlib_failure(rc);
        }
    }

    StepResult<void> zlib_failure(int rc) const {
        const char* msg = stream_.msg != nullptr ? stream_.msg : zError(rc);
        return step_failure(std::string("compression failed: ") + msg);
    }

    int fd_;
    z_stream stream_{};
    bool initialised_ = false;
    std::array<Bytef, 65536> out_{};
};

la_ssize_t write_to_gzip(struct archive* a, void* client, const void* buffer, std::size_t size) {
    auto* gzip = static_cast<GzipWriter*>(client);
    if (auto r = gzip->write(buffer, size); !r) {
        archive_set_error(a, EIO, "%s", r.error().message.c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(size);
}

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

StepResult<void> archive_failure(struct archive* a) {
    const char* msg = archive_error_string(a);
    return step_failure(msg != nullptr ? msg : "archive write failed");
}

StepResult<void> write_header(struct archive* a, const struct stat& st, const std::string& name) {
    EntryPtr entry(archive_entry_new());
    if (!entry) return step_failure("out of memory");
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_copy_pathname(entry.get(), name.c_str());
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry.get(), 0);
    const int rc = archive_write_header(a, entry.get());
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_failure(a);
    return {};
}

StepResult<void> write_file_entry(struct archive* a, const std::filesystem::path& path,
                                  const std::string& name) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(system_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
    if (auto r = write_header(a, st, name); !r) return r;

    // A file that grows meanwhile is cut at its header size; one that shrinks is padded.
    auto remaining = static_cast<std::size_t>(st.st_size);
    std::array<char, 65536> buf{};
    while (remaining > 0) {
        const ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), remaining));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        if (n == 0) break;
        if (archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) < 0) {
            return archive_failure(a);
        }
        remaining -= static_cast<std::size_t>(n);
    }
    if (archive_write_finish_entry(a) != ARCHIVE_OK) return archive_failure(a);
    return {};
}

StepResult<void> append_tree(struct archive* a, const std::filesystem::path& path,
                             const std::string& name) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
    if (S_ISREG(st.st_mode)) return write_file_entry(a, path, name);
    if (auto r = write_header(a, st, name); !r) return r;
    if (!S_ISDIR(st.st_mode)) return {};

    std::vector<std::filesystem::path> children;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        children.push_back(it->path());
    }
    if (ec) return std::unexpected(StepError{ec.message()});
    std::ranges::sort(children);
    for (const auto& child : children) {
        if (auto r = append_tree(a, child, name + "/" + child.filename().string()); !r) return r;
    }
    return {};
}

}  // namespace

StepResult<UniqueFd> create_archive_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(system_error(errno));
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(system_error(errno));
    return fd;
}

StepResult<void> write_tar_gz(UniqueFd out, const std::filesystem::path& dir,
                              std::string_view top_name) {
    // Declared before the archive so that it outlives a close run by archive_write_free.
    GzipWriter gzip(out.get());
    if (auto r = gzip.init(); !r) return r;

    ArchivePtr a(archive_write_new());
    if (!a) return step_failure("out of memory");
    // No padding after the end-of-archive marker.
    if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open2(a.get(), &gzip, nullptr, write_to_gzip, nullptr, nullptr) !=
            ARCHIVE_OK) {
        return archive_failure(a.get());
    }

    if (auto r = append_tree(a.get(), dir, std::string(top_name)); !r) return r;

    // Ending the archive writes its last bytes; a failure here leaves it damaged.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return archive_failure(a.get());
    if (auto r = gzip.finish(); !r) return r;
    return out.close();
}

}  // namespace velmora::diagpack
