// Masked objects on one connection against the simulated HSM: a key copied out through
// one connection and back in through another, the HSM's answers the extraction refuses
// or accepts at its edges, a throttled extraction, and a lost connection on both sides.

#include "connection/masked_object.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "codec/object_commands.hpp"
#include "connection/tests/login_loopback_fixture.hpp"
#include "marshaling/byte_order.hpp"
#include "sim/handlers_keys.hpp"
#include "sim/object_store.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection {
namespace masked_object_test {

using core::HsmConnectionErrorKind;
using test_support::IsError;
using marshaling::Bytes;
using spdlog::level::err;
using spdlog::level::trace;
using spdlog::level::warn;
using testing::kCryptoHandle;

// The message type and an opcode together pick the command whose answer a test scripts with
// sim_->on.
constexpr std::uint8_t kLibraryMessage = 0x56;
constexpr std::uint16_t kExtractOpcode = 0xF0;
constexpr std::uint16_t kInsertOpcode = 0xF1;
constexpr std::uint32_t kAesKeyType = 0x1F;
constexpr std::size_t kRecordHead = 16;  // the answer record before the object's length

// An extraction answer: the record, then `announced` as the object's length, then `data`.
sim::SimReply extract_answer(std::uint32_t announced, const Bytes& data) {
    // The length goes in big-endian at offset 16 and the object starts at offset 20.
    // extract_answer(2, {1, 2, 3}) gives 23 bytes: 16 zeros, 00 00 00 02, then 01 02 03.
    // `announced` is not checked against data.size(), so a case can make the two disagree.
    Bytes payload(kRecordHead + 4, 0);
    marshaling::put_be<std::uint32_t>(payload, kRecordHead, announced);
    payload.insert(payload.end(), data.begin(), data.end());
    return sim::SimReply::ok(std::move(payload));
}

// Matches the level exactly rather than as a threshold and keeps the order of logging, so a test
// can compare the whole list and thereby rule out further messages.
std::vector<std::string> messages(const std::vector<test_support::LogRecord>& records,
                                  spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        if (r.level == level) out.push_back(r.message);
    }
    return out;
}
// The operations' own trace lines (the codec and the channel write theirs too).
std::vector<std::string> steps(const std::vector<test_support::LogRecord>& records) {
    std::vector<std::string> out;
    // Tests take back() of this list as the last step an operation reached before it ended, which
    // holds only while lines from other log targets are left out.
    for (const auto& r : records) {
        if (r.level == trace && r.target == kHsmConnectionImplLogTarget) out.push_back(r.message);
    }
    return out;
}

// Puts the simulator's key commands on top of the login fixture. The handlers work on store_, so a
// test can create, read or destroy a key there directly and see what the commands did to it.
class MaskedObjectTest : public login_testing::LoginLoopbackTest {
public:
    void SetUp() override {
        // The base creates the simulator that the key handlers are installed on, so it has to run
        // first.
        LoginLoopbackTest::SetUp();
        keys_ = std::make_unique<sim::KeyHandlers>(store_);
        keys_->install(*sim_);
    }
    std::uint64_t aes_key() {
        auto handle = store_.generate_secret(kAesKeyType, 32, {});
        EXPECT_TRUE(handle.has_value());
        // If generation failed, the expectation above has already marked the test as failed; 0
        // merely lets the helper return a handle.
        return handle.value_or(0);
    }

    // Declared before keys_, so it is destroyed after the handlers that were given it.
    sim::ObjectStore store_;
    std::unique_ptr<sim::KeyHandlers> keys_;
};

TEST_F(MaskedObjectTest, AKeyCopiedOutThroughOneConnectionComesBackThroughAnother) {
    auto source = connected();
    auto target = connected();
    const std::uint64_t key = aes_key();
    // Taken now because the store's own copy is destroyed before the insertion; it is the
    // reference for both the masking check and the final comparison.
    const Bytes value = store_.secret_bytes(key).value();

    const std::uint32_t source_session = source->get_session_handle().value();
    const std::uint32_t target_session = target->get_session_handle().value();
    ASSERT_NE(source_session, target_session) << "each connection its own session";

    auto blob = rt_.run(extract_masked_object(*source, key, source_session));
    ASSERT_TRUE(blob) << blob.error().display();
    EXPECT_FALSE(blob->empty());
    EXPECT_EQ(std::search(blob->begin(), blob->end(), value.begin(), value.end()), blob->end())
        << "the key's value travels masked";
    // With the key gone from the store, only the insertion can bring it back under the same
    // handle. Had it stayed, the checks on the restored object would pass even if the insertion
    // did nothing.
    ASSERT_TRUE(store_.destroy(key));

    auto inserted = rt_.run(insert_masked_object(*target, key, *blob, target_session));
    ASSERT_TRUE(inserted) << inserted.error()->display();
    const auto restored = store_.object(key);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->key_type, kAesKeyType);
    EXPECT_EQ(store_.secret_bytes(key), value);
    EXPECT_TRUE(logs_.contains(trace, fmt::format("Mask object extraction successful for key_handle {}", key)));
    EXPECT_TRUE(logs_.contains(trace, "Processing Insert Masked Object Response"));
}

// Feeds scripted answers to one connection in turn. The refused lengths come before the last case,
// so an answer that fails to parse must also leave the connection usable for the next request.
TEST_F(MaskedObjectTest, ExtractionAnswers) {
    struct Case {
        const char* name;
        sim::SimReply reply;
        // Set means success, even when it holds no bytes: Bytes{} expects an empty object, while
        // {} expects an error and leaves the decision to `kind`.
        std::optional<Bytes> blob;        // on success
        std::optional<MaskedObjectErrorKind> kind;
        // Left empty where only the kind is compared.
        std::string display;              // of the error
    };
    // The object's length field ends at byte 20. An answer of 16 bytes therefore has no length to
    // read, and an announced 4 with 3 bytes behind it runs past the end; both give InvalidLength.
    // An announced 2 with 3 bytes is accepted and cut to the first 2.
    const Case cases[] = {
        {"object as long as announced", extract_answer(3, {1, 2, 3}), Bytes{1, 2, 3}, {}, ""},
        {"bytes after the announced object are left", extract_answer(2, {1, 2, 3}), Bytes{1, 2}, {}, ""},
        {"an empty object", extract_answer(0, {}), Bytes{}, {}, ""},
        {"announced length beyond the answer", extract_answer(4, {1, 2, 3}), {}, MaskedObjectErrorKind::InvalidLength,
         "Length of the masked object returned is invalid"},
        {"answer shorter than its record", sim::SimReply::ok(Bytes(kRecordHead, 0)), {},
         MaskedObjectErrorKind::InvalidLength, "Length of the masked object returned is invalid"},
        {"the HSM refuses", sim::SimReply::with_status(0x30000080), {}, MaskedObjectErrorKind::Internal, ""},
    };
    auto connection = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of the handler from SetUp or from the case before. The reply is captured
        // by value, so the handler doesn't depend on the loop's reference.
        sim_->on(kLibraryMessage, kExtractOpcode, [reply = c.reply](const sim::SimRequest&) { return reply; });
        auto result = rt_.run(extract_masked_object(*connection, 0x123, kCryptoHandle));
        if (c.blob) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(*result, *c.blob);
            continue;
        }
        if (c.display.empty()) {
            EXPECT_THAT(result, IsError(*c.kind));
        } else {
            EXPECT_THAT(result, IsError(*c.kind, c.display));
        }
    }
}

// 0xDEAD was never put in the store, so here the refusal comes from the key handlers themselves
// and not from a scripted status.
TEST_F(MaskedObjectTest, AnUnknownKeyIsAnInternalError) {
    auto connection = connected();
    auto result = rt_.run(extract_masked_object(*connection, 0xDEAD, kCryptoHandle));
    EXPECT_THAT(result, IsError(MaskedObjectErrorKind::Internal));
    EXPECT_FALSE(logs_.contains(trace, "Mask object extraction successful"));
}

TEST_F(MaskedObjectTest, AThrottledExtractionIsSentAgain) {
    auto connection = connected();
    logs_.clear();
    // Shared between the handler, which the simulator keeps, and the test, which reads the count
    // afterwards.
    auto calls = std::make_shared<std::atomic<int>>(0);
    sim_->on(kLibraryMessage, kExtractOpcode, [calls](const sim::SimRequest&) {
        // fetch_add returns the count before the increment, so only the first request sees 0 and
        // is throttled; the second gets the two-byte object.
        if (calls->fetch_add(1) == 0) return sim::SimReply::with_status(sim::kThrottledStatus);
        return extract_answer(2, {7, 8});
    });
    auto result = rt_.run(extract_masked_object(*connection, 0x123, kCryptoHandle));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, (Bytes{7, 8}));
    EXPECT_EQ(calls->load(), 2);
    const auto warnings = messages(logs_.records(), warn);
    ASSERT_EQ(warnings.size(), 1U);
    // rfind with position 0 is a prefix test, so text after the full stop is not compared. The 1ms
    // comes from the fixture's QuickRetry.
    EXPECT_EQ(warnings[0].rfind(fmt::format("HL001: Throttling request and waiting 1ms for retry #1 on {}.",
                                            connection->display()),
                                0),
              0U)
        << warnings[0];
    EXPECT_EQ(logs_.count(trace, "Processing extract masked key response"), 1U) << "the answer is read once";
}

TEST_F(MaskedObjectTest, ARequestOnAnotherSessionIsAnInternalError) {
    auto connection = connected();
    // A key that exists, so that the session handle is the only thing wrong with the request.
    const std::uint64_t key = aes_key();
    logs_.clear();
    // The connection's own session is 0x3A; passing 0x2A ends in a Provider error before any
    // answer is processed.
    auto result = rt_.run(extract_masked_object(*connection, key, testing::kManagementHandle));
    EXPECT_THAT(result, IsError(MaskedObjectErrorKind::Provider));
    EXPECT_FALSE(logs_.contains(trace, "Processing extract masked key response"));
    EXPECT_EQ(messages(logs_.records(), err),
              std::vector<std::string>{"E2e session handle is different from the passed in session handle."});
}

TEST_F(MaskedObjectTest, ALostConnectionEndsBeforeAnythingIsSent) {
    auto connection = unconnected();
    // 24 bytes is one 16-byte block plus 8, a length the request builder accepts, so the insertion
    // gets as far as the missing connection.
    const Bytes blob(24, 0x5A);

    auto extracted = rt_.run(extract_masked_object(*connection, 0x123, kCryptoHandle));
    EXPECT_THAT(extracted, IsError(MaskedObjectErrorKind::Device,
                                   "Communication with the device was lost during the execution of the function."));
    // Extraction converts the lost connection into its own Device error and logs the cause once.
    // Insertion, further down, hands the HsmConnectionError on unchanged.
    EXPECT_EQ(messages(logs_.records(), err), std::vector<std::string>{"HSM is disconnected"});
    const auto extraction_traces = steps(logs_.records());
    ASSERT_FALSE(extraction_traces.empty());
    EXPECT_EQ(extraction_traces.back(), "Extracting masked key");

    logs_.clear();
    auto inserted = rt_.run(insert_masked_object(*connection, 0x123, blob, kCryptoHandle));
    ASSERT_FALSE(inserted);
    // The pointer form of dynamic_cast yields null for another error type, which lets the
    // assertion print the actual error instead of throwing.
    const auto* lost = dynamic_cast<const core::HsmConnectionError*>(&inserted.error().get());
    ASSERT_NE(lost, nullptr) << inserted.error()->display();
    EXPECT_EQ(lost->kind(), HsmConnectionErrorKind::Disconnected);
    EXPECT_EQ(inserted.error()->display(), "HSM is disconnected");
    EXPECT_TRUE(messages(logs_.records(), err).empty()) << "nothing converted, nothing logged";
    const auto insertion_traces = steps(logs_.records());
    ASSERT_FALSE(insertion_traces.empty());
    EXPECT_EQ(insertion_traces.back(), fmt::format("Dispatching insert masked object request to {}",
                                                   connection->hsm_info().debug()));
    // Covers both calls, since the simulator has been running from SetUp on.
    EXPECT_EQ(sim_->requests_received(), 0U);
}

// The status sent by the HSM comes back as the code of a FirmwareError, unlike a refused
// extraction, which is reported as Internal.
TEST_F(MaskedObjectTest, AnInsertionTheHsmRefusesCarriesItsFirmwareError) {
    auto connection = connected();
    sim_->on(kLibraryMessage, kInsertOpcode,
             [](const sim::SimRequest&) { return sim::SimReply::with_status(129); });
    logs_.clear();
    auto inserted = rt_.run(insert_masked_object(*connection, 0x123, Bytes(24, 0x5A), kCryptoHandle));
    ASSERT_FALSE(inserted);
    const auto* refused = dynamic_cast<const core::FirmwareError*>(&inserted.error().get());
    ASSERT_NE(refused, nullptr) << inserted.error()->display();
    EXPECT_EQ(refused->code(), 129U);
    // The last step is the processing of the response, so the error arises from the answer and not
    // from sending.
    EXPECT_EQ(steps(logs_.records()).back(), "Processing Insert Masked Object Response");
}

TEST_F(MaskedObjectTest, AnObjectTheBuilderRefusesIsNeverSent) {
    auto connection = connected();
    logs_.clear();
    // A masked object is a key wrap: 8 bytes more than whole 16-byte blocks.
    auto inserted = rt_.run(insert_masked_object(*connection, 0x123, Bytes(16, 0x5A), kCryptoHandle));
    ASSERT_FALSE(inserted);
    EXPECT_NE(dynamic_cast<const codec::InsertMaskedObjectRequestError*>(&inserted.error().get()), nullptr)
        << inserted.error()->display();
    // 291 is 0x123 in decimal. As the sole step logged, it shows that the call ended before the
    // dispatching step that a well-formed object reaches.
    EXPECT_EQ(steps(logs_.records()), std::vector<std::string>{"Preparing insert masked object 291 request"});
}

}  // namespace masked_object_test
}  // namespace velmora::connection
