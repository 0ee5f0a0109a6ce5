// ksp_router export --name N [--blob FILE] [--pem FILE]: the key's public blob, written as
// it came and/or as a PEM SubjectPublicKeyInfo.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ksp_router/named_key.hpp"
#include "ksp_router/public_key_pem.hpp"

namespace velmora::ksp_router {

namespace {

struct ExportOptions {
    std::string name;
    std::string blob_file;
    std::string pem_file;
};

bool write_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

}  // namespace

void register_export(Router& router) {
    auto options = std::make_shared<ExportOptions>();
    CLI::App* command = router.add_command("export", "Export a key's public half", [options](Session& s) {
        const NamedKey key(s, options->name);
        if (!key.is_open()) return key.failure();
        int exit_code = kExitSuccess;
        const auto group = key.property(u"Algorithm Group", exit_code);
        if (!group) return exit_code;
        const bool rsa = from_wide_bytes(group->data(), group->size()) == "RSA";
        const std::u16string type = rsa ? u"RSAPUBLICBLOB" : u"ECCPUBLICBLOB";

        platform::DWORD size = 0;
        SECURITY_STATUS st = s.table.ExportKey(s.provider, key.handle(), 0, type.c_str(), nullptr, nullptr, 0, &size, 0);
        std::vector<std::uint8_t> blob(size);
        if (st == platform::ERROR_SUCCESS) {
            st = s.table.ExportKey(s.provider, key.handle(), 0, type.c_str(), nullptr, blob.data(), size, &size, 0);
        }
        if (st != platform::ERROR_SUCCESS) return fail("ExportKey", st);
        blob.resize(size);

        if (!options->blob_file.empty() && !write_file(options->blob_file, blob.data(), blob.size())) {
            std::fprintf(stderr, "Cannot write %s\n", options->blob_file.c_str());
            return kExitFailure;
        }
        if (!options->pem_file.empty()) {
            const auto pem = public_blob_to_pem(blob);
            if (!pem) {
                std::fprintf(stderr, "Cannot encode the blob as PEM: %s\n", pem.error().c_str());
                return kExitFailure;
            }
            if (!write_file(options->pem_file, pem->data(), pem->size())) {
                std::fprintf(stderr, "Cannot write %s\n", options->pem_file.c_str());
                return kExitFailure;
            }
        }
        const std::string line = fmt::format("Exported {}: {} bytes of {}", options->name, blob.size(), rsa ? "RSAPUBLICBLOB" : "ECCPUBLICBLOB");
        std::printf("%s\n", line.c_str());
        return kExitSuccess;
    });
    command->add_option("--name", options->name, "Key name")->required();
    command->add_option("--blob", options->blob_file, "File for the blob as exported");
    command->add_option("--pem", options->pem_file, "File for the public key as PEM");
}

}  // namespace velmora::ksp_router
