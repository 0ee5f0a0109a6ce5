// Every answer reader of the codec against answers a hostile or broken HSM could send: each
// reader starts from an answer it accepts, then gets every truncation of it, a few
// extensions, its length and count fields (at any offset) set to 0, 1, the field's maximum
// and the sizes around the answer's own, and seeded byte changes. Each must be read or
// refused with an error: no exception may leave a reader, and in the sanitizer build no
// read or write may leave the answer's bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "codec/attribute_commands.hpp"
#include "codec/cert_store_operations.hpp"
#include "codec/cipher_commands.hpp"
#include "codec/cert_store_response.hpp"
#include "codec/client_data_commands.hpp"
#include "codec/e2e_commands.hpp"
#include "codec/ec_point_mult_commands.hpp"
#include "codec/ecdsa_commands.hpp"
#include "codec/eddsa_commands.hpp"
#include "codec/find_pages.hpp"
#include "codec/gcm_commands.hpp"
#include "codec/get_all_attributes.hpp"
#include "codec/hsm_info_commands.hpp"
#include "codec/json_extension.hpp"
#include "codec/key_commands.hpp"
#include "codec/mac_commands.hpp"
#include "codec/mldsa_commands.hpp"
#include "codec/object_commands.hpp"
#include "codec/policy_commands.hpp"
#include "codec/quorum_commands.hpp"
#include "codec/random_commands.hpp"
#include "codec/response_checks.hpp"
#include "codec/rsa_commands.hpp"
#include "codec/rsa_secret_answers.hpp"
#include "codec/server_key_cache_commands.hpp"
#include "codec/setup_commands.hpp"
#include "codec/user_commands.hpp"
#include "codec/wrap_commands.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/requests/object_search_requests.hpp"
#include "marshaling/secret_packet.hpp"

namespace velmora::codec {
namespace malformed_answers_test {

using marshaling::Bytes;
using marshaling::HsmResponse;

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kResultSize = 183;  // RET_RESULT_SIZE: the answer names the length it needs

// ---------------------------------------------------------------- answer bytes

Bytes be(std::uint64_t v, std::size_t width) {
    // The first byte takes the largest shift, so be(0x1234, 4) gives 00 00 12 34. Bits that do not
    // fit in `width` bytes are cut off. Widths stay at 8 or below, since a larger one would shift
    // a 64-bit value by 64 or more, which is undefined.
    Bytes out(width);
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    return out;
}
Bytes le(std::uint64_t v, std::size_t width) {
    Bytes out(width);
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}
Bytes be16(std::uint16_t v) { return be(v, 2); }
Bytes be32(std::uint32_t v) { return be(v, 4); }
Bytes be64(std::uint64_t v) { return be(v, 8); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// `s` in a NUL-padded field of `width` bytes.
Bytes field(std::string_view s, std::size_t width) {
    Bytes out = text(s);
    // resize cuts as well as pads: "key" in 6 bytes gains three NULs, but a text longer than
    // `width` loses its end and has no NUL at all.
    out.resize(width, 0);
    return out;
}
Bytes counting(std::size_t n, std::uint8_t first = 1) {
    Bytes out(n);
    // Values wrap after 255, so counting(3, 0xFE) gives FE FF 00.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The 16-byte response header: response code, flags, total size, buffer size.
Bytes response_header(std::uint32_t code = 0, std::uint32_t total = 0, std::uint32_t buffer = 0) {
    // These bytes open the payload and are separate from HsmResponse::header. An answer with a
    // failing status therefore names its code twice, once for `add` and once here, as the partial
    // token list does.
    return cat({be32(code), be32(0), be32(total), be32(buffer)});
}
// A binary attribute record: type, length, value.
Bytes record(std::uint32_t type, const Bytes& value) {
    // The length counts the value alone: record(0x121, be32(2048)) holds 4 in its length word and
    // takes 12 bytes.
    return cat({be32(type), be32(static_cast<std::uint32_t>(value.size())), value});
}
// Unlike a record's length, the size word here includes the 12 bytes of the template's own header.
// Three entries with values of 1, 2 and 3 bytes take 9 + 10 + 11 = 30 bytes, so the size word
// holds 42.
Bytes sub_template(std::initializer_list<Bytes> entries) {
    Bytes body = cat(entries);
    return cat({be32(0), be32(static_cast<std::uint32_t>(entries.size())),
                be32(static_cast<std::uint32_t>(body.size() + 12)), body});
}

// The uncompressed generator point of P-256.
Bytes p256_generator() {
    const Bytes x = {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
                     0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96};
    const Bytes y = {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
                     0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};
    // The leading 04 marks an uncompressed point, which makes 1 + 32 + 32 = 65 bytes.
    return cat({Bytes{0x04}, x, y});
}

// The public key of the first Ed25519 test vector.
Bytes ed25519_public_key() {
    return {0xD7, 0x5A, 0x98, 0x01, 0x82, 0xB1, 0x0A, 0xB7, 0xD5, 0x4B, 0xFE, 0xD3, 0xC9, 0x64, 0x07, 0x3A,
            0x0E, 0xE1, 0x72, 0xF3, 0xDA, 0xA6, 0x23, 0x25, 0xAF, 0x02, 0x1A, 0x68, 0xF7, 0x07, 0x51, 0x1A};
}

Bytes all_attributes_answer(const std::vector<Bytes>& records) {
    // The record count sits at offset 24 and the first record at offset 32. No word gives the
    // total size of the records, so their end follows only from the count and each record's own
    // length.
    Bytes p = cat({response_header(), Bytes(8, 0), be32(static_cast<std::uint32_t>(records.size())), be32(0)});
    for (const auto& r : records) p.insert(p.end(), r.begin(), r.end());
    return p;
}

Bytes quorum_token(std::uint16_t service, std::string_view name) {
    // The fixed part is 80 bytes. listed_token adds two 16-bit words and 32 bytes per approver, so
    // a token with two approvers takes 80 + 4 + 64 = 148 bytes.
    return cat({be16(7), be16(service), be32(0x01020304), be64(0x1122334455667788ULL), counting(16), field(name, 32),
                be64(30), be64(0)});
}
Bytes listed_token(std::string_view name, std::initializer_list<std::string_view> approvers) {
    Bytes out = cat({quorum_token(1, name), be16(static_cast<std::uint16_t>(approvers.size())), be16(1)});
    for (const auto a : approvers) {
        const Bytes f = field(a, 32);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}
Bytes user_record(std::uint32_t id, std::uint32_t type, std::string_view name) {
    return cat({be32(id), be32(type), field(name, 32), be32(0x40000001)});
}

// A decrypted inner answer: 56-byte header (data length at 0x16, status at 0x18), data.
Bytes inner_answer(std::uint16_t declared, const Bytes& data) {
    // `declared` is passed apart from the data and must be kept equal to its size for an accepted
    // answer. It is stored big-endian: 8872 is 0x22A8, so 22 goes to 0x16 and A8 to 0x17. The
    // status bytes stay zero.
    Bytes h(56, 0);
    h[0x16] = static_cast<std::uint8_t>(declared >> 8);
    h[0x17] = static_cast<std::uint8_t>(declared);
    return cat({h, data});
}
// One in two fragments: a full first fragment, the second's 32-byte header and its data.
Bytes two_fragment_inner_answer(std::uint16_t second) {
    // The second header starts at 56 + 8872 = 8928. With 10 bytes of second data the answer is
    // 8970 bytes long, and that header lies within the last 64 bytes, where for_each_variant tries
    // every cut.
    Bytes out = inner_answer(8872, Bytes(8872, 0xA5));
    Bytes h(32, 0);
    h[0x16] = static_cast<std::uint8_t>(second >> 8);
    h[0x17] = static_cast<std::uint8_t>(second);
    return cat({out, h, Bytes(second, 0xA5)});
}

std::string json_answer(std::string_view body) {
    // `body` goes in without quotes and must be a complete JSON value. The request id is the same
    // `r-1` that the certificate and client data readers are handed.
    return std::string(R"({"request_id":"r-1","body":)") + std::string(body) + "}";
}

// ---------------------------------------------------------------- the readers

// A reader and an answer it accepts. `read` tells whether the answer was read;
// `by_status`: whether the reader looks at the header's status.
struct Reader {
    std::string name;
    std::uint32_t status;
    std::uint16_t opcode;
    Bytes valid;
    // Takes the response by value, because many readers consume it. `valid` stays whole for the
    // next variant.
    std::function<bool(HsmResponse)> read;
    bool by_status = true;
};

HsmResponse answer(std::uint32_t status, std::uint16_t opcode, Bytes payload) {
    HsmResponse r;
    r.header.status = status;
    r.header.opcode = opcode;
    r.header.msg_type = 0x57;
    r.payload = std::move(payload);
    return r;
}

template <class F>
std::function<bool(HsmResponse)> plain(F f) {
    // Only the presence of a value is kept. The kind of error is dropped, since the test accepts a
    // refusal of any kind.
    return [f](HsmResponse r) { return f(std::move(r)).has_value(); };
}
template <class F>
std::function<bool(HsmResponse)> secret(F f) {
    // The conversion to a secret response happens inside the call, so it also runs on every
    // damaged payload.
    return [f](HsmResponse r) { return f(marshaling::to_secret_response(std::move(r))).has_value(); };
}
// Readers of the JSON-extension answers take the payload alone.
template <class F>
std::function<bool(HsmResponse)> payload_only(F f) {
    // The span points into `r`, which lives until the lambda returns. `f` already gives a bool
    // here, so there is no has_value as in the two wrappers above.
    return [f](HsmResponse r) { return f(std::span<const std::uint8_t>(r.payload)); };
}

std::vector<Reader> readers() {
    // Each entry has to be accepted unchanged, and the test asserts this first. An answer refused
    // at an early check would leave the parsing behind that check unexercised by its variants.
    std::vector<Reader> out;
    auto add = [&out](std::string name, std::uint32_t status, std::uint16_t opcode, Bytes valid,
                      std::function<bool(HsmResponse)> read) {
        out.push_back({std::move(name), status, opcode, std::move(valid), std::move(read)});
    };
    // A reader of bytes alone: the JSON-extension answers, inner answers, whole packets.
    auto add_bytes = [&out](std::string name, Bytes valid, std::function<bool(HsmResponse)> read) {
        out.push_back({std::move(name), kOk, 0, std::move(valid), std::move(read), false});
    };

    // Attribute lists and templates.
    const Bytes nested =
        sub_template({record(0x104, text("1")), record(0x003, text("ab")), record(0x161, text("32\n"))});
    // Value lengths are uneven and nothing pads them: the one-byte value of the first record puts
    // the second at 32 + 9 = 41. Length fields can thus lie at odd offsets, which is why
    // for_each_variant steps through them byte by byte.
    add("get all attributes, RSA", kOk, kGetAllAttributesOpcode,
        all_attributes_answer(
            {record(0x000, {3}), record(0x100, {0}), record(0x001, {1}), record(0x003, field("key", 6)),
             record(0x102, {1, 2, 0}), record(0x120, counting(16, 0x80)), record(0x121, be32(2048)),
             record(0x122, {0, 1, 0, 1}), record(0x123, counting(8)), record(0x161, be32(16)), record(0x173, {9, 9, 9}),
             record(0xF000000D, {2}), record(0x109, {1}), record(0x7777, {1, 2, 3})}),
        plain(process_get_all_attributes_response));
    add("get all attributes, EC", kOk, kGetAllAttributesOpcode,
        all_attributes_answer({record(0x100, {3}), record(0x121, be32(415)), record(0x120, p256_generator())}),
        plain(process_get_all_attributes_response));
    // The same point wrapped as a DER octet string: tag 04, length 0x41 = 65, then the point. Both
    // forms begin with 04, so the first byte alone does not tell them apart. The 0x121 record also
    // comes after the point here, where the case above puts it before.
    add("get all attributes, DER EC point", kOk, kGetAllAttributesOpcode,
        all_attributes_answer(
            {record(0x100, {3}), record(0x120, cat({Bytes{0x04, 0x41}, p256_generator()})), record(0x121, be32(415))}),
        plain(process_get_all_attributes_response));
    add("get all attributes, Ed25519", kOk, kGetAllAttributesOpcode,
        all_attributes_answer({record(0x100, {3}), record(0x121, be32(1087)), record(0x120, ed25519_public_key())}),
        plain(process_get_all_attributes_response));
    // A nested template has its extent stated twice, by the length of the record around it and by
    // its own size word, both 42 here. Changing either one makes them disagree.
    add("get all attributes, ML-DSA", kOk, kGetAllAttributesOpcode,
        all_attributes_answer({record(0x100, {49}), record(0x121, be32(3)), record(kTypeWrapTemplate, nested),
                               record(kTypeUnwrapTemplate, nested)}),
        plain(process_get_all_attributes_response));
    // Only the number 900 follows the header, not 900 bytes.
    add("get all attributes, size", kResultSize, kGetAllAttributesSizeOpcode,
        cat({response_header(kResultSize), be32(900)}), plain(process_get_all_attributes_response));
    // Numbers come as decimal text, with a line end ("4\n") or without ("32"), and both must be
    // read. The third word is 0 here, where sub_template writes the byte size.
    add_bytes("attribute list",
              cat({be32(0), be32(7), be32(0), record(0x000, text("4\n")), record(0x100, text("31\n")),
                   record(0x003, text("label")), record(0x001, text("1\n")), record(0x161, text("32")),
                   record(0x102, {1, 2, 0, 0}), record(0x122, {1, 0, 1})}),
              [](HsmResponse r) { return parse_attribute_list(std::move(r.payload)).has_value(); });
    add_bytes("sub-template", nested, [](HsmResponse r) {
        utils::ByteCursor cursor(r.payload);
        return decode_sub_template(cursor).has_value();
    });
    add("get attribute", kOk, 0, cat({response_header(), be32(5), text("abcde")}),
        secret(process_get_attribute_response));

    // Searches and key information.
    add("find objects page", kOk, 0, cat({response_header(), be32(3), be32(0), be64(11), be64(12), be64(13)}),
        [](HsmResponse r) { return process_find_objects_page(std::move(r), 10).has_value(); });
    {
        // The table has its full size whatever the count says; three entries are filled and the
        // rest stay zero. Byte 7 closes the first eight bytes of an entry, so read big-endian they
        // give 1, 2 and 3.
        Bytes entries(kFindAllKeysEntries * marshaling::kFindAllKeysEntrySize, 0);
        for (std::size_t i = 0; i < 3; ++i)
            entries[i * marshaling::kFindAllKeysEntrySize + 7] = static_cast<std::uint8_t>(i + 1);
        add("find all keys page", kOk, 0, cat({response_header(), be32(3), be32(0), entries}),
            plain(process_find_all_keys_page));
    }
    add("key info", kOk, 0,
        cat({response_header(), Bytes{3, 0x31, 0, 0}, be32(1), be32(2), be32(3), Bytes(20, 0), be16(5), be16(6),
             be16(7), Bytes(10, 0), Bytes{9}}),
        plain(process_get_key_info_response));
    // The length 6 is in the header's last word, at offset 12. The masked object answer below has
    // its length in a word after the header instead.
    add("export public key", kOk, 0, cat({response_header(0, 0, 6), counting(6)}),
        plain(process_export_public_key_response));
    add("single key hash", kOk, 0, cat({response_header(), counting(kKeyHashLength)}),
        plain(process_get_single_key_hash_response));
    add("extract masked object", kOk, 0, cat({response_header(), be32(5), counting(5)}),
        plain(process_extract_masked_object_response));
    // The number is little-endian, unlike those in the answers around it.
    add_bytes("persistent key mitigation", cat({le(77, 8), Bytes(16, 0)}),
              [](HsmResponse r) { return process_persistent_key_mitigation_response(r.payload).has_value(); });

    // Keys made, imported, wrapped, encrypted.
    const Bytes handle_answer = cat({response_header(), be64(0x42)});
    add("generate symmetric key", kOk, 0, handle_answer, plain(process_generate_symmetric_key_response));
    add("unwrap key", kOk, 0, handle_answer, plain(process_unwrap_key_response));
    add("ECDH derivation", kOk, 0, handle_answer, plain(process_ecdh_derive_response));
    add("SP800-108 derivation", kOk, 0, handle_answer, plain(process_sp800_108_derive_response));
    add("import encrypted key", kOk, 0, handle_answer, plain(process_import_encrypted_key_response));
    add("import public key", kOk, 0, handle_answer, plain(process_import_public_key_response));
    // The 32 is the header plus two 8-byte handles, so the answer comes to exactly
    // kKeyPairResponseSize.
    add("generate key pair", kOk, 0, cat({response_header(), be64(1), be64(2), Bytes(kKeyPairResponseSize - 32, 0)}),
        plain(process_generate_key_pair_response));
    add("key data encryption", kOk, 0, cat({response_header(0, 0, 16), counting(16)}),
        plain(process_key_data_encryption_response));
    // Eight data bytes, then eight bytes of value 8: block padding in which each byte names the
    // padding's length.
    add("key data decryption", kOk, 0, cat({response_header(0, 0, 16), counting(8), Bytes(8, 8)}),
        secret(process_key_data_decryption_response));
    add("wrap key", kOk, 0, cat({response_header(), be32(6), counting(6)}), plain(process_wrap_key_response));
    // The 6 counts only the last run of bytes. The 12-byte run, four zeros and the 16-byte run
    // before it are not included, so a reader needs 36 + 6 bytes after the header.
    add("AES-GCM wrap", kOk, 0,
        cat({response_header(), be32(6), counting(12), Bytes(4, 0), counting(16, 0x40), counting(6)}),
        [](HsmResponse r) { return process_aes_gcm_wrap_response(std::move(r), 16).has_value(); });
    add("AES-GCM encrypt", kOk, 0, cat({counting(16), counting(10, 0x30), counting(16, 0x60)}),
        [](HsmResponse r) { return process_aes_gcm_encrypt_response(std::move(r), 12).has_value(); });
    // There is no 16-byte response header here, nor in the CMAC and AES-CBC answers below: the
    // data starts at offset 0 and no field states its length. The 8 passed to the reader matches
    // the bytes supplied.
    add("generate random", kOk, 0, counting(8),
        [](HsmResponse r) { return process_generate_random_response(std::move(r), 8).has_value(); });
    add("CMAC sign", kOk, 0, counting(16), plain(process_cmac_sign_response));
    add("AES-CBC encrypt", kOk, 0, counting(32), plain(process_aes_cbc_encrypt_response));

    // Asymmetric answers.
    add("ECDSA sign, P-256", kOk, 0, cat({be16(64), counting(64)}),
        [](HsmResponse r) { return process_ecdsa_sign_response(std::move(r), 32).has_value(); });
    // The declared 132 is 2 * 66, but 2 * 72 = 144 bytes follow, each half being padded to a
    // multiple of 8. Declared and received lengths differ in an answer that must be accepted.
    add("ECDSA sign, P-521 padded halves", kOk, 0, cat({be16(132), counting(144)}),
        [](HsmResponse r) { return process_ecdsa_sign_response(std::move(r), 66).has_value(); });
    // Accepted under RET_RESULT_SIZE: the answer names the signature length, 64, and carries no
    // signature.
    add("ECDSA sign probe", kResultSize, 0, be16(64), plain(process_ecdsa_sign_init_response));
    add("EdDSA sign", kOk, 0, cat({be16(64), counting(64)}), plain(process_eddsa_sign_response));
    add("EdDSA sign probe", kResultSize, 0, be16(64), plain(process_eddsa_sign_init_response));
    // This length is little-endian, while the ECDSA and EdDSA answers above use a big-endian one.
    // Four zero bytes separate it from the signature.
    add("ML-DSA sign", kOk, 0, cat({Bytes(kMldsaSignatureLengthOffset, 0), le(20, 4), Bytes(4, 0), counting(20)}),
        plain(process_mldsa_sign_response));
    add("ML-DSA sign probe", kResultSize, 0, cat({Bytes(kMldsaSignatureLengthOffset, 0), le(2420, 4), Bytes(4, 0)}),
        plain(process_mldsa_sign_init_response));
    add("EC point multiplication", kOk, 0, counting(64), plain(process_ec_point_mult_response));
    add("EC point multiplication, secret", kOk, 0, counting(64), secret(process_ec_point_mult_secret_response));
    add("RSA PKCS", kOk, 0, cat({be16(8), counting(8)}), plain(process_rsa_pkcs_response));
    add("RSA PKCS, secret", kOk, 0, cat({be16(8), counting(8)}), secret(process_rsa_pkcs_secret_response));
    add("RSA OAEP encrypt", kOk, 0, cat({be16(8), counting(8)}), plain(process_rsa_oaep_encrypt_response));
    add("RSA OAEP decrypt", kOk, 0, cat({be16(8), counting(8)}), secret(process_rsa_oaep_decrypt_response));
    add("RSA PKCS sign probe", kResultSize, 0, be16(256), plain(process_rsa_pkcs_sign_init_response));

    // Whole received packets, and the end-to-end channel.
    {
        marshaling::MessageHeader h;
        // Has to equal the ten payload bytes appended to the header below.
        h.in_len = 10;
        h.out_len = 12;
        const auto head = h.to_bytes();
        add_bytes("received packet", cat({Bytes(head.begin(), head.end()), counting(10)}), [](HsmResponse r) {
            // Called before process_response and kept in a variable, so it runs on every variant.
            // Placed behind the && it would be skipped whenever process_response refuses.
            const bool length = marshaling::payload_length_from_header(r.payload).has_value();
            return marshaling::process_response(r.payload).has_value() && length;
        });
    }
    add("e2e record", kOk, 0, cat({counting(40), be64(9)}), [](HsmResponse r) {
        // answer() does not set the message kind, so it is set here.
        r.header.e2e_msg = marshaling::kE2eMsgRecord;
        return extract_e2e_record(r).has_value();
    });
    add_bytes("e2e inner answer", inner_answer(10, counting(10)), [](HsmResponse r) {
        // A new outer response for each call, so nothing written while reading one variant reaches
        // the next.
        HsmResponse outer;
        return process_e2e_response(outer, r.payload).has_value();
    });
    add_bytes("e2e inner answer, two fragments", two_fragment_inner_answer(10), [](HsmResponse r) {
        HsmResponse outer;
        return process_e2e_response(outer, r.payload).has_value();
    });
    add_bytes("e2e inner answer, secret", inner_answer(10, counting(10)), [](HsmResponse r) {
        marshaling::SecretHsmResponse outer;
        return process_e2e_response_secret(outer, r.payload).has_value();
    });

    // Management answers.
    {
        Bytes info =
            cat({response_header(), Bytes(4, 0), field("vendor", 50), field("model x", 32), field("3.4.1 ", 32)});
        // The three texts end at offset 16 + 4 + 50 + 32 + 32 = 134; zeros fill the rest up to 731
        // bytes.
        info.resize(16 + 715, 0);
        add("HSM information", kOk, 0, info, plain(process_get_hsm_info_response));
    }
    {
        Bytes nodes(kClusterInfoSize, 0);
        for (std::size_t n = 0; n < 2; ++n) {
            const Bytes host = field(n == 0 ? "hsm-a.example" : "hsm-b.example", 128);
            std::copy(host.begin(), host.end(), nodes.begin() + static_cast<std::ptrdiff_t>(n * kClusterNodeEntrySize));
            nodes[n * kClusterNodeEntrySize + 128] = static_cast<std::uint8_t>(n + 1);
        }
        // The node count comes after the table's full kMaxClusterNodes entries, not after the two
        // in use. Cutting the end of the answer therefore loses the count while both nodes are
        // still there.
        nodes[kMaxClusterNodes * kClusterNodeEntrySize] = 2;
        add("cluster information", kOk, 0, nodes, plain(process_cluster_info_response));
    }
    add("list users", kOk, kListUsersOpcode,
        cat({response_header(), be32(2), be32(2), user_record(1, 1, "alice"), user_record(2, 2, "bob")}),
        plain(process_list_users_response));
    add("get quorum token", kOk, 0, cat({response_header(), counting(kQuorumTokenRecordSize)}),
        secret(process_get_token_response));
    add("approve tokens", kOk, kApproveTokenOpcode, cat({response_header(), be32(2), be32(1), be32(0), be32(0)}),
        [](HsmResponse r) { return process_approve_token_response(std::move(r), 2).has_value(); });
    add("list tokens", kOk, kListTokensOpcode,
        cat({response_header(), be32(2), listed_token("officer", {"a", "b"}), listed_token("admin", {})}),
        plain(process_list_tokens_response));
    // The count says 3 but two tokens follow. Under RET_RESULT_SIZE this shortfall is part of an
    // accepted answer, so the count alone does not tell how many tokens can be read.
    add("list tokens, partial", kResultSize, kListTokensOpcode,
        cat({response_header(kResultSize), be32(3), listed_token("officer", {"a"}), listed_token("admin", {"b"})}),
        plain(process_list_tokens_response));
    add_bytes("quorum token", quorum_token(2, "officer"), [](HsmResponse r) {
        utils::ByteCursor cursor(r.payload);
        return parse_quorum_token(cursor).has_value();
    });
    add("quorum token timeouts", kOk, 0, cat({response_header(), be32(10), be32(20)}),
        plain(process_get_token_timeout_response));
    // The header is the whole answer, and the 3 sits in its total-size word at offset 8.
    add("m value", kOk, 0, response_header(0, 3), plain(process_get_m_value_response));
    add("login", kOk, 0, response_header(), plain(process_login_response));
    add("server key cache", kOk, 0, response_header(),
        [](HsmResponse r) { return process_server_key_cache_response(r).has_value(); });
    // Each record is 4 + 4 + 1 = 9 bytes, and two of them make the 18 in the second field. With no
    // padding between them, the second record starts at offset 8 + 9 = 17.
    add("list policies", kOk, 0,
        cat({be16(2), be16(18), Bytes(4, 0), be32(1), be32(1), Bytes{1}, be32(2), be32(1), Bytes{0}}),
        plain(process_list_policy_response));
    // The 5 counts the text only, not the word between the two.
    add("trust anchor", kOk, 0, cat({be32(5), be32(1), text("PEM..")}), plain(process_get_trust_anchor_response));
    add("server version", kOk, 0, Bytes{2, 7}, plain(process_server_version_response));
    add("server information", kOk, 0, counting(kServerDetailsSize), plain(process_server_info_response));
    add("application initialisation", kOk, 0, cat({be32(0), be32(1), Bytes(8, 0), be32(2)}),
        plain(process_app_initialize_response));
    add("session authorisation", kOk, 0, Bytes(16, 0), plain(process_authorize_session_response));
    add("partition information", kOk, 0, cat({Bytes(16, 0), counting(kPartitionInfoSize)}),
        plain(process_get_partition_info_response));

    // JSON-extension answers.
    const auto json = [](std::string_view body) {
        const std::string t = json_answer(body);
        return Bytes(t.begin(), t.end());
    };
    add_bytes("certificate search",
              json(R"({"operation":"FindObjects","result":{"object_handles":[1,2,3],"next_token":"t"}})"),
              payload_only([](std::span<const std::uint8_t> p) {
                  return cert_store::process_find_certificates_response(p, "r-1").has_value();
              }));
    // A present value comes either as an object with type and value or as a two-element array, and
    // an absent one as None with its type. All three shapes are in one answer, so each of them
    // also gets damaged.
    add_bytes("certificate attributes",
              json(R"({"operation":"GetAttributeValues","result":{"attributes":[{"Some":{"type":"Label","value":"c"}},)"
                   R"({"Some":["Id","AQI="]},{"Some":{"type":"Token","value":true}},{"None":"Subject"}]}})"),
              payload_only([](std::span<const std::uint8_t> p) {
                  return cert_store::process_get_attribute_values_response(p, "r-1").has_value();
              }));
    add_bytes("certificate creation", json(R"(["CreateObject",{"object_id":17}])"),
              payload_only([](std::span<const std::uint8_t> p) {
                  return cert_store::process_create_certificate_response(p, "r-1").has_value();
              }));
    add_bytes("certificate store refusal",
              json(R"({"result":{"kind":{"DuplicateAttribute":["Label","Id"]}},"operation":"Error"})"),
              payload_only([](std::span<const std::uint8_t> p) {
                  // Inverted, because the intact answer is a well-formed refusal: the reader has
                  // understood it when it returns an error.
                  return !cert_store::process_set_attributes_response(p, "r-1").has_value();
              }));
    // A value here means that the reply was recognised as an error.
    add_bytes("JSON-extension reply", json(R"({"operation":"Error","result":{"kind":"ThroughputLimitExceeded"}})"),
              [](HsmResponse r) { return json_extension_reply_error(r.payload).has_value(); });
    add_bytes(
        "client data",
        json(R"({"operation":"GetClientData","result":{"Ok":{"allowed_features":["EcdsaVerify","Ed25519","Other"]}}})"),
        payload_only(
            [](std::span<const std::uint8_t> p) { return process_get_client_data_response(p, "r-1").has_value(); }));
    return out;
}

// ---------------------------------------------------------------- the variants

// Calls `each(what, bytes)` for every variant of `valid`; `what` says which, for a failure.
void for_each_variant(const Bytes& valid,
                      const std::function<void(const std::function<std::string()>&, const Bytes&)>& each) {
    const std::size_t n = valid.size();
    // The middle of a long answer is data behind fields already checked: a stride there.
    constexpr std::size_t kDense = 512;
    // Every variant copies and parses the whole answer, so trying each cut of a long one would
    // cost time quadratic in its length. For 8970 bytes, cuts 0 to 511 and those from 8906 on are
    // all tried, and every sixteenth between them.
    const auto sampled = [n](std::size_t at) { return at < kDense || at + 64 >= n || at % 16 == 0; };
    for (std::size_t len = 0; len < n; ++len) {
        if (!sampled(len)) continue;
        // The description is passed as a callable, so its text is formatted only when a failure is
        // reported and not for each of the many variants.
        each([len] { return fmt::format("the first {} bytes", len); },
             Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len)));
    }
    for (const auto& [count, fill] : {std::pair<std::size_t, std::uint8_t>{1, 0}, {1, 0xFF}, {16, 0}, {300, 0xA5}}) {
        Bytes longer = valid;
        longer.resize(n + count, fill);
        each([count, fill] { return fmt::format("{} bytes {:#x} appended", count, fill); }, longer);
    }

    // A length or count of a valid answer is no larger than the answer: every field that
    // could be one, and every field of the first bytes, where the headers lie.
    struct Width {
        std::size_t bytes;
        bool big_endian;
    };
    // The last entry is for lengths such as ML-DSA's: 14 00 00 00 is 20 read little-endian, but
    // over 300 million read big-endian, which the size filter below would skip.
    constexpr Width kWidths[] = {{1, true}, {2, true}, {4, true}, {4, false}};
    constexpr std::size_t kHeaderBytes = 24;
    const auto read = [&valid](std::size_t off, Width w) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < w.bytes; ++i) {
            // Little-endian fields are walked from their last byte back, so the same shift-and-or
            // step serves both orders.
            const std::size_t k = w.big_endian ? i : w.bytes - 1 - i;
            v = (v << 8) | valid[off + k];
        }
        return v;
    };
    // One buffer serves all field changes. Each change is undone after its call, so a variant
    // differs from `valid` in a single field; without the undo the changes would pile up.
    Bytes work = valid;
    for (std::size_t off = 0; off < n; ++off) {
        for (const Width w : kWidths) {
            if (off + w.bytes > n) continue;
            const std::uint64_t held = read(off, w);
            // Past the first 24 bytes, single bytes, zeros and values well above the answer's size
            // are left out. In a 32-byte answer a two-byte 20 is tried there, while 0x0808 = 2056
            // is not. Within the first 24 bytes everything is tried, since a zero there may still
            // be a field that is read.
            if (off >= kHeaderBytes && (w.bytes == 1 || held == 0 || held > n + 16)) continue;
            // Fields are at most 4 bytes wide, which keeps the shift at 32 or less; an 8-byte
            // width would shift by 64, which is undefined.
            const std::uint64_t max = (std::uint64_t{1} << (8 * w.bytes)) - 1;
            // Bytes left behind the field. For the 13-byte trust anchor answer, whose length 5 is
            // at offset 0, this is 9, and the values tried are 0, 1, 0xFFFFFFFF, 6, 14 and 10: one
            // more than was held, than the whole answer and than what remains.
            const std::uint64_t rest = n - off - w.bytes;
            for (const std::uint64_t v :
                 {std::uint64_t{0}, std::uint64_t{1}, max, held + 1, std::uint64_t{n + 1}, rest + 1}) {
                // Values too big for the field wrap: 732 in one byte is written as DC. The failure
                // text prints `v` as it was before the mask.
                const Bytes put = w.big_endian ? be(v & max, w.bytes) : le(v & max, w.bytes);
                std::copy(put.begin(), put.end(), work.begin() + static_cast<std::ptrdiff_t>(off));
                each(
                    [off, w, v] {
                        return fmt::format("{}-byte {} field at {} set to {}", w.bytes, w.big_endian ? "BE" : "LE", off,
                                           v);
                    },
                    work);
                std::copy(valid.begin() + static_cast<std::ptrdiff_t>(off),
                          valid.begin() + static_cast<std::ptrdiff_t>(off + w.bytes),
                          work.begin() + static_cast<std::ptrdiff_t>(off));
            }
        }
    }

    // Seeded changes of one to four bytes.
    if (n == 0) return;
    // The seed depends only on the answer's length, so a reported "seeded change 12" comes out the
    // same on the next run as long as that length is unchanged. The return above keeps `r % n`
    // below from dividing by zero. This xorshift generator would stay at zero if it ever started
    // there.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ n;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 64; ++round) {
        Bytes changed = valid;
        const int k = 1 + static_cast<int>(next() % 4);
        for (int i = 0; i < k; ++i) {
            // One draw supplies everything: the position from the whole number, the kind of change
            // from bit 32 up and its value from bit 40 up. About one change in three replaces the
            // byte and the others flip one bit. Positions may repeat within a round, so two flips
            // can cancel out.
            const std::uint64_t r = next();
            const std::size_t at = static_cast<std::size_t>(r % n);
            changed[at] = (r >> 32) % 3 == 0 ? static_cast<std::uint8_t>(r >> 40)
                                             : static_cast<std::uint8_t>(changed[at] ^ (1u << ((r >> 40) % 8)));
        }
        each([round] { return fmt::format("seeded change {}", round); }, changed);
    }
}

// Records at every level are formatted, as a traced run would, and dropped. The logger
// outlives the test: the level check reads the default logger without owning it.
class DiscardedLogs {
public:
    // The current logger is saved in the initialiser list, before the body replaces it; holding
    // the shared pointer keeps it alive until the destructor puts it back for later tests.
    DiscardedLogs() : previous_(spdlog::default_logger()) {
        static const auto discard = [] {
            auto logger = std::make_shared<spdlog::logger>("discard", std::make_shared<spdlog::sinks::null_sink_mt>());
            logger->set_level(spdlog::level::trace);
            return logger;
        }();
        spdlog::set_default_logger(discard);
    }
    ~DiscardedLogs() { spdlog::set_default_logger(previous_); }
    // A copy would restore the old logger in its own destructor, while the first object still
    // counts on the discarding one.
    DiscardedLogs(const DiscardedLogs&) = delete;
    DiscardedLogs& operator=(const DiscardedLogs&) = delete;

private:
    std::shared_ptr<spdlog::logger> previous_;
};

// Success, RET_RESULT_SIZE, RET_QUORUM_FAILED, RET_KEY_OPERATION_SANITY_OK, a cluster
// failure, and a code no table names.
constexpr std::uint32_t kStatuses[] = {kOk, kResultSize, 213, 291, 0x30000080, 0xFFFFFFFF};

TEST(MalformedAnswers, EveryReaderReadsOrRefusesEveryVariant) {
    DiscardedLogs logs;
    for (const auto& reader : readers()) {
        SCOPED_TRACE(reader.name);
        // ASSERT ends the whole test, so the readers after one that refuses its intact answer are
        // not tried.
        ASSERT_TRUE(reader.read(answer(reader.status, reader.opcode, reader.valid))) << "the valid answer is refused";
        int failures = 0;
        const auto read = [&](std::uint32_t status, const std::function<std::string()>& what, const Bytes& bytes) {
            // Caps the reports at three per reader, as one defect tends to show up in many
            // variants. The remaining variants of that reader are then not read at all.
            if (failures >= 3) return;
            try {
                (void)reader.read(answer(status, reader.opcode, bytes));
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << what() << " (status " << status << "): exception " << e.what();
            } catch (...) {
                ++failures;
                ADD_FAILURE() << what() << " (status " << status << "): exception";
            }
        };
        for_each_variant(reader.valid, [&](const std::function<std::string()>& what, const Bytes& bytes) {
            read(reader.status, what, bytes);
        });
        // The status picks the reader's path: the answer and its truncations (the cuts
        // near either end, and a stride between) under the statuses readers treat apart.
        const std::size_t n = reader.valid.size();
        for (const std::uint32_t status : kStatuses) {
            // The reader's own status has been covered by the variants above. For readers that get
            // bytes alone, another status would only repeat the same calls.
            if (!reader.by_status || status == reader.status) continue;
            // Runs up to and including `n`, unlike the truncations in for_each_variant, because
            // the intact answer has not yet been read under this status.
            for (std::size_t len = 0; len <= n; ++len) {
                // For 731 bytes this keeps lengths 0 to 63, multiples of 16 up to 656, and
                // everything from 667 on.
                if (len >= 64 && len + 64 < n && len % 16 != 0) continue;
                read(
                    status, [len] { return fmt::format("the first {} bytes", len); },
                    Bytes(reader.valid.begin(), reader.valid.begin() + static_cast<std::ptrdiff_t>(len)));
            }
        }
    }
}

}  // namespace malformed_answers_test
}  // namespace velmora::codec
