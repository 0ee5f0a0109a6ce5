#include "scratch_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "diagpack/collector.hpp"
#include "diagpack/component.hpp"

namespace velmora::diagpack::testing {

namespace {

fs::path make_root() {
    std::string pattern = (fs::temp_directory_path() / "diagpack-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    return pattern;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

ScratchTree::ScratchTree() : root(make_root()) {
    tmp = root / "tmp";
    etc = root / "etc";
    logs = root / "logs";
    fs::create_directories(tmp);
    fs::create_directories(etc);
    fs::create_directories(logs);
    write(root / "os-release",
          fmt::format("NAME=\"Test Linux\"\nID=test\nPRETTY_NAME=\"{}\"\n", kPrettyName));
    write(root / "status", default_status());
    write(config_file(), default_config(*this));
    write(logs / "velmora-ksp.log", kLogContent);
    settings = CollectorSettings{
        .temp_dir = tmp,
        .config_dir = etc,
        .dpkg_status_file = root / "status",
        .os_release_file = root / "os-release",
        .kernel_release = [] { return std::optional<std::string>(kKernelRelease); },
    };
}

ScratchTree::~ScratchTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
}

std::string ScratchTree::expand(std::string_view text) const {
    std::string s(text);
    replace_all(s, "{tmp}", tmp.string());
    replace_all(s, "{root}", root.string());
    return s;
}

void ScratchTree::write(const fs::path& path, std::string_view content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    ASSERT_TRUE(f.good()) << path;
}

std::string ScratchTree::read(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string default_config(const ScratchTree& tree) {
    return fmt::format(
        R"({{"logging":{{"log_type":"file","log_file":"{}","log_level":"info"}},"cluster":{{}}}})",
        (tree.logs / "velmora-ksp.log").string());
}

std::string default_status() {
    return "Package: base-files\n"
           "Status: install ok installed\n"
           "Version: 12.4\n"
           "\n"
           "Package: velmora-ksp\n"
           "Status: install ok installed\n"
           "Architecture: amd64\n"
           "Version: 2.7.4-1\n"
           "Description: Velmora key storage provider\n"
           " Keeps private keys in a cluster of network HSMs.\n"
           " .\n"
           " Second paragraph.\n"
           "\n";
}

RunResult run_collector(const CollectorSettings& settings, std::vector<std::string> args) {
    args.insert(args.begin(), "diagpack");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out;
    std::ostringstream err;
    RunResult result;
    result.status = collect_component_info(argv, kKspComponent, settings, out, err);
    result.out = lines_of(out.str());
    result.err = lines_of(err.str());
    return result;
}

ArchiveContents read_archive(const fs::path& path) {
    ArchiveContents contents;
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                                     archive_read_free);
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 10240) != ARCHIVE_OK) {
        contents.error = archive_error_string(a.get());
        return contents;
    }
    archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(entry);
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        ArchiveEntry e;
        e.type = archive_entry_filetype(entry);
        e.perm = archive_entry_perm(entry);
        e.mtime = archive_entry_mtime(entry);
        char buf[4096];
        for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) {
            e.data.append(buf, static_cast<std::size_t>(n));
        }
        contents.entries[name] = std::move(e);
        contents.format = archive_format(a.get());
    }
    contents.filter = archive_filter_code(a.get(), 0);
    if (rc != ARCHIVE_EOF) contents.error = archive_error_string(a.get());
    return contents;
}

Inflated gunzip(std::string_view compressed) {
    Inflated result;
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return {{}, "inflateInit2"};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        Bytef buf[16384];
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        result.data.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
    }
    if (rc != Z_STREAM_END) {
        result.error = fmt::format("inflate returned {}", rc);
    } else if (zs.avail_in != 0) {
        result.error = fmt::format("{} bytes after the gzip member", zs.avail_in);
    }
    inflateEnd(&zs);
    return result;
}

}  // namespace velmora::diagpack::testing
