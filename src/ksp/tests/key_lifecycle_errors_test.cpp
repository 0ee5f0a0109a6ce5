// The texts and statuses of the key creation, finalisation and deletion errors, and the
// store failures turned into their Internal variants with one prefixed ERROR line.

#include "ksp/key_lifecycle_errors.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::ksp {
namespace key_lifecycle_errors_test {

using test_support::IsError;

using platform::SECURITY_STATUS;

// Joins the two things a caller sees of an error, so that one comparison covers both and a failure
// prints them together.
struct Row {
    std::string text;
    SECURITY_STATUS status;
};

// Works for any error type that has display() and status(), which lets the creation, finalisation
// and deletion tests share one form of expectation.
template <class E>
Row row(const E& e) {
    return {e.display(), e.status()};
}

// EXPECT_EQ finds this operator through the namespace of Row, so it has to stay in the same
// namespace as the type.
bool operator==(const Row& a, const Row& b) { return a.text == b.text && a.status == b.status; }
// GoogleTest picks this function up by argument-dependent lookup when a comparison fails. It
// writes the status in hexadecimal, the form in which these codes are usually listed; without it
// the row would be dumped as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << '"' << r.text << "\" 0x" << std::hex << r.status; }

TEST(KeyLifecycleErrors, CreatePersistedKeyTextsAndStatuses) {
    using E = CreatePersistedKeyError;
    // 0xD800 is the first high surrogate. With no low surrogate after it, it cannot be decoded,
    // which gives the lone surrogate text below.
    const auto wide = utils::WideStringError::utf16_error(utils::Utf16DecodeError(0xD800));
    // The extra parentheses around the expected Row are needed: the preprocessor does not treat
    // braces as grouping, so the comma between text and status would otherwise split the macro's
    // arguments.
    EXPECT_EQ(row(E::null_argument("phKey")), (Row{"Argument expected to be non-null: phKey", platform::NTE_INVALID_PARAMETER}));
    EXPECT_EQ(row(E::string_conversion(wide)),
              (Row{"Failed to convert String from UTF-16: invalid utf-16: lone surrogate found", platform::NTE_FAIL}));
    // The provider error comes through with its own text and status; the creation error adds no
    // prefix.
    EXPECT_EQ(row(E::open_provider(OpenProviderError::invalid_provider_handle())),
              (Row{"Invalid Provider Handle", platform::NTE_INVALID_HANDLE}));
    // Flags are shown in decimal, so 256 stands for the word 0x100.
    EXPECT_EQ(row(E::invalid_flags(256)), (Row{"Invalid Flags: 256", platform::NTE_BAD_FLAGS}));
    EXPECT_EQ(row(E::of(E::Kind::UnsupportedAlgorithm)), (Row{"Unsupported Algorithm provided", platform::NTE_NOT_SUPPORTED}));
    EXPECT_EQ(row(E::of(E::Kind::KeyExists)),
              (Row{"Overwrite flag not set. Matching key is not being overwritten", platform::NTE_EXISTS}));
    EXPECT_EQ(row(E::inconsistent_key("k")),
              (Row{"Inconsistent Key. Key with id: k exists in HSM, but key file in the File Storage does not exist.",
                   platform::NTE_FAIL}));
    EXPECT_EQ(row(E::of(E::Kind::InvalidKeyFilePath)), (Row{"Invalid Key file path", platform::NTE_FAIL}));
    EXPECT_EQ(row(E::of(E::Kind::InvalidKeyId)), (Row{"Invalid Key ID value", platform::NTE_INVALID_PARAMETER}));
    const common::IoError io(2, "No such file or directory (os error 2)");
    // KeyLookup and Internal both show the wrapped error's text unchanged. They can be told apart
    // by kind, not by what the caller sees.
    EXPECT_EQ(row(E::key_lookup(core::InnerErrorBox(io))), (Row{io.display(), platform::NTE_FAIL}));
    EXPECT_EQ(row(E::internal(core::InnerErrorBox(io))), (Row{io.display(), platform::NTE_FAIL}));
    // A carried provider table error is reported to the frame for its own conversion.
    EXPECT_NE(E::open_provider(OpenProviderError::invalid_provider_handle()).open_provider_error(), nullptr);
    // For a kind that carries no provider error the accessor returns null, so its result has to be
    // tested before use.
    EXPECT_EQ(E::invalid_flags(1).open_provider_error(), nullptr);
}

// Most kinds are made through a few shared factories: numbered for those that carry a number,
// wrapping for those that box another error. The kind passed in selects the text and the status.
TEST(KeyLifecycleErrors, FinalizeKeyTextsAndStatuses) {
    using E = FinalizeKeyError;
    using K = E::Kind;
    EXPECT_EQ(row(E::numbered(K::UnsupportedFlags, 512)), (Row{"Unsupported flags provided: 512", platform::NTE_NOT_SUPPORTED}));
    EXPECT_EQ(row(E::numbered(K::InvalidFlags, 513)), (Row{"Invalid Flags provided: 513", platform::NTE_BAD_FLAGS}));
    EXPECT_EQ(row(E::invalid_provider_handle()), (Row{"Invalid Provider Handle", platform::NTE_INVALID_HANDLE}));
    EXPECT_EQ(row(E::numbered(K::InvalidKeyHandle, 7)), (Row{"Invalid key handle: 7", platform::NTE_INVALID_HANDLE}));
    // The decimal number is 0x1000000000000001, a key handle with index 1. A second finalisation
    // is answered with NTE_INVALID_HANDLE, the same status as for a handle that is not known.
    EXPECT_EQ(row(E::numbered(K::KeyAlreadyFinalized, 1152921504606846977u)),
              (Row{"Provider key handle 1152921504606846977 has already been finalized", platform::NTE_INVALID_HANDLE}));
    EXPECT_EQ(row(E::key_exists("File Storage")),
              (Row{"Failed to finalize key, Key already exist on File Storage", platform::NTE_FAIL}));
    EXPECT_EQ(row(E::key_state_not_found("Key Path")), (Row{"InvalidKey Key State failed to find Key Path", platform::NTE_FAIL}));
    // Only the measured size, 8200, is passed in; the limit of 8156 in the text is supplied by the
    // error itself. The cause is the length of the caller's key name, and the status is
    // accordingly NTE_INVALID_PARAMETER rather than NTE_FAIL.
    EXPECT_EQ(row(E::numbered(K::UnreplicableKey, 8200)),
              (Row{"Key name too long: the key's masked object of 8200 bytes is larger than the 8156 bytes an HSM accepts, so "
                   "the key cannot be copied to other HSMs",
                   platform::NTE_INVALID_PARAMETER}));
    const common::IoError io(5, "Input/output error (os error 5)");
    EXPECT_EQ(row(E::wrapping(K::Internal, core::InnerErrorBox(io))), (Row{io.display(), platform::NTE_FAIL}));
    // KeyPairGeneration puts a prefix before the inner text, whereas Internal, wrapping the same
    // error just above, shows it bare.
    EXPECT_EQ(row(E::wrapping(K::KeyPairGeneration, core::InnerErrorBox(io))),
              (Row{"Failed to generate key pair: " + io.display(), platform::NTE_FAIL}));
    EXPECT_EQ(row(E::open_provider(OpenProviderError::invalid_provider_handle())),
              (Row{"Invalid Provider Handle", platform::NTE_INVALID_HANDLE}));
    // For the remaining wrapping kinds just the status is fixed here; their texts may change
    // without failing this loop.
    for (const auto kind : {K::KeyBuilder, K::KeyGeneration, K::InvalidAttribute, K::InvalidTemplate, K::KeyLookup}) {
        EXPECT_EQ(E::wrapping(kind, core::InnerErrorBox(io)).status(), platform::NTE_FAIL);
    }
}

// The debug text is the variant's name with its payload in parentheses: numbers stand bare,
// strings are quoted, and a wrapped error appears in its own debug form. A variant without a
// payload has no parentheses at all.
TEST(KeyLifecycleErrors, FinalizeKeyDebugTexts) {
    using E = FinalizeKeyError;
    using K = E::Kind;
    const common::IoError io(5, "Input/output error (os error 5)");
    const std::pair<E, std::string> cases[] = {
        {E::invalid_provider_handle(), "InvalidProviderHandle"},
        {E::numbered(K::UnsupportedFlags, 512), "UnsupportedFlags(512)"},
        {E::numbered(K::KeyAlreadyFinalized, 3), "KeyAlreadyFinalized(3)"},
        {E::numbered(K::UnreplicableKey, 8200), "UnreplicableKey(8200)"},
        {E::key_exists("HSM"), "KeyExists(\"HSM\")"},
        {E::key_state_not_found("Key Path"), "KeyStateNotFound(\"Key Path\")"},
        {E::wrapping(K::InvalidTemplate, core::InnerErrorBox(io)), "InvalidTemplate(" + io.debug() + ")"},
        {E::wrapping(K::KeyLookup, core::InnerErrorBox(io)), "KeyLookup(" + io.debug() + ")"},
    };
    for (const auto& [error, debug] : cases) EXPECT_EQ(error.debug(), debug);
}

// A deletion error has two ways to wrap the same inner error, and the status is what separates
// them: delete_object answers NTE_INTERNAL_ERROR and internal answers NTE_FAIL, with identical
// texts.
TEST(KeyLifecycleErrors, DeleteKeyTextsAndStatuses) {
    using E = DeleteKeyError;
    const common::IoError io(13, "Permission denied (os error 13)");
    // 65 is 0x41, the accepted 0x40 together with an unknown bit; the whole word is reported, not
    // just the bit at fault.
    EXPECT_EQ(row(E::invalid_flags(65)), (Row{"Invalid Flags provided: 65", platform::NTE_BAD_FLAGS}));
    EXPECT_EQ(row(E::invalid_provider_handle()), (Row{"Invalid Provider Handle", platform::NTE_INVALID_HANDLE}));
    EXPECT_EQ(row(E::invalid_key_handle(9)), (Row{"Invalid key handle: 9", platform::NTE_INVALID_HANDLE}));
    // A failed HSM deletion is an internal error of the provider, not a plain failure.
    EXPECT_EQ(row(E::delete_object(core::InnerErrorBox(io))), (Row{io.display(), platform::NTE_INTERNAL_ERROR}));
    EXPECT_EQ(row(E::internal(core::InnerErrorBox(io))), (Row{io.display(), platform::NTE_FAIL}));
    EXPECT_EQ(row(E::open_provider(OpenProviderError::invalid_provider_handle())),
              (Row{"Invalid Provider Handle", platform::NTE_INVALID_HANDLE}));
}

// Each store failure is converted twice, once for creation and once for finalisation, and each
// conversion must write one ERROR line under its own log target. The prefix depends on the kind of
// store error; both key file errors, version and JSON, share SerializeDeserializeError.
TEST(KeyLifecycleErrors, StoreFailuresLogTheirPrefixOnce) {
    // The capture has to be in place before the first conversion, since the log lines are written
    // during the conversion itself.
    test_support::LogCapture logs;
    const common::IoError io(13, "Permission denied (os error 13)");
    const struct {
        common::KeyStoreError error;
        std::string line;
    } rows[] = {
        {common::KeyStoreError(common::KeyStoreError::Kind::FileStorage, io),
         "FileStorage Error. Internal Error: Permission denied (os error 13)"},
        {common::KeyStoreError(common::KeyStoreError::Kind::Io, io), "I/O Error. Internal Error: Permission denied (os error 13)"},
        {common::KeyStoreError(common::KeyFileError::version(3)),
         "SerializeDeserializeError Error. Internal Error: Unsupported key file version 3"},
        // A parse error quotes the file's bytes as they are: they reach the line escaped.
        {common::KeyStoreError(common::KeyFileError::json("last read: '\x7f\xC2\x85\xE2\x80\xA8\xFF'\nERROR forged")),
         R"(SerializeDeserializeError Error. Internal Error: last read: '\u{7f}\u{85}\u{2028}\x{ff}'\nERROR forged)"},
    };
    for (const auto& r : rows) {
        // Without this the lines of earlier rows would still be in the capture, and the exact
        // comparison below would fail from the second row on.
        logs.clear();
        const auto created = create_error_from_store(r.error);
        // The returned error keeps the store error's own display text. The prefix belongs to the
        // log line and is not part of what the caller receives.
        EXPECT_THAT(created, IsError(CreatePersistedKeyError::Kind::Internal, r.error.display()));
        const auto finalized = finalize_error_from_store(r.error);
        EXPECT_THAT(finalized, IsError(FinalizeKeyError::Kind::Internal));
        std::vector<std::string> lines;
        for (const auto& rec : logs.records()) {
            // Records of other levels are left out, so the conversions may log more at lower
            // levels without failing the test. A second ERROR line, whatever its target, would
            // fail it.
            if (rec.level == spdlog::level::err) lines.push_back(rec.target + "|" + rec.message);
        }
        // The whole list is compared in order, creation first and then finalisation, which proves
        // both the count of one line each and the target each was sent to.
        EXPECT_EQ(lines, (std::vector<std::string>{std::string(kCreatePersistedKeyErrorTarget) + "|" + r.line,
                                                   std::string(kFinalizeKeyErrorTarget) + "|" + r.line}));
    }
}

}  // namespace key_lifecycle_errors_test
}  // namespace velmora::ksp
