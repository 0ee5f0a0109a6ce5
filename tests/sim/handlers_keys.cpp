/*
 * Serves the key management commands of the simulated HSM against an ObjectStore. Each handler
 * turns a request, plain or end-to-end, into a KeyCommand, takes the State mutex and calls one
 * State method, which reads its fixed record with KeyInputReader, works on the store and builds
 * the answer. Input that does not parse goes through malformed_request, which counts it; other
 * refusals carry a status through failure. The internal key wraps key material for the import and
 * wrap commands, while the masking key covers whole serialized objects. The installed handlers
 * share State, so it lives as long as the last of them.
 */
#include "sim/handlers_keys.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "sim/e2e_server.hpp"
#include "sim/handler_wire.hpp"
#include "sim/handlers_imported_keys.hpp"
#include "sim/handlers_sym.hpp"

namespace velmora::sim {

namespace {

// The HSM exports an EC key as its uncompressed point and an Ed25519 key as its raw 32
// bytes; any other key as SubjectPublicKeyInfo.
Bytes exported_public_key(EVP_PKEY* key) {
    // An empty result means the key could not be exported; export_public_key tests for that and
    // answers with an invalid handle status.
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_EC: {
            std::size_t len = 0;
            // The first call, with no buffer, asks for the length alone; the second fills a buffer
            // of that size. For a P-256 key the point has 65 bytes: 0x04, then two coordinates of
            // 32.
            if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1) return {};
            Bytes point(len);
            if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1) {
                return {};
            }
            point.resize(len);
            return point;
        }
        case EVP_PKEY_ED25519: {
            std::size_t len = 32;
            Bytes raw(len);
            if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1) return {};
            raw.resize(len);
            return raw;
        }
        default:
            return public_key_der(key);
    }
}

using handler_wire::kMsgLibrary;
using handler_wire::kE2eRecord;
using handler_wire::kFixedPart;
using handler_wire::kDescriptor;
using handler_wire::kOk;
using handler_wire::kInvalidInput;
using handler_wire::kResultSize;
using handler_wire::add16;
using handler_wire::add32;
using handler_wire::add64;
using handler_wire::le16;
using handler_wire::answer;
using handler_wire::failure;
using handler_wire::response_header;
using handler_wire::handle_answer;
using handler_wire::decimal;
using handler_wire::number_of;
using handler_wire::random_bytes;
using handler_wire::own;

// ---------------------------------------------------------------- wire constants
constexpr std::uint32_t kAttributeTypeInvalid = 175;

// parse_template steps over entries of these two types without decoding them, so they never reach
// the store as attributes or search criteria.
constexpr std::uint32_t kTypeAccess = 0x171;
constexpr std::uint32_t kTypeVendor = 0x80000000;
// The handle under which commands name internal_key. It is compared directly and not looked up in
// the store, so key_data and import_encrypted_key refuse other handles.
constexpr std::uint64_t kInternalWrappingKey = 4;
constexpr std::uint32_t kInternalWrapMechanism = 0x1092;
// find_all_keys writes this many slots of 9 bytes (a handle and one zero byte) whatever the number
// of keys: 8820 bytes behind the 24 bytes of header, count and filler.
constexpr std::size_t kFindAllSlots = 980;
// The whole key pair answer: a 16-byte header, two 8-byte handles, then zeros from offset 32 up to
// 984.
constexpr std::size_t kKeyPairAnswer = 984;

// Mechanisms the generation records name.
constexpr std::uint32_t kMechRsaPair = 0x0A;
constexpr std::uint32_t kMechEcPair = 0x1040;
constexpr std::uint32_t kMechMlDsaPairFirst = 0x1060;  // one per ML-DSA key type, 48 to 50
constexpr std::uint32_t kMechMlDsaPairLast = 0x1062;
// ML-DSA parameter sets as ModulusBits carries them: 2, 3 and 5 for ML-DSA-44, -65 and -87.
std::optional<int> mldsa_parameter_set(std::optional<std::uint64_t> number) {
    // An absent number compares unequal to all three values, so a template without ModulusBits
    // ends at nullopt just as an unsupported number does.
    if (number == 2u) return 44;
    if (number == 3u) return 65;
    if (number == 5u) return 87;
    return std::nullopt;
}
constexpr std::uint32_t kMechAes = 0x1080;
constexpr std::uint32_t kMechDes3 = 0x131;
constexpr std::uint32_t kMechGeneric = 0x350;

// Reads big-endian fields in order; any read past the end marks the input malformed.
class KeyInputReader {
public:
    // The reader holds a view and copies nothing, so the bytes must outlive it. In the State
    // methods they belong to the KeyCommand, which the handler keeps until the method returns.
    explicit KeyInputReader(std::span<const std::uint8_t> bytes) : b_(bytes) {}
    std::span<const std::uint8_t> take(std::size_t n) {
        // off_ never exceeds the size, so the subtraction cannot wrap, while off_ + n could for a
        // huge n. The failure is sticky: later reads return empty spans or 0, which lets callers
        // read a whole record and test ok() once at the end.
        if (!ok_ || n > b_.size() - off_) {
            ok_ = false;
            return {};
        }
        auto s = b_.subspan(off_, n);
        off_ += n;
        return s;
    }
    std::uint32_t u32() {
        const auto s = take(4);
        // The bytes are indexed only if the read succeeded, since a failed take returns an empty
        // span. Bytes 00 00 01 9F give 415.
        return ok_ ? (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) | (std::uint32_t{s[2]} << 8) | s[3] : 0;
    }
    std::uint64_t u64() {
        // The high half is read in a statement of its own. Two u32 calls in one expression would
        // have no fixed order, and the halves could be swapped.
        const std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    // Consumes n bytes here and gives them to a reader with its own ok flag. Reading past the end
    // of the sub-reader does not mark this one, while a failed sub marks this one and yields an
    // empty reader. Fields of the record that are not read are skipped, as the parent already
    // stands behind them.
    KeyInputReader sub(std::size_t n) { return KeyInputReader(take(n)); }
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::size_t left() const { return b_.size() - off_; }

private:
    std::span<const std::uint8_t> b_;
    std::size_t off_ = 0;
    bool ok_ = true;
};

// A command as the request layouts give it.
struct KeyCommand {
    std::uint16_t opcode = 0;
    // The room the client offers for the answer, header included. Methods whose answers vary in
    // size compare against it and refuse with kResultSize instead of cutting the value short.
    std::uint32_t out_total = 0;
    Bytes data;  // the inputs' bytes, in order
};

// Brings both transports to one form. An end-to-end request already has its decoded command; a
// plain payload is taken apart here: a fixed part with the input and output counts, the
// descriptors of the inputs, those of the outputs, then the input bytes. Nullopt means that the
// layout does not hold together, and the handlers count that as malformed.
std::optional<KeyCommand> read_key_command(const SimRequest& r) {
    const auto p = r.payload();
    KeyCommand c;
    if (r.header.e2e_msg == kE2eRecord) {
        if (!r.command) return std::nullopt;
        c.opcode = r.command->opcode;
        c.out_total = r.command->out_total;
        c.data = r.command->data;
        return c;
    }
    if (p.size() < kFixedPart) return std::nullopt;
    const std::size_t ins = p[1];
    const std::size_t outs = p[2];
    const std::size_t data_start = kFixedPart + kDescriptor * (ins + outs);
    if (p.size() < data_start) return std::nullopt;
    std::size_t input_bytes = 0;
    // Each descriptor has its buffer length at offset 4. The inputs' descriptors come first, so
    // with two inputs and one output the output's descriptor is at index 2.
    for (std::size_t i = 0; i < ins; ++i) input_bytes += le16(p, kFixedPart + kDescriptor * i + 4);
    std::uint32_t outputs = 0;
    for (std::size_t i = 0; i < outs; ++i) outputs += le16(p, kFixedPart + kDescriptor * (ins + i) + 4);
    // The lengths must account for the payload exactly; missing bytes and trailing ones are both
    // refused. Output lengths add nothing here, as outputs have descriptors but no bytes in the
    // request.
    if (p.size() != data_start + input_bytes) return std::nullopt;
    c.opcode = r.header.opcode;
    c.out_total = outputs;
    c.data.assign(p.begin() + static_cast<std::ptrdiff_t>(data_start), p.end());
    return c;
}

// ---------------------------------------------------------------- templates

std::optional<Attributes> parse_template(std::span<const std::uint8_t> t) {
    // Reads entries of type, length and value until the bytes run out. One truncated entry or a
    // number that is not decimal text rejects the whole template, so no caller works with half of
    // one. If a type occurs twice, the later value replaces the earlier. An empty input gives an
    // empty set.
    Attributes out;
    KeyInputReader in(t);
    while (in.ok() && in.left() > 0) {
        const std::uint32_t type = in.u32();
        const std::uint32_t len = in.u32();
        const auto v = in.take(len);
        if (!in.ok()) return std::nullopt;
        if (type == kTypeAccess || type == kTypeVendor) continue;
        if (is_number_attribute(type)) {
            // Numbers travel as digits: the three characters "256" under a number type are stored
            // as the integer 256. The store and number_of then work on integers, while other types
            // stay bytes.
            const auto n = decimal(v);
            if (!n) return std::nullopt;
            out[type] = *n;
        } else if (type == attr::kLabel) {
            // Trailing zero bytes are dropped, so "abc" sent with or without a terminator gives
            // the same stored label and matches the same search. A label of zeros alone becomes
            // empty.
            auto end = v.end();
            while (end != v.begin() && *(end - 1) == 0) --end;
            out[type] = Bytes(v.begin(), end);
        } else {
            out[type] = Bytes(v.begin(), v.end());
        }
    }
    return out;
}

// One template behind its 12-byte prefix.
std::optional<Attributes> prefixed_template(KeyInputReader& in) {
    // The third word of the prefix is the total length with the prefix itself counted. A total of
    // 40 therefore leaves 28 bytes of entries, 12 leaves an empty template, and less than 12 is
    // refused before the subtraction could wrap.
    KeyInputReader prefix = in.sub(12);
    prefix.u32();
    prefix.u32();
    const std::uint32_t total = prefix.u32();
    if (!in.ok() || total < 12) return std::nullopt;
    const auto t = in.take(total - 12);
    if (!in.ok()) return std::nullopt;
    return parse_template(t);
}

// The public exponent a template names in decimal digits.
std::optional<std::uint64_t> raw_import_exponent(const Attributes& t) {
    const auto it = t.find(attr::kPublicExponent);
    // Checks the alternative first, because std::get on the wrong one would throw. A template
    // without the exponent gives nullopt, and the import then has no exponent to build an RSA key
    // from.
    if (it == t.end() || !std::holds_alternative<Bytes>(it->second)) return std::nullopt;
    return decimal(std::get<Bytes>(it->second));
}

// An attribute value as get attribute answers it: flags and numbers as their digits.
Bytes text_of(const AttrValue& v) {
    if (const auto* n = std::get_if<std::uint64_t>(&v)) {
        const std::string s = std::to_string(*n);
        return Bytes(s.begin(), s.end());
    }
    return std::get<Bytes>(v);
}

// The content of a DER OCTET STRING (the stored EC point).
Bytes octet_content(const Bytes& der) {
    // Drops the tag and length bytes. A 65-byte point starts 04 41 and its content is at offset 2;
    // a 133-byte P-521 point starts 04 81 85, with content at offset 3. Anything that does not
    // start with tag 0x04 is returned as it is.
    if (der.size() < 2 || der[0] != 0x04) return der;
    std::size_t off = 2;
    if (der[1] == 0x81) off = 3;
    if (der[1] == 0x82) off = 4;
    return off <= der.size() ? Bytes(der.begin() + static_cast<std::ptrdiff_t>(off), der.end()) : der;
}

int nid_of_oid(const Bytes& der) {
    const unsigned char* p = der.data();
    // d2i moves the pointer it is given, so it gets a copy of the data pointer. An object that
    // does not parse gives NID_undef, and ASN1_OBJECT_free accepts the null that remains.
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
    const int nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    return nid;
}

// One binary record of the get-all-attributes answer.
void add_record(Bytes& out, std::uint32_t type, std::span<const std::uint8_t> value) {
    add32(out, type);
    add32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// The encoded records and how many there are; the answer has a field for the count in front of the
// bytes.
struct Records {
    Bytes bytes;
    std::uint32_t count = 0;
};

// Encodes attributes in binary, unlike get_attribute, which answers numbers as digits. ModulusBits
// and ValueLen take four big-endian bytes, so 2048 becomes 00 00 08 00; other numbers take one
// byte, their lowest. Byte values are copied as stored.
Records get_all_records(const SimObject& o) {
    Records out;
    auto add = [&out](std::uint32_t type, std::span<const std::uint8_t> value) {
        add_record(out.bytes, type, value);
        ++out.count;
    };
    for (const auto& [type, v] : o.attributes) {
        if (o.key_type == kKeyTypeEc && type == attr::kEcPoint) continue;  // reported as Modulus below
        if (type == attr::kModulusBits || type == attr::kValueLen) {
            Bytes n;
            add32(n, static_cast<std::uint32_t>(std::get<std::uint64_t>(v)));
            add(type, n);
        } else if (const auto* n = std::get_if<std::uint64_t>(&v)) {
            add(type, Bytes{static_cast<std::uint8_t>(*n)});
        } else {
            add(type, std::get<Bytes>(v));
        }
    }
    if (o.key_type == kKeyTypeEc) {
        // The vendor's way: the curve's number as ModulusBits, the raw point as Modulus.
        const auto params = o.attributes.find(attr::kEcParams);
        const auto point = o.attributes.find(attr::kEcPoint);
        if (params != o.attributes.end()) {
            // The stored parameters are a DER object identifier; the client gets OpenSSL's number
            // for it. For P-256 that is 415, sent as 00 00 01 9F.
            Bytes n;
            add32(n, static_cast<std::uint32_t>(nid_of_oid(std::get<Bytes>(params->second))));
            add(attr::kModulusBits, n);
        }
        if (point != o.attributes.end()) add(attr::kModulus, octet_content(std::get<Bytes>(point->second)));
    }
    return out;
}

// The value of a set-attribute request: binary, mostly followed by one zero byte.
std::optional<AttrValue> set_value(std::uint32_t type, std::span<const std::uint8_t> v) {
    // These three are taken as they come, with no terminator expected or removed, and may be
    // empty. They must be handled before the check below, which would refuse a value that does not
    // end in zero.
    if (type == attr::kLabel || type == attr::kWrapTemplate || type == attr::kUnwrapTemplate) {
        return AttrValue(Bytes(v.begin(), v.end()));
    }
    if (v.empty() || v.back() != 0) return std::nullopt;
    const auto body = v.first(v.size() - 1);
    if (is_flag_attribute(type)) {
        // A flag is the character '0' or '1' and the terminator, two bytes in all. Binary 0 or 1
        // is refused.
        if (body.size() != 1 || (body[0] != '0' && body[0] != '1')) return std::nullopt;
        return AttrValue(std::uint64_t{body[0] == '1' ? 1u : 0u});
    }
    if (is_number_attribute(type)) {
        // Numbers are big-endian binary here, not the digits used in templates. The bytes 00 00 01
        // 00 followed by the terminator give 256; widths other than 4 and 8 are refused.
        if (body.size() != 4 && body.size() != 8) return std::nullopt;
        std::uint64_t n = 0;
        for (std::uint8_t b : body) n = (n << 8) | b;
        return AttrValue(n);
    }
    return AttrValue(Bytes(body.begin(), body.end()));
}

// ---------------------------------------------------------------- internal wrapping key

std::optional<Bytes> aes_wrap(const Bytes& key, std::span<const std::uint8_t> in, bool wrap) {
    // AES-256 key wrap in either direction, with the default IV because none is passed. Wrapping
    // adds 8 bytes and needs a multiple of 8, at least 16; unwrapping removes 8 and checks the IV,
    // so a wrong key or altered data ends in nullopt. The output buffer has 16 spare bytes and is
    // cut to the length written.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int len = 0;
    int fin = 0;
    // EVP refuses key wrap ciphers unless this flag is set before the init call.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // The chain stops at the first step that fails, so Final does not run on a context whose
    // Update failed. The context is freed on both outcomes before ok is tested.
    const bool ok = (wrap ? EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, key.data(), nullptr)
                          : EVP_DecryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, key.data(), nullptr)) == 1 &&
                    (wrap ? EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()))
                          : EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()))) == 1 &&
                    (wrap ? EVP_EncryptFinal_ex(ctx, out.data() + len, &fin)
                          : EVP_DecryptFinal_ex(ctx, out.data() + len, &fin)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

// The attributes that hold a key's secret: the value, and an RSA key's private exponent,
// primes, prime exponents and coefficient.
constexpr std::uint32_t kKeyMaterialAttributes[] = {attr::kValue, 0x123, 0x124, 0x125, 0x126, 0x127, 0x128};

// Undoes the padding that wrap_under_internal_key adds. Forty bytes ending in eight bytes of 08
// give back 32. The length check ensures at least 8 bytes, so a count of 1 to 8 cannot reach
// before the start, and every pad byte must equal the count.
std::optional<Bytes> strip_pkcs5(Bytes d) {
    if (d.empty() || d.size() % 8 != 0) return std::nullopt;
    const std::uint8_t n = d.back();
    if (n == 0 || n > 8) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        if (d[d.size() - 1 - i] != n) return std::nullopt;
    }
    d.resize(d.size() - n);
    return d;
}

// ---------------------------------------------------------------- masked objects

Bytes serialize(const SimObject& o, EVP_PKEY* key, const Bytes& secret) {
    // Writes class, key type, attributes and key material in the order in which deserialize reads
    // them; the two must change together. The handle, owner and shared users are not written, and
    // insert_masked takes the handle from its request.
    Bytes body;
    add32(body, o.object_class);
    add32(body, o.key_type);
    add32(body, static_cast<std::uint32_t>(o.attributes.size()));
    for (const auto& [type, v] : o.attributes) {
        add32(body, type);
        // One byte tells the alternatives of the value apart: 0 for a number, written as 8
        // big-endian bytes, 1 for bytes. Without it a number and an 8-byte value would look alike.
        body.push_back(std::holds_alternative<std::uint64_t>(v) ? 0 : 1);
        const Bytes value = std::holds_alternative<std::uint64_t>(v) ? [&] {
            Bytes n;
            add64(n, std::get<std::uint64_t>(v));
            return n;
        }()
                                                                     : std::get<Bytes>(v);
        add32(body, static_cast<std::uint32_t>(value.size()));
        body.insert(body.end(), value.begin(), value.end());
    }
    // The secret bytes are the material unless there is an OpenSSL key, whose encoding then
    // replaces them: the private form for a private key object, the public form for others.
    Bytes material = secret;
    if (key != nullptr) {
        const bool priv = o.object_class == kClassPrivateKey;
        const int len = priv ? i2d_PrivateKey(key, nullptr) : i2d_PUBKEY(key, nullptr);
        material.resize(static_cast<std::size_t>(std::max(len, 0)));
        // i2d writes through p and moves it on, so it must be a separate pointer and not the start
        // of the buffer. The call above measured the length first; max keeps a negative error
        // result from becoming a huge size.
        unsigned char* p = material.data();
        if (priv) {
            i2d_PrivateKey(key, &p);
        } else {
            i2d_PUBKEY(key, &p);
        }
    }
    add32(body, static_cast<std::uint32_t>(material.size()));
    body.insert(body.end(), material.begin(), material.end());
    Bytes out;
    add32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    // A body of 50 bytes makes 54 with its length word and is padded to 64, which wraps to 72. The
    // length word lets deserialize ignore the zeros.
    out.resize((out.size() + 15) / 16 * 16, 0);  // wrapped, this gives 8 plus a multiple of 16
    return out;
}

// A deserialized object before it goes into the store. Either key or secret is filled, depending
// on class and key type; both stay empty if the blob held no material.
struct Restored {
    SimObject object;
    std::shared_ptr<EVP_PKEY> key;
    Bytes secret;
};

std::optional<Restored> deserialize(std::span<const std::uint8_t> plain) {
    KeyInputReader outer(plain);
    const std::uint32_t size = outer.u32();
    // Limits reading to the body, so the zero padding behind it is never taken for an attribute.
    KeyInputReader in = outer.sub(size);
    Restored r;
    r.object.object_class = in.u32();
    r.object.key_type = in.u32();
    const std::uint32_t n = in.u32();
    // The count comes from the blob, so the loop also stops as soon as a read fails; a large count
    // cannot run past the data.
    for (std::uint32_t i = 0; i < n && in.ok(); ++i) {
        const std::uint32_t type = in.u32();
        const auto kind = in.take(1);
        // The length is read as the argument, before take moves on to the value.
        const auto value = in.take(in.u32());
        if (!in.ok()) return std::nullopt;
        if (kind[0] == 0) {
            std::uint64_t v = 0;
            for (std::uint8_t b : value) v = (v << 8) | b;
            r.object.attributes[type] = v;
        } else {
            r.object.attributes[type] = Bytes(value.begin(), value.end());
        }
    }
    const auto material = in.take(in.u32());
    if (!in.ok()) return std::nullopt;
    // ML-DSA halves carry the helper's key bytes, held like a secret key's value.
    if (r.object.object_class == kClassSecretKey || r.object.key_type == kKeyTypeMlDsa) {
        r.secret.assign(material.begin(), material.end());
    } else if (!material.empty()) {
        const unsigned char* p = material.data();
        // The same choice as in serialize: private encoding for a private key object, public for
        // another. Material that OpenSSL cannot parse rejects the whole object.
        r.key = own(r.object.object_class == kClassPrivateKey
                        ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(material.size()))
                        : d2i_PUBKEY(nullptr, &p, static_cast<long>(material.size())));
        if (!r.key) return std::nullopt;
    }
    return r;
}

}  // namespace

struct KeyHandlers::State {
    State(ObjectStore& s, KeyHandlersConfig c)
        : store(s),
          config(std::move(c)),
          internal_key(config.internal_key.empty() ? random_bytes(32) : config.internal_key),
          masking_key(config.masking_key.empty() ? internal_key : config.masking_key) {
        // Checked on the resulting key, so it also covers an internal key that serves as masking
        // key because none was configured. Throwing here makes the KeyHandlers constructor fail
        // before a handler exists.
        if (masking_key.size() != 32) throw std::invalid_argument("a masking key has 32 bytes");
        store.set_session_objects(config.session_objects);
    }

    // A reference, not owned. Installed handlers keep State alive but not the store, so the store
    // must outlive the simulator's use of them.
    ObjectStore& store;
    KeyHandlersConfig config;
    // Must stay declared before masking_key and after config. Members are initialized in
    // declaration order, and masking_key falls back to this key, which itself is read from config.
    Bytes internal_key;
    Bytes masking_key;
    // Held by the handlers for the whole of a State method, so the methods and malformed_request
    // change the counters and the queue without locking. Locking it again inside one of them would
    // deadlock.
    std::mutex mutex;
    std::size_t malformed = 0;
    std::size_t generations = 0;
    std::deque<std::uint32_t> share_answers;

    // The request is a 28-byte record with the mechanism at offset 20, then the public and the
    // private template. The values needed as arguments are read from the public template before it
    // is moved into the store.
    SimReply generate_key_pair(const KeyCommand& c) {
        KeyInputReader in(c.data);
        KeyInputReader record = in.sub(28);
        record.take(20);
        const std::uint32_t mechanism = record.u32();
        auto pub = prefixed_template(in);
        auto priv = prefixed_template(in);
        if (!in.ok() || !pub || !priv) return malformed_request();
        // Starts as a refusal, so a mechanism that matches no branch is answered as an
        // inconsistent template.
        std::expected<KeyPairHandles, std::uint32_t> pair = std::unexpected(kStatusTemplateInconsistent);
        if (mechanism == kMechEcPair) {
            const auto curve = number_of(*pub, attr::kModulusBits);
            if (!curve) return failure(kStatusTemplateInconsistent);
            pair = store.generate_ec_pair(static_cast<int>(*curve), std::move(*pub), std::move(*priv));
        } else if (mechanism == kMechRsaPair) {
            const auto bits = number_of(*pub, attr::kModulusBits);
            std::optional<std::uint64_t> exponent;
            if (const auto e = pub->find(attr::kPublicExponent); e != pub->end()) {
                exponent = decimal(std::get<Bytes>(e->second));  // number text in key templates
            }
            if (!bits) return failure(kStatusTemplateInconsistent);
            // The exponent goes to the store as an argument, 65537 if the template names none. Its
            // digits are removed so that the text form is not passed on as an attribute of the
            // key.
            pub->erase(attr::kPublicExponent);
            pair = store.generate_rsa_pair(static_cast<unsigned>(*bits), exponent.value_or(65537), std::move(*pub),
                                           std::move(*priv));
        } else if (mechanism >= kMechMlDsaPairFirst && mechanism <= kMechMlDsaPairLast) {
            // The parameter set travels as ModulusBits.
            const auto set = mldsa_parameter_set(number_of(*pub, attr::kModulusBits));
            if (!set) return failure(kStatusTemplateInconsistent);
            pair = store.generate_mldsa_pair(*set, std::move(*pub), std::move(*priv));
        }
        if (!pair) return failure(pair.error());
        Bytes out = response_header(kOk);
        add64(out, pair->public_handle);   // offset 16: the public key
        add64(out, pair->private_handle);  // offset 24: the private key
        out.resize(kKeyPairAnswer, 0);
        return answer(std::move(out));
    }

    SimReply generate_symmetric_key(const KeyCommand& c) {
        KeyInputReader in(c.data);
        KeyInputReader record = in.sub(24);
        record.take(20);
        const std::uint32_t mechanism = record.u32();
        auto t = prefixed_template(in);
        if (!in.ok() || !t) return malformed_request();
        // 0xFFFFFFFF marks a mechanism that is none of the three; it is refused below, together
        // with a template that has no ValueLen.
        const std::uint32_t key_type = mechanism == kMechAes     ? kKeyTypeAes
                                       : mechanism == kMechDes3  ? kKeyTypeDes3
                                       : mechanism == kMechGeneric ? kKeyTypeGenericSecret
                                                                 : 0xFFFFFFFF;
        const auto size = number_of(*t, attr::kValueLen);
        if (key_type == 0xFFFFFFFF || !size) return failure(kStatusTemplateInconsistent);
        auto h = store.generate_secret(key_type, static_cast<std::size_t>(*size), std::move(*t));
        if (!h) return failure(h.error());
        return answer(handle_answer(*h));
    }

    SimReply find_objects(const KeyCommand& c) {
        KeyInputReader in(c.data);
        KeyInputReader record = in.sub(20);
        const std::uint32_t start = record.u32();
        auto criteria = prefixed_template(in);
        // 24 bytes go to the header, the count and the filler, so less room than that is
        // malformed. The check also keeps the subtraction below from wrapping.
        if (!in.ok() || !criteria || c.out_total < 24) return malformed_request();
        const auto found = store.find(*criteria);
        const std::size_t max = (c.out_total - 24) / 8;
        // A start beyond the end is pulled back to it, giving an empty page instead of an
        // out-of-range index.
        const std::size_t from = std::min<std::size_t>(start, found.size());
        const std::size_t n = std::min(found.size() - from, max);
        Bytes out = response_header(kOk);
        // Reports all matches from start on, not just those that fit. With 30 matches, start 10
        // and an out_total of 104, the count is 20 and 10 handles follow, so a client can tell
        // that more remain.
        add32(out, static_cast<std::uint32_t>(found.size() - from));
        add32(out, 0);
        for (std::size_t i = 0; i < n; ++i) add64(out, found[from + i]);
        return answer(std::move(out));
    }

    SimReply find_all_keys(const KeyCommand& c) {
        KeyInputReader in(c.data);
        const std::uint32_t start = in.u32();
        if (!in.ok()) return malformed_request();
        const auto all = store.handles();
        const std::size_t from = std::min<std::size_t>(start, all.size());
        // The page is the smallest of what remains, the slots and the configured page size. Unlike
        // find_objects, the count below is the number of handles really sent.
        const std::size_t n = std::min({all.size() - from, kFindAllSlots, config.find_all_keys_page});
        Bytes out = response_header(kOk);
        add32(out, static_cast<std::uint32_t>(n));
        add32(out, 0);
        for (std::size_t i = 0; i < kFindAllSlots; ++i) {
            add64(out, i < n ? all[from + i] : 0);
            out.push_back(0);
        }
        return answer(std::move(out));
    }

    SimReply get_attribute(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(24);
        const std::uint64_t handle = in.u64();
        const std::uint32_t type = in.u32();
        if (!in.ok()) return malformed_request();
        const auto o = store.object(handle);
        if (!o) return failure(kStatusInvalidObjectHandle);
        const auto it = o->attributes.find(type);
        Bytes value;
        const auto params = o->attributes.find(attr::kEcParams);
        // Tested before the plain lookup, so for an EC key with parameters the curve number wins
        // over any ModulusBits stored with it. It is answered as digits, such as "415" for P-256.
        if (type == attr::kModulusBits && o->key_type == kKeyTypeEc && params != o->attributes.end()) {
            // The vendor's way: an EC key's curve is its OpenSSL number under ModulusBits.
            value = text_of(AttrValue(static_cast<std::uint64_t>(nid_of_oid(std::get<Bytes>(params->second)))));
        } else if (it != o->attributes.end()) {
            value = text_of(it->second);
        } else {
            return failure(kAttributeTypeInvalid);
        }
        // 20 bytes are the 16-byte header and the length word. The first comparison guards the
        // subtraction in the second, which would wrap for a smaller out_total.
        if (c.out_total < 20 || value.size() > c.out_total - 20) return failure(kResultSize);
        Bytes out = response_header(kOk);
        add32(out, static_cast<std::uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
        return answer(std::move(out));
    }

    SimReply set_attribute(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(24);
        const std::uint64_t handle = in.u64();
        const std::uint32_t type = in.u32();
        const std::uint32_t len = in.u32();
        const auto raw = in.take(len);
        if (!in.ok()) return malformed_request();
        const auto value = set_value(type, raw);
        if (!value) return failure(kStatusAttributeValueInvalid);
        const std::uint32_t status = store.set_attribute(handle, type, *value);
        if (status != kOk) return failure(status);
        return answer(response_header(kOk));
    }

    // Serves two opcodes. 0x21 asks for the size and gets kResultSize with the byte count of the
    // records; 0x22 gets the same answer if its buffer is too small, and otherwise the records
    // from offset 32, behind their count at offset 24.
    SimReply get_all_attributes(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(24);
        const std::uint64_t handle = in.u64();
        if (!in.ok()) return malformed_request();
        const auto o = store.object(handle);
        if (!o) return failure(kStatusInvalidObjectHandle);
        const Records records = get_all_records(*o);
        const std::size_t answer_size = 32 + records.bytes.size();
        if (c.opcode == 0x21 || c.out_total < answer_size) {
            Bytes out = response_header(kResultSize);
            add32(out, static_cast<std::uint32_t>(records.bytes.size()));
            SimReply r = answer(std::move(out));
            // The reply status is set as well as the one in the answer's header, while the size
            // stays readable in the body.
            r.status = kResultSize;
            return r;
        }
        Bytes out = response_header(kOk);
        out.resize(24, 0);
        add32(out, records.count);
        add32(out, 0);
        out.insert(out.end(), records.bytes.begin(), records.bytes.end());
        return answer(std::move(out));
    }

    SimReply destroy(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(24);
        const std::uint64_t handle = in.u64();
        if (!in.ok()) return malformed_request();
        if (!store.destroy(handle)) return failure(kStatusInvalidObjectHandle);
        return answer(response_header(kOk));
    }

    SimReply key_info(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(24);
        const std::uint64_t handle = in.u64();
        if (!in.ok()) return malformed_request();
        const auto o = store.object(handle);
        if (!o) return failure(kStatusInvalidObjectHandle);
        const std::size_t shared = std::min<std::size_t>(o->shared_users.size(), 7);
        // Without a key_holders callback the list has one entry: the configured node id, or the
        // object's class when that is 0. The callback replaces it, and at most 8 entries are kept
        // because the layout has room for 8.
        std::vector<std::uint32_t> holders{config.node_id != 0 ? config.node_id : o->object_class};
        if (config.key_holders) holders = config.key_holders(handle);
        holders.resize(std::min<std::size_t>(holders.size(), 8));
        // The key's quorum values: manage-key in the low nibble, use-key in the last byte.
        const auto manage = std::min<std::uint64_t>(number_of(o->attributes, 0xF000000D).value_or(0), 15);
        const auto use = std::min<std::uint64_t>(number_of(o->attributes, 0xF000000F).value_or(0), 255);
        Bytes out = response_header(kOk);
        out.push_back(static_cast<std::uint8_t>(holders.size()));
        // The high nibble counts the owner and up to seven shared users, the low one is capped at
        // 15 above. Two shared users and a manage value of 1 give 0x31.
        out.push_back(static_cast<std::uint8_t>(((1 + shared) << 4) | manage));
        out.insert(out.end(), {0, 0});
        for (const std::uint32_t node : holders) add32(out, node);
        // The holder area ends at 52 however many there are: 16 for the header, 4 for the bytes
        // above, 8 times 4 for the nodes. Owner and users then stand at fixed offsets, and the use
        // value lands on 68.
        out.resize(52, 0);
        add16(out, o->owner);
        for (std::size_t i = 0; i < 7; ++i) add16(out, i < shared ? o->shared_users[i] : 0);
        out.push_back(static_cast<std::uint8_t>(use));
        out.resize(72, 0);
        return answer(std::move(out));
    }

    SimReply share_key(const KeyCommand& c) {
        KeyInputReader in(c.data);
        KeyInputReader record = in.sub(32);
        record.take(16);
        const std::uint32_t share = record.u32();
        record.take(4);
        const std::uint64_t handle = record.u64();
        std::vector<std::uint16_t> users;
        // Lists follow until the input ends: an 8-byte tag padded with zeros, a one-byte count,
        // then the entries. User ids are 2 big-endian bytes; entries of "sessns:" take 4 bytes and
        // of other tags 32, and are stepped over.
        while (in.ok() && in.left() > 0) {
            const auto tag = in.take(8);
            const auto count = in.take(1);
            if (!in.ok()) break;
            const std::string name(tag.begin(), std::find(tag.begin(), tag.end(), std::uint8_t{0}));
            const std::size_t n = count[0];
            if (name == "users:") {
                for (std::size_t i = 0; i < n; ++i) {
                    const auto id = in.take(2);
                    if (in.ok()) users.push_back(static_cast<std::uint16_t>((id[0] << 8) | id[1]));
                }
            } else {
                in.take(n * (name == "sessns:" ? 4 : 32));
            }
        }
        if (!in.ok() || !record.ok()) return malformed_request();
        // A queued status is used up by a well-formed request and answers it before the store is
        // touched, so no sharing changes. Malformed requests leave the queue as it is.
        if (!share_answers.empty()) {
            const std::uint32_t answer_status = share_answers.front();
            share_answers.pop_front();
            return failure(answer_status);
        }
        // A share value of 1 grants the users access; any other value asks the store for the
        // opposite.
        const std::uint32_t status = store.share(handle, users, share == 1);
        if (status != kOk) return failure(status);
        return answer(response_header(kOk));
    }

    SimReply export_public_key(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(24);
        const std::uint64_t handle = in.u64();
        if (!in.ok()) return malformed_request();
        const auto key = store.evp_pkey(handle);
        if (!key) return failure(kStatusInvalidObjectHandle);
        const Bytes exported = exported_public_key(key.get());
        if (exported.empty()) return failure(kStatusInvalidObjectHandle);
        // The header's length excludes the zero byte at the end, but the buffer must have room for
        // it. A 65-byte point needs 82.
        if (c.out_total < 16 + exported.size() + 1) return failure(kResultSize);
        Bytes out = response_header(kOk, static_cast<std::uint32_t>(exported.size()));
        out.insert(out.end(), exported.begin(), exported.end());
        out.push_back(0);
        return answer(std::move(out));
    }

    SimReply single_key_hash(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(24);
        const std::uint64_t handle = in.u64();
        if (!in.ok()) return malformed_request();
        Bytes material;
        // A key that OpenSSL holds is hashed in its public form, so no private value enters the
        // digest; a key without one is hashed over its secret bytes.
        if (const auto key = store.evp_pkey(handle)) {
            material = public_key_der(key.get());
        } else if (const auto secret = store.secret_bytes(handle)) {
            material = *secret;
        } else {
            return failure(kStatusInvalidObjectHandle);
        }
        Bytes out = response_header(kOk);
        out.resize(16 + SHA256_DIGEST_LENGTH);
        SHA256(material.data(), material.size(), out.data() + 16);
        return answer(std::move(out));
    }

    SimReply key_data(const KeyCommand& c) {
        KeyInputReader in(c.data);
        KeyInputReader record = in.sub(48);
        record.take(24);
        const std::uint64_t key = record.u64();
        const std::uint32_t direction = record.u32();
        const std::uint32_t len = record.u32();
        const auto data = in.take(len);
        if (!in.ok() || !record.ok()) return malformed_request();
        if (key != kInternalWrappingKey) return failure(kStatusInvalidObjectHandle);
        // Direction 1 wraps and any other value unwraps. The data is used as it comes, without the
        // PKCS#5 padding of the wrap and import commands, so its length must suit the key wrap
        // itself.
        const auto result = aes_wrap(internal_key, data, direction == 1);
        if (!result) return failure(kInvalidInput);
        Bytes out = response_header(kOk, static_cast<std::uint32_t>(result->size()));
        out.insert(out.end(), result->begin(), result->end());
        return answer(std::move(out));
    }

    // The input is a 40-byte record, the wrapped bytes behind their length, then the template. The
    // checks run from the request to the data: handle, template, unwrapping, padding. The class
    // then decides how the clear bytes become a key.
    SimReply import_encrypted_key(const KeyCommand& c) {
        KeyInputReader in(c.data);
        KeyInputReader record = in.sub(40);
        record.take(8);
        const std::uint32_t half_form = record.u32();  // the key format selector, halved
        record.take(12);
        const std::uint64_t unwrapping_key = record.u64();
        const auto wrapped = in.take(in.u32());
        auto t = prefixed_template(in);
        if (!in.ok() || !record.ok() || !t) return malformed_request();
        if (unwrapping_key != kInternalWrappingKey) return failure(kStatusInvalidObjectHandle);
        // The material comes in the encrypted data; a template naming it as well is one a
        // strict HSM refuses rather than choose between the two.
        if (std::ranges::any_of(kKeyMaterialAttributes, [&](std::uint32_t type) { return t->contains(type); }))
            return failure(kStatusTemplateInconsistent);
        // A failed unwrap and bad padding get the same status, and neither reaches the store.
        auto plain = aes_wrap(internal_key, wrapped, false);
        if (!plain) return failure(kInvalidInput);
        auto value = strip_pkcs5(std::move(*plain));
        if (!value) return failure(kInvalidInput);
        // A template without class or key type describes a generic secret. Both are read before
        // the template is moved into the store.
        const auto cls = number_of(*t, attr::kClass).value_or(kClassSecretKey);
        const auto key_type = number_of(*t, attr::kKeyType).value_or(kKeyTypeGenericSecret);
        std::expected<std::uint64_t, std::uint32_t> h = std::unexpected(kStatusTemplateInconsistent);
        // A class that is neither secret nor private key matches no branch and keeps the
        // inconsistent template status.
        if (cls == kClassSecretKey) {
            h = store.import_secret(static_cast<std::uint32_t>(key_type), std::move(*value), std::move(*t));
        } else if (cls == kClassPrivateKey && half_form == 1) {
            // An RSA key without CRT components: the modulus, then d padded to its length.
            const std::size_t half = value->size() / 2;
            const auto e = raw_import_exponent(*t);
            auto key = key_type == kKeyTypeRsa && e && value->size() % 2 == 0
                           ? rsa_key_from_parts(std::span(*value).first(half), *e, std::span(*value).subspan(half))
                           : nullptr;
            h = store.import_key(std::move(key), kClassPrivateKey, std::move(*t));
        } else if (cls == kClassPrivateKey) {
            const unsigned char* p = value->data();
            auto key = own(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(value->size())));
            h = store.import_key(std::move(key), kClassPrivateKey, std::move(*t));
        }
        if (!h) return failure(h.error());
        return answer(handle_answer(*h));
    }

    // Here the template stands before the key bytes, the reverse of import_encrypted_key. The
    // bytes are first tried as SubjectPublicKeyInfo, and the template's key type is consulted if
    // that fails.
    SimReply import_public_key(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(20);
        auto t = prefixed_template(in);
        const auto der = in.take(in.u32());
        if (!in.ok() || !t) return malformed_request();
        const unsigned char* p = der.data();
        auto key = own(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
        // A failed parse leaves entries in OpenSSL's error queue for this thread. Clearing them
        // keeps a later call from being blamed for an attempt that was expected to fail.
        ERR_clear_error();
        // Not SubjectPublicKeyInfo: an RSA modulus, or a point on the template's curve.
        if (!key && number_of(*t, attr::kKeyType) == kKeyTypeRsa) {
            // The empty span stands for the private exponent, which a public key does not have.
            if (const auto e = raw_import_exponent(*t)) key = rsa_key_from_parts(der, *e, {});
        } else if (!key && number_of(*t, attr::kKeyType) == kKeyTypeEc) {
            if (const auto nid = number_of(*t, attr::kModulusBits)) key = ec_public_key_from_point(static_cast<int>(*nid), der);
        }
        auto h = store.import_key(std::move(key), kClassPublicKey, std::move(*t));
        if (!h) return failure(h.error());
        return answer(handle_answer(*h));
    }

    // Packs object and key material into a blob that insert_masked can open under the same masking
    // key. Two simulators that are to exchange objects need equal masking keys.
    SimReply extract_masked(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(24);
        const std::uint64_t handle = in.u64();
        if (!in.ok()) return malformed_request();
        const auto o = store.object(handle);
        if (!o) return failure(kStatusInvalidObjectHandle);
        const auto key = store.evp_pkey(handle);
        const auto secret = store.stored_bytes(handle);
        const auto blob = aes_wrap(masking_key, serialize(*o, key.get(), secret), true);
        if (!blob) return failure(kStatusFunctionFailed);
        Bytes out = response_header(kOk);
        add32(out, static_cast<std::uint32_t>(blob->size()));
        out.insert(out.end(), blob->begin(), blob->end());
        return answer(std::move(out));
    }

    SimReply insert_masked(const KeyCommand& c) {
        KeyInputReader in(c.data);
        in.take(24);
        const std::uint64_t handle = in.u64();
        const auto blob = in.take(in.u32());
        if (!in.ok()) return malformed_request();
        // A blob made under another masking key fails the integrity check of the key wrap and is
        // refused here, before anything is parsed.
        const auto plain = aes_wrap(masking_key, blob, false);
        if (!plain) return failure(kInvalidInput);
        auto restored = deserialize(*plain);
        if (!restored) return failure(kInvalidInput);
        // The handle is the one the request names, since the blob carries none. It is set before
        // the object is moved into the store.
        restored->object.handle = handle;
        const auto h = store.insert(std::move(restored->object), std::move(restored->key), std::move(restored->secret));
        if (!h) return failure(h.error());
        // Runs after a successful insert, with the State mutex still held, so the callback must
        // not call the locking methods of KeyHandlers.
        if (config.on_masked_insert) config.on_masked_insert(handle);
        return answer(handle_answer(*h));
    }

    // The wrap command on the internal wrapping key (PKCS#5-padded AES key wrap, RFC 3394
    // IV): the target's value, or the PKCS#8 form of a private key; an unextractable key is
    // refused.
    SimReply wrap_under_internal_key(const KeyCommand& c) {
        KeyInputReader in(c.data);
        KeyInputReader record = in.sub(40);
        record.take(20);
        const std::uint32_t mechanism = record.u32();
        record.take(8);
        const std::uint64_t target = record.u64();
        const auto iv = in.take(8);
        // Nothing may follow the IV, and the record is checked as well as the input because it
        // keeps its own ok flag.
        if (!in.ok() || !record.ok() || in.left() != 0) return malformed_request();
        if (mechanism != kInternalWrapMechanism || !std::ranges::all_of(iv, [](std::uint8_t b) { return b == 0xA6; }))
            return failure(kInvalidInput);
        const auto o = store.object(target);
        if (!o) return failure(kStatusInvalidObjectHandle);
        // A key without the attribute counts as extractable; a stored 0 refuses it.
        if (number_of(o->attributes, attr::kExtractable).value_or(1) == 0) return failure(kSymStatusUnextractable);
        Bytes material;
        if (const auto secret = store.secret_bytes(target)) {
            material = *secret;
        } else if (const auto key = store.evp_pkey(target); key && o->object_class == kClassPrivateKey) {
            PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
            const int len = info == nullptr ? 0 : i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
            material.resize(static_cast<std::size_t>(std::max(len, 0)));
            unsigned char* p = material.data();
            if (len > 0) i2d_PKCS8_PRIV_KEY_INFO(info, &p);
            PKCS8_PRIV_KEY_INFO_free(info);
        }
        // Still empty for a public key and for a private key that did not encode. Both get the
        // status of an unextractable key.
        if (material.empty()) return failure(kSymStatusUnextractable);
        // Between 1 and 8 bytes are added, so a length that already fits gets a full block: 32
        // bytes become 40, and 48 once wrapped. Adding none would leave strip_pkcs5 unable to tell
        // padding from data.
        const std::size_t pad = 8 - material.size() % 8;
        material.insert(material.end(), pad, static_cast<std::uint8_t>(pad));
        const auto wrapped = aes_wrap(internal_key, material, true);
        if (!wrapped) return failure(kInvalidInput);
        if (c.out_total < 20 + wrapped->size()) return failure(kResultSize);
        Bytes out = response_header(kOk);
        add32(out, static_cast<std::uint32_t>(wrapped->size()));
        out.insert(out.end(), wrapped->begin(), wrapped->end());
        return answer(std::move(out));
    }

    // The caller must hold the mutex, because the counter is a plain integer. Refusals for other
    // reasons go straight to failure and are not counted.
    SimReply malformed_request() {
        ++malformed;
        return failure(kInvalidInput);
    }
};

KeyHandlers::KeyHandlers(ObjectStore& store, KeyHandlersConfig config)
    : state_(std::make_shared<State>(store, std::move(config))) {}
KeyHandlers::~KeyHandlers() = default;

void KeyHandlers::install(HsmSimulator& hsm) {
    using Method = SimReply (State::*)(const KeyCommand&);
    // Makes a handler for one method. The captured shared_ptr keeps State alive in the simulator,
    // even after the KeyHandlers object is destroyed.
    const auto handler = [state = state_](Method m) -> Handler {
        return [state, m](const SimRequest& r) -> std::optional<SimReply> {
            auto c = read_key_command(r);
            std::lock_guard lock(state->mutex);
            // Counted before the parse result is tested, so a malformed generation request raises
            // both counters.
            if (m == &State::generate_key_pair || m == &State::generate_symmetric_key) ++state->generations;
            if (!c) return state->malformed_request();
            return ((*state).*m)(*c);
        };
    };
    const auto on = [&hsm, &handler](std::uint16_t opcode, Method m) { hsm.on(kMsgLibrary, opcode, handler(m)); };
    on(0x19, &State::generate_key_pair);
    on(0x17, &State::generate_symmetric_key);
    on(0xCD, &State::find_objects);
    on(0xCE, &State::find_all_keys);
    on(0x13, &State::get_attribute);
    on(0x14, &State::get_attribute);
    on(0x15, &State::set_attribute);
    // Both opcodes reach the same method, which tells them apart by the opcode in the command.
    on(0x21, &State::get_all_attributes);
    on(0x22, &State::get_all_attributes);
    on(0x11, &State::destroy);
    on(0x2D, &State::destroy);
    on(0x10, &State::key_info);
    on(0x12, &State::share_key);
    on(0x1F, &State::export_public_key);
    on(0x34, &State::single_key_hash);
    on(0xE3, &State::key_data);
    // The unwrap command on the internal wrapping key; unwraps on other keys are the
    // symmetric handlers'.
    install_unwrap_side(hsm, UnwrapSide::InternalWrappingKey, handler(&State::import_encrypted_key));
    on(0x0F, &State::import_public_key);
    // Masked user objects (0x81, 0x82) are the management handlers'.
    on(0xF0, &State::extract_masked);
    on(0xF1, &State::insert_masked);
}

// Returned for the caller to register; install does not do so. It shares State with the installed
// handlers, so what it wraps can be unwrapped by import_encrypted_key, and its malformed requests
// count with theirs.
Handler KeyHandlers::internal_key_wrap() const {
    return [state = state_](const SimRequest& r) -> std::optional<SimReply> {
        auto c = read_key_command(r);
        std::lock_guard lock(state->mutex);
        if (!c) return state->malformed_request();
        return state->wrap_under_internal_key(*c);
    };
}

void KeyHandlers::answer_next_shares(std::vector<std::uint32_t> statuses) {
    std::lock_guard lock(state_->mutex);
    state_->share_answers.insert(state_->share_answers.end(), statuses.begin(), statuses.end());
}

std::size_t KeyHandlers::generation_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->generations;
}

std::size_t KeyHandlers::malformed_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->malformed;
}

}  // namespace velmora::sim
