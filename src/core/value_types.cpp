#include "core/value_types.hpp"

#include <algorithm>
#include <array>

#include "utils/format.hpp"

namespace velmora::core {
namespace {

template <class E, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, E v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i < N ? names[i] : std::string_view("Unknown");
}

constexpr std::array<std::string_view, 6> kKeyTypeNames = {"Aes", "Des3", "Ec", "GenericSecret", "MlDsa", "Rsa"};
constexpr std::array<std::string_view, 4> kObjectClassNames = {"SecretKey", "PublicKey", "PrivateKey", "Certificate"};
constexpr std::array<std::string_view, 5> kHashNames = {"Sha1", "Sha224", "Sha256", "Sha384", "Sha512"};
constexpr std::array<std::string_view, 5> kDigestNames = {"DigestSha1", "DigestSha224", "DigestSha256", "DigestSha384",
                                                          "DigestSha512"};
constexpr std::array<std::string_view, 9> kUnwrapNames = {"AesZeroPad", "AesPkcsPad", "AesNoPad",
                                                          "AesCbc",     "RsaAes",     "RsaOaep",
                                                          "RsaPkcs",    "AesGcm",     "VelmoraAesGcm"};
constexpr std::array<std::string_view, 9> kUnwrapTexts = {
    "AES zero padding", "AES PKCS5 padding", "AES no padding", "AES CBC",         "RSA AES",
    "RSA OAEP",         "RSA PKCS",          "AES GCM",        "VELMORA AES GCM",
};
constexpr std::array<std::string_view, 2> kEd25519Names = {"Ed25519", "Ed25519ph"};

namespace byte_count_rows {
using Kind = ByteCountErrorKind;
constexpr Row kByteCountRows[] = {
    VELMORA_ROW(ByteCountError, "Invalid number of bytes for u32. Expected 0 to 4 bytes. Found {}", No, No),
};
static_assert(rows_in_order(kByteCountRows));
}  // namespace byte_count_rows

std::vector<std::uint8_t> strip_leading_zeros(std::vector<std::uint8_t> bytes) {
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    if (first == bytes.end()) return {};
    bytes.erase(bytes.begin(), first);
    return bytes;
}

}  // namespace

std::string_view name_of(KeyType v) noexcept { return lookup(kKeyTypeNames, v); }
std::string_view name_of(ObjectClass v) noexcept { return lookup(kObjectClassNames, v); }
std::string_view name_of(HashAlgorithm v) noexcept { return lookup(kHashNames, v); }
std::string_view name_of(DigestMechanism v) noexcept { return lookup(kDigestNames, v); }
std::string_view name_of(UnwrapMechanism v) noexcept { return lookup(kUnwrapNames, v); }
std::string_view name_of(Ed25519Variant v) noexcept { return lookup(kEd25519Names, v); }
std::string_view display_of(UnwrapMechanism v) noexcept { return lookup(kUnwrapTexts, v); }

bool object_class_fits(KeyType key_type, ObjectClass object_class) noexcept {
    switch (key_type) {
        case KeyType::Ec:
        case KeyType::MlDsa:
        case KeyType::Rsa: return object_class == ObjectClass::PublicKey || object_class == ObjectClass::PrivateKey;
        case KeyType::Aes:
        case KeyType::Des3:
        case KeyType::GenericSecret: return object_class == ObjectClass::SecretKey;
    }
    return false;
}

std::vector<std::uint8_t> capability_codes(bool first, bool second) {
    std::vector<std::uint8_t> codes;
    codes.reserve(89);
    for (std::uint8_t c = 0; c <= 81; ++c) codes.push_back(c);
    if (first) codes.insert(codes.end(), {82, 83, 84});
    if (second) codes.insert(codes.end(), {85, 86, 87, 88});
    return codes;
}

BigEndianUnsignedBigInteger::BigEndianUnsignedBigInteger(std::span<const std::uint8_t> bytes)
    : bytes_(strip_leading_zeros(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) {}

BigEndianUnsignedBigInteger BigEndianUnsignedBigInteger::from_u32(std::uint32_t value) {
    const std::array<std::uint8_t, 4> be = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return BigEndianUnsignedBigInteger(std::span<const std::uint8_t>(be));
}

BigEndianUnsignedBigInteger BigEndianUnsignedBigInteger::from_vec(std::vector<std::uint8_t> bytes) {
    BigEndianUnsignedBigInteger out;
    out.bytes_ = strip_leading_zeros(std::move(bytes));
    return out;
}

std::expected<std::uint32_t, ByteCountError> BigEndianUnsignedBigInteger::to_u32() const {
    if (bytes_.size() > 4) return std::unexpected(ByteCountError(bytes_.size()));
    std::uint32_t v = 0;
    for (std::uint8_t b : bytes_) v = (v << 8) | b;
    return v;
}

std::string BigEndianUnsignedBigInteger::debug() const {
    return "BigEndianUnsignedBigInteger(" + utils::debug_list(bytes_) + ")";
}

std::string SecretBytes::debug() const { return fmt::format("<{} bytes>", v_.size()); }

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a.bytes()[i] ^ b.bytes()[i]);
    return diff == 0;
}

std::span<const Row> ByteCountError::table() noexcept { return byte_count_rows::kByteCountRows; }

}  // namespace velmora::core
