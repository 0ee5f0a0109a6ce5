#pragma once
// Error texts more than one error table of the codec carries word for word.

#include <string_view>

namespace velmora::codec::detail {

// The request wrapper met a return code outside the known set.
inline constexpr std::string_view kUnhandledRc = "Unhandled return code received from ark1_api. Code: {:08X?}.";
inline constexpr std::string_view kTypeConversion = "Failed to convert data type into another type";

}  // namespace velmora::codec::detail
