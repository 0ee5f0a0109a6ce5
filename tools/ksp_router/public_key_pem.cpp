#include "ksp_router/public_key_pem.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "encoding/openssl_handles.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp_router {

namespace {

using Bignum = encoding::BnPtr;
using ParamBuilder = encoding::ParamBldPtr;
using Params = encoding::ParamsPtr;
using KeyContext = encoding::PkeyCtxPtr;
using Key = encoding::PkeyPtr;
using Bio = encoding::MemBioPtr;

std::uint32_t blob_dword(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::expected<Key, std::string> key_from_params(const char* type, OSSL_PARAM_BLD* builder) {
    Params params(OSSL_PARAM_BLD_to_param(builder));
    KeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return std::unexpected(std::string("OpenSSL refused the key's values"));
    }
    return Key(key);
}

std::expected<Key, std::string> rsa_key(std::span<const std::uint8_t> blob) {
    const std::size_t e = blob_dword(blob, 8);
    const std::size_t n = blob_dword(blob, 12);
    if (blob.size() != sizeof(platform::BCRYPT_RSAKEY_BLOB) + e + n) return std::unexpected(std::string("RSA blob of the wrong size"));
    Bignum exponent(BN_bin2bn(blob.data() + 24, static_cast<int>(e), nullptr));
    Bignum modulus(BN_bin2bn(blob.data() + 24 + e, static_cast<int>(n), nullptr));
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!exponent || !modulus || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        return std::unexpected(std::string("OpenSSL refused the key's values"));
    }
    return key_from_params("RSA", builder.get());
}

std::expected<Key, std::string> ec_key(std::span<const std::uint8_t> blob, const char* group, std::size_t length) {
    if (blob_dword(blob, 4) != length || blob.size() != 8 + 2 * length) {
        return std::unexpected(std::string("ECC blob of the wrong size"));
    }
    std::vector<std::uint8_t> point{0x04};
    point.insert(point.end(), blob.begin() + 8, blob.end());
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return std::unexpected(std::string("OpenSSL refused the key's values"));
    }
    return key_from_params("EC", builder.get());
}

}  // namespace

std::expected<std::string, std::string> public_blob_to_pem(std::span<const std::uint8_t> blob) {
    if (blob.size() < 8) return std::unexpected(std::string("blob too short"));
    std::expected<Key, std::string> key = std::unexpected(std::string("not a public key blob"));
    switch (blob_dword(blob, 0)) {
        case platform::BCRYPT_RSAPUBLIC_MAGIC:
            if (blob.size() < sizeof(platform::BCRYPT_RSAKEY_BLOB)) return std::unexpected(std::string("blob too short"));
            key = rsa_key(blob);
            break;
        case platform::BCRYPT_ECDSA_PUBLIC_P256_MAGIC: key = ec_key(blob, "P-256", 32); break;
        case platform::BCRYPT_ECDSA_PUBLIC_P384_MAGIC: key = ec_key(blob, "P-384", 48); break;
        case platform::BCRYPT_ECDSA_PUBLIC_P521_MAGIC: key = ec_key(blob, "P-521", 66); break;
        default: break;
    }
    if (!key) return std::unexpected(key.error());
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key->get()) != 1) return std::unexpected(std::string("PEM encoding failed"));
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace velmora::ksp_router
