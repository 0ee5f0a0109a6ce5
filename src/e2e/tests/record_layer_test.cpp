#include "e2e/record_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <cstring>
#include <expected>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/tests/openssl_pair.hpp"
#include "support/error_matchers.hpp"

namespace velmora::e2e {
namespace record_layer_test {

using test_support::IsError;

using testing::OpensslPair;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

const sim::TestPki& pki() {
    static const sim::TestPki p = sim::TestPki::generate();
    return p;
}

// Both ends' record layers of one session negotiated for `suite`.
struct Layers {
    explicit Layers(const char* suite)
        : pair(pki().server, suite),
          client(RecordLayer::from_session(pair.client.get(), RecordRole::Client)),
          server(RecordLayer::from_session(pair.server.get(), RecordRole::Server)) {}
    OpensslPair pair;
    std::expected<RecordLayer, RecordLayerError> client;
    std::expected<RecordLayer, RecordLayerError> server;
};

struct SuiteCase {
    const char* openssl_name;
    RecordCipher cipher;
};

class RecordLayerCrossCheck : public ::testing::TestWithParam<SuiteCase> {};

// Records our layer seals in order are what OpenSSL's peer reads, and records OpenSSL
// writes open under their numbers here, for both roles.
TEST_P(RecordLayerCrossCheck, AgreesWithOpensslInBothDirectionsAndRoles) {
    OpensslPair pair(pki().server, GetParam().openssl_name);
    auto client = RecordLayer::from_session(pair.client.get(), RecordRole::Client);
    auto server = RecordLayer::from_session(pair.server.get(), RecordRole::Server);
    ASSERT_TRUE(client) << client.error().display();
    ASSERT_TRUE(server) << server.error().display();
    EXPECT_EQ(client->cipher(), GetParam().cipher);

    const std::vector<std::vector<std::uint8_t>> messages{
        bytes_of("first"), std::vector<std::uint8_t>(kMaxRecordPlaintext, 0xA5), bytes_of("third"), {}};

    // Ours -> OpenSSL, both roles. The data epoch starts at number 1 (0 was Finished).
    for (auto [ours, peer, peer_in] : {std::tuple{&*client, pair.server.get(), pair.server_in},
                                       std::tuple{&*server, pair.client.get(), pair.client_in}}) {
        std::vector<std::uint8_t> wire;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            auto rec = ours->seal(i + 1, kRecordTypeApplicationData, messages[i]);
            ASSERT_TRUE(rec) << rec.error().display();
            EXPECT_EQ(rec->size(), messages[i].size() + ours->overhead());
            wire.insert(wire.end(), rec->begin(), rec->end());
        }
        const auto read = OpensslPair::read_all(peer, peer_in, wire);
        // OpenSSL skips the empty record.
        ASSERT_EQ(read.size(), 3U);
        EXPECT_EQ(read[0], messages[0]);
        EXPECT_EQ(read[1], messages[1]);
        EXPECT_EQ(read[2], messages[2]);
    }

    // OpenSSL -> ours, both roles, opened in reverse order of arrival.
    for (auto [ours, peer, peer_out] : {std::tuple{&*client, pair.server.get(), pair.server_out},
                                        std::tuple{&*server, pair.client.get(), pair.client_out}}) {
        std::vector<std::vector<std::uint8_t>> records;
        for (const char* m : {"alpha", "beta", "gamma"}) {
            ASSERT_EQ(SSL_write(peer, m, static_cast<int>(std::strlen(m))), static_cast<int>(std::strlen(m)));
            records.push_back(testing::drain(peer_out));
        }
        // The peer's counter continues after the 4 records it read; each direction has
        // its own: the peer wrote nothing before, so these are 1, 2, 3.
        for (std::size_t i = records.size(); i-- > 0;) {
            auto pt = ours->open(i + 1, records[i]);
            ASSERT_TRUE(pt) << pt.error().display();
            EXPECT_EQ(*pt, bytes_of(std::array{"alpha", "beta", "gamma"}[i]));
        }
    }
}

// Several threads seal and open on one layer at once, each record on a cipher context of
// its own: what they seal is what OpenSSL reads under each number, and what OpenSSL wrote
// opens under each number, whichever thread opens it.
TEST_P(RecordLayerCrossCheck, SealsAndOpensFromSeveralThreadsAtOnce) {
    OpensslPair pair(pki().server, GetParam().openssl_name);
    auto client = RecordLayer::from_session(pair.client.get(), RecordRole::Client);
    ASSERT_TRUE(client) << client.error().display();
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kRecords = 200;
    const auto message = [](std::size_t n) { return std::vector<std::uint8_t>(n % 97 + 1, static_cast<std::uint8_t>(n)); };

    // Thread t seals numbers t + 1, t + 1 + kThreads, ...
    std::vector<std::vector<std::uint8_t>> sealed(kRecords);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < kRecords; i += kThreads) {
                    auto rec = client->seal(i + 1, kRecordTypeApplicationData, message(i + 1));
                    if (rec) sealed[i] = std::move(*rec);
                }
            });
        }
    }
    std::vector<std::uint8_t> wire;
    for (const auto& rec : sealed) wire.insert(wire.end(), rec.begin(), rec.end());
    const auto read = OpensslPair::read_all(pair.server.get(), pair.server_in, wire);
    ASSERT_EQ(read.size(), kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) EXPECT_EQ(read[i], message(i + 1)) << "record " << i + 1;

    std::vector<std::vector<std::uint8_t>> written(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
        const auto m = message(i + 1);
        ASSERT_EQ(SSL_write(pair.server.get(), m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
        written[i] = testing::drain(pair.server_out);
    }
    std::vector<std::vector<std::uint8_t>> opened(kRecords);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = kRecords - 1 - t; i < kRecords; i -= kThreads) {
                    auto pt = client->open(i + 1, written[i]);
                    if (pt) opened[i] = std::move(*pt);
                    if (i < kThreads) break;
                }
            });
        }
    }
    for (std::size_t i = 0; i < kRecords; ++i) EXPECT_EQ(opened[i], message(i + 1)) << "record " << i + 1;
}

// More threads than the layer keeps free contexts for at once, each sealing on one side and
// opening on the other, all at the same time: every record opens to what was sealed, so no
// context ever served two records at once or came back keyed for the other direction.
TEST_P(RecordLayerCrossCheck, ManyThreadsSealAndOpenAtOnceOnBothSides) {
    Layers layers(GetParam().openssl_name);
    ASSERT_TRUE(layers.client) << layers.client.error().display();
    ASSERT_TRUE(layers.server) << layers.server.error().display();
    constexpr std::size_t kThreads = 24;
    constexpr std::size_t kRecords = 40;  // per thread
    std::vector<std::size_t> bad(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = 0; i < kRecords; ++i) {
                    const std::uint64_t number = t * kRecords + i + 1;
                    const std::vector<std::uint8_t> message(number % 61 + 1, static_cast<std::uint8_t>(number));
                    const bool from_client = (number % 2) == 0;
                    const RecordLayer& sealer = from_client ? *layers.client : *layers.server;
                    const RecordLayer& opener = from_client ? *layers.server : *layers.client;
                    auto rec = sealer.seal(number, kRecordTypeApplicationData, message);
                    auto opened = rec ? opener.open(number, *rec) : std::expected<std::vector<std::uint8_t>, RecordLayerError>(
                                                                        std::unexpected(rec.error()));
                    if (!opened || *opened != message) ++bad[t];
                }
            });
        }
    }
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0u) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Suites, RecordLayerCrossCheck,
                         ::testing::Values(SuiteCase{"ECDHE-ECDSA-AES128-GCM-SHA256", RecordCipher::Aes128Gcm},
                                           SuiteCase{"ECDHE-ECDSA-AES256-GCM-SHA384", RecordCipher::Aes256Gcm},
                                           SuiteCase{"ECDHE-ECDSA-CHACHA20-POLY1305",
                                                     RecordCipher::ChaCha20Poly1305}),
                         [](const auto& info) {
                             std::string n(name_of(info.param.cipher));
                             std::erase(n, '-');
                             return n;
                         });

// A damaged or misnumbered record fails alone; the layer keeps opening good ones.
TEST(RecordLayer, BadRecordFailsOnlyItself) {
    for (const char* suite : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
        SCOPED_TRACE(suite);
        Layers layers(suite);
        ASSERT_TRUE(layers.client && layers.server);
        auto& client = layers.client;
        auto& server = layers.server;
        auto good = server->seal(7, kRecordTypeApplicationData, bytes_of("answer"));
        ASSERT_TRUE(good);

        struct Case {
            const char* what;
            std::uint64_t sequence;
            std::vector<std::uint8_t> record;
            RecordLayerError::Kind kind;
        };
        auto flipped_tag = *good;
        flipped_tag.back() ^= 1;
        auto flipped_type = *good;
        flipped_type[0] = kRecordTypeHandshake;
        auto bad_length = *good;
        bad_length[4] ^= 1;
        auto bad_version = *good;
        bad_version[2] = 0x04;
        const std::vector<Case> cases{
            {"wrong number", 8, *good, RecordLayerError::Kind::AuthenticationFailed},
            {"flipped tag", 7, flipped_tag, RecordLayerError::Kind::AuthenticationFailed},
            {"type is authenticated", 7, flipped_type, RecordLayerError::Kind::AuthenticationFailed},
            {"length field", 7, bad_length, RecordLayerError::Kind::MalformedRecord},
            {"version", 7, bad_version, RecordLayerError::Kind::MalformedRecord},
            {"header only", 7, {0x17, 0x03, 0x03, 0x00, 0x00}, RecordLayerError::Kind::MalformedRecord},
            {"truncated header", 7, {0x17, 0x03}, RecordLayerError::Kind::MalformedRecord},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto r = client->open(c.sequence, c.record);
            EXPECT_THAT(r, IsError(c.kind));
        }
        auto pt = client->open(7, *good);
        ASSERT_TRUE(pt);
        EXPECT_EQ(*pt, bytes_of("answer"));
    }
}

// Each record carries the number it is sealed under, whatever was sealed before on the
// same context (the next number, an earlier one, the same again, or across the wrap): a
// GCM record names it in its explicit nonce, and every record opens under it alone.
TEST(RecordLayer, SealsUnderTheNumberGivenInAnyOrder) {
    for (const char* suite : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
        SCOPED_TRACE(suite);
        Layers layers(suite);
        ASSERT_TRUE(layers.client && layers.server);
        auto& client = layers.client;
        auto& server = layers.server;
        const bool gcm = client->cipher() != RecordCipher::ChaCha20Poly1305;
        for (const std::uint64_t n : {9ULL, 10ULL, 3ULL, 3ULL, 0x0102030405060708ULL, ~0ULL, 0ULL}) {
            SCOPED_TRACE(n);
            const auto message = bytes_of("command " + std::to_string(n));
            auto rec = client->seal(n, kRecordTypeApplicationData, message);
            ASSERT_TRUE(rec);
            ASSERT_EQ(rec->size(), message.size() + client->overhead());
            if (gcm) {
                std::uint64_t explicit_nonce = 0;
                for (std::size_t i = 0; i < 8; ++i) explicit_nonce = explicit_nonce << 8 | (*rec)[kRecordHeaderSize + i];
                EXPECT_EQ(explicit_nonce, n);
            }
            // Behind room for a framing the record is the same.
            auto behind_room = client->seal(n, kRecordTypeApplicationData, message, 23);
            ASSERT_TRUE(behind_room);
            EXPECT_EQ(std::vector<std::uint8_t>(behind_room->begin(), behind_room->begin() + 23),
                      std::vector<std::uint8_t>(23, 0));
            EXPECT_EQ(std::vector<std::uint8_t>(behind_room->begin() + 23, behind_room->end()), *rec);
            // With room to spare behind it, too.
            auto spared = client->seal(n, kRecordTypeApplicationData, message, 23, 80);
            ASSERT_TRUE(spared);
            EXPECT_EQ(*spared, *behind_room);
            EXPECT_GE(spared->capacity(), spared->size() + 80);
            auto pt = server->open(n, *rec);
            ASSERT_TRUE(pt);
            EXPECT_EQ(*pt, message);
            EXPECT_THAT(server->open(n + 1, *rec), IsError(RecordLayerError::Kind::AuthenticationFailed));
        }
    }
}

// The record opens inside the caller's buffer: it must hold the whole body, and past the
// plaintext's length nothing of it is left, whether the record opened or not.
TEST(RecordLayer, OpensInTheCallersBufferLeavingNothingBehind) {
    for (const char* suite : {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
        SCOPED_TRACE(suite);
        Layers layers(suite);
        ASSERT_TRUE(layers.client && layers.server);
        auto& client = layers.client;
        auto& server = layers.server;
        const auto message = bytes_of("a secret answer of some length");
        auto rec = server->seal(4, kRecordTypeApplicationData, message);
        ASSERT_TRUE(rec);
        const std::size_t body = rec->size() - kRecordHeaderSize;

        struct Case {
            const char* what;
            std::uint64_t sequence;
            std::size_t out_size;
            bool opens;
        };
        const Case cases[] = {
            {"exactly the body", 4, body, true},
            {"the whole record", 4, rec->size(), true},
            {"wrong number", 5, body, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<std::uint8_t> out(c.out_size, 0xEE);
            auto n = client->open(c.sequence, *rec, out);
            const std::size_t kept = c.opens ? message.size() : 0;
            if (c.opens) {
                ASSERT_TRUE(n);
                ASSERT_EQ(*n, message.size());
                EXPECT_TRUE(std::equal(message.begin(), message.end(), out.begin()));
            } else {
                EXPECT_THAT(n, IsError(RecordLayerError::Kind::AuthenticationFailed));
            }
            EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(kept),
                                    out.begin() + static_cast<std::ptrdiff_t>(body), [](auto b) { return b == 0; }));
            EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(body), out.end(),
                                    [](auto b) { return b == 0xEE; }));
        }
        {
            SCOPED_TRACE("the record's own buffer");
            auto own = *rec;
            auto n = client->open(4, own, own);
            ASSERT_TRUE(n);
            ASSERT_EQ(*n, message.size());
            EXPECT_TRUE(std::equal(message.begin(), message.end(), own.begin()));
            EXPECT_TRUE(std::all_of(own.begin() + static_cast<std::ptrdiff_t>(message.size()),
                                    own.begin() + static_cast<std::ptrdiff_t>(body), [](auto b) { return b == 0; }));
        }
        std::vector<std::uint8_t> short_out(body - 1, 0xEE);
        EXPECT_THAT(client->open(4, *rec, short_out), IsError(RecordLayerError::Kind::MalformedRecord));
        EXPECT_TRUE(std::all_of(short_out.begin(), short_out.end(), [](auto b) { return b == 0xEE; }));
    }
}

// A plaintext given as a buffer is sealed where it lies when the buffer has room for the
// record and the spare behind it, else in a new buffer; either way the record is the one
// seal() makes of the same plaintext, with nothing of the plaintext in front of it.
TEST(RecordLayer, SealsInThePlaintextsOwnBufferWhenItHasRoom) {
    constexpr std::size_t kHeadroom = 23;
    constexpr std::size_t kSpare = 80;
    for (const char* suite : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
        SCOPED_TRACE(suite);
        Layers layers(suite);
        ASSERT_TRUE(layers.client && layers.server);
        auto& client = layers.client;
        const auto message = bytes_of("a command laid out in its own buffer");
        const std::size_t record_size = kHeadroom + message.size() + client->overhead();
        struct Case {
            const char* what;
            std::size_t capacity;
            bool in_place;
        };
        const Case cases[] = {
            {"room for the record and the spare", record_size + kSpare, true},
            {"room for the record but not the spare", record_size, false},
            {"no room behind the plaintext", message.size(), false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<std::uint8_t> buffer;
            buffer.reserve(c.capacity);
            buffer.assign(message.begin(), message.end());
            const std::uint8_t* const block = buffer.data();
            auto rec = client->seal_in_place(6, kRecordTypeApplicationData, std::move(buffer), kHeadroom, kSpare);
            auto expected = client->seal(6, kRecordTypeApplicationData, message, kHeadroom, kSpare);
            ASSERT_TRUE(rec && expected);
            EXPECT_EQ(*rec, *expected);
            EXPECT_EQ(rec->data() == block, c.in_place);
            EXPECT_GE(rec->capacity(), rec->size() + kSpare);
            auto pt = layers.server->open(6, std::span<const std::uint8_t>(*rec).subspan(kHeadroom));
            ASSERT_TRUE(pt);
            EXPECT_EQ(*pt, message);
        }
        std::vector<std::uint8_t> too_large;
        too_large.reserve(kMaxRecordPlaintext + 1 + client->overhead() + kHeadroom + kSpare);
        too_large.resize(kMaxRecordPlaintext + 1);
        EXPECT_THAT(client->seal_in_place(7, kRecordTypeApplicationData, std::move(too_large), kHeadroom, kSpare),
                    IsError(RecordLayerError::Kind::PlaintextTooLarge));
    }
}

TEST(RecordLayer, RefusesPlaintextBeyondOneRecord) {
    OpensslPair pair(pki().server, "ECDHE-ECDSA-AES128-GCM-SHA256");
    auto client = RecordLayer::from_session(pair.client.get(), RecordRole::Client);
    ASSERT_TRUE(client);
    auto r = client->seal(1, kRecordTypeApplicationData, std::vector<std::uint8_t>(kMaxRecordPlaintext + 1));
    EXPECT_THAT(r, IsError(RecordLayerError::Kind::PlaintextTooLarge));
}

TEST(RecordLayer, RefusesNonAeadSession) {
    OpensslPair pair(pki().server, "ECDHE-ECDSA-AES128-SHA256");
    auto client = RecordLayer::from_session(pair.client.get(), RecordRole::Client);
    EXPECT_THAT(client, IsError(RecordLayerError::Kind::UnsupportedCipher));
}

}  // namespace record_layer_test
}  // namespace velmora::e2e
