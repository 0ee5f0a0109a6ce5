// The record-only checks after a key was created: whether it reached enough HSMs (with the
// DEBUG line naming the shortfall) and which key cache request announces each creation
// mode. Removing a new object runs against the simulated cluster (integration tests).

#include "session/keys/new_key_cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora::session {
namespace new_key_cleanup_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::LogCapture;

std::shared_ptr<PersistentHsmKey> persistent_on(std::vector<std::uint32_t> nodes, std::uint64_t handle) {
    auto key = std::make_shared<PersistentHsmKey>();
    key->hsm_handle = handle_to_bytes(handle);
    for (const auto node : nodes) key->available_nodes.insert(node);
    return key;
}

std::vector<std::string> availability_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.target == kKeyAvailabilityHandlerLogTarget) out.push_back(std::string(test_support::level_name(r.level)) + "|" + r.message);
    }
    return out;
}

TEST(NewKeyAvailability, EnoughHsmsByTheKeyRecord) {
    const struct {
        const char* name;
        std::optional<std::vector<std::uint32_t>> nodes;  // none: a session key
        bool enough;
        std::vector<std::string> lines;
    } cases[] = {
        {"a session key on one HSM", std::nullopt, true, {}},
        {"persistent on no node", std::vector<std::uint32_t>{}, false,
         {"debug|Key(262158) must be available on at least 2 HSMs, but is actually on 0 HSMs"}},
        {"persistent on one node", std::vector<std::uint32_t>{1}, false,
         {"debug|Key(262158) must be available on at least 2 HSMs, but is actually on 1 HSMs"}},
        {"persistent on two nodes", std::vector<std::uint32_t>{1, 2}, true, {}},
        {"persistent on ten nodes", std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const HsmKey key = c.nodes ? HsmKey(persistent_on(*c.nodes, 262158))
                                   : create_ephemeral_key(0x2000E, std::weak_ptr<connection::HsmConnection>{},
                                                          std::nullopt);
        EXPECT_EQ(is_key_available_on_enough_hsms(key), c.enough);
        EXPECT_EQ(availability_lines(logs), c.lines);
        if (c.nodes) {
            LogCapture quiet;
            const auto handle = handle_if_on_enough_hsms(**key.persistent());
            EXPECT_EQ(handle, c.enough ? std::optional<std::uint64_t>(262158) : std::nullopt);
            EXPECT_THAT(quiet.records(), IsEmpty()) << "the handle form never logs";
        }
    }
}

TEST(NewKeyCacheOperation, EveryCreationModeHasItsRequestAndAQueryNone) {
    using M = core::OperationMode;
    using Op = codec::KeyCacheOperation;
    const struct {
        M mode;
        std::optional<Op> op;
    } rows[] = {
        {M::DeriveAesKey, Op::Derive},
        {M::DeriveDes3Key, Op::Derive},
        {M::DeriveGenericSecretKey, Op::Derive},
        {M::GenerateEcPrivateKey, Op::GenerateSymmetricKey},
        {M::GenerateEcPublicKey, Op::GenerateSymmetricKey},
        {M::GenerateRsaPrivateKey, Op::GenerateSymmetricKey},
        {M::GenerateRsaPublicKey, Op::GenerateSymmetricKey},
        {M::GenerateMlDsaPrivateKey, Op::GenerateSymmetricKey},
        {M::GenerateMlDsaPublicKey, Op::GenerateSymmetricKey},
        {M::GenerateTripleDesKey, Op::GenerateSymmetricKey},
        {M::GenerateAesKey, Op::GenerateSymmetricKey},
        {M::GenerateGenericSecretKey, Op::GenerateSymmetricKey},
        {M::ImportAesKey, Op::Unwrap},
        {M::ImportEcPrivateKey, Op::Unwrap},
        {M::ImportEcPublicKey, Op::Unwrap},
        {M::ImportGenericSecretKey, Op::Unwrap},
        {M::ImportRsaPrivateKey, Op::Unwrap},
        {M::ImportRsaPublicKey, Op::Unwrap},
        {M::ImportTripleDesKey, Op::Unwrap},
        {M::QueryObject, std::nullopt},
        {M::UnwrapAesKey, Op::Unwrap},
        {M::UnwrapEcPrivateKey, Op::Unwrap},
        {M::UnwrapGenericSecretKey, Op::Unwrap},
        {M::UnwrapRsaPrivateKey, Op::Unwrap},
        {M::UnwrapTripleDesKey, Op::Unwrap},
    };
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(M::UnwrapTripleDesKey) + 1) << "one row per mode";
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(core::name_of(rows[i].mode));
        EXPECT_EQ(static_cast<std::size_t>(rows[i].mode), i) << "rows in mode order";
        EXPECT_EQ(key_cache_operation_for(rows[i].mode), rows[i].op);
    }
}

}  // namespace new_key_cleanup_test
}  // namespace velmora::session
