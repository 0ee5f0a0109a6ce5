// How the ECDSA operations read the failures below them: each row names the source, the
// result's debug form, whether it counts against the connection, and every line written.
// A source without a member of its own must come out boxed with its text and answers kept.

#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/ecdsa_commands.hpp"
#include "core/error_payload.hpp"
#include "session/core/digest_errors.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/sign_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace ecdsa_conversions_test {

using test_support::IsError;

using namespace velmora::provider;

using namespace velmora::core;
using test_support::LogCapture;

// The conversions return different error types, so each result is flattened to its debug form,
// display text and metric flag, which lets one table hold rows for several conversions.
struct Outcome {
    std::string debug;
    std::string display;
    bool metric = false;
};

// The returned lambda takes its source by value and moves that copy into the conversion. It is
// generic, so the same wrapper fits any std::function<Outcome(Source)> whose Source the wrapped
// conversion accepts.
template <class F>
auto via(F convert) {
    return [convert](auto source) {
        const auto e = convert(std::move(source));
        return Outcome{e.debug(), e.display(), e.should_track_error_metric()};
    };
}

// The source kept whole in Provider(InternalError(..)).
constexpr const char* kBoxed = "";

// One row for check(). The source type is the template parameter, so a table holds one kind of
// source, while the conversion applied to it may differ from row to row.
template <class Source>
struct Case {
    std::string name;
    std::function<Outcome(Source)> convert;
    Source source;
    std::string debug;               // of the result; kBoxed: the source boxed whole
    std::vector<std::string> lines;  // every line written, "level|message"
    bool metric = false;             // only read when not boxed
};

// Runs each row under its own LogCapture, so the lines compared belong to that row's conversion
// alone. Source cannot be deduced from a braced list, which is why callers with an inline table
// write check<Type>.
template <class Source>
void check(const std::vector<Case<Source>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // The row is const, so the conversion works on a copy. c.source is still whole afterwards,
        // and the boxed branch below relies on that when it asks for its debug form, display text
        // and flag.
        const Outcome out = c.convert(c.source);
        // The whole list is compared, in order. A row with an empty list therefore demands that
        // the conversion writes nothing, at any level the capture records.
        EXPECT_EQ(logs.lines(), c.lines);
        if (c.debug == kBoxed) {
            // For a boxed row the expectations are computed from the source itself: its debug form
            // sits inside the box, and its display text and metric flag must come through
            // unchanged.
            EXPECT_EQ(out.debug, "Provider(InternalError(" + c.source.debug() + "))");
            EXPECT_EQ(out.display, c.source.display());
            EXPECT_EQ(out.metric, c.source.should_track_error_metric());
        } else {
            // A source that maps to a member of its own takes on that member's meaning, so the
            // flag is given by the row and not read from the source.
            EXPECT_EQ(out.debug, c.debug);
            EXPECT_EQ(out.metric, c.metric);
        }
    }
}

// Joins level and message with a bar, the form in which LogCapture's lines() returns them.
std::string error_line(const std::string& message) { return "error|" + message; }
// The code defaults to 0 for rows where only the kind decides the outcome.
FirmwareError fw(FirmwareErrorKind kind, std::uint32_t code = 0) { return FirmwareError::with_code(kind, code); }

// Crosses four conversions with three reasons for finding no connection, twelve cases in all. The
// resulting member depends on the reason alone; the conversion changes only the text in front of
// the logged line.
TEST(EcdsaConversions, ConnectionChoiceFailures) {
    using G = GetHsmConnectionError;
    using GK = GetHsmConnectionErrorKind;
    const auto sign_setup = via([](G e) { return sign_setup_error_from_get_connections_error(e); });
    const auto verify_setup = via([](G e) { return verify_setup_error_from_get_connections_error(e); });
    const auto sign = via([](G e) { return ecdsa_sign_error_from_get_connection_error(std::move(e)); });
    const auto verify = via([](G e) { return ecdsa_verify_error_from_get_connection_error(std::move(e)); });
    // Holds what varies by conversion. The logged line is this prefix followed by the source's
    // display text.
    struct Row {
        std::string name;
        std::function<Outcome(G)> convert;
        std::string prefix;
    };
    // Both set-up conversions write the same prefix, so a failure in one is told from the other
    // only by the name in the trace.
    const Row conversions[] = {
        {"sign set-up", sign_setup, "Failed to get HSM connections during ECDSA with internal error: "},
        {"verify set-up", verify_setup, "Failed to get HSM connections during ECDSA with internal error: "},
        {"sign", sign, "ECDSA Sign operation received GetHsmConnectionError: "},
        {"verify", verify, "GetHsmConnectionError in EcdsaVerify: "},
    };
    // Holds what varies by reason and is shared by all four conversions.
    struct Source {
        GK kind;
        std::string debug;
        bool metric;
    };
    // The two disconnections fold into one member that counts against the connection. Finding no
    // matching HSM is reported as a bad key handle, and that does not count.
    const Source sources[] = {
        {GK::ProviderDisconnected, "Device(Disconnected)", true},
        {GK::HsmDisconnected, "Device(Disconnected)", true},
        {GK::NoMatchingHsmFound, "KeyUsage(KeyHandleInvalid)", false},
    };
    std::vector<Case<G>> cases;
    for (const Row& r : conversions) {
        for (const Source& s : sources) {
            // The error is built here so that the case name and the expected line use its own
            // debug and display text, not copies that could drift from it.
            const G source(s.kind);
            cases.push_back({r.name + ", " + source.debug(), r.convert, source, s.debug,
                             {error_line(r.prefix + source.display())}, s.metric});
        }
    }
    check(cases);
}

// A refusal of the caller's data becomes a Data member and writes a line, while an internal
// failure of a builder is boxed and writes none.
TEST(EcdsaConversions, RequestBuilderFailures) {
    using SignBuilder = codec::CreateEcdsaSignRequestError;
    using VerifyBuilder = codec::CreateEcdsaVerifyRequestError;
    const auto sign = via([](SignBuilder e) { return ecdsa_sign_error_from_request_error(std::move(e)); });
    const auto verify = via([](VerifyBuilder e) { return ecdsa_verify_error_from_request_error(std::move(e)); });
    // The builders' own answers to a buffer of 65,536 bytes and to one of 33.
    const auto too_large_sign = codec::create_ecdsa_sign_request(1, 2, std::vector<std::uint8_t>(65536), 32).error();
    const auto odd_sign = codec::create_ecdsa_sign_request(1, 2, std::vector<std::uint8_t>(33), 32).error();
    const auto too_large_verify = codec::create_ecdsa_verify_request(1, 2, std::vector<std::uint8_t>(65536),
                                                                     std::vector<std::uint8_t>(32),
                                                                     std::vector<std::uint8_t>(32), 32)
                                      .error();
    // For verify only the first buffer, the data, has a bad length. The other two are 32 bytes,
    // matching the prime length of 32, so that the refusal can only be about the data.
    const auto odd_verify = codec::create_ecdsa_verify_request(1, 2, std::vector<std::uint8_t>(33),
                                                               std::vector<std::uint8_t>(32),
                                                               std::vector<std::uint8_t>(32), 32)
                                .error();
    // The rows below expect the same member for both lengths, so they could not show that a
    // builder had answered with another kind. These assertions pin one kind for each builder
    // before the table runs.
    ASSERT_THAT(too_large_sign, IsError(codec::CreateEcdsaSignRequestErrorKind::DataBufferTooLarge));
    ASSERT_THAT(odd_verify, IsError(codec::CreateEcdsaVerifyRequestErrorKind::DataBufferLengthInvalid));
    // Takes the display text from the builder's error, so only the conversion's own prefix is
    // spelled out here.
    const auto sign_line = [](const SignBuilder& e) {
        return std::vector{error_line("Failed to create ECDSA Sign request. Internal error: " + e.display())};
    };
    const auto verify_line = [](const VerifyBuilder& e) {
        return std::vector{error_line("Failed to create ECDSA Verify request. Internal error: " + e.display())};
    };
    // An internal error is put together by hand with a firmware error as its payload. The box must
    // hold the builder's error, not the firmware error inside it, since check() compares with the
    // debug form of the source.
    const SignBuilder sign_internal(codec::CreateEcdsaSignRequestErrorKind::Internal,
                                    payload(fw(FirmwareErrorKind::BadArguments, 130)));
    const VerifyBuilder verify_internal(codec::CreateEcdsaVerifyRequestErrorKind::Internal,
                                        payload(fw(FirmwareErrorKind::BadArguments, 130)));
    // Both lengths end as DataLenRange: the caller learns that the length was wrong, and the
    // logged line tells which way.
    check<SignBuilder>({
        {"sign, 65536 bytes", sign, too_large_sign, "Data(DataLenRange)", sign_line(too_large_sign)},
        {"sign, 33 bytes", sign, odd_sign, "Data(DataLenRange)", sign_line(odd_sign)},
        {"sign, internal", sign, sign_internal, kBoxed, {}},
    });
    check<VerifyBuilder>({
        {"verify, 65536 bytes", verify, too_large_verify, "Data(DataLenRange)", verify_line(too_large_verify)},
        {"verify, 33 bytes", verify, odd_verify, "Data(DataLenRange)", verify_line(odd_verify)},
        {"verify, internal", verify, verify_internal, kBoxed, {}},
    });
}

// Sign and verify read the same firmware kinds, but a sign answer arrives wrapped in a response
// error while verify is handed the firmware error directly. Each row therefore holds one firmware
// error and two expectations.
TEST(EcdsaConversions, FirmwareErrorsOfTheSignAndVerifyAnswers) {
    using K = FirmwareErrorKind;
    using Response = codec::EcdsaSignResponseError;
    const auto sign = via([](Response e) { return ecdsa_sign_error_from_response_error(std::move(e)); });
    const auto verify = via([](FirmwareError e) { return ecdsa_verify_error_from_firmware_error(std::move(e)); });
    // The flag defaults to false, so a row spells out true only where the result counts against
    // the connection.
    struct Expect {
        std::string debug;
        bool metric = false;
    };
    // In a boxed row the flag of Expect is not read; the firmware error's own flag is expected
    // instead.
    struct Row {
        FirmwareError error;
        Expect sign;    // kBoxed: the firmware error boxed whole
        Expect verify;
    };
    // The two columns differ for two kinds only. InvalidLength and InvalidInputData are blamed on
    // the data when signing and on the signature when verifying, because a verify request brings
    // both.
    const Row rows[] = {
        {fw(K::FunctionFailed, 0x30000080), {"Provider(FunctionFailed)", true}, {"Provider(FunctionFailed)", true}},
        {fw(K::KeyNotPermitted), {"KeyUsage(KeyFunctionNotPermitted)"}, {"KeyUsage(KeyFunctionNotPermitted)"}},
        {fw(K::DeviceFailure, 152), {"Device(DeviceError)", true}, {"Device(DeviceError)", true}},
        {fw(K::InvalidLength, 183), {"Data(DataLenRange)"}, {"Signature(SignatureDataLenRange)"}},
        {fw(K::UserNotLoggedIn), {"Authentication(UserNotLoggedIn)"}, {"Authentication(UserNotLoggedIn)"}},
        {fw(K::InvalidObject, 168), {"KeyUsage(KeyHandleInvalid)"}, {"KeyUsage(KeyHandleInvalid)"}},
        {fw(K::InvalidKey), {"KeyUsage(KeyHandleInvalid)"}, {"KeyUsage(KeyHandleInvalid)"}},
        {fw(K::KeyNotFound, 198), {"KeyUsage(KeyHandleInvalid)"}, {"KeyUsage(KeyHandleInvalid)"}},
        {fw(K::InvalidKeyLength), {"KeyUsage(KeySizeRange)"}, {"KeyUsage(KeySizeRange)"}},
        {fw(K::KeySize), {"KeyUsage(KeySizeRange)"}, {"KeyUsage(KeySizeRange)"}},
        {fw(K::KeyTypeInconsistent, 280), {"KeyUsage(KeyTypeInconsistent)"}, {"KeyUsage(KeyTypeInconsistent)"}},
        // A rejected signature does not count against the connection.
        {fw(K::InvalidInputData, 129), {"Data(DataInvalid)"}, {"Signature(SignatureInvalid)"}},
        {fw(K::Policy, 178), {kBoxed}, {kBoxed}},
        {fw(K::Throttled), {"Device(Throttled)", true}, {"Device(Throttled)", true}},
        {fw(K::HsmResponseProcessing), {kBoxed}, {kBoxed}},
        {fw(K::BadArguments, 130), {kBoxed}, {kBoxed}},
    };
    // Verify rows are only collected in the loop and run by check() after it, when the captures
    // made for the sign rows are gone.
    std::vector<Case<FirmwareError>> verify_cases;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error.debug());
        // The sign answer carries the firmware error; a boxed one is boxed as that firmware error.
        LogCapture logs;
        // The sign side cannot go through check(): for a boxed row that would expect the response
        // error in the box, while here the firmware error is unwrapped from the response first.
        const Outcome out = sign(Response(codec::EcdsaSignResponseErrorKind::FirmwareError, payload(r.error)));
        // The line is written for every kind, including the boxed ones. Boxing alone does not mean
        // silence; compare the request builders' internal errors, which are boxed without a line.
        EXPECT_EQ(logs.lines(),
                  std::vector{error_line("ECDSA Sign operation received firmware error: " + r.error.display())});
        if (r.sign.debug == kBoxed) {
            // Shows the unwrapping: the debug form inside the box is r.error's, with no trace of
            // the response error that carried it.
            EXPECT_EQ(out.debug, "Provider(InternalError(" + r.error.debug() + "))");
            EXPECT_EQ(out.metric, r.error.should_track_error_metric());
        } else {
            EXPECT_EQ(out.debug, r.sign.debug);
            EXPECT_EQ(out.metric, r.sign.metric);
        }
        // Here the source is the firmware error itself, so check()'s reading of a boxed row is
        // already the right one.
        verify_cases.push_back({"verify, " + r.error.debug(), verify, r.error, r.verify.debug,
                                {error_line("ECDSA Verify operation received firmware error: " + r.error.display())},
                                r.verify.metric});
    }
    check(verify_cases);
}

// Response kinds other than FirmwareError hold nothing to unwrap, so the response error is boxed
// as it is, its text included.
TEST(EcdsaConversions, UnreadableSignAnswersAreBoxedWithoutALine) {
    using Response = codec::EcdsaSignResponseError;
    using RK = codec::EcdsaSignResponseErrorKind;
    const auto sign = via([](Response e) { return ecdsa_sign_error_from_response_error(std::move(e)); });
    check<Response>({
        {"payload", sign, Response(RK::PayloadProcessing, payload(std::string("odd signature length 63"))), kBoxed, {}},
        // The answer's prime length differs from the request's.
        {"prime length", sign,
         Response(RK::UnexpectedFailure, payload(std::string("HSM returned prime length 48 for a key whose prime "
                                                             "length is 32"))),
         kBoxed, {}},
    });
}

// A wrong length has a member of its own, while a value out of range and a bad encoding both end
// as an invalid signature. None of the three counts against the connection.
TEST(EcdsaConversions, SignaturesThatCannotBeDecoded) {
    using D = encoding::DecodedSignatureError;
    using DK = encoding::DecodedSignatureErrorKind;
    const auto verify = via([](D e) { return ecdsa_verify_error_from_decoded_signature_error(std::move(e)); });
    // The line carries the decoder's own text, which is where the causes that share
    // SignatureInvalid can still be told apart.
    const auto line = [](const D& e) {
        return std::vector{error_line("Failed to create decoded ECDSA signature. Internal error: " + e.display())};
    };
    const D length(DK::InvalidLength, payload(std::string("signature of 65 bytes")));
    // The payload is itself an error with a kind. The conversion has to settle on SignatureInvalid
    // whatever check failed inside it.
    const D range(DK::SignatureCheck,
                  payload(encoding::EcdsaSignatureCheckError(encoding::EcdsaSignatureCheckErrorKind::RIsNotPositive)));
    const D der(DK::NotCanonicalDer);
    check<D>({
        {"length", verify, length, "Signature(SignatureDataLenRange)", line(length)},
        {"range", verify, range, "Signature(SignatureInvalid)", line(range)},
        {"not canonical DER", verify, der, "Signature(SignatureInvalid)", line(der)},
    });
}

// Digest failures reach the operation in two forms: a bare DigestError at set-up, and the same
// error inside a DigestStreamError once data flows. Both forms must end in the same member, and
// neither writes a line.
TEST(EcdsaConversions, DigestFailures) {
    using S = DigestStreamError;
    using SK = DigestStreamErrorKind;
    using DK = DigestErrorKind;
    const auto sign = via([](S e) { return ecdsa_sign_error_from_digest_error(std::move(e)); });
    const auto verify = via([](S e) { return ec_error_from_digest_error(std::move(e)); });
    const auto sign_setup = via([](DigestError e) { return sign_setup_error_from_digest_error(std::move(e)); });
    const auto verify_setup = via([](DigestError e) { return verify_setup_error_from_digest_error(std::move(e)); });
    // One expectation serves four conversions: sign and verify, each while streaming and at
    // set-up.
    struct Row {
        DigestError digest;
        std::string debug;  // kBoxed: the digest error boxed whole
    };
    // An invalid and an unsupported mechanism become the same member. Three of the six kinds have
    // no counterpart and are boxed.
    const Row rows[] = {
        {DigestError(DK::GenericError, payload(std::string("no state"))), kBoxed},
        {DigestError(DK::InvalidMechanismError), "Mechanism(MechanismInvalid)"},
        {DigestError(DK::InvalidSessionError), kBoxed},
        {DigestError(DK::ProviderError, payload(std::string("gone"))), kBoxed},
        {DigestError(DK::UnsupportedMechanismError, payload(DigestMechanism::DigestSha224)), "Mechanism(MechanismInvalid)"},
        {DigestError(DK::UserNotLoggedIn), "Authentication(UserNotLoggedIn)"},
    };
    std::vector<Case<S>> stream_cases;
    std::vector<Case<DigestError>> setup_cases;
    for (const Row& r : rows) {
        // Wraps the row's digest error the way a running stream would report it.
        const S stream(SK::Digest, payload(r.digest));
        // check() would expect the stream error in the box, since that is the source it is given.
        // The boxed stream rows are therefore compared here against r.digest.
        if (r.debug == kBoxed) {
            // The digest error itself is what travels, not the stream error around it.
            const std::pair<std::string, std::function<Outcome(S)>> conversions[] = {{"sign", sign},
                                                                                        {"verify", verify}};
            for (const auto& [name, convert] : conversions) {
                SCOPED_TRACE(name + ", " + r.digest.debug());
                LogCapture logs;
                const Outcome out = convert(stream);
                EXPECT_EQ(out.debug, "Provider(InternalError(" + r.digest.debug() + "))");
                EXPECT_EQ(out.display, r.digest.display());
                EXPECT_TRUE(logs.lines().empty());
            }
        } else {
            // A mapped member leaves no sign of which layer it came from, so these rows can use
            // check() although the source is the wrapped form.
            stream_cases.push_back({"sign, " + r.digest.debug(), sign, stream, r.debug, {}});
            stream_cases.push_back({"verify, " + r.digest.debug(), verify, stream, r.debug, {}});
        }
        // At set-up the source is the bare digest error, so boxed and mapped rows alike can go
        // through check().
        setup_cases.push_back({"sign set-up, " + r.digest.debug(), sign_setup, r.digest, r.debug, {}});
        setup_cases.push_back({"verify set-up, " + r.digest.debug(), verify_setup, r.digest, r.debug, {}});
    }
    // These kinds belong to the stream itself and carry no digest error, so here it is the stream
    // error that is boxed.
    for (const SK kind : {SK::InputStreamDrop, SK::OutputStreamDrop, SK::DigestedDataReceivedDuringUpdate,
                          SK::DigestedDataRetrievalFailure, SK::NotInitialized}) {
        stream_cases.push_back({"sign, " + S(kind).debug(), sign, S(kind), kBoxed, {}});
        stream_cases.push_back({"verify, " + S(kind).debug(), verify, S(kind), kBoxed, {}});
    }
    // Sixteen stream cases run here, two for each of the three mapped digest errors and two for
    // each of the five stream kinds, followed by twelve set-up cases.
    check(stream_cases);
    check(setup_cases);
}

// Validation errors keep their member when they become sign errors. Curve lookup errors have no
// member to keep and are all boxed.
TEST(EcdsaConversions, KeyChecksAndCurveLookup) {
    using V = EcSignValidationError;
    using VK = EcSignValidationErrorKind;
    const auto sign = via([](V e) { return ec_sign_error_from_operation_error(std::move(e)); });
    // to_operation_error puts a category's error into the validation error, and the conversion
    // must bring out the same category and kind. The metric flag follows the kind: a forbidden key
    // function does not count, a failed availability check does, and both are KeyUsage.
    check<V>({
        {"authentication", sign, to_operation_error<V>(AuthenticationError(AuthenticationErrorKind::UserNotLoggedIn)),
         "Authentication(UserNotLoggedIn)", {}},
        {"device", sign, to_operation_error<V>(DeviceError(DeviceErrorKind::Disconnected)), "Device(Disconnected)", {},
         true},
        {"key usage", sign, to_operation_error<V>(KeyUsageError(KeyUsageErrorKind::KeyFunctionNotPermitted)),
         "KeyUsage(KeyFunctionNotPermitted)", {}},
        // An availability failure counts against the connection.
        {"availability", sign, to_operation_error<V>(KeyUsageError::availability_check_failed("259", 2)),
         "KeyUsage(KeyAvailabilityCheckFailed(\"259\", 2))", {}, true},
        {"unexpected", sign, V(VK::UnexpectedFailure, payload(std::string("short payload"))), kBoxed, {}},
    });

    using C = encoding::EcParamsAttributeError;
    using CK = encoding::EcParamsAttributeErrorKind;
    const auto curve = via([](C e) { return ecdsa_verify_error_from_curve_id_error(std::move(e)); });
    // Even an unsupported curve is boxed and not reported as a key fault at this level. The
    // payload type changes with the kind, a text or an attribute tag, and must show up unchanged
    // in the boxed debug form.
    check<C>({
        {"get attribute", curve, C(CK::GetAttribute, payload(std::string("refused"))), kBoxed, {}},
        {"no attribute", curve, C(CK::NoAttributeFound, payload(AttributeTag::EcParams)), kBoxed, {}},
        {"unsupported", curve, C(CK::UnsupportedEcParams, payload(std::string("Unsupported EC Params"))), kBoxed, {}},
    });
}

// Covers the steps between operation types, where a member is carried over if the target type has
// it and boxed if not.
TEST(EcdsaConversions, BetweenTheSetUpAndTheOperation) {
    using Sign = EcdsaSignError;
    const auto sign_setup = via([](Sign e) { return sign_setup_error_from_sign_error(std::move(e)); });
    // Four categories cross over with their flags, so the device and provider failures still count
    // after the move.
    check<Sign>({
        {"key usage", sign_setup, to_operation_error<Sign>(KeyUsageError(KeyUsageErrorKind::KeySizeRange)),
         "KeyUsage(KeySizeRange)", {}},
        {"device", sign_setup, to_operation_error<Sign>(DeviceError(DeviceErrorKind::DeviceError)), "Device(DeviceError)",
         {}, true},
        {"provider", sign_setup, to_operation_error<Sign>(ProviderError(ProviderErrorKind::FunctionFailed)),
         "Provider(FunctionFailed)", {}, true},
        {"mechanism", sign_setup, to_operation_error<Sign>(MechanismError(MechanismErrorKind::MechanismInvalid)),
         "Mechanism(MechanismInvalid)", {}},
        // The set-up has no Data member.
        {"data", sign_setup, to_operation_error<Sign>(DataError(DataErrorKind::DataLenRange)), kBoxed, {}},
    });

    using KV = KeyValidationError;
    const auto validation = via([](KV e) { return verify_setup_error_from_validation_error(std::move(e)); });
    // Not every Provider error counts against the connection: OperationNotImplemented does not,
    // while FunctionFailed in the table above does.
    check<KV>({
        {"not implemented", validation,
         to_operation_error<KV>(ProviderError::operation_not_implemented("Ecdsa verify on HSM.")),
         "Provider(OperationNotImplemented(\"Ecdsa verify on HSM.\"))", {}},
        {"key usage", validation, to_operation_error<KV>(KeyUsageError(KeyUsageErrorKind::KeyFunctionNotPermitted)),
         "KeyUsage(KeyFunctionNotPermitted)", {}},
        {"authentication", validation,
         to_operation_error<KV>(AuthenticationError(AuthenticationErrorKind::UserNotLoggedIn)),
         "Authentication(UserNotLoggedIn)", {}},
    });

    using VS = EcdsaVerifySetupError;
    const auto carried = via([](VS e) { return verify_error_from_setup_error(std::move(e)); });
    // Carries a set-up failure into the verify operation's own error, with category, kind and flag
    // unchanged.
    check<VS>({
        {"key type", carried, to_operation_error<VS>(KeyUsageError(KeyUsageErrorKind::KeyTypeInconsistent)),
         "KeyUsage(KeyTypeInconsistent)", {}},
        {"session", carried, to_operation_error<VS>(SessionError(SessionErrorKind::SessionClosed)),
         "Session(SessionClosed)", {}},
        {"device", carried, to_operation_error<VS>(DeviceError(DeviceErrorKind::Disconnected)), "Device(Disconnected)",
         {}, true},
    });
}

}  // namespace ecdsa_conversions_test
}  // namespace velmora::session
