// A throttled HSM answer that is still throttled once the driver's retries are spent reads
// as the device's throttling in every operation: counted against the HSM and retryable,
// never an internal error.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "codec/command_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "codec/rsa_commands.hpp"
#include "connection/connection_login.hpp"
#include "core/device_errors.hpp"
#include "core/firmware_error.hpp"
#include "session/admin/key_share.hpp"
#include "session/admin/masked_users.hpp"
#include "session/admin/mtls_trust_anchors.hpp"
#include "session/admin/policy_operations.hpp"
#include "session/admin/user_management.hpp"
#include "session/admin/user_password.hpp"
#include "session/availability/find_key_by_hsm_handle.hpp"
#include "session/availability/key_info.hpp"
#include "session/availability/user_listing.hpp"
#include "session/core/generate_random.hpp"
#include "session/keys/get_all_attributes.hpp"
#include "session/keys/get_attributes.hpp"
#include "session/keys/key_search.hpp"
#include "session/keys/persist_key.hpp"
#include "session/keys/session_conversions.hpp"
#include "session/keys/set_attribute.hpp"
#include "session/keys/symmetric_key_generation.hpp"
#include "session/lifecycle/connection_logout.hpp"
#include "session/lifecycle/object_deletion.hpp"
#include "session/mechanisms/cipher/rsa_oaep_encrypt_decrypt.hpp"
#include "session/mechanisms/sign/ec/ecdsa_conversions.hpp"
#include "session/mechanisms/sign/ec/eddsa_conversions.hpp"
#include "session/mechanisms/sign/mac/mac_conversions.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_conversions.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_recover_conversions.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign_verify_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_verify_conversions.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_verify_errors.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/ecdh_conversions.hpp"
#include "session/mechanisms/wrap_derive/key_import_conversions.hpp"
#include "session/mechanisms/wrap_derive/rsa_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/sp800_108_conversions.hpp"
#include "session/mechanisms/wrap_derive/wrap_conversions.hpp"
#include "session/quorum/quorum_token_errors.hpp"
#include "session/quorum/quorum_token_requests.hpp"
#include "session/quorum/quorum_value_requests.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_validation_errors.hpp"
#include "support/error_shape.hpp"

namespace velmora::session {
namespace throttled_answer_test {

// The one input behind every row. It sits at namespace scope so that the table's lambdas can use
// it without capturing anything, and it is const so that no conversion can change what a later row
// receives.
const core::FirmwareError kThrottled(core::FirmwareErrorKind::Throttled);

// The answer's firmware error inside the codec error of `E` that carries one.
template <class E>
E carried() {
    // Some conversions take a codec's response error instead of a bare firmware error, and this
    // builds that outer layer around kThrottled. E must have a nested Kind with a FirmwareError
    // enumerator and a constructor taking that kind and a list of fields. A codec error that names
    // its enumerator differently cannot go through here and has to be built by hand in its row.
    return E(E::Kind::FirmwareError, {core::Field::value(kThrottled)});
}

// The common form to which each operation's own error type is reduced, so that one table and one
// set of expectations can cover them all. Both flags start as false, the opposite of what the test
// expects, so a Read that was never filled in would fail.
struct Read {
    std::string shape;
    bool counted = false;
    bool retryable = false;
};

// E is whichever error type a conversion returns. It needs should_track_error_metric and
// is_retryable, and error_shape must be able to describe it; beyond that the error types need
// nothing in common.
template <class E>
Read read(const E& e) {
    // The shape says which layer the error belongs to and which kind it is there, so a device
    // error reads as "Device/Throttled". The two flags are asked of the outer error and not of the
    // device error inside it, because the operation's own type could classify the same cause
    // differently.
    return {test_support::error_shape<core::DeviceError, core::ProviderError>(e), e.should_track_error_metric(),
            e.is_retryable()};
}

// Each operation has its own translation from firmware error to operation error, and each could
// let throttling fall into a catch-all branch. The table therefore calls the conversion functions
// directly, with no session, connection or HSM involved. An operation that gains a new conversion
// needs a row of its own here, since nothing in the test finds conversions by itself.
TEST(ThrottledAnswer, EveryOperationReadsItAsTheDeviceThrottling) {
    const struct {
        // Used only to name the row in a failure. Where two separate functions translate errors
        // for the same action, as with user creation and quorum token deletion, both have a row
        // and the text in brackets tells them apart.
        const char* operation;
        // The conversions return unrelated types and take different arguments, so each row hides
        // its call in a lambda that ends in read() and yields a plain Read. Extra arguments, such
        // as the 1 given to user deletion or the Admin role given to login, are there because the
        // signature asks for them; the expected outcome is the same for all rows.
        std::function<Read()> convert;
    } cases[] = {
        {"symmetric key generation", [] { return read(symmetric_key_error_from_firmware_error(kThrottled)); }},
        {"SP 800-108 derivation", [] { return read(session::sp800_108_error_from_firmware_error(kThrottled)); }},
        {"ECDH with a KDF", [] { return read(session::map_ecdh_kdf_firmware_error(kThrottled)); }},
        {"ECDH point multiplication",
         [] {
             // Built by hand because this codec error calls its enumerator Firmware, where
             // carried() relies on FirmwareError. The content is the same: the throttled error
             // wrapped as the single field.
             return read(session::map_point_multiplication_error(codec::EcPointMultResponseError(
                 codec::EcPointMultResponseError::Kind::Firmware, {core::Field::value(kThrottled)})));
         }},
        {"raw RSA", [] { return read(raw_rsa_error_from_firmware_error<session::RawRsaError>(kThrottled)); }},
        {"raw RSA sign", [] { return read(raw_rsa_error_from_firmware_error<session::RawRsaSignError>(kThrottled)); }},
        {"raw RSA public decrypt",
         [] { return read(raw_rsa_error_from_firmware_error<session::RawRsaPublicDecryptError>(kThrottled)); }},
        {"ECDSA sign",
         [] { return read(session::ecdsa_sign_error_from_response_error(carried<codec::EcdsaSignResponseError>())); }},
        {"ECDSA verify", [] { return read(session::ecdsa_verify_error_from_firmware_error(kThrottled)); }},
        {"ECDSA and EdDSA sign key check",
         [] { return read(session::ec_sign_validation_error_from_response_error(kThrottled)); }},
        {"ECDSA verify key check",
         [] { return read(session::ecdsa_verify_validation_error_from_firmware_error(kThrottled)); }},
        {"EdDSA verify key check",
         [] { return read(session::eddsa_verify_validation_error_from_firmware_error(kThrottled)); }},
        {"RSA-PSS sign key check",
         [] { return read(session::rsa_sign_error_from_sign_init_response(carried<codec::RsaPkcsSignInitError>())); }},
        {"RSA-PSS sign",
         [] { return read(session::rsa_pss_sign_error_from_response_error(carried<codec::RsaPkcsResponseError>())); }},
        {"RSA-PSS verify key check",
         [] {
             // The key check has a codec error of its own, RsaPkcsVerifyInitError, separate from
             // the one the signing rows carry, so throttling during the check takes a different
             // path from throttling during the operation that follows.
             return read(
                 session::rsa_pss_verify_init_error_from_response_error(carried<codec::RsaPkcsVerifyInitError>()));
         }},
        {"RSA-PSS verify", [] { return read(session::rsa_pss_verify_error_from_firmware_error(kThrottled)); }},
        {"RSA PKCS#1 v1.5 sign",
         [] { return read(session::rsa_pkcs_sign_error_from_firmware_error(carried<codec::RsaPkcsResponseError>())); }},
        {"RSA PKCS#1 v1.5 verify",
         [] { return read(session::rsa_pkcs_verify_error_from_firmware_error(carried<codec::RsaPkcsResponseError>())); }},
        {"RSA PKCS#1 v1.5 key checks", [] { return read(session::rsa_pkcs_error_from_request_error(kThrottled)); }},
        {"RSA-OAEP encrypt", [] { return read(session::rsa_oaep_encrypt_error_from_firmware_error(kThrottled)); }},
        {"RSA-OAEP decrypt", [] { return read(session::rsa_oaep_decrypt_error_from_firmware_error(kThrottled)); }},
        {"AES and Triple-DES key checks",
         [] { return read(session::encrypt_decrypt_validation_error_from_firmware_error(kThrottled)); }},
        {"RSA encrypt and decrypt key checks",
         [] { return read(session::encrypt_decrypt_validation_code_to_error(kThrottled)); }},
        {"CMAC sign key check", [] { return read(session::cmac_sign_validation_error_from_firmware_error(kThrottled)); }},
        {"CMAC and ML-DSA verify key checks",
         [] { return read(session::cmac_verify_validation_error_from_firmware_error(kThrottled)); }},
        {"ML-DSA sign key check",
         [] { return read(session::mldsa_sign_validation_error_from_response_error(kThrottled)); }},
        {"EdDSA sign",
         [] { return read(session::eddsa_sign_error_from_response_error(carried<codec::EddsaSignResponseError>())); }},
        {"EdDSA verify", [] { return read(session::eddsa_verify_error_from_firmware_error(kThrottled)); }},
        {"HMAC sign", [] { return read(session::hmac_sign_error_from(kThrottled)); }},
        {"HMAC verify", [] { return read(session::hmac_verify_error_from(kThrottled)); }},
        {"CMAC sign", [] { return read(session::cmac_sign_error_from(kThrottled)); }},
        {"CMAC verify", [] { return read(session::cmac_verify_error_from(kThrottled)); }},
        {"ML-DSA sign",
         [] { return read(session::mldsa_sign_error_from_response_error(carried<codec::MldsaSignResponseError>())); }},
        {"ML-DSA verify", [] { return read(session::mldsa_verify_error_from_firmware_error(kThrottled)); }},
        {"RSA sign-recover",
         [] {
             // Sign-recover and verify-recover share one conversion and differ only in the member
             // passed in. Both values have a row, because a branch on the member could treat
             // throttling correctly for one and not for the other.
             return read(session::rsa_pkcs_error_from_firmware_error(RsaPkcsRecoverMember::SignRecover,
                                                                     carried<codec::RsaPkcsResponseError>()));
         }},
        {"RSA verify-recover",
         [] {
             return read(session::rsa_pkcs_error_from_firmware_error(RsaPkcsRecoverMember::VerifyRecover,
                                                                     carried<codec::RsaPkcsResponseError>()));
         }},
        {"RSA verify-recover key check, throttled as a connection error",
         [] {
             // Here the throttled answer arrives one layer further out, as a server response error
             // inside a connection error. The conversion has to look through that layer; if it
             // stopped at the connection error, the shape would name something other than the
             // device's throttling.
             return read(session::rsa_pkcs_error_from_hsm_connection_error(
                 core::HsmConnectionError::server_response_error(kThrottled)));
         }},
        {"random generation", [] { return read(session::generate_random_error_from_firmware_error(kThrottled)); }},
        {"attribute read", [] { return read(session::get_attribute_error_from_firmware_error(kThrottled)); }},
        {"all attributes read",
         [] { return read(session::get_all_attributes_error_from_firmware_error(kThrottled)); }},
        {"key sharing", [] { return read(session::key_share_error_from_firmware_error(kThrottled)); }},
        {"key information", [] { return read(session::key_info_error_from_firmware_error(kThrottled)); }},
        {"AES unwrap", [] { return read(session::aes_unwrap_error_from_firmware_error(kThrottled)); }},
        {"AES-GCM unwrap", [] { return read(session::aes_gcm_unwrap_error_from_firmware_error(kThrottled)); }},
        {"RSA-OAEP unwrap", [] { return read(session::rsa_oaep_unwrap_error_from_firmware_error(kThrottled)); }},
        {"key wrap", [] { return read(session::wrap_error_from_firmware_error(kThrottled)); }},
        {"key import", [] { return read(session::import_error_from_firmware_error(kThrottled)); }},
        {"key import's key data encryption",
         [] {
             // Key import has two ways to meet the firmware: the import itself, covered by the row
             // above with the bare error, and the encryption of the key data, whose answer comes
             // wrapped in its own codec error.
             return read(session::import_error_from_key_data_encryption_response_error(
                 carried<codec::KeyDataEncryptionResponseError>()));
         }},
        {"attribute write",
         [] {
             // The conversion also takes the attribute that was being written, so the row supplies
             // a label. Its value has no bearing on the expectation: throttling must read the same
             // whichever attribute the write was for.
             return read(session::set_attribute_error_from_firmware_error(
                 kThrottled, core::Attribute::of<core::AttributeTag::Label>(std::string("renamed"))));
         }},
        {"object deletion", [] { return read(session::delete_object_error_from_firmware_error(kThrottled)); }},
        {"key persisting", [] { return read(session::persist_key_error_from_firmware_error(kThrottled)); }},
        {"single key hash", [] { return read(session::get_single_key_hash_error_from(kThrottled)); }},
        {"quorum token deletion (session conversions)",
         [] { return read(session::delete_token_error_from(kThrottled)); }},
        {"masked user insertion", [] { return read(session::insert_masked_user_error_from(kThrottled)); }},
        {"user creation (session conversions)",
         [] { return read(session::create_user_error_from(kThrottled)); }},
        {"user creation (user management)", [] { return read(session::create_user_answer_error(kThrottled)); }},
        {"user deletion", [] { return read(session::delete_user_error_from(kThrottled, 1)); }},
        {"user modification", [] { return read(session::user_management_error_from_firmware_error(kThrottled)); }},
        {"user listing", [] { return read(session::list_error_from_firmware_error(kThrottled)); }},
        {"masked user extraction",
         [] { return read(session::extract_masked_user_error_from(carried<codec::ExtractMaskedObjectError>())); }},
        {"quorum token generation", [] { return read(session::generate_token_error_from(kThrottled)); }},
        {"quorum token deletion", [] { return read(session::delete_token_answer_error(kThrottled)); }},
        {"quorum token listing", [] { return read(session::list_tokens_error_from(kThrottled)); }},
        {"quorum token approval", [] { return read(session::approve_token_error_from(kThrottled)); }},
        {"quorum value", [] { return read(session::set_quorum_value_error_from(kThrottled)); }},
        {"quorum token time limit", [] { return read(session::set_timeout_error_from(kThrottled)); }},
        {"policy listing", [] { return read(session::list_policies_error_from_firmware(kThrottled)); }},
        {"policy setting", [] { return read(session::set_policy_error_from_firmware(kThrottled)); }},
        {"trust anchor listing", [] { return read(session::anchor_list_error_from_firmware(kThrottled)); }},
        {"trust anchor registration", [] { return read(session::register_error_from_firmware(kThrottled)); }},
        {"trust anchor removal", [] { return read(session::deregister_error_from_firmware(kThrottled)); }},
        {"key search", [] { return read(session::search_error_from_parse_error(kThrottled)); }},
        {"key lookup by HSM handle", [] { return read(session::find_key_error_from_firmware_error(kThrottled)); }},
        {"login",
         [] { return read(connection::login_error_from_firmware_error(kThrottled, core::UserRoleKind::Admin)); }},
        {"logout", [] { return read(session::logout_error_from_firmware_error(kThrottled)); }},
    };
    // The checks are EXPECT and not ASSERT, so one wrong conversion does not hide the rows after
    // it, and a single run lists every operation that misreads throttling.
    for (const auto& c : cases) {
        // The expectations below are identical for all rows, so without this trace a failure would
        // not say which operation it came from. The trace lasts until the end of the loop body.
        SCOPED_TRACE(c.operation);
        // Converted once, so that the shape and both flags describe the same error object.
        const Read r = c.convert();
        // The shape is compared whole, so the right kind in the wrong layer fails just as a wrong
        // kind in the device layer does.
        EXPECT_EQ(r.shape, "Device/Throttled");
        // Checked apart from the shape, because an error can be named correctly and still be left
        // out of the metric that counts errors against the HSM.
        EXPECT_TRUE(r.counted);
        // Callers that decide on another attempt by asking is_retryable depend on this flag, not
        // on the shape, so a correct name with a false flag would still turn a passing condition
        // into a final failure.
        EXPECT_TRUE(r.retryable);
    }
}

}  // namespace throttled_answer_test
}  // namespace velmora::session
