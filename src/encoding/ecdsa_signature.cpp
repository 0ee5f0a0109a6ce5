/*
 * Converts ECDSA signatures between DER and two fixed-width halves, r and s. Incoming bytes are
 * split by halves_from_der or halves_from_raw, chosen by the requested form or, when neither form
 * is demanded, by what read_der finds; both routes then meet in check_range, which compares the
 * halves with the curve order. The opposite direction, ecdsa_signature_raw_to_der, takes no curve
 * and makes no range check. OpenSSL's error queue is the state shared between steps, so it is
 * cleared where a failed parse is an expected outcome.
 */
#include "encoding/ecdsa_signature.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/error_payload.hpp"
#include "encoding/openssl_handles.hpp"
#include "platform/log.hpp"

namespace velmora::encoding {

namespace {

constexpr std::string_view kSignatureLogTarget = "velmora_encoding::ecdsa_signature";

DecodedSignatureError length_reason(std::string reason) {
    return DecodedSignatureError(DecodedSignatureErrorKind::InvalidLength, core::payload(std::move(reason)));
}

// Nests the specific check error inside the decoder's error type, so callers see SignatureCheck
// outside and the exact kind within.
DecodedSignatureError check_failure(EcdsaSignatureCheckErrorKind kind, core::Fields fields = {}) {
    return DecodedSignatureError(DecodedSignatureErrorKind::SignatureCheck,
                                 core::payload(EcdsaSignatureCheckError(kind, std::move(fields))));
}

// NotCanonical means that the bytes parsed but had a trailing remainder or did not encode back to
// themselves. It is kept apart from NotDer because the undecided form treats the two differently.
enum class DerRead : std::uint8_t { Canonical, NotCanonical, NotDer };

// The signature read as DER: canonical only when it fills the input and encodes back
// to the very same bytes (minimal integers, definite short lengths).
std::pair<DerRead, EcdsaSigPtr> read_der(std::span<const std::uint8_t> signature) {
    const unsigned char* p = signature.data();
    // The clamp keeps the cast in range. Input longer than INT_MAX cannot be consumed to its end,
    // so it cannot come out as canonical.
    const long len = static_cast<long>(std::min<std::size_t>(signature.size(), INT_MAX));
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, len));
    if (!sig) {
        // The raw path starts with an empty queue.
        ERR_clear_error();
        return {DerRead::NotDer, nullptr};
    }
    if (p != signature.data() + signature.size()) return {DerRead::NotCanonical, nullptr};
    // With a null pointer i2d allocates the buffer itself, so it must be freed, and not before the
    // comparison. On failure the length test stops std::equal from reading it.
    unsigned char* out = nullptr;
    const int out_len = i2d_ECDSA_SIG(sig.get(), &out);
    const bool same = out_len > 0 && static_cast<std::size_t>(out_len) == signature.size() &&
                      std::equal(signature.begin(), signature.end(), out);
    OPENSSL_free(out);
    ERR_clear_error();
    if (!same) return {DerRead::NotCanonical, nullptr};
    return {DerRead::Canonical, std::move(sig)};
}

// Left-pads one number to n bytes: on P-256 an r of 31 bytes gains one leading 00. Zero becomes n
// zero bytes and is left for check_range to refuse.
std::expected<Bytes, DecodedSignatureError> padded_half(const BIGNUM* half, std::size_t n, std::string_view name) {
    // A negative half is out of range; its magnitude must not pass for it.
    if (BN_is_negative(half) == 1) {
        return std::unexpected(check_failure(name == "r" ? EcdsaSignatureCheckErrorKind::RIsNotPositive
                                                         : EcdsaSignatureCheckErrorKind::SIsNotPositive));
    }
    const auto len = static_cast<std::size_t>(BN_num_bytes(half));
    if (len > n) {
        platform::log(platform::LogLevel::err, kSignatureLogTarget,
                      "Failed to convert `{}` from big number to padded vector", name);
        return std::unexpected(
            length_reason(fmt::format("The length of `r` or `s` {} is larger than the prime length {}", len, n)));
    }
    // The length test above guarantees that the number fits, so BN_bn2binpad has room for it.
    Bytes out(n);
    BN_bn2binpad(half, out.data(), static_cast<int>(n));
    return out;
}

std::expected<SignatureHalves, DecodedSignatureError> halves_from_der(const ECDSA_SIG* sig, std::size_t n) {
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed from sig, which must stay alive until both halves are copied.
    ECDSA_SIG_get0(sig, &r, &s);
    auto pr = padded_half(r, n, "r");
    if (!pr) return std::unexpected(std::move(pr.error()));
    auto ps = padded_half(s, n, "s");
    if (!ps) return std::unexpected(std::move(ps.error()));
    return SignatureHalves{std::move(*pr), std::move(*ps)};
}

std::expected<SignatureHalves, DecodedSignatureError> halves_from_raw(std::span<const std::uint8_t> signature,
                                                                      std::size_t n) {
    const std::size_t len = signature.size();
    // Parity is tested first, so 63 bytes on P-256 are reported as odd rather than as too short.
    // Past the three tests the length is exactly 2n, 64 here, and the split at n gives equal
    // halves.
    if (len % 2 != 0) return std::unexpected(length_reason("Signature length must be even"));
    if (len > 2 * n) {
        return std::unexpected(length_reason(
            fmt::format("The total signature length {} is larger than double of prime length {}", len, 2 * n)));
    }
    if (len < 2 * n) {
        return std::unexpected(length_reason(
            fmt::format("The total signature length {} is smaller than double of prime length {}", len, 2 * n)));
    }
    return SignatureHalves{Bytes(signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(n)),
                           Bytes(signature.begin() + static_cast<std::ptrdiff_t>(n), signature.end())};
}

// Each half above zero and below the curve order.
std::expected<void, DecodedSignatureError> check_range(const SignatureHalves& halves, CurveId curve) {
    using K = EcdsaSignatureCheckErrorKind;
    auto group = ec_group_from_curve(curve);
    if (!group) return std::unexpected(check_failure(K::EcKeyCurveToEcGroup, core::payload(std::move(group.error()))));
    BnPtr order(BN_new());
    if (!order) return std::unexpected(check_failure(K::BigNumberInitialization, core::payload(take_openssl_errors())));
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) {
        return std::unexpected(check_failure(K::BigNumberContextInitialization, core::payload(take_openssl_errors())));
    }
    if (EC_GROUP_get_order(group->get(), order.get(), ctx.get()) != 1) {
        return std::unexpected(check_failure(K::GetOrderFromEcGroup, core::payload(take_openssl_errors())));
    }
    // Pairs a half with its own error kinds so that one loop can run the same tests on both; r
    // comes first and its failure hides one in s.
    struct Half {
        const Bytes& bytes;
        K to_number, not_positive, not_below_order;
    };
    for (const Half& h : {Half{halves.r, K::RToBigNumber, K::RIsNotPositive, K::InvalidRComparingToOrder},
                          Half{halves.s, K::SToBigNumber, K::SIsNotPositive, K::InvalidSComparingToOrder}}) {
        BnPtr v(BN_bin2bn(h.bytes.data(), static_cast<int>(h.bytes.size()), nullptr));
        if (!v) return std::unexpected(check_failure(h.to_number, core::payload(take_openssl_errors())));
        if (BN_is_zero(v.get()) == 1) return std::unexpected(check_failure(h.not_positive));
        // Fitting in n bytes does not put a half below the order: on P-521, 66 bytes hold 528 bits
        // while the order has 521.
        if (BN_cmp(v.get(), order.get()) >= 0) return std::unexpected(check_failure(h.not_below_order));
    }
    return {};
}

}  // namespace

std::expected<SignatureHalves, DecodedSignatureError> ecdsa_signature_to_padded_raw(std::span<const std::uint8_t> signature,
                                                                                   CurveId curve, SignatureForm form) {
    const std::size_t n = prime_length(curve);
    std::expected<SignatureHalves, DecodedSignatureError> halves;
    if (form == SignatureForm::Raw) {
        halves = halves_from_raw(signature, n);
    } else {
        // Without a demanded form, canonical DER wins, even at the raw length. Input that is not
        // DER goes to the raw path, and so does a non-canonical reading of exactly 2n bytes, since
        // raw bytes can resemble DER by chance.
        auto [read, sig] = read_der(signature);
        if (read == DerRead::Canonical) {
            halves = halves_from_der(sig.get(), n);
        } else if (form == SignatureForm::Der) {
            return std::unexpected(DecodedSignatureError(DecodedSignatureErrorKind::NotCanonicalDer));
        } else if (read == DerRead::NotCanonical && signature.size() != 2 * n) {
            // Reads as DER but not as its one encoding, and cannot be raw either.
            return std::unexpected(DecodedSignatureError(DecodedSignatureErrorKind::NotCanonicalDer));
        } else {
            halves = halves_from_raw(signature, n);
        }
    }
    if (!halves) return halves;
    // Runs for raw and DER input alike, so halves are returned only once both lie between zero and
    // the order.
    if (auto range = check_range(*halves, curve); !range) return std::unexpected(std::move(range.error()));
    return halves;
}

// Leading zeros in the input vanish, and a set top bit gains a 00 byte because DER integers are
// signed. For r = 00 05 and s = 80 the result is 30 07 02 01 05 02 02 00 80.
std::expected<Bytes, EcdsaSignatureDerError> ecdsa_signature_raw_to_der(std::span<const std::uint8_t> r,
                                                                       std::span<const std::uint8_t> s) {
    using E = EcdsaSignatureDerError;
    using K = EcdsaSignatureDerErrorKind;
    // Drops older errors, so that a failure below reports its own.
    ERR_clear_error();
    BnPtr br(BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr));
    if (!br) return std::unexpected(E(K::RToBigNumber, core::payload(take_openssl_errors())));
    BnPtr bs(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    if (!bs) return std::unexpected(E(K::SToBigNumber, core::payload(take_openssl_errors())));
    EcdsaSigPtr sig(ECDSA_SIG_new());
    // set0 takes ownership only when it succeeds, so br and bs keep the numbers until then and
    // free them on failure.
    if (!sig || ECDSA_SIG_set0(sig.get(), br.get(), bs.get()) != 1)
        return std::unexpected(E(K::EcdsaSigCreation, core::payload(take_openssl_errors())));
    // The signature object owns both numbers now.
    (void)br.release();
    (void)bs.release();
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return std::unexpected(E(K::DerEncoding, core::payload(take_openssl_errors())));
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != len) return std::unexpected(E(K::DerEncoding, core::payload(take_openssl_errors())));
    return out;
}

}  // namespace velmora::encoding
