#pragma once
// The maker run_key_command calls once the key is available: it names the key's handle in
// the operation's trace line and puts it into the record. A type of its own, not a
// lambda: coroutine frames hold it.

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace velmora::session {

template <class C>
struct KeyHandleInto {
    C command;
    std::string_view target;
    std::string_view line = "HSM key handle is {}";

    C operator()(std::uint64_t handle) {
        platform::log(platform::LogLevel::trace, target, fmt::runtime(line), handle);
        command.key_handle = handle;
        return std::move(command);
    }
};

}  // namespace velmora::session
