// The frame every export runs in: its DEBUG lines, the one conversion of an error to its
// status (a carried provider-table error is reported twice), the boundary no exception
// crosses, the ten unsupported exports, DllMain and the guarded log bootstrap.
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context_support.hpp"
#include "ksp/algorithms.hpp"
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/provider_errors.hpp"

namespace velmora::ksp {
namespace export_frame_test {

// The probes log under this target, but the expected lines below hold only level and message, so
// it does not appear in them.
constexpr std::string_view kFrameTarget = "velmora_ksp::velmora_ksp::provider::frame_test";

// The base suite runs the log bootstrap before the first capture is made and gives each test a
// fresh logs_.
class ExportFrame : public test_context::ContextSuite {};

TEST_F(ExportFrame, OutcomesAndTheirLines) {
    // The call is stored as a function so that it runs inside the loop, after the log has been
    // cleared, and not while the table is built.
    struct Case {
        const char* name;
        std::function<SECURITY_STATUS()> run;
        SECURITY_STATUS status;
        std::vector<std::string> lines;
    };
    // Statuses are logged as signed decimals: NTE_FAIL is 0x80090020, which prints as -2146893792.
    // The lines are compared as a whole list, so an extra, missing or reordered line fails the
    // case.
    const Case cases[] = {
        {"success",
         [] { return run_export("Probe", kFrameTarget, [] { return std::expected<void, RemoveKeyError>{}; }); },
         platform::ERROR_SUCCESS,
         {"debug|Probe is invoked", "debug|Probe completed successfully, returning 0"}},
        {"failure",
         [] {
             return run_export("Probe", kFrameTarget,
                               [] { return std::expected<void, OpenProviderError>(std::unexpected(
                                        OpenProviderError::unknown_provider_name("Nope"))); });
         },
         platform::NTE_INVALID_PARAMETER,
         {"debug|Probe is invoked", "error|Unable to open provider with name: Nope", "debug|Probe failed, returning -2146893785"}},
        {"carried provider-table error",
         [] {
             // The outer error shows the text of the error it carries, so both error lines read
             // the same, and the status is that of the carried error.
             return run_export("Probe", kFrameTarget, [] {
                 return std::expected<void, EnumAlgorithmError>(
                     std::unexpected(EnumAlgorithmError::provider_context(OpenProviderError::invalid_provider_handle())));
             });
         },
         platform::NTE_INVALID_HANDLE,
         {"debug|Probe is invoked", "error|Invalid Provider Handle", "error|Invalid Provider Handle",
          "debug|Probe failed, returning -2146893786"}},
        {"status body",
         [] { return run_export("Probe", kFrameTarget, [] { return platform::NTE_FAIL; }); },
         platform::NTE_FAIL,
         {"debug|Probe is invoked", "debug|Probe failed, returning -2146893792"}},
        {"exception",
         [] {
             // The exception ends as NTE_FAIL. Its own text, "boom", reaches no log line, and the
             // panic line takes the place of the usual closing debug line.
             return run_export("Probe", kFrameTarget, []() -> SECURITY_STATUS { throw std::runtime_error("boom"); });
         },
         platform::NTE_FAIL,
         {"debug|Probe is invoked", "error|Probe panicked, returning NTE_FAIL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        EXPECT_EQ(c.run(), c.status);
        EXPECT_EQ(logs_.lines(), c.lines);
    }
}

TEST_F(ExportFrame, UnsupportedExportsTouchNothing) {
    // Arbitrary non-zero values, passed as output arguments below, so that a write of zero by an
    // export would show.
    NCRYPT_KEY_HANDLE key = 5;
    DWORD result = 6;
    const std::vector<std::pair<std::string, std::function<SECURITY_STATUS()>>> calls = {
        {"VelmoraKspEncrypt", [&] { return VelmoraKspEncrypt(0, 0, nullptr, 0, nullptr, nullptr, 0, &result, 0); }},
        {"VelmoraKspImportKey", [&] { return VelmoraKspImportKey(0, 0, nullptr, nullptr, &key, nullptr, 0, 0); }},
        {"VelmoraKspPromptUser", [&] { return VelmoraKspPromptUser(0, 0, nullptr, 0); }},
        {"VelmoraKspNotifyChangeKey", [&] { return VelmoraKspNotifyChangeKey(0, nullptr, 0); }},
        {"VelmoraKspSecretAgreement", [&] { return VelmoraKspSecretAgreement(0, 0, 0, &key, 0); }},
        {"VelmoraKspDeriveKey", [&] { return VelmoraKspDeriveKey(0, 0, nullptr, nullptr, nullptr, 0, &result, 0); }},
        {"VelmoraKspFreeSecret", [&] { return VelmoraKspFreeSecret(0, 0); }},
        {"VelmoraKspKeyDerivation", [&] { return VelmoraKspKeyDerivation(0, 0, nullptr, nullptr, 0, &result, 0); }},
        {"VelmoraKspCreateClaim", [&] { return VelmoraKspCreateClaim(0, 0, 0, 0, nullptr, nullptr, 0, &result, 0); }},
        {"VelmoraKspVerifyClaim", [&] { return VelmoraKspVerifyClaim(0, 0, 0, 0, nullptr, nullptr, 0, nullptr, 0); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        logs_.clear();
        // The handles are zero and most pointers are null, yet the answer is NTE_NOT_SUPPORTED and
        // not a handle or parameter error, so the refusal does not depend on the arguments.
        EXPECT_EQ(call(), platform::NTE_NOT_SUPPORTED);
        EXPECT_EQ(logs_.lines(), (std::vector<std::string>{"debug|" + name + " is invoked",
                                                           "debug|" + name + " failed, returning -2146893783"}));
    }
    EXPECT_EQ(key, 5u);
    EXPECT_EQ(result, 6u);
}

TEST_F(ExportFrame, DllMainRunsOnlyTheBootstrapOnAttach) {
    for (DWORD reason : {platform::DLL_PROCESS_ATTACH, platform::DLL_THREAD_ATTACH, platform::DLL_THREAD_DETACH,
                         platform::DLL_PROCESS_DETACH}) {
        // All four reasons must return 1. On process attach a zero would make the Windows loader
        // give up loading the DLL.
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1) << reason;
    }
    EXPECT_TRUE(logs_.lines().empty());
}

// Counts the runs of both bootstraps below. They are plain functions without captures, so the
// counter lives at namespace scope and the test resets it before use.
int bootstrap_runs = 0;
void failing_bootstrap() {
    ++bootstrap_runs;
    throw std::runtime_error("no logger");
}
void working_bootstrap() { ++bootstrap_runs; }

TEST_F(ExportFrame, BootstrapFailureIsWrittenToStandardError) {
    // Each scenario has a flag of its own: call_once does nothing on a flag that has already
    // completed, so a shared one could hide the second bootstrap.
    std::once_flag failing;
    bootstrap_runs = 0;
    ::testing::internal::CaptureStderr();
    // The exception is turned into false and must not leave the call. The message goes to standard
    // error because the failed step is the one that sets up logging.
    EXPECT_FALSE(detail::run_bootstrap_once(failing, &failing_bootstrap, "DllMain panicked, returning false\n"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DllMain panicked, returning false\n");

    std::once_flag working;
    EXPECT_TRUE(detail::run_bootstrap_once(working, &working_bootstrap, "unused\n"));
    // The second call on the same flag reports success again without running the bootstrap; if it
    // ran, the count below would be 3.
    EXPECT_TRUE(detail::run_bootstrap_once(working, &working_bootstrap, "unused\n"));
    EXPECT_EQ(bootstrap_runs, 2);  // the failed one, then the working one once
}

}  // namespace export_frame_test
}  // namespace velmora::ksp
