/*
 * Pins how the errors of key and crypto operations answer four questions: their display text,
 * their debug text, whether they count in the error metric and whether a retry makes sense. Errors
 * are built directly, boxed under a chosen kind, or converted from a lower-level error, and the
 * answers are then compared with literal values or with those of the inner error. Much of this is
 * done in tables, so a new error usually means a new row. The tests need no session or fixture and
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/attribute.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/quorum_approval.hpp"
#include "core/tests/answer_cases.hpp"
#include "core/value_types.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "session/admin/admin_errors.hpp"
#include "session/core/digest_errors.hpp"
#include "session/keys/key_errors.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/mechanisms/cipher/cipher_errors.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/quorum/quorum_token_errors.hpp"
#include "session/records/certificate_policy_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_operation_errors.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace crypto_key_errors_test {

using test_support::IsError;

using namespace velmora::provider;

using namespace velmora::core;

// An operation error that reports key lookups and certificate searches in its own
// terms, as the session operations' errors do.
VELMORA_CATALOG_ERROR(LookupSampleError, Attribute, InternalError, Authentication, Device, Provider, Session);

// Supplies the rows for the sample error declared just above, one for each kind in that
// declaration and in the same order. A kind added there needs its row here too.
std::span<const Row> LookupSampleError::table() noexcept {
    using Kind = LookupSampleErrorKind;
    // The array must be static because the function returns a span over it; with an ordinary local
    // array the span would dangle as soon as the function returned.
    static constexpr Row rows[] = {
        VELMORA_SHARED_ROW(Attribute), VELMORA_SHARED_ROW(InternalError), VELMORA_SHARED_ROW(Authentication),
        VELMORA_SHARED_ROW(Device),    VELMORA_SHARED_ROW(Provider),      VELMORA_SHARED_ROW(Session),
    };
    return rows;
}

DeviceError device(DeviceErrorKind kind) { return DeviceError(kind); }

KeyUsageError key_usage(KeyUsageErrorKind kind) { return KeyUsageError(kind); }

// Boxes an error under a kind the caller names. This differs from to_operation_error, where the
// caller names only the target type and the kind follows from the error passed in. It is needed
// where the same inner error could sit under several kinds, or where the kind itself is what a row
// is about.
template <class Op>
Op wrap(typename Op::Kind kind, const VelmoraInnerError& inner) {
    // The inner error is known here only through its base reference, so it is cloned: the box gets
    // a copy of its own, and callers can pass a temporary.
    return Op(kind, payload(InnerErrorBox(inner.clone())));
}

using core::testing::AnswerCase;

using core::testing::expect_answers;

// The two flags that end each row are, in order, whether the error counts in the metric and
// whether it is retryable. A nested variant takes them from what it holds, not from its kind. Two
// rows use the kind PersistKeyError: with a throttled device inside, SetAttributeError answers
// true and true, while with KeyAlreadyPersistent inside it answers false and false.
TEST(CryptoOperationErrors, OwnAndNestedVariantsAnswerAsTheirRows) {
    // Rows that nest this error read the expected flags from it instead of spelling them out, so
    // they check that the outer error passes the inner answers on, whatever those answers are.
    const FirmwareError throttled(FirmwareErrorKind::Throttled);
    // InvalidSp800_108Data appears both without and with a payload, because a kind that may hold
    // an error needs an answer for both: false and false when nothing is inside, the inner error's
    // flags otherwise.
    const AnswerCase cases[] = {
        {"invalid salt length", RsaPssSignError(RsaPssSignErrorKind::InvalidSaltLength, payload(std::uint64_t{32})),
         false, false},
        {"unwrapped key below availability",
         wrap<UnwrapError>(UnwrapErrorKind::KeyCreation, key_availability_not_met("k", 2)), true, true},
        {"set attribute: approval device failure",
         wrap<SetAttributeError>(SetAttributeErrorKind::Approval,
                                 to_operation_error<ApproveTokenError>(device(DeviceErrorKind::DeviceError))),
         true, false},
        {"set attribute: template refused",
         to_operation_error<SetAttributeError>(AttributeTemplateError(AttributeTemplateErrorKind::InvalidTemplate)),
         false, false},
        {"set attribute: persisting throttled",
         wrap<SetAttributeError>(SetAttributeErrorKind::PersistKeyError,
                                 to_operation_error<PersistKeyError>(device(DeviceErrorKind::Throttled))),
         true, true},
        {"set attribute: already persistent",
         wrap<SetAttributeError>(SetAttributeErrorKind::PersistKeyError,
                                 PersistKeyError(PersistKeyErrorKind::KeyAlreadyPersistent, payload("k"))),
         false, false},
        {"sp800-108 data without an error", Sp800108DeriveError(Sp800108DeriveErrorKind::InvalidSp800_108Data), false,
         false},
        {"sp800-108 data with a throttled answer",
         wrap<Sp800108DeriveError>(Sp800108DeriveErrorKind::InvalidSp800_108Data, throttled),
         throttled.should_track_error_metric(), throttled.is_retryable()},
        {"ecdh point decoding", wrap<EcdhDeriveError>(EcdhDeriveErrorKind::EcPointDerDecoding, throttled),
         throttled.should_track_error_metric(), throttled.is_retryable()},
        {"ml-dsa approval not implemented",
         wrap<MldsaSignError>(MldsaSignErrorKind::QuorumApproval,
                              ApproveTokenError(ApproveTokenErrorKind::NotImplemented)),
         true, false},
        {"pss key check: availability",
         to_operation_error<RsaSignError>(key_usage(KeyUsageErrorKind::KeyAvailabilityCheckFailed)), true, true},
        {"pss key check: not synchronized",
         to_operation_error<RsaSignError>(key_usage(KeyUsageErrorKind::KeyNotSynchronized)), true, false},
        {"pss key check: mechanism",
         to_operation_error<RsaSignError>(MechanismError(MechanismErrorKind::MechanismInvalid)), false, false},
        {"wrap: token deletion throttled",
         wrap<WrapKeyError>(WrapKeyErrorKind::TokenDeletion,
                            to_operation_error<DeleteTokenError>(device(DeviceErrorKind::Throttled))),
         true, true},
    };
    expect_answers(cases);
}

// The refused combination ends up two levels deep, as an UnwrapTargetError inside a ProviderError
// inside an UnwrapError. Its text and both flags must come through those levels unchanged.
TEST(CryptoOperationErrors, UnsupportedUnwrapTargetStaysUncountedInsideTheProviderVariant) {
    // The three payload values fill the texts in this order. The mechanism has two spellings, a
    // readable one in the display text and the enumerator's name in the debug text.
    const UnwrapTargetError unsupported(UnwrapTargetErrorKind::KeyTypeObjectClassNotSupported,
                                        payload(KeyType::Rsa, ObjectClass::SecretKey, UnwrapMechanism::AesZeroPad));
    EXPECT_EQ(unsupported.display(),
              "The combination of KeyType Rsa and ObjectClass SecretKey is not supported for AES zero padding Unwrap");
    EXPECT_EQ(unsupported.debug(), "KeyTypeObjectClassNotSupported(Rsa, SecretKey, AesZeroPad)");

    const UnwrapError boxed = unwrap_error_from(unsupported);
    // The kind changes to Provider but the text stays that of the unsupported combination, so the
    // conversion adds no prefix.
    EXPECT_THAT(boxed, IsError(UnwrapErrorKind::Provider, unsupported.display()));
    EXPECT_FALSE(boxed.should_track_error_metric());
    EXPECT_FALSE(boxed.is_retryable());
    // A null pointer here would mean that the payload is not a ProviderError, for example because
    // the target error had been boxed directly.
    EXPECT_NE(boxed.payload_as<ProviderError>(), nullptr);

    // A provider failure moves across as it is: no second box.
    const auto provider =
        to_operation_error<UnwrapTargetError>(ProviderError::internal(device(DeviceErrorKind::Throttled)));
    const UnwrapError moved = unwrap_error_from(provider);
    EXPECT_THAT(moved, IsError(UnwrapErrorKind::Provider));
    // The debug text shows every level, so it reveals extra boxing that the display text would
    // hide: a second box would add another level around Throttled.
    EXPECT_EQ(moved.debug(), "Provider(InternalError(Throttled))");
    // Both flags are the opposite of the unsupported combination's, although both errors have the
    // kind Provider, so the answer cannot be decided from the outer kind.
    EXPECT_TRUE(moved.should_track_error_metric());
    EXPECT_TRUE(moved.is_retryable());
}

// RSA PKCS verification has the signature failures as kinds of its own, while PSS and ECDSA hold a
// SignatureError inside. The message must not depend on that difference.
TEST(CryptoOperationErrors, SignatureFailuresReadTheSameAtTopLevelAndNested) {
    const SignatureErrorKind kinds[] = {SignatureErrorKind::SignatureMissing, SignatureErrorKind::SignatureInvalid,
                                        SignatureErrorKind::SignatureDataLenRange};
    // Matched by index with the array above: entry i of both must name the same failure. The loop
    // takes its bound from the first array, so extend the two together.
    const RsaPkcsVerifyErrorKind top[] = {RsaPkcsVerifyErrorKind::SignatureMissing,
                                          RsaPkcsVerifyErrorKind::SignatureInvalid,
                                          RsaPkcsVerifyErrorKind::SignatureDataLenRange};
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const RsaPkcsVerifyError pkcs(top[i]);
        const auto pss = to_operation_error<RsaPssVerifyError>(SignatureError(kinds[i]));
        const auto ecdsa = to_operation_error<EcdsaVerifyError>(SignatureError(kinds[i]));
        EXPECT_EQ(pkcs.display(), pss.display());
        EXPECT_EQ(pkcs.display(), ecdsa.display());
        // Nesting is invisible in the display text but shows in the debug text, where the PKCS
        // form appears inside Signature( ).
        EXPECT_EQ(pss.debug(), "Signature(" + pkcs.debug() + ")");
        EXPECT_FALSE(pkcs.should_track_error_metric());
        EXPECT_FALSE(pss.should_track_error_metric());
    }
}

// Compares whole messages, so a change of wording fails here as well as a lost or swapped value.
// The last two rows hold nested errors, whose text appears alone, with nothing added by the outer
// error.
TEST(CryptoOperationErrors, TextsCarryTheirValues) {
    struct Case {
        // The box lets one table hold errors of unrelated types, since only their common interface
        // is used.
        InnerErrorBox error;
        std::string text;
    };
    const Case cases[] = {
        {RsaPssSignError(RsaPssSignErrorKind::InvalidSaltLength, payload(std::uint64_t{478})),
         "Salt length 478 provided for RSA PKCS PSS operation is invalid."},
        {RsaOaepKeyCheckError(RsaOaepKeyCheckErrorKind::UnsupportedMaskGenerationFunctionForDigest,
                              payload(HashAlgorithm::Sha1, HashAlgorithm::Sha256)),
         "Cannot specify Sha1 Mask Generation Function for Sha256 Digest algorithm"},
        {RsaOaepDecryptError(RsaOaepDecryptErrorKind::UnsupportedHashAlgorithm, payload(HashAlgorithm::Sha224)),
         "Hash algorithm Sha224 is not supported."},
        {DigestError(DigestErrorKind::UnsupportedMechanismError, payload(DigestMechanism::DigestSha224)),
         "Unsupported Digest Mechanism: 'DigestSha224'"},
        {DigestError(DigestErrorKind::GenericError, payload("context lost")), "Generic Digest Failure: 'context lost'"},
        {AesCtrError(AesCtrErrorKind::CounterOverflowed, payload("block 7")),
         "Counter for AES CTR operation overflowed. Error: block 7"},
        {wrap<KeyCreationError>(KeyCreationErrorKind::KeyCreation, key_availability_not_met("key-1", 3)),
         "Key key-1 does not meet the availability requirements - The key must be available on at least 3 HSMs during "
         "creation."},
        {to_operation_error<DeleteObjectError>(SessionError(SessionErrorKind::SessionReadOnly)),
         "A write operation was attempted on a read-only session"},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the debug text tells which one failed.
        SCOPED_TRACE(c.error->debug());
        EXPECT_EQ(c.error->display(), c.text);
    }
}

// The result has two layers: the outer one says whether the input was accepted, the inner one
// whether there is an IV at all.
TEST(CryptoOperationErrors, UnwrapIvIsAbsentOrExactlyEightBytes) {
    // No IV is a valid input, so this is a success holding an empty optional, not an error.
    EXPECT_EQ(to_unwrap_iv(std::nullopt).value(), std::nullopt);

    // Eight different bytes in descending order, so that a reordered, shifted or partly filled
    // copy would not compare equal.
    const std::vector<std::uint8_t> eight = {8, 7, 6, 5, 4, 3, 2, 1};
    const auto iv = to_unwrap_iv(eight);
    // Both layers are asserted because the next line dereferences both.
    ASSERT_TRUE(iv.has_value() && iv->has_value());
    EXPECT_TRUE(std::equal(eight.begin(), eight.end(), (*iv)->begin()));

    // Length 0 shows that an empty vector is refused and not taken for an absent IV. Lengths 7 and
    // 9 sit on either side of the limit, and 16 shows that a multiple of eight is no better.
    for (std::size_t length : {0u, 7u, 9u, 16u}) {
        SCOPED_TRACE(length);
        const auto bad = to_unwrap_iv(std::vector<std::uint8_t>(length, 0x11));
        EXPECT_THAT(bad, IsError(UnwrapErrorKind::InvalidIV, "IV for unwrap must be 8 bytes"));
    }
}

// The same variant name can answer differently from type to type: a provider's "not implemented"
// is not counted once converted to GetAttributesError, while KeyShareError's own NotImplemented
// is. The two flags are also independent, as the unexpected attribute row shows, being uncounted
// yet retryable.
TEST(KeyManagementErrors, AnswersFollowTheSharedRulesAndTheOwnRows) {
    // A device failure already boxed in a provider error, so its row checks that the flags survive
    // one more conversion.
    const auto inner_device = ProviderError::internal(device(DeviceErrorKind::DeviceError));
    const AnswerCase cases[] = {
        {"attributes: provider not implemented",
         to_operation_error<GetAttributesError>(ProviderError::operation_not_implemented("get")), false, false},
        {"attributes: host memory",
         to_operation_error<GetAttributesError>(ProviderError(ProviderErrorKind::HostMemory)), true, false},
        {"attributes: boxed device failure", to_operation_error<GetAttributesError>(inner_device), true, false},
        {"attributes: disconnected", GetAttributesError(GetAttributesErrorKind::Disconnected), true, false},
        {"attributes: unexpected", GetAttributesError(GetAttributesErrorKind::UnexpectedError, payload("x")), true,
         false},
        {"attributes: availability",
         to_operation_error<GetAttributesError>(key_usage(KeyUsageErrorKind::KeyAvailabilityCheckFailed)), true, true},
        {"share: key info found no key",
         wrap<KeyShareError>(KeyShareErrorKind::GetKeyInfo, GetKeyInfoError(GetKeyInfoErrorKind::NoKeyFound)), true,
         false},
        {"share: deletion of an invalid token",
         wrap<KeyShareError>(KeyShareErrorKind::TokenDeletion, DeleteTokenError(DeleteTokenErrorKind::InvalidToken)),
         false, false},
        {"share: not implemented", KeyShareError(KeyShareErrorKind::NotImplemented), true, false},
        {"too many keys", too_many_keys_found(3), true, false},
        {"reference throttled", to_operation_error<KeyReferenceError>(device(DeviceErrorKind::Throttled)), true, true},
        {"reference unparsable", KeyReferenceError(KeyReferenceErrorKind::KeyReferenceParsing, payload("x")), false,
         false},
        {"parse: unexpected attribute",
         KeyReferenceParseError(KeyReferenceParseErrorKind::UnexpectedAttribute,
                                payload(Attribute::of<AttributeTag::Label>("l"))),
         false, true},
        {"parse: wrong length", KeyReferenceParseError(KeyReferenceParseErrorKind::UnexpectedLength, payload(32u, 31u)),
         false, false},
        {"pair: key creation",
         wrap<KeyPairCreationError>(KeyPairCreationErrorKind::KeyCreation, key_availability_not_met("k", 2)), true,
         true},
    };
    expect_answers(cases);
}

// An error that wraps another exposes it through source() and takes both flags from it; a variant
// that wraps nothing has a null source.
TEST(KeyManagementErrors, InternalVariantsReportTheirBoxAsSource) {
    const FirmwareError firmware(FirmwareErrorKind::Throttled);
    const AttributeAccessError access(AttributeAccessErrorKind::Internal, payload(cause(firmware)));
    // Asserted, not just expected, because the following line dereferences the pointer.
    ASSERT_NE(access.source(), nullptr);
    EXPECT_EQ(access.source()->display(), firmware.display());
    EXPECT_EQ(access.should_track_error_metric(), firmware.should_track_error_metric());
    EXPECT_EQ(access.is_retryable(), firmware.is_retryable());
    EXPECT_EQ(AttributeAccessError(AttributeAccessErrorKind::AttributeSensitive).source(), nullptr);
}

TEST(KeyManagementErrors, TextsCarryTheirValues) {
    struct Case {
        InnerErrorBox error;
        std::string text;
    };
    // Without a limit argument, too_many_keys_found(3) prints 18446744073709551615, the largest
    // 64-bit unsigned value; with a limit of 1 it prints 1. The found count is the first argument
    // but comes last in the text. In the final row the label held in the payload must not appear
    // in the message.
    const Case cases[] = {
        {too_many_keys_found(3), "Expected to find utmost 18446744073709551615 keys. Found 3 keys"},
        {too_many_keys_found(3, 1), "Expected to find utmost 1 keys. Found 3 keys"},
        {KeyReferenceError(KeyReferenceErrorKind::UnexpectedError, payload("node 2 answered twice")),
         "node 2 answered twice"},
        {KeyPairCreationError(KeyPairCreationErrorKind::KeyTypesMismatch, payload(KeyType::Rsa, KeyType::Ec)),
         "There is a mismatch between the key types provided. Found Rsa and Ec"},
        {KeyShareError(KeyShareErrorKind::CryptoUserNotLoggedIn, payload("unshare")),
         "A Crypto User must be logged in to unshare a key."},
        {KeyShareError(KeyShareErrorKind::InvalidRole, payload(UserRole(UserRoleKind::CryptoUser))),
         "Invalid Role: CryptoUser"},
        {KeyReferenceParseError(KeyReferenceParseErrorKind::UnsupportedKeyType, payload(KeyType::MlDsa)),
         "KeyType MlDsa is not supported for KeyReference"},
        {KeyReferenceParseError(KeyReferenceParseErrorKind::UnexpectedAttribute,
                                payload(Attribute::of<AttributeTag::Label>("hidden-label"))),
         "Got an unexpected attribute when querying for KeyType for KeyReference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error->debug());
        EXPECT_EQ(c.error->display(), c.text);
    }
}

// The conversion turns the parse error into text. Lengths 32 and 31 become the sentence after
// "Reason:", expected length first.
TEST(KeyManagementErrors, ParseFailureBecomesTheLookupsReasonAndIsNotKept) {
    const KeyReferenceParseError wrong_length(KeyReferenceParseErrorKind::UnexpectedLength, payload(32u, 31u));
    const KeyReferenceError lookup = key_reference_error_from(wrong_length);
    EXPECT_THAT(lookup,
                IsError(KeyReferenceErrorKind::KeyReferenceParsing,
                        "Unable to parse key reference Attribute. Reason: Expect KeyReference to be 32 bytes, but found 31 bytes"));
    // Only the text crosses over, so a caller holding the lookup error cannot get the parse error
    // back from it.
    EXPECT_EQ(lookup.payload_error(), nullptr);
}

// A variant that the target type also has, such as Device or InternalError, keeps its kind. One
// that it lacks, such as TooManyKeysFound, KeyReferenceParsing or a certificate's Server, is boxed
// whole under InternalError.
TEST(KeyManagementErrors, LookupAndSearchMoveSharedVariantsAndBoxTheirOwn) {
    struct Case {
        const char* what;
        LookupSampleError converted;
        LookupSampleErrorKind kind;
        std::string debug;
        bool counts;
    };
    const auto throttled = to_operation_error<KeyReferenceError>(device(DeviceErrorKind::Throttled));
    // Already an InternalError before the conversion, so its expected debug text has a single
    // InternalError level around the firmware error.
    const auto inner = internal_error<KeyReferenceError>(FirmwareError(FirmwareErrorKind::Throttled));
    const auto parsing = KeyReferenceError(KeyReferenceErrorKind::KeyReferenceParsing, payload("short"));
    // Rows that end as InternalError still differ in whether they count: too many keys does, a
    // parsing failure does not. The flag therefore comes from the boxed error, and boxing must not
    // flatten it.
    const Case cases[] = {
        {"device moves", key_reference_error_into<LookupSampleError>(throttled), LookupSampleErrorKind::Device,
         "Device(Throttled)", true},
        {"internal moves without a second box", key_reference_error_into<LookupSampleError>(inner),
         LookupSampleErrorKind::InternalError,
         "InternalError(" + FirmwareError(FirmwareErrorKind::Throttled).debug() + ")",
         FirmwareError(FirmwareErrorKind::Throttled).should_track_error_metric()},
        {"too many keys boxed whole", key_reference_error_into<LookupSampleError>(too_many_keys_found(2, 1)),
         LookupSampleErrorKind::InternalError, "InternalError(TooManyKeysFound(2, 1))", true},
        {"parsing boxed whole", key_reference_error_into<LookupSampleError>(parsing),
         LookupSampleErrorKind::InternalError, "InternalError(KeyReferenceParsing(\"short\"))", false},
        {"certificate device moves",
         certificate_error_into<LookupSampleError>(
             to_operation_error<CertificateError>(device(DeviceErrorKind::Disconnected))),
         LookupSampleErrorKind::Device, "Device(Disconnected)", true},
        {"certificate server failure boxed",
         certificate_error_into<LookupSampleError>(CertificateError::server("Busy")),
         LookupSampleErrorKind::InternalError, "InternalError(Server { kind: \"Busy\" })", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(c.converted, IsError(c.kind));
        EXPECT_EQ(c.converted.debug(), c.debug);
        EXPECT_EQ(c.converted.should_track_error_metric(), c.counts);
    }
    // InternalError adds no words of its own: the display text is that of the boxed lookup error,
    // although the debug text shows the box.
    EXPECT_EQ(key_reference_error_into<LookupSampleError>(parsing).display(),
              "Unable to parse key reference Attribute. Reason: short");
}

}  // namespace crypto_key_errors_test
}  // namespace velmora::session
