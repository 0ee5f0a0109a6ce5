// ksp_router verify --name N --hash HEX --signature FILE --padding pkcs1|pss|none
// [--digest SHA256] [--salt N]: exit 0 when the signature verifies, 1 when it does not, 2 for
// any other failure.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ksp_router/crypto_args.hpp"
#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

namespace {
constexpr int kExitInvalidSignature = 1;

struct VerifyOptions {
    std::string name;
    std::string hash;
    std::string signature;
    std::string padding;
    std::optional<std::string> digest;
    std::optional<std::uint32_t> salt;
};
}  // namespace

void register_verify(Router& router) {
    auto o = std::make_shared<VerifyOptions>();
    CLI::App* command = router.add_command("verify", "Verify a signature over a hash with a named key", [o](Session& s) {
        const auto hash = from_hex(o->hash);
        if (!hash) return fail("verify (--hash is not hexadecimal)", platform::NTE_INVALID_PARAMETER);
        auto signature = read_file(o->signature);
        if (!signature) return fail("verify (cannot read --signature)", platform::NTE_FAIL);
        SignPadding padding;
        if (!make_sign_padding(o->padding, o->digest, o->salt, hash->size(), padding)) {
            return fail("verify (unknown --padding)", platform::NTE_INVALID_PARAMETER);
        }
        const OpenedKey key(s, o->name);
        if (key.status() != platform::ERROR_SUCCESS) return fail("OpenKey", key.status());
        Bytes input = *hash;
        const SECURITY_STATUS st = s.table.VerifySignature(
            s.provider, key.handle(), padding.record(), input.data(), static_cast<platform::DWORD>(input.size()),
            signature->data(), static_cast<platform::DWORD>(signature->size()), padding.flags);
        if (st == platform::NTE_BAD_SIGNATURE) {
            (void)fail("VerifySignature", st);
            return kExitInvalidSignature;
        }
        if (st != platform::ERROR_SUCCESS) return fail("VerifySignature", st);
        std::printf("%s\n", fmt::format("Signature verified with {}", o->name).c_str());
        return kExitSuccess;
    });
    command->add_option("--name", o->name, "Key name")->required();
    command->add_option("--hash", o->hash, "The hash, in hexadecimal")->required();
    command->add_option("--signature", o->signature, "File holding the signature")->required();
    command->add_option("--padding", o->padding, "pkcs1, pss or none (ECDSA)")->required();
    command->add_option("--digest", o->digest, "Digest name: SHA1, SHA224, SHA256, SHA384 or SHA512");
    command->add_option("--salt", o->salt, "PSS salt length (default: the hash's length)");
}

}  // namespace velmora::ksp_router
