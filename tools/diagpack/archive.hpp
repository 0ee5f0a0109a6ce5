#pragma once
// Packing the output directory into a gzip-compressed GNU tar archive.

#include <filesystem>
#include <string_view>

#include "diagpack/file_io.hpp"
#include "diagpack/step_error.hpp"

namespace velmora::diagpack {

// Replaces whatever is at `path` by a new empty file readable only by its owner. The old
// entry itself is removed and the new file created exclusively, so a link planted there
// is never followed.
[[nodiscard]] StepResult<UniqueFd> create_archive_file(const std::filesystem::path& path);

// Writes `dir` as a tar archive (GNU headers, the files' own metadata, links followed) in a
// gzip stream (level 6, header without name, comment or extra field, mtime 0) to `out`.
// The directory's entry is named `top_name`, everything below `top_name/<relative path>`.
// Failures while ending the archive, the gzip stream or the file are reported too.
[[nodiscard]] StepResult<void> write_tar_gz(UniqueFd out, const std::filesystem::path& dir,
                                            std::string_view top_name);

}  // namespace velmora::diagpack
