#include "session/records/length_calculators.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/operation_error_blocks.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace length_calculators_test {

using boost::asio::awaitable;
using core::HashAlgorithm;
using provider::EcdsaSignError;
using test_support::LogCapture;
using test_support::run_sync;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
constexpr std::size_t k2Pow36 = 68719476736ULL;

// A size, or the debug form of the error answered instead.
struct Outcome {
    std::optional<std::size_t> length;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    if (o.length) {
        *os << *o.length;
    } else {
        *os << "error " << o.error;
    }
}

Outcome ok(std::size_t n) { return {n, {}}; }
Outcome fails(std::string debug) { return {std::nullopt, std::move(debug)}; }
const Outcome kDataLenRange = fails("Data(DataLenRange)");

template <class Err>
Outcome outcome_of(const std::expected<std::size_t, Err>& r) {
    if (r) return ok(*r);
    return fails(r.error().debug());
}

PendingBuffer pending(std::size_t n) {
    auto buffer = make_pending_buffer();
    buffer->bytes.assign(n, 0xAB);
    return buffer;
}

template <class Calc>
awaitable<Outcome> ask(std::unique_ptr<Calc> calc, std::size_t input_length, bool is_final) {
    co_return outcome_of(co_await calc->expected_output_length(input_length, is_final));
}

template <class Calc>
awaitable<Outcome> ask_sent(std::unique_ptr<Calc> calc, bool is_final) {
    co_return outcome_of(co_await calc->expected_output_length_for_sent_data(is_final));
}

// Key checks: a prime length, or a refusal; `runs` counts how often the check ran.
awaitable<std::expected<std::uint16_t, EcdsaSignError>> prime_check(std::uint16_t prime, std::shared_ptr<int> runs) {
    ++*runs;
    co_return prime;
}

awaitable<std::expected<std::uint16_t, EcdsaSignError>> refused_check(std::shared_ptr<int> runs) {
    ++*runs;
    co_return std::unexpected(core::to_operation_error<EcdsaSignError>(
        core::KeyUsageError(core::KeyUsageErrorKind::KeyFunctionNotPermitted)));
}

EcSignKeyCheck prime(std::uint16_t p) { return EcSignKeyCheck(prime_check(p, std::make_shared<int>(0))); }
EcSignKeyCheck refused(std::shared_ptr<int> runs = std::make_shared<int>(0)) {
    return EcSignKeyCheck(refused_check(std::move(runs)));
}
const std::string kRefused = "KeyUsage(KeyFunctionNotPermitted)";

struct Case {
    std::string name;
    std::function<awaitable<Outcome>()> query;
    Outcome expected;
    std::vector<std::string> lines;  // every record, "level|message"
};

void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(run_sync(c.query()), c.expected);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(LengthCalculators, AesCtrDecryptRoundsDownUntilTheLastPiece) {
    const auto ctr = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<AesCtrDecryptExpectedLength>(pending(held)), input, is_final);
    };
    expect_cases({
        {"5 held, 10 more", [=] { return ctr(5, 10, false); }, ok(0),
         {"trace|Computing Decrypt Length. Expected Input Length: 10, is_final: false",
          "trace|Expected Decrypt Length: 0. Expected Input Length: 10, is_final: false"}},
        {"5 held, 27 more", [=] { return ctr(5, 27, false); }, ok(32),
         {"trace|Computing Decrypt Length. Expected Input Length: 27, is_final: false",
          "trace|Expected Decrypt Length: 32. Expected Input Length: 27, is_final: false"}},
        {"final 32", [=] { return ctr(5, 27, true); }, ok(32),
         {"trace|Computing Decrypt Length. Expected Input Length: 27, is_final: true",
          "trace|Expected Decrypt Length: 32. Expected Input Length: 27, is_final: true"}},
        {"final 37", [=] { return ctr(5, 32, true); }, ok(37),
         {"trace|Computing Decrypt Length. Expected Input Length: 32, is_final: true",
          "trace|Expected Decrypt Length: 37. Expected Input Length: 32, is_final: true"}},
        {"2^36 in total", [=] { return ctr(1, k2Pow36 - 1, true); }, ok(k2Pow36),
         {"trace|Computing Decrypt Length. Expected Input Length: 68719476735, is_final: true",
          "trace|Expected Decrypt Length: 68719476736. Expected Input Length: 68719476735, is_final: true"}},
        {"2^36 + 1 in total", [=] { return ctr(1, k2Pow36, false); }, kDataLenRange,
         {"trace|Computing Decrypt Length. Expected Input Length: 68719476736, is_final: false",
          "error|Maximum size 68719476736 of AES CTR decrypt request reached. Ciphertext length: 68719476737"}},
        {"total overflows", [=] { return ctr(10, kMax - 5, true); }, kDataLenRange,
         {"trace|Computing Decrypt Length. Expected Input Length: 18446744073709551610, is_final: true"}},
    });
}

TEST(LengthCalculators, AesGcmEncryptAddsTheTagAtTheEnd) {
    const auto gcm = [](std::size_t held, std::size_t input, bool is_final, bool special) {
        return ask(std::make_unique<AesGcmEncryptExpectedLength>(pending(held), 16, kAesGcmEncryptMaxLength, special),
                   input, is_final);
    };
    expect_cases({
        {"not final", [=] { return gcm(40, 60, false, false); }, ok(0),
         {"trace|Computing Encrypt Length. Expected Input Length: 60, is_final: false",
          "trace|Expected Encrypt Length: 0. Expected Input Length: 60, is_final: false"}},
        {"final 100 with a 16-byte tag", [=] { return gcm(40, 60, true, false); }, ok(116),
         {"trace|Computing Encrypt Length. Expected Input Length: 60, is_final: true",
          "trace|Expected Encrypt Length: 116. Expected Input Length: 60, is_final: true"}},
        {"final 100 carrying the IV", [=] { return gcm(40, 60, true, true); }, ok(128),
         {"trace|Computing Encrypt Length. Expected Input Length: 60, is_final: true",
          "trace|Expected Encrypt Length: 128. Expected Input Length: 60, is_final: true"}},
        {"16264 in total", [=] { return gcm(16000, 264, true, false); }, ok(16280),
         {"trace|Computing Encrypt Length. Expected Input Length: 264, is_final: true",
          "trace|Expected Encrypt Length: 16280. Expected Input Length: 264, is_final: true"}},
        {"16265 in total", [=] { return gcm(16000, 265, false, false); }, kDataLenRange,
         {"trace|Computing Encrypt Length. Expected Input Length: 265, is_final: false",
          "error|Maximum size 16264 of AES GCM encrypt request reached. Plaintext length: 16265"}},
        {"total plus tag overflows", [] {
             return ask(std::make_unique<AesGcmEncryptExpectedLength>(pending(0), 16, kMax, false), kMax - 3, true);
         },
         kDataLenRange, {"trace|Computing Encrypt Length. Expected Input Length: 18446744073709551612, is_final: true"}},
    });
}

TEST(LengthCalculators, CmacSignAnswersSixteenAtTheEnd) {
    const auto cmac = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<CmacSignExpectedLengthCalculator>(pending(held)), input, is_final);
    };
    expect_cases({
        {"final", [=] { return cmac(10, 6, true); }, ok(16),
         {"trace|Expected cmac signature length: 16, Expected input length: 6, is_final: true"}},
        {"not final", [=] { return cmac(10, 6, false); }, ok(0),
         {"trace|Expected cmac signature length: 0, Expected input length: 6, is_final: false"}},
        {"16000 in total", [=] { return cmac(15000, 1000, true); }, ok(16),
         {"trace|Expected cmac signature length: 16, Expected input length: 1000, is_final: true"}},
        {"16001 in total", [=] { return cmac(15000, 1001, true); }, kDataLenRange,
         {"error|Data length 16001 for this operation is larger than expected 16000"}},
        {"total overflows", [=] { return cmac(1, kMax, true); }, kDataLenRange, {}},
    });
}

TEST(LengthCalculators, RsaPkcsEncryptAndDecrypt) {
    const auto decrypt = [](std::size_t modulus, std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaPkcsDecryptExpectedLengthCalculator>(modulus, 256, pending(held)), input,
                   is_final);
    };
    const auto encrypt = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaPkcsEncryptExpectedLengthCalculator>(256, 245, pending(held)), input, is_final);
    };
    expect_cases({
        {"decrypt at the maximum", [=] { return decrypt(256, 100, 156, true); }, ok(245),
         {"trace|Expected data length: 245, Expected Input Length: 156, is_final: true"}},
        {"decrypt one above", [=] { return decrypt(256, 100, 157, true); }, kDataLenRange,
         {"error|Data length 257 for decrypt operation is larger than expected 256"}},
        {"decrypt not final", [=] { return decrypt(256, 0, 128, false); }, ok(0),
         {"trace|Expected data length: 0, Expected Input Length: 128, is_final: false"}},
        {"decrypt with a modulus under 11", [=] { return decrypt(10, 0, 10, true); }, kDataLenRange, {}},
        {"decrypt total overflows", [=] { return decrypt(256, 1, kMax, true); }, kDataLenRange, {}},
        {"encrypt at the maximum", [=] { return encrypt(200, 45, true); }, ok(256),
         {"trace|Expected data length: 256, Expected Input Length: 45, is_final: true"}},
        {"encrypt one above", [=] { return encrypt(200, 46, true); }, kDataLenRange,
         {"error|Data length 246 for encrypt operation is larger than expected 245"}},
        {"encrypt not final", [=] { return encrypt(0, 10, false); }, ok(0),
         {"trace|Expected data length: 0, Expected Input Length: 10, is_final: false"}},
    });
}

TEST(LengthCalculators, RsaOaepChecksTheWholeInput) {
    const auto decrypt = [](std::size_t modulus, HashAlgorithm hash, std::size_t held, std::size_t input,
                            bool is_final) {
        return ask(std::make_unique<RsaPkcsOaepDecryptExpectedLength>(modulus, hash, pending(held)), input, is_final);
    };
    const auto encrypt = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaPkcsOaepEncryptExpectedLength>(256, pending(held)), input, is_final);
    };
    expect_cases({
        {"decrypt sha-256 final", [=] { return decrypt(256, HashAlgorithm::Sha256, 0, 256, true); }, ok(190), {}},
        {"decrypt sha-256 not final", [=] { return decrypt(256, HashAlgorithm::Sha256, 0, 0, false); }, ok(0), {}},
        {"decrypt sha-1", [=] { return decrypt(256, HashAlgorithm::Sha1, 0, 256, true); }, ok(214), {}},
        {"decrypt sha-224", [=] { return decrypt(256, HashAlgorithm::Sha224, 0, 256, true); }, ok(198), {}},
        {"decrypt sha-384", [=] { return decrypt(256, HashAlgorithm::Sha384, 0, 256, true); }, ok(158), {}},
        {"decrypt sha-512", [=] { return decrypt(256, HashAlgorithm::Sha512, 0, 256, true); }, ok(126), {}},
        {"decrypt sha-512 on a 128-byte modulus", [=] { return decrypt(128, HashAlgorithm::Sha512, 0, 128, true); },
         fails("Provider(FunctionFailed)"),
         {"error|UX000: Could not subtract space for hash from rsa modulus byte size."}},
        {"decrypt 200 held and 100 more", [=] { return decrypt(256, HashAlgorithm::Sha256, 200, 100, false); },
         kDataLenRange, {"error|Data length 300 for this operation is larger than expected 256"}},
        {"decrypt one piece above the modulus", [=] { return decrypt(256, HashAlgorithm::Sha256, 0, 257, true); },
         kDataLenRange, {"error|Data length 257 for this operation is larger than expected 256"}},
        {"encrypt at the modulus", [=] { return encrypt(56, 200, true); }, ok(256), {}},
        {"encrypt not final", [=] { return encrypt(56, 200, false); }, ok(0), {}},
        {"encrypt one above", [=] { return encrypt(56, 201, true); }, kDataLenRange,
         {"error|Data length 257 for this operation is larger than expected 256"}},
    });
}

TEST(LengthCalculators, RsaPssAndRawRsaSignatures) {
    const auto pss = [](std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaPkcsPssSignExpectedLengthCalculator>(256), input, is_final);
    };
    const auto raw_sign = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaNoPaddingSignExpectedLengthCalculator>(pending(held), 256, 256), input,
                   is_final);
    };
    const auto raw_verify = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaNoPaddingVerifyExpectedLengthCalculator>(pending(held), 512, 512), input,
                   is_final);
    };
    const auto raw_decrypt = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaNoPaddingDecryptExpectedLengthCalculator>(pending(held), 256, 256), input,
                   is_final);
    };
    const auto raw_encrypt = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<RsaNoPaddingEncryptExpectedLengthCalculator>(pending(held), 512, 512), input,
                   is_final);
    };
    expect_cases({
        {"pss final, whatever the input", [=] { return pss(100000, true); }, ok(256),
         {"trace|Expected signature length: 256, Expected Input Length: 100000, is_final: true"}},
        {"pss not final", [=] { return pss(32, false); }, ok(0),
         {"trace|Expected signature length: 0, Expected Input Length: 32, is_final: false"}},
        {"raw sign at the maximum", [=] { return raw_sign(200, 56, true); }, ok(256),
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 56, is_final: true",
          "trace|Expected output length: 256, Expected Input Length: 56, is_final: true"}},
        {"raw sign not final", [=] { return raw_sign(0, 56, false); }, ok(0),
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 56, is_final: false",
          "trace|Expected output length: 0, Expected Input Length: 56, is_final: false"}},
        {"raw sign one above", [=] { return raw_sign(200, 57, true); }, kDataLenRange,
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 57, is_final: true",
          "error|Data length 257 for this operation is larger than expected 256"}},
        {"raw verify at the maximum", [=] { return raw_verify(0, 512, true); }, ok(512),
         {"trace|Computing Rsa No Padding Decrypt Length. Expected Input Length: 512, is_final: true",
          "trace|Expected Output length: 512, Expected Input Length: 512, is_final: true"}},
        {"raw verify one above", [=] { return raw_verify(1, 512, false); }, kDataLenRange,
         {"trace|Computing Rsa No Padding Decrypt Length. Expected Input Length: 512, is_final: false",
          "error|Data length 513 for this operation is larger than expected 512"}},
        {"raw decrypt at the maximum", [=] { return raw_decrypt(200, 56, true); }, ok(256),
         {"trace|Computing Rsa No Padding Decrypt Length. Expected Input Length: 56, is_final: true",
          "trace|Expected Output length: 256, Expected Input Length: 56, is_final: true"}},
        {"raw decrypt one above", [=] { return raw_decrypt(200, 57, false); }, kDataLenRange,
         {"trace|Computing Rsa No Padding Decrypt Length. Expected Input Length: 57, is_final: false",
          "error|Data length 257 for this operation is larger than expected 256"}},
        {"raw encrypt at the ceiling", [=] { return raw_encrypt(0, 512, true); }, ok(512),
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 512, is_final: true",
          "trace|Expected ciphertext length: 512, Expected Input Length: 512, is_final: true"}},
        {"raw encrypt not final", [=] { return raw_encrypt(12, 500, false); }, ok(0),
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 500, is_final: false",
          "trace|Expected ciphertext length: 0, Expected Input Length: 500, is_final: false"}},
        {"raw encrypt overflowing input", [=] { return raw_encrypt(1, kMax, true); }, kDataLenRange,
         {"trace|Computing Rsa No Padding Encrypt Length. Expected Input Length: 18446744073709551615, is_final: true"}},
    });
}

TEST(LengthCalculators, EcSignaturesAreTwiceThePrimeLength) {
    const auto ecdsa = [](EcSignKeyCheck check, bool is_final) {
        return ask(std::make_unique<EcdsaSignWithDigestExpectedLengthCalculator>(std::move(check)), 32, is_final);
    };
    const auto runs = std::make_shared<int>(0);
    expect_cases({
        {"ecdsa p-256", [=] { return ecdsa(prime(32), true); }, ok(64),
         {"trace|Expected signature length: 64, is_final: true"}},
        {"ecdsa p-521", [=] { return ecdsa(prime(66), true); }, ok(132),
         {"trace|Expected signature length: 132, is_final: true"}},
        {"ecdsa not final", [=] { return ecdsa(prime(32), false); }, ok(0),
         {"trace|Expected signature length: 0, is_final: false"}},
        {"ecdsa with a refused key", [=] { return ecdsa(refused(), true); }, fails(kRefused), {}},
        {"ecdsa with a refused key, not final", [=] { return ecdsa(refused(), false); }, fails(kRefused), {}},
        {"ed25519ph", [] { return ask(std::make_unique<EddsaSignWithDigestExpectedLengthCalculator>(prime(32)), 64, true); },
         ok(64), {"trace|Expected signature length: 64, is_final: true"}},
        {"ecdsa without digest, final", [] {
             return ask_sent(std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(prime(66), 64, pending(10)),
                             true);
         },
         ok(132), {"trace|is_final: true and expected signature length: 132"}},
        {"ecdsa without digest, not final, the check never runs", [=] {
             return ask_sent(std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(refused(runs), 64, pending(0)),
                             false);
         },
         ok(0), {"trace|is_final: false and expected signature length: 0"}},
        {"ecdsa without digest, final, refused", [] {
             return ask_sent(std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(refused(), 64, pending(0)),
                             true);
         },
         fails(kRefused), {}},
    });
    EXPECT_EQ(*runs, 0);
}

// The digest is counted against its limit before the key is asked.
TEST(LengthCalculators, EcdsaWithoutDigestCountsWhatIsHeld) {
    const auto ecdsa = [](EcSignKeyCheck check, std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(std::move(check), 64, pending(held)),
                   input, is_final);
    };
    const auto runs = std::make_shared<int>(0);
    expect_cases({
        {"ecdsa without digest, per piece", [=] { return ecdsa(prime(32), 0, 10, true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"10 held, 54 more", [=] { return ecdsa(prime(32), 10, 54, true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"p-521, not final", [=] { return ecdsa(prime(66), 10, 54, false); }, ok(0),
         {"trace|is_final: false and expected signature length: 0"}},
        {"10 held, 55 more", [=] { return ecdsa(refused(runs), 10, 55, true); }, kDataLenRange,
         {"error|Data length 65 for operation is larger than expected 64"}},
        {"total overflows", [=] { return ecdsa(refused(runs), 2, kMax - 1, true); }, kDataLenRange, {}},
        {"refused key, not final", [=] { return ecdsa(refused(), 0, 10, false); }, fails(kRefused), {}},
    });
    EXPECT_EQ(*runs, 0);
}

// ECDSA's digest and Ed25519ph's hash share one rule; each record keeps its own name and
// log target.
TEST(LengthCalculators, NoDigestSignCalculatorsKeepTheirNamesAndTargets) {
    using Make = std::function<std::unique_ptr<EcSignWithNoDigestExpectedLength>(EcSignKeyCheck, PendingBuffer)>;
    const struct {
        const char* name;
        Make make;
        std::string debug;
        std::string target;
    } rows[] = {
        {"ecdsa",
         [](EcSignKeyCheck check, PendingBuffer held) {
             return std::make_unique<EcdsaSignWithNoDigestExpectedLengthCalculator>(std::move(check), 64, std::move(held));
         },
         "EcdsaSignWithNoDigestExpectedLengthCalculator { validate_ec_key_for_sign_and_get_prime_length_future: "
         "SharableMaybeDoneFuture, maximum_input_length: 64, pending_data: 10 bytes }",
         "velmora_provider::ark1::session::ecdsa::sign"},
        {"ed25519ph",
         [](EcSignKeyCheck check, PendingBuffer held) {
             return std::make_unique<EddsaSignWithNoDigestExpectedLengthCalculator>(std::move(check), 64, std::move(held));
         },
         "EddsaSignWithNoDigestExpectedLengthCalculator { validate_ec_key_for_sign_and_get_prime_length_future: "
         "SharableMaybeDoneFuture, maximum_input_length: 64, pending_data: 10 bytes }",
         "velmora_provider::ark1::session::eddsa::sign"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.make(prime(32), pending(10))->debug(), row.debug);
        LogCapture log;
        EXPECT_EQ(run_sync(ask(row.make(prime(32), pending(10)), 54, true)), ok(64));
        EXPECT_EQ(run_sync(ask(row.make(prime(32), pending(10)), 55, true)), kDataLenRange);
        EXPECT_EQ(run_sync(ask_sent(row.make(prime(32), pending(64)), true)), ok(64));
        EXPECT_EQ(log.records(),
                  (std::vector<test_support::LogRecord>{
                      {spdlog::level::trace, row.target, "is_final: true and expected signature length: 64"},
                      {spdlog::level::err, "velmora_provider::ark1::session::common",
                       "Data length 65 for operation is larger than expected 64"},
                      {spdlog::level::trace, row.target, "is_final: true and expected signature length: 64"}}));
    }
}

TEST(LengthCalculators, PureEddsaSignNeedsTheKeyForEveryAnswer) {
    const auto eddsa = [](EcSignKeyCheck check, std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<PureEddsaSignExpectedLengthCalculator>(std::move(check), pending(held)), input,
                   is_final);
    };
    const auto eddsa_sent = [](EcSignKeyCheck check, bool is_final) {
        return ask_sent(std::make_unique<PureEddsaSignExpectedLengthCalculator>(std::move(check), pending(100)),
                        is_final);
    };
    const auto runs = std::make_shared<int>(0);
    expect_cases({
        {"ed25519 final", [=] { return eddsa(prime(32), 100, 60, true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"not final", [=] { return eddsa(prime(32), 100, 60, false); }, ok(0),
         {"trace|is_final: false and expected signature length: 0"}},
        {"16000 in total", [=] { return eddsa(prime(32), 15000, 1000, true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"16001 in total", [=] { return eddsa(prime(32), 15000, 1001, true); }, kDataLenRange,
         {"error|Data length 16001 for operation is larger than expected 16000"}},
        {"total overflows", [=] { return eddsa(prime(32), 2, kMax - 1, true); }, kDataLenRange, {}},
        {"refused key, not final", [=] { return eddsa(refused(), 0, 10, false); }, fails(kRefused), {}},
        {"sent data, final", [=] { return eddsa_sent(prime(32), true); }, ok(64),
         {"trace|is_final: true and expected signature length: 64"}},
        {"sent data, not final, refused key never asked", [=] { return eddsa_sent(refused(runs), false); }, ok(0),
         {"trace|is_final: false and expected signature length: 0"}},
        {"sent data, final, refused key", [=] { return eddsa_sent(refused(), true); }, fails(kRefused), {}},
    });
    EXPECT_EQ(*runs, 0);
}

TEST(LengthCalculators, OneKeyCheckServesEveryQuestion) {
    const auto runs = std::make_shared<int>(0);
    const EcSignKeyCheck check(prime_check(57, runs));
    PureEddsaSignExpectedLengthCalculator calculator(check, pending(0));
    const auto answers = run_sync([](PureEddsaSignExpectedLengthCalculator& c) -> awaitable<std::vector<Outcome>> {
        std::vector<Outcome> out;
        out.push_back(outcome_of(co_await c.expected_output_length(10, false)));
        out.push_back(outcome_of(co_await c.expected_output_length(10, true)));
        out.push_back(outcome_of(co_await c.expected_output_length_for_sent_data(true)));
        co_return out;
    }(calculator));
    EXPECT_EQ(answers, (std::vector<Outcome>{ok(0), ok(114), ok(114)}));
    EXPECT_EQ(*runs, 1);
}

TEST(LengthCalculators, MlDsaVerifyHasNoOutput) {
    const auto verify = [](std::size_t input, bool is_final) {
        return ask(std::make_unique<MlDsaVerifyExpectedLengthCalculator>(), input, is_final);
    };
    expect_cases({
        {"final", [=] { return verify(4627, true); }, ok(0), {"trace|Expected output length: 0, is_final: true"}},
        {"not final", [=] { return verify(10, false); }, ok(0), {"trace|Expected output length: 0, is_final: false"}},
    });
}

TEST(LengthCalculators, TheFinalLengthAloneIsAnErrorWhereNoRuleGivesIt) {
    const std::string not_implemented = "Provider(InternalError(NotImplemented))";
    expect_cases({
        {"aes-ctr", [] { return ask_sent(std::make_unique<AesCtrDecryptExpectedLength>(pending(0)), true); },
         fails(not_implemented), {}},
        {"ml-dsa verify", [] { return ask_sent(std::make_unique<MlDsaVerifyExpectedLengthCalculator>(), false); },
         fails(not_implemented), {}},
    });
    const auto error = run_sync([]() -> awaitable<std::expected<std::size_t, provider::AesGcmError>> {
        AesGcmEncryptExpectedLength gcm(pending(0), 16);
        co_return co_await gcm.expected_output_length_for_sent_data(true);
    }());
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().display(), "not implemented");
    EXPECT_FALSE(error.error().should_track_error_metric());
    EXPECT_FALSE(error.error().is_retryable());
}

TEST(LengthCalculators, DebugFormsShowLengthsNotData) {
    const auto buffer = pending(5);
    const AesCtrDecryptExpectedLength ctr(buffer);
    EXPECT_EQ(ctr.debug(), "AesCtrDecryptExpectedLength { pending_buffer: 5 bytes, max_length: 68719476736 }");
    const RsaPkcsOaepDecryptExpectedLength oaep(256, HashAlgorithm::Sha256, buffer);
    EXPECT_EQ(oaep.debug(),
              "RsaPkcsOaepDecryptExpectedLength { rsa_modulus_byte_size: 256, hash_algorithm: Sha256, pending_buffer: 5 "
              "bytes }");
    {
        auto writing = buffer->lock.try_write();
        ASSERT_TRUE(writing.has_value());
        EXPECT_EQ(ctr.debug(), "AesCtrDecryptExpectedLength { pending_buffer: <locked>, max_length: 68719476736 }");
    }
    EXPECT_EQ(MlDsaVerifyExpectedLengthCalculator().debug(), "MlDsaVerifyExpectedLengthCalculator");
}

}  // namespace length_calculators_test
}  // namespace velmora::session
