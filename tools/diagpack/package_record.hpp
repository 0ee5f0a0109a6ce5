#pragma once
// The installed package's record from the dpkg status database.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::diagpack {

// The first record of `package` in dpkg status text whose state is "installed", every
// field as one compact JSON object (multi-line values keep their continuation lines).
// nullopt when no such record exists.
[[nodiscard]] std::optional<std::string> installed_package_record(std::string_view status_text,
                                                                  std::string_view package);

}  // namespace velmora::diagpack
