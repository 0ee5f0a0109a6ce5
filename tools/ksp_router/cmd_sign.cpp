// ksp_router sign --name N --hash HEX --padding pkcs1|pss|none [--digest SHA256] [--salt N]
// --out FILE: signs a hash with a named key; the signature goes to FILE.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ksp_router/crypto_args.hpp"
#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

namespace {
struct SignOptions {
    std::string name;
    std::string hash;
    std::string padding;
    std::optional<std::string> digest;
    std::optional<std::uint32_t> salt;
    std::string out;
};
}  // namespace

void register_sign(Router& router) {
    auto o = std::make_shared<SignOptions>();
    CLI::App* command = router.add_command("sign", "Sign a hash with a named key", [o](Session& s) {
        const auto hash = from_hex(o->hash);
        if (!hash) return fail("sign (--hash is not hexadecimal)", platform::NTE_INVALID_PARAMETER);
        SignPadding padding;
        if (!make_sign_padding(o->padding, o->digest, o->salt, hash->size(), padding)) {
            return fail("sign (unknown --padding)", platform::NTE_INVALID_PARAMETER);
        }
        const OpenedKey key(s, o->name);
        if (key.status() != platform::ERROR_SUCCESS) return fail("OpenKey", key.status());
        Bytes input = *hash;
        platform::DWORD size = 0;
        SECURITY_STATUS st = s.table.SignHash(s.provider, key.handle(), padding.record(), input.data(),
                                              static_cast<platform::DWORD>(input.size()), nullptr, 0, &size,
                                              padding.flags);
        if (st != platform::ERROR_SUCCESS) return fail("SignHash", st);
        Bytes signature(size);
        st = s.table.SignHash(s.provider, key.handle(), padding.record(), input.data(),
                              static_cast<platform::DWORD>(input.size()), signature.data(), size, &size,
                              padding.flags);
        if (st != platform::ERROR_SUCCESS) return fail("SignHash", st);
        signature.resize(size);
        if (!write_file(o->out, signature)) return fail("sign (cannot write --out)", platform::NTE_FAIL);
        std::printf("%s\n", fmt::format("Signed with {}: {} bytes in {}", o->name, signature.size(), o->out).c_str());
        return kExitSuccess;
    });
    command->add_option("--name", o->name, "Key name")->required();
    command->add_option("--hash", o->hash, "The hash, in hexadecimal")->required();
    command->add_option("--padding", o->padding, "pkcs1, pss or none (ECDSA)")->required();
    command->add_option("--digest", o->digest, "Digest name: SHA1, SHA224, SHA256, SHA384 or SHA512");
    command->add_option("--salt", o->salt, "PSS salt length (default: the hash's length)");
    command->add_option("--out", o->out, "File for the signature")->required();
}

}  // namespace velmora::ksp_router
