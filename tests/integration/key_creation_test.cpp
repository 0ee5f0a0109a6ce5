// The common creation flow against simulated HSMs, with a step that puts the new object
// into one node's store itself: what is refused before the step runs, what the flow makes
// of the object afterwards (key object, cloning object, replication), the availability
// check at creation, and removing the new object again after a later failure (a session
// object deleted, a token object tombstoned, UX000 when that is refused too).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/keys/key_creation.hpp"
#include "session/keys/new_key_cleanup.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"
#include "sim/sim_cluster.hpp"
#include "sim_session_fixture.hpp"
#include "support/error_matchers.hpp"

namespace velmora::integration {
namespace key_creation_test {

using test_support::IsError;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using core::Attribute;
using core::AttributeTag;
using core::OperationMode;

constexpr std::chrono::seconds kLongWait = sim::testing::kSessionLongWait;
// The log target that create_key_internal writes its lines under. The tests that call
// discard_new_object or delete_new_key directly pass the same target, so lines() finds the cleanup
// messages in the same place.
constexpr std::string_view kTarget = "velmora_provider::ark1::session::key_management::provider_key_builder::create_key_internal";

// Writes straight into the simulated store, with no session or connection involved, so a test can
// choose the exact handle and node. The result of restore is dropped; tests look at held() or at
// the log instead. The 16-byte value has no tie to the Size of 32 in the template, and no test
// here compares it.
void creation_put_key(sim::ObjectStore& store, std::uint64_t handle) {
    sim::SimObject object{.handle = handle, .object_class = sim::kClassSecretKey, .key_type = sim::kKeyTypeAes};
    (void)store.restore(std::move(object), nullptr, sim::Bytes(16, 0x11));
}

// What the step saw and did.
struct StepRecord {
    // Tells a refusal before the step (0) from a failure after it (1). The count adds up across
    // runs, so a test that loops over rows resets the record first.
    std::size_t calls = 0;
    // The template as the flow handed it over, after its defaults were merged in.
    std::vector<Attribute> attributes;
};

// Puts an AES object under `handle` into `node`'s store (unless `stored` is false: the
// HSM then lacks it) and reports it as made on that node; `after` runs before it returns.
boost::asio::awaitable<std::expected<session::CreatedObject, session::KeyCreationError>> creation_fake_step(
    StepRecord* record, session::CreationInput input, sim::ObjectStore* store, std::uint64_t handle,
    std::shared_ptr<connection::HsmConnection> connection, std::function<void()> after) {
    // `record` points into the fixture, so the fixture has to outlive the coroutine. The other
    // arguments apart from `store` are held by value in the coroutine frame.
    ++record->calls;
    record->attributes = std::move(input.attributes);
    // With no store the handle is still reported as created, so later requests for it meet an HSM
    // that does not know it.
    if (store != nullptr) creation_put_key(*store, handle);
    // Runs when the object already exists but the flow has not yet got its handle back, which is
    // the moment to take something away from under the flow.
    if (after) after();
    co_return session::CreatedObject{handle, std::move(connection)};
}

// Nothing means that the template has no Token at all, which is different from Token=false. The
// tag is checked before get() is dereferenced.
std::optional<bool> token_of(const std::vector<Attribute>& attributes) {
    for (const auto& a : attributes) {
        if (a.tag() == AttributeTag::Token) return *a.get<AttributeTag::Token>();
    }
    return std::nullopt;
}

// Drives create_key_internal with a step that cannot fail by itself, so an error comes from the
// flow around it. A test calls start(), builds a template with aes_builder(), runs create() with a
// step from step_on(), then judges the outcome by the returned key, the log lines and what the
// simulated stores hold.
class KeyCreationTest : public sim::testing::SimSessionSuite {
protected:
    // An ASSERT that fails in here leaves just this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void start(std::size_t nodes = 2, bool check_at_creation = false) {
        ASSERT_NO_FATAL_FAILURE(start_session(sim::SimCluster::Options{.nodes = nodes}, sim::testing::quick_session_hooks(),
                                              check_at_creation ? R"({"check_key_availability_at_creation": true})" : ""));
        // Lines logged while the session started must not count in tests that compare the complete
        // list of messages.
        logs_.clear();
    }
    // Without Size an AES generation template is refused as incomplete; `with_size` false is for
    // tests that want that refusal or use a mode that gets past the check without it.
    session::ProviderKeyBuilder aes_builder(std::shared_ptr<session::BreltonSession> session, bool with_size = true,
                                            OperationMode mode = OperationMode::GenerateAesKey) {
        auto builder = session::new_attribute_template_builder(session, mode, std::nullopt);
        if (with_size) {
            // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
            // has to return a builder.
            EXPECT_TRUE(builder.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Size>(32)));
        }
        return builder;
    }
    // The store and the connection are looked up when the step runs, not when it is built. The
    // lambda is no coroutine itself: it passes its captures on by value, so the awaitable does not
    // depend on the lambda staying alive. It does depend on step_ and on the cluster's store.
    session::CreationStep step_on(std::size_t node, std::uint64_t handle, bool stored = true,
                                  std::function<void()> after = {}) {
        return [this, node, handle, stored, after](session::CreationInput input) {
            return creation_fake_step(&step_, std::move(input), stored ? &cluster_->store(node) : nullptr, handle,
                                      members_[node], after);
        };
    }
    // Waits for the flow to finish, including its cleanup, so logs and stores can be checked
    // straight afterwards. The builder is borrowed and has to live until then.
    std::expected<session::HsmKey, session::KeyCreationError> create(session::ProviderKeyBuilder& builder,
                                                                      session::CreationStep step) {
        return rt_.run(session::create_key_internal(builder, std::move(step)), kLongWait);
    }

    StepRecord step_;
    // Messages of exactly this target and level, in recorded order. Comparing the whole list with
    // an empty one therefore also proves that nothing was logged there.
    std::vector<std::string> lines(std::string_view target, spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == target && r.level == level) out.push_back(r.message);
        }
        return out;
    }
    // Reads the simulated store directly, so it still answers when the connection to that node is
    // down.
    bool held(std::size_t node, std::uint64_t handle) { return cluster_->store(node).object(handle).has_value(); }
};

// The removal goes to one connection only. Session handles in this table have 0x0002 in their
// upper half and token handles 0x0004: 0x2000E is 131086, and 262158 is 0x0004000E.
TEST_F(KeyCreationTest, ANewObjectOnlyItsHsmHoldsIsRemovedThere) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        std::uint64_t handle;
        bool stored;                    // the creating HSM holds it
        // Compared as complete text, including the doubled full stop. In the two refused rows this
        // line is the only sign of failure, since the test gets no result back from the call.
        std::vector<std::string> errors;  // the UX000 line when refused
    } cases[] = {
        {"a session object is deleted", 0x2000E, true, {}},
        {"a token object is tombstoned", 262158, true, {}},
        {"a session object the HSM lacks", 0x2000F, false,
         {"UX000: Unable to delete key(131087(0x0002000F)) because of The specified key handle is not valid.. Please "
          "clean up the key manually."}},
        {"a token object the HSM lacks", 262159, false,
         {"UX000: Unable to delete key(262159(0x0004000F)) because of The specified key handle is not valid.. Please "
          "clean up the key manually."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        if (c.stored) creation_put_key(cluster_->store(0), c.handle);
        // Node 1 holds the handle in every row, so a removal that went out to the whole cluster
        // would fail the check on node 1 below.
        creation_put_key(cluster_->store(1), c.handle);  // another HSM's object of that handle stays
        rt_.run(session::discard_new_object(members_[0], c.handle, kTarget), kLongWait);
        EXPECT_FALSE(held(0, c.handle));
        EXPECT_TRUE(held(1, c.handle));
        EXPECT_EQ(lines(kTarget, spdlog::level::err), c.errors);
    }
    logs_.clear();
    // With no connection there is nothing to send to. The call still completes and reports the
    // handle for manual cleanup, with lost communication as the reason.
    rt_.run(session::discard_new_object(nullptr, 262160, kTarget), kLongWait);
    EXPECT_THAT(lines(kTarget, spdlog::level::err),
                ElementsAre("UX000: Unable to delete key(262160(0x00040010)) because of Communication with the device "
                            "was lost during the execution of the function.. Please clean up the key manually."));
}

// Unlike discard_new_object, delete_new_key works on a key object through the session and reaches
// every node that holds the key.
TEST_F(KeyCreationTest, ANewKeyTheClusterHoldsIsDeletedEverywhere) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        std::vector<std::size_t> holders;
        std::vector<std::string> errors;
    } cases[] = {
        {"held by both nodes", {0, 1}, {}},
        {"held by neither",
         {},
         {"UX000: Unable to delete key(the new key) because of The specified key handle is not valid.. Please clean "
          "up the key manually."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        // Both rows share this handle. The second row relies on the first having removed it from
        // both nodes.
        constexpr std::uint64_t kHandle = 262170;
        for (std::size_t node : c.holders) creation_put_key(cluster_->store(node), kHandle);
        // A key object can be made for a handle that the HSM does not hold, which the second row
        // needs.
        auto key = rt_.run(session::create_persistent_key(kHandle, members_[0], std::nullopt));
        // "the new key" is the name under which the key appears in the UX000 line, where
        // discard_new_object prints the handle.
        rt_.run(session::delete_new_key(session_->internal(), session_->mode(), key, "the new key", kTarget), kLongWait);
        EXPECT_FALSE(held(0, kHandle));
        EXPECT_FALSE(held(1, kHandle));
        EXPECT_EQ(lines(kTarget, spdlog::level::err), c.errors);
    }
}

// The step would put an object on node 0 if it ran, so a call count of 0 and an empty store
// together show that the refusal came first.
TEST_F(KeyCreationTest, RefusalsBeforeTheStepSendNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    enum class Session { Live, ReadOnly, Gone };
    const struct {
        const char* name;
        Session session;
        // The read-only row leaves Size out as well. Getting SessionReadOnly, with no line about
        // the missing Size, proves that the session is checked before the attributes.
        bool with_size;
        std::string error;
        std::vector<std::string> errors;  // ERROR lines of the flow
    } cases[] = {
        {"the session was closed", Session::Gone, true, "Device(Disconnected)", {}},
        {"a read-only session, before the required attributes", Session::ReadOnly, false, "Session(SessionReadOnly)", {}},
        {"an AES template without Size", Session::Live, false, "Attribute(IncompleteTemplate)",
         {"Attribute Size is missing for this operation."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        step_ = {};
        // The other two rows get a session of their own, writable for Gone and read-only for
        // ReadOnly, so that the fixture's session_ is left alone.
        auto session = c.session == Session::Live ? session_ : rt_.run(session::create_session(provider_, c.session != Session::ReadOnly));
        auto builder = aes_builder(session, c.with_size);
        // The builder has to be made while the session is alive. Dropping the test's reference
        // afterwards leaves the flow with a builder whose session is gone.
        if (c.session == Session::Gone) session.reset();
        auto result = create(builder, step_on(0, 262158));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().debug(), c.error);
        EXPECT_EQ(lines(kTarget, spdlog::level::err), c.errors);
        EXPECT_EQ(step_.calls, 0u);
        EXPECT_FALSE(held(0, 262158));
    }
}

// The rows share one cluster and differ in handle, so no row meets an object left by another.
TEST_F(KeyCreationTest, TheNewObjectBecomesAKeyObject) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        std::uint64_t handle;
        bool stored;        // the HSM holds it, so its cloning object can be read
        bool token;         // the caller set Token=true
        bool ephemeral;
        // These are node ids, not store indexes: the object put into store 0 shows up as node 1.
        std::vector<std::uint32_t> nodes;  // a persistent key's holders after replication
        // Only the beginnings of the messages; the reason that follows the colon is not pinned
        // down.
        std::vector<std::string> warnings;
        std::string created;  // the INFO line
    } cases[] = {
        {"a token object, replicated to the second HSM", 262158, true, true, false, {1, 2}, {},
         "Key created on the HSM with handle: 262158(0x0004000E)"},
        {"a session object: no cloning object asked for", 0x2000E, true, false, true, {}, {},
         "Key created on the HSM with handle: 131086(0x0002000E)"},
        {"no cloning object: reported, the key made all the same", 262159, false, false, false, {1},
         {"CC000: Cannot retrieve cloning object for new key 262159 due to: "},
         "Key created on the HSM with handle: 262159(0x0004000F)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        step_ = {};
        auto builder = aes_builder(session_);
        if (c.token) {
            ASSERT_TRUE(builder.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Token>(true)));
        }
        auto key = create(builder, step_on(0, c.handle, c.stored));
        ASSERT_TRUE(key.has_value()) << key.error().display();
        EXPECT_EQ(step_.calls, 1u);
        // Comparing an optional with a bool fails when the optional is empty. Rows with `token`
        // false therefore check that the flow added Token=false, not merely that Token=true is
        // missing.
        EXPECT_EQ(token_of(step_.attributes), c.token) << "a caller's Token survives the defaults";
        const auto kept = lines(session::kAddAttributeLogTarget, spdlog::level::debug);
        // The default is skipped, with this line, just when the caller has set Token already: one
        // line in the first row, none in the others.
        EXPECT_EQ(std::count(kept.begin(), kept.end(), "Not setting Token(false) since it's already set"), c.token ? 1 : 0);
        EXPECT_EQ(key->handle(), c.handle);
        // Whether the key is ephemeral follows the handle, not the template. The third row is
        // created with Token=false, yet its handle 262159 yields a persistent key.
        EXPECT_EQ(key->ephemeral() != nullptr, c.ephemeral);
        if (!c.ephemeral) {
            EXPECT_EQ((*key->persistent())->available_nodes.snapshot(), c.nodes);
        }
        EXPECT_THAT(lines(kTarget, spdlog::level::info), ElementsAre(c.created));
        const auto warnings = lines(kTarget, spdlog::level::warn);
        // Has to stop the row on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_THAT(warnings[i], StartsWith(c.warnings[i]));
        const auto traces = lines(kTarget, spdlog::level::trace);
        // Expected once for the first row alone: the second is a session object, and in the third
        // the HSM has no object to read a cloning object from.
        EXPECT_EQ(std::count(traces.begin(), traces.end(),
                             fmt::format("Successfully retrieved cloning object for new key {}", c.handle)),
                  c.stored && !c.ephemeral ? 1 : 0);
        EXPECT_THAT(traces, Contains(StartsWith("Successfully created hsm key object. Key: ")));
    }
}

// Once the object exists, a failure of the flow removes it again and keeps its own error.
TEST_F(KeyCreationTest, ALaterFailureRemovesTheNewObject) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* name;
        std::uint64_t handle;
        bool stored;
        std::vector<std::string> errors;
    } cases[] = {
        {"a query template cannot create", 262158, true, {"Invalid OperationMode for key creation."}},
        {"and the removal is refused too", 262159, false,
         {"Invalid OperationMode for key creation.",
          "UX000: Unable to delete key(262159(0x0004000F)) because of The specified key handle is not valid.. Please "
          "clean up the key manually."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        // QueryObject gets through the checks before the step without a Size, and is turned down
        // only once the object exists. The UX000 line of the second row, which names the new
        // handle, confirms that order.
        auto builder = aes_builder(session_, false, OperationMode::QueryObject);
        auto result = create(builder, step_on(0, c.handle, c.stored));
        ASSERT_FALSE(result.has_value());
        // Both rows expect the same error: a refused removal adds a log line but does not replace
        // the error that caused it.
        EXPECT_EQ(result.error().debug(), "Provider(InternalError(InvalidOperationMode))");
        EXPECT_FALSE(held(0, c.handle));
        EXPECT_EQ(lines(kTarget, spdlog::level::err), c.errors);
    }
}

TEST_F(KeyCreationTest, AProviderGoneAfterTheStepRemovesTheNewObject) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto builder = aes_builder(session_);
    // The fixture drops its provider while the step is still running. The removal can still work
    // because it has the connection that the step returned, which members_ keeps alive.
    auto result = create(builder, step_on(0, 262158, true, [this] { provider_.reset(); }));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "Device(Disconnected)");
    EXPECT_FALSE(held(0, 262158));
    // No UX000 line, so the object was removed and not just given up on.
    EXPECT_THAT(lines(kTarget, spdlog::level::err), IsEmpty());
}

TEST_F(KeyCreationTest, ACreatingConnectionLostAfterTheStep) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Disconnecting up front has the same effect as a loss after the step, because the fake step
    // writes to the store without using the connection it returns.
    rt_.run(members_[1]->disconnect(), kLongWait);
    logs_.clear();
    auto builder = aes_builder(session_);
    auto result = create(builder, step_on(1, 262158));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "Device(Disconnected)");
    const auto errors = lines(kTarget, spdlog::level::err);
    // The first line is the flow's own failure, whose text is left open; the second is the refused
    // removal. The size is asserted before errors[1] is read.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[1], StartsWith("UX000: Unable to delete key(262158(0x0004000E)) because of "))
        << "the HSM cannot be reached to remove it";
    EXPECT_TRUE(held(1, 262158));
}

// The check asks for at least 2 HSMs. With one node a persistent key falls short and is deleted
// again, while a session key is let through and a second node satisfies the check by replication.
TEST_F(KeyCreationTest, AvailabilityAtCreation) {
    const struct {
        const char* name;
        std::size_t nodes;
        bool check;
        std::uint64_t handle;
        bool created;
    } cases[] = {
        {"checked, one HSM: the persistent key is deleted again", 1, true, 262158, false},
        {"checked, one HSM: a session key passes", 1, true, 0x2000E, true},
        {"checked, replicated to a second HSM", 2, true, 262158, true},
        {"not checked, one HSM", 1, false, 262158, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has already set up the first row, and tears down the last. The
        // address comparison picks out the first row without a counter.
        if (&c != &cases[0]) {  // a fresh cluster and provider per row
            TearDown();
            SimClusterSuite::SetUp();
        }
        ASSERT_NO_FATAL_FAILURE(start(c.nodes, c.check));
        auto builder = aes_builder(session_);
        // Handles of persistent keys go with a template that says Token=true; a session handle
        // leaves Token to the flow's default.
        if (!session::is_session_handle(c.handle)) {
            ASSERT_TRUE(builder.attribute_template_builder.validate_attribute(Attribute::of<AttributeTag::Token>(true)));
        }
        auto key = create(builder, step_on(0, c.handle));
        const auto errors = lines(kTarget, spdlog::level::err);
        if (c.created) {
            ASSERT_TRUE(key.has_value()) << key.error().display();
            EXPECT_TRUE(held(0, c.handle));
            EXPECT_THAT(errors, IsEmpty());
            continue;
        }
        ASSERT_THAT(key, IsError(session::KeyCreationErrorKind::KeyCreation));
        // The handle is printed as eight bytes, most significant first: 262158 is 0x0004000E,
        // which gives 0, 0, 0, 0, 0, 4, 0, 14.
        EXPECT_THAT(key.error().display(), StartsWith("Key Persistent(PersistentHsmKey { hsm_handle: [0, 0, 0, 0, 0, 4, 0, 14]"));
        EXPECT_THAT(key.error().display(),
                    HasSubstr(" does not meet the availability requirements - The key must be available on at least 2 "
                              "HSMs during creation."));
        // Exactly one error line, so the deletion that it announces was not followed by a UX000
        // refusal.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], StartsWith("KS000: Unable to synchronize key(Persistent(PersistentHsmKey {"));
        EXPECT_THAT(errors[0], HasSubstr(") to cluster during creation, deleting key."));
        EXPECT_EQ(lines(session::kKeyAvailabilityHandlerLogTarget, spdlog::level::debug).size(), 1u) << "the shortfall line";
        EXPECT_FALSE(held(0, c.handle));
    }
}

}  // namespace key_creation_test
}  // namespace velmora::integration
