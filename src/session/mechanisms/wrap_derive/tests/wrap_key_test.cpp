// The wrap's reading of an HSM that found the key type inconsistent, by the class read of
// the key to wrap and the mechanism, with the lines it logs.

#include "session/mechanisms/wrap_derive/wrap_key.hpp"

#include <gtest/gtest.h>

#include "core/error_payload.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace wrap_key_test {

using test_support::HasBlock;
using test_support::IsError;

using codec::WrapMechanism;
using core::Attribute;
using core::AttributeTag;
using core::ObjectClass;
using session::GetAttributesUtilError;
using Read = std::expected<std::vector<Attribute>, GetAttributesUtilError>;

// The one refusal that the object class may reinterpret; the last test shows others passing
// through unchanged.
WrapKeyError inconsistent() {
    return core::to_operation_error<WrapKeyError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyTypeInconsistent));
}

// A successful read that returned just the object class, the shape the conversion expects.
Read of_class(ObjectClass c) { return std::vector<Attribute>{Attribute::of<AttributeTag::ObjectClass>(c)}; }

// A secret key keeps the HSM's answer, while a public key or a certificate is refused by class
// without a line. A private key depends on the mechanism: RSA OAEP and RSA PKCS refuse it and log
// why, while RsaAes and AesPkcsPad keep KeyTypeInconsistent.
TEST(WrapErrorByObjectClass, ClassAndMechanismDecide) {
    const struct {
        ObjectClass object_class;
        WrapMechanism mechanism;
        std::string error;
        // The full log in order; empty means that nothing may be logged at any level.
        std::vector<std::string> lines;
    } cases[] = {
        {ObjectClass::SecretKey, WrapMechanism::RsaOaep, "KeyUsage(KeyTypeInconsistent)", {}},
        {ObjectClass::SecretKey, WrapMechanism::AesNoPad, "KeyUsage(KeyTypeInconsistent)", {}},
        {ObjectClass::PublicKey, WrapMechanism::AesZeroPad, "UnsupportedPayloadKeyClass(PublicKey)", {}},
        {ObjectClass::PublicKey, WrapMechanism::RsaPkcs, "UnsupportedPayloadKeyClass(PublicKey)", {}},
        {ObjectClass::PrivateKey, WrapMechanism::RsaOaep, "UnsupportedPayloadKeyClass(PrivateKey)",
         {"error|RSA OAEP can only be performed on a secret key."}},
        {ObjectClass::PrivateKey, WrapMechanism::RsaPkcs, "UnsupportedPayloadKeyClass(PrivateKey)",
         {"error|RSA PKCS can only be performed on a secret key."}},
        {ObjectClass::PrivateKey, WrapMechanism::RsaAes, "KeyUsage(KeyTypeInconsistent)", {}},
        {ObjectClass::PrivateKey, WrapMechanism::AesPkcsPad, "KeyUsage(KeyTypeInconsistent)", {}},
        {ObjectClass::Certificate, WrapMechanism::AesNoPad, "UnsupportedPayloadKeyClass(Certificate)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error + " " + std::string(codec::name_of(c.mechanism)));
        test_support::LogCapture logs;
        // The incoming error is the same in every case, so a difference in the result comes from
        // the class or the mechanism alone.
        EXPECT_EQ(wrap_error_by_object_class(inconsistent(), c.mechanism, of_class(c.object_class)).debug(), c.error);
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

// Without a class there is nothing to decide by, so neither case returns the original
// KeyTypeInconsistent: a failed read replaces it with its own error, and a read that brought the
// wrong attribute becomes FunctionFailed.
TEST(WrapErrorByObjectClass, ReadFailures) {
    {
        SCOPED_TRACE("the read failed");
        test_support::LogCapture logs;
        const GetAttributesUtilError read_error(session::GetAttributesUtilErrorKind::UnexpectedNumberOfResponse,
                                                core::payload(std::size_t{1}, std::size_t{0}));
        auto error = wrap_error_by_object_class(inconsistent(), WrapMechanism::RsaOaep, std::unexpected(read_error));
        // The read's error is boxed as an internal provider error, and the check below shows that
        // its text comes through intact.
        EXPECT_THAT(error, IsError(session::WrapKeyErrorKind::Provider,
                                   HasBlock<core::ProviderError>(IsError(core::ProviderErrorKind::InternalError))));
        EXPECT_EQ(error.display(), read_error.display()) << "the read's failure is kept";
        EXPECT_TRUE(logs.lines().empty());
    }
    {
        SCOPED_TRACE("another attribute came back");
        test_support::LogCapture logs;
        // The read itself succeeds here, with one attribute of the wrong kind. A count of results
        // would not catch this, so the conversion has to look at which attribute came back.
        auto error = wrap_error_by_object_class(inconsistent(), WrapMechanism::RsaOaep,
                                                std::vector<Attribute>{Attribute::of<AttributeTag::KeyType>(core::KeyType::Rsa)});
        EXPECT_EQ(error.debug(), "Provider(FunctionFailed)");
        // Unlike the failed read, which carries its own text and logs nothing, this case leaves
        // its explanation in the log.
        EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                    "error|There was a failure retrieving the object class attribute for the key to wrap."});
    }
}

// Guards against the class replacing a refusal that has nothing to do with it.
TEST(WrapErrorByObjectClass, OtherRefusalsStandWhateverTheClass) {
    const WrapKeyError others[] = {
        WrapKeyError(session::WrapKeyErrorKind::KeyUnextractable),
        core::to_operation_error<WrapKeyError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid)),
        core::to_operation_error<WrapKeyError>(core::DeviceError(core::DeviceErrorKind::Disconnected)),
    };
    for (const auto& e : others) {
        // A private key under RSA OAEP is the pair that turns KeyTypeInconsistent into
        // UnsupportedPayloadKeyClass, so a conversion that ignored the incoming error would show
        // here.
        EXPECT_EQ(wrap_error_by_object_class(e, WrapMechanism::RsaOaep, of_class(ObjectClass::PrivateKey)).debug(),
                  e.debug());
    }
}

}  // namespace wrap_key_test
}  // namespace velmora::session
