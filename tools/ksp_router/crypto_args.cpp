#include "ksp_router/crypto_args.hpp"

#include <fstream>
#include <iterator>

namespace velmora::ksp_router {

OpenedKey::OpenedKey(Session& session, const std::string& name) : session_(session) {
    const std::u16string wide = to_wide(name);
    status_ = session_.table.OpenKey(session_.provider, &handle_, wide.c_str(), 0, 0);
    if (status_ != platform::ERROR_SUCCESS) handle_ = 0;
}

OpenedKey::~OpenedKey() {
    if (handle_ != 0) (void)session_.table.FreeKey(session_.provider, handle_);
}

std::optional<Bytes> from_hex(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::optional<Bytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

void* SignPadding::record() noexcept {
    if (flags == platform::BCRYPT_PAD_PKCS1) return &pkcs1;
    if (flags == platform::BCRYPT_PAD_PSS) return &pss;
    return nullptr;
}

bool make_sign_padding(const std::string& padding, const std::optional<std::string>& digest,
                       const std::optional<std::uint32_t>& salt, std::size_t hash_length, SignPadding& out) {
    if (padding == "none") {
        out.flags = 0;
    } else if (padding == "pkcs1") {
        out.flags = platform::BCRYPT_PAD_PKCS1;
    } else if (padding == "pss") {
        out.flags = platform::BCRYPT_PAD_PSS;
    } else {
        return false;
    }
    out.has_digest = digest.has_value();
    if (digest) out.digest = to_wide(*digest);
    const char16_t* name = out.has_digest ? out.digest.c_str() : nullptr;
    out.pkcs1.pszAlgId = name;
    out.pss.pszAlgId = name;
    out.pss.cbSalt = salt.value_or(static_cast<std::uint32_t>(hash_length));
    return true;
}

}  // namespace velmora::ksp_router
