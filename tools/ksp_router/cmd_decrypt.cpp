// ksp_router decrypt --name N --padding none|pkcs1|oaep [--digest SHA256] --in FILE --out FILE:
// decrypts a ciphertext with a named RSA key; the plaintext goes to FILE.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ksp_router/crypto_args.hpp"
#include "ksp_router/router.hpp"

namespace velmora::ksp_router {

namespace {
struct DecryptOptions {
    std::string name;
    std::string padding;
    std::optional<std::string> digest;
    std::string in;
    std::string out;
};

std::optional<platform::DWORD> decrypt_flags(const std::string& padding) {
    if (padding == "none") return platform::NCRYPT_NO_PADDING_FLAG;
    if (padding == "pkcs1") return platform::NCRYPT_PAD_PKCS1_FLAG;
    if (padding == "oaep") return platform::NCRYPT_PAD_OAEP_FLAG;
    return std::nullopt;
}
}  // namespace

void register_decrypt(Router& router) {
    auto o = std::make_shared<DecryptOptions>();
    CLI::App* command = router.add_command("decrypt", "Decrypt a ciphertext with a named RSA key", [o](Session& s) {
        const auto flags = decrypt_flags(o->padding);
        if (!flags) return fail("decrypt (unknown --padding)", platform::NTE_INVALID_PARAMETER);
        auto ciphertext = read_file(o->in);
        if (!ciphertext) return fail("decrypt (cannot read --in)", platform::NTE_FAIL);
        const std::u16string digest = to_wide(o->digest.value_or("SHA256"));
        platform::BCRYPT_OAEP_PADDING_INFO oaep{digest.c_str(), nullptr, 0};
        const OpenedKey key(s, o->name);
        if (key.status() != platform::ERROR_SUCCESS) return fail("OpenKey", key.status());
        const auto input_length = static_cast<platform::DWORD>(ciphertext->size());
        platform::DWORD size = 0;
        SECURITY_STATUS st = s.table.Decrypt(s.provider, key.handle(), ciphertext->data(), input_length, &oaep,
                                             nullptr, 0, &size, *flags);
        if (st != platform::ERROR_SUCCESS) return fail("Decrypt", st);
        Bytes plaintext(size);
        st = s.table.Decrypt(s.provider, key.handle(), ciphertext->data(), input_length, &oaep, plaintext.data(),
                             size, &size, *flags);
        if (st != platform::ERROR_SUCCESS) return fail("Decrypt", st);
        plaintext.resize(size);
        if (!write_file(o->out, plaintext)) return fail("decrypt (cannot write --out)", platform::NTE_FAIL);
        std::printf("%s\n", fmt::format("Decrypted with {}: {} bytes in {}", o->name, plaintext.size(), o->out).c_str());
        return kExitSuccess;
    });
    command->add_option("--name", o->name, "Key name")->required();
    command->add_option("--padding", o->padding, "none, pkcs1 or oaep")->required();
    command->add_option("--digest", o->digest, "OAEP digest name (default SHA256)");
    command->add_option("--in", o->in, "File holding the ciphertext")->required();
    command->add_option("--out", o->out, "File for the plaintext")->required();
}

}  // namespace velmora::ksp_router
