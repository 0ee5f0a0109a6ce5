#include <gtest/gtest.h>

#include "codec/derive_commands.hpp"
#include "codec/tests/sym_test_support.hpp"
#include "codec/wrap_commands.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::codec {
namespace wrap_derive_commands_test {

using test_support::IsError;

using namespace testing;
using spdlog::level::err;
using spdlog::level::trace;
using core::DigestMechanism;

constexpr std::uint32_t kSession = 6;

std::string text_end(const std::string& s, std::size_t n) { return s.size() < n ? s : s.substr(s.size() - n); }

// ---------------------------------------------------------------- wrap

TEST(WrapKeyCommand, IvRules) {
    struct Row {
        WrapMechanism mechanism;
        std::optional<Bytes> iv;
        std::optional<std::size_t> refused_length;
    } rows[] = {
        {WrapMechanism::AesPkcsPad, Bytes(16, 0), 16},   {WrapMechanism::AesPkcsPad, Bytes(8, 0), std::nullopt},
        {WrapMechanism::RsaOaep, Bytes{}, std::nullopt}, {WrapMechanism::RsaOaep, Bytes(8, 0), 8},
        {WrapMechanism::AesNoPad, Bytes{}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(name_of(row.mechanism));
        auto r = create_wrap_key_request(kSession, 3, 4, row.mechanism, DigestMechanism::DigestSha256, 64, row.iv,
                                         false);
        if (!row.refused_length) {
            EXPECT_TRUE(r.has_value());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "IV provided is an invalid size (" + std::to_string(*row.refused_length) + " bytes) for this mechanism.");
    }
}

TEST(WrapKeyCommand, WithoutIvEveryMechanismBuilds) {
    struct Row {
        WrapMechanism mechanism;
        std::uint32_t number_sent;
        std::uint32_t flags;
        Lens inputs;
    } rows[] = {
        {WrapMechanism::AesZeroPad, 0x1091, 0xFF, {40, 8}}, {WrapMechanism::AesPkcsPad, 0x1092, 0xFF, {40, 8}},
        {WrapMechanism::AesNoPad, 0x1090, 0xFF, {40, 8}},   {WrapMechanism::RsaAes, 0x1054, 0xFF, {40}},
        {WrapMechanism::RsaOaep, 9, 0xFF, {40}},            {WrapMechanism::RsaPkcs, 9, 0x20FF, {40}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(name_of(row.mechanism));
        auto r = create_wrap_key_request(kSession, 3, 4, row.mechanism, std::nullopt, 512, std::nullopt, false);
        ASSERT_TRUE(r);
        const auto v = view_of(*r);
        EXPECT_EQ(v.input_lens(), row.inputs);
        EXPECT_EQ(be(v.inputs[0], 16, 4), row.flags);
        EXPECT_EQ(be(v.inputs[0], 20, 4), row.number_sent);
        EXPECT_EQ(v.out_lens, (Words{20, 512}));
    }
    auto sha384 = create_wrap_key_request(kSession, 3, 4, WrapMechanism::RsaOaep, DigestMechanism::DigestSha384, 512,
                                          std::nullopt, false);
    ASSERT_TRUE(sha384);
    EXPECT_EQ(be(view_of(*sha384).inputs[0], 16, 4), 4u);
}

TEST(WrapKeyCommand, AesKeyWrapForExport) {
    auto fixed = create_aes_key_wrap_request(kSession, 0x55);
    auto general = create_wrap_key_request(kSession, 4, 0x55, WrapMechanism::AesPkcsPad, std::nullopt, 8192,
                                           Bytes(8, 0xA6), false);
    ASSERT_TRUE(fixed && general);
    EXPECT_EQ(*fixed, *general);
    const auto v = view_of(*fixed);
    EXPECT_EQ(v.input_lens(), (Lens{40, 8}));
    EXPECT_EQ(v.inputs[1], Bytes(8, 0xA6));
    EXPECT_EQ(v.out_total, 8212);
    EXPECT_EQ(be(v.inputs[0], 16, 4), 0xFFu);
    EXPECT_EQ(be(v.inputs[0], 24, 8), 4u);

    auto fetch = create_wrap_key_request(kSession, 4, 0x55, WrapMechanism::AesPkcsPad, std::nullopt, 64, std::nullopt,
                                         true);
    EXPECT_THAT(fetch, IsError(codec::CreateWrapKeyRequestErrorKind::FfiUnhandledRc));
}

Bytes wrap_record(std::uint32_t code, std::uint32_t length, std::size_t following) {
    Bytes p(20, 0);
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(code >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    const Bytes rest = counting(following);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

TEST(WrapKeyCommand, Answer) {
    test_support::LogCapture logs;
    auto short_answer = process_wrap_key_response(answer(0, Bytes(19, 0)));
    EXPECT_THAT(short_answer, IsError(core::FirmwareErrorKind::HsmResponseProcessing));
    EXPECT_TRUE(logs.contains(err, "Expect response from wrap key to be at least 20 bytes"));

    auto cut = process_wrap_key_response(answer(0, wrap_record(0, 40, 39)));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(logs.contains(
        err, "Expect variable-sized section of response from wrap key to be at least 40 bytes; it's actually 39 bytes"));

    auto ok = process_wrap_key_response(answer(0, wrap_record(0, 40, 48)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, counting(40));

    auto inner = process_wrap_key_response(answer(0, wrap_record(kStatusInvalidInput, 0, 0)));
    EXPECT_THAT(inner, IsError(core::FirmwareErrorKind::InvalidInputData));
    EXPECT_TRUE(logs.contains(err, "HSM failed to wrap key: 129."));

    auto failed = process_wrap_key_response(answer(kStatusInvalidInput, Bytes(3, 0)));
    EXPECT_THAT(failed, IsError(core::FirmwareErrorKind::InvalidInputData));
}

// A key wrapped under the internal key unwraps in any logged-in session: its bytes are a
// secret, so the trace line gives the answer's length only.
TEST(WrapKeyCommand, TheTraceLineGivesTheAnswersLengthNotItsBytes) {
    test_support::LogCapture logs;
    Bytes record = wrap_record(0, 8, 0);
    const Bytes wrapped = {0xC3, 0x5A, 0x9E, 0x11, 0xF0, 0x0D, 0xBA, 0xBE};
    record.insert(record.end(), wrapped.begin(), wrapped.end());
    auto answer_made = answer(0, record);
    answer_made.header.opcode = 0xE1;
    auto ok = process_wrap_key_response(std::move(answer_made));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, wrapped);
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
        if (r.level == trace && r.message.starts_with("WrapKey response:")) lines.push_back(r.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "WrapKey response: HsmResponse { status: 00, opcode: E1, payload: <28 bytes> }"}));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("BA, BE"), std::string::npos) << line;
}

// ---------------------------------------------------------------- unwrap

TEST(UnwrapKeyCommand, FormsOnTheWire) {
    test_support::LogCapture logs;
    const KeyWrapIv kw_iv{1, 2, 3, 4, 5, 6, 7, 8};
    const AesCbcIv cbc_iv{};
    struct Row {
        const char* name;
        std::expected<marshaling::SecretHsmRequest, UnwrapKeyRequestError> made;
        std::uint32_t flags;
        std::uint32_t mechanism;
        std::size_t iv_length;
        std::uint32_t count;
    };
    const std::vector<std::uint16_t> users{3};
    Row rows[] = {
        {"AES no padding", create_aes_no_pad_unwrap_request(kSession, counting(40), 9, kw_iv, aes_key_attributes(), {}, users),
         0x4FF, 0x1090, 8, 9},
        {"AES PKCS#5 padding", create_aes_pkcs_pad_unwrap_request(kSession, counting(40), 9, kw_iv, aes_key_attributes(), {}, std::nullopt),
         0x4FF, 0x1092, 8, 8},
        {"AES-CBC: no share users", create_aes_cbc_unwrap_request(kSession, counting(48), 9, cbc_iv, aes_key_attributes(), {}),
         0x4FF, 0x1082, 16, 8},
        {"RSA PKCS#1: no hash, sent as 9", create_rsa_pkcs_unwrap_request(kSession, counting(256), 9, aes_key_attributes(), {}, users),
         0x24FF, 9, 0, 9},
        {"RSA-OAEP with SHA-256", create_rsa_oaep_unwrap_request(kSession, counting(256), 9, DigestMechanism::DigestSha256, aes_key_attributes(), {}, users),
         0x403, 9, 0, 9},
        {"RSA-AES with SHA-1", create_rsa_aes_unwrap_request(kSession, counting(300), 9, DigestMechanism::DigestSha1, aes_key_attributes(), {}, std::nullopt),
         0x402, 0x1054, 0, 8},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.made.has_value()) << row.made.error().display();
        const auto v = view_of(*row.made);
        EXPECT_EQ(row.made->header().opcode, 0xE2);
        EXPECT_EQ(be(v.inputs[0], 16, 4), row.flags);
        EXPECT_EQ(be(v.inputs[0], 20, 4), row.mechanism);
        EXPECT_EQ(be(v.inputs[0], 24, 8), 9u);
        EXPECT_EQ(v.inputs[5].size(), row.iv_length);
        EXPECT_EQ(be(v.inputs[3], 4, 4), row.count);
        EXPECT_EQ(v.out_lens, (Words{24}));
    }
    EXPECT_TRUE(logs.contains(trace, "Hash type is SHA256_TYPE"));
    EXPECT_TRUE(logs.contains(trace, "Hash type is SHA1_TYPE"));
}

TEST(UnwrapKeyCommand, Refusals) {
    auto too_long = create_aes_pkcs_pad_unwrap_request(kSession, Bytes(8193, 1), 9, KeyWrapIv{}, aes_key_attributes(),
                                                       {}, std::nullopt);
    ASSERT_FALSE(too_long);
    EXPECT_THAT(too_long, IsError(UnwrapKeyRequestErrorKind::Internal,
                                  "Failed to create UnwrapKey request. Error: Unahndled response code received from ark1_api. Response "
                                  "code: 1073742364"));

    KeyWrapIv nonzero{};
    nonzero[7] = 1;
    auto zero_pad = create_aes_zero_pad_unwrap_request(kSession, counting(40), 9, nonzero, aes_key_attributes(), {},
                                                       std::nullopt);
    EXPECT_THAT(zero_pad, IsError(UnwrapKeyRequestErrorKind::Internal));

    auto attrs = aes_key_attributes();
    attrs.push_back(core::Attribute::of<core::AttributeTag::SignRecover>(true));
    auto unsupported = create_aes_pkcs_pad_unwrap_request(kSession, counting(40), 9, KeyWrapIv{}, attrs, {},
                                                          std::nullopt);
    EXPECT_THAT(unsupported, IsError(UnwrapKeyRequestErrorKind::Template));

    SubTemplateMap nested;
    nested[core::SubTemplateKind::UnwrapTemplate] = {core::Attribute::of<core::AttributeTag::VerifyRecover>(true)};
    auto bad_nested = create_aes_pkcs_pad_unwrap_request(kSession, counting(40), 9, KeyWrapIv{}, aes_key_attributes(),
                                                         nested, std::nullopt);
    ASSERT_THAT(bad_nested, IsError(UnwrapKeyRequestErrorKind::SubTemplate));
    EXPECT_EQ(bad_nested.error().display().rfind("Invalid sub template UnwrapTemplate for Ark1. Error: ", 0), 0u);
}

// ---------------------------------------------------------------- derivation

TEST(DeriveCommands, EcdhRequest) {
    const Bytes point = counting(65);
    struct Row {
        DigestMechanism digest;
        std::uint32_t kdf;
    } rows[] = {{DigestMechanism::DigestSha1, 0xE0000002}, {DigestMechanism::DigestSha224, 0xE0000005},
                {DigestMechanism::DigestSha256, 0xE0000006}, {DigestMechanism::DigestSha384, 0xE0000007},
                {DigestMechanism::DigestSha512, 0xE0000008}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kdf);
        auto r = create_ecdh_derive_request(kSession, 0x21, row.digest, aes_key_attributes(), {}, point, counting(5, 9));
        ASSERT_TRUE(r);
        const auto v = view_of(*r);
        EXPECT_EQ(r->header().opcode, 0x45);
        EXPECT_EQ(be(v.inputs[0], 20, 4), row.kdf);
        EXPECT_EQ(v.param_e, 0x21u);
        // Header, shared information as entry 1, the point as entry 5.
        ASSERT_EQ(v.inputs[1].size(), 32u + 13 + 73);
        EXPECT_EQ(be(v.inputs[1], 32, 4), 1u);
        EXPECT_EQ(be(v.inputs[1], 45, 4), 5u);
        EXPECT_EQ(be(v.inputs[2], 4, 4), 8u);
    }

    // The arguments are checked before the template is encoded.
    auto attrs = aes_key_attributes();
    attrs.push_back(core::Attribute::of<core::AttributeTag::SignRecover>(true));
    auto empty_point = create_ecdh_derive_request(kSession, 0x21, DigestMechanism::DigestSha256, attrs, {}, Bytes{},
                                                  std::nullopt);
    ASSERT_FALSE(empty_point);
    EXPECT_THAT(empty_point, IsError(KeyDerivationRequestErrorKind::DeriveSymKeyArgsCreation,
                                     "Failed to derive symmetric key args."));

    auto bad_label = aes_key_attributes();
    bad_label.push_back(core::Attribute::of<core::AttributeTag::Label>(std::string("x\0", 2)));
    auto label = create_ecdh_derive_request(kSession, 0x21, DigestMechanism::DigestSha256, bad_label, {}, point,
                                            std::nullopt);
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error().display(),
              "Invalid attribute for Hsm. Attribute: Label, Error: UX000: Failed to create Attribute request.");
}

TEST(DeriveCommands, Sp800108Request) {
    Sp800108CounterForm counter;
    counter.form = 0;
    counter.label = counting(5);
    counter.context = counting(7);
    auto r = create_sp800_108_derive_request(kSession, 0x22, Sp800108Prf::HmacSha256, counter, aes_key_attributes(), {});
    ASSERT_TRUE(r);
    auto v = view_of(*r);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x251u);
    EXPECT_EQ(be(v.inputs[1], 8, 8), 32u);   // counter width
    EXPECT_EQ(be(v.inputs[1], 16, 4), 1u);   // form 0 travels as 1
    EXPECT_EQ(be(v.inputs[1], 24, 8), 32u);  // DKM width
    EXPECT_EQ(v.inputs[1].size(), 32u + 13 + 15);

    struct Row {
        const char* name;
        Sp800108Prf prf;
        Sp800108Parameters parameters;
        std::string text_end;
    };
    Sp800108CounterForm width12 = counter;
    width12.counter_width = 12;
    Sp800108CounterForm dkm48 = counter;
    dkm48.dkm_width = 48;
    const Row rows[] = {
        {"AES-CMAC with label and context", Sp800108Prf::AesCmac, counter,
         "KDF type AesCmac is not supported for this operation."},
        {"counter width 12", Sp800108Prf::HmacSha1, width12,
         "Counter width provided was 12. The supported widths are: 16 and 32"},
        {"DKM width 48", Sp800108Prf::HmacSha1, dkm48,
         "DKM width provided was 48. The supported widths are: 16, 32 and 64."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto e = create_sp800_108_derive_request(kSession, 0x22, row.prf, row.parameters, aes_key_attributes(), {});
        ASSERT_THAT(e, IsError(Sp800108DeriveRequestErrorKind::DeriveSymKeyArgsCreation));
        EXPECT_EQ(text_end(e.error().display(), row.text_end.size()), row.text_end);
    }

    // The fixed-input form takes AES-CMAC as its PRF.
    Sp800108FixedInfoForm fixed;
    fixed.fixed_info = counting(20);
    fixed.value = 7;
    auto cmac = create_sp800_108_derive_request(kSession, 0x22, Sp800108Prf::AesCmac, fixed, aes_key_attributes(), {});
    ASSERT_TRUE(cmac);
    v = view_of(*cmac);
    EXPECT_EQ(be(v.inputs[0], 20, 4), 0x90000000u);
    EXPECT_EQ(be(v.inputs[1], 32, 4), 4u);
    EXPECT_EQ(be(v.inputs[1], 40, 4), 7u);
    EXPECT_EQ(be(v.inputs[1], 44, 4), 3u);

    // Refused by the request builder: reported with the return code.
    Sp800108CounterForm huge = counter;
    huge.label = Bytes(8800, 1);
    auto refused = create_sp800_108_derive_request(kSession, 0x22, Sp800108Prf::HmacSha256, huge, aes_key_attributes(), {});
    ASSERT_THAT(refused, IsError(Sp800108DeriveRequestErrorKind::InvalidSp800_108Data));
    EXPECT_EQ(text_end(refused.error().display(), 10), "0x4000021C");
}

}  // namespace wrap_derive_commands_test
}  // namespace velmora::codec
