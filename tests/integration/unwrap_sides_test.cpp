// The import of an encrypted key and the unwrap of a key are one command on the wire
// (message type 0x56, opcode 0xE2), told apart by the unwrapping key. With the key and
// the symmetric handlers both installed, in either order, each must reach its own
// handler.

#include <gtest/gtest.h>

#include <string>

#include "codec/key_commands.hpp"
#include "codec/wrap_commands.hpp"
#include "integration/mgmt_wire_fixture.hpp"
#include "sim/handlers_keys.hpp"
#include "sim/handlers_sym.hpp"
#include "sim/object_store.hpp"

namespace velmora::integration {
namespace unwrap_sides_test {

using core::Attribute;
using T = core::AttributeTag;

template <class V, class E>
V ok(std::expected<V, E> r) {
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
}

// RFC 3394 4.1: a 128-bit key wrapped under a 128-bit key-encryption key.
const Bytes kKek = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const Bytes kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const Bytes kWrapped = {0x1F, 0xA6, 0x8B, 0x0A, 0x81, 0x12, 0xB4, 0x47, 0xAE, 0xF3, 0x4B, 0xD8,
                        0xFB, 0x5A, 0x7B, 0x82, 0x9D, 0x3E, 0x86, 0x23, 0x71, 0xD2, 0xCF, 0xE5};

class UnwrapSides : public MgmtWireTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        MgmtWireTest::SetUp();
        if (GetParam()) {
            keys_.install(*sim_);
            sym_.install(*sim_);
        } else {
            sym_.install(*sim_);
            keys_.install(*sim_);
        }
    }
    void TearDown() override {
        EXPECT_EQ(keys_.malformed_requests(), 0u);
        EXPECT_EQ(sym_.malformed_requests(), 0u);
        MgmtWireTest::TearDown();
    }

    static std::vector<Attribute> aes_template(std::uint64_t size) {
        return {Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
                Attribute::of<T::KeyType>(core::KeyType::Aes), Attribute::of<T::Size>(size)};
    }

    sim::ObjectStore store_;
    sim::KeyHandlers keys_{store_};
    sim::SymHandlers sym_{store_};
};

TEST_P(UnwrapSides, EachCommandReachesItsOwnHandler) {
    // Import: the HSM encrypts the key bytes under its internal wrapping key, then imports them.
    const Bytes value(32, 0x3C);
    const Bytes encrypted = ok(codec::process_key_data_encryption_response(
        secure(ok(codec::create_key_data_encryption_request(session_, secret_alloc::SecretVec::copy_of(value))))));
    const auto imported = ok(codec::process_import_encrypted_key_response(
        secure(ok(codec::create_import_encrypted_key_request(session_, encrypted, aes_template(32), {}, 0)))));
    EXPECT_EQ(store_.secret_bytes(imported), value);

    // Unwrap under a key of the store.
    const auto kek = store_.import_secret(sim::kKeyTypeAes, kKek, {});
    ASSERT_TRUE(kek.has_value());
    const auto unwrapped = ok(codec::process_unwrap_key_response(secure(ok(codec::create_aes_no_pad_unwrap_request(
        session_, kWrapped, *kek, codec::KeyWrapIv{}, aes_template(16), {}, std::nullopt)))));
    EXPECT_EQ(store_.secret_bytes(unwrapped), kKey);

    // Only the unwrap reached the symmetric handlers.
    EXPECT_EQ(sym_.operations(), std::vector<std::string>{"unwrap key"});
}

INSTANTIATE_TEST_SUITE_P(InstallOrder, UnwrapSides, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("KeysFirst") : std::string("SymmetricFirst");
                         });

}  // namespace unwrap_sides_test
}  // namespace velmora::integration
