#pragma once
// Small value types shared by operation records, errors and HSM commands.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_catalog.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::core {

enum class KeyType : std::uint8_t { Aes, Des3, Ec, GenericSecret, MlDsa, Rsa };
enum class ObjectClass : std::uint8_t { SecretKey, PublicKey, PrivateKey, Certificate };
enum class HashAlgorithm : std::uint8_t { Sha1, Sha224, Sha256, Sha384, Sha512 };
enum class DigestMechanism : std::uint8_t { DigestSha1, DigestSha224, DigestSha256, DigestSha384, DigestSha512 };
enum class UnwrapMechanism : std::uint8_t {
    AesZeroPad,
    AesPkcsPad,
    AesNoPad,
    AesCbc,
    RsaAes,
    RsaOaep,
    RsaPkcs,
    AesGcm,
    VelmoraAesGcm,
};
enum class Ed25519Variant : std::uint8_t { Ed25519, Ed25519ph };

[[nodiscard]] std::string_view name_of(KeyType v) noexcept;
[[nodiscard]] std::string_view name_of(ObjectClass v) noexcept;
[[nodiscard]] std::string_view name_of(HashAlgorithm v) noexcept;
[[nodiscard]] std::string_view name_of(DigestMechanism v) noexcept;
[[nodiscard]] std::string_view name_of(UnwrapMechanism v) noexcept;
[[nodiscard]] std::string_view name_of(Ed25519Variant v) noexcept;
// Display text of an unwrap mechanism, e.g. "AES zero padding".
[[nodiscard]] std::string_view display_of(UnwrapMechanism v) noexcept;

// Whether an object class belongs with a key type: asymmetric keys are public or
// private keys, symmetric keys secret keys; nothing is a certificate.
[[nodiscard]] bool object_class_fits(KeyType key_type, ObjectClass object_class) noexcept;

// The one-byte capability codes a client announces: 0 to 81, then 82 to 84 when
// `first` is set and 85 to 88 when `second` is set.
[[nodiscard]] std::vector<std::uint8_t> capability_codes(bool first, bool second);

class ByteCountError;

// An unsigned integer as its big-endian bytes without leading zero bytes; zero is empty.
class BigEndianUnsignedBigInteger {
public:
    BigEndianUnsignedBigInteger() = default;
    explicit BigEndianUnsignedBigInteger(std::span<const std::uint8_t> bytes);
    [[nodiscard]] static BigEndianUnsignedBigInteger from_u32(std::uint32_t value);
    [[nodiscard]] static BigEndianUnsignedBigInteger from_vec(std::vector<std::uint8_t> bytes);

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] std::expected<std::uint32_t, ByteCountError> to_u32() const;
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const BigEndianUnsignedBigInteger&, const BigEndianUnsignedBigInteger&) = default;

private:
    std::vector<std::uint8_t> bytes_;
};

// Key material carried as a value: held in locked, wiped-on-release memory; copies are
// deliberate clones; the debug form shows the length only.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : v_(secret_alloc::SecretVec::copy_of(bytes)) {}
    explicit SecretBytes(secret_alloc::SecretVec v) noexcept : v_(std::move(v)) {}
    SecretBytes(const SecretBytes& o) : v_(o.v_.clone()) {}
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) v_ = o.v_.clone();
        return *this;
    }
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&&) noexcept = default;

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return v_.as_slice(); }
    [[nodiscard]] std::size_t size() const noexcept { return v_.size(); }
    [[nodiscard]] std::string debug() const;
    // Compares without an early exit.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

private:
    secret_alloc::SecretVec v_;
};

enum class ByteCountErrorKind : std::uint8_t { ByteCountError };

// `to_u32` on more than four bytes; carries the byte count.
class ByteCountError final : public CatalogError<ByteCountError, ByteCountErrorKind> {
public:
    explicit ByteCountError(std::uint64_t count) : CatalogError(Kind::ByteCountError, {Field::number(count)}) {}
    [[nodiscard]] std::uint64_t count() const noexcept { return fields()[0].as_number().value_or(0); }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

}  // namespace velmora::core
