// Digests computed in the provider: published answers for the empty message and "abc",
// any split of the input equals OpenSSL's one-shot digest, and a copy runs on alone.

#include "session/records/client_digest.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "session/tests/digest_reference.hpp"

namespace velmora::session {
namespace client_digest_test {

using core::DigestMechanism;

// Writes each byte as two lowercase digits, high nibble first, so 0x0F becomes "0f". Keeping the
// leading zero is what lets the result match the published strings.
std::string client_digest_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// The span views the characters and owns nothing, so the text must outlive it. The callers here
// pass string literals, which last for the whole program.
std::span<const std::uint8_t> client_digest_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using testing_reference::md_of;

constexpr DigestMechanism kAll[] = {DigestMechanism::DigestSha1, DigestMechanism::DigestSha224,
                                    DigestMechanism::DigestSha256, DigestMechanism::DigestSha384,
                                    DigestMechanism::DigestSha512};

TEST(ClientDigest, KnownAnswersAndLengths) {
    // The length counts bytes, so the hex texts hold twice as many characters: the 20 bytes of
    // SHA-1 give 40 digits.
    struct Case {
        DigestMechanism mechanism;
        std::size_t length;
        const char* empty;
        const char* abc;
    };
    const Case cases[] = {
        {DigestMechanism::DigestSha1, 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestMechanism::DigestSha224, 28, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
         "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {DigestMechanism::DigestSha256, 32, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestMechanism::DigestSha384, 48,
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {DigestMechanism::DigestSha512, 64,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd"
         "47417a81a538327af927da3e",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
         "643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mechanism));
        EXPECT_EQ(client_digest_length(c.mechanism), c.length);
        auto empty = ClientDigestContext::create(c.mechanism);
        EXPECT_TRUE(empty.valid());
        EXPECT_EQ(empty.mechanism(), c.mechanism);
        // No update comes before this, so an untouched context must already give the digest of the
        // empty message.
        const auto empty_digest = client_digest_finalize(empty);
        EXPECT_EQ(empty_digest.size(), c.length);
        EXPECT_EQ(client_digest_hex(empty_digest), c.empty);

        auto abc = ClientDigestContext::create(c.mechanism);
        abc.update(client_digest_bytes("a"));
        // An empty update in the middle of a message must leave the state alone, so "a", nothing
        // and "bc" still have to give the digest of "abc".
        abc.update({});
        abc.update(client_digest_bytes("bc"));
        EXPECT_EQ(client_digest_hex(client_digest_finalize(std::move(abc))), c.abc);
    }
}

TEST(ClientDigest, AnySplitEqualsTheOneShotDigest) {
    // SHA-1, SHA-224 and SHA-256 pad with one byte and an 8-byte length in 64-byte blocks, so 55
    // bytes still fit into one block (55 + 1 + 8 = 64) and 56 need a second. With size 0 the
    // update loop below does not run at all.
    const std::size_t sizes[] = {0, 1, 55, 56, 64, 1000};
    const std::size_t chunk_sizes[] = {1, 7, 64};
    for (auto mechanism : kAll) {
        for (auto size : sizes) {
            std::vector<std::uint8_t> data(size);
            for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
            std::vector<std::uint8_t> expected(EVP_MAX_MD_SIZE);
            unsigned int n = 0;
            ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected.data(), &n, md_of(mechanism), nullptr), 1);
            // The buffer has room for the largest digest and n is the length really written, 20
            // for SHA-1. Without this cut the shorter digests would fail the vector comparison on
            // length alone.
            expected.resize(n);
            for (auto chunk : chunk_sizes) {
                SCOPED_TRACE(::testing::Message() << static_cast<int>(mechanism) << " size " << size << " chunk " << chunk);
                auto ctx = ClientDigestContext::create(mechanism);
                for (std::size_t at = 0; at < size; at += chunk) {
                    // The minimum shortens the last piece so that subspan stays inside the data:
                    // 1000 bytes in chunks of 7 give 142 full pieces and a last one of 6.
                    ctx.update(std::span(data).subspan(at, std::min(chunk, size - at)));
                }
                EXPECT_EQ(client_digest_finalize(std::move(ctx)), expected);
            }
        }
    }
}

TEST(ClientDigest, ACopyCarriesTheStateAndThenRunsOnAlone) {
    for (auto mechanism : kAll) {
        SCOPED_TRACE(static_cast<int>(mechanism));
        auto original = ClientDigestContext::create(mechanism);
        original.update(client_digest_bytes("a"));
        // Copied in the middle of a message, after "a". If the two shared their state, each later
        // update would reach both and neither would match its reference context.
        ClientDigestContext copy = original;
        copy.update(client_digest_bytes("bc"));
        original.update(client_digest_bytes("xy"));

        auto abc = ClientDigestContext::create(mechanism);
        abc.update(client_digest_bytes("abc"));
        auto axy = ClientDigestContext::create(mechanism);
        axy.update(client_digest_bytes("axy"));
        EXPECT_EQ(client_digest_finalize(copy), client_digest_finalize(abc));
        EXPECT_EQ(client_digest_finalize(original), client_digest_finalize(axy));

        // Assigned over another context, and moved: the state goes along.
        auto assigned = ClientDigestContext::create(DigestMechanism::DigestSha1);
        // The target starts as SHA-1, so for the other mechanisms the assignment has to replace
        // the algorithm as well as the running state.
        assigned = copy;
        EXPECT_EQ(assigned.mechanism(), mechanism);
        ClientDigestContext moved = std::move(assigned);
        EXPECT_EQ(client_digest_finalize(std::move(moved)), client_digest_finalize(copy));
    }
}

}  // namespace client_digest_test
}  // namespace velmora::session
