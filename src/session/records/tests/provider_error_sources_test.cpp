/*
 * Checks which errors expose the error they wrap through source(), and that doing so changes
 * nothing else about them. Errors are built by the same helpers as elsewhere, internal_error,
 * to_operation_error and key_reference_error_into, then walked link by link. The last test covers
 * a variant whose wrapped error is optional and must print as Some or None.
 */
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/host_encoding_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/attribute.hpp"
#include "core/device_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "core/io_error.hpp"
#include "core/nid.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/keys/key_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/mechanism_errors.hpp"

namespace velmora::session {
namespace provider_error_sources_test {

using namespace velmora::provider;

using namespace velmora::core;
using namespace velmora::codec;

// The display texts met walking source() from an error down to the end of its chain.
std::vector<std::string> source_chain(const Error& error) {
    // Starts at error.source(), so the error's own text is not in the result, and an empty vector
    // means that it reports no source.
    std::vector<std::string> out;
    // The limit of eight ends the walk if a chain ever loops back on itself; the longest chain
    // expected below has three links.
    for (const Error* e = error.source(); e != nullptr && out.size() < 8; e = e->source()) out.push_back(e->display());
    return out;
}

// Whether a wrapped error is a source depends on the enumeration holding it: the same throttled
// error boxed by internal_error is a link under GetAttributesError and hidden under RawRsaError.
TEST(ErrorSources, ChainsFollowTheRulesOfEachEnumeration) {
    const FirmwareError throttled(FirmwareErrorKind::Throttled);
    const IoError wrapper(IoErrorKind::Other, "payload too long");
    // Carries an OpenSSL error stack as payload, yet the row using it expects a chain of one: the
    // stack is data of this error and not a further link.
    const EcGroupFromNidError bad_nid(EcGroupFromNidErrorKind::InvalidNid,
                                      payload(Nid{415}, OpensslErrorStack{{"unknown group"}}));
    // Two wrappers around one firmware error. The inner wrapper displays the text of what it
    // holds, so the chain reads as the throttled text twice: once for the AttributeAccessError and
    // once for the firmware error itself.
    const auto key_lookup = internal_error<KeyReferenceError>(internal_error<AttributeAccessError>(throttled));

    struct Case {
        const char* what;
        // The box lets unrelated error types share one table; the walk needs only the common Error
        // interface behind it.
        InnerErrorBox error;
        std::vector<std::string> chain;
    };
    // The rows come in groups by rule. In the third one, moving key_lookup into GetAttributesError
    // adds a link, giving three, while the same move into RawRsaError near the end gives none.
    const Case cases[] = {
        // Key management: the internal variant's boxed error, however it was built.
        {"attribute read boxed by internal_error", internal_error<GetAttributesError>(throttled),
         {throttled.display()}},
        {"key lookup over attribute access over firmware", key_lookup, {throttled.display(), throttled.display()}},
        {"lookup error boxed whole into a reader that reports sources",
         key_reference_error_into<GetAttributesError>(key_lookup),
         {key_lookup.display(), throttled.display(), throttled.display()}},
        {"shared device variant is no source",
         to_operation_error<GetAttributesError>(DeviceError(DeviceErrorKind::Throttled)), {}},
        {"own variant with text is no source",
         GetAttributesError(GetAttributesErrorKind::UnexpectedError, payload("gone")), {}},
        // Request builders, probes and host encodings: every wrapped error.
        {"request builder's internal wrapper",
         CreateEcdsaSignRequestError(CreateEcdsaSignRequestErrorKind::Internal, payload(wrapper)),
         {"payload too long"}},
        {"request builder boxed by internal_error", internal_error<CreateWrapKeyRequestError>(wrapper),
         {"payload too long"}},
        {"attribute with its reason",
         CreateAesGcmUnwrapRequestError(CreateAesGcmUnwrapRequestErrorKind::InvalidAttribute,
                                        payload(Attribute::of<AttributeTag::Label>("k"), wrapper)),
         {"payload too long"}},
        {"probe answered by firmware",
         CmacSignInitResponseError(CmacSignInitResponseErrorKind::FirmwareError, payload(throttled)),
         {throttled.display()}},
        {"point decoding over group creation",
         EcPointFromCompressedError(EcPointFromCompressedErrorKind::EcCurveToEcGroup, payload(bad_nid)),
         {bad_nid.display()}},
        {"return code is no source",
         CreateWrapKeyRequestError(CreateWrapKeyRequestErrorKind::FfiUnhandledRc, payload(0x1Fu)), {}},
        // Enumerations that report no source keep their boxed errors to themselves.
        {"crypto operation's internal variant", internal_error<RawRsaError>(throttled), {}},
        {"lookup moved into an operation error", key_reference_error_into<RawRsaError>(key_lookup), {}},
        {"mechanism operation error", to_operation_error<CmacVerifyError>(DeviceError(DeviceErrorKind::Throttled)), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole vector is compared, so an extra link fails the row just as a lost one does.
        EXPECT_EQ(source_chain(*c.error), c.chain);
    }
}

// RawRsaError hides its inner error and GetAttributesError reports it. Both wrap the same firmware
// error here, so any difference in text or flags could come only from the reporting of the source.
TEST(ErrorSources, MarkingTheSourceKeepsTextAnswersAndCopies) {
    const FirmwareError throttled(FirmwareErrorKind::Throttled);
    const auto held = internal_error<RawRsaError>(throttled);
    const auto reported = internal_error<GetAttributesError>(throttled);
    EXPECT_EQ(reported.display(), held.display());
    EXPECT_EQ(reported.should_track_error_metric(), held.should_track_error_metric());
    EXPECT_EQ(reported.is_retryable(), held.is_retryable());

    // Copying must duplicate the inner error too. If the copy pointed into the original, its
    // source would dangle once the original was destroyed.
    const InnerErrorBox copy(reported);
    // Stops the test on a null source, since the next line dereferences it.
    ASSERT_NE(copy->source(), nullptr);
    EXPECT_EQ(copy->source()->debug(), throttled.debug());
    EXPECT_NE(copy->source(), reported.source());  // the copy owns its own inner error
}

// An absent payload must answer false to both questions, and a present one must pass on the
// answers of the error inside.
TEST(OptionalErrorPayloads, PrintSomeOrNoneAndAnswerOnlyWhenPresent) {
    const FirmwareError throttled(FirmwareErrorKind::Throttled);
    using K = Sp800108DeriveErrorKind;
    struct Case {
        const char* what;
        Sp800108DeriveError error;
        std::string debug;
        bool counts;
        bool retryable;
    };
    // The helper and the plain constructor have to agree: leaving out the payload prints None like
    // std::nullopt, and a payload given without an optional still prints inside Some. The Internal
    // row shows that other variants print their payload bare. Flags are read from throttled
    // itself, so the rows test delegation and not that error's own classification.
    const Case cases[] = {
        {"absent", invalid_sp800_108_data(std::nullopt), "InvalidSp800_108Data(None)", false, false},
        {"present", invalid_sp800_108_data(throttled), "InvalidSp800_108Data(Some(" + throttled.debug() + "))",
         throttled.should_track_error_metric(), throttled.is_retryable()},
        {"built without a payload", Sp800108DeriveError(K::InvalidSp800_108Data), "InvalidSp800_108Data(None)", false,
         false},
        {"built from a plain payload", Sp800108DeriveError(K::InvalidSp800_108Data, payload(throttled)),
         "InvalidSp800_108Data(Some(" + throttled.debug() + "))", throttled.should_track_error_metric(),
         throttled.is_retryable()},
        {"other variants are not optional", internal_error<Sp800108DeriveError>(throttled),
         "Internal(" + throttled.debug() + ")", throttled.should_track_error_metric(), throttled.is_retryable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error.is_retryable(), c.retryable);
        // Holds for every row, even those with a firmware error inside: this enumeration does not
        // report its payload as a source.
        EXPECT_EQ(c.error.source(), nullptr);
    }
    EXPECT_EQ(invalid_sp800_108_data(std::nullopt).display(), "Invalid SP 800-108 derivation data None");
}

}  // namespace provider_error_sources_test
}  // namespace velmora::session
