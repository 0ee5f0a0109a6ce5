// HSM-side failures as the key storage functions report them: a refused signature, a
// search or an attribute read that every HSM refuses during open, enumeration, property
// read and export (the export's internal error among them).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ksp_key_fixture.hpp"
#include "sim/handler_wire.hpp"
#include "sim/object_store.hpp"

namespace velmora::ksp {
namespace hsm_failures_test {

using platform::ERROR_SUCCESS;
using platform::NTE_FAIL;
using platform::STATUS_INTERNAL_ERROR;
using sim::CommandRefusals;

constexpr std::uint32_t kDeviceFailure = 152;
constexpr std::uint32_t kKeyNotPermitted = 281;
// Enough for every attempt the retries and the second HSM make.
constexpr std::size_t kAlways = 1000;

// The key commands of one kind: searches, or attribute reads.
const std::vector<std::uint16_t> kSearches = {0xCD, 0xCE};
const std::vector<std::uint16_t> kAttributeReads = {0x13, 0x14, 0x21, 0x22};

class HsmFailures : public testing::KspKeySuite {
protected:
    // Every HSM refuses the commands `opcodes` of `msg_type` with `status` from now on.
    void refuse_everywhere(std::uint8_t msg_type, const std::vector<std::uint16_t>& opcodes, std::uint32_t status) {
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            for (const auto opcode : opcodes) {
                cluster_->refusals(i).refuse(
                    CommandRefusals::Refusal{.msg_type = msg_type, .opcode = opcode, .status = status, .times = kAlways});
            }
        }
    }
    void clear_refusals() {
        for (std::size_t i = 0; i < cluster_->size(); ++i) cluster_->refusals(i).clear();
    }
    [[nodiscard]] std::size_t refused() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < cluster_->size(); ++i) n += cluster_->refusals(i).refused();
        return n;
    }
};

// The HSM's refusal of the signature itself fails SignHash, and the key signs again once
// the HSM does.
TEST_F(HsmFailures, ARefusedSignatureFailsSignHash) {
    (void)make_pair(testing::KeyKind::P256, "f-sign");
    const NCRYPT_KEY_HANDLE key = opened(u"f-sign");
    std::vector<std::uint8_t> digest(32, 0x5A);
    std::vector<std::uint8_t> signature(64);
    DWORD written = 0;
    const auto sign = [&] {
        return VelmoraKspSignHash(provider_, key, nullptr, digest.data(), static_cast<DWORD>(digest.size()),
                                  signature.data(), static_cast<DWORD>(signature.size()), &written, 0);
    };
    refuse_everywhere(sim::handler_wire::kMsgCrypto, {0x601E}, kKeyNotPermitted);
    EXPECT_EQ(sign(), NTE_FAIL);
    EXPECT_GT(refused(), 0u);
    EXPECT_TRUE(logs_.contains(spdlog::level::debug, "VelmoraKspSignHash failed, returning"));
    clear_refusals();
    EXPECT_EQ(sign(), ERROR_SUCCESS);
    EXPECT_EQ(written, 64u);
    EXPECT_EQ(VelmoraKspFreeKey(provider_, key), ERROR_SUCCESS);
}

// A search or an attribute read refused by every HSM fails the export that needs it with
// its own status, names the failure, and leaves nothing half done: once the HSMs answer
// again the same call succeeds.
TEST_F(HsmFailures, ARefusedSearchOrAttributeReadFailsTheExport) {
    (void)make_pair(testing::KeyKind::P256, "f-key");
    const NCRYPT_KEY_HANDLE key = opened(u"f-key");
    const auto open = [this]() -> SECURITY_STATUS {
        NCRYPT_KEY_HANDLE other = 0;
        const SECURITY_STATUS status = open_key(u"f-key", &other);
        if (status == ERROR_SUCCESS) {
            EXPECT_EQ(VelmoraKspFreeKey(provider_, other), ERROR_SUCCESS);
        }
        return status;
    };
    const auto enumerate = [this]() -> SECURITY_STATUS {
        void* state = nullptr;
        NCryptKeyName* name = nullptr;
        const SECURITY_STATUS status = VelmoraKspEnumKeys(provider_, nullptr, &name, &state, 0);
        if (name != nullptr) {
            EXPECT_EQ(VelmoraKspFreeBuffer(name), ERROR_SUCCESS);
        }
        if (state != nullptr) {
            EXPECT_EQ(VelmoraKspFreeBuffer(state), ERROR_SUCCESS);
        }
        return status;
    };
    const auto read_property = [this, key]() -> SECURITY_STATUS {
        DWORD size = 0;
        return VelmoraKspGetKeyProperty(provider_, key, u"Length", nullptr, 0, &size, 0);
    };
    const auto export_key = [this, key]() -> SECURITY_STATUS {
        DWORD size = 0;
        return VelmoraKspExportKey(provider_, key, 0, u"ECCPUBLICBLOB", nullptr, nullptr, 0, &size, 0);
    };
    const struct {
        const char* what;
        const std::vector<std::uint16_t>* refused;
        std::function<SECURITY_STATUS()> call;
        SECURITY_STATUS status;
        std::string line;  // in the ERROR line of the failure
    } cases[] = {
        {"open, search", &kSearches, open, NTE_FAIL, "Failed to find key. Internal Error: "},
        {"open, attribute read", &kAttributeReads, open, NTE_FAIL, "Failed to get object attribute: "},
        {"enumeration, search", &kSearches, enumerate, NTE_FAIL, "The device failed to handle the request."},
        {"enumeration, attribute read", &kAttributeReads, enumerate, NTE_FAIL, "A problem has occurred with the device."},
        {"property read, attribute read", &kAttributeReads, read_property, NTE_FAIL, "Failed to get object attribute: "},
        {"export, attribute read", &kAttributeReads, export_key, STATUS_INTERNAL_ERROR,
         "Failed to get object attribute: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs_.clear();
        const std::size_t before = refused();
        refuse_everywhere(sim::handler_wire::kMsgLibrary, *c.refused, kDeviceFailure);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_GT(refused(), before) << "the HSMs were asked";
        EXPECT_TRUE(logs_.contains(spdlog::level::err, c.line)) << c.line;
        clear_refusals();
        EXPECT_EQ(c.call(), ERROR_SUCCESS);
    }
    EXPECT_EQ(VelmoraKspFreeKey(provider_, key), ERROR_SUCCESS);
}

}  // namespace hsm_failures_test
}  // namespace velmora::ksp
