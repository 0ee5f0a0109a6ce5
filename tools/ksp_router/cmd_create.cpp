// ksp_router create --alg <ALG> [--length N] --name N [--overwrite]: a new key, created and finalised.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

namespace {

struct CreateArgs {
    std::string algorithm;
    std::string name;
    std::optional<std::uint32_t> length;
    bool overwrite = false;
};

int create_key(Session& s, const CreateArgs& args) {
    const std::u16string algorithm = to_wide(args.algorithm);
    const std::u16string name = to_wide(args.name);
    const platform::DWORD flags = args.overwrite ? platform::NCRYPT_OVERWRITE_KEY_FLAG : 0;
    platform::NCRYPT_KEY_HANDLE key = 0;
    SECURITY_STATUS st = s.table.CreatePersistedKey(s.provider, &key, algorithm.c_str(), name.c_str(), 0, flags);
    if (st != platform::ERROR_SUCCESS) return fail("CreatePersistedKey", st);
    int exit = kExitSuccess;
    if (args.length) {
        std::uint8_t value[4];
        for (int i = 0; i < 4; ++i) value[i] = static_cast<std::uint8_t>(*args.length >> (8 * i));
        st = s.table.SetKeyProperty(s.provider, key, platform::NCRYPT_LENGTH_PROPERTY, value, sizeof value, 0);
        if (st != platform::ERROR_SUCCESS) exit = fail("SetKeyProperty", st);
    }
    if (exit == kExitSuccess) {
        st = s.table.FinalizeKey(s.provider, key, 0);
        if (st != platform::ERROR_SUCCESS) exit = fail("FinalizeKey", st);
    }
    (void)s.table.FreeKey(s.provider, key);
    if (exit == kExitSuccess) std::printf("%s\n", fmt::format("created {} ({})", args.name, args.algorithm).c_str());
    return exit;
}

}  // namespace

void register_create(Router& router) {
    auto args = std::make_shared<CreateArgs>();
    CLI::App* command = router.add_command("create", "Create and finalise a key",
                                           [args](Session& s) { return create_key(s, *args); });
    command->add_option("--alg", args->algorithm, "RSA, ECDSA_P256, ECDSA_P384 or ECDSA_P521")->required();
    command->add_option("--length", args->length, "RSA modulus size in bits");
    command->add_option("--name", args->name, "Key name")->required();
    command->add_flag("--overwrite", args->overwrite, "Replace a key of the same name");
}

}  // namespace velmora::ksp_router
