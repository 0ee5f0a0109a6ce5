// ksp_router: calls libvelmora_ksp.so the way the router does, one command per run.
#include <CLI/CLI.hpp>

#include "ksp_router/router.hpp"

// Every command, one line each: X(<name>) for register_<name> in cmd_<name>.cpp.
#define VELMORA_KSP_ROUTER_COMMANDS(X) \
    X(algorithms)                      \
    X(provider_property)               \
    X(open)                            \
    X(list)                            \
    X(key_property)                    \
    X(export)                          \
    X(create)                          \
    X(delete)                          \
    X(sign)                            \
    X(verify)                          \
    X(decrypt)

namespace velmora::ksp_router {
#define VELMORA_KSP_ROUTER_DECLARE(name) void register_##name(Router& router);
VELMORA_KSP_ROUTER_COMMANDS(VELMORA_KSP_ROUTER_DECLARE)
#undef VELMORA_KSP_ROUTER_DECLARE
}  // namespace velmora::ksp_router

int main(int argc, char** argv) {
    using namespace velmora::ksp_router;
    CLI::App app{"Calls the Velmora key storage provider through its function table"};
    Router router(app);
#define VELMORA_KSP_ROUTER_REGISTER(name) register_##name(router);
    VELMORA_KSP_ROUTER_COMMANDS(VELMORA_KSP_ROUTER_REGISTER)
#undef VELMORA_KSP_ROUTER_REGISTER
    app.require_subcommand(1);
    CLI11_PARSE(app, argc, argv);
    return router.exit_code();
}
