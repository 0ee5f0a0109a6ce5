#include "tls/client_identity.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/log.hpp"
#include "tls/openssl_error_queue.hpp"

namespace velmora::tls {

namespace {

constexpr std::string_view kCertificateFormattingTarget = "velmora_provider_common::server_connection::certificate_formatting";
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPrivateKeySuffix = "PRIVATE KEY";

using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, OpensslDeleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using KeymgmtPtr = std::unique_ptr<EVP_KEYMGMT, OpensslDeleter<EVP_KEYMGMT, EVP_KEYMGMT_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpensslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// What the decoder is told about the key: one named decoder runs, not every one in turn,
// each of which would leave its own partial copies of the key behind.
struct DecoderForm {
    const char* structure = nullptr;
    const char* key_type = nullptr;
};

struct LabelForm {
    std::string_view label;
    DecoderForm form;
};

constexpr std::array<LabelForm, 5> kLabelForms{{
    {"PRIVATE KEY", {"PrivateKeyInfo", nullptr}},  // the key type is read from the structure
    {"ENCRYPTED PRIVATE KEY", {"EncryptedPrivateKeyInfo", nullptr}},
    {"RSA PRIVATE KEY", {"type-specific", "RSA"}},
    {"EC PRIVATE KEY", {"type-specific", "EC"}},
    {"DSA PRIVATE KEY", {"type-specific", "DSA"}},
}};

DecoderForm form_of(std::string_view label) {
    for (const LabelForm& known : kLabelForms) {
        if (known.label == label) return known.form;
    }
    return {};
}

// The first block whose label names a private key (a key file may start with its
// parameters): its label, the text from its BEGIN line on, and what lies between its BEGIN
// and END lines (empty without an END line).
struct KeyBlock {
    std::string_view label;
    std::string_view from_begin;
    std::string_view body;
};

std::optional<KeyBlock> first_key_block(std::string_view pem) {
    for (std::size_t at = pem.find(kPemBegin); at != std::string_view::npos; at = pem.find(kPemBegin, at + 1)) {
        const std::size_t label_at = at + kPemBegin.size();
        const std::size_t label_end = pem.find(kPemDashes, label_at);
        if (label_end == std::string_view::npos) break;
        const std::string_view label = pem.substr(label_at, label_end - label_at);
        if (!label.ends_with(kPrivateKeySuffix)) continue;
        KeyBlock block{label, pem.substr(at), {}};
        const std::size_t body_at = label_end + kPemDashes.size();
        const std::string end_line = std::string(kPemEnd) + std::string(label) + std::string(kPemDashes);
        const std::size_t end_at = pem.find(end_line, body_at);
        if (end_at != std::string_view::npos) block.body = pem.substr(body_at, end_at - body_at);
        return block;
    }
    return std::nullopt;
}

bool is_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The DER of a body that holds nothing but base64 and white space, decoded into locked
// memory; nothing for any other body (the headers of an encrypted block, say).
std::optional<SecretBytes> der_of(std::string_view body) {
    SecretBytes text = SecretBytes::with_capacity(body.size());
    std::size_t padding = 0;
    for (const char c : body) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
        } else if (padding != 0 || !is_base64(c)) {
            return std::nullopt;
        }
        if (!text.push_back(static_cast<std::uint8_t>(c))) return std::nullopt;
    }
    if (text.empty() || text.size() % 4 != 0 || padding > 2 || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    SecretBytes der = SecretBytes::with_capacity(text.size() / 4 * 3);
    if (!der.resize(text.size() / 4 * 3)) return std::nullopt;
    const int decoded = EVP_DecodeBlock(der.data(), text.data(), static_cast<int>(text.size()));
    // The padding decodes as zero bytes, which are not the DER's.
    if (decoded < 0 || static_cast<std::size_t>(decoded) < padding) return std::nullopt;
    der.truncate(static_cast<std::size_t>(decoded) - padding);
    return der;
}

// One DER element of `tag` at the front of `der`, which moves past it: its whole encoding
// and its contents. Nothing when the front is not such an element.
struct DerElement {
    std::span<const std::uint8_t> whole;
    std::span<const std::uint8_t> contents;
};

std::optional<DerElement> take_element(std::span<const std::uint8_t>& der, std::uint8_t tag) {
    if (der.size() < 2 || der[0] != tag) return std::nullopt;
    std::size_t header = 2;
    std::size_t length = der[1];
    if (length & 0x80U) {
        const std::size_t count = length & 0x7FU;
        if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
        header += count;
    }
    if (der.size() - header < length) return std::nullopt;
    DerElement out{der.first(header + length), der.subspan(header, length)};
    der = der.subspan(header + length);
    return out;
}

// The key type a PrivateKeyInfo names by its algorithm; empty when the structure does not
// read as one.
std::string pkcs8_key_type(std::span<const std::uint8_t> der) {
    auto info = take_element(der, 0x30);
    if (!info) return {};
    std::span<const std::uint8_t> fields = info->contents;
    if (!take_element(fields, 0x02)) return {};
    auto algorithm = take_element(fields, 0x30);
    if (!algorithm) return {};
    std::span<const std::uint8_t> parts = algorithm->contents;
    auto oid = take_element(parts, 0x06);
    if (!oid) return {};
    const unsigned char* p = oid->whole.data();
    Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid->whole.size())));
    std::array<char, 128> text{};
    if (!object || OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object.get(), 1) <= 0) return {};
    // The key manager's own name: its aliases would also admit the decoders of other key types.
    KeymgmtPtr manager(EVP_KEYMGMT_fetch(nullptr, text.data(), nullptr));
    const char* name = manager ? EVP_KEYMGMT_get0_name(manager.get()) : nullptr;
    return name != nullptr ? std::string(name) : std::string(text.data());
}

// Called by OpenSSL only for an encrypted key: no pass phrase is supplied, so the decode fails.
int refuse_pass_phrase(char*, std::size_t, std::size_t*, const OSSL_PARAM*, void* asked) {
    *static_cast<bool*>(asked) = true;
    return 0;
}

BioPtr memory_bio(const void* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return BioPtr(BIO_new_mem_buf(data, static_cast<int>(size)));
}

// The key of `input` ("DER" or "PEM") through the decoders the form names.
EvpPkeyPtr decode_with(std::span<const std::uint8_t> input, const char* input_type, DecoderForm form, bool& asked) {
    EVP_PKEY* decoded = nullptr;
    DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&decoded, input_type, form.structure, form.key_type,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!decoder || OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), refuse_pass_phrase, &asked) != 1) return nullptr;
    const unsigned char* data = input.data();
    std::size_t length = input.size();
    const bool done = OSSL_DECODER_from_data(decoder.get(), &data, &length) == 1;
    EvpPkeyPtr key(decoded);
    if (!done) return nullptr;
    return key;
}

}  // namespace

std::shared_ptr<const ClientKey> ClientKey::decode(const SecretBytes& private_key_pem) {
    auto out = std::make_shared<ClientKey>(Private{});
    ERR_clear_error();
    const std::string_view text = private_key_pem.as_string_view();
    const std::optional<KeyBlock> block = first_key_block(text);
    bool asked = false;
    if (std::optional<SecretBytes> der = block ? der_of(block->body) : std::nullopt) {
        DecoderForm form = form_of(block->label);
        std::string key_type;
        if (block->label == kLabelForms[0].label) {
            key_type = pkcs8_key_type(der->as_slice());
            if (!key_type.empty()) form.key_type = key_type.c_str();
        }
        out->key_ = decode_with(der->as_slice(), "DER", form, asked);
    } else {
        // Not plain base64 (an encrypted block's headers, say) or no key block at all: OpenSSL's
        // PEM reader takes the text, asking for a pass phrase when the block is encrypted.
        const std::string_view from = block ? block->from_begin : text;
        out->key_ = decode_with({reinterpret_cast<const std::uint8_t*>(from.data()), from.size()}, "PEM",
                                block ? form_of(block->label) : DecoderForm{}, asked);
    }
    if (!out->key_) out->failure_ = ClientKeyFailure{asked, OpensslErrorQueue::drain().display()};
    ERR_clear_error();
    return out;
}

std::shared_ptr<const ClientKey> client_key_of(const ClientIdentityPem& identity) {
    return identity.key ? identity.key : ClientKey::decode(identity.private_key_pem);
}

std::expected<X509Ptr, ClientIdentityError> client_certificate_for(std::string_view certificate_pem,
                                                                   const ClientKey& key) {
    using Kind = ClientIdentityError::Kind;
    if (key.key() == nullptr) {
        if (key.failure().encrypted) {
            platform::log(platform::LogLevel::err, kCertificateFormattingTarget,
                          "Fail to read the pem file. Reason: pem file is encrypted");
        }
        return std::unexpected(ClientIdentityError(Kind::PrivateKeyLoad));
    }
    ERR_clear_error();
    X509Ptr cert;
    if (BioPtr bio = memory_bio(certificate_pem.data(), certificate_pem.size())) {
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!cert) {
        ERR_clear_error();
        return std::unexpected(ClientIdentityError(Kind::CertificateLoad));
    }
    // The check a PKCS#12 archive of the pair would make: the key must be the certificate's.
    if (X509_check_private_key(cert.get(), key.key()) != 1) {
        return std::unexpected(ClientIdentityError(Kind::Pkcs12Creation, OpensslErrorQueue::drain().display()));
    }
    return cert;
}

ServerConnectionError pkcs12_identity_or_invalid_client_cert(const ClientIdentityError& error) {
    platform::log(platform::LogLevel::err, kCertificateFormattingTarget, "Cert format conversion failed: {}", error.display());
    return ServerConnectionError(ServerConnectionError::Kind::InvalidClientCert);
}

}  // namespace velmora::tls
