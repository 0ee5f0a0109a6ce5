/*
 * Checks how many output bytes the AES-CTR decrypt and AES-GCM encrypt calculators predict for a
 * request, and which totals they refuse. Each test has a lambda that builds a new calculator from
 * the bytes already held and asks it about one more input, so no state passes from row to row. The
 * rows pair such a call with the expected length or error and the log lines that go with it. A
 * total counts held and new bytes together, and both the size limits and the overflow rows are
 * about that total.
 */
#include "session/mechanisms/cipher/cipher_lengths.hpp"

#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

#include "session/records/tests/length_calculator_cases.hpp"

namespace velmora::session {
namespace cipher_lengths_test {

using namespace length_calculator_cases;

// 2^36 bytes is the largest total the CTR rows accept: 1 held plus 2^36 - 1 more passes, 1 held
// plus 2^36 is refused. The value needs a 64-bit std::size_t.
constexpr std::size_t k2Pow36 = 68719476736ULL;

// Before the final piece only whole 16-byte blocks count: 5 + 10 = 15 gives 0 and 5 + 27 = 32
// gives 32. The final call returns the exact total, so 5 + 32 gives 37 with its partial block.
TEST(LengthCalculators, AesCtrDecryptRoundsDownUntilTheLastPiece) {
    const auto ctr = [](std::size_t held, std::size_t input, bool is_final) {
        return ask(std::make_unique<AesCtrDecryptExpectedLength>(pending(held)), input, is_final);
    };
    // The last row expects the trace line alone: 10 + (2^64 - 6) passes 2^64, so there is no total
    // that the limit message could print.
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

// Nothing is predicted until the final call, which returns held plus input plus tag: 40 + 60 + 16
// = 116. The limit is on the plaintext without its tag, so 16264 is accepted although the output
// is 16280, and it already applies to calls that are not final.
TEST(LengthCalculators, AesGcmEncryptAddsTheTagAtTheEnd) {
    // Setting `special` adds 12 bytes to the final length, 128 instead of 116 for the same input.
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
             // Built without the `gcm` lambda because that one fixes the normal limit. With the
             // limit at kMax the plaintext length kMax - 3 passes, so only adding the 16-byte tag
             // can overflow.
             return ask(std::make_unique<AesGcmEncryptExpectedLength>(pending(0), 16, kMax, false), kMax - 3, true);
         },
         kDataLenRange, {"trace|Computing Encrypt Length. Expected Input Length: 18446744073709551612, is_final: true"}},
    });
}

}  // namespace cipher_lengths_test
}  // namespace velmora::session
