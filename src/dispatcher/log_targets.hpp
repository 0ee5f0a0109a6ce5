#pragma once
// Log targets that several files of this layer log under.

#include <string_view>

namespace velmora::dispatcher::detail {

inline constexpr std::string_view kSendTarget = "velmora_provider_common::dispatcher::dispatcher";
inline constexpr std::string_view kReaderTarget = "velmora_provider_common::dispatcher::reader";
inline constexpr std::string_view kWriterTarget = "velmora_provider_common::dispatcher::writer";
inline constexpr std::string_view kUtilsTarget = "velmora_provider_common::dispatcher::utils";
inline constexpr std::string_view kKeepAliveTarget = "velmora_provider_common::keep_alive";

}  // namespace velmora::dispatcher::detail
