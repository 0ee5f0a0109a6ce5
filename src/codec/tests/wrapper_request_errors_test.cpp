#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec/object_commands.hpp"
#include "codec/policy_commands.hpp"
#include "codec/quorum_commands.hpp"

namespace velmora::codec {
namespace wrapper_request_errors_test {

using core::InnerErrorBox;
using core::VelmoraInnerError;

// A wrapper failure with chosen answers, so the test sees whose answers are given.
class WrapperFailure final : public VelmoraInnerError {
public:
    WrapperFailure(bool counts, bool retryable) : counts_(counts), retryable_(retryable) {}
    std::string display() const override { return "assembler gave up"; }
    std::string debug() const override { return "WrapperFailure"; }
    bool should_track_error_metric() const noexcept override { return counts_; }
    bool is_retryable() const noexcept override { return retryable_; }
    std::unique_ptr<VelmoraInnerError> clone() const override { return std::make_unique<WrapperFailure>(*this); }

private:
    bool counts_;
    bool retryable_;
};

struct Case {
    const char* what;
    InnerErrorBox error;
    std::string display;
    std::string debug;
    bool counts;
    bool retryable;
};

// Builders whose only failures are the request wrapper's: the wrapper's error is
// embedded in the command's text and answers for it; an unknown return code counts
// and is final.
TEST(WrapperRequestErrors, TextsAndAnswers) {
    const std::vector<Case> cases = {
        {"list policy",
         ListPolicyRequestError(ListPolicyRequestErrorKind::InternalError, {core::Field::value(WrapperFailure(true, true))}),
         "Failed to create list policy request. Error: assembler gave up", "InternalError(WrapperFailure)", true, true},
        {"list tokens",
         ListTokensRequestError(ListTokensRequestErrorKind::InternalError, {core::Field::value(WrapperFailure(false, true))}),
         "Failed to create list tokens request. Error: assembler gave up", "InternalError(WrapperFailure)", false, true},
        {"tombstone object",
         TombstoneObjectRequestError(TombstoneObjectRequestErrorKind::InternalError,
                                     {core::Field::value(WrapperFailure(true, false))}),
         "Failed to create TombstoneObject request. Error: assembler gave up", "InternalError(WrapperFailure)", true, false},
        {"tombstone object, unknown return code",
         TombstoneObjectRequestError(TombstoneObjectRequestErrorKind::FfiUnhandledRc, {core::Field::number(0x1Au)}),
         "Unhandled return code received from ark1_api. Code: 0000001A.", "FfiUnhandledRc(26)", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->display(), c.display);
        EXPECT_EQ(c.error->debug(), c.debug);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.retryable);
        EXPECT_EQ(c.error->source(), nullptr) << "the wrapper's error is held, not reported as source";
    }
}

}  // namespace wrapper_request_errors_test
}  // namespace velmora::codec
