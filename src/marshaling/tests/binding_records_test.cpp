#include "marshaling/binding_records.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/error_matchers.hpp"

namespace velmora::marshaling {
namespace binding_records_test {

using test_support::IsError;

using B = std::vector<std::uint8_t>;
using K = MarshalingErrorKind;

template <std::size_t N>
B bytes_of(const std::array<std::uint8_t, N>& a) {
    return B(a.begin(), a.end());
}

TEST(BindingRecords, SubTemplateHeader) {
    auto t = new_sub_template_header(3, B(20, 0xAB));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(bytes_of(t->header), (B{0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 32}));
    EXPECT_EQ(t->list.size(), 20u);
}

TEST(BindingRecords, E2eFragmentDescriptorSequenceBigEndianLengthsLittleEndian) {
    auto d = new_e2e_fragment_descriptor(0x0102030405060708ULL, 8928, 160, B(300, 0));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(bytes_of(d->header), (B{
                                       0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // sequence number
                                       0, 0, 0, 0, 0, 0, 0, 0,                          // zero
                                       0x2C, 0x01, 0x00, 0x00,                          // data length 300
                                       0xE0, 0x22, 0x00, 0x00,                          // first fragment 8928
                                       0xA0, 0x00, 0x00, 0x00,                          // second fragment 160
                                   }));
}

TEST(BindingRecords, KeySyncRecord) {
    const std::vector<std::uint32_t> nodes = {0, 5, 40};
    auto r = new_key_sync_record(7, 0x1122, nodes);
    for (std::size_t i = 0; i < kKeySyncSlots; ++i) {
        const int want = (i == 0 || i == 5) ? static_cast<int>(i) : -1;
        EXPECT_EQ(r.node_slots[i], want) << i;
    }
    const auto b = r.to_bytes();
    EXPECT_EQ(B(b.begin(), b.begin() + 16), (B{0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(B(b.begin() + 16, b.begin() + 24), (B{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));  // slots 0 and 1
    EXPECT_EQ(B(b.begin() + 36, b.begin() + 40), (B{0x05, 0, 0, 0}));                       // slot 5
    EXPECT_EQ(B(b.begin() + 140, b.end()), (B{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 0, 0, 0, 0}));

    auto none = new_key_sync_record(1, 1, {});
    for (auto s : none.node_slots) EXPECT_EQ(s, -1);
}

TEST(BindingRecords, Sp800108Checks) {
    using D = core::DigestMechanism;
    struct Row {
        KdfType prf;
        std::uint64_t counter, dkm;
        std::optional<K> error;
        std::uint64_t value = 0;
    };
    const std::vector<Row> rows = {
        {KdfType::hmac(D::DigestSha256), 16, 48, K::DKMWidthError, 48},
        {KdfType::hmac(D::DigestSha256), 12, 32, K::CounterWidthError, 12},
        {KdfType::aes_cmac(), 12, 48, K::UnsupportedKdfType},
        {KdfType::hmac(D::DigestSha384), 24, 64, std::nullopt},
        {KdfType::hmac(D::DigestSha1), 8, 16, std::nullopt},
    };
    for (const auto& r : rows) {
        auto p = new_sp800_108_params(1, 2, r.prf, B{'l'}, B{'c'}, r.counter, r.dkm, 4);
        ASSERT_EQ(p.has_value(), !r.error.has_value());
        if (r.error) {
            EXPECT_THAT(p.error(), IsError(*r.error));
            if (r.value) {
                EXPECT_EQ(p.error().first(), r.value);
            }
        }
    }
    auto cmac = new_sp800_108_params(1, 2, KdfType::aes_cmac(), {}, {}, 16, 32, 0);
    EXPECT_EQ(cmac.error().display(), "KDF type AesCmac is not supported for this operation.");
    auto ok = new_sp800_108_params(1, 2, KdfType::hmac(D::DigestSha384), {}, {}, 32, 64, 4);
    EXPECT_EQ(ok->prf, 0x261u);
    EXPECT_EQ(ok->option, 5u);

    auto fixed = new_sp800_108_fixed_input_params(1, 2, KdfType::aes_cmac(), B{1}, 32, 9);
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(fixed->prf, 0x90000000u);
    EXPECT_THAT(new_sp800_108_fixed_input_params(1, 2, KdfType::aes_cmac(), {}, 40, 9), IsError(K::CounterWidthError));
}

TEST(BindingRecords, EcdhParams) {
    auto bad = new_ecdh_kdf_params(1, 2, core::DigestMechanism::DigestSha256, {}, B{1, 2});
    ASSERT_THAT(bad, IsError(K::EmptyPublicKey));
    auto ok = new_ecdh_kdf_params(1, 2, core::DigestMechanism::DigestSha512, B{4, 1}, std::nullopt);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->kdf, 0xE0000008u);
    EXPECT_TRUE(ok->shared_data.empty());
    EXPECT_EQ(ecdh_kdf_number(core::DigestMechanism::DigestSha1), 0xE0000002u);
    EXPECT_EQ(prf_mechanism_number(KdfType::hmac(core::DigestMechanism::DigestSha224)), 0x256u);
}

TEST(BindingRecords, ResponseHeaderReader) {
    const B bytes = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0xEE};
    utils::ByteCursor c(bytes);
    auto h = read_response_header(c);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, (ResponseHeader{1, 2, 3, 4}));
    EXPECT_EQ(c.position(), 16u);

    utils::ByteCursor s(std::span<const std::uint8_t>(bytes).first(15));
    auto short_h = read_response_header(s);
    ASSERT_THAT(short_h, IsError(utils::ConversionError::Kind::UndersizedSlice));
    EXPECT_EQ(s.remaining(), 0u);
}

TEST(BindingRecords, ClusterNodeEntryReader) {
    B e(148, 0);
    e[0] = 'h';
    e[1] = '1';
    e[128] = 0x34;  // value kept
    e[129] = 0x12;
    e[130] = 0xAA;  // padding, not read
    e[132] = 2;     // zone 2
    e[136] = 0xFE;  // node -2
    e[137] = 0xFF;
    e[138] = 0xFF;
    e[139] = 0xFF;
    e[140] = 1;
    e[144] = 9;
    utils::ByteCursor c(e);
    auto n = read_cluster_node_entry(c);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->host_name[0], 'h');
    EXPECT_EQ(n->value_a, 0x1234);
    EXPECT_EQ(n->zone_id, 2);
    EXPECT_EQ(n->node_id, -2);
    EXPECT_TRUE(n->flag);
    EXPECT_EQ(n->value_b, 9u);

    e[140] = 2;
    utils::ByteCursor bad(e);
    auto b = read_cluster_node_entry(bad);
    ASSERT_THAT(b, IsError(utils::ConversionError::Kind::InvalidBool));
    EXPECT_EQ(b.error().value(), 2u);

    utils::ByteCursor shortc(std::span<const std::uint8_t>(e).first(147));
    EXPECT_THAT(read_cluster_node_entry(shortc).error(), IsError(utils::ConversionError::Kind::UndersizedSlice));
    EXPECT_EQ(shortc.remaining(), 0u);
}

}  // namespace binding_records_test
}  // namespace velmora::marshaling
