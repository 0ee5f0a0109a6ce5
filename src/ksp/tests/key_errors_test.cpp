// The status (and for export, the text) each key failure hands back to the caller, and the
// one failure of freeing a key.

#include "ksp/key_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/operation_error_blocks.hpp"
#include "ksp/provider_errors.hpp"
#include "platform/cng.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::ksp {
namespace key_errors_test {

using K = ExportKeyErrorKind;
using core::Field;
using core::KeyUsageError;
using core::KeyUsageErrorKind;

// Boxes an attribute error into the fields that the GetAttributes variant carries. The error's own
// type stays behind the box, and ExportKeyError has to look through it to choose the status.
core::Fields attribute_read(session::GetAttributesError error) {
    return {Field::value(core::InnerErrorBox(std::move(error)))};
}

// Most variants have a fixed status, but GetAttributes depends on the error inside it. A
// KeyHandleInvalid verdict becomes NTE_INVALID_HANDLE, so the caller learns that its handle is
// stale; another verdict, or an error without one, becomes STATUS_INTERNAL_ERROR. The three
// GetAttributes rows cover these paths.
TEST(ExportKeyError, EveryVariantKeepsItsStatusAndText) {
    // The verdict is converted into the attribute error type first, as it would arrive from an
    // attribute read, so the test also needs the verdict to survive that conversion.
    const auto gone = core::to_operation_error<session::GetAttributesError>(KeyUsageError(KeyUsageErrorKind::KeyHandleInvalid));
    const auto not_found = core::to_operation_error<session::GetAttributesError>(KeyUsageError(KeyUsageErrorKind::KeyNotFound));
    // A lost connection says nothing about the key, so there is no usage verdict to find inside
    // this error.
    const session::GetAttributesError disconnected(session::GetAttributesErrorKind::Disconnected);
    const utils::WideStringError wide = utils::WideStringError::null_argument();
    // Numbers in the payloads appear in decimal in the texts, flags included. The buffer row fixes
    // the order of its two fields: the length the caller gave (10) comes first and the length of
    // the blob (72) second.
    const struct {
        std::string name;
        ExportKeyError error;
        platform::SECURITY_STATUS status;
        std::string text;
    } cases[] = {
        {"null argument", ExportKeyError(K::NullArgument, core::payload(std::string("pcbResult"))),
         platform::NTE_INVALID_PARAMETER, "Argument expected to be non-null: pcbResult"},
        {"invalid flags", ExportKeyError(K::InvalidFlags, core::payload(std::uint64_t{7})), platform::NTE_BAD_FLAGS,
         "Invalid Flags provided: 7"},
        {"unsupported flags", ExportKeyError(K::UnsupportedFlags, core::payload(std::uint64_t{64})),
         platform::NTE_NOT_SUPPORTED, "Unsupported flags provided: 64"},
        {"invalid provider handle", ExportKeyError(K::InvalidProviderHandle), platform::NTE_INVALID_HANDLE,
         "Invalid Provider Handle"},
        {"invalid key handle", ExportKeyError(K::InvalidKeyHandle, core::payload(std::uint64_t{12})),
         platform::NTE_INVALID_HANDLE, "Invalid Key Handle: 12"},
        {"key in progress", ExportKeyError(K::KeyInProgress), platform::NTE_BAD_KEY_STATE,
         "Bad key state: export key is not supported on in progress key."},
        {"invalid parameters", ExportKeyError(K::InvalidParameters), platform::NTE_INVALID_PARAMETER,
         "One or more parameters are invalid"},
        {"unsupported blob type", ExportKeyError(K::UnsupportedBlobType, core::payload(std::string("RSAPRIVATEBLOB"))),
         platform::NTE_NOT_SUPPORTED, "Unsupported key blob provided: RSAPRIVATEBLOB"},
        {"the HSM no longer knows the key", ExportKeyError(K::GetAttributes, attribute_read(gone)),
         platform::NTE_INVALID_HANDLE, "Failed to get object attribute: " + gone.display()},
        {"another key usage verdict", ExportKeyError(K::GetAttributes, attribute_read(not_found)),
         platform::STATUS_INTERNAL_ERROR, "Failed to get object attribute: " + not_found.display()},
        {"an attribute read without a key verdict", ExportKeyError(K::GetAttributes, attribute_read(disconnected)),
         platform::STATUS_INTERNAL_ERROR, "Failed to get object attribute: " + disconnected.display()},
        {"string conversion", ExportKeyError(K::StringConversion, {wide_string_field(wide)}), platform::NTE_FAIL,
         wide.display()},
        {"int conversion", ExportKeyError(K::IntConversion), platform::NTE_FAIL,
         "out of range integral type conversion attempted"},
        {"function failed", ExportKeyError(K::FunctionFailed), platform::NTE_FAIL,
         "The requested function could not be performed."},
        {"internal", internal_key_error<ExportKeyError>(core::InnerErrorBox(disconnected)),
         platform::STATUS_INTERNAL_ERROR, disconnected.display()},
        {"buffer too small", ExportKeyError(K::BufferTooSmall, core::payload(std::uint64_t{10}, std::uint64_t{72})),
         platform::NTE_BUFFER_TOO_SMALL, "The provider buffer is length 10 but the key blob is length 72"},
    };
    // Where a variant wraps another error, the expected text is built from that error's own
    // display, so these rows fix the prefix and the fact that the inner text is passed on, not its
    // wording.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.status(), c.status);
        EXPECT_EQ(c.error.display(), c.text);
    }
}

// Each variant's status in enumeration order; an OpenProvider row answers what it carries.
template <class E>
void expect_statuses(const std::vector<platform::SECURITY_STATUS>& statuses) {
    // The position in the list is cast straight to the error kind, so the kinds must be numbered
    // from zero without gaps. A kind inserted in the middle shifts those after it, and its status
    // has to be inserted at the same position in the list.
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // The error is built without a payload, so status() must give an answer even when the
        // variant's usual fields are absent.
        const E error(static_cast<typename E::Kind>(i));
        // The debug text names the variant, which is easier to trace than a bare index when a row
        // fails.
        EXPECT_EQ(error.status(), statuses[i]) << error.debug();
    }
}

// Each block runs one error type through its whole list under its own trace, because the shared
// helper would otherwise not show which type failed.
TEST(KeyErrors, EveryVariantKeepsItsStatus) {
    using namespace platform;
    {
        SCOPED_TRACE("open key");
        expect_statuses<OpenKeyError>({NTE_INVALID_HANDLE, NTE_INVALID_PARAMETER, NTE_FAIL, NTE_FAIL,
                                       NTE_INVALID_HANDLE, NTE_FAIL, NTE_FAIL, NTE_BAD_KEYSET, NTE_BAD_KEYSET,
                                       NTE_BAD_KEYSET, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL,
                                       NTE_FAIL});
    }
    {
        SCOPED_TRACE("enumerate keys");
        expect_statuses<EnumKeysError>({NTE_INVALID_HANDLE, NTE_NO_MORE_ITEMS, NTE_INVALID_PARAMETER,
                                        NTE_INVALID_PARAMETER, NTE_INVALID_HANDLE, NTE_FAIL, NTE_FAIL});
    }
    {
        SCOPED_TRACE("get key property");
        expect_statuses<GetKeyPropertyError>({NTE_INVALID_PARAMETER, NTE_BAD_FLAGS, NTE_INVALID_HANDLE,
                                              NTE_INVALID_HANDLE, NTE_NOT_SUPPORTED, NTE_INVALID_PARAMETER,
                                              NTE_NOT_FOUND, NTE_INVALID_PARAMETER, NTE_BUFFER_TOO_SMALL, NTE_FAIL,
                                              NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL, NTE_FAIL});
    }
    {
        SCOPED_TRACE("set key property");
        expect_statuses<SetKeyPropertyError>({NTE_INVALID_PARAMETER, NTE_BAD_FLAGS, NTE_INVALID_HANDLE,
                                              NTE_INVALID_HANDLE, NTE_INVALID_PARAMETER, NTE_NOT_SUPPORTED,
                                              NTE_INVALID_PARAMETER, NTE_BAD_DATA, NTE_BAD_DATA, NTE_FAIL, NTE_FAIL,
                                              NTE_FAIL});
    }
    // A null argument maps to NTE_INVALID_PARAMETER. Seeing that status come out of an
    // OpenProvider variant shows that the variant has no status of its own here but hands on that
    // of the provider error it carries.
    const core::Fields carried{Field::value(core::InnerErrorBox(OpenProviderError::null_argument("phProvider")))};
    EXPECT_EQ(OpenKeyError(OpenKeyErrorKind::OpenProvider, carried).status(), NTE_INVALID_PARAMETER);
    EXPECT_EQ(EnumKeysError(EnumKeysErrorKind::OpenProvider, carried).status(), NTE_INVALID_PARAMETER);
}

// This error takes neither a kind nor a payload: freeing a key can fail in one way only, so a
// default-constructed value is already complete. Status, display text and debug name are all
// checked on it.
TEST(RemoveKeyError, IsAnInvalidHandle) {
    const RemoveKeyError error;
    EXPECT_EQ(error.status(), platform::NTE_INVALID_HANDLE);
    EXPECT_EQ(error.display(), "Invalid Provider Handle");
    EXPECT_EQ(error.debug(), "InvalidProviderHandle");
}

}  // namespace key_errors_test
}  // namespace velmora::ksp
