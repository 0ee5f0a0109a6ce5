#pragma once
// Runs the router stand-in (or another program) as its own process against the built
// library and takes its exit code and everything it printed, the library's log lines included.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace velmora::ksp::testing {

struct RouterRun {
    int exit_code;
    std::string output;
};

// Any command line, with its error output joined to its output.
inline RouterRun run_command(const std::string& command_line) {
    FILE* pipe = ::popen((command_line + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) output += chunk.data();
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

inline RouterRun run_router(const std::string& arguments) {
    return run_command(std::string(VELMORA_KSP_ROUTER) + " --library " + VELMORA_KSP_LIBRARY_FILE + " " + arguments);
}

// The command's own line stands alone among the library's log lines.
inline bool has_line(const RouterRun& run, const std::string& line) {
    return ("\n" + run.output).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace velmora::ksp::testing
