// The channel's two halves against a server-side record layer of the same session:
// sealing and framing of commands, and the window, opening and answer reading of
// answers in any order, with every refusal failing only its own answer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/e2e_commands.hpp"
#include "e2e/e2e_channel.hpp"
#include "e2e/tests/openssl_pair.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::e2e {
namespace e2e_round_trip_test {

using test_support::IsError;

using marshaling::Bytes;

// The static local is built on the first call and shared by the whole process, so keys and
// certificates are generated once however many sessions the tests open. C++ makes that
// initialisation thread-safe, and callers get only a const reference.
const sim::TestPki& pki() {
    static const sim::TestPki p = sim::TestPki::generate();
    return p;
}

// Packet data of an answer: 56-byte header (data length, status), then the data.
Bytes packet_data(std::uint32_t status, const Bytes& data) {
    // The buffer starts zeroed, so header bytes not written below stay 0. Length and status go in
    // most significant byte first: three data bytes and status 0x81 give 00 03 at 0x16 and 00 00
    // 00 81 at 0x18. The length field has two bytes, so data must stay under 65536 bytes.
    Bytes p(56, 0);
    p[0x16] = static_cast<std::uint8_t>(data.size() >> 8);
    p[0x17] = static_cast<std::uint8_t>(data.size());
    p[0x18] = static_cast<std::uint8_t>(status >> 24);
    p[0x19] = static_cast<std::uint8_t>(status >> 16);
    p[0x1A] = static_cast<std::uint8_t>(status >> 8);
    p[0x1B] = static_cast<std::uint8_t>(status);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// Both ends of one TLS session: the client half drives the channel under test and the server half
// plays the HSM. Record numbers and the window belong to the session, so a test that needs a fresh
// window builds a new one.
struct Session {
    testing::OpensslPair pair{pki().server, "ECDHE-ECDSA-AES128-GCM-SHA256"};
    std::shared_ptr<E2eChannel> channel;
    std::optional<RecordLayer> server;

    Session() {
        // The two layers come from the same handshake with opposite roles, so what one seals the
        // other can open. A failure throws because gtest's ASSERT macros cannot be used in a
        // constructor.
        auto client = RecordLayer::from_session(pair.client.get(), RecordRole::Client);
        auto srv = RecordLayer::from_session(pair.server.get(), RecordRole::Server);
        if (!client || !srv) throw std::runtime_error("record layers");
        channel = std::make_shared<E2eChannel>(E2eConnector(std::move(*client)));
        server.emplace(std::move(*srv));
    }

    // The outer answer the HSM sends: fragment sealed under `sequence`, then the number.
    HsmResponse answer(std::uint64_t sequence, const Bytes& data, std::uint32_t inner_status = 0) {
        // The caller picks the number instead of a counter, which lets tests seal answers out of
        // order, repeat a number or leave gaps.
        auto rec = server->seal(sequence, kRecordTypeApplicationData, packet_data(inner_status, data));
        HsmResponse r;
        r.header.msg_type = 0x57;
        r.header.e2e_msg = 2;
        // The first five bytes are the TLS record header, which the outer answer does not carry.
        // The payload is therefore the bare fragment, followed by eight bytes of number.
        r.payload.assign(rec->begin() + 5, rec->end());
        // Most significant byte first, so 258 is appended as 0 0 0 0 0 0 1 2 and the last payload
        // byte is the lowest one. The forging cases below rely on this layout.
        for (int i = 7; i >= 0; --i) r.payload.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
        return r;
    }

    // Every call goes through the session's one channel, so numbers used up by one answer count
    // against the next. The answer is moved in, so a replay has to be sealed anew.
    std::expected<HsmResponse, E2eError> decrypt(HsmResponse r) {
        return decrypt_e2e_response(*channel, std::move(r));
    }
};

TEST(E2eRoundTrip, CommandRecordsCarryConsecutiveNumbersAndOpenAtTheHsm) {
    Session s;
    marshaling::MessageHeader h{};
    h.msg_type = 0x57;
    h.opcode = 0x21C;
    h.session_handle = 9;
    h.req_type = 1;
    const Bytes packet(100, 0x42);
    const marshaling::HsmRequest formatted(h, {}, packet);
    for (std::uint64_t expected = 1; expected <= 3; ++expected) {
        // The number is taken first and then passed to the sealing call. Three rounds on one
        // session must yield 1, 2 and 3.
        const std::uint64_t number = s.channel->take_record_number();
        auto framed = encrypt_e2e_request(*s.channel, number, formatted, {156, 0});
        ASSERT_TRUE(framed) << framed.error().display();
        const auto payload = framed->request.payload();
        std::uint64_t seq = 0;
        // In a command the number stands at the front of the payload, whereas answer() puts it at
        // the end.
        for (int i = 0; i < 8; ++i) seq = (seq << 8) | payload[static_cast<std::size_t>(i)];
        EXPECT_EQ(seq, expected);
        EXPECT_EQ(framed->request.header().e2e_msg, 2);
        // The server layer opens whole records, so the five-byte header is rebuilt from the
        // fragment that starts at offset 28. The 100-byte packet grows by GCM's 8-byte explicit
        // nonce and 16-byte tag to 124, giving length bytes 00 7C.
        Bytes record{0x17, 0x03, 0x03, static_cast<std::uint8_t>((payload.size() - 28) >> 8),
                     static_cast<std::uint8_t>(payload.size() - 28)};
        record.insert(record.end(), payload.begin() + 28, payload.end());
        // Opening under the number read from the payload, not the local variable, shows that the
        // framed number is the one the record was sealed under.
        auto opened = s.server->open(seq, record);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, packet);
    }
}

TEST(E2eRoundTrip, AnswersOpenInAnyOrder) {
    Session s;
    // Length and fill byte both equal the number, so a mixed-up answer would show: 3 carries {3,
    // 3, 3}. Once 3 has opened, 1 and 2 must still be accepted.
    for (std::uint64_t seq : {3, 1, 2}) {
        auto r = s.decrypt(s.answer(seq, Bytes(seq, static_cast<std::uint8_t>(seq)), 0x81));
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->payload, Bytes(seq, static_cast<std::uint8_t>(seq)));
        EXPECT_EQ(r->header.status, 0x81U);  // the inner status replaces the outer one
        // The expected length is that of the inner data, 2 for number 2, and not the size of the
        // sealed payload.
        EXPECT_EQ(r->header.out_len, seq);
    }
}

// Each refusal fails only its own answer; the answer after it still opens.
TEST(E2eRoundTrip, RefusedAnswersLeaveTheChannelUsable) {
    // The maker receives the session because a case may need the server to seal something or the
    // channel to have opened an answer first.
    struct Case {
        const char* name;
        std::function<HsmResponse(Session&)> make;
        std::string display;
        const char* error_log;  // nullptr: no ERROR line expected
    };
    const std::vector<Case> cases{
        {"duplicate number",
         [](Session& s) {
             // This first answer has to open, or the second would not be a duplicate. EXPECT is
             // used since ASSERT cannot return from a lambda that yields a value.
             EXPECT_TRUE(s.decrypt(s.answer(5, {1})));
             return s.answer(5, {1});
         },
         "E2E connection to the HSM is disconnected. Error: Unordered sequence number handling failed. Error: "
         "Sequence number 5 has already been processed.",
         nullptr},
        {"below the window", [](Session& s) { return s.answer(0, {1}); }, "Failed to decrypt using e2e.",
         "Sequence number 0 is lower than minimum 1."},
        {"far above the window", [](Session& s) { return s.answer(1025, {1}); }, "Failed to decrypt using e2e.",
         "Sequence number 1025 is higher than maximum 1025."},
        {"damaged ciphertext",
         [](Session& s) {
             auto r = s.answer(6, {1, 2, 3});
             // Offset 10 lies past the 8-byte explicit nonce, so this changes ciphertext and the
             // tag no longer matches.
             r.payload[10] ^= 0x80;
             return r;
         },
         "Failed to decrypt using e2e.", nullptr},
        {"sealed under another number",
         [](Session& s) {
             auto r = s.answer(7, {1, 2, 3});
             // Number 8 is unused and inside the window, so the refusal comes from opening the
             // record: the number is part of what GCM authenticates.
             r.payload.back() = 8;  // claims 8
             return r;
         },
         "Failed to decrypt using e2e.", nullptr},
        {"packet data too short", [](Session& s) {
             // Twenty bytes are fewer than the 56-byte packet header, yet the record itself is
             // sound. Sealing is done by hand because answer() puts a full header in front.
             auto rec = s.server->seal(9, kRecordTypeApplicationData, Bytes(20, 0));
             HsmResponse r;
             r.header.e2e_msg = 2;
             r.payload.assign(rec->begin() + 5, rec->end());
             for (int i = 7; i >= 0; --i) r.payload.push_back(static_cast<std::uint8_t>(std::uint64_t{9} >> (8 * i)));
             return r;
         },
         "E2E response payload processing failed.", "quenfd_api failed to size the response. Error: 1."},
        {"memory trouble", [](Session& s) {
             auto r = s.answer(10, {1});
             // This is the outer status, outside the sealed record; 0x44400084 is the 1145045124
             // of the expected log line.
             r.header.status = 0x44400084;
             return r;
         },
         "E2E connection to the HSM is disconnected. Error: Server reported memory issues. Disconnecting.",
         "Failed to prepare E2E response. Error: Received error response code from Server. Response Code: 1145045124"},
        {"not an e2e answer", [](Session& s) {
             auto r = s.answer(11, {1});
             r.header.e2e_msg = 0;
             return r;
         },
         "E2E response header processing failed.", "Received a non-e2e encrypted message. e2e_msg: 0"},
        {"empty record", [](Session&) {
             HsmResponse r;
             r.header.e2e_msg = 2;
             // Only the number 12 and no fragment at all, so there is neither nonce nor tag to
             // read.
             r.payload = {0, 0, 0, 0, 0, 0, 0, 12};
             return r;
         },
         "Failed to decrypt using e2e.", nullptr},
    };
    // Higher than the numbers the accepted answers use, and below the limit of 1025 that a fresh
    // window refuses.
    std::uint64_t next_good = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        // The answer is made before log capture starts, so lines written while preparing it cannot
        // affect the checks.
        auto bad = c.make(s);
        test_support::LogCapture logs;
        auto r = s.decrypt(std::move(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.display);
        if (c.error_log) {
            EXPECT_TRUE(logs.contains(spdlog::level::err, c.error_log));
        } else if (r.error().kind() == E2eErrorKind::Disconnected) {
            EXPECT_FALSE(logs.contains(spdlog::level::err, ""));
        }
        auto good = s.decrypt(s.answer(next_good, {0xAA}));
        ASSERT_TRUE(good) << good.error().display();
        EXPECT_EQ(good->payload, Bytes{0xAA});
    }
}

// An answer injected into the outer stream that does not authenticate leaves its number
// and the window as they were: the genuine answer under that number still opens, once.
// A record that authenticates uses up its number even when its content is refused.
TEST(E2eRoundTrip, OnlyAnAuthenticRecordUsesUpItsNumber) {
    struct Case {
        const char* name;
        std::function<HsmResponse(Session&)> forge;
        E2eErrorKind kind;
        bool genuine_opens;
    };
    // Rewrites only the trailing eight bytes and leaves the sealed fragment alone: claiming 1000
    // ends the payload in 03 E8.
    const auto claiming = [](HsmResponse r, std::uint64_t sequence) {
        for (int i = 0; i < 8; ++i) {
            r.payload[r.payload.size() - 8 + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(sequence >> (8 * (7 - i)));
        }
        return r;
    };
    const std::vector<Case> cases{
        {"flipped ciphertext byte",
         [](Session& s) {
             auto r = s.answer(4, {1});
             r.payload[3] ^= 1;
             return r;
         },
         E2eErrorKind::DecryptFailed, true},
        {"flipped tag byte",
         [](Session& s) {
             auto r = s.answer(4, {1});
             // Counting back nine bytes skips the 8-byte number and lands on the last byte of the
             // tag.
             r.payload[r.payload.size() - 9] ^= 0x40;
             return r;
         },
         E2eErrorKind::DecryptFailed, true},
        {"record of another number", [&](Session& s) { return claiming(s.answer(5, {1}), 4); },
         E2eErrorKind::DecryptFailed, true},
        {"cut-off record",
         [](Session& s) {
             auto r = s.answer(4, {1});
             // The cut is made near the front so that the trailing number still reads 4.
             r.payload.erase(r.payload.begin() + 2, r.payload.begin() + 6);
             return r;
         },
         E2eErrorKind::DecryptFailed, true},
        // Marking 1000 would move the window past 4.
        {"forged far ahead", [&](Session& s) { return claiming(s.answer(5, {1}), 1000); }, E2eErrorKind::DecryptFailed,
         true},
        {"authentic but unreadable packet data",
         [](Session& s) {
             auto rec = s.server->seal(4, kRecordTypeApplicationData, Bytes(20, 0));
             HsmResponse r;
             r.header.e2e_msg = 2;
             r.payload.assign(rec->begin() + 5, rec->end());
             for (int i = 7; i >= 0; --i) r.payload.push_back(static_cast<std::uint8_t>(std::uint64_t{4} >> (8 * i)));
             return r;
         },
         E2eErrorKind::E2eResponseFormattingFailed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        auto forged = s.decrypt(c.forge(s));
        EXPECT_THAT(forged, IsError(c.kind));
        // The window must be inspected before the genuine answer is tried, because opening that
        // one marks slot 4 itself.
        const auto& window = s.channel->connector().window();
        EXPECT_EQ(window.minimum_sequence(), SequenceWindow::kInitialMinimum);
        EXPECT_EQ(window.slot_set(4), !c.genuine_opens);

        auto genuine = s.decrypt(s.answer(4, {0xAA}));
        if (c.genuine_opens) {
            ASSERT_TRUE(genuine) << genuine.error().display();
            EXPECT_EQ(genuine->payload, Bytes{0xAA});
        } else {
            ASSERT_FALSE(genuine);
        }
        // Either way the number is used now: a replay is refused.
        EXPECT_THAT(s.decrypt(s.answer(4, {0xAA})), IsError(E2eErrorKind::Disconnected));
    }
}

TEST(E2eRoundTrip, SecretAnswerKeepsTheDataInSecretMemory) {
    Session s;
    auto r = decrypt_e2e_response_secret(*s.channel, s.answer(1, {7, 7, 7}));
    ASSERT_TRUE(r) << r.error().display();
    // The secret payload is copied into an ordinary vector only to compare it.
    EXPECT_EQ(Bytes(r->payload.as_slice().begin(), r->payload.as_slice().end()), (Bytes{7, 7, 7}));
    EXPECT_EQ(r->header.out_len, 3);
}

}  // namespace e2e_round_trip_test
}  // namespace velmora::e2e
