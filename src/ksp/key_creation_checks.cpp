/*
 * Decides whether a requested algorithm and key name are acceptable and turns them into the
 * attribute lists from which finalize_key later builds the pair. create_persisted_key calls
 * parse_create_algorithm, then key_id_refusal for a key with a name, then build_key_templates,
 * which checks nothing itself and relies on the other two. No state is kept between calls.
 */
#include "ksp/key_creation_checks.hpp"

#include <array>
#include <fmt/format.h>

namespace velmora::ksp {

namespace {

// The refusal text in key_id_refusal spells out the same characters, so a change here needs one
// there.
constexpr std::string_view kInvalidNameCharacters = "<>:\"/\\|?*";

// Device names that a file of the key's name could collide with.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Changes only a to z, independent of the locale; the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::optional<CreateAlgorithm> parse_create_algorithm(std::string_view name) noexcept {
    if (name == "RSA") return CreateAlgorithm::Rsa;
    if (name == "ECDSA_P256") return CreateAlgorithm::EcdsaP256;
    if (name == "ECDSA_P384") return CreateAlgorithm::EcdsaP384;
    if (name == "ECDSA_P521") return CreateAlgorithm::EcdsaP521;
    return std::nullopt;
}

// The three curves share one key type; which curve is meant travels only in EcParams.
core::KeyType key_type_of(CreateAlgorithm algorithm) noexcept {
    return algorithm == CreateAlgorithm::Rsa ? core::KeyType::Rsa : core::KeyType::Ec;
}

// The first rule broken gives the text. The empty check must stay first, since the calls to back()
// further down need at least one character. "CON." is reported as a reserved name, not for its
// final dot.
std::optional<std::string> key_id_refusal(std::string_view name) {
    if (name.empty()) return std::string("key id value is empty");
    if (name.find_first_of(kInvalidNameCharacters) != std::string_view::npos) {
        return std::string("key id value contains invalid character/s < > : \" / \\ | ? *");
    }
    const std::string upper = ascii_upper(name);
    for (std::string_view reserved : kReservedNames) {
        const bool whole = upper == reserved;
        // Catches a reserved name followed by an extension: "con.txt" is refused, while "console"
        // and "COM10" pass because no dot follows the reserved part. The size comparison keeps the
        // index within the string.
        const bool with_extension = upper.size() > reserved.size() && upper.starts_with(reserved) &&
                                    upper[reserved.size()] == '.';
        if (whole || with_extension) return fmt::format("key id value contains windows reserved name {} ", reserved);
    }
    if (name.back() == ' ') return std::string("key id value ends with space");
    if (name.back() == '.') return std::string("key id value ends with a dot");
    // Counts bytes, not characters, and a name of exactly the limit is accepted.
    if (name.size() > kMaxKeyNameBytes) {
        return fmt::format("key id value is {} bytes long, more than the {} bytes a key name may have", name.size(),
                           kMaxKeyNameBytes);
    }
    return std::nullopt;
}

// record_signature_lengths reads these bytes back to find the curve, so they must stay in a form
// ec_curve_from_oid_der recognizes.
std::vector<std::uint8_t> curve_oid_der(CreateAlgorithm algorithm) {
    switch (algorithm) {
        case CreateAlgorithm::EcdsaP256: return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        case CreateAlgorithm::EcdsaP384: return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
        case CreateAlgorithm::EcdsaP521: return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
        case CreateAlgorithm::Rsa: break;
    }
    return {};
}

NewKeyTemplates build_key_templates(CreateAlgorithm algorithm, const std::optional<std::string>& name) {
    using core::Attribute;
    using T = core::AttributeTag;
    const core::KeyType key_type = key_type_of(algorithm);
    const std::string label = name.value_or(std::string());
    const std::vector<std::uint8_t> id(label.begin(), label.end());
    const bool token = name.has_value();

    NewKeyTemplates out;
    // Extractable stays on: the cluster may rely on it to copy keys between HSMs.
    out.private_template = {
        Attribute::of<T::KeyType>(key_type),
        Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey),
        Attribute::of<T::Id>(id),
        Attribute::of<T::Label>(label),
        Attribute::of<T::Token>(token),
        Attribute::of<T::Sign>(true),
        Attribute::of<T::Decrypt>(true),
        Attribute::of<T::Extractable>(true),
    };
    out.public_template = {
        Attribute::of<T::KeyType>(key_type),
        Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey),
        Attribute::of<T::Id>(id),
        Attribute::of<T::Label>(label),
        Attribute::of<T::Token>(token),
        Attribute::of<T::Verify>(true),
        Attribute::of<T::Encrypt>(true),
    };
    // Only the public template carries the size or the curve. The modulus is fixed at 2048 bits,
    // and the exponent bytes 01 00 01 make 65537.
    if (algorithm == CreateAlgorithm::Rsa) {
        out.public_template.push_back(Attribute::of<T::ModulusBits>(2048));
        out.public_template.push_back(
            Attribute::of<T::PublicExponent>(core::BigEndianUnsignedBigInteger::from_vec({0x01, 0x00, 0x01})));
    } else {
        out.public_template.push_back(Attribute::of<T::EcParams>(curve_oid_der(algorithm)));
    }
    out.public_template.push_back(Attribute::of<T::Extractable>(true));
    return out;
}

}  // namespace velmora::ksp
